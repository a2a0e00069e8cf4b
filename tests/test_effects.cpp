#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/draw/effects.h"

using namespace psdsplit;
using namespace psdsplit::draw;

namespace {

// An opaque square of one colour inside a transparent margin, as 8-bit RGBA
// (or 16-bit, or grey) rows.
class Square final : public RowSource {
 public:
  Square(uint32_t size, uint32_t margin, std::array<uint8_t, 3> rgb, ColourType colour = ColourType::Rgb,
         unsigned depth = 8, uint8_t ring = 0)
      : size_(size), margin_(margin), rgb_(rgb), ring_(ring) {
    info_.width = info_.height = size + 2 * margin;
    info_.colour = colour;
    info_.bit_depth = depth;
    row_.resize(info_.row_bytes());
  }
  const ImageInfo& info() const override { return info_; }
  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    const unsigned ch = info_.channels();
    const unsigned bytes = info_.bit_depth / 8;
    std::fill(row_.begin(), row_.end(), 0);
    const int64_t lo = margin_;
    const int64_t hi = int64_t{margin_} + size_;
    auto inside = [lo, hi](int64_t px, int64_t py, int64_t grow) {
      return px + grow >= lo && px < hi + grow && py + grow >= lo && py < hi + grow;
    };
    for (uint32_t x = 0; x < info_.width; ++x) {
      const bool in = inside(x, y, 0);
      // A one-pixel soft edge of alpha ring_ around the square, if any.
      const bool edge = !in && ring_ > 0 && inside(x, y, 1);
      if (!in && !edge) continue;
      for (unsigned c = 0; c < ch; ++c) {
        const uint8_t v = c + 1 == ch ? (in ? 255 : ring_) : (ch == 2 ? rgb_[0] : rgb_[c]);
        for (unsigned b = 0; b < bytes; ++b) row_[(x * ch + c) * bytes + b] = v;
      }
    }
    return row_.data();
  }

 private:
  uint32_t size_;
  uint32_t margin_;
  std::array<uint8_t, 3> rgb_;
  uint8_t ring_;
  ImageInfo info_;
  uint32_t y_ = 0;
  std::vector<uint8_t> row_;
};

// A red square like Square's, each pixel's alpha given by `alpha`
// (column and row within the square).
class SoftSquare final : public RowSource {
 public:
  using Alpha = std::function<uint8_t(uint32_t x, uint32_t y)>;
  SoftSquare(uint32_t size, uint32_t margin, Alpha alpha)
      : size_(size), margin_(margin), alpha_(std::move(alpha)) {
    info_.width = info_.height = size + 2 * margin;
    row_.resize(info_.row_bytes());
  }
  const ImageInfo& info() const override { return info_; }
  const uint8_t* next_row() override {
    const uint32_t y = y_++;
    std::fill(row_.begin(), row_.end(), 0);
    for (uint32_t x = margin_; x < margin_ + size_ && y >= margin_ && y < margin_ + size_; ++x) {
      row_[x * 4] = 255;
      row_[x * 4 + 3] = alpha_(x - margin_, y - margin_);
    }
    return row_.data();
  }

 private:
  uint32_t size_;
  uint32_t margin_;
  Alpha alpha_;
  ImageInfo info_;
  uint32_t y_ = 0;
  std::vector<uint8_t> row_;
};

struct Picture {
  Box box;
  ImageInfo info;
  std::vector<uint8_t> bytes;
  // Sample c (0..channels-1, alpha last) at document (x, y), 8-bit scale;
  // outside the box: 0.
  int at(int x, int y, unsigned c) const {
    if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) return 0;
    const unsigned bytes_per = info.bit_depth / 8;
    const size_t i =
        ((static_cast<size_t>(y - box.top) * info.width + (x - box.left)) * info.channels() + c) *
        bytes_per;
    return bytes[i];  // the high byte for 16 bits
  }
  int alpha(int x, int y) const { return at(x, y, info.channels() - 1); }
};

// The job's content with its style, over the content box (18,18)-(32,32)
// unless the job gives one.
Picture render_job(EffectsJob job) {
  if (job.content_box.empty()) job.content_box = Box{18, 18, 32, 32};
  job.light.angle = 90;
  job.light.altitude = 30;
  job.canvas_width = 100;
  job.canvas_height = 100;
  const LayerStyle style = job.style;
  Picture p;
  p.box = effects_box(job.content_box, style, job.light);
  auto src = render_effects(std::move(job));
  EXPECT_NE(src, nullptr);
  if (!src) return p;
  p.info = src->info();
  EXPECT_EQ(p.info.width, static_cast<uint32_t>(p.box.width()));
  EXPECT_EQ(p.info.height, static_cast<uint32_t>(p.box.height()));
  for (uint32_t y = 0; y < p.info.height; ++y) {
    const uint8_t* r = src->next_row();
    p.bytes.insert(p.bytes.end(), r, r + p.info.row_bytes());
  }
  return p;
}

// A 10x10 red square at (20,20)-(30,30) of the document, content box
// (18,18)-(32,32), with `style`.
// With `ring`, the square has a one-pixel soft edge of that alpha at rows
// and columns 19 and 30; with `tight`, its content box is the square itself.
struct Shape {
  std::array<uint8_t, 3> rgb{255, 0, 0};
  uint8_t ring = 0;
  bool tight = false;
};

