#include "platform/draw/gradient.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace psdsplit::draw {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A stop's midpoint splits the blend between two stops into two straight
// pieces: one half of the way at the midpoint, linear on either side of it
// (the smoothness ease then bends the whole stretch). A power curve through
// the same point bends far more than Photoshop's ramps do away from 50%.
double bias(double t, double midpoint) {
  midpoint = std::clamp(midpoint, 0.01, 0.99);
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  return t < midpoint ? 0.5 * t / midpoint : 0.5 + 0.5 * (t - midpoint) / (1 - midpoint);
}

// Smoothness eases each segment in and out: a mix of the straight line and
// the smooth step between stops, `smoothness` of the latter.
double ease(double f, double smoothness) {
  const double s = std::clamp(smoothness, 0.0, 1.0);
  return (1 - s) * f + s * f * f * (3 - 2 * f);
}

template <typename Stop, typename Get>
void sample(const std::vector<Stop>& stops, double t, double smoothness, Get get, float* out,
            unsigned count) {
  if (stops.empty()) return;
  if (t <= stops.front().location || stops.size() == 1) {
    get(stops.front(), out);
    return;
  }
  if (t >= stops.back().location) {
    get(stops.back(), out);
    return;
  }
  size_t i = 0;
  while (i + 2 < stops.size() && t >= stops[i + 1].location) ++i;
  const Stop& a = stops[i];
  const Stop& b = stops[i + 1];
  const double span = b.location - a.location;
  double f = span > 0 ? (t - a.location) / span : 1.0;
  f = ease(bias(f, b.midpoint), smoothness);
  float ca[3];
  float cb[3];
  get(a, ca);
  get(b, cb);
  for (unsigned k = 0; k < count; ++k) {
    out[k] = static_cast<float>(ca[k] + (cb[k] - ca[k]) * f);
  }
}

// The colour spaces the newer methods mix in, from and back to the stored
// (sRGB-encoded) values.
double to_light(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
double from_light(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

std::array<double, 3> to_oklab(const std::array<double, 3>& rgb) {
  const double r = to_light(rgb[0]), g = to_light(rgb[1]), b = to_light(rgb[2]);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}
std::array<double, 3> from_oklab(const std::array<double, 3>& lab) {
  const double l = lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2];
  const double m = lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2];
  const double s = lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2];
  const double l3 = l * l * l, m3 = m * m * m, s3 = s * s * s;
  return {from_light(4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3),
          from_light(-1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3),
          from_light(-0.0041960863 * l3 - 0.7034186953 * m3 + 1.7076147010 * s3)};
}

// How much of the smooth step a ramp at full smoothness follows between
// two stops (the rest is straight): fitted to the stored composites of the
// corpus's gradient fills and overlays, about half for the classic method
// and three fifths for the newer ones.
constexpr double kClassicEase = 0.5;
constexpr double kNewerEase = 0.6;

template <typename Stop>
std::vector<Stop> sorted(std::vector<Stop> stops) {
  for (auto& s : stops) s.location = std::clamp(s.location, 0.0, 1.0);
  std::stable_sort(stops.begin(), stops.end(),
                   [](const Stop& a, const Stop& b) { return a.location < b.location; });
  return stops;
}

}  // namespace

std::array<double, 3> to_method_space(GradientMethod method, const std::array<double, 3>& rgb) {
  switch (method) {
    case GradientMethod::Perceptual:
      return to_oklab(rgb);
    case GradientMethod::Linear:
      return {to_light(rgb[0]), to_light(rgb[1]), to_light(rgb[2])};
    case GradientMethod::Classic:
      break;
  }
  return rgb;
}
std::array<double, 3> from_method_space(GradientMethod method, const std::array<double, 3>& v) {
  switch (method) {
    case GradientMethod::Perceptual:
      return from_oklab(v);
    case GradientMethod::Linear:
      return {from_light(v[0]), from_light(v[1]), from_light(v[2])};
    case GradientMethod::Classic:
      break;
  }
  return v;
}

GradientGeometry gradient_geometry(const GradientFill& fill, double left, double top, double right,
                                   double bottom) {
  GradientGeometry g;
  g.style = fill.style;
  g.angle = fill.angle;
  g.scale = fill.scale;
  g.reverse = fill.reverse;
  g.left = left;
  g.top = top;
  g.right = right;
  g.bottom = bottom;
  g.offset_x = fill.offset_x;
  g.offset_y = fill.offset_y;
  return g;
}

