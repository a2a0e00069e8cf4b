// Adjustments that look at a pixel's colour as a whole: Threshold,
// Hue/Saturation, Colour Balance, Selective Colour, Channel Mixer, Photo
// Filter, Gradient Map.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "platform/draw/adjustment_kinds.h"
#include "platform/draw/colour_adjustment.h"
#include "platform/draw/gradient.h"

namespace psdsplit::draw::adjust {

void ColourAdjustment::apply(float* pixels, size_t n, unsigned planes) const {
  if (planes == 3) {
    for (size_t i = 0; i < n; ++i, pixels += 3) {
      double c[3] = {pixels[0], pixels[1], pixels[2]};
      colour(c);
      for (int k = 0; k < 3; ++k) pixels[k] = static_cast<float>(clamp01(c[k]));
    }
  } else {
    for (size_t i = 0; i < n * planes; ++i) {
      double c[3] = {pixels[i], pixels[i], pixels[i]};
      colour(c);
      pixels[i] = static_cast<float>(clamp01(grey_of(c)));
    }
  }
}

double ColourAdjustment::grey_of(const double c[3]) const { return luma(c[0], c[1], c[2]); }

namespace {

class Threshold final : public ColourAdjustment {
 public:
  Threshold(double level, bool eight) : level_(level), eight_(eight) {}
  void colour(double c[3]) const override {
    double grey = luma(c[0], c[1], c[2]) * 255.0;
    if (eight_) grey = std::round(grey);
    const double out = grey >= level_ ? 1.0 : 0.0;
    c[0] = c[1] = c[2] = out;
  }

 private:
  double level_;
  bool eight_;
};

// The weight of a hue within one of Hue/Saturation's colour ranges: the
// four angles (degrees) are where it starts to rise, reaches full, starts to
// fall and has fallen; angles wrap at 360.
double range_weight(const int16_t a[4], double hue) {
  auto wrap = [](double d) {
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
  };
  const double x = wrap(hue - a[0]);
  const double rise = wrap(a[1] - a[0]);
  const double full = wrap(a[2] - a[1]);
  const double fall = wrap(a[3] - a[2]);
  if (x < rise) return rise > 0 ? x / rise : 1.0;
  if (x <= rise + full) return 1.0;
  if (x < rise + full + fall) return fall > 0 ? 1.0 - (x - rise - full) / fall : 0.0;
  return 0.0;
}

class HueSaturation final : public ColourAdjustment {
 public:
  struct Range {
    int16_t angles[4] = {0, 0, 0, 0};
    double hue = 0, saturation = 0, lightness = 0;
  };
  bool eight = true;
  bool colorize = false;
  double colorize_hue = 0, colorize_saturation = 0, colorize_lightness = 0;
  double hue = 0, saturation = 0, lightness = 0;
  std::array<Range, 6> ranges;

  void colour(double c[3]) const override {
    if (colorize) {
      double l = luma(c[0], c[1], c[2]);
      l = lighten(l, colorize_lightness);
      hsl_to_rgb(Hsl{colorize_hue, colorize_saturation, l}, c[0], c[1], c[2]);
      return;
    }
    const Hsl hsl = rgb_to_hsl(c[0], c[1], c[2]);
    double dh = hue, ds = saturation, dl = lightness;
    // A range acts on a colour in proportion to how colourful it is, so
    // that near greys, whatever their hue, are hardly touched.
    const double chroma = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
    if (hsl.s > 0) {
      for (const auto& r : ranges) {
        if (r.hue == 0 && r.saturation == 0 && r.lightness == 0) continue;
        const double w = range_weight(r.angles, hsl.h);
        dh += w * r.hue;
        ds += w * r.saturation * chroma;
        dl += w * r.lightness * chroma;
      }
    }
    // Lightness first: a colour lightened or darkened is then turned and
    // saturated at its new lightness. On 8 bits the steps meet in whole
    // levels, which decides the hue of near greys.
    if (dl != 0) {
      const double k = std::clamp(dl, -1.0, 1.0);
      for (int i = 0; i < 3; ++i) {
        c[i] = lighten(c[i], k);
        if (eight) c[i] = std::round(c[i] * 255.0) / 255.0;
      }
    }
    if (dh != 0) {
      const Hsl now = rgb_to_hsl(c[0], c[1], c[2]);
      if (now.s > 0) hsl_to_rgb(Hsl{now.h + dh, now.s, now.l}, c[0], c[1], c[2]);
    }
    if (ds != 0) saturate(c, std::clamp(ds, -1.0, 1.0));
  }

