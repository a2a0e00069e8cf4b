#pragma once
// Decoding one channel's pixel data a row at a time: raw, RLE (PackBits),
// ZIP and ZIP with prediction, at 1, 8, 16 and 32 bits.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/reader/cursor.h"
#include "platform/reader/psd_records.h"

struct inflate_state;  // ISA-L's

namespace psdsplit {

// Rows of one channel over a box of width x height samples, top to bottom,
// as big-endian samples of the document's depth (1-bit rows packed).
// Every damage found throws PixelError; the data is checked against the
// box before anything the size of the box is allocated.
class ChannelRows {
 public:
  ChannelRows(const std::shared_ptr<const ByteSource>& source, const ChannelRecord& channel,
              uint32_t width, uint32_t height, unsigned depth, bool psb);
  ChannelRows(const ChannelRows&) = delete;
  ChannelRows& operator=(const ChannelRows&) = delete;
  ~ChannelRows();

  size_t row_bytes() const { return row_bytes_; }
  // The next row, row_bytes() long, valid until the next call.
  const uint8_t* next();
  // Passes over the next n rows; raw and RLE rows without decoding them.
  void skip(uint64_t n);
  // Only bytes [lo, hi) of the rows to come are read: RLE rows then copy
  // no packet that lies wholly outside them and stop after hi, leaving the
  // rest of the row as it falls. Other compressions decode whole rows.
  void limit_bytes(size_t lo, size_t hi) {
    window_lo_ = lo;
    window_hi_ = hi;
  }

 private:
  void start_raw();
  void start_rle();
  void start_zip();
  void next_rle(uint8_t* out);
  // Decodes the `count` packed bytes into exactly `length` bytes at `out`,
  // which must have room for one packet step beyond them.
  void unpack_rle(size_t count, uint8_t* out, size_t length);
  template <bool Windowed>
  void unpack_rle_packets(size_t count, uint8_t* out, size_t length);
  bool accept_uniform_overflow(size_t first_length);
  void fill_block();
  // The next inflated row, inside the block.
  uint8_t* inflate_row();
  void unpredict(uint8_t* row);
  [[noreturn]] void damaged(const std::string& what) const;

  Cursor data_;
  Cursor counts_;  // RLE row byte counts
  int16_t id_;
  uint16_t compression_ = 0;
  uint32_t width_;
  uint32_t height_;
  uint32_t row_ = 0;
  unsigned depth_;
  bool psb_;
  size_t row_bytes_;
  size_t window_lo_ = 0;
  size_t window_hi_ = SIZE_MAX;
  // Buffers come from a pool shared by all channels of the thread and go
  // back to it; they may be larger than needed.
  std::vector<uint8_t> row_buffer_;
  std::vector<uint8_t> packed_;   // one compressed RLE row
  // GIMP writes RLE rows longer than the layer, every row by the same
  // amount; they are decoded whole here and cut at the width.
  size_t rle_overflow_ = 0;
  std::vector<uint8_t> wide_row_;
  std::vector<uint8_t> scratch_;  // de-interleaving 32-bit prediction
  // ZIP: ISA-L's streaming state, compressed input, and a block of
  // inflated rows with the next one to hand out
  std::unique_ptr<inflate_state> stream_;
  std::vector<uint8_t> input_;
  size_t input_size_ = 0;  // bytes of input_ in use (pooled buffers run larger)
  std::vector<uint8_t> block_;
  size_t block_size_ = 0;
  size_t block_row_ = 0;
  size_t block_rows_ = 0;
};

}  // namespace psdsplit