// A noise gradient is random in Photoshop; it is drawn here as the ramp
// through whatever stops the reader gave it, which keeps it deterministic.
GradientRamp::GradientRamp(const Gradient& gradient, unsigned planes)
    : planes_(planes == 1 ? 1 : 3), table_((kSteps + 1) * (planes_ + 1)) {
  auto colours = sorted(gradient.colours);
  const auto opacities = sorted(gradient.opacities);
  const GradientMethod method = gradient.method;
  const double smoothness =
      (method == GradientMethod::Classic ? kClassicEase : kNewerEase) * gradient.smoothness;
  // The stops are mixed in the method's space: carried there in their
  // colour fields (which then may leave 0..1) and brought back per step.
  for (ColourStop& s : colours) {
    std::array<double, 3> c{};
    for (int k = 0; k < 3; ++k) c[k] = std::clamp(s.colour[k], 0.0F, 1.0F);
    c = to_method_space(method, c);
    for (int k = 0; k < 3; ++k) s.colour[k] = static_cast<float>(c[k]);
  }
  const unsigned stride = planes_ + 1;
  for (size_t i = 0; i <= kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps;
    float rgb[3] = {0, 0, 0};
    sample(
        colours, t, smoothness,
        [](const ColourStop& s, float* o) {
          for (int k = 0; k < 3; ++k) o[k] = s.colour[k];
        },
        rgb, 3);
    if (method != GradientMethod::Classic) {
      const auto back = from_method_space(method, {rgb[0], rgb[1], rgb[2]});
      for (int k = 0; k < 3; ++k) rgb[k] = static_cast<float>(std::clamp(back[k], 0.0, 1.0));
    }
    float alpha = 1;
    if (!opacities.empty()) {
      sample(
          opacities, t, smoothness,
          [](const OpacityStop& s, float* o) {
            o[0] = static_cast<float>(std::clamp(s.opacity, 0.0, 1.0));
          },
          &alpha, 1);
    }
    float* cell = &table_[i * stride];
    if (planes_ == 1) {
      cell[0] = 0.299F * rgb[0] + 0.587F * rgb[1] + 0.114F * rgb[2];
    } else {
      cell[0] = rgb[0];
      cell[1] = rgb[1];
      cell[2] = rgb[2];
    }
    cell[planes_] = alpha;
  }
}

const float* GradientRamp::at(double t) const {
  if (!(t > 0)) t = 0;  // NaN too
  if (t > 1) t = 1;
  const auto i = static_cast<size_t>(t * kSteps + 0.5);
  return &table_[i * (planes_ + 1)];
}

GradientPainter::GradientPainter(const Gradient& gradient, const GradientGeometry& geometry,
                                 unsigned planes)
    : ramp_(gradient, planes), geometry_(geometry) {
  const double w = std::max(0.0, geometry.right - geometry.left);
  const double h = std::max(0.0, geometry.bottom - geometry.top);
  cx_ = (geometry.left + geometry.right) / 2 + geometry.offset_x * w;
  cy_ = (geometry.top + geometry.bottom) / 2 + geometry.offset_y * h;
  const double a = geometry.angle * kPi / 180;
  ux_ = std::cos(a);
  uy_ = -std::sin(a);  // document y grows downwards
  // The gradient spans the reference box along its angle as the line through
  // the box's centre in that direction crosses it (from side to side, not
  // corner to corner: at 135 degrees over a tall box the stored composites
  // reach the end colour at the box's left and right sides), times the
  // scale.
  const double across_w = std::abs(ux_) > 1e-9 ? w / std::abs(ux_) : HUGE_VAL;
  const double across_h = std::abs(uy_) > 1e-9 ? h / std::abs(uy_) : HUGE_VAL;
  double chord = std::min(across_w, across_h);
  if (!std::isfinite(chord)) chord = 0;
  const double length = chord * geometry.scale;
  half_ = std::max(length / 2, 1e-3);
}

double GradientPainter::position(double doc_x, double doc_y) const {
  const double dx = doc_x - cx_;
  const double dy = doc_y - cy_;
  const double along = dx * ux_ + dy * uy_;
  double t = 0;
  switch (geometry_.style) {
    case GradientStyle::Linear:
      t = 0.5 + along / (2 * half_);
      break;
    case GradientStyle::Radial:
      t = std::sqrt(dx * dx + dy * dy) / half_;
      break;
    case GradientStyle::Angle: {
      // Zero along the angle, growing clockwise on the screen.
      const double across = dx * uy_ - dy * ux_;
      double turn = std::atan2(-across, along) / (2 * kPi);
      if (turn < 0) turn += 1;
      t = turn;
      break;
    }
    case GradientStyle::Reflected:
      t = std::abs(along) / half_;
      break;
    case GradientStyle::Diamond: {
      const double across = -dx * uy_ + dy * ux_;
      t = (std::abs(along) + std::abs(across)) / half_;
      break;
    }
  }
  t = std::clamp(t, 0.0, 1.0);
  return geometry_.reverse ? 1 - t : t;
}

void GradientPainter::paint_row(int64_t doc_y, int64_t doc_x0, size_t n, float* out) const {
  const unsigned stride = ramp_.planes() + 1;
  const double y = static_cast<double>(doc_y) + geometry_.sample;
  if (geometry_.style == GradientStyle::Linear) {
    // Along a row the position of a linear gradient changes by a constant
    // step.
    const double x0 = static_cast<double>(doc_x0) + geometry_.sample;
    const double t0 = 0.5 + ((x0 - cx_) * ux_ + (y - cy_) * uy_) / (2 * half_);
    const double step = ux_ / (2 * half_);
    auto colour_at = [&](size_t i) {
      double t = std::clamp(t0 + step * static_cast<double>(i), 0.0, 1.0);
      if (geometry_.reverse) t = 1 - t;
      return ramp_.at(t);
    };
    // The ramp's step only moves one way along the row: when both ends
    // land on the same one, so does every pixel between (a gradient
    // running down the layer paints each row in one colour).
    if (n > 0 && colour_at(0) == colour_at(n - 1)) {
      const float* c = colour_at(0);
      for (size_t i = 0; i < n; ++i) std::copy(c, c + stride, out + i * stride);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const float* c = colour_at(i);
      std::copy(c, c + stride, out + i * stride);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(doc_x0 + static_cast<int64_t>(i)) + geometry_.sample;
    const float* c = ramp_.at(position(x, y));
    std::copy(c, c + stride, out + i * stride);
  }
}

}  // namespace psdsplit::draw
