#include "png_read.h"

#include "support/process.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace psdsplit::testing {

namespace {

// libpng reports errors by longjmp. Every step that can fail runs in a small
// function whose frame holds no C++ objects, so the jump skips no destructor.
struct ReadContext {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  std::array<char, 512> message{};
  std::vector<std::string>* warnings = nullptr;
};

void on_error(png_structp png, png_const_charp text) {
  auto* context = static_cast<ReadContext*>(png_get_error_ptr(png));
  std::snprintf(context->message.data(), context->message.size(), "%s", text);
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp text) {
  auto* context = static_cast<ReadContext*>(png_get_error_ptr(png));
  context->warnings->emplace_back(text);
}

bool read_info(ReadContext& c) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  png_init_io(c.png, c.file);
  png_read_info(c.png, c.info);
  return true;
}

bool read_rows(ReadContext& c, png_bytep first, size_t stride, png_uint_32 height) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(c.png, first + y * stride, nullptr);
  png_read_end(c.png, c.info);
  return true;
}

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {
    context_.file = open_file(path, "rb");
    if (context_.file == nullptr) throw std::runtime_error("cannot open " + path);
    context_.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &context_, on_error, on_warning);
    if (context_.png != nullptr) context_.info = png_create_info_struct(context_.png);
    if (context_.info == nullptr) throw std::runtime_error("libpng could not start");
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    png_destroy_read_struct(&context_.png, &context_.info, nullptr);
    if (context_.file != nullptr) std::fclose(context_.file);
  }

  DecodedPng read() {
    DecodedPng out;
    context_.warnings = &out.warnings;
    if (!read_info(context_)) fail();
    out.width = png_get_image_width(context_.png, context_.info);
    out.height = png_get_image_height(context_.png, context_.info);
    out.colour_type = png_get_color_type(context_.png, context_.info);
    out.bit_depth = png_get_bit_depth(context_.png, context_.info);
    if (png_get_interlace_type(context_.png, context_.info) != PNG_INTERLACE_NONE) {
      throw std::runtime_error(path_ + ": interlaced PNG files are not read here");
    }
    png_charp name = nullptr;
    int method = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(context_.png, context_.info, &name, &method, &profile, &length) != 0) {
      out.icc_profile.assign(profile, profile + length);
    }
    out.srgb = png_get_valid(context_.png, context_.info, PNG_INFO_sRGB) != 0;
    const size_t stride = png_get_rowbytes(context_.png, context_.info);
    out.pixels.resize(stride * out.height);
    if (!read_rows(context_, out.pixels.data(), stride, out.height)) fail();
    return out;
  }

 private:
  [[noreturn]] void fail() const {
    throw std::runtime_error(path_ + ": " + context_.message.data());
  }

  std::string path_;
  ReadContext context_;
};

}  // namespace

DecodedPng read_png_file(const std::string& path) {
  Reader reader(path);
  return reader.read();
}

}  // namespace psdsplit::testing
