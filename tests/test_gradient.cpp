#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/draw/gradient.h"
#include "platform/draw/pattern.h"

using namespace psdsplit::draw;

namespace {

Gradient black_to_white(double midpoint = 0.5, double smoothness = 0) {
  Gradient g;
  // A stop carries the midpoint of the stretch that ends at it.
  g.colours = {{0, 0.5, {0, 0, 0}}, {1, midpoint, {1, 1, 1}}};
  g.opacities = {{0, 0.5, 1}, {1, 0.5, 1}};
  g.smoothness = smoothness;
  return g;
}

GradientGeometry box(GradientStyle style, double angle, double l, double t, double r, double b) {
  GradientGeometry g;
  g.style = style;
  g.angle = angle;
  g.left = l;
  g.top = t;
  g.right = r;
  g.bottom = b;
  return g;
}

float grey_at(const GradientPainter& p, int64_t x, int64_t y) {
  float px[4];
  p.paint_row(y, x, 1, px);
  return px[0];
}

}  // namespace

// A row painted at once holds what its pixels painted one by one hold,
// for linear gradients across the row, along it and at a slant (rows in
// one colour and rows that change).
TEST(Gradient, RowsPaintAsTheirPixels) {
  for (const double angle : {0.0, 37.0, 90.0, 179.5}) {
    const GradientPainter p(black_to_white(0.3), box(GradientStyle::Linear, angle, 10, 5, 70, 405));
    for (const int64_t y : {0, 7, 200, 404, 500}) {
      std::vector<float> row(4 * 90);
      p.paint_row(y, -5, 90, row.data());
      for (int64_t x = 0; x < 90; ++x) {
        float px[4];
        p.paint_row(y, x - 5, 1, px);
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(row[static_cast<size_t>(4 * x + c)], px[c]) << angle << " degrees, row " << y << " pixel " << x;
        }
      }
    }
  }
}

// Where each style puts the start and end of a black-to-white ramp over a
// 100x100 box at the origin.
TEST(Gradient, StylesAtSamplePoints) {
  struct Case {
    GradientStyle style;
    double angle;
    int x, y;
    float expected;
  };
  const Case cases[] = {
      {GradientStyle::Linear, 0, 0, 50, 0.005F},     // left edge: start colour
      {GradientStyle::Linear, 0, 99, 50, 0.995F},    // right edge: end colour
      {GradientStyle::Linear, 0, 49, 10, 0.495F},    // centre column: half way
      {GradientStyle::Linear, 90, 50, 0, 0.995F},    // 90 degrees runs upwards
      {GradientStyle::Linear, 90, 50, 99, 0.005F},
      {GradientStyle::Linear, 180, 0, 50, 0.995F},
      {GradientStyle::Radial, 0, 49, 49, 0.01F},     // centre: start colour
      {GradientStyle::Radial, 0, 99, 49, 1.0F},      // half the box away: end colour
      {GradientStyle::Radial, 0, 74, 49, 0.49F},
      {GradientStyle::Reflected, 0, 49, 20, 0.01F},  // start at the centre line
      {GradientStyle::Reflected, 0, 0, 20, 0.99F},   // end at both edges
      {GradientStyle::Reflected, 0, 99, 20, 0.99F},
      {GradientStyle::Diamond, 0, 74, 49, 0.51F},    // along the axis: a quarter box
      {GradientStyle::Diamond, 0, 62, 62, 0.51F},    // on the diagonal: half as far
      {GradientStyle::Angle, 0, 99, 50, 0.0F},       // along the angle: start
      {GradientStyle::Angle, 0, 49, 99, 0.25F},      // a quarter turn clockwise: below
      {GradientStyle::Angle, 0, 0, 49, 0.5F},
      {GradientStyle::Angle, 0, 49, 0, 0.75F},
  };
  for (const Case& c : cases) {
    GradientPainter p(black_to_white(), box(c.style, c.angle, 0, 0, 100, 100));
    EXPECT_NEAR(grey_at(p, c.x, c.y), c.expected, 0.02F)
        << static_cast<int>(c.style) << " at " << c.x << "," << c.y;
  }
}

