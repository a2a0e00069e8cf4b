#pragma once
// Pieces shared by the adjustment kinds: tone tables in the document's own
// precision, the colour models Photoshop's dialogs work in, and the curve
// through a dialog's points. Exposed for the unit tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace psdsplit::draw::adjust {

// A tone mapping of one channel, 0..1 to 0..1. On 8-bit documents it is the
// 256-entry table Photoshop applies there, each entry rounded to a level;
// deeper documents look it up in a finer table, between entries linearly.
class ToneTable {
 public:
  ToneTable() = default;
  ToneTable(const std::function<double(double)>& f, uint16_t depth);

  float operator()(float v) const;
  // This table after `first`: on 8 bits each level is rounded in between,
  // as two tables applied one after the other are.
  static ToneTable chain(const ToneTable& first, const ToneTable& then);
  bool identity() const;

 private:
  bool eight_ = true;
  std::vector<float> table_;
};

// Photoshop's curve through a dialog's points (input, output, both 0..255,
// inputs increasing): a natural cubic spline, flat beyond the end points.
// Empty when the points cannot make one (fewer than two, inputs not
// increasing, out of range).
struct CurvePoint {
  double in = 0;
  double out = 0;
};
std::function<double(double)> curve_function(std::vector<CurvePoint> points);

// Levels: input floor and ceiling, output floor and ceiling (0..255),
// gamma (0.1..9.99).
struct LevelsRecord {
  double in_floor = 0, in_ceiling = 255, out_floor = 0, out_ceiling = 255, gamma = 1;
};
double levels(const LevelsRecord& r, double v);

// HSL as Photoshop's Hue/Saturation dialog works in it: hue in degrees
// 0..360, saturation and lightness 0..1.
struct Hsl {
  double h = 0, s = 0, l = 0;
};
Hsl rgb_to_hsl(double r, double g, double b);
void hsl_to_rgb(const Hsl& hsl, double& r, double& g, double& b);

// The grey Photoshop computes from a colour for Threshold, Gradient Map and
// the document's own conversion to Grayscale.
double luma(double r, double g, double b);

inline double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace psdsplit::draw::adjust
