#include "platform/png/png_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/cpu/vector_state.h"
#include "platform/error.h"
#include "platform/os/fs.h"
#include "platform/png/png_options.h"

namespace psdsplit {

namespace {

constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kMaxDimension = 0x7FFFFFFFU;  // PNG's limit for width, height, chunk length
constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;
// Bytes handed to the file at once, chunk framing included: a small layer is
// one write, a large one a series of 256 KiB writes.
constexpr size_t kOutputBlock = size_t{256} << 10;
// An IDAT chunk is not started in less room than this; the rest of the
// block goes to the file first.
constexpr size_t kMinIdatRoom = size_t{16} << 10;
// Filtered rows are gathered into blocks of about this size before deflate
// sees them: large enough that the per-call cost vanishes, small enough to
// stay in cache.
constexpr size_t kInputBlock = size_t{128} << 10;
// avail_in is 32 bits wide; a giant row is fed in pieces.
constexpr size_t kMaxDeflateInput = size_t{1} << 30;
// Scratch buffers grown beyond this for an extraordinarily wide layer are
// given back afterwards.
constexpr size_t kKeepScratch = size_t{4} << 20;

void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t crc(uint32_t crc, const uint8_t* data, size_t size) {
  const uint32_t out = crc32_gzip_refl(crc, data, size);
  settle_vector_state();
  return out;
}

uint32_t level_buffer_size(int level) {
  switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
  }
}

// Everything the writer needs besides the file, kept from one image to the
// next: a run writes hundreds of small layers, and setting up a compressor
// and its buffers for each one would cost more than compressing them. None
// of it grows with the layer's height; only the row buffers grow with its
// width.
struct Scratch {
  std::unique_ptr<isal_zstream> stream;
  int level = -1;
  std::vector<uint8_t> level_buffer;
  std::vector<uint8_t> output;    // the file's next bytes
  std::vector<uint8_t> input;     // filtered rows waiting for deflate
  std::vector<uint8_t> previous;  // the raw row above, for Up
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

void release_if_huge(std::vector<uint8_t>& v) {
  if (v.capacity() > kKeepScratch) std::vector<uint8_t>().swap(v);
}

// Writes the file in large blocks: chunks are assembled in the output
// buffer, and deflate writes straight into the IDAT chunk being assembled.
class PngStream {
 public:
  PngStream(AtomicFile& file, Scratch& s, int level) : file_(file), s_(s) {
    if (!s_.stream) s_.stream = std::make_unique<isal_zstream>();
    if (s_.level != level) {
      s_.level_buffer.assign(level_buffer_size(level), 0);
      s_.level = level;
    }
    // isal_deflate_reset() leaves the zlib header out of the next stream
    // (ISA-L 2.30), so every image starts from a fresh init; the state and
    // level buffer it initialises are the ones kept from the last image.
    isal_zstream& z = *s_.stream;
    isal_deflate_init(&z);
    settle_vector_state();
    z.gzip_flag = IGZIP_ZLIB;
    z.level = static_cast<uint32_t>(level);
    z.level_buf = s_.level_buffer.empty() ? nullptr : s_.level_buffer.data();
    z.level_buf_size = static_cast<uint32_t>(s_.level_buffer.size());
    z.end_of_stream = 0;
    z.flush = NO_FLUSH;
    s_.output.resize(kOutputBlock);
  }

  void append(const uint8_t* data, size_t size) {
    if (size == 0) return;  // an empty chunk's data may be a null pointer
    if (used_ + size > s_.output.size()) flush();
    if (size > s_.output.size()) {
      file_.write(data, size);
      return;
    }
    std::memcpy(s_.output.data() + used_, data, size);
    used_ += size;
  }

  void chunk(const char (&type)[5], std::span<const uint8_t> data) {
    if (data.size() > kMaxDimension) throw PixelError("PNG chunk too large");
    std::array<uint8_t, 8> head{};
    put_u32(head.data(), static_cast<uint32_t>(data.size()));
    std::memcpy(head.data() + 4, type, 4);
    uint32_t sum = crc(0, head.data() + 4, 4);
    if (!data.empty()) sum = crc(sum, data.data(), data.size());
    std::array<uint8_t, 4> tail{};
    put_u32(tail.data(), sum);
    append(head.data(), head.size());
    append(data.data(), data.size());
    append(tail.data(), tail.size());
  }

