// Adjustments whose block is a descriptor: Brightness/Contrast of
// Photoshop CS3 and later, Vibrance, Black & White, Colour Lookup.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/draw/adjustment_kinds.h"
#include "platform/draw/colour_adjustment.h"
#include "platform/reader/descriptor.h"

namespace psdsplit::draw::adjust {

namespace {

double number_or(const Descriptor& d, std::string_view key, double fallback) {
  const auto v = d.number(key);
  return v && std::isfinite(*v) ? *v : fallback;
}

// Photoshop's "Color" blend: the tint's hue and saturation at the
// luminosity of `grey`, brought back into range along the way to grey.
void colour_at_luminosity(const double tint[3], double grey, double out[3]) {
  auto lum = [](const double c[3]) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; };
  const double d = grey - lum(tint);
  for (int i = 0; i < 3; ++i) out[i] = tint[i] + d;
  const double l = lum(out);
  const double mn = std::min({out[0], out[1], out[2]});
  const double mx = std::max({out[0], out[1], out[2]});
  for (int i = 0; i < 3; ++i) {
    if (mn < 0 && l - mn > 0) out[i] = l + (out[i] - l) * l / (l - mn);
  }
  for (int i = 0; i < 3; ++i) {
    if (mx > 1 && mx - l > 0) out[i] = l + (out[i] - l) * (1 - l) / (mx - l);
  }
}

class BlackAndWhite final : public ColourAdjustment {
 public:
  // Red, yellow, green, cyan, blue, magenta, as fractions.
  double weights[6] = {0.4, 0.6, 0.4, 0.6, 0.2, 0.8};
  bool tint = false;
  double tint_colour[3] = {1, 1, 1};

  void colour(double c[3]) const override {
    const double grey = clamp01(mix(c));
    if (tint) {
      colour_at_luminosity(tint_colour, grey, c);
    } else {
      c[0] = c[1] = c[2] = grey;
    }
  }

  // A colour's grey: its smallest channel, plus what the largest has over
  // the middle one weighted by the largest channel's primary, plus what the
  // middle one has over the smallest weighted by the secondary the largest
  // two make.
  double mix(const double c[3]) const {
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [c](int a, int b) { return c[a] > c[b]; });
    const double mx = c[order[0]], mid = c[order[1]], mn = c[order[2]];
    static constexpr int kPrimary[3] = {0, 2, 4};  // red, green, blue
    const int top = order[0], second = order[1];
    int secondary;
    if ((top == 0 && second == 1) || (top == 1 && second == 0)) {
      secondary = 1;  // yellow
    } else if ((top == 1 && second == 2) || (top == 2 && second == 1)) {
      secondary = 3;  // cyan
    } else {
      secondary = 5;  // magenta
    }
    return mn + (mx - mid) * weights[kPrimary[top]] + (mid - mn) * weights[secondary];
  }
};

class Vibrance final : public ColourAdjustment {
 public:
  double vibrance = 0;    // -1..1
  double saturation = 0;  // -1..1

  void colour(double c[3]) const override {
    if (vibrance != 0) {
      // Vibrance raises the dull colours most and leaves the saturated
      // ones nearly alone.
      const double mx = std::max({c[0], c[1], c[2]});
      const double mn = std::min({c[0], c[1], c[2]});
      const double s = mx > 0 ? (mx - mn) / mx : 0.0;
      const double k = vibrance > 0 ? vibrance * (1.0 - s) : vibrance;
      scale_about_grey(c, 1.0 + k);
    }
    if (saturation != 0) scale_about_grey(c, 1.0 + saturation);
  }

 private:
  static void scale_about_grey(double c[3], double factor) {
    const double grey = luma(c[0], c[1], c[2]);
    for (int i = 0; i < 3; ++i) c[i] = grey + (c[i] - grey) * factor;
  }
};

// A 3D table from a .cube file, red varying fastest, looked up
// trilinearly.
class ColourLookup final : public ColourAdjustment {
 public:
  size_t size = 0;
  double domain_min[3] = {0, 0, 0};
  double domain_max[3] = {1, 1, 1};
  std::vector<float> table;  // size^3 entries of three floats

  void colour(double c[3]) const override {
    double pos[3];
    size_t i0[3], i1[3];
    double t[3];
    for (int k = 0; k < 3; ++k) {
      const double span = domain_max[k] - domain_min[k];
      pos[k] = clamp01(span > 0 ? (c[k] - domain_min[k]) / span : 0.0) * static_cast<double>(size - 1);
      i0[k] = std::min(static_cast<size_t>(pos[k]), size - 2);
      i1[k] = i0[k] + 1;
      t[k] = pos[k] - static_cast<double>(i0[k]);
    }
    double out[3] = {0, 0, 0};
    for (int corner = 0; corner < 8; ++corner) {
      const size_t r = (corner & 1) ? i1[0] : i0[0];
      const size_t g = (corner & 2) ? i1[1] : i0[1];
      const size_t b = (corner & 4) ? i1[2] : i0[2];
      const double w = ((corner & 1) ? t[0] : 1 - t[0]) * ((corner & 2) ? t[1] : 1 - t[1]) *
                       ((corner & 4) ? t[2] : 1 - t[2]);
      if (w == 0) continue;
      const float* e = &table[((b * size + g) * size + r) * 3];
      for (int k = 0; k < 3; ++k) out[k] += w * e[k];
    }
    std::copy_n(out, 3, c);
  }
};