Picture render(const LayerStyle& style, double fill = 1, bool group = false,
               std::array<uint8_t, 3> rgb = {255, 0, 0}, ColourType colour = ColourType::Rgb,
               unsigned depth = 8, Shape shape = {}) {
  EffectsJob job;
  const uint32_t margin = shape.tight ? 0 : 2;
  job.content = std::make_unique<Square>(10, margin, rgb, colour, depth, shape.ring);
  job.content_box = Box{20 - static_cast<int32_t>(margin), 20 - static_cast<int32_t>(margin),
                        30 + static_cast<int32_t>(margin), 30 + static_cast<int32_t>(margin)};
  job.style = style;
  job.fill_opacity = fill;
  job.interior_as_group = group;
  return render_job(std::move(job));
}

template <typename T>
LayerStyle with(T effect, std::vector<T> LayerStyle::*list) {
  LayerStyle s;
  (s.*list).push_back(effect);
  return s;
}

}  // namespace

TEST(Effects, NothingEnabledKeepsTheLayerAsItIs) {
  Shadow off;
  off.enabled = false;
  const auto s = with(off, &LayerStyle::drop_shadows);
  const Picture p = render(s);
  EXPECT_EQ(p.box.left, 18);
  EXPECT_EQ(p.box.right, 32);
  EXPECT_EQ(p.at(25, 25, 0), 255);
  EXPECT_EQ(p.alpha(25, 25), 255);
  EXPECT_EQ(p.alpha(19, 19), 0);
  // Fill opacity still scales the layer's own pixels.
  EXPECT_NEAR(render(s, 0.5).alpha(25, 25), 128, 1);
}

TEST(Effects, DropShadowFallsAwayFromTheLight) {
  struct Case {
    double angle;
    int dx, dy;  // where the shadow should show, relative to the square
    int reach;   // how far from the square's centre to look
  };
  const Case cases[] = {
      {90, 0, 1, 9}, {270, 0, -1, 9}, {0, -1, 0, 9}, {180, 1, 0, 9}, {135, 1, 1, 7}};
  for (const Case& c : cases) {
    Shadow s;
    s.use_global_light = false;
    s.angle = c.angle;
    s.distance = 6;
    s.size = 0;
    s.colour = {0, 0, 1};
    const Picture p = render(with(s, &LayerStyle::drop_shadows));
    // Four pixels beyond the square's edge on the far side: shadow, blue.
    const int x = 25 + c.dx * c.reach;
    const int y = 25 + c.dy * c.reach;
    EXPECT_EQ(p.alpha(x, y), 255) << c.angle;
    EXPECT_EQ(p.at(x, y, 2), 255) << c.angle;
    // The same distance on the near side: nothing.
    EXPECT_EQ(p.alpha(25 - c.dx * c.reach, 25 - c.dy * c.reach), 0) << c.angle;
    // The square itself stays red on top.
    EXPECT_EQ(p.at(25, 25, 0), 255);
  }
}

// A drop shadow without blur, `distance` pixels straight down.
Shadow hard_shadow_down(double distance) {
  Shadow s;
  s.distance = distance;
  s.size = 0;
  s.use_global_light = false;
  s.angle = 90;
  return s;
}

TEST(Effects, DropShadowFallsWholePixelsAwayWithHalvesRoundedOut) {
  // 5 pixels at 120 degrees is 2.5 across and 4.33 down: Photoshop moves
  // the shadow 3 across, as at 60 degrees the other way.
  for (const auto& [angle, dx] : {std::pair{120.0, 3}, std::pair{60.0, -3}}) {
    Shadow s = hard_shadow_down(5);
    s.angle = angle;
    const Picture p = render(with(s, &LayerStyle::drop_shadows));
    // The square covers 20..29 both ways; its shadow 4 rows lower.
    const int far_x = dx > 0 ? 29 + dx : 20 + dx;
    EXPECT_EQ(p.alpha(far_x, 33), 255) << angle;
    EXPECT_EQ(p.alpha(far_x + (dx > 0 ? 1 : -1), 33), 0) << angle;
    EXPECT_EQ(p.alpha(far_x, 34), 0) << angle;
  }
}

TEST(Effects, DropShadowSizeBlursAndGrowsTheBox) {
  Shadow s;
  s.use_global_light = true;  // the job's light: 90 degrees, from above
  s.distance = 0;
  s.size = 6;
  const Picture p = render(with(s, &LayerStyle::drop_shadows));
  EXPECT_LE(p.box.top, 14);
  EXPECT_GE(p.box.bottom, 36);
  // Fades outwards from the edge and is gone beyond the size.
  const int near = p.alpha(25, 31);
  const int far = p.alpha(25, 34);
  EXPECT_GT(near, far);
  EXPECT_GT(far, 0);
  EXPECT_EQ(p.alpha(25, 37), 0);
  // The style's effects scale is already in its sizes: the reach stays.
  auto scaled = with(s, &LayerStyle::drop_shadows);
  scaled.scale = 2;
  EXPECT_EQ(render(scaled).alpha(25, 37), 0);
  EXPECT_EQ(render(scaled).alpha(25, 34), far);
}