 private:
  static double lighten(double v, double k) { return k >= 0 ? v + (1.0 - v) * k : v * (1.0 + k); }

  // Saturation moves each channel away from (or towards) the HSL
  // lightness; raising it is steeper the less saturated the colour already
  // is, so that a step to +100 makes every colour fully saturated.
  static void saturate(double c[3], double k) {
    const double mx = std::max({c[0], c[1], c[2]});
    const double mn = std::min({c[0], c[1], c[2]});
    const double delta = mx - mn;
    if (delta <= 0) return;
    const double sum = mx + mn;
    const double l = sum / 2.0;
    const double s = l < 0.5 ? delta / sum : delta / (2.0 - sum);
    double factor;
    if (k > 0) {
      const double alpha = (k + s >= 1.0) ? s : 1.0 - k;
      factor = 1.0 / alpha;
    } else {
      factor = 1.0 + k;
    }
    for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * factor;
  }
};

class ColourBalance final : public ColourAdjustment {
 public:
  // [tone][channel]: shadows, midtones, highlights; cyan-red,
  // magenta-green, yellow-blue; -1..1.
  double shifts[3][3] = {};
  bool preserve_luminosity = false;

  void colour(double c[3]) const override {
    const Hsl before = rgb_to_hsl(c[0], c[1], c[2]);
    const double l = before.l;
    // Each tone's share of a pixel by its lightness: overlapping ramps
    // about the thirds of the range.
    constexpr double a = 0.25, b = 0.333, scale = 0.7;
    const double w_shadows = clamp01((l - b) / -a + 0.5) * scale;
    const double w_midtones = clamp01((l - b) / a + 0.5) * clamp01((l + b - 1.0) / -a + 0.5) * scale;
    const double w_highlights = clamp01((l + b - 1.0) / a + 0.5) * scale;
    for (int i = 0; i < 3; ++i) {
      const double v =
          c[i] + shifts[0][i] * w_shadows + shifts[1][i] * w_midtones + shifts[2][i] * w_highlights;
      c[i] = clamp01(v);
    }
    if (preserve_luminosity) {
      Hsl after = rgb_to_hsl(c[0], c[1], c[2]);
      after.l = l;
      hsl_to_rgb(after, c[0], c[1], c[2]);
    }
  }
};

class SelectiveColour final : public ColourAdjustment {
 public:
  // Reds, yellows, greens, cyans, blues, magentas, whites, neutrals,
  // blacks; cyan, magenta, yellow, black; -1..1.
  double plates[9][4] = {};
  bool relative = true;

  void colour(double c[3]) const override {
    const double r = c[0], g = c[1], b = c[2];
    const double mx = std::max({r, g, b});
    const double mn = std::min({r, g, b});
    const double mid = r + g + b - mx - mn;
    double amount[9] = {};
    // A colour counts towards a primary by how far its largest channel
    // stands above the middle one, towards a secondary by how far the
    // middle one stands above the smallest.
    // Ties give nothing to either side.
    if (r == mx) amount[0] = mx - mid;
    if (b == mn) amount[1] = mid - mn;
    if (g == mx) amount[2] = mx - mid;
    if (r == mn) amount[3] = mid - mn;
    if (b == mx) amount[4] = mx - mid;
    if (g == mn) amount[5] = mid - mn;
    if (mn > 0.5) amount[6] = (mn - 0.5) * 2.0;
    amount[7] = 1.0 - (std::fabs(mx - 0.5) + std::fabs(mn - 0.5));
    if (mx < 0.5) amount[8] = (0.5 - mx) * 2.0;
    const double in[3] = {r, g, b};
    for (size_t p = 0; p < 9; ++p) {
      if (amount[p] <= 0) continue;
      const double k = plates[p][3];
      for (int i = 0; i < 3; ++i) {
        const double ink = plates[p][i];
        if (ink == 0 && k == 0) continue;
        // More of the ink opposite a channel takes that channel down;
        // black takes all three down, on top of the ink.
        const double scale = relative ? 1.0 - in[i] : 1.0;
        double delta = ((-1.0 - ink) * k - ink) * scale;
        delta = std::clamp(delta, -in[i], 1.0 - in[i]);
        c[i] += delta * amount[p];
      }
    }
  }
};

class ChannelMixer final : public ColourAdjustment {
 public:
  double rows[3][4] = {};  // per output: red, green, blue, constant (fractions)
  bool monochrome = false;
  bool grey_document = false;

