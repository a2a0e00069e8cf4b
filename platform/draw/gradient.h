#pragma once
// Gradients as Photoshop's gradient fills, gradient overlays and strokes
// place them: a colour ramp built once from the stops, then looked up for
// each pixel from its position relative to a reference box.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/draw/style.h"

namespace psdsplit::draw {

// Where a gradient lies in document coordinates.
struct GradientGeometry {
  GradientStyle style = GradientStyle::Linear;
  double angle = 90;  // degrees, counter-clockwise from +x
  double scale = 1;
  bool reverse = false;
  // The reference box (the layer's box when aligned with the layer, the
  // canvas when not): its centre, moved by the offsets, is the gradient's
  // centre, and its extent along the angle is the gradient's length.
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double offset_x = 0;  // fraction of the box's width
  double offset_y = 0;  // fraction of the box's height
  // Where in each pixel the gradient is read: 0.5 its centre, 0 its
  // top-left corner.
  double sample = 0.5;
};

// The geometry of a fill or overlay over its reference box (document
// coordinates: the layer's box, or the canvas when not aligned).
GradientGeometry gradient_geometry(const GradientFill& fill, double left, double top, double right,
                                   double bottom);

// A stored (sRGB-encoded) colour carried into the space a gradient method
// mixes its stops in, and back to 0..1; the classic method mixes the stored
// values as they are.
std::array<double, 3> to_method_space(GradientMethod method, const std::array<double, 3>& rgb);
std::array<double, 3> from_method_space(GradientMethod method, const std::array<double, 3>& v);

// Straight colour and opacity of a gradient at a position 0..1 along it,
// sampled into a table once.
class GradientRamp {
 public:
  GradientRamp(const Gradient& gradient, unsigned planes);
  // planes + 1 floats: colour, then alpha.
  const float* at(double t) const;
  unsigned planes() const { return planes_; }

  static constexpr size_t kSteps = 4096;

 private:
  unsigned planes_;
  std::vector<float> table_;  // (kSteps + 1) * (planes + 1)
};

class GradientPainter {
 public:
  GradientPainter(const Gradient& gradient, const GradientGeometry& geometry, unsigned planes = 3);
  // n pixels of straight colour and alpha (planes + 1 floats each) for the
  // pixels (doc_x0 .. doc_x0 + n - 1, doc_y) of the document.
  void paint_row(int64_t doc_y, int64_t doc_x0, size_t n, float* out) const;
  // The position 0..1 along the gradient of the pixel (doc_x, doc_y),
  // reverse applied.
  double position(double doc_x, double doc_y) const;
  unsigned planes() const { return ramp_.planes(); }

 private:
  GradientRamp ramp_;
  GradientGeometry geometry_;
  double cx_ = 0;
  double cy_ = 0;
  double ux_ = 1;  // unit vector along the angle, y down
  double uy_ = 0;
  double half_ = 1;  // half the gradient's length, at least a pixel's fraction
};

}  // namespace psdsplit::draw