TEST(Effects, LayerKnocksOutDropShadow) {
  Shadow s = hard_shadow_down(3);
  s.knocks_out = true;
  // Fill 0: the layer's pixels vanish; under them the shadow is knocked
  // out, unless the option is off.
  EXPECT_EQ(render(with(s, &LayerStyle::drop_shadows), 0).alpha(25, 25), 0);
  s.knocks_out = false;
  EXPECT_EQ(render(with(s, &LayerStyle::drop_shadows), 0).alpha(25, 25), 255);
  // Either way the shadow below the square shows.
  EXPECT_EQ(render(with(s, &LayerStyle::drop_shadows), 0).alpha(25, 31), 255);
}

TEST(Effects, StrokePositionsAndWidth) {
  struct Case {
    StrokePosition position;
    double size;
    double scale;
    int first_green, last_green;  // rows of column 25 that are green
  };
  // The square covers rows 20..29.
  const Case cases[] = {
      {StrokePosition::Outside, 3, 1, 17, 19},
      {StrokePosition::Inside, 3, 1, 20, 22},
      {StrokePosition::Centre, 4, 1, 18, 21},
      {StrokePosition::Outside, 2, 2, 18, 19},  // the effects scale is already in the size
  };
  for (const Case& c : cases) {
    Stroke s;
    s.position = c.position;
    s.size = c.size;
    s.colour = {0, 1, 0};
    auto st = with(s, &LayerStyle::strokes);
    st.scale = c.scale;
    const Picture p = render(st);
    for (int y = c.first_green - 2; y <= c.last_green + 2; ++y) {
      const bool green = y >= c.first_green && y <= c.last_green;
      const bool square = y >= 20 && y < 30;
      EXPECT_EQ(p.at(25, y, 1), green ? 255 : 0) << static_cast<int>(c.position) << " y " << y;
      EXPECT_EQ(p.alpha(25, y), green || square ? 255 : 0) << static_cast<int>(c.position) << " y " << y;
    }
  }
}

TEST(Effects, WideStrokesEndOnASixteenSidedPolygon) {
  // Round one pixel, a 37-pixel stroke ends where a 16-gon through the
  // circle's (1,0), (2,1) and (1,1) directions does: as far as a circle on
  // the axes and diagonals, a pixel short of it 13 degrees off the axes.
  EffectsJob job;
  job.content = std::make_unique<Square>(1, 0, std::array<uint8_t, 3>{255, 0, 0});
  job.content_box = Box{50, 50, 51, 51};
  Stroke s;
  s.position = StrokePosition::Outside;
  s.size = 37;
  s.colour = {0, 1, 0};
  job.style = with(s, &LayerStyle::strokes);
  const Picture p = render_job(std::move(job));
  struct Case {
    int dx, dy, alpha;
  };
  const Case cases[] = {
      {37, 0, 255}, {38, 0, 0},    {0, -37, 255},  {-38, 0, 0},    // on the axes
      {26, 26, 255}, {27, 27, 0},  {-26, 26, 255},                 // on the diagonals
      {36, 8, 28},  {-8, 36, 28},  {35, 9, 224},   {33, 16, 255},  // between: a circle covers all
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(p.alpha(50 + c.dx, 50 + c.dy), c.alpha, 3) << c.dx << "," << c.dy;
    if (c.alpha > 0) {
      EXPECT_NEAR(p.at(50 + c.dx, 50 + c.dy, 1), 255, 1) << c.dx << "," << c.dy;
    }
  }
}

Stroke green_stroke(StrokePosition position, double size, Rgb colour = {0, 1, 0}) {
  Stroke s;
  s.position = position;
  s.size = size;
  s.colour = colour;
  return s;
}

TEST(Effects, StrokesKnockOutTheDropShadowToo) {
  Shadow s = hard_shadow_down(5);
  // A layer that knocks out its shadow knocks it out under its strokes
  // too: under a stroke whose paint is half transparent the shadow is
  // gone, not seen through the paint.
  Stroke half = green_stroke(StrokePosition::Outside, 3);
  half.fill = FillKind::Gradient;
  half.gradient.gradient.colours = {ColourStop{0, 0.5, {0, 1, 0}}, ColourStop{1, 0.5, {0, 1, 0}}};
  half.gradient.gradient.opacities = {OpacityStop{0, 0.5, 0.5}, OpacityStop{1, 0.5, 0.5}};
  for (const bool knocks_out : {true, false}) {
    SCOPED_TRACE(knocks_out);
    s.knocks_out = knocks_out;
    LayerStyle st = with(s, &LayerStyle::drop_shadows);
    st.strokes.push_back(half);
    const Picture p = render(st);
    EXPECT_NEAR(p.alpha(25, 31), knocks_out ? 128 : 255, 1);
    EXPECT_NEAR(p.at(25, 31, 1), knocks_out ? 255 : 128, 1);
    EXPECT_EQ(p.alpha(25, 34), 255);  // the shadow beyond the stroke
  }
}

