#include "platform/reader/psd_channels.h"

#include <isa-l/igzip_lib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/cpu/vector_state.h"
#include "platform/error.h"

namespace psdsplit {

namespace {

constexpr size_t kInputChunk = 64 * 1024;
// ZIP channels inflate into a block of whole rows about this size: large
// enough that the per-call cost and the window ISA-L keeps between calls
// vanish, small enough that the channels of a layer stay a few MiB together
// whatever the layer's size.
constexpr size_t kInflateBlock = 256 * 1024;
// PackBits packets are at most 128 bytes and mostly a few. They are copied
// or filled in fixed-size steps, which compile to single vector moves, where
// a library call or a string instruction sized at run time costs more than
// the packet; the row and packet buffers carry one step of slack for the
// last, partly used move.
constexpr size_t kPacketStep = 16;
// Deflate cannot expand data by more than this factor (a run of one byte
// costs at least one bit per 258 bytes, plus block overhead).
constexpr uint64_t kMaxInflateRatio = 1032;

// Buffers and inflate states go from one channel to the next: a run
// decodes thousands of channels, and allocating, zeroing and freeing their
// buffers for each one made the heap grow and shrink (page faults, trims)
// for every layer. What is kept is bounded; anything beyond goes back to
// the allocator.
constexpr size_t kPoolBuffers = 32;
constexpr size_t kPoolBytes = size_t{16} << 20;
constexpr size_t kPoolStates = 8;

struct Pool {
  // Room reserved up front: giving back never allocates (it runs in
  // destructors).
  Pool() {
    buffers.reserve(kPoolBuffers);
    states.reserve(kPoolStates);
  }
  std::vector<std::vector<uint8_t>> buffers;
  size_t bytes = 0;
  std::vector<std::unique_ptr<inflate_state>> states;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// A buffer of at least `n` bytes, holding whatever it held before.
std::vector<uint8_t> take_buffer(size_t n) {
  Pool& p = pool();
  size_t best = p.buffers.size();
  for (size_t i = 0; i < p.buffers.size(); ++i) {
    const size_t size = p.buffers[i].size();
    if (best == p.buffers.size()) {
      best = i;
      continue;
    }
    const size_t have = p.buffers[best].size();
    // The smallest that fits, or else the largest.
    if (have >= n ? (size >= n && size < have) : size > have) best = i;
  }
  std::vector<uint8_t> v;
  if (best < p.buffers.size()) {
    v = std::move(p.buffers[best]);
    p.buffers.erase(p.buffers.begin() + static_cast<std::ptrdiff_t>(best));
    p.bytes -= v.size();
  }
  if (v.size() < n) v.resize(n);
  return v;
}

void give_buffer(std::vector<uint8_t>& v) {
  Pool& p = pool();
  if (!v.empty() && p.buffers.size() < kPoolBuffers && p.bytes + v.size() <= kPoolBytes) {
    p.bytes += v.size();
    p.buffers.push_back(std::move(v));
  }
  v = {};
}

// Grows `v` to at least `n` bytes; never shrinks it, so that a buffer used
// row after row is not zeroed again whenever a row is longer than the last.
void ensure(std::vector<uint8_t>& v, size_t n) {
  if (v.size() < n) v.resize(std::max(n, v.size() + v.size() / 2));
}

std::unique_ptr<inflate_state> take_state() {
  Pool& p = pool();
  if (p.states.empty()) {
    // Default-initialised: isal_inflate_init sets what the decoder reads,
    // and zeroing its 70 KB of buffers would cost more than a small channel.
    return std::unique_ptr<inflate_state>(new inflate_state);
  }
  std::unique_ptr<inflate_state> state = std::move(p.states.back());
  p.states.pop_back();
  return state;
}

void give_state(std::unique_ptr<inflate_state>& state) {
  Pool& p = pool();
  if (state && p.states.size() < kPoolStates) p.states.push_back(std::move(state));
  state.reset();
}

Cursor channel_cursor(const std::shared_ptr<const ByteSource>& source,
                      const ChannelRecord& channel) {
  Cursor file(source);
  file.seek(channel.offset, "channel data");
  return file.sub(channel.length, "the channel data", "channel data");
}

}  // namespace

ChannelRows::ChannelRows(const std::shared_ptr<const ByteSource>& source,
                         const ChannelRecord& channel, uint32_t width, uint32_t height,
                         unsigned depth, bool psb)
    : data_(channel_cursor(source, channel)),
      counts_(data_),
      id_(channel.id),
      width_(width),
      height_(height),
      depth_(depth),
      psb_(psb),
      row_bytes_(depth == 1 ? (size_t{width} + 7) / 8 : size_t{width} * (depth / 8U)) {
  if (channel.length < 2) damaged("has no compression code");
  compression_ = data_.u16("compression code");
  switch (compression_) {
    case 0:
      start_raw();
      break;
    case 1:
      start_rle();
      break;
    case 2:
    case 3:
      if (compression_ == 3 && depth_ == 1) damaged("uses prediction at 1 bit");
      start_zip();
      break;
    default:
      damaged("has unknown compression code " + std::to_string(compression_));
  }
  row_buffer_ = take_buffer(row_bytes_ + kPacketStep);
}

ChannelRows::~ChannelRows() {
  give_buffer(row_buffer_);
  give_buffer(packed_);
  give_buffer(wide_row_);
  give_buffer(scratch_);
  give_buffer(input_);
  give_buffer(block_);
  give_state(stream_);
}

void ChannelRows::damaged(const std::string& what) const {
  throw PixelError("channel " + std::to_string(id_) + " " + what);
}

void ChannelRows::start_raw() {
  const uint64_t needed = uint64_t{row_bytes_} * height_;
  if (needed > data_.remaining()) {
    damaged("holds " + std::to_string(data_.remaining()) + " bytes of raw data, its box needs " +
            std::to_string(needed));
  }
}

void ChannelRows::start_rle() {
  const uint64_t table = uint64_t{height_} * (psb_ ? 4 : 2);
  if (table > data_.remaining()) damaged("RLE row counts run past the end of its data");
  counts_ = data_.sub(table, "the RLE row counts", "RLE row counts");
  // Each row needs at least two bytes per 128 samples; checking this first
  // keeps a tiny channel from claiming a huge box.
  const uint64_t minimum = uint64_t{height_} * 2 * ((row_bytes_ + 127) / 128);
  if (minimum > data_.remaining()) damaged("RLE data is too short for its box");
}

void ChannelRows::start_zip() {
  const uint64_t expected = uint64_t{row_bytes_} * height_;
  const uint64_t compressed = data_.remaining();
  if (expected > compressed * kMaxInflateRatio + 1024) {
    damaged("ZIP data is too short for its box");
  }
  stream_ = take_state();
  isal_inflate_init(stream_.get());
  settle_vector_state();
  stream_->crc_flag = ISAL_ZLIB;
  input_size_ = static_cast<size_t>(std::min<uint64_t>(kInputChunk, compressed));
  input_ = take_buffer(input_size_);
  const size_t rows = std::max<size_t>(1, kInflateBlock / std::max<size_t>(row_bytes_, 1));
  block_size_ = static_cast<size_t>(std::min<uint64_t>(rows, height_)) * row_bytes_;
  block_ = take_buffer(block_size_);
}

// Inflates the channel's next rows into the block, as many as fit or are
// left; anything the data holds past the box is never read.
void ChannelRows::fill_block() {
  inflate_state& z = *stream_;
  const uint64_t left = uint64_t{height_ - row_} * row_bytes_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(block_size_, left));
  z.next_out = block_.data();
  z.avail_out = static_cast<uint32_t>(want);
  while (z.avail_out > 0) {
    if (z.block_state == ISAL_BLOCK_FINISH) {
      damaged("ZIP data inflates to fewer bytes than its box needs");
    }
    if (z.avail_in == 0 && data_.remaining() > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(input_size_, data_.remaining()));
      data_.read(input_.data(), n, "ZIP data");
      z.next_in = input_.data();
      z.avail_in = static_cast<uint32_t>(n);
    }
    // With all input read, ISA-L may still hold rows it decoded into its
    // own buffer when the last block was full.
    const uint32_t room = z.avail_out;
    const int rc = isal_inflate(&z);
    settle_vector_state();
    if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW) {
      damaged("ZIP data is damaged");
    }
    if (z.avail_out == room && z.avail_in == 0 && data_.remaining() == 0 &&
        z.block_state != ISAL_BLOCK_FINISH) {
      damaged("ZIP data ends before its box is full");
    }
  }
  block_row_ = 0;
  block_rows_ = want / row_bytes_;
}