TEST(Gradient, ReverseScaleAndOffsetMoveTheRamp) {
  auto g = box(GradientStyle::Linear, 0, 0, 0, 100, 10);
  g.reverse = true;
  EXPECT_GT(grey_at(GradientPainter(black_to_white(), g), 5, 5), 0.9F);
  g.reverse = false;
  g.scale = 0.5;  // the ramp covers the middle half only
  const GradientPainter half(black_to_white(), g);
  EXPECT_EQ(grey_at(half, 20, 5), 0.0F);
  EXPECT_EQ(grey_at(half, 80, 5), 1.0F);
  EXPECT_NEAR(grey_at(half, 49, 5), 0.49F, 0.02F);
  g.scale = 1;
  g.offset_x = 0.25;  // the centre moves a quarter of the width right
  EXPECT_NEAR(grey_at(GradientPainter(black_to_white(), g), 74, 5), 0.49F, 0.02F);
}

TEST(Gradient, MidpointAndStopsShapeTheRamp) {
  const auto geo = box(GradientStyle::Linear, 0, 0, 0, 100, 1);
  // A midpoint at 25% puts the half-way colour a quarter along, and the
  // ramp runs straight on either side of it (a power curve through the same
  // point would be at 0.35 and 0.79 below).
  const GradientPainter early(black_to_white(0.25), geo);
  EXPECT_NEAR(grey_at(early, 25, 0), 0.5F, 0.02F);
  EXPECT_NEAR(grey_at(early, 12, 0), 0.25F, 0.02F);
  EXPECT_NEAR(grey_at(early, 62, 0), 0.75F, 0.02F);
  // Smoothness eases the ends without moving the middle.
  const GradientPainter smooth(black_to_white(0.5, 1), geo);
  const GradientPainter straight(black_to_white(0.5, 0), geo);
  EXPECT_LT(grey_at(smooth, 10, 0), grey_at(straight, 10, 0));
  EXPECT_NEAR(grey_at(smooth, 49, 0), grey_at(straight, 49, 0), 0.02F);
  // Three stops and an opacity ramp.
  Gradient g;
  g.smoothness = 0;
  g.colours = {{0, 0.5, {1, 0, 0}}, {0.5, 0.5, {0, 1, 0}}, {1, 0.5, {0, 0, 1}}};
  g.opacities = {{0, 0.5, 0}, {1, 0.5, 1}};
  const GradientPainter three(g, geo);
  float px[4];
  three.paint_row(0, 50, 1, px);
  EXPECT_GT(px[1], 0.95F);
  EXPECT_NEAR(px[3], 0.5F, 0.02F);
  three.paint_row(0, 0, 1, px);
  EXPECT_GT(px[0], 0.98F);
  EXPECT_LT(px[3], 0.02F);
}

TEST(Gradient, GreyOutputAndUnsortedStops) {
  Gradient g;
  g.smoothness = 0;
  g.colours = {{1, 0.5, {1, 1, 1}}, {0, 0.5, {0, 0, 0}}};
  const GradientPainter p(g, box(GradientStyle::Linear, 0, 0, 0, 100, 1), 1);
  float px[2];
  p.paint_row(0, 99, 1, px);
  EXPECT_GT(px[0], 0.98F);
  EXPECT_EQ(px[1], 1.0F);  // no opacity stops: opaque
}

namespace {

// A 2x2 pattern: red, green / blue, transparent.
Pattern checker() {
  Pattern p;
  p.width = 2;
  p.height = 2;
  p.planes = 3;
  p.pixels = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0};
  return p;
}

}  // namespace