TEST(Effects, StrokeAroundASoftLayerSharesItsPixels) {
  // A square at 40% alpha: the outside stroke shows through it, the layer
  // keeping its coverage (red 40%, green the rest, opaque together), and
  // its outermost ring takes the faint edge's coverage.
  EffectsJob job;
  job.content = std::make_unique<SoftSquare>(10, 2, [](uint32_t, uint32_t) { return uint8_t{102}; });
  job.style = with(green_stroke(StrokePosition::Outside, 3), &LayerStyle::strokes);
  const Picture p = render_job(std::move(job));
  EXPECT_EQ(p.alpha(25, 25), 255);
  EXPECT_NEAR(p.at(25, 25, 0), 102, 2);
  EXPECT_NEAR(p.at(25, 25, 1), 153, 2);
  EXPECT_EQ(p.alpha(25, 18), 255);
  EXPECT_EQ(p.alpha(25, 19), 255);
  EXPECT_NEAR(p.alpha(25, 17), 102, 3);
  EXPECT_EQ(p.alpha(25, 16), 0);
  // An anti-aliased edge moves the stroke by its fraction: a last column
  // at 50% ends a 2-pixel stroke half a pixel sooner.
  EffectsJob edge;
  edge.content = std::make_unique<SoftSquare>(
      10, 2, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x == 9 ? 128 : 255); });
  edge.style = with(green_stroke(StrokePosition::Outside, 2), &LayerStyle::strokes);
  const Picture e = render_job(std::move(edge));
  EXPECT_EQ(e.alpha(30, 25), 255);
  EXPECT_EQ(e.at(30, 25, 1), 255);
  EXPECT_NEAR(e.alpha(31, 25), 128, 3);
  EXPECT_EQ(e.alpha(32, 25), 0);
  // A stroke narrower than a pixel ends inside the edge pixel it starts
  // from: a centred 1-pixel stroke reaches half a pixel in from where a
  // last column at 80% puts the edge (70% of that column, the layer keeping
  // the rest of its 80%) and half a pixel out (the whole 20% the layer
  // leaves free, and 30% of the next column).
  EffectsJob thin;
  thin.content = std::make_unique<SoftSquare>(
      10, 2, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x == 9 ? 204 : 255); });
  thin.style = with(green_stroke(StrokePosition::Centre, 1), &LayerStyle::strokes);
  const Picture t = render_job(std::move(thin));
  EXPECT_EQ(t.alpha(29, 25), 255);
  EXPECT_NEAR(t.at(29, 25, 0), 61, 3);
  EXPECT_NEAR(t.at(29, 25, 1), 194, 3);
  EXPECT_NEAR(t.alpha(30, 25), 77, 3);
  EXPECT_EQ(t.at(28, 25, 0), 255);  // a pixel further in: the layer alone
  // Inside, every pixel of a layer that is partly transparent throughout
  // is partly its edge: the stroke covers it all, cut to the layer's alpha.
  EffectsJob inside;
  inside.content = std::make_unique<SoftSquare>(10, 2, [](uint32_t, uint32_t) { return uint8_t{102}; });
  inside.style = with(green_stroke(StrokePosition::Inside, 3), &LayerStyle::strokes);
  const Picture i = render_job(std::move(inside));
  for (int y : {20, 25}) {
    EXPECT_NEAR(i.alpha(25, y), 102, 2) << y;
    EXPECT_EQ(i.at(25, y, 1), 255) << y;
  }
  EXPECT_EQ(i.alpha(25, 19), 0);
}

TEST(Effects, OutsideStrokeWithFillZeroLeavesTheShapeHollow) {
  const Picture p = render(with(green_stroke(StrokePosition::Outside, 2), &LayerStyle::strokes), 0);
  EXPECT_EQ(p.alpha(25, 25), 0);
  EXPECT_EQ(p.alpha(25, 21), 0);
  EXPECT_EQ(p.alpha(25, 19), 255);
  EXPECT_EQ(p.at(25, 18, 1), 255);
}

TEST(Effects, SeveralStrokesStackTheFirstOnTop) {
  LayerStyle st;
  st.strokes.push_back(green_stroke(StrokePosition::Outside, 2, {0, 0, 1}));
  st.strokes.push_back(green_stroke(StrokePosition::Outside, 4));
  const Picture p = render(st);
  for (int y : {18, 19}) EXPECT_EQ(p.at(25, y, 2), 255) << y;
  for (int y : {16, 17}) EXPECT_EQ(p.at(25, y, 1), 255) << y;
  EXPECT_EQ(p.alpha(25, 15), 0);
}

TEST(Effects, StrokeFollowsAnOutlineWhereTheFillFadesOut) {
  // The layer's right half is empty (a gradient faded out), its outline
  // the whole square: the stroke runs round the square, and leaves the
  // empty half empty.
  EffectsJob job;
  job.content = std::make_unique<SoftSquare>(
      10, 2, [](uint32_t x, uint32_t) { return static_cast<uint8_t>(x < 5 ? 255 : 0); });
  job.outline = [y = 0](float* row) mutable {
    for (int x = 0; x < 14; ++x) row[x] = x >= 2 && x < 12 && y >= 2 && y < 12 ? 1.0F : 0.0F;
    ++y;
  };
  job.style = with(green_stroke(StrokePosition::Outside, 2), &LayerStyle::strokes);
  const Picture p = render_job(std::move(job));
  EXPECT_EQ(p.at(30, 25, 1), 255);
  EXPECT_EQ(p.at(31, 25, 1), 255);
  EXPECT_EQ(p.alpha(32, 25), 0);
  EXPECT_EQ(p.alpha(28, 25), 0);
  EXPECT_EQ(p.at(28, 19, 1), 255);
  EXPECT_EQ(p.at(22, 25, 0), 255);
}

