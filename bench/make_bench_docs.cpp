// Writes the benchmark documents into a folder:
//
//   make_bench_docs OUTDIR [a|b|c|d|e|f|g|h|i|k|l|m ...]   (a to g when none is named)
//
//   a.psd  6000x4000 RGB 8-bit, 27 layers in nested groups, RLE; half
//          illustration-like (transparent areas, flat colours, soft edges),
//          half photographic-like (gradients, waves, grain)
//   b.psd  the same layers with ZIP-with-prediction channels
//   c.psd  4000x3000 RGB 8-bit, 500 small layers in 20 groups, RLE
//   d.psd  6000x4000 RGB 16-bit, 12 of a's layers, RLE
//   e.psb  20000x20000 RGB 8-bit PSB, one illustration layer over the whole
//          canvas, RLE
//   f.psd  4000x3000 RGB 8-bit as people split them: a photographic
//          full-canvas background and 300 small anti-aliased sprites with
//          varying opacity in 12 groups, RLE
//   g.psd  4000x3000 CMYK 8-bit with an embedded press profile, 12 layers
//          (photographic background, illustration and photo layers in
//          groups), RLE; the profile is BENCH_CMYK_PROFILE or the first of
//          a few Debian-installed CMYK profiles found
//   h.psd  6000x4000 RGB 8-bit, one 400x400 layer under a feathered
//          (radius 20) ZIP-compressed user mask over the whole canvas:
//          the memory a feathered mask takes
//   i.psd  4000x3000 RGB 8-bit as GIMP writes a sprite sheet taken apart:
//          500 layers of 100 to 600 pixels a side, no groups, anti-aliased
//          sprites on transparency with a few photographic ones, RLE
//   k.psd  6000x4000 RGB 8-bit, a photographic background and 20
//          full-canvas adjustment layers above it (Invert, Posterize and
//          Threshold at various opacities), RLE: each adjustment layer's
//          image is the picture beneath it, adjusted
//   l.psd  4000x3000 RGB 8-bit, 50 illustration layers of 200 to 800
//          pixels a side, each with a drop shadow, a stroke and a gradient
//          overlay, RLE: what layer effects cost
//   m.psd  l.psd's layers without their effects
//
// Every document comes from fixed seeds: the same bytes on every run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/psd_builder.h"

namespace {

using psdsplit::testing::Compression;
using psdsplit::testing::LayerSpec;
using psdsplit::testing::PsdBuilder;

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0;
  }
  int integer(int lo, int hi) { return lo + static_cast<int>(next() % uint64_t(hi - lo + 1)); }

 private:
  uint64_t state_;
};

enum class Kind { Illustration, Photo };

struct Shape {
  bool disc = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // rectangle; disc: centre (x0, y0), radius x1
  double colour[3] = {0, 0, 0};
  double alpha = 1;
  double shade = 0;  // vertical brightness ramp across the shape
};

// Paints one layer row by row, four planes (R, G, B, alpha) in 0..1.
class Painter {
 public:
  Painter(Kind kind, uint64_t seed, uint32_t width, uint32_t height)
      : kind_(kind), random_(seed), width_(width), height_(height) {
    const double w = width;
    const double h = height;
    if (kind == Kind::Illustration) {
      const int count = random_.integer(4, 9);
      for (int i = 0; i < count; ++i) {
        Shape s;
        s.disc = random_.integer(0, 1) == 0;
        if (s.disc) {
          s.x0 = random_.uniform(0.1, 0.9) * w;
          s.y0 = random_.uniform(0.1, 0.9) * h;
          s.x1 = random_.uniform(0.05, 0.25) * std::min(w, h);
        } else {
          s.x0 = random_.uniform(0.0, 0.7) * w + 0.3;
          s.y0 = random_.uniform(0.0, 0.7) * h + 0.6;
          s.x1 = s.x0 + random_.uniform(0.05, 0.3) * w;
          s.y1 = s.y0 + random_.uniform(0.05, 0.3) * h;
        }
        for (double& c : s.colour) c = random_.integer(0, 15) / 15.0;
        s.alpha = random_.integer(0, 3) == 0 ? 0.6 : 1.0;
        s.shade = random_.integer(0, 2) == 0 ? 0.3 : 0.0;
        shapes_.push_back(s);
      }
    } else {
      for (int c = 0; c < 3; ++c) {
        base_[c] = random_.uniform(0.2, 0.6);
        slope_x_[c] = random_.uniform(-0.2, 0.2);
        slope_y_[c] = random_.uniform(-0.2, 0.2);
      }
      const double fx = random_.uniform(3, 12) * 2 * M_PI / w;
      const double fy = random_.uniform(2, 8) * 2 * M_PI / h;
      const double phase = random_.uniform(0, 6.3);
      wave_x_.resize(width);
      for (uint32_t x = 0; x < width; ++x) wave_x_[x] = 0.12 * std::sin(fx * x + phase);
      wave_y_.resize(height);
      for (uint32_t y = 0; y < height; ++y) wave_y_[y] = std::sin(fy * y);
    }
  }

