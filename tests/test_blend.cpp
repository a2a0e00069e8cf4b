#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/draw/blend.h"

using psdsplit::draw::blend_colour;
using psdsplit::draw::blend_from_descriptor;
using psdsplit::draw::blend_from_key;
using psdsplit::draw::BlendMode;
using psdsplit::draw::composite_row;
using psdsplit::draw::premultiplied_to_rgba8;

TEST(Blend, RecordKeysAndDescriptorValuesNameTheModes) {
  EXPECT_EQ(blend_from_key("mul "), BlendMode::Multiply);
  EXPECT_EQ(blend_from_key("pass"), BlendMode::PassThrough);
  EXPECT_EQ(blend_from_descriptor("Mltp"), BlendMode::Multiply);
  EXPECT_EQ(blend_from_descriptor("linearDodge"), BlendMode::LinearDodge);
  EXPECT_EQ(blend_from_descriptor("H   "), BlendMode::Hue);
  EXPECT_FALSE(blend_from_key("mul").has_value());
  EXPECT_FALSE(blend_from_descriptor("Nrm").has_value());
}

// B(Cb, Cs) for one plane: the values a consumer's formulas give.
TEST(Blend, SeparableModesOnOnePlane) {
  struct Case {
    BlendMode mode;
    float b, s, expected;
  };
  const Case cases[] = {
      {BlendMode::Multiply, 0.5F, 0.5F, 0.25F},   {BlendMode::Screen, 0.5F, 0.5F, 0.75F},
      {BlendMode::Overlay, 0.25F, 1.0F, 0.5F},    {BlendMode::HardLight, 1.0F, 0.25F, 0.5F},
      {BlendMode::ColorDodge, 0.5F, 0.5F, 1.0F},  {BlendMode::ColorDodge, 0.0F, 1.0F, 0.0F},
      {BlendMode::ColorBurn, 0.5F, 0.5F, 0.0F},   {BlendMode::ColorBurn, 1.0F, 0.0F, 1.0F},
      {BlendMode::LinearBurn, 0.3F, 0.4F, 0.0F},  {BlendMode::LinearDodge, 0.7F, 0.6F, 1.0F},
      {BlendMode::VividLight, 0.9F, 0.0F, 0.0F},  {BlendMode::VividLight, 0.1F, 1.0F, 1.0F},
      {BlendMode::LinearLight, 0.5F, 0.75F, 1.0F}, {BlendMode::PinLight, 0.8F, 0.25F, 0.5F},
      {BlendMode::HardMix, 0.5F, 0.5F, 1.0F},     {BlendMode::HardMix, 0.5F, 0.4F, 0.0F},
      {BlendMode::Difference, 0.2F, 0.7F, 0.5F},  {BlendMode::Exclusion, 0.5F, 0.5F, 0.5F},
      {BlendMode::Subtract, 0.2F, 0.7F, 0.0F},    {BlendMode::Divide, 0.25F, 0.5F, 0.5F},
      {BlendMode::Divide, 0.25F, 0.0F, 1.0F},     {BlendMode::SoftLight, 0.25F, 1.0F, 0.5F},
      {BlendMode::Darken, 0.2F, 0.7F, 0.2F},      {BlendMode::Lighten, 0.2F, 0.7F, 0.7F},
  };
  for (const Case& c : cases) {
    float out = -1;
    blend_colour(c.mode, &c.b, &c.s, &out, 1);
    EXPECT_NEAR(out, c.expected, 1e-5) << static_cast<int>(c.mode) << " b=" << c.b << " s=" << c.s;
  }
}

TEST(Blend, HueSaturationColourLuminosityKeepWhatTheyShould) {
  const float red[3] = {1, 0, 0};
  const float grey[3] = {0.5F, 0.5F, 0.5F};
  float out[3];
  // Colour keeps the backdrop's luminosity and takes the source's hue.
  blend_colour(BlendMode::Color, grey, red, out, 3);
  EXPECT_NEAR(0.3F * out[0] + 0.59F * out[1] + 0.11F * out[2], 0.5F, 1e-5);
  EXPECT_GT(out[0], out[1]);
  // Saturation from a grey source removes all colour.
  blend_colour(BlendMode::Saturation, red, grey, out, 3);
  EXPECT_NEAR(out[0], out[1], 1e-5);
  EXPECT_NEAR(out[1], out[2], 1e-5);
  // Luminosity of grey over red: red's hue at grey's luminosity.
  blend_colour(BlendMode::Luminosity, red, grey, out, 3);
  EXPECT_NEAR(0.3F * out[0] + 0.59F * out[1] + 0.11F * out[2], 0.5F, 1e-5);
}

TEST(Blend, CompositeFollowsTheSeparableFormula) {
  // Half-transparent grey multiplied onto opaque white-ish backdrop.
  const float src[4] = {0.25F, 0.25F, 0.25F, 0.5F};  // premultiplied 0.5 grey at 0.5
  float dst[4] = {0.8F, 0.8F, 0.8F, 1.0F};
  composite_row(BlendMode::Multiply, src, dst, 1, 3);
  // (1 - 1) cs + (1 - 0.5) 0.8 + 0.5 * 1 * (0.8 * 0.5) = 0.6
  EXPECT_NEAR(dst[0], 0.6F, 1e-5);
  EXPECT_NEAR(dst[3], 1.0F, 1e-6);
  // Onto nothing, any mode leaves the source as it is.
  float empty[2] = {0, 0};
  const float grey_src[2] = {0.3F, 0.6F};
  composite_row(BlendMode::Difference, grey_src, empty, 1, 1);
  EXPECT_NEAR(empty[0], 0.3F, 1e-6);
  EXPECT_NEAR(empty[1], 0.6F, 1e-6);
  // A fully transparent source changes nothing.
  float keep[4] = {0.1F, 0.2F, 0.3F, 0.4F};
  const float none[4] = {0, 0, 0, 0};
  composite_row(BlendMode::Screen, none, keep, 1, 3);
  EXPECT_FLOAT_EQ(keep[2], 0.3F);
}

