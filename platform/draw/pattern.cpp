/*
 * Tiles a pattern across the document and hands out rows of straight colour and alpha. The
 * geometry settles scale and tile origin; the constructor then converts the pattern once to the
 * output's plane count, so painting a row only reads that private copy. Rows keep no state between
 * calls and may be asked for in any order. Whole-pixel placement at scale 1 copies texels, and
 * other placements blend four neighbours.
 */
#include "platform/draw/pattern.h"

#include <algorithm>
#include <cmath>

namespace psdsplit::draw {

PatternGeometry pattern_geometry(const PatternFill& fill, double reference_x, double reference_y) {
  PatternGeometry g;
  g.scale = fill.scale;
  // The phase is added in document pixels, unscaled: reference 100 and phase 5 give 105 when
  // linked, 5 when not.
  g.origin_x = (fill.link_with_layer ? reference_x : 0) + fill.phase_x;
  g.origin_y = (fill.link_with_layer ? reference_y : 0) + fill.phase_y;
  return g;
}

PatternPainter::PatternPainter(const Pattern& pattern, const PatternGeometry& geometry,
                               unsigned planes)
    : planes_(planes == 1 ? 1 : 3), geometry_(geometry) {
  // The negated test also catches NaN; paint_row divides by the scale.
  if (!(geometry_.scale > 1e-3) || !std::isfinite(geometry_.scale)) geometry_.scale = 1;
  const unsigned in_planes = pattern.planes == 1 ? 1 : 3;
  const uint64_t count = uint64_t{pattern.width} * pattern.height;
  // Returning here leaves pixels_ empty and the tile size 0, so paint_row must test for that
  // before texel takes a remainder by the size.
  if (count == 0 || pattern.pixels.size() < count * (in_planes + 1)) return;
  width_ = pattern.width;
  height_ = pattern.height;
  pixels_.resize(count * (planes_ + 1));
  for (uint64_t i = 0; i < count; ++i) {
    const float* s = &pattern.pixels[i * (in_planes + 1)];
    float* d = &pixels_[i * (planes_ + 1)];
    if (planes_ == in_planes) {
      std::copy(s, s + planes_, d);
    } else if (planes_ == 1) {
      d[0] = 0.299F * s[0] + 0.587F * s[1] + 0.114F * s[2];
    } else {
      d[0] = d[1] = d[2] = s[0];
    }
    d[planes_] = s[in_planes];
  }
}

const float* PatternPainter::texel(int64_t x, int64_t y) const {
  x %= width_;
  // The remainder keeps the sign of x: in a tile 8 wide, -1 stays -1 and becomes 7 here.
  if (x < 0) x += width_;
  y %= height_;
  if (y < 0) y += height_;
  return &pixels_[static_cast<size_t>(y * width_ + x) * (planes_ + 1)];
}

void PatternPainter::paint_row(int64_t doc_y, int64_t doc_x0, size_t n, float* out) const {
  const unsigned stride = planes_ + 1;
  if (pixels_.empty()) {
    std::fill(out, out + n * stride, 0.0F);
    return;
  }
  const double s = geometry_.scale;
  const double ox = geometry_.origin_x;
  const double oy = geometry_.origin_y;
  const bool exact = s == 1 && ox == std::floor(ox) && oy == std::floor(oy);
  if (exact) {
    const auto ty = doc_y - static_cast<int64_t>(oy);
    for (size_t i = 0; i < n; ++i) {
      const float* t = texel(doc_x0 + static_cast<int64_t>(i) - static_cast<int64_t>(ox), ty);
      std::copy(t, t + stride, out + i * stride);
    }
    return;
  }
  // Scaled or moved by a fraction: bilinear between the four nearest
  // texels of the wrapped tile, on premultiplied values so that
  // transparent texels lend no colour. A scaled tile is sampled half a
  // texel further on than pixel centres would give: the stored composites
  // of scaled patterns line up so (a pixel's left edge over the scale,
  // plus one half, between texel values).
  const double lead = s == 1 ? 0.0 : 0.5;
  const double v = (static_cast<double>(doc_y) - oy) / s + lead;
  // Floor, not truncation, keeps the weight in 0..1 left of or above the origin: -0.25 gives texel
  // -1 and weight 0.75.
  const double fy = std::floor(v);
  const double wy = v - fy;
  const auto y0 = static_cast<int64_t>(fy);
  for (size_t i = 0; i < n; ++i) {
    // At scale 2 and origin 0, pixel 0 reads 0.5, halfway between texels 0 and 1, and pixel 1
    // reads texel 1 exactly.
    const double u = (static_cast<double>(doc_x0 + static_cast<int64_t>(i)) - ox) / s + lead;
    const double fx = std::floor(u);
    const double wx = u - fx;
    const auto x0 = static_cast<int64_t>(fx);
    const float* c[4] = {texel(x0, y0), texel(x0 + 1, y0), texel(x0, y0 + 1),
                         texel(x0 + 1, y0 + 1)};
    const double w[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
    double acc[4] = {0, 0, 0, 0};
    double alpha = 0;
    for (int k = 0; k < 4; ++k) {
      const double a = c[k][planes_] * w[k];
      alpha += a;
      for (unsigned p = 0; p < planes_; ++p) acc[p] += c[k][p] * a;
    }
    float* o = out + i * stride;
    for (unsigned p = 0; p < planes_; ++p) {
      // Dividing by the summed alpha makes the colour straight again; where it is zero the pixel
      // is transparent black.
      o[p] = alpha > 0 ? static_cast<float>(std::clamp(acc[p] / alpha, 0.0, 1.0)) : 0.0F;
    }
    o[planes_] = static_cast<float>(std::clamp(alpha, 0.0, 1.0));
  }
}

}  // namespace psdsplit::draw