uint8_t* ChannelRows::inflate_row() {
  if (block_row_ == block_rows_) fill_block();
  return block_.data() + block_row_++ * row_bytes_;
}

namespace {

// The decoded length of one PackBits row, or SIZE_MAX when a literal runs
// past its end.
size_t packbits_length(const uint8_t* packed, size_t size) {
  size_t in = 0;
  size_t length = 0;
  while (in < size) {
    const uint8_t header = packed[in++];
    if (header < 128) {
      const size_t n = size_t{header} + 1;
      if (n > size - in) return SIZE_MAX;
      in += n;
      length += n;
    } else if (header > 128) {
      if (in >= size) return SIZE_MAX;
      ++in;
      length += 257 - size_t{header};
    }
  }
  return length;
}

}  // namespace

// A first row that decodes too long is GIMP's overflow when every other
// row decodes to the same length; the rows are then read at that length.
// Anything else stays damage. The check reads the channel's rows once
// more, only for channels that overrun.
bool ChannelRows::accept_uniform_overflow(size_t first_length) {
  if (row_ != 0 || first_length <= row_bytes_ || first_length == SIZE_MAX ||
      first_length > 2 * row_bytes_ + 128) {
    return false;
  }
  const uint64_t counts_at = counts_.pos();
  const uint64_t data_at = data_.pos();
  std::vector<uint8_t> packed = take_buffer(row_bytes_ + 64);
  bool uniform = true;
  for (uint32_t r = 1; r < height_ && uniform; ++r) {
    const uint64_t count = psb_ ? counts_.u32("RLE row count") : counts_.u16("RLE row count");
    if (count > data_.remaining()) {
      uniform = false;
      break;
    }
    ensure(packed, static_cast<size_t>(count));
    data_.read(packed.data(), static_cast<size_t>(count), "RLE row");
    uniform = packbits_length(packed.data(), static_cast<size_t>(count)) == first_length;
  }
  give_buffer(packed);
  counts_.seek(counts_at, "RLE row counts");
  data_.seek(data_at, "RLE data");
  if (!uniform) return false;
  rle_overflow_ = first_length - row_bytes_;
  ensure(wide_row_, first_length + kPacketStep);  // slack for the packet moves
  return true;
}

