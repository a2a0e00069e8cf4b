#include "platform/png/png_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/error.h"
#include "platform/os/fs.h"
#include "platform/png/png_options.h"

namespace psdsplit {

namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kMaxDimension = 0x7FFFFFFFU;  // PNG's limit for width, height, chunk length
constexpr uint8_t kFilterUp = 2;
// IDAT payload size: large enough that framing costs nothing, small enough
// that the streaming path stays far below a megabyte.
constexpr size_t kIdatChunk = size_t{256} << 10;
// zlib's avail_in is 32 bits wide; feed giant rows in pieces.
constexpr size_t kMaxDeflateInput = size_t{1} << 30;

void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

class ChunkWriter {
 public:
  explicit ChunkWriter(AtomicFile& file) : file_(file) {}

  void signature() { file_.write(kSignature.data(), kSignature.size()); }

  void chunk(const char (&type)[5], std::span<const uint8_t> data) {
    if (data.size() > kMaxDimension) throw PixelError("PNG chunk too large");
    std::array<uint8_t, 8> head{};
    put_u32(head.data(), static_cast<uint32_t>(data.size()));
    std::memcpy(head.data() + 4, type, 4);
    uLong crc = crc32(0L, head.data() + 4, 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    std::array<uint8_t, 4> tail{};
    put_u32(tail.data(), static_cast<uint32_t>(crc));
    file_.write(head.data(), head.size());
    file_.write(data.data(), data.size());
    file_.write(tail.data(), tail.size());
  }

  // Splits compressed data over IDAT chunks of a moderate size.
  void idat(std::span<const uint8_t> data) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kIdatChunk);
      chunk("IDAT", data.first(n));
      data = data.subspan(n);
    }
  }

 private:
  AtomicFile& file_;
};

void validate(const ImageInfo& info) {
  if (info.width < 1 || info.width > kMaxDimension) {
    throw PixelError("image width " + std::to_string(info.width) +
                     " is outside the PNG range 1 to 2147483647");
  }
  if (info.height < 1 || info.height > kMaxDimension) {
    throw PixelError("image height " + std::to_string(info.height) +
                     " is outside the PNG range 1 to 2147483647");
  }
  if (info.bit_depth != 8 && info.bit_depth != 16) {
    throw PixelError("image bit depth " + std::to_string(info.bit_depth) +
                     " cannot be written; only 8 and 16 can");
  }
  if (info.colour != ColourType::Grey && info.colour != ColourType::Rgb) {
    throw PixelError("image colour type cannot be written");
  }
}

void write_header(ChunkWriter& out, const ImageInfo& info) {
  std::array<uint8_t, 13> ihdr{};
  put_u32(ihdr.data(), info.width);
  put_u32(ihdr.data() + 4, info.height);
  ihdr[8] = static_cast<uint8_t>(info.bit_depth);
  ihdr[9] = info.colour == ColourType::Grey ? 4 : 6;  // grey + alpha, RGBA
  ihdr[10] = 0;                                         // deflate
  ihdr[11] = 0;                                         // adaptive filtering (per-row filter byte)
  ihdr[12] = 0;                                         // not interlaced
  out.chunk("IHDR", ihdr);
}

// The pixel values are sRGB: say so, with the gAMA and cHRM values that
// decoders which do not know sRGB fall back on.
void write_srgb(ChunkWriter& out) {
  const std::array<uint8_t, 1> intent = {0};  // perceptual
  std::array<uint8_t, 4> gama{};
  put_u32(gama.data(), 45455);
  std::array<uint8_t, 32> chrm{};
  const std::array<uint32_t, 8> points = {31270, 32900, 64000, 33000,
                                          30000, 60000, 15000, 6000};
  for (size_t i = 0; i < points.size(); ++i) put_u32(chrm.data() + 4 * i, points[i]);
  out.chunk("cHRM", chrm);
  out.chunk("gAMA", gama);
  out.chunk("sRGB", intent);
}

