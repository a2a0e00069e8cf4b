#include <gtest/gtest.h>

#include <string>

#include "platform/draw/blend.h"

using psdsplit::draw::blend_colour;
using psdsplit::draw::blend_from_descriptor;
using psdsplit::draw::blend_from_key;
using psdsplit::draw::BlendMode;
using psdsplit::draw::composite_row;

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