TEST(Pattern, TilesFromItsOrigin) {
  struct Case {
    double ox, oy;
    int x, y;
    int channel;  // the opaque one expected, or -1 for transparent
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},  {0, 0, 1, 0, 1},  {0, 0, 0, 1, 2},  {0, 0, 1, 1, -1},
      {0, 0, 4, 6, 0},  {0, 0, -1, -1, -1}, {0, 0, -2, 0, 0},  // wraps both ways
      {1, 0, 1, 0, 0},  {1, 0, 0, 0, 1},  {3, 1, 3, 1, 0},  // moved by the origin
  };
  for (const Case& c : cases) {
    PatternGeometry geo;
    geo.origin_x = c.ox;
    geo.origin_y = c.oy;
    const PatternPainter p(checker(), geo);
    float px[4];
    p.paint_row(c.y, c.x, 1, px);
    if (c.channel < 0) {
      EXPECT_EQ(px[3], 0.0F) << c.x << "," << c.y;
    } else {
      EXPECT_EQ(px[3], 1.0F) << c.x << "," << c.y;
      EXPECT_EQ(px[c.channel], 1.0F) << c.x << "," << c.y;
    }
  }
}

TEST(Pattern, LinkWithLayerAndScale) {
  // Linked, the tiles start at the layer's effects reference point (not
  // its box) moved by the phase; unlinked, at the document's origin.
  PatternFill fill;
  fill.link_with_layer = true;
  fill.phase_x = 1;
  auto geo = pattern_geometry(fill, 10, 20);
  EXPECT_EQ(geo.origin_x, 11);
  EXPECT_EQ(geo.origin_y, 20);
  fill.link_with_layer = false;
  geo = pattern_geometry(fill, 10, 20);
  EXPECT_EQ(geo.origin_x, 1);
  EXPECT_EQ(geo.origin_y, 0);
  // At 200% each texel covers 2x2 pixels (resampled smoothly), half a
  // texel on from the pixel centres as Photoshop samples a scaled tile: on
  // row 3 (the top texels' row, whole), green whole on pixel 1, red whole
  // on pixel 3, green again a tile of four pixels on; the pixels between
  // are even mixes.
  PatternGeometry big;
  big.scale = 2;
  const PatternPainter p(checker(), big);
  std::vector<float> row(8 * 4);
  p.paint_row(3, 0, 8, row.data());
  EXPECT_NEAR(row[1 * 4 + 1], 1.0F, 1e-5F);
  EXPECT_NEAR(row[1 * 4 + 0], 0.0F, 1e-5F);
  EXPECT_NEAR(row[3 * 4 + 0], 1.0F, 1e-5F);
  EXPECT_NEAR(row[5 * 4 + 1], 1.0F, 1e-5F);
  EXPECT_NEAR(row[2 * 4 + 0], row[2 * 4 + 1], 1e-5F);
  // At 81% (the corpus's scaled pattern) the phase is the same rule: a
  // pixel x samples texel x / 0.81 + 1/2.
  PatternGeometry small;
  small.scale = 0.81;
  Pattern ramp;
  ramp.width = 64;
  ramp.height = 1;
  ramp.planes = 1;
  for (int i = 0; i < 64; ++i) {
    ramp.pixels.push_back(static_cast<float>(i) / 64);
    ramp.pixels.push_back(1);
  }
  const PatternPainter q(ramp, small, 1);
  float v[2];
  q.paint_row(0, 20, 1, v);
  EXPECT_NEAR(v[0], (20 / 0.81 + 0.5) / 64, 1e-4F);
  // Grey output from a colour pattern.
  const PatternPainter grey(checker(), PatternGeometry{}, 1);
  float g[2];
  grey.paint_row(0, 1, 1, g);
  EXPECT_NEAR(g[0], 0.587F, 1e-4F);
}