// Normal compositing of RGB rows, and any mode onto nothing, go four
// samples at a time: every pixel of a row, whatever its neighbours, must be
// source over backdrop exactly, and a pixel without alpha (0, below 0, NaN)
// must leave the backdrop as it is.
TEST(Blend, NormalCompositeOfEveryPixelInARow) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::array<float, 4>> sources = {
      {0.2F, 0.4F, 0.1F, 0.5F}, {0, 0, 0, 0},      {0.3F, 0.3F, 0.3F, 1},
      {0.9F, 0.9F, 0.9F, 0},    {0.01F, 0, 0, 0.01F}, {0.5F, 0.5F, 0.5F, -0.25F},
      {0.1F, 0.1F, 0.1F, kNaN},
  };
  const std::array<float, 4> backdrop = {0.6F, 0.2F, 0.8F, 0.75F};
  std::vector<float> src;
  std::vector<float> dst;
  for (const auto& s : sources) {
    src.insert(src.end(), s.begin(), s.end());
    dst.insert(dst.end(), backdrop.begin(), backdrop.end());
  }
  composite_row(BlendMode::Normal, src.data(), dst.data(), sources.size(), 3);
  for (size_t p = 0; p < sources.size(); ++p) {
    const auto& s = sources[p];
    for (size_t c = 0; c < 4; ++c) {
      const float expected = s[3] > 0 ? s[c] + backdrop[c] * (1.0F - s[3]) : backdrop[c];
      EXPECT_EQ(dst[p * 4 + c], expected) << "pixel " << p << " sample " << c;
    }
  }
  // Onto nothing (backdrop alpha 0, colour left over from clearing or not)
  // every mode composites as normal, four samples at once.
  for (BlendMode mode : {BlendMode::Multiply, BlendMode::Screen, BlendMode::Difference}) {
    const std::array<float, 4> nothing = {0.0F, 0.5F, 0.0F, 0.0F};
    std::vector<float> onto;
    for (size_t p = 0; p < sources.size(); ++p) {
      onto.insert(onto.end(), nothing.begin(), nothing.end());
    }
    composite_row(mode, src.data(), onto.data(), sources.size(), 3);
    for (size_t p = 0; p < sources.size(); ++p) {
      const auto& s = sources[p];
      if (std::isnan(s[3])) continue;  // the other modes leave NaN as it comes
      for (size_t c = 0; c < 4; ++c) {
        const float expected = s[3] > 0 ? s[c] + nothing[c] * (1.0F - s[3]) : nothing[c];
        EXPECT_EQ(onto[p * 4 + c], expected)
            << static_cast<int>(mode) << " pixel " << p << " sample " << c;
      }
    }
  }
}

// Premultiplied floats to 8-bit straight colour, four pixels at a time and
// the rest one by one: each case is tried at every place in rows of one to
// nine pixels, so that it passes through every lane and the tail.
TEST(Blend, PremultipliedToEightBitsAtEveryPlaceInARow) {
  struct Case {
    std::array<float, 4> in;
    std::array<uint8_t, 4> out;
  };
  const Case cases[] = {
      {{0.25F, 0.5F, 0.75F, 1}, {64, 128, 191, 255}},     // rounds to the nearest level
      {{0.2F, 0.1F, 0.25F, 0.5F}, {102, 51, 128, 128}},   // unpremultiplied
      {{0.2F, 0.4F, 0.6F, 0}, {0, 0, 0, 0}},              // no alpha: nothing
      {{0.2F, 0.4F, 0.6F, -0.5F}, {0, 0, 0, 0}},
      {{0.9F, 0.1F, 0.5F, 0.25F}, {255, 102, 255, 64}},   // colour beyond its alpha
      {{-0.1F, 0.5F, 0.5F, 2}, {0, 128, 128, 255}},       // alpha above 1, colour below 0
      {{0, 0, 0, 1e-30F}, {0, 0, 0, 0}},                  // too faint for a level
  };
  const std::array<float, 4> filler = {0.1F, 0.2F, 0.3F, 0.4F};
  const std::array<uint8_t, 4> filler_out = {64, 128, 191, 102};
  for (const Case& c : cases) {
    for (size_t n = 1; n <= 9; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::vector<float> row;
        for (size_t p = 0; p < n; ++p) {
          const auto& px = p == at ? c.in : filler;
          row.insert(row.end(), px.begin(), px.end());
        }
        std::vector<uint8_t> out(n * 4 + 4, 0xAB);
        premultiplied_to_rgba8(row.data(), out.data(), n);
        for (size_t p = 0; p < n; ++p) {
          const auto& want = p == at ? c.out : filler_out;
          for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(out[p * 4 + k], want[k])
                << "case at " << at << " of " << n << ", pixel " << p;
          }
        }
        EXPECT_EQ(out[n * 4], 0xAB) << "written past the row";
      }
    }
  }
}

#include "platform/draw/style.h"

TEST(Style, DrawsOnlyWithTheMasterSwitchAndAnEnabledEffect) {
  psdsplit::draw::LayerStyle style;
  EXPECT_FALSE(style.draws());
  style.strokes.emplace_back();
  EXPECT_TRUE(style.draws());
  style.strokes[0].enabled = false;
  EXPECT_FALSE(style.draws());
  style.strokes[0].enabled = true;
  style.master_switch = false;
  EXPECT_FALSE(style.draws());
}