  // Compresses `data`; `last` ends the deflate stream.
  void deflate(std::span<const uint8_t> data, bool last) {
    if (!started_) {
      started_ = true;
      // ISA-L 2.30's level 1 and 2 bodies, on the first byte of a stream,
      // hash the address of the stream structure instead of the data into
      // the match table, so the matches found, and the PNG's bytes, varied
      // with where the allocator had put that structure. Its finishing
      // step hashes a stream's first bytes correctly; given them alone
      // (more than the 3 it keeps back, fewer than the 16 the body needs)
      // and flushed, it takes the stream past its first byte, and the body
      // never sees one.
      if (data.size() > kFirstBytes) {
        feed(data.first(kFirstBytes), false, SYNC_FLUSH);
        data = data.subspan(kFirstBytes);
      }
    }
    do {
      const size_t piece = std::min(data.size(), kMaxDeflateInput);
      feed(data.first(piece), last && piece == data.size(), NO_FLUSH);
      data = data.subspan(piece);
    } while (!data.empty());
    if (last) close_idat();
  }

  void finish() {
    chunk("IEND", {});
    flush();
  }

 private:
  static constexpr size_t kNoIdat = SIZE_MAX;
  static constexpr size_t kFirstBytes = 8;

  // One piece of at most kMaxDeflateInput bytes into the stream.
  void feed(std::span<const uint8_t> piece, bool last, uint16_t flush) {
    isal_zstream& z = *s_.stream;
    z.next_in = const_cast<uint8_t*>(piece.data());  // ISA-L never writes through it
    z.avail_in = static_cast<uint32_t>(piece.size());
    z.end_of_stream = last ? 1 : 0;
    z.flush = flush;
    for (;;) {
      if (idat_at_ == kNoIdat) open_idat();
      const int rc = isal_deflate(&z);
      settle_vector_state();
      if (rc != COMP_OK) throw PixelError("image data could not be compressed");
      // A flush is written whole only if it left room behind it.
      const bool done = z.avail_in == 0 && (flush == NO_FLUSH || z.avail_out > 0) &&
                        (z.end_of_stream == 0 || z.internal_state.state == ZSTATE_END);
      if (z.avail_out == 0) close_idat();
      if (done) break;
    }
  }

  void open_idat() {
    if (s_.output.size() - used_ < kMinIdatRoom) flush();
    idat_at_ = used_;
    isal_zstream& z = *s_.stream;
    z.next_out = s_.output.data() + used_ + 8;
    z.avail_out = static_cast<uint32_t>(s_.output.size() - used_ - 12);
  }

  void close_idat() {
    if (idat_at_ == kNoIdat) return;
    uint8_t* head = s_.output.data() + idat_at_;
    const size_t length = static_cast<size_t>(s_.stream->next_out - (head + 8));
    idat_at_ = kNoIdat;
    if (length == 0) return;
    put_u32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, "IDAT", 4);
    put_u32(head + 8 + length, crc(0, head + 4, 4 + length));
    used_ += 12 + length;
  }

  void flush() {
    if (used_ == 0) return;
    file_.write(s_.output.data(), used_);
    used_ = 0;
  }

