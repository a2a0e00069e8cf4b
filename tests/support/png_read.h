#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace psdsplit::testing {

// A PNG file as libpng, the reference decoder, sees it, with no transforms.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_type = 0;  // PNG_COLOR_TYPE_*: 4 grey + alpha, 6 RGBA
  int bit_depth = 0;
  // Every row's bytes, top to bottom, as stored (16-bit samples big-endian).
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> icc_profile;  // empty without an iCCP chunk
  bool srgb = false;                 // sRGB chunk (or a profile libpng knows as sRGB)
  std::vector<std::string> warnings; // libpng's warnings while reading

  uint64_t row_bytes() const {
    return height == 0 ? 0 : pixels.size() / height;
  }
};

// Decodes a whole PNG file. Throws std::runtime_error, with libpng's message,
// when the file cannot be opened or libpng reports an error (bad CRC,
// truncated data, invalid chunk).
DecodedPng read_png_file(const std::string& path);

}  // namespace psdsplit::testing