TEST(Effects, StrokeGradientSpansTheBoxTheStrokeReaches) {
  // Black at the bottom to white at the top, over the content box grown by
  // the stroke: (15,15)-(35,35), not the content box alone.
  Stroke s = green_stroke(StrokePosition::Outside, 3);
  s.fill = FillKind::Gradient;
  s.gradient.angle = 90;
  s.gradient.gradient.colours = {ColourStop{0, 0.5, {0, 0, 0}}, ColourStop{1, 0.5, {1, 1, 1}}};
  s.gradient.gradient.opacities = {OpacityStop{0, 0.5, 1}, OpacityStop{1, 0.5, 1}};
  const Picture p = render(with(s, &LayerStyle::strokes));
  // Rows 17 and 32 lie 7.5 rows either side of the middle: inside the
  // ramp, short of its ends (beyond them over the content box alone), and
  // as far from white as from black.
  const int top = p.at(25, 17, 1);
  const int bottom = p.at(25, 32, 1);
  EXPECT_GT(top, 200);
  EXPECT_LT(top, 251);
  EXPECT_GT(bottom, 4);
  EXPECT_NEAR(top + bottom, 255, 3);
}

TEST(Effects, OverlaysColourTheShapeOnly) {
  ColourOverlay c;
  c.colour = {0, 0, 1};
  const auto st = with(c, &LayerStyle::colour_overlays);
  const Picture p = render(st);
  EXPECT_EQ(p.at(25, 25, 2), 255);
  EXPECT_EQ(p.at(25, 25, 0), 0);
  EXPECT_EQ(p.alpha(19, 25), 0);
  // Fill opacity leaves the overlay alone, unless interior effects blend
  // as a group.
  EXPECT_EQ(render(st, 0).alpha(25, 25), 255);
  EXPECT_EQ(render(st, 0).at(25, 25, 2), 255);
  EXPECT_EQ(render(st, 0, true).alpha(25, 25), 0);
  // Half opacity over the red layer.
  c.opacity = 0.5;
  const Picture half = render(with(c, &LayerStyle::colour_overlays));
  EXPECT_NEAR(half.at(25, 25, 0), 128, 1);
  EXPECT_NEAR(half.at(25, 25, 2), 128, 1);
}

TEST(Effects, GradientAndPatternOverlays) {
  GradientOverlay g;
  g.fill.angle = 0;
  g.fill.gradient.smoothness = 0;
  g.fill.gradient.colours = {{0, 0.5, {0, 0, 0}}, {1, 0.5, {1, 1, 1}}};
  const Picture p = render(with(g, &LayerStyle::gradient_overlays));
  // Aligned with the layer's box (18..32): dark at the square's left, light
  // at its right.
  EXPECT_LT(p.at(20, 25, 1), 100);
  EXPECT_GT(p.at(29, 25, 1), 155);
  EXPECT_LT(p.at(22, 25, 1), p.at(26, 25, 1));

  auto pattern = std::make_shared<Pattern>();
  pattern->id = "p";
  pattern->width = 2;
  pattern->height = 1;
  pattern->pixels = {1, 1, 1, 1, 0, 0, 0, 1};  // white, black
  PatternOverlay po;
  po.fill.pattern_id = "p";
  EffectsJob job;
  job.content = std::make_unique<Square>(10, 2, std::array<uint8_t, 3>{255, 0, 0});
  job.content_box = Box{18, 18, 32, 32};
  job.style = with(po, &LayerStyle::pattern_overlays);
  job.patterns["p"] = pattern;
  // Linked with the layer, the tiles start at its effects reference point
  // (the document's origin until the layer moves), not at its box: white on
  // even columns; moved one pixel on, white on odd ones.
  for (const int reference : {0, 1}) {
    EffectsJob one;
    one.content = std::make_unique<Square>(10, 2, std::array<uint8_t, 3>{255, 0, 0});
    one.content_box = Box{18, 19, 32, 33};
    one.style = job.style;
    one.patterns = job.patterns;
    one.reference_x = reference;
    auto src = render_effects(std::move(one));
    for (int y = 0; y < 7; ++y) src->next_row();
    const uint8_t* row = src->next_row();  // document row 25
    const bool white_on_even = reference == 0;
    EXPECT_EQ(row[(22 - 19) * 4 + 1], white_on_even ? 255 : 0) << reference;
    EXPECT_EQ(row[(23 - 19) * 4 + 1], white_on_even ? 0 : 255) << reference;
    EXPECT_EQ(row[(23 - 19) * 4 + 3], 255);
  }
}