  AtomicFile& file_;
  Scratch& s_;
  size_t used_ = 0;
  size_t idat_at_ = kNoIdat;
  bool started_ = false;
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

void write_header(PngStream& out, const ImageInfo& info) {
  out.append(kSignature.data(), kSignature.size());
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
void write_srgb(PngStream& out) {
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

// Profiles are small and rare: zlib's best level, for the smallest chunk.
void write_iccp(PngStream& out, const std::vector<uint8_t>& profile) {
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

// The filter loops work in fixed-size lanes: a constant inner trip count is
// what lets the compiler vectorise them at -O2.
constexpr size_t kLane = 64;

// Up, keeping the raw row for the next one: one pass instead of two.
void filter_up_keep(uint8_t* __restrict out, const uint8_t* __restrict row,
                    uint8_t* __restrict previous, size_t n) {
  size_t i = 0;
  for (; i + kLane <= n; i += kLane) {
    for (size_t j = 0; j < kLane; ++j) {
      out[i + j] = static_cast<uint8_t>(row[i + j] - previous[i + j]);
      previous[i + j] = row[i + j];
    }
  }
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - previous[i]);
    previous[i] = row[i];
  }
}

// Up against a previous row that the source keeps.
void filter_up(uint8_t* __restrict out, const uint8_t* __restrict row,
               const uint8_t* __restrict previous, size_t n) {
  size_t i = 0;
  for (; i + kLane <= n; i += kLane) {
    for (size_t j = 0; j < kLane; ++j) out[i + j] = static_cast<uint8_t>(row[i + j] - previous[i + j]);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - previous[i]);
}

void filter_sub(uint8_t* __restrict out, const uint8_t* __restrict row, size_t n, size_t bpp) {
  const size_t head = std::min(n, bpp);
  std::memcpy(out, row, head);
  size_t i = head;
  for (; i + kLane <= n; i += kLane) {
    for (size_t j = 0; j < kLane; ++j) {
      out[i + j] = static_cast<uint8_t>(row[i + j] - row[i + j - bpp]);
    }
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
}

// Sub, keeping the raw row for the next one as filter_up does.
void filter_sub_keep(uint8_t* __restrict out, const uint8_t* __restrict row,
                     uint8_t* __restrict previous, size_t n, size_t bpp) {
  const size_t head = std::min(n, bpp);
  std::memcpy(out, row, head);
  std::memcpy(previous, row, head);
  size_t i = head;
  for (; i + kLane <= n; i += kLane) {
    for (size_t j = 0; j < kLane; ++j) {
      out[i + j] = static_cast<uint8_t>(row[i + j] - row[i + j - bpp]);
      previous[i + j] = row[i + j];
    }
  }
  for (; i < n; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
    previous[i] = row[i];
  }
}

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor. The magnitude of a signed byte d
// is the smaller of d and -d read unsigned (128 for -128 either way), and
// psadbw adds eight such bytes at a time: sixteen bytes' |a - b| into acc.
inline __m128i add_abs_diff16(__m128i acc, const uint8_t* a, const uint8_t* b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm_add_epi64(acc, _mm_sad_epu8(_mm_min_epu8(d, _mm_sub_epi8(zero, d)), zero));
}

inline uint64_t sum_of(__m128i acc) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}
#endif

// Sum of |a[i] - b[i]|, the differences read as signed bytes.
uint64_t sum_abs_diff(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) acc = add_abs_diff16(acc, a + i, b + i);
  total = sum_of(acc);
#endif
  for (; i + kLane <= n; i += kLane) {
    unsigned part = 0;
    for (size_t j = 0; j < kLane; ++j) {
      const int d = static_cast<int8_t>(static_cast<uint8_t>(a[i + j] - b[i + j]));
      part += static_cast<unsigned>(d < 0 ? -d : d);
    }
    total += part;
  }
  for (; i < n; ++i) {
    const int d = static_cast<int8_t>(static_cast<uint8_t>(a[i] - b[i]));
    total += static_cast<unsigned>(d < 0 ? -d : d);
  }
  return total;
}

// The usual heuristic, on two candidates only: the filter whose output,
// read as signed bytes, sums to less in magnitude.
// Wide rows are judged on every fourth lane: the choice comes out the
// same on all but a few rows, for a quarter of the reads.
uint8_t choose_filter(const uint8_t* row, const uint8_t* previous, size_t n, size_t bpp) {
  constexpr size_t kSampleStride = 4 * kLane;
  if (n < 2 * kSampleStride) {
    const uint64_t up = sum_abs_diff(row, previous, n);
    uint64_t sub = n > bpp ? sum_abs_diff(row + bpp, row, n - bpp) : 0;
    for (size_t i = 0; i < std::min(n, bpp); ++i) sub += row[i] < 128 ? row[i] : 256U - row[i];
    return sub < up ? kFilterSub : kFilterUp;
  }
  uint64_t up = 0;
  uint64_t sub = 0;
#if defined(__SSE2__)
  // The same sums as sum_abs_diff(), kept in registers across the sampled
  // lanes and added up once: a call and a reduction a lane were as costly
  // as the sums on wide rows.
  __m128i up_acc = _mm_setzero_si128();
  __m128i sub_acc = _mm_setzero_si128();
  for (size_t i = kLane; i + kLane <= n; i += kSampleStride) {
    for (size_t j = i; j < i + kLane; j += 16) {
      up_acc = add_abs_diff16(up_acc, row + j, previous + j);
      sub_acc = add_abs_diff16(sub_acc, row + j, row + j - bpp);
    }
  }
  up = sum_of(up_acc);
  sub = sum_of(sub_acc);
#else
  for (size_t i = kLane; i + kLane <= n; i += kSampleStride) {
    up += sum_abs_diff(row + i, previous + i, kLane);
    sub += sum_abs_diff(row + i, row + i - bpp, kLane);
  }
#endif
  return sub < up ? kFilterSub : kFilterUp;
}

// Filters one row into `out` (filter byte first). `held` is the previous
// row where the source keeps it, else nullptr: the writer then keeps its
// own copy in s.previous.
void filter_row(uint8_t* out, const uint8_t* row, const uint8_t* held, Scratch& s,
                PngFilter filter, uint32_t y, size_t n, size_t bpp) {
  const uint8_t* previous = held != nullptr ? held : s.previous.data();
  uint8_t type = kFilterNone;
  switch (filter) {
    case PngFilter::None: type = kFilterNone; break;
    case PngFilter::Sub: type = kFilterSub; break;
    case PngFilter::Up: type = y == 0 ? kFilterNone : kFilterUp; break;
    case PngFilter::Adaptive:
      type = y == 0 ? kFilterSub : choose_filter(row, previous, n, bpp);
      break;
  }
  out[0] = type;
  // The next row is filtered against this one.
  const bool keep = held == nullptr && (filter == PngFilter::Up || filter == PngFilter::Adaptive);
  if (type == kFilterUp) {
    if (keep) {
      filter_up_keep(out + 1, row, s.previous.data(), n);
    } else {
      filter_up(out + 1, row, previous, n);
    }
    return;
  }
  if (type == kFilterSub) {
    if (keep) {
      filter_sub_keep(out + 1, row, s.previous.data(), n, bpp);
    } else {
      filter_sub(out + 1, row, n, bpp);
    }
    return;
  }
  std::memcpy(out + 1, row, n);
  if (keep) std::memcpy(s.previous.data(), row, n);
}

// Rows are filtered into blocks of about kInputBlock bytes, each handed to
// the one deflate stream; memory stays at the block, one row and the
// compressor's fixed state whatever the image's size.
void encode_rows(PngStream& out, RowSource& source, const ImageInfo& info, Scratch& s,
                 PngFilter filter) {
  const size_t row_bytes = info.row_bytes();
  const size_t stride = row_bytes + 1;
  const size_t bpp = info.channels() * (info.bit_depth / 8U);
  const size_t block = std::max(kInputBlock, stride);
  if (s.input.size() < block) s.input.resize(block);
  if (s.previous.size() < row_bytes) s.previous.resize(row_bytes);
  size_t filled = 0;
  const bool kept = source.keeps_previous_row();
  const uint8_t* previous = nullptr;
  for (uint32_t y = 0; y < info.height; ++y) {
    if (filled + stride > block) {
      out.deflate({s.input.data(), filled}, false);
      filled = 0;
    }
    const uint8_t* row = pull_row(source, y);
    filter_row(s.input.data() + filled, row, previous, s, filter, y, row_bytes, bpp);
    if (kept) previous = row;
    filled += stride;
  }
  out.deflate({s.input.data(), filled}, true);
}

}  // namespace

void write_png(const std::string& path, RowSource& source, const PngOptions& options) {
  if (options.level < ISAL_DEF_MIN_LEVEL || options.level > ISAL_DEF_MAX_LEVEL) {
    throw std::invalid_argument("PNG compression level must be 0 to 3");
  }
  const ImageInfo& info = source.info();
  validate(info);
  AtomicFile file(path);
  Scratch& s = scratch();
  try {
    PngStream out(file, s, options.level);
    write_header(out, info);
    // Pixel values converted to sRGB are described by sRGB, not by the
    // profile of the colours they were converted from.
    if (info.srgb) {
      write_srgb(out);
    } else if (!info.icc_profile.empty()) {
      write_iccp(out, info.icc_profile);
    }
    encode_rows(out, source, info, s, options.filter);
    out.finish();
  } catch (const std::bad_alloc&) {
    release_if_huge(s.input);
    release_if_huge(s.previous);
    throw PixelError("not enough memory to encode a " + std::to_string(info.width) + "x" +
                     std::to_string(info.height) + " image as PNG");
  } catch (...) {
    release_if_huge(s.input);
    release_if_huge(s.previous);
    throw;
  }
  release_if_huge(s.input);
  release_if_huge(s.previous);
  file.commit();
}

void write_png(const std::string& path, RowSource& source) {
  write_png(path, source, PngOptions{});
}

}  // namespace psdsplit