void ChannelRows::next_rle(uint8_t* out) {
  const uint64_t count = psb_ ? counts_.u32("RLE row count") : counts_.u16("RLE row count");
  // Every PackBits packet yields at least one byte for at most two, so a
  // longer row is damage (a little slack for no-op packets); it must also
  // lie within the channel's data.
  if (count > 2 * (uint64_t{row_bytes_} + rle_overflow_) + 64 || count > data_.remaining()) {
    damaged("RLE row " + std::to_string(row_) + " has an impossible length " +
            std::to_string(count));
  }
  ensure(packed_, static_cast<size_t>(count) + kPacketStep);
  data_.read(packed_.data(), static_cast<size_t>(count), "RLE row");
  if (rle_overflow_ == 0 && row_ == 0) {
    const size_t length = packbits_length(packed_.data(), static_cast<size_t>(count));
    if (length > row_bytes_ && length != SIZE_MAX) accept_uniform_overflow(length);
  }
  if (rle_overflow_ > 0) {
    unpack_rle(static_cast<size_t>(count), wide_row_.data(), row_bytes_ + rle_overflow_);
    std::memcpy(out, wide_row_.data(), row_bytes_);
  } else {
    unpack_rle(static_cast<size_t>(count), out, row_bytes_);
  }
}

void ChannelRows::unpack_rle(size_t count, uint8_t* out, size_t row_bytes) {
  if (window_lo_ > 0 || window_hi_ < row_bytes) {
    unpack_rle_packets<true>(count, out, row_bytes);
  } else {
    unpack_rle_packets<false>(count, out, row_bytes);
  }
}

template <bool Windowed>
void ChannelRows::unpack_rle_packets(size_t count, uint8_t* out, size_t row_bytes) {
  const uint8_t* in = packed_.data();
  const uint8_t* const end = in + count;
  size_t filled = 0;
  while (in < end) {
    // Past the window the rest of the row is not wanted.
    if (Windowed && filled >= window_hi_) return;
    const uint8_t header = *in++;
    if (header < 128) {
      const size_t n = size_t{header} + 1;
      if (n > static_cast<size_t>(end - in) || n > row_bytes - filled) {
        damaged("RLE row " + std::to_string(row_) + " overruns its width");
      }
      // Both buffers have kPacketStep bytes of slack past what is checked.
      if (!Windowed || filled + n > window_lo_) {
        for (size_t k = 0; k < n; k += kPacketStep) {
          std::memcpy(out + filled + k, in + k, kPacketStep);
        }
      }
      in += n;
      filled += n;
    } else if (header > 128) {
      const size_t n = 257 - size_t{header};
      if (in == end || n > row_bytes - filled) {
        damaged("RLE row " + std::to_string(row_) + " overruns its width");
      }
      if (!Windowed || filled + n > window_lo_) {
        uint8_t fill[kPacketStep];
        std::memset(fill, *in, kPacketStep);
        for (size_t k = 0; k < n; k += kPacketStep) {
          std::memcpy(out + filled + k, fill, kPacketStep);
        }
      }
      ++in;
      filled += n;
    }
  }
  if (filled != row_bytes) damaged("RLE row " + std::to_string(row_) + " is short");
}