TEST(Effects, GlowsReachTheirSize) {
  Glow outer;
  outer.size = 5;
  outer.colour = {1, 1, 0};
  outer.range = 0.5;
  const Picture p = render(with(outer, &LayerStyle::outer_glows));
  EXPECT_GT(p.alpha(25, 31), p.alpha(25, 33));
  EXPECT_GT(p.alpha(25, 33), 0);
  EXPECT_EQ(p.alpha(25, 37), 0);
  EXPECT_EQ(p.at(25, 31, 2), 0);  // yellow
  outer.technique = GlowTechnique::Precise;
  const Picture precise = render(with(outer, &LayerStyle::outer_glows));
  EXPECT_GT(precise.alpha(25, 31), precise.alpha(25, 34));
  EXPECT_EQ(precise.alpha(25, 37), 0);

  Glow inner = outer;
  inner.technique = GlowTechnique::Softer;
  inner.colour = {0, 0, 1};
  const Picture in = render(with(inner, &LayerStyle::inner_glows));
  EXPECT_GT(in.at(25, 20, 2), in.at(25, 24, 2));  // strongest at the edge
  EXPECT_EQ(in.alpha(25, 18), 0);                 // nothing outside
  inner.source = GlowSource::Centre;
  inner.range = 1;  // no saturation: the edge at half strength
  const Picture centre = render(with(inner, &LayerStyle::inner_glows));
  EXPECT_LT(centre.at(25, 20, 2), centre.at(25, 25, 2));
}

TEST(Effects, InnerShadowOnTheLitEdge) {
  Shadow s;
  s.use_global_light = false;
  s.angle = 90;  // light from above: the shadow hangs inside the top edge
  s.distance = 3;
  s.size = 0;
  s.colour = {0, 0, 1};
  const Picture p = render(with(s, &LayerStyle::inner_shadows));
  EXPECT_EQ(p.at(25, 21, 2), 255);
  EXPECT_EQ(p.at(25, 28, 2), 0);
  EXPECT_EQ(p.at(25, 28, 0), 255);
  EXPECT_EQ(p.alpha(25, 18), 0);
}

TEST(Effects, BevelLightsTheSideFacingTheLight) {
  struct Case {
    BevelStyle style;
    BevelTechnique technique;
    bool up;
    int lit_y, dark_y;  // rows of column 25
  };
  const Case cases[] = {
      {BevelStyle::Inner, BevelTechnique::Smooth, true, 21, 28},
      {BevelStyle::Inner, BevelTechnique::ChiselHard, true, 21, 28},
      {BevelStyle::Inner, BevelTechnique::Smooth, false, 28, 21},
      {BevelStyle::Emboss, BevelTechnique::Smooth, true, 20, 29},
  };
  for (const Case& c : cases) {
    Bevel b;
    b.style = c.style;
    b.technique = c.technique;
    b.up = c.up;
    b.size = 3;
    b.use_global_light = false;
    b.angle = 90;
    b.highlight_opacity = 1;
    b.shadow_opacity = 1;
    b.highlight_mode = BlendMode::Normal;
    b.shadow_mode = BlendMode::Normal;
    const Picture p = render(with(b, &LayerStyle::bevels), 1, false, {128, 128, 128});
    EXPECT_GT(p.at(25, c.lit_y, 1), 150) << static_cast<int>(c.style) << " " << c.up;
    EXPECT_LT(p.at(25, c.dark_y, 1), 100) << static_cast<int>(c.style) << " " << c.up;
    EXPECT_NEAR(p.at(25, 25, 1), 128, 6);  // flat in the middle
  }
  // Emboss and pillow emboss split their size between the two sides of
  // the edge: an 8-pixel one shades 4 pixels out, not 8.
  for (const BevelStyle style : {BevelStyle::Emboss, BevelStyle::PillowEmboss}) {
    Bevel b;
    b.style = style;
    b.size = 8;
    b.use_global_light = false;
    b.angle = 90;
    b.highlight_mode = BlendMode::Normal;
    b.shadow_mode = BlendMode::Normal;
    b.highlight_opacity = b.shadow_opacity = 1;
    const Picture p = render(with(b, &LayerStyle::bevels));
    EXPECT_GT(p.alpha(25, 18), 0) << static_cast<int>(style);
    EXPECT_EQ(p.alpha(25, 15), 0) << static_cast<int>(style);
  }
  Bevel outer;
  outer.style = BevelStyle::Outer;
  outer.size = 4;
  const auto st = with(outer, &LayerStyle::bevels);
  EXPECT_LE(effects_box(Box{18, 18, 32, 32}, st, GlobalLight{}).top, 14);
  const Picture p = render(st);
  EXPECT_EQ(p.at(25, 25, 0), 255);  // the shape itself untouched
}

