/*
 * Does the arithmetic behind the adjustments on values of 0..1, converting to the 0..255 scale of
 * the dialogs inside curve_function and levels. Such a function can be sampled once into a
 * ToneTable, after which a pixel costs a lookup instead of a spline or a power. The HSL pair and
 * luma serve adjustments that need all three channels of a pixel together.
 */
#include "platform/draw/adjustment_maths.h"

#include <algorithm>
#include <cmath>

namespace psdsplit::draw::adjust {

namespace {

// Entries of the table deeper documents use: fine enough that a 16-bit
// level never lands more than a fraction of a level off a smooth curve.
constexpr size_t kFineEntries = 4097;

}  // namespace

// f is called only here, so it must not be empty; its results are clamped before they are stored.
ToneTable::ToneTable(const std::function<double(double)>& f, uint16_t depth) : eight_(depth == 8) {
  if (eight_) {
    table_.resize(256);
    for (size_t i = 0; i < 256; ++i) {
      const double out = std::round(clamp01(f(static_cast<double>(i) / 255.0)) * 255.0);
      table_[i] = static_cast<float>(out / 255.0);
    }
  } else {
    table_.resize(kFineEntries);
    for (size_t i = 0; i < kFineEntries; ++i) {
      table_[i] = static_cast<float>(
          clamp01(f(static_cast<double>(i) / static_cast<double>(kFineEntries - 1))));
    }
  }
}

// A default-made table returns v as it is, without clamping; a filled one clamps v first.
float ToneTable::operator()(float v) const {
  if (table_.empty()) return v;
  const float x = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
  if (eight_) return table_[static_cast<size_t>(std::lround(x * 255.0f))];
  const float pos = x * static_cast<float>(kFineEntries - 1);
  // At x = 1 the position is 4096; holding i at 4095 makes t = 1, which gives the last entry
  // without reading past the end.
  const size_t i = std::min(static_cast<size_t>(pos), kFineEntries - 2);
  const float t = pos - static_cast<float>(i);
  return table_[i] + (table_[i + 1] - table_[i]) * t;
}

// Samples `then` at each entry of `first`, so the result keeps the size and depth of `first`. An
// empty table stands for no change, so the other is returned whole.
ToneTable ToneTable::chain(const ToneTable& first, const ToneTable& then) {
  if (first.table_.empty()) return then;
  if (then.table_.empty()) return first;
  ToneTable out;
  out.eight_ = first.eight_;
  out.table_.resize(first.table_.size());
  for (size_t i = 0; i < out.table_.size(); ++i) out.table_[i] = then(first.table_[i]);
  return out;
}

bool ToneTable::identity() const {
  if (table_.empty()) return true;
  const float last = static_cast<float>(table_.size() - 1);
  for (size_t i = 0; i < table_.size(); ++i) {
    if (std::fabs(table_[i] - static_cast<float>(i) / last) > 1e-6f) return false;
  }
  return true;
}

// Calling the empty function returned for bad points would throw, so test the result before use.
std::function<double(double)> curve_function(std::vector<CurvePoint> points) {
  const size_t n = points.size();
  if (n < 2) return {};
  for (size_t i = 0; i < n; ++i) {
    const auto& p = points[i];
    // The negated form makes a NaN fail as well.
    if (!(p.in >= 0 && p.in <= 255 && p.out >= 0 && p.out <= 255)) return {};
    if (i > 0 && !(p.in > points[i - 1].in)) return {};
  }
  // Second derivatives of the natural spline (zero at both ends), by the
  // tridiagonal sweep.
  std::vector<double> m(n, 0.0);
  if (n > 2) {
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
      const double h0 = points[i].in - points[i - 1].in;
      const double h1 = points[i + 1].in - points[i].in;
      const double rhs = 6.0 * ((points[i + 1].out - points[i].out) / h1 -
                                (points[i].out - points[i - 1].out) / h0);
      // Strictly increasing inputs keep h0 and h1 positive and c at most one half, so diag cannot
      // reach zero.
      const double diag = 2.0 * (h0 + h1) - h0 * c[i - 1];
      c[i] = h1 / diag;
      d[i] = (rhs - h0 * d[i - 1]) / diag;
    }
    // Back substitution from the last inner point; m[n - 1] stays zero, the natural end.
    for (size_t i = n - 2; i >= 1; --i) {
      m[i] = d[i] - c[i] * m[i + 1];
    }
  }
  return [points = std::move(points), m = std::move(m)](double v) {
    const double x = v * 255.0;
    if (x <= points.front().in) return points.front().out / 255.0;
    if (x >= points.back().in) return points.back().out / 255.0;
    // The search ends inside the list, because x is below the last input by now.
    size_t k = 1;
    while (points[k].in < x) ++k;
    const double x0 = points[k - 1].in, x1 = points[k].in;
    const double h = x1 - x0;
    const double a = (x1 - x) / h, b = (x - x0) / h;
    const double y = a * points[k - 1].out + b * points[k].out +
                     ((a * a * a - a) * m[k - 1] + (b * b * b - b) * m[k]) * h * h / 6.0;
    return clamp01(y / 255.0);
  };
}

