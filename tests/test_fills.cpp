// Gradient and pattern fill layers are drawn from their fills, like solid
// colour ones, where the writer left no pixels; layers with pixels, and
// documents the drawing does not serve, keep what they showed before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/document.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using namespace psdsplit::testing;

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 4;
  unsigned bytes = 1;
  std::vector<uint8_t> data;
  // A sample scaled to 0..255.
  double at(uint32_t x, uint32_t y, unsigned c) const {
    const size_t i = ((size_t{y} * width + x) * channels + c) * bytes;
    return bytes == 1 ? data[i] : ((data[i] << 8) | data[i + 1]) / 257.0;
  }
};

Pixels pull(const Element& e) {
  Pixels p;
  std::unique_ptr<RowSource> rows = e.render();
  if (!rows) return p;
  p.width = rows->info().width;
  p.height = rows->info().height;
  p.channels = rows->info().channels();
  p.bytes = rows->info().bit_depth / 8;
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* row = rows->next_row();
    p.data.insert(p.data.end(), row, row + rows->info().row_bytes());
  }
  return p;
}

const Element& named(const Document& doc, const std::string& name) {
  for (const Element* e : doc.elements()) {
    if (e->name() == name) return *e;
  }
  throw std::runtime_error("no element " + name);
}

// Black to white, left to right, with an opacity ramp from 100% to 50%.
DescValue black_to_white(const std::string& type = "Lnr ", double angle = 0) {
  const DescValue grad = d_two_stop_gradient({0, 0, 0}, {255, 255, 255}, 4096, 50);
  return d_obj("null", {{"Grad", grad}, {"Type", d_enum("GrdT", type)}, {"Angl", d_unit("#Ang", angle)}, {"Algn", d_bool(true)}});
}

LayerSpec& add_fill_layer(PsdBuilder& b, const std::string& name, std::vector<uint8_t> block) {
  LayerSpec l;
  l.name = name;
  l.unicode_name = name;
  l.extra_blocks = std::move(block);
  return b.add_layer(std::move(l));
}

TEST(Fills, GradientFillLayerIsDrawnOverTheCanvas) {
  for (const uint16_t depth : {8, 16}) {
    SCOPED_TRACE(depth);
    PsdBuilder b(64, 8, mode::kRgb, depth);
    add_fill_layer(b, "gradient", fill_block("GdFl", black_to_white()));
    const auto doc = open_document_bytes(b.build());
    const Element& e = named(*doc, "gradient");
    EXPECT_EQ(e.left(), 0);
    EXPECT_EQ(e.top(), 0);
    const Pixels p = pull(e);
    ASSERT_EQ(p.width, 64U);
    ASSERT_EQ(p.height, 8U);
    EXPECT_LT(p.at(0, 4, 0), 8);
    EXPECT_GT(p.at(63, 4, 0), 247);
    // Read at each pixel's left edge: column 32 lies half way.
    EXPECT_NEAR(p.at(32, 4, 0), 127.5, 1);
    EXPECT_GT(p.at(0, 4, 3), 250);                 // opaque at the start
    EXPECT_NEAR(p.at(63, 4, 3), 128, 6);           // half at the end
    for (uint32_t x = 1; x < 64; ++x) EXPECT_GE(p.at(x, 4, 0), p.at(x - 1, 4, 0)) << x;
    // Every row of a horizontal gradient is the same.
    EXPECT_EQ(p.at(20, 0, 1), p.at(20, 7, 1));
  }
}

TEST(Fills, GradientFillFollowsItsAngleAndVectorMask) {
  PsdBuilder b(32, 32);
  LayerSpec& l = add_fill_layer(b, "vertical", fill_block("GdFl", black_to_white("Lnr ", 90)));
  const std::vector<uint8_t> mask =
      vector_mask_block({PathShape{{{8, 8}, {24, 8}, {24, 24}, {8, 24}}}}, 32, 32);
  l.extra_blocks.insert(l.extra_blocks.end(), mask.begin(), mask.end());
  const auto doc = open_document_bytes(b.build());
  const Element& e = named(*doc, "vertical");
  // The fill layer's box is its vector mask's bounds.
  EXPECT_EQ(e.left(), 8);
  EXPECT_EQ(e.top(), 8);
  const Pixels p = pull(e);
  ASSERT_EQ(p.width, 16U);
  ASSERT_EQ(p.height, 16U);
  // 90 degrees runs upwards: the bottom row is the start (black).
  EXPECT_LT(p.at(8, 15, 0), p.at(8, 0, 0));
  EXPECT_EQ(p.at(2, 5, 0), p.at(13, 5, 0));
}

TEST(Fills, PatternFillTilesThePattern) {
  PsdBuilder b(6, 4);
  add_fill_layer(b, "pattern",
                 fill_block("PtFl", d_obj("null", {{"Ptrn", d_obj("Ptrn", {{"Idnt", d_text("p1")}})}})));
  b.global_block("Patt", pattern_data("p1", 2, 1, {255, 0, 0, 255, 0, 0, 255, 255}));
  const auto doc = open_document_bytes(b.build());
  const Pixels p = pull(named(*doc, "pattern"));
  ASSERT_EQ(p.width, 6U);
  for (uint32_t x = 0; x < 6; ++x) {
    const bool red = x % 2 == 0;
    EXPECT_EQ(p.at(x, 3, 0), red ? 255 : 0) << x;
    EXPECT_EQ(p.at(x, 3, 2), red ? 0 : 255) << x;
    EXPECT_EQ(p.at(x, 3, 3), 255);
  }
}

TEST(Fills, LeftAsBeforeWhereNotDrawn) {
  struct Case {
    const char* what;
    uint16_t mode;
    uint16_t depth;
    bool pixels;
    bool pattern_known;
  };
  const Case cases[] = {
      {"fill layer with the writer's pixels", mode::kRgb, 8, true, true},
      {"32-bit document", mode::kRgb, 32, false, true},
      {"CMYK document", mode::kCmyk, 8, false, true},
      {"pattern the document lacks", mode::kRgb, 8, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PsdBuilder b(8, 8, c.mode, c.depth);
    LayerSpec& g = c.pixels ? b.add_solid_layer("fill", 0, 0, 8, 8, 7) : add_fill_layer(b, "fill", {});
    g.extra_blocks = fill_block("PtFl", d_obj("null", {{"Ptrn", d_obj("Ptrn", {{"Idnt", d_text("p1")}})}}));
    if (c.pattern_known) b.global_block("Patt", pattern_data("p1", 1, 1, {255, 0, 0, 255}));
    const auto doc = open_document_bytes(b.build());
    std::unique_ptr<RowSource> rows = named(*doc, "fill").render();
    if (c.pixels) {
      ASSERT_NE(rows, nullptr);
      EXPECT_EQ(rows->next_row()[0], 7);  // the stored pixels
    } else {
      EXPECT_EQ(rows, nullptr);
    }
  }
}

}  // namespace
}  // namespace psdsplit