  void colour(double c[3]) const override {
    const double in[3] = {c[0], c[1], c[2]};
    if (grey_document) {
      c[0] = c[1] = c[2] = in[0] * rows[0][0] + rows[0][3];
      return;
    }
    for (int o = 0; o < 3; ++o) {
      const auto& row = rows[monochrome ? 0 : o];
      c[o] = in[0] * row[0] + in[1] * row[1] + in[2] * row[2] + row[3];
    }
  }
  double grey_of(const double c[3]) const override { return c[0]; }
};

class PhotoFilter final : public ColourAdjustment {
 public:
  double filter[3] = {1, 1, 1};
  double density = 0;
  bool preserve_luminosity = false;

  void colour(double c[3]) const override {
    const double l = rgb_to_hsl(c[0], c[1], c[2]).l;
    for (int i = 0; i < 3; ++i) c[i] = c[i] * (1.0 - density) + c[i] * filter[i] * density;
    if (preserve_luminosity) {
      Hsl after = rgb_to_hsl(c[0], c[1], c[2]);
      after.l = l;
      hsl_to_rgb(after, c[0], c[1], c[2]);
    }
  }
};

class GradientMap final : public ColourAdjustment {
 public:
  struct Stop {
    double at = 0, midpoint = 0.5;
    double rgb[3] = {0, 0, 0};
  };
  std::vector<Stop> stops;  // colours in the method's space
  bool reversed = false;
  double smoothness = 0;
  GradientMethod method = GradientMethod::Classic;