  // Canvas-independent: coordinates are within the layer's own box.
  void row(uint32_t y, double* r, double* g, double* b, double* a) {
    if (kind_ == Kind::Photo) {
      photo_row(y, r, g, b, a);
    } else {
      illustration_row(y, r, g, b, a);
    }
  }

  // Grain in sample units of the target depth.
  int grain(int amplitude) {
    // Multiply-shift instead of a division: this runs once per sample.
    const uint64_t range = 2 * static_cast<uint64_t>(amplitude) + 1;
    return static_cast<int>(((random_.next() >> 32) * range) >> 32) - amplitude;
  }
  Kind kind() const { return kind_; }

 private:
  void photo_row(uint32_t y, double* r, double* g, double* b, double* a) {
    double* out[3] = {r, g, b};
    const double fy = static_cast<double>(y) / height_;
    for (int c = 0; c < 3; ++c) {
      const double row_base = base_[c] + slope_y_[c] * fy;
      const double step = slope_x_[c] / width_;
      for (uint32_t x = 0; x < width_; ++x) {
        out[c][x] = row_base + step * x + wave_x_[x] * wave_y_[y] * (1 + 0.3 * c);
      }
    }
    std::fill(a, a + width_, 1.0);
  }

  void illustration_row(uint32_t y, double* r, double* g, double* b, double* a) {
    std::fill(r, r + width_, 0.0);
    std::fill(g, g + width_, 0.0);
    std::fill(b, b + width_, 0.0);
    std::fill(a, a + width_, 0.0);
    const double cy = y + 0.5;
    for (const Shape& s : shapes_) {
      const double shade = 1 - s.shade * std::clamp((cy - s.y0) / (s.disc ? s.x1 : s.y1 - s.y0),
                                                    0.0, 1.0);
      double col[3];
      for (int c = 0; c < 3; ++c) col[c] = s.colour[c] * shade;
      auto blend = [&](uint32_t x, double coverage) {
        const double sa = coverage * s.alpha;
        if (sa <= 0) return;
        const double da = a[x];
        const double oa = sa + da * (1 - sa);
        double* planes[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
          planes[c][x] = (col[c] * sa + planes[c][x] * da * (1 - sa)) / oa;
        }
        a[x] = oa;
      };
      if (s.disc) {
        const double dy = cy - s.y0;
        const double outer = s.x1 + 0.5;
        if (std::abs(dy) >= outer) continue;
        const double half = std::sqrt(outer * outer - dy * dy);
        const double inner_r = s.x1 - 0.5;
        const double inner = std::abs(dy) < inner_r ? std::sqrt(inner_r * inner_r - dy * dy) : -1;
        const auto lo = static_cast<uint32_t>(std::clamp(s.x0 - half, 0.0, double(width_)));
        const auto hi = static_cast<uint32_t>(std::clamp(s.x0 + half + 1, 0.0, double(width_)));
        for (uint32_t x = lo; x < hi; ++x) {
          const double dx = x + 0.5 - s.x0;
          double coverage = 1;
          if (std::abs(dx) > inner) {
            coverage = std::clamp(s.x1 - std::hypot(dx, dy) + 0.5, 0.0, 1.0);
          }
          blend(x, coverage);
        }
      } else {
        const double vy = std::clamp(std::min(y + 1.0, s.y1) - std::max(double(y), s.y0), 0.0, 1.0);
        if (vy <= 0) continue;
        const auto lo = static_cast<uint32_t>(std::clamp(s.x0, 0.0, double(width_)));
        const auto hi = static_cast<uint32_t>(std::clamp(std::ceil(s.x1), 0.0, double(width_)));
        for (uint32_t x = lo; x < hi; ++x) {
          const double vx = std::clamp(std::min(x + 1.0, s.x1) - std::max(double(x), s.x0), 0.0, 1.0);
          blend(x, vx * vy);
        }
      }
    }
  }