// A pillow emboss is two bevels facing each other across the edge: both
// are at their steepest right at the edge (no flat valley between them),
// the inner one a bevel of half the size rounded up, the outer one ending
// half the size out.
TEST(Effects, PillowEmbossSlopesMeetSteepAtTheEdgeAndReachHalfTheSizeOut) {
  Bevel b;
  b.style = BevelStyle::PillowEmboss;
  b.size = 5;
  b.use_global_light = false;
  b.angle = 90;  // light from above
  b.highlight_opacity = b.shadow_opacity = 1;
  b.highlight_mode = BlendMode::Normal;
  b.shadow_mode = BlendMode::Normal;
  const Picture p = render(with(b, &LayerStyle::bevels), 1, false, {128, 128, 128});
  // Inside the top edge the slope rises away from the light: lit. Outside
  // it, it rises the other way: in shadow.
  EXPECT_GT(p.at(25, 20, 1), 215);
  EXPECT_LT(p.at(25, 19, 1), 40);
  EXPECT_GT(p.alpha(25, 19), 200);
  // The inner slope runs three pixels in, easing off; the middle is flat.
  EXPECT_GT(p.at(25, 21, 1), p.at(25, 22, 1));
  EXPECT_GT(p.at(25, 22, 1), 140);
  EXPECT_NEAR(p.at(25, 25, 1), 128, 3);
  // The outer one ends two and a half pixels out: the pixel whose centre
  // lies on that line is half cut, the next one clear.
  EXPECT_GT(p.alpha(25, 18), 200);
  EXPECT_GT(p.alpha(25, 17), 0);
  EXPECT_LT(p.alpha(25, 17), 128);
  EXPECT_EQ(p.alpha(25, 16), 0);
  // Turned down, the sides swap.
  b.up = false;
  const Picture down = render(with(b, &LayerStyle::bevels), 1, false, {128, 128, 128});
  EXPECT_LT(down.at(25, 20, 1), 40);
  EXPECT_GT(down.at(25, 19, 1), 215);
}

TEST(Effects, SatinStaysInsideTheShape) {
  Satin s;
  s.size = 3;
  s.distance = 4;
  s.colour = {0, 0, 1};
  s.mode = BlendMode::Normal;
  const Picture p = render(with(s, &LayerStyle::satins));
  EXPECT_EQ(p.alpha(25, 18), 0);
  int blue = 0;
  for (int y = 20; y < 30; ++y) blue = std::max(blue, p.at(25, y, 2));
  EXPECT_GT(blue, 100);
}

TEST(Effects, GreyAndSixteenBitKeepTheirFormat) {
  Stroke s;
  s.size = 2;
  s.colour = {1, 1, 1};
  const auto st = with(s, &LayerStyle::strokes);
  const Picture grey = render(st, 1, false, {64, 64, 64}, ColourType::Grey);
  EXPECT_EQ(grey.info.colour, ColourType::Grey);
  EXPECT_EQ(grey.at(25, 19, 0), 255);
  EXPECT_EQ(grey.at(25, 25, 0), 64);
  const Picture wide = render(st, 1, false, {255, 0, 0}, ColourType::Rgb, 16);
  EXPECT_EQ(wide.info.bit_depth, 16U);
  EXPECT_EQ(wide.at(25, 19, 1), 255);
  EXPECT_EQ(wide.at(25, 25, 0), 255);
}

TEST(Effects, MasterSwitchOffDrawsNothing) {
  Stroke s;
  auto st = with(s, &LayerStyle::strokes);
  st.master_switch = false;
  const Picture p = render(st);
  EXPECT_EQ(p.box.top, 18);
  EXPECT_EQ(p.alpha(25, 19), 0);
}

// Effects meeting the layer's soft edge: the drop shadow below it, the bevel
// on it. Neither may change how much of the edge pixel the layer covers
// beyond what Photoshop's stacking gives.
TEST(Effects, SoftEdgesKeepTheirCoverage) {
  Shape soft;
  soft.ring = 128;
  // At full fill a knocked-out shadow is simply covered: the edge pixel
  // shows the layer (1/2) over the shadow (1/2 there), 3/4 in all, with
  // or without the knockout.
  Shadow s;
  s.distance = 0;
  s.size = 0;
  s.colour = {0, 0, 1};
  for (bool knocks_out : {true, false}) {
    s.knocks_out = knocks_out;
    const Picture p =
        render(with(s, &LayerStyle::drop_shadows), 1, false, {255, 0, 0}, ColourType::Rgb, 8, soft);
    EXPECT_NEAR(p.alpha(25, 19), 191, 1) << knocks_out;
    EXPECT_EQ(p.alpha(25, 25), 255);
  }
  // At fill 1/2 the knockout takes the shadow from under the layer.
  s.knocks_out = true;
  const Picture half =
      render(with(s, &LayerStyle::drop_shadows), 0.5, false, {255, 0, 0}, ColourType::Rgb, 8, soft);
  EXPECT_NEAR(half.alpha(25, 25), 128, 1);
  EXPECT_EQ(half.at(25, 25, 2), 0);

  // An inner bevel shades the edge pixel as it shades its neighbour, and
  // leaves its alpha as it is; the neighbour inside is lit too.
  Bevel b;
  b.size = 3;
  b.use_global_light = false;
  b.angle = 90;
  b.highlight_opacity = 1;
  b.highlight_mode = BlendMode::Normal;
  b.highlight_colour = {0, 1, 0};
  const Picture lit =
      render(with(b, &LayerStyle::bevels), 1, false, {255, 0, 0}, ColourType::Rgb, 8, soft);
  EXPECT_EQ(lit.alpha(25, 19), 128);
  EXPECT_GT(lit.at(25, 19, 1), 60);
  EXPECT_GT(lit.at(25, 20, 1), 60);
  EXPECT_EQ(lit.alpha(25, 17), 0);
}