void write_iccp(ChunkWriter& out, const std::vector<uint8_t>& profile) {
  static constexpr char kName[] = "ICC profile";
  if (profile.size() > kMaxDimension) throw PixelError("ICC profile too large for PNG");
  uLong bound = compressBound(static_cast<uLong>(profile.size()));
  std::vector<uint8_t> data(sizeof kName + 1 + bound);
  std::memcpy(data.data(), kName, sizeof kName);  // name and its terminating zero
  data[sizeof kName] = 0;                          // compression method: deflate
  uLongf packed = bound;
  if (compress2(data.data() + sizeof kName + 1, &packed, profile.data(),
                static_cast<uLong>(profile.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw PixelError("cannot compress the ICC profile");
  }
  data.resize(sizeof kName + 1 + packed);
  out.chunk("iCCP", data);
}

const uint8_t* pull_row(RowSource& source, uint32_t y) {
  const uint8_t* row = source.next_row();
  if (row == nullptr) throw PixelError("image row " + std::to_string(y) + " is missing");
  return row;
}

void filter_up(uint8_t* out, const uint8_t* cur, const uint8_t* prev, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// What the whole-image path needs, kept from one image to the next: a run
// writes hundreds of small layers, and allocating a compressor and two
// buffers for each one cost more than filtering them. At most about twice
// the whole-image limit stays allocated.
struct WholeImageScratch {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  int level = -1;
  std::vector<uint8_t> image;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> previous;  // the raw row above, for the Up filter
};

WholeImageScratch& whole_image_scratch() {
  thread_local WholeImageScratch scratch;
  return scratch;
}

// The whole filtered image in one buffer, compressed by libdeflate in one go.
void encode_whole(ChunkWriter& out, RowSource& source, const ImageInfo& info, int level) {
  const size_t row_bytes = info.row_bytes();
  const size_t stride = row_bytes + 1;
  const size_t total = stride * info.height;
  WholeImageScratch& scratch = whole_image_scratch();
  if (!scratch.compressor || scratch.level != level) {
    scratch.compressor.reset(libdeflate_alloc_compressor(level));
    if (!scratch.compressor) throw std::bad_alloc();
    scratch.level = level;
  }
  // The vectors only grow, and their bytes are overwritten before use.
  if (scratch.image.size() < total) scratch.image.resize(total);
  // The first row is filtered against an all-zero row.
  scratch.previous.assign(row_bytes, 0);
  uint8_t* previous = scratch.previous.data();
  for (uint32_t y = 0; y < info.height; ++y) {
    uint8_t* dst = scratch.image.data() + y * stride;
    dst[0] = kFilterUp;
    const uint8_t* row = pull_row(source, y);
    // Filtering while copying: one pass over the row instead of two.
    for (size_t i = 0; i < row_bytes; ++i) {
      dst[1 + i] = static_cast<uint8_t>(row[i] - previous[i]);
      previous[i] = row[i];
    }
  }

  const size_t bound = libdeflate_zlib_compress_bound(scratch.compressor.get(), total);
  if (scratch.packed.size() < bound) scratch.packed.resize(bound);
  const size_t size = libdeflate_zlib_compress(scratch.compressor.get(), scratch.image.data(),
                                               total, scratch.packed.data(), bound);
  if (size == 0) throw PixelError("image data could not be compressed");
  out.idat({scratch.packed.data(), size});
}

class Deflater {
 public:
  Deflater(ChunkWriter& out, int level) : out_(out), buffer_(kIdatChunk) {
    if (deflateInit2(&stream_, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
    reset_output();
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&stream_); }

  void add(std::span<const uint8_t> data) { run(data, false); }
  void finish() {
    run({}, true);
    out_.idat(std::span(buffer_).first(buffer_.size() - stream_.avail_out));
  }

 private:
  void reset_output() {
    stream_.next_out = buffer_.data();
    stream_.avail_out = static_cast<uInt>(buffer_.size());
  }

  void run(std::span<const uint8_t> data, bool finish) {
    for (;;) {
      const size_t piece = std::min(data.size(), kMaxDeflateInput);
      const bool last = piece == data.size();
      const int flush = finish && last ? Z_FINISH : Z_NO_FLUSH;
      // zlib never writes through next_in; its API just predates const.
      stream_.next_in = const_cast<Bytef*>(data.data());
      stream_.avail_in = static_cast<uInt>(piece);
      int ret = Z_OK;
      do {
        ret = deflate(&stream_, flush);
        if (ret == Z_STREAM_ERROR) throw PixelError("image data could not be compressed");
        if (stream_.avail_out == 0) {
          out_.idat(buffer_);
          reset_output();
        }
      } while (stream_.avail_in != 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
      data = data.subspan(piece);
      if (last) return;
    }
  }

  ChunkWriter& out_;
  std::vector<uint8_t> buffer_;
  z_stream stream_{};
};

// Rows filtered one at a time and streamed through zlib; memory stays at two
// rows plus zlib's own state and one IDAT buffer.
void encode_streaming(ChunkWriter& out, RowSource& source, const ImageInfo& info, int level) {
  const size_t row_bytes = info.row_bytes();
  std::vector<uint8_t> previous(row_bytes, 0);
  std::vector<uint8_t> filtered(row_bytes + 1);
  filtered[0] = kFilterUp;
  Deflater deflater(out, level);
  for (uint32_t y = 0; y < info.height; ++y) {
    const uint8_t* row = pull_row(source, y);
    filter_up(filtered.data() + 1, row, previous.data(), row_bytes);
    std::memcpy(previous.data(), row, row_bytes);
    deflater.add(filtered);
  }
  deflater.finish();
}

bool fits_whole(const ImageInfo& info, uint64_t limit) {
  // height * (row bytes + 1) <= limit, without overflowing 64 bits.
  const uint64_t stride = info.row_bytes() + 1;
  return stride <= limit / info.height;
}

}  // namespace

void write_png(const std::string& path, RowSource& source, const PngOptions& options) {
  if (options.level < 0 || options.level > 9) {
    throw std::invalid_argument("PNG compression level must be 0 to 9");
  }
  const ImageInfo& info = source.info();
  validate(info);
  AtomicFile file(path);
  ChunkWriter out(file);
  try {
    out.signature();
    write_header(out, info);
    // Pixel values converted to sRGB are described by sRGB, not by the
    // profile of the colours they were converted from.
    if (info.srgb) {
      write_srgb(out);
    } else if (!info.icc_profile.empty()) {
      write_iccp(out, info.icc_profile);
    }
    if (fits_whole(info, options.whole_image_limit)) {
      encode_whole(out, source, info, options.level);
    } else {
      encode_streaming(out, source, info, options.level);
    }
  } catch (const std::bad_alloc&) {
    throw PixelError("not enough memory to encode a " + std::to_string(info.width) + "x" +
                     std::to_string(info.height) + " image as PNG");
  }
  out.chunk("IEND", {});
  file.commit();
}

void write_png(const std::string& path, RowSource& source) {
  write_png(path, source, PngOptions{});
}

}  // namespace psdsplit