  Kind kind_;
  Random random_;
  uint32_t width_;
  uint32_t height_;
  std::vector<Shape> shapes_;
  double base_[3] = {0, 0, 0};
  double slope_x_[3] = {0, 0, 0};
  double slope_y_[3] = {0, 0, 0};
  std::vector<double> wave_x_;
  std::vector<double> wave_y_;
};

void empty_channels(LayerSpec& record, int colours = 3) {
  record.channels.push_back({-1, {}, std::nullopt});
  for (int16_t id = 0; id < colours; ++id) record.channels.push_back({id, {}, std::nullopt});
}

struct LayerPlan {
  std::string name;
  Kind kind;
  int32_t left, top;
  uint32_t width, height;
  uint64_t seed;
  uint8_t opacity = 255;
};

// Renders a planned layer and stores its channels already encoded, so that
// the samples are dropped layer by layer and only compressed data piles up.
void add_layer(PsdBuilder& doc, const LayerPlan& plan, Compression compression, bool psb) {
  Painter painter(plan.kind, plan.seed, plan.width, plan.height);
  const unsigned depth = doc.depth();
  const unsigned bytes = depth / 8;
  const size_t count = size_t{plan.width} * plan.height;
  // RGB: R, G, B, alpha. CMYK: C, M, Y, K, alpha, inks stored as the file
  // keeps them (255 is no ink), from the painted colour by plain
  // under-colour removal.
  const bool cmyk = doc.colour_planes() == 4;
  const int colours = cmyk ? 4 : 3;
  std::vector<uint8_t> planes[5];
  for (int c = 0; c <= colours; ++c) planes[c].resize(count * bytes);
  std::vector<double> values[5];
  for (auto& v : values) v.resize(plan.width);
  const double top = depth == 16 ? 65535.0 : 255.0;
  // Photographic grain: a few levels of 8-bit noise (scaled for 16 bits).
  const int grain = plan.kind == Kind::Photo ? (depth == 16 ? 3 * 257 : 3) : 0;
  for (uint32_t y = 0; y < plan.height; ++y) {
    painter.row(y, values[0].data(), values[1].data(), values[2].data(),
                values[colours].data());
    if (cmyk) {
      for (uint32_t x = 0; x < plan.width; ++x) {
        const double c = 1 - std::clamp(values[0][x], 0.0, 1.0);
        const double m = 1 - std::clamp(values[1][x], 0.0, 1.0);
        const double ye = 1 - std::clamp(values[2][x], 0.0, 1.0);
        const double k = std::min({c, m, ye});
        const double rest = k < 1 ? 1 - k : 1;
        values[0][x] = 1 - (c - k) / rest;
        values[1][x] = 1 - (m - k) / rest;
        values[2][x] = 1 - (ye - k) / rest;
        values[3][x] = 1 - k;
      }
    }
    for (int c = 0; c <= colours; ++c) {
      uint8_t* out = planes[c].data() + size_t{y} * plan.width * bytes;
      for (uint32_t x = 0; x < plan.width; ++x) {
        long v = static_cast<long>(std::clamp(values[c][x], 0.0, 1.0) * top + 0.5);
        if (grain != 0 && c < colours) v = std::clamp<long>(v + painter.grain(grain), 0, long(top));
        if (bytes == 1) {
          out[x] = static_cast<uint8_t>(v);
        } else {
          out[2 * x] = static_cast<uint8_t>(v >> 8);
          out[2 * x + 1] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  LayerSpec layer;
  layer.name = plan.name;
  layer.unicode_name = plan.name;
  layer.box = {plan.top, plan.left, plan.top + static_cast<int32_t>(plan.height),
               plan.left + static_cast<int32_t>(plan.width)};
  layer.compression = compression;
  layer.opacity = plan.opacity;
  const int16_t ids[5] = {0, 1, 2, static_cast<int16_t>(cmyk ? 3 : -1), -1};
  for (int c = 0; c <= colours; ++c) {
    // zlib's fastest level: a slower one costs minutes on these documents
    // and changes nothing for a reader.
    std::vector<uint8_t> encoded = PsdBuilder::encode_channel(
        planes[c], plan.width, plan.height, depth, compression, psb, /*zlib_level=*/1);
    planes[c] = {};
    layer.channels.push_back({ids[c], {}, std::move(encoded)});
  }
  doc.add_layer(std::move(layer));
}

// Group records carry four channels of no data, as Photoshop writes them
// (some readers reject records without channels).
void begin_group(PsdBuilder& doc, const std::string& name) {
  empty_channels(doc.begin_group(name), doc.colour_planes());
}
void end_group(PsdBuilder& doc) { empty_channels(doc.end_group(), doc.colour_planes()); }

// The large document's stack: (group, layer ...) with most layers covering
// the whole canvas. `limit` keeps only the first layers (groups stay).
void big_document(PsdBuilder& doc, Compression compression, size_t limit) {
  const uint32_t w = doc.width();
  const uint32_t h = doc.height();
  size_t added = 0;
  uint64_t seed = 100;
  auto layer = [&](const std::string& name, Kind kind, double fx = 0, double fy = 0,
                   double fw = 1, double fh = 1) {
    ++seed;
    if (added >= limit) return;
    ++added;
    LayerPlan plan{name,
                   kind,
                   static_cast<int32_t>(fx * w),
                   static_cast<int32_t>(fy * h),
                   static_cast<uint32_t>(fw * w),
                   static_cast<uint32_t>(fh * h),
                   seed};
    add_layer(doc, plan, compression, false);
  };
  const Kind P = Kind::Photo;
  const Kind I = Kind::Illustration;
  begin_group(doc, "Background");
  layer("Sky", P);
  layer("Clouds", I);
  layer("Hills", P);
  layer("Haze", I);
  end_group(doc);
  begin_group(doc, "Scene");
  begin_group(doc, "Far");
  layer("Forest", P);
  layer("Outline far", I);
  layer("River", P);
  layer("Birds", I);
  end_group(doc);
  begin_group(doc, "Near");
  layer("Ground", P);
  layer("Rocks", I);
  layer("Grass", P);
  layer("Flowers", I);
  begin_group(doc, "Details");
  layer("Bark", P, 0.1, 0.2, 0.4, 0.6);
  layer("Leaves", I);
  layer("Stones", P, 0.5, 0.5, 0.5, 0.5);
  layer("Ink", I);
  end_group(doc);
  end_group(doc);
  end_group(doc);
  begin_group(doc, "Characters");
  layer("Hero", I, 0.2, 0.1, 0.5, 0.8);
  layer("Hero shading", P, 0.2, 0.1, 0.5, 0.8);
  layer("Sidekick", I);
  layer("Cloth", P);
  layer("Faces", I);
  end_group(doc);
  layer("Light", P);
  layer("Lines", I);
  layer("Grade", P);
  layer("Frame", I);
  layer("Paper", P);
  layer("Title", I);
}

// Many small layers: 20 groups of 25, boxes 40 to 400 pixels wide.
void small_layers_document(PsdBuilder& doc) {
  Random random(7);
  uint64_t seed = 1000;
  for (int g = 0; g < 20; ++g) {
    begin_group(doc, "Group " + std::to_string(g + 1));
    for (int i = 0; i < 25; ++i) {
      const auto width = static_cast<uint32_t>(random.integer(40, 400));
      const auto height = static_cast<uint32_t>(random.integer(40, 400));
      LayerPlan plan{"Layer " + std::to_string(i + 1),
                     (i % 2 == 0) ? Kind::Illustration : Kind::Photo,
                     random.integer(0, static_cast<int>(doc.width() - width)),
                     random.integer(0, static_cast<int>(doc.height() - height)),
                     width,
                     height,
                     ++seed};
      add_layer(doc, plan, Compression::Rle, false);
    }
    end_group(doc);
  }
}

// What people split most: one photograph over the whole canvas and a few
// hundred small cut-outs (anti-aliased edges, transparent around them) at
// varying opacity, in groups: 12 groups of 25, boxes 30 to 250 pixels.
void sprites_document(PsdBuilder& doc) {
  Random random(11);
  add_layer(doc, {"Background", Kind::Photo, 0, 0, doc.width(), doc.height(), 2000},
            Compression::Rle, false);
  uint64_t seed = 3000;
  for (int g = 0; g < 12; ++g) {
    begin_group(doc, "Sprites " + std::to_string(g + 1));
    for (int i = 0; i < 25; ++i) {
      const auto width = static_cast<uint32_t>(random.integer(30, 250));
      const auto height = static_cast<uint32_t>(random.integer(30, 250));
      LayerPlan plan{"Sprite " + std::to_string(g * 25 + i + 1),
                     Kind::Illustration,
                     random.integer(0, static_cast<int>(doc.width() - width)),
                     random.integer(0, static_cast<int>(doc.height() - height)),
                     width,
                     height,
                     ++seed};
      plan.opacity = static_cast<uint8_t>(random.integer(0, 3) == 0 ? 255 : random.integer(64, 254));
      add_layer(doc, plan, Compression::Rle, false);
    }
    end_group(doc);
  }
}

// Many sprites in one flat list, as GIMP saves them: 500 layers, boxes 100
// to 600 pixels, every fifth one photographic (no transparency).
void many_sprites_document(PsdBuilder& doc) {
  Random random(13);
  uint64_t seed = 7000;
  for (int i = 0; i < 500; ++i) {
    const auto width = static_cast<uint32_t>(random.integer(100, 600));
    const auto height = static_cast<uint32_t>(random.integer(100, 600));
    LayerPlan plan{"Sprite " + std::to_string(i + 1),
                   (i % 5 == 4) ? Kind::Photo : Kind::Illustration,
                   random.integer(0, static_cast<int>(doc.width() - width)),
                   random.integer(0, static_cast<int>(doc.height() - height)),
                   width,
                   height,
                   ++seed};
    add_layer(doc, plan, Compression::Rle, false);
  }
}

// The blue-to-yellow gradient the bench styles overlay.
psdsplit::testing::DescValue bench_gradient() {
  using namespace psdsplit::testing;
  return d_two_stop_gradient({30, 60, 200}, {250, 200, 40});
}

// A style of a shadow ("DrSh" drop, "IrSh" inner: multiply black at
// `shadow_opacity`, light at 120 degrees), a dark colour stroke ("OutF"
// outside, "InsF" inside) and the bench gradient overlaid at
// `overlay_opacity`, downwards.
std::vector<uint8_t> shadow_stroke_overlay(const char* shadow, double shadow_opacity,
                                           double distance, double blur, const char* stroke,
                                           double stroke_size, double overlay_opacity) {
  using namespace psdsplit::testing;
  const DescValue style = d_obj(
      "null",
      {{"Scl ", d_unit("#Prc", 100)},
       {"masterFXSwitch", d_bool(true)},
       {shadow, d_obj(shadow, {{"enab", d_bool(true)}, {"Md  ", d_enum("BlnM", "Mltp")}, {"Clr ", d_rgb(0, 0, 0)},
                               {"Opct", d_unit("#Prc", shadow_opacity)}, {"uglg", d_bool(true)}, {"lagl", d_unit("#Ang", 120)},
                               {"Dstn", d_unit("#Pxl", distance)}, {"Ckmt", d_unit("#Pxl", 0)}, {"blur", d_unit("#Pxl", blur)}})},
       {"FrFX", d_obj("FrFX", {{"enab", d_bool(true)}, {"Styl", d_enum("FStl", stroke)}, {"PntT", d_enum("FrFl", "SClr")},
                               {"Md  ", d_enum("BlnM", "Nrml")}, {"Opct", d_unit("#Prc", 100)}, {"Sz  ", d_unit("#Pxl", stroke_size)},
                               {"Clr ", d_rgb(20, 20, 20)}})},
       {"GrFl", d_obj("GrFl", {{"enab", d_bool(true)}, {"Md  ", d_enum("BlnM", "Nrml")}, {"Opct", d_unit("#Prc", overlay_opacity)},
                               {"Grad", bench_gradient()}, {"Angl", d_unit("#Ang", 90)}, {"Type", d_enum("GrdT", "Lnr ")},
                               {"Algn", d_bool(true)}, {"Scl ", d_unit("#Prc", 100)}})}});
  return effects_block("lfx2", style);
}

// A layer style as Photoshop writes a common one: a soft drop shadow, a
// 3-pixel outside stroke and a linear gradient overlay at 60%.
std::vector<uint8_t> bench_style() { return shadow_stroke_overlay("DrSh", 75, 8, 12, "OutF", 3, 60); }

void effects_document(PsdBuilder& doc, bool effects) {
  Random random(21);
  const std::vector<uint8_t> style = bench_style();
  for (int i = 0; i < 50; ++i) {
    const auto width = static_cast<uint32_t>(random.integer(200, 800));
    const auto height = static_cast<uint32_t>(random.integer(200, 800));
    const LayerPlan plan{"Styled " + std::to_string(i + 1), Kind::Illustration,
                         random.integer(0, static_cast<int>(doc.width() - width)),
                         random.integer(0, static_cast<int>(doc.height() - height)), width, height,
                         static_cast<uint64_t>(4000 + i)};
    add_layer(doc, plan, Compression::Rle, false);
    if (effects) doc.layers().back().extra_blocks = style;
  }
}

// A styled card with many small layers clipped to it: a large base with a
// gradient overlay, an inner shadow and an inside stroke, under which 40
// pictures of 150-400 px are clipped. Each clipped layer's PNG carries the
// base's inside effects.
void clipped_card_document(PsdBuilder& doc) {
  Random random(31);
  const LayerPlan card{"Card", Kind::Photo, 200, 200, 3600, 2600, 6000};
  add_layer(doc, card, Compression::Rle, false);
  doc.layers().back().extra_blocks = shadow_stroke_overlay("IrSh", 60, 6, 10, "InsF", 4, 40);
  for (int i = 0; i < 40; ++i) {
    const auto width = static_cast<uint32_t>(random.integer(150, 400));
    const auto height = static_cast<uint32_t>(random.integer(150, 400));
    const LayerPlan plan{"Picture " + std::to_string(i + 1), Kind::Photo,
                         random.integer(200, static_cast<int>(3800 - width)),
                         random.integer(200, static_cast<int>(2800 - height)), width, height,
                         static_cast<uint64_t>(6100 + i)};
    add_layer(doc, plan, Compression::Rle, false);
    doc.layers().back().clipping = 1;
  }
}

std::vector<uint8_t> cmyk_profile() {
  std::vector<std::string> candidates;
  if (const char* chosen = std::getenv("BENCH_CMYK_PROFILE")) candidates.emplace_back(chosen);
  for (const char* path : {"/usr/share/color/icc/ghostscript/default_cmyk.icc",
                           "/usr/share/color/icc/ghostscript/ps_cmyk.icc"}) {
    candidates.emplace_back(path);
  }
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Device class at 12, colour space at 16: an output profile for CMYK.
    if (bytes.size() > 128 && std::string(bytes.begin() + 16, bytes.begin() + 20) == "CMYK") {
      std::printf("g.psd: profile %s\n", path.c_str());
      return bytes;
    }
  }
  throw std::runtime_error(
      "no CMYK profile found: install libgs-common or set BENCH_CMYK_PROFILE");
}

// A print job: CMYK with its press profile, a photograph under a few
// full-canvas and partial layers in groups.
void cmyk_document(PsdBuilder& doc) {
  doc.icc_profile(cmyk_profile());
  const uint32_t w = doc.width();
  const uint32_t h = doc.height();
  uint64_t seed = 5000;
  auto layer = [&](const std::string& name, Kind kind, double fx = 0, double fy = 0,
                   double fw = 1, double fh = 1) {
    add_layer(doc,
              {name, kind, static_cast<int32_t>(fx * w), static_cast<int32_t>(fy * h),
               static_cast<uint32_t>(fw * w), static_cast<uint32_t>(fh * h), ++seed},
              Compression::Rle, false);
  };
  layer("Photo", Kind::Photo);
  begin_group(doc, "Artwork");
  layer("Shapes", Kind::Illustration);
  layer("Texture", Kind::Photo, 0.1, 0.1, 0.5, 0.5);
  layer("Badges", Kind::Illustration, 0.5, 0.2, 0.4, 0.6);
  layer("Shadow", Kind::Photo, 0.3, 0.6, 0.6, 0.3);
  end_group(doc);
  begin_group(doc, "Type");
  layer("Headline", Kind::Illustration, 0.05, 0.05, 0.9, 0.2);
  layer("Body", Kind::Illustration, 0.05, 0.7, 0.6, 0.25);
  layer("Logo", Kind::Illustration, 0.8, 0.8, 0.15, 0.15);
  end_group(doc);
  layer("Frame", Kind::Illustration);
  layer("Varnish", Kind::Illustration, 0.2, 0.2, 0.6, 0.6);
  layer("Tint", Kind::Photo, 0.0, 0.0, 1.0, 0.5);
  layer("Marks", Kind::Illustration);
}

void write(const std::filesystem::path& path, const PsdBuilder& doc) {
  psdsplit::testing::save_document(path.string(), doc.build());
  std::printf("%s %llu bytes\n", path.string().c_str(),
              static_cast<unsigned long long>(std::filesystem::file_size(path)));
  std::fflush(stdout);
}

void make(const std::filesystem::path& dir, char which) {
  switch (which) {
    case 'a': {
      PsdBuilder doc(6000, 4000);
      big_document(doc, Compression::Rle, SIZE_MAX);
      write(dir / "a.psd", doc);
      break;
    }
    case 'b': {
      PsdBuilder doc(6000, 4000);
      big_document(doc, Compression::ZipPredict, SIZE_MAX);
      write(dir / "b.psd", doc);
      break;
    }
    case 'c': {
      PsdBuilder doc(4000, 3000);
      small_layers_document(doc);
      write(dir / "c.psd", doc);
      break;
    }
    case 'd': {
      PsdBuilder doc(6000, 4000, psdsplit::testing::mode::kRgb, 16);
      big_document(doc, Compression::Rle, 12);
      write(dir / "d.psd", doc);
      break;
    }
    case 'e': {
      PsdBuilder doc(20000, 20000);
      doc.psb();
      add_layer(doc, {"Poster", Kind::Illustration, 0, 0, 20000, 20000, 5}, Compression::Rle,
                true);
      write(dir / "e.psb", doc);
      break;
    }
    case 'f': {
      PsdBuilder doc(4000, 3000);
      sprites_document(doc);
      write(dir / "f.psd", doc);
      break;
    }
    case 'g': {
      PsdBuilder doc(4000, 3000, psdsplit::testing::mode::kCmyk, 8);
      cmyk_document(doc);
      write(dir / "g.psd", doc);
      break;
    }
    case 'h': {
      PsdBuilder doc(6000, 4000);
      LayerSpec layer;
      layer.name = "Feathered";
      layer.box = {1800, 2800, 2200, 3200};
      layer.compression = Compression::Zip;
      for (const int16_t id : {0, 1, 2, -1}) {
        layer.channels.push_back({id, std::vector<uint8_t>(400 * 400, id < 0 ? 255 : 120),
                                  std::nullopt});
      }
      // A disc: shown inside, hidden outside, so the feather has an edge
      // to blur across the layer.
      std::vector<uint8_t> mask(size_t{6000} * 4000);
      for (uint32_t y = 0; y < 4000; ++y) {
        for (uint32_t x = 0; x < 6000; ++x) {
          const double dx = x - 3000.0, dy = y - 2000.0;
          mask[size_t{y} * 6000 + x] = dx * dx + dy * dy < 150.0 * 150.0 ? 255 : 0;
        }
      }
      layer.mask = psdsplit::testing::MaskSpec{{0, 0, 4000, 6000}, 0, 0x10};
      layer.channels.push_back({-2, std::move(mask), std::nullopt});
      layer.mask_parameters = psdsplit::testing::mask_parameters(std::nullopt, 20.0);
      doc.add_layer(std::move(layer));
      write(dir / "h.psd", doc);
      break;
    }
    case 'i': {
      PsdBuilder doc(4000, 3000);
      many_sprites_document(doc);
      write(dir / "i.psd", doc);
      break;
    }
    case 'k': {
      PsdBuilder doc(6000, 4000);
      add_layer(doc, {"Photo", Kind::Photo, 0, 0, 6000, 4000, 9}, Compression::Rle, false);
      for (int i = 0; i < 20; ++i) {
        LayerSpec adjustment;
        adjustment.name = "Adjustment " + std::to_string(i + 1);
        adjustment.unicode_name = adjustment.name;
        adjustment.opacity = static_cast<uint8_t>(255 - 9 * i);
        empty_channels(adjustment);
        // Each block: signature, key, length, data.
        std::vector<uint8_t> block = {'8', 'B', 'I', 'M'};
        std::vector<uint8_t> data;
        std::string key = "nvrt";
        if (i % 3 == 1) {
          key = "post";
          data = {0, static_cast<uint8_t>(4 + i % 5), 0, 0};  // levels
        } else if (i % 3 == 2) {
          key = "thrs";
          data = {0, static_cast<uint8_t>(100 + 5 * i), 0, 0};  // level
        }
        for (const char c : key) block.push_back(static_cast<uint8_t>(c));
        for (int shift = 24; shift >= 0; shift -= 8) {
          block.push_back(static_cast<uint8_t>(data.size() >> shift));
        }
        block.insert(block.end(), data.begin(), data.end());
        adjustment.extra_blocks = std::move(block);
        doc.add_layer(std::move(adjustment));
      }
      write(dir / "k.psd", doc);
      break;
    }
    case 'l':
    case 'm': {
      PsdBuilder doc(4000, 3000);
      effects_document(doc, which == 'l');
      doc.image_resource(1037, {0, 0, 0, 120});
      write(dir / (which == 'l' ? "l.psd" : "m.psd"), doc);
      break;
    }
    case 'n': {
      PsdBuilder doc(4000, 3000);
      clipped_card_document(doc);
      doc.image_resource(1037, {0, 0, 0, 120});
      write(dir / "n.psd", doc);
      break;
    }
    default:
      std::fprintf(stderr, "make_bench_docs: unknown document '%c'\n", which);
      std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_bench_docs OUTDIR [a|b|c|d|e|f|g|h|i|k|l|m|n ...]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::string which;
  for (int i = 2; i < argc; ++i) which += argv[i];
  if (which.empty()) which = "abcdefg";
  try {
    for (const char c : which) make(dir, c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_bench_docs: %s\n", e.what());
    return 1;
  }
  return 0;
}
