// Type layers' edges are mixed with the picture beneath as Photoshop
// blends text (gamma 1.45): the PNG carries the alpha at which a plain
// blend gives that mix over the picture beneath. Only there: other
// layers, and type layers the one alpha cannot say exactly, keep theirs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "platform/document.h"
#include "platform/draw/text_gamma.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::LayerSpec;
using testing::PsdBuilder;

// One row of pixels of one colour, alpha given per pixel.
LayerSpec row_layer(const std::string& name, std::array<uint8_t, 3> colour,
                    const std::vector<uint8_t>& alpha) {
  LayerSpec layer;
  layer.name = name;
  const auto w = static_cast<uint32_t>(alpha.size());
  layer.box = {0, 0, 1, static_cast<int32_t>(w)};
  for (int16_t i = 0; i < 3; ++i) {
    layer.channels.push_back({i, std::vector<uint8_t>(w, colour[static_cast<size_t>(i)]), std::nullopt});
  }
  layer.channels.push_back({-1, alpha, std::nullopt});
  return layer;
}

LayerSpec type_layer(std::array<uint8_t, 3> colour, const std::vector<uint8_t>& alpha) {
  LayerSpec layer = row_layer("text", colour, alpha);
  // The reader goes by the block's key; its text engine data is not read.
  layer.extra_blocks = testing::tagged_block_bytes("TySh", std::vector<uint8_t>(4, 0));
  return layer;
}

std::vector<int> alphas(const Document& doc) {
  std::vector<int> out;
  for (const Element* e : doc.elements()) {
    if (e->name() != "text") continue;
    std::unique_ptr<RowSource> rows = e->render();
    const uint8_t* row = rows->next_row();
    for (uint32_t x = 0; x < rows->info().width; ++x) out.push_back(row[4 * x + 3]);
  }
  return out;
}

const std::vector<uint8_t> kCoverage = {0, 64, 128, 192, 255};

// Black text on white: the mix is (1 - a)^(1/g) in every plane, so a plain
// blend needs 1 - (1 - a)^(1/g); white on black is the mirror, a^(1/g).
std::vector<int> expected(bool dark_on_light) {
  std::vector<int> out;
  for (uint8_t c : kCoverage) {
    const double a = c / 255.0;
    const double mixed = dark_on_light ? 1.0 - std::pow(1.0 - a, 1.0 / draw::kTextGamma)
                                       : std::pow(a, 1.0 / draw::kTextGamma);
    out.push_back(static_cast<int>(std::lround(mixed * 255.0)));
  }
  return out;
}

TEST(TextGamma, TypeLayerEdgesCarryTheMixOverThePictureBeneath) {
  const std::vector<int> plain(kCoverage.begin(), kCoverage.end());
  struct Case {
    const char* what;
    std::array<uint8_t, 3> ground;
    std::vector<uint8_t> ground_alpha;  // empty: no layer beneath
    LayerSpec text;
    std::vector<int> want;
  };
  LayerSpec faded = type_layer({0, 0, 0}, kCoverage);
  faded.opacity = 128;
  LayerSpec screened = type_layer({0, 0, 0}, kCoverage);
  screened.blend_key = "scrn";
  const std::vector<uint8_t> opaque(kCoverage.size(), 255);
  const std::vector<Case> cases = {
      {"black text on white", {255, 255, 255}, opaque, type_layer({0, 0, 0}, kCoverage),
       expected(true)},
      {"white text on black", {0, 0, 0}, opaque, type_layer({255, 255, 255}, kCoverage),
       expected(false)},
      {"no type block", {255, 255, 255}, opaque, row_layer("text", {0, 0, 0}, kCoverage), plain},
      {"over transparency", {255, 255, 255}, {}, type_layer({0, 0, 0}, kCoverage), plain},
      {"over a half transparent ground", {255, 255, 255}, std::vector<uint8_t>(5, 128),
       type_layer({0, 0, 0}, kCoverage), plain},
      {"text of the ground's colour", {0, 0, 0}, opaque, type_layer({0, 0, 0}, kCoverage), plain},
      {"not at full opacity", {255, 255, 255}, opaque, faded, {0, 32, 64, 96, 128}},
      {"not in normal mode", {255, 255, 255}, opaque, screened, plain},
  };
  for (const Case& c : cases) {
    PsdBuilder builder(5, 1);
    if (!c.ground_alpha.empty()) builder.add_layer(row_layer("ground", c.ground, c.ground_alpha));
    builder.add_layer(c.text);
    const std::unique_ptr<Document> doc = open_document_bytes(builder.build());
    EXPECT_EQ(alphas(*doc), c.want) << c.what;
  }
}

TEST(TextGamma, AlphaForColouredText) {
  // Where text and ground differ in one plane only, that plane's mix is
  // met exactly.
  const double colour[3] = {1.0, 0.2, 0.2};
  const double backdrop[3] = {0.0, 0.2, 0.2};
  EXPECT_NEAR(draw::text_gamma_alpha(colour, backdrop, 0.25, 3), std::pow(0.25, 1.0 / 1.45), 1e-9);
  // Full and no coverage stay as they are.
  EXPECT_EQ(draw::text_gamma_alpha(colour, backdrop, 0.0, 3), 0.0);
  EXPECT_EQ(draw::text_gamma_alpha(colour, backdrop, 1.0, 3), 1.0);
}

}  // namespace
}  // namespace psdsplit