namespace {

// Running sums of bytes (mod 256) in place: the undoing of a byte delta.
// Sixteen bytes at a time (SSE2, part of every x86-64 processor) take a
// third of the time of a serial add per byte.
void running_sum_bytes(uint8_t* row, size_t n) {
  size_t i = 0;
  uint8_t carry = 0;
#if defined(__SSE2__)
  __m128i last = _mm_setzero_si128();  // every byte: the sum so far
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    // The block's own total, in every byte, is worked out aside from the
    // sum carried in: the chain from one block to the next is one add.
    const __m128i top = _mm_unpackhi_epi8(v, v);
    const __m128i total = _mm_shuffle_epi32(_mm_shufflehi_epi16(top, 0xFF), 0xFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(v, last));
    last = _mm_add_epi8(last, total);
  }
  carry = static_cast<uint8_t>(_mm_cvtsi128_si32(last));
#endif
  for (; i < n; ++i) {
    carry = static_cast<uint8_t>(carry + row[i]);
    row[i] = carry;
  }
}

// The same for big-endian 16-bit samples, mod 65536.
void running_sum_words(uint8_t* row, size_t count) {
  size_t x = 0;
  uint16_t carry = 0;
#if defined(__SSE2__)
  __m128i last = _mm_setzero_si128();  // every word: the sum so far
  for (; x + 8 <= count; x += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
    const __m128i top = _mm_shufflehi_epi16(v, 0xFF);
    const __m128i total = _mm_unpackhi_epi64(top, top);
    v = _mm_add_epi16(v, last);
    last = _mm_add_epi16(last, total);
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), v);
  }
  carry = static_cast<uint16_t>(_mm_cvtsi128_si32(last));
#endif
  for (; x < count; ++x) {
    carry = static_cast<uint16_t>(carry + ((row[2 * x] << 8) | row[2 * x + 1]));
    row[2 * x] = static_cast<uint8_t>(carry >> 8);
    row[2 * x + 1] = static_cast<uint8_t>(carry);
  }
}

}  // namespace

void ChannelRows::unpredict(uint8_t* row) {
  if (width_ == 0) return;
  if (depth_ == 8) {
    running_sum_bytes(row, width_);
  } else if (depth_ == 16) {
    running_sum_words(row, width_);
  } else if (depth_ == 32) {
    // The row holds byte planes (every float's first byte, then every
    // second byte, ...) with a byte delta running across the whole row.
    running_sum_bytes(row, row_bytes_);
    ensure(scratch_, row_bytes_);
    for (size_t x = 0; x < width_; ++x) {
      for (size_t b = 0; b < 4; ++b) scratch_[4 * x + b] = row[b * width_ + x];
    }
    std::memcpy(row, scratch_.data(), row_bytes_);
  }
}

const uint8_t* ChannelRows::next() {
  if (row_ >= height_) damaged("has no more rows");
  uint8_t* out = row_buffer_.data();
  try {
    switch (compression_) {
      case 0:
        data_.read(out, row_bytes_, "raw row");
        break;
      case 1:
        next_rle(out);
        break;
      default:
        out = row_bytes_ == 0 ? out : inflate_row();
        if (compression_ == 3) unpredict(out);
        break;
    }
  } catch (const DocumentError& e) {
    damaged(std::string("data is cut short: ") + e.what());
  }
  ++row_;
  return out;
}

void ChannelRows::skip(uint64_t n) {
  if (n > height_ - row_) damaged("has no more rows");
  // The first RLE row tells whether every row runs long (GIMP): decoded.
  if (n > 0 && compression_ == 1 && row_ == 0) {
    next();
    --n;
  }
  if (compression_ > 1) {
    for (; n > 0; --n) next();
    return;
  }
  try {
    if (compression_ == 0) {
      data_.skip(uint64_t{row_bytes_} * n, "raw rows");
      row_ += static_cast<uint32_t>(n);
      return;
    }
    for (; n > 0; --n) {
      const uint64_t count = psb_ ? counts_.u32("RLE row count") : counts_.u16("RLE row count");
      if (count > 2 * (uint64_t{row_bytes_} + rle_overflow_) + 64 || count > data_.remaining()) {
        damaged("RLE row " + std::to_string(row_) + " has an impossible length " +
                std::to_string(count));
      }
      data_.skip(count, "RLE row");
      ++row_;
    }
  } catch (const DocumentError& e) {
    damaged(std::string("data is cut short: ") + e.what());
  }
}

}  // namespace psdsplit