// The method a gradient was made with decides the space its stops mix in:
// the colour half way between black and white, and between red and blue.
TEST(Gradient, MethodsMixInTheirOwnSpaces) {
  struct Case {
    GradientMethod method;
    float grey_mid;     // black to white, half way
    float red_blue_g;   // red to blue, half way: perceptual keeps it bright
  };
  const Case cases[] = {
      {GradientMethod::Classic, 0.5F, 0.0F},
      {GradientMethod::Linear, 0.735F, 0.0F},     // half the light: sRGB 0.735
      {GradientMethod::Perceptual, 0.389F, 0.0F}, // Oklab lightness one half
  };
  const auto geo = box(GradientStyle::Linear, 0, 0, 0, 100, 1);
  for (const Case& c : cases) {
    Gradient g = black_to_white();
    g.method = c.method;
    const GradientPainter p(g, geo);
    float px[4];
    p.paint_row(0, 49, 1, px);  // centre 49.5: t = 0.495
    EXPECT_NEAR(px[0], c.grey_mid, 0.02F) << static_cast<int>(c.method);
    EXPECT_NEAR(px[0], px[2], 1e-4F);  // grey stays grey
    // The end stops keep their colours exactly, whatever the space.
    p.paint_row(0, -5, 1, px);
    EXPECT_NEAR(px[0], 0.0F, 1e-4F);
    p.paint_row(0, 105, 1, px);
    EXPECT_NEAR(px[0], 1.0F, 1e-4F);
  }
  Gradient rb;
  rb.smoothness = 0;
  rb.colours = {{0, 0.5, {1, 0, 0}}, {1, 0.5, {0, 0, 1}}};
  float classic[4];
  float perceptual[4];
  GradientPainter(rb, geo).paint_row(0, 49, 1, classic);
  rb.method = GradientMethod::Perceptual;
  GradientPainter(rb, geo).paint_row(0, 49, 1, perceptual);
  // The stored values mix to a dark purple; Oklab keeps it lighter, with
  // more blue than red.
  EXPECT_GT(perceptual[0] + perceptual[2], classic[0] + classic[2] + 0.1F);
  EXPECT_GT(perceptual[2], perceptual[0]);
}

// Full smoothness eases between stops by half a smooth step for the
// classic method (as the stored composites show), and a little more for
// the newer ones; the middle stays put.
TEST(Gradient, SmoothnessEasesByMethod) {
  const auto geo = box(GradientStyle::Linear, 0, 0, 0, 100, 1);
  // A quarter along (pixel 24, t = 0.245): straight 0.245, smooth step 0.151.
  Gradient g = black_to_white(0.5, 1);
  EXPECT_NEAR(grey_at(GradientPainter(g, geo), 24, 0), 0.5 * 0.245 + 0.5 * 0.151, 0.01);
  g.method = GradientMethod::Linear;
  float px[4];
  GradientPainter(g, geo).paint_row(0, 24, 1, px);
  const double light = 0.4 * 0.245 + 0.6 * 0.151;
  const double encoded = 1.055 * std::pow(light, 1 / 2.4) - 0.055;
  EXPECT_NEAR(px[0], encoded, 0.01);
}

// An angled gradient spans its box as the line through the centre at that
// angle crosses it: at 45 degrees over a 100x200 box, 100 / cos 45 = 141
// pixels, so the end colour is reached at the box's right side.
TEST(Gradient, AngledLengthIsTheChordThroughTheCentre) {
  const GradientPainter p(black_to_white(), box(GradientStyle::Linear, 45, 0, 0, 100, 200));
  // 60 pixels from the centre along the angle (up and to the right).
  EXPECT_NEAR(grey_at(p, 92, 57), 0.5 + 60.1 / 141.4, 0.01);
  // At the right side, on the line: the end colour.
  EXPECT_NEAR(grey_at(p, 99, 50), 1.0, 0.01);
  // Straight angles keep the box's width or height.
  const GradientPainter up(black_to_white(), box(GradientStyle::Linear, 90, 0, 0, 100, 200));
  EXPECT_NEAR(grey_at(up, 10, 149), 0.25, 0.01);
}