  void colour(double c[3]) const override {
    double t = clamp01(luma(c[0], c[1], c[2]));
    if (reversed) t = 1.0 - t;
    std::array<double, 3> mixed{};
    if (t <= stops.front().at) {
      std::copy_n(stops.front().rgb, 3, mixed.begin());
    } else if (t >= stops.back().at) {
      std::copy_n(stops.back().rgb, 3, mixed.begin());
    } else {
      size_t k = 1;
      while (stops[k].at < t) ++k;
      const Stop& s0 = stops[k - 1];
      const Stop& s1 = stops[k];
      const double span = s1.at - s0.at;
      double u = span > 0 ? (t - s0.at) / span : 1.0;
      // The midpoint is where the two colours mix half and half.
      const double m = std::clamp(s1.midpoint, 0.05, 0.95);
      u = u < m ? 0.5 * u / m : 0.5 + 0.5 * (u - m) / (1.0 - m);
      if (smoothness > 0) u += (u * u * (3.0 - 2.0 * u) - u) * smoothness;
      for (int i = 0; i < 3; ++i) mixed[i] = s0.rgb[i] + (s1.rgb[i] - s0.rgb[i]) * u;
    }
    if (method != GradientMethod::Classic) mixed = from_method_space(method, mixed);
    std::copy_n(mixed.begin(), 3, c);
  }
};

// Lab (D50, as Photoshop stores it) to sRGB.
void lab_to_srgb(double L, double a, double b, double rgb[3]) {
  const double fy = (L + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  auto finv = [](double t) {
    return t > 6.0 / 29.0 ? t * t * t : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (t - 4.0 / 29.0);
  };
  const double x = 0.9642 * finv(fx), y = finv(fy), z = 0.8249 * finv(fz);
  const double lin[3] = {3.1338561 * x - 1.6168667 * y - 0.4906146 * z,
                         -0.9787684 * x + 1.9161415 * y + 0.0334540 * z,
                         0.0719453 * x - 0.2289914 * y + 1.4052427 * z};
  for (int i = 0; i < 3; ++i) {
    const double v = clamp01(lin[i]);
    rgb[i] = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  }
}

}  // namespace

// A colour as the older blocks store one: a colour space and four 16-bit
// components. RGB, Lab and grey are read; false for any other space.
bool read_colour(uint16_t space, const uint16_t v[4], double rgb[3]) {
  switch (space) {
    case 0:
      for (int i = 0; i < 3; ++i) rgb[i] = v[i] / 65535.0;
      return true;
    case 7:
      lab_to_srgb(v[0] / 100.0, static_cast<int16_t>(v[1]) / 100.0,
                  static_cast<int16_t>(v[2]) / 100.0, rgb);
      return true;
    case 8:
      rgb[0] = rgb[1] = rgb[2] = 1.0 - std::min(v[0], uint16_t{10000}) / 10000.0;
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Adjustment> make_threshold(Cursor& c, uint16_t depth) {
  const uint16_t level = c.u16("threshold level");
  if (level < 1 || level > 255) return nullptr;
  return std::make_unique<Threshold>(level, depth == 8);
}

std::unique_ptr<Adjustment> make_hue_saturation(Cursor& c, bool legacy, bool grey, uint16_t depth) {
  const uint16_t version = c.u16("hue/saturation version");
  if (version != 2) return nullptr;
  auto adj = std::make_unique<HueSaturation>();
  adj->eight = depth == 8;
  adj->colorize = c.u8("colorize") != 0;
  c.u8("padding");
  // Before Photoshop 5 hues ran -100..100 for the half turn.
  const double hue_unit = legacy ? 1.8 : 1.0;
  const int16_t ch = c.i16("colorize hue");
  const int16_t cs = c.i16("colorize saturation");
  const int16_t cl = c.i16("colorize lightness");
  const int16_t mh = c.i16("hue");
  const int16_t ms = c.i16("saturation");
  const int16_t ml = c.i16("lightness");
  double colorize_hue = ch * hue_unit;
  colorize_hue = std::fmod(colorize_hue, 360.0);
  if (colorize_hue < 0) colorize_hue += 360.0;
  adj->colorize_hue = colorize_hue;
  adj->colorize_saturation = std::clamp(cs / 100.0, 0.0, 1.0);
  adj->colorize_lightness = std::clamp(cl / 100.0, -1.0, 1.0);
  adj->hue = mh * hue_unit;
  adj->saturation = ms / 100.0;
  adj->lightness = ml / 100.0;
  for (auto& r : adj->ranges) {
    for (auto& a : r.angles) a = c.i16("hue range");
    r.hue = c.i16("range hue") * hue_unit;
    r.saturation = c.i16("range saturation") / 100.0;
    r.lightness = c.i16("range lightness") / 100.0;
  }
  if (std::fabs(adj->hue) > 360 || std::fabs(adj->saturation) > 1 || std::fabs(adj->lightness) > 1) {
    return nullptr;
  }
  if (grey) {
    // A grey document has no hue: what is left is the lightness.
    for (auto& r : adj->ranges) r = HueSaturation::Range{};
  }
  return adj;
}

std::unique_ptr<Adjustment> make_colour_balance(Cursor& c) {
  auto adj = std::make_unique<ColourBalance>();
  for (auto& tone : adj->shifts) {
    for (auto& v : tone) {
      const int16_t raw = c.i16("colour balance");
      if (raw < -100 || raw > 100) return nullptr;
      v = raw / 100.0;
    }
  }
  adj->preserve_luminosity = c.remaining() > 0 && c.u8("preserve luminosity") != 0;
  return adj;
}

std::unique_ptr<Adjustment> make_selective_colour(Cursor& c) {
  if (c.u16("selective colour version") != 1) return nullptr;
  const uint16_t method = c.u16("selective colour method");
  if (method > 1) return nullptr;
  auto adj = std::make_unique<SelectiveColour>();
  adj->relative = method == 0;
  c.skip(8, "selective colour reserved plate");
  for (auto& plate : adj->plates) {
    for (auto& v : plate) {
      const int16_t raw = c.i16("selective colour");
      if (raw < -100 || raw > 100) return nullptr;
      v = raw / 100.0;
    }
  }
  return adj;
}

std::unique_ptr<Adjustment> make_channel_mixer(Cursor& c, bool grey) {
  if (c.u16("channel mixer version") != 1) return nullptr;
  auto adj = std::make_unique<ChannelMixer>();
  adj->monochrome = c.u16("monochrome") != 0;
  adj->grey_document = grey;
  for (auto& row : adj->rows) {
    int16_t raw[5];
    for (auto& v : raw) {
      v = c.i16("channel mixer");
      if (v < -200 || v > 200) return nullptr;
    }
    // Four sources (the fourth serves CMYK) and the constant.
    row[0] = raw[0] / 100.0;
    row[1] = raw[1] / 100.0;
    row[2] = raw[2] / 100.0;
    row[3] = raw[4] / 100.0;
    if (grey) break;
  }
  return adj;
}

std::unique_ptr<Adjustment> make_photo_filter(Cursor& c) {
  const uint16_t version = c.u16("photo filter version");
  auto adj = std::make_unique<PhotoFilter>();
  if (version == 3) {
    // CIE XYZ, each a 16.16 fixed-point number scaled to Y = 100 for white.
    double xyz[3];
    for (auto& v : xyz) v = static_cast<int32_t>(c.u32("photo filter colour")) / 65536.0 / 100.0;
    // XYZ (D50) to sRGB.
    const double lin[3] = {3.1338561 * xyz[0] - 1.6168667 * xyz[1] - 0.4906146 * xyz[2],
                           -0.9787684 * xyz[0] + 1.9161415 * xyz[1] + 0.0334540 * xyz[2],
                           0.0719453 * xyz[0] - 0.2289914 * xyz[1] + 1.4052427 * xyz[2]};
    for (int i = 0; i < 3; ++i) {
      const double v = clamp01(lin[i]);
      adj->filter[i] = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    }
  } else if (version == 2) {
    const uint16_t space = c.u16("photo filter colour space");
    uint16_t v[4];
    for (auto& x : v) x = c.u16("photo filter colour");
    if (!read_colour(space, v, adj->filter)) return nullptr;
  } else {
    return nullptr;
  }
  const uint32_t density = c.u32("photo filter density");
  if (density > 100) return nullptr;
  adj->density = density / 100.0;
  adj->preserve_luminosity = c.u8("preserve luminosity") != 0;
  return adj;
}

std::unique_ptr<Adjustment> make_gradient_map(Cursor& c, bool grey) {
  (void)grey;
  const uint16_t version = c.u16("gradient map version");
  if (version != 1 && version != 3) return nullptr;
  auto adj = std::make_unique<GradientMap>();
  adj->reversed = c.u8("reverse") != 0;
  c.u8("dither");
  if (version == 3) {
    const std::string method = c.tag("gradient method");
    adj->method = method == "Perc"   ? GradientMethod::Perceptual
                  : method == "Lnr " ? GradientMethod::Linear
                                     : GradientMethod::Classic;
  }
  const uint32_t name_units = c.u32("gradient name length");
  c.skip(uint64_t{name_units} * 2, "gradient name");
  const uint16_t count = c.u16("gradient stop count");
  if (count < 1 || count > 1000) return nullptr;
  for (uint16_t i = 0; i < count; ++i) {
    GradientMap::Stop stop;
    const uint32_t at = c.u32("gradient stop location");
    const uint32_t midpoint = c.u32("gradient stop midpoint");
    const uint16_t space = c.u16("gradient stop colour space");
    uint16_t v[4];
    for (auto& x : v) x = c.u16("gradient stop colour");
    c.skip(2, "gradient stop padding");
    if (at > 4096 || midpoint > 100) return nullptr;
    stop.at = at / 4096.0;
    stop.midpoint = midpoint / 100.0;
    if (!read_colour(space, v, stop.rgb)) return nullptr;
    if (adj->method != GradientMethod::Classic) {
      const auto mixable =
          to_method_space(adj->method, {stop.rgb[0], stop.rgb[1], stop.rgb[2]});
      std::copy_n(mixable.begin(), 3, stop.rgb);
    }
    adj->stops.push_back(stop);
  }
  const uint16_t transparency = c.u16("gradient transparency stop count");
  c.skip(uint64_t{transparency} * 10, "gradient transparency stops");
  c.u16("gradient expansion");
  const uint16_t interpolation = c.u16("gradient smoothness");
  adj->smoothness = std::min<uint16_t>(interpolation, 4096) / 4096.0;
  std::stable_sort(adj->stops.begin(), adj->stops.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  return adj;
}

}  // namespace psdsplit::draw::adjust
