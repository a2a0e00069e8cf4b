#pragma once
// Turns a layer's decoded colour channels, in the document's own colour mode
// and depth, into the colour samples of the rendered image.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image.h"

namespace psdsplit {

// Colour modes as the file numbers them.
enum class ColourMode : uint16_t {
  Bitmap = 0,
  Grayscale = 1,
  Indexed = 2,
  Rgb = 3,
  Cmyk = 4,
  Multichannel = 7,
  Duotone = 8,
  Lab = 9,
};

class RowConverter {
 public:
  virtual ~RowConverter() = default;

  // Colour type, bit depth and colour tag (ICC profile or sRGB flag) of the
  // rendered image; width and height are left for the caller to fill in.
  virtual const ImageInfo& format() const = 0;
  // How many colour planes convert() reads, in channel id order 0, 1, ...:
  // 1 for grey, Duotone and Multichannel (only its first channel), 3 for RGB
  // and Lab, 4 for CMYK.
  virtual unsigned planes() const = 0;
  // planes[i] holds `width` samples of colour channel i in the document's
  // depth (8-bit bytes; 16-bit big-endian integers; 32-bit big-endian IEEE
  // floats). Writes the colour samples of each pixel into `out`, whose pixel
  // stride is format().channels() samples of format().bit_depth; the alpha
  // sample of each pixel is left for the caller.
  // A converter keeps a scratch row between calls: use one per thread.
  virtual void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) = 0;
  // True when convert() only moves the samples into place unchanged: a
  // caller may then interleave them itself, together with the alpha.
  virtual bool copies_samples() const { return false; }
};

// Throws DocumentError for a mode/depth pair that cannot hold layers.
// Setting up a CMYK profile conversion takes a noticeable fraction of a
// second: make one converter per document, not per layer.
std::unique_ptr<RowConverter> make_row_converter(ColourMode mode, unsigned depth,
                                                 const std::vector<uint8_t>& icc_profile);

}  // namespace psdsplit
