#pragma once
// Patterns tiled over the document, as pattern fills, pattern overlays,
// pattern strokes and a bevel's texture place them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/draw/style.h"

namespace psdsplit::draw {

struct PatternGeometry {
  double scale = 1;
  // The document point where a tile's top-left corner lies.
  double origin_x = 0;
  double origin_y = 0;
};

// A fill's geometry: linked with the layer, the tiles start at the layer's
// effects reference point ("fxrp", which Photoshop keeps at the document's
// origin until the layer is moved, and moves with it), otherwise at the
// document's origin; the phase moves them from there. Not at the layer's
// box: the stored composites tile from the reference point.
PatternGeometry pattern_geometry(const PatternFill& fill, double reference_x, double reference_y);

class PatternPainter {
 public:
  // `planes` is the output's colour planes (3 RGB, 1 grey); a pattern of
  // the other kind is converted.
  PatternPainter(const Pattern& pattern, const PatternGeometry& geometry, unsigned planes = 3);
  // n pixels of straight colour and alpha (planes + 1 floats each) for the
  // pixels (doc_x0 .. doc_x0 + n - 1, doc_y). A pattern without pixels
  // paints transparency.
  void paint_row(int64_t doc_y, int64_t doc_x0, size_t n, float* out) const;
  unsigned planes() const { return planes_; }

 private:
  const float* texel(int64_t x, int64_t y) const;  // wrapped

  unsigned planes_;
  PatternGeometry geometry_;
  int64_t width_ = 0;
  int64_t height_ = 0;
  std::vector<float> pixels_;  // converted to planes_ + 1 floats a pixel
};

}  // namespace psdsplit::draw
