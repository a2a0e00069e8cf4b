#pragma once
#include <cstdint>
#include <vector>

namespace psdsplit {

enum class ColourType { Grey, Rgb };  // always followed by an alpha sample

struct ImageInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  ColourType colour = ColourType::Rgb;
  unsigned bit_depth = 8;             // 8 or 16; 16-bit samples are big-endian
  std::vector<uint8_t> icc_profile;   // embedded as iCCP when not empty
  bool srgb = false;                  // colour was converted to sRGB: say so

  unsigned channels() const { return colour == ColourType::Grey ? 2U : 4U; }
  uint64_t row_bytes() const {
    return uint64_t{width} * channels() * (bit_depth / 8U);
  }
};

// A rendered image handed out one row at a time, top to bottom, samples
// interleaved with alpha last. Pulling rows keeps a huge layer from ever
// being held whole in memory.
class RowSource {
 public:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  virtual ~RowSource() = default;

  virtual const ImageInfo& info() const = 0;
  // The next row, info().row_bytes() long, valid until the next call.
  // Throws PixelError when the underlying data is damaged.
  virtual const uint8_t* next_row() = 0;
  // Passes over the next n rows; sources that can skip them without
  // working them out do so.
  virtual void skip_rows(uint64_t n) {
    for (; n > 0; --n) next_row();
  }
  // Whether each row stays valid and unchanged until the call after the
  // next one, so that a reader may use the row before where it lies
  // instead of copying it aside.
  virtual bool keeps_previous_row() const { return false; }
  // A promise that only columns [lo, hi) of the rows to come will be
  // read: a source may then leave the others as they fall (a large layer
  // under a small one clipped to it is read a part at a time).
  virtual void limit_columns(uint32_t lo, uint32_t hi) {
    (void)lo;
    (void)hi;
  }
};

}  // namespace psdsplit