// With floor 50, ceiling 200 and gamma 2, level 125 gives t = 0.5, then 0.707, so about level 180
// over the full output range. An output floor above its ceiling inverts the ramp.
double levels(const LevelsRecord& r, double v) {
  const double x = v * 255.0;
  const double span = r.in_ceiling - r.in_floor;
  // Without a positive span the ramp becomes a step at the ceiling, avoiding a division by zero.
  double t = span > 0 ? (x - r.in_floor) / span : (x >= r.in_ceiling ? 1.0 : 0.0);
  t = clamp01(t);
  if (r.gamma > 0 && r.gamma != 1.0) t = std::pow(t, 1.0 / r.gamma);
  return clamp01((r.out_floor + t * (r.out_ceiling - r.out_floor)) / 255.0);
}

Hsl rgb_to_hsl(double r, double g, double b) {
  const double mx = std::max({r, g, b});
  const double mn = std::min({r, g, b});
  Hsl out;
  out.l = (mx + mn) / 2.0;
  const double delta = mx - mn;
  // Greys leave with hue and saturation 0.
  if (delta <= 0) return out;
  out.s = out.l <= 0.5 ? delta / (mx + mn) : delta / (2.0 - mx - mn);
  double h;
  if (mx == r) {
    h = (g - b) / delta;
  } else if (mx == g) {
    h = 2.0 + (b - r) / delta;
  } else {
    h = 4.0 + (r - g) / delta;
  }
  h *= 60.0;
  // Reds leaning to blue come out negative: (1, 0, 0.5) gives -30, stored as 330.
  if (h < 0) h += 360.0;
  out.h = h;
  return out;
}

namespace {

// One channel's trapezoid around the hue circle; wrapping h first lets callers pass shifted hues
// outside 0..360.
double hue_channel(double p, double q, double h) {
  h = std::fmod(h, 360.0);
  if (h < 0) h += 360.0;
  if (h < 60.0) return p + (q - p) * h / 60.0;
  if (h < 180.0) return q;
  if (h < 240.0) return p + (q - p) * (240.0 - h) / 60.0;
  return p;
}

}  // namespace

// Hue 30 at full saturation and lightness 0.5 has q = 1 and p = 0, giving (1, 0.5, 0).
void hsl_to_rgb(const Hsl& hsl, double& r, double& g, double& b) {
  if (hsl.s <= 0) {
    r = g = b = hsl.l;
    return;
  }
  const double q = hsl.l <= 0.5 ? hsl.l * (1.0 + hsl.s) : hsl.l + hsl.s - hsl.l * hsl.s;
  const double p = 2.0 * hsl.l - q;
  r = hue_channel(p, q, hsl.h + 120.0);
  g = hue_channel(p, q, hsl.h);
  b = hue_channel(p, q, hsl.h - 120.0);
}

double luma(double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

}  // namespace psdsplit::draw::adjust
