/*
 * Interleaves separate 8-bit grey or RGB planes into pixel rows; the factory picks the converter
 * from mode and depth, and throws DocumentError for any other pairing.
 */
#include "platform/colour.h"

#include <cstring>
#include <string>

#include "platform/error.h"

namespace psdsplit {

namespace {

// 8-bit grey and RGB need no conversion: samples are copied into place.
class CopyConverter final : public RowConverter {
 public:
  CopyConverter(ColourType colour, const std::vector<uint8_t>& icc) {
    format_.colour = colour;
    format_.bit_depth = 8;
    format_.icc_profile = icc;
  }
  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return format_.channels() - 1; }
  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    const unsigned n = planes_count();
    const unsigned stride = format_.channels();
    // Plane c fills slot c of each pixel. The last slot is never written, so whatever the caller
    // keeps there survives. With three planes the stride is 4, and green of pixel 2 lands at 2 * 4
    // + 1 = 9.
    for (unsigned c = 0; c < n; ++c) {
      const uint8_t* src = planes[c];
      uint8_t* dst = out + c;
      // Widening x first keeps the product from wrapping at 32 bits where size_t is larger.
      for (uint32_t x = 0; x < width; ++x) dst[size_t{x} * stride] = src[x];
    }
  }

 private:
  unsigned planes_count() const { return format_.channels() - 1; }
  ImageInfo format_;
};

}  // namespace

std::unique_ptr<RowConverter> make_row_converter(ColourMode mode, unsigned depth,
                                                 const std::vector<uint8_t>& icc_profile) {
  if (depth == 8 && mode == ColourMode::Rgb) {
    return std::make_unique<CopyConverter>(ColourType::Rgb, icc_profile);
  }
  if (depth == 8 && mode == ColourMode::Grayscale) {
    return std::make_unique<CopyConverter>(ColourType::Grey, icc_profile);
  }
  // Rgb and Grayscale also end here at depths other than 8.
  throw DocumentError("layers of colour mode " + std::to_string(static_cast<unsigned>(mode)) +
                      " at " + std::to_string(depth) + " bits are not supported");
}

}  // namespace psdsplit