class Unchanged final : public Adjustment {
 public:
  void apply(float*, size_t, unsigned) const override {}
};

// Largest table a .cube file may give (Photoshop writes up to 64 a side).
constexpr size_t kMaxCubeSide = 256;

std::unique_ptr<ColourLookup> parse_cube(const std::vector<uint8_t>& raw) {
  auto lut = std::make_unique<ColourLookup>();
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  size_t filled = 0;
  size_t expected = 0;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::string copy(line);
    if (line.substr(0, 11) == "LUT_3D_SIZE") {
      const long n = std::strtol(copy.c_str() + 11, nullptr, 10);
      if (n < 2 || n > static_cast<long>(kMaxCubeSide) || lut->size != 0) return nullptr;
      lut->size = static_cast<size_t>(n);
      expected = lut->size * lut->size * lut->size;
      // Each entry needs a line of at least six characters.
      if (expected > raw.size() / 6) return nullptr;
      lut->table.assign(expected * 3, 0.0f);
    } else if (line.substr(0, 10) == "DOMAIN_MIN" || line.substr(0, 10) == "DOMAIN_MAX") {
      double* dst = line[8] == 'I' ? lut->domain_min : lut->domain_max;
      const char* p = copy.c_str() + 10;
      for (int k = 0; k < 3; ++k) {
        char* next = nullptr;
        dst[k] = std::strtod(p, &next);
        if (next == p || !std::isfinite(dst[k])) return nullptr;
        p = next;
      }
    } else if ((line.front() >= '0' && line.front() <= '9') || line.front() == '-' ||
               line.front() == '.' || line.front() == '+') {
      if (lut->size == 0 || filled >= expected) return nullptr;
      const char* p = copy.c_str();
      for (int k = 0; k < 3; ++k) {
        char* next = nullptr;
        const double v = std::strtod(p, &next);
        if (next == p || !std::isfinite(v)) return nullptr;
        lut->table[filled * 3 + k] = static_cast<float>(v);
        p = next;
      }
      ++filled;
    } else if (line.substr(0, 11) == "LUT_1D_SIZE") {
      return nullptr;
    }
    // TITLE and other keywords say nothing about the colours.
  }
  if (lut->size == 0 || filled != expected) return nullptr;
  return lut;
}

}  // namespace

std::unique_ptr<Adjustment> make_brightness_current(Cursor& c, uint16_t depth) {
  const Descriptor d = read_versioned_descriptor(c, "brightness/contrast");
  const auto brightness = d.number("Brgh");
  const auto contrast = d.number("Cntr");
  if (!brightness || !contrast) return nullptr;
  if (d.boolean("useLegacy").value_or(false)) {
    return brightness_contrast_legacy(*brightness, *contrast, depth);
  }
  return brightness_contrast_current(*brightness, *contrast, number_or(d, "means", 127), depth);
}

std::unique_ptr<Adjustment> make_vibrance(Cursor& c) {
  const Descriptor d = read_versioned_descriptor(c, "vibrance");
  auto adj = std::make_unique<Vibrance>();
  adj->vibrance = number_or(d, "vibrance", 0) / 100.0;
  adj->saturation = number_or(d, "Strt", 0) / 100.0;
  if (std::fabs(adj->vibrance) > 1 || std::fabs(adj->saturation) > 1) return nullptr;
  return adj;
}

std::unique_ptr<Adjustment> make_black_and_white(Cursor& c) {
  const Descriptor d = read_versioned_descriptor(c, "black & white");
  auto adj = std::make_unique<BlackAndWhite>();
  static constexpr std::string_view kKeys[6] = {"Rd  ", "Yllw", "Grn ", "Cyn ", "Bl  ", "Mgnt"};
  for (int i = 0; i < 6; ++i) {
    const double v = number_or(d, kKeys[i], adj->weights[i] * 100.0);
    if (std::fabs(v) > 1000) return nullptr;
    adj->weights[i] = v / 100.0;
  }
  adj->tint = d.boolean("useTint").value_or(false);
  if (adj->tint) {
    const Descriptor* tint = d.object("tintColor");
    if (!tint) return nullptr;
    static constexpr std::string_view kRgb[3] = {"Rd  ", "Grn ", "Bl  "};
    for (int i = 0; i < 3; ++i) {
      const auto v = tint->number(kRgb[i]);
      if (!v || !std::isfinite(*v)) return nullptr;
      adj->tint_colour[i] = clamp01(*v / 255.0);
    }
  }
  return adj;
}

std::unique_ptr<Adjustment> make_colour_lookup(Cursor& c) {
  c.u16("colour lookup version");
  const Descriptor d = read_versioned_descriptor(c, "colour lookup");
  const DescriptorValue* data = d.find("LUT3DFileData");
  // A lookup layer that was never given a table leaves colours alone.
  if (!data && !d.find("profile")) return std::make_unique<Unchanged>();
  if (!data || data->kind != DescriptorValue::Kind::Raw) return nullptr;
  const auto format = d.enumeration("LUTFormat");
  if (format && *format != "LUTFormatCUBE") return nullptr;
  return parse_cube(data->raw);
}

}  // namespace psdsplit::draw::adjust