// A shape that fills its box: effects must treat what lies beyond the box
// as empty, not draw along the box's edge.
TEST(Effects, ShapeFillingItsBox) {
  Shape tight;
  tight.tight = true;
  // Light from above: the inner shadow hangs inside the top edge, and the
  // bottom edge, where the shape meets its box, stays clear.
  Shadow s;
  s.use_global_light = false;
  s.angle = 90;
  s.distance = 4;
  s.size = 4;
  s.colour = {0, 0, 1};
  const Picture p =
      render(with(s, &LayerStyle::inner_shadows), 1, false, {255, 0, 0}, ColourType::Rgb, 8, tight);
  EXPECT_EQ(p.box.bottom, 30);
  EXPECT_GT(p.at(25, 20, 2), 128);
  EXPECT_EQ(p.at(25, 29, 2), 0);
  EXPECT_EQ(p.at(25, 29, 0), 255);

  // A pillow emboss is flat far from the shape: nothing on the grown box's
  // outer rows and columns.
  Bevel b;
  b.style = BevelStyle::PillowEmboss;
  b.size = 3;
  b.use_global_light = false;
  b.angle = 90;
  const Picture pillow =
      render(with(b, &LayerStyle::bevels), 1, false, {255, 0, 0}, ColourType::Rgb, 8, tight);
  ASSERT_LT(pillow.box.top, 20);
  for (int x = pillow.box.left; x < pillow.box.right; ++x) {
    EXPECT_EQ(pillow.alpha(x, pillow.box.top), 0) << x;
    EXPECT_EQ(pillow.alpha(x, pillow.box.bottom - 1), 0) << x;
  }
  for (int y = pillow.box.top; y < pillow.box.bottom; ++y) {
    EXPECT_EQ(pillow.alpha(pillow.box.left, y), 0) << y;
    EXPECT_EQ(pillow.alpha(pillow.box.right - 1, y), 0) << y;
  }
  // ... while it does shade the shape's rim on both sides of the edge.
  EXPECT_GT(pillow.alpha(25, 18), 0);
}

// In the dodge and burn modes an effect's opacity works as fill: 50% of a
// linear burn in black takes half the range off, which darkens mid grey to
// black; 50% of a linear dodge in white lifts it to white. A plain mix
// with the fully blended colour would stop halfway.
TEST(Effects, DodgeAndBurnOpacityActsAsFill) {
  struct Case {
    BlendMode mode;
    Rgb colour;
    int expected;  // green of the shadowed pixel on mid grey
  };
  const Case cases[] = {
      {BlendMode::LinearBurn, {0, 0, 0}, 0},
      {BlendMode::LinearDodge, {1, 1, 1}, 255},
      {BlendMode::Multiply, {0, 0, 0}, 64},  // an ordinary mode still mixes
  };
  for (const Case& c : cases) {
    Shadow s;
    s.use_global_light = false;
    s.angle = 90;
    s.distance = 5;
    s.size = 0;
    s.opacity = 0.5;
    s.mode = c.mode;
    s.colour = c.colour;
    const Picture p = render(with(s, &LayerStyle::inner_shadows), 1, false, {128, 128, 128});
    EXPECT_NEAR(p.at(25, 21, 1), c.expected, 2) << static_cast<int>(c.mode);
    EXPECT_EQ(p.at(25, 28, 1), 128) << static_cast<int>(c.mode);  // out of the shadow
    EXPECT_EQ(p.alpha(25, 21), 255);
  }
}

// The soft blur spreads like Photoshop's: a Gaussian of sigma 0.4 x size,
// so a shadow of size 10 has not faded out at its size and ends soon after.
TEST(Effects, SoftShadowFadesLikeAGaussian) {
  Shadow s;
  s.distance = 0;
  s.size = 10;
  const Picture p = render(with(s, &LayerStyle::drop_shadows));
  // Over a third at the edge of the square (rows 20..29), fading outwards,
  // some left near the size itself, and the box no wider than the blur.
  EXPECT_NEAR(p.alpha(25, 30), 96, 25);
  EXPECT_GT(p.alpha(25, 36), p.alpha(25, 40));
  EXPECT_GT(p.alpha(25, 38), 0);
  EXPECT_LE(p.box.bottom - 30, 14);
}

TEST(Effects, AtSizesWhereTwoBlursAreEquallyNearShadowsTakeTheNarrowerGlowsTheWider) {
  // At size 5 the three box blurs nearest to sigma 2 are one a little
  // narrower (reaching 4 pixels) and one a little wider (5 pixels).
  Shadow s;
  s.distance = 0;
  s.size = 5;
  Glow g;
  g.size = 5;
  g.range = 0.5;
  const Picture shadow = render(with(s, &LayerStyle::drop_shadows));
  const Picture glow = render(with(g, &LayerStyle::outer_glows));
  // The square's last row is 29.
  for (const auto& [picture, reach] : {std::pair{&shadow, 4}, std::pair{&glow, 5}}) {
    EXPECT_GT(picture->alpha(25, 29 + reach), 0) << reach;
    EXPECT_EQ(picture->alpha(25, 30 + reach), 0) << reach;
  }
}
