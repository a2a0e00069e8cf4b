// A layer's image shows the layer as it contributes to the document:
// clipping, group opacity and masks, vector masks, mask density and
// feather, fill layers, GIMP's overlong RLE rows and grey layers in RGB
// documents, each on a small built document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/document.h"
#include "platform/error.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::ChannelSpec;
using testing::Compression;
using testing::LayerSpec;
using testing::MaskSpec;
using testing::PathShape;
using testing::PsdBuilder;

// An 8-bit RGBA image pulled whole from a rendering.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t left = 0;
  int64_t top = 0;
  std::vector<uint8_t> rgba;
  uint8_t alpha(uint32_t x, uint32_t y) const { return rgba[(size_t{y} * width + x) * 4 + 3]; }
  uint8_t colour(uint32_t x, uint32_t y, unsigned c) const {
    return rgba[(size_t{y} * width + x) * 4 + c];
  }
};

Image render(const Element& e) {
  std::unique_ptr<RowSource> rows = e.render();
  EXPECT_NE(rows, nullptr) << e.name();
  Image image;
  if (!rows) return image;
  EXPECT_EQ(rows->info().channels(), 4U);
  EXPECT_EQ(rows->info().bit_depth, 8U);
  image.width = rows->info().width;
  image.height = rows->info().height;
  image.left = e.left();
  image.top = e.top();
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = rows->next_row();
    image.rgba.insert(image.rgba.end(), row, row + rows->info().row_bytes());
  }
  return image;
}

const Element& named(const Document& doc, const std::string& name) {
  for (const Element* e : doc.elements()) {
    if (e->name() == name) return *e;
  }
  throw std::runtime_error("no element " + name);
}

// An opaque layer of one colour over (left, top, w, h), with a
// transparency channel made by `alpha(x, y)` in layer coordinates.
template <typename AlphaFn>
LayerSpec shaped_layer(const std::string& name, int32_t left, int32_t top, uint32_t w, uint32_t h,
                       uint8_t grey, AlphaFn alpha) {
  LayerSpec layer;
  layer.name = name;
  layer.box = {top, left, top + static_cast<int32_t>(h), left + static_cast<int32_t>(w)};
  for (int16_t c = 0; c < 3; ++c) {
    layer.channels.push_back({c, std::vector<uint8_t>(size_t{w} * h, grey), std::nullopt});
  }
  ChannelSpec a{-1, {}, std::nullopt};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) a.samples.push_back(alpha(x, y));
  }
  layer.channels.push_back(a);
  return layer;
}

LayerSpec opaque_layer(const std::string& name, int32_t left, int32_t top, uint32_t w,
                       uint32_t h, uint8_t grey = 200) {
  return shaped_layer(name, left, top, w, h, grey, [](uint32_t, uint32_t) { return 255; });
}

// --- Clipping ---------------------------------------------------------------

// The base: an 8x8 layer at (2, 2), opaque in its left half only. The
// clipped layer covers the whole 12x12 canvas.
struct ClipCase {
  const char* label;
  uint8_t base_opacity;
  uint8_t base_fill;
  bool base_mask_hides_top;  // a user mask hiding the base's top half
  // Expected alpha of the clipped layer at canvas points.
  uint8_t at_left_half;   // (3, 7)
  uint8_t at_right_half;  // (8, 7)
  uint8_t at_top_left;    // (3, 3)
  uint8_t outside_base;   // (0, 0)
};

TEST(Clipping, ClippedLayerTakesTheBaseAlphaWithItsMasksAndOpacity) {
  const ClipCase cases[] = {
      {"plain base", 255, 255, false, 255, 0, 255, 0},
      {"base at half opacity", 128, 255, false, 128, 0, 128, 0},
      // Fill opacity hides the base's own pixels, not the clipped ones.
      {"base at zero fill", 255, 0, false, 255, 0, 255, 0},
      {"base with a mask", 255, 255, true, 255, 0, 0, 0},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.label);
    PsdBuilder builder(12, 12);
    LayerSpec& base = builder.add_layer(shaped_layer(
        "base", 2, 2, 8, 8, 50, [](uint32_t x, uint32_t) { return x < 4 ? 255 : 0; }));
    base.opacity = c.base_opacity;
    base.fill_opacity = c.base_fill;
    if (c.base_mask_hides_top) {
      base.mask = MaskSpec{{6, 0, 12, 12}, 0, 0};  // rows 6.. shown, above hidden
      base.channels.push_back({-2, std::vector<uint8_t>(6 * 12, 255), std::nullopt});
    }
    builder.add_layer(opaque_layer("clipped", 0, 0, 12, 12)).clipping = 1;
    auto doc = open_document_bytes(builder.build());
    const Image clipped = render(named(*doc, "clipped"));
    EXPECT_EQ(clipped.alpha(3, 7), c.at_left_half);
    EXPECT_EQ(clipped.alpha(8, 7), c.at_right_half);
    EXPECT_EQ(clipped.alpha(3, 3), c.at_top_left);
    EXPECT_EQ(clipped.alpha(0, 0), c.outside_base);
    EXPECT_EQ(clipped.colour(3, 7, 0), 200);
    // The base itself is not clipped by anything.
    const Image b = render(named(*doc, "base"));
    EXPECT_EQ(b.alpha(0, 5), (255 * c.base_opacity * c.base_fill + 65025 / 2) / 65025);
  }
}

TEST(Clipping, EveryClippedLayerUsesTheNearestUnclippedLayerBelowInItsGroup) {
  PsdBuilder builder(4, 1);
  builder.add_layer(opaque_layer("outside base", 0, 0, 4, 1));
  builder.begin_group("g");
  // The bottom layer of a group has no base inside it: it shows whole.
  builder.add_layer(opaque_layer("first in group", 0, 0, 4, 1)).clipping = 1;
  builder.add_layer(shaped_layer("base", 0, 0, 4, 1, 9,
                                 [](uint32_t x, uint32_t) { return x == 1 ? 255 : 0; }));
  builder.add_layer(opaque_layer("clip 1", 0, 0, 4, 1)).clipping = 1;
  builder.add_layer(opaque_layer("clip 2", 0, 0, 4, 1)).clipping = 1;
  builder.end_group();
  auto doc = open_document_bytes(builder.build());
  for (const char* name : {"clip 1", "clip 2"}) {
    const Image image = render(named(*doc, name));
    EXPECT_EQ(image.alpha(0, 0), 0) << name;
    EXPECT_EQ(image.alpha(1, 0), 255) << name;
  }
  EXPECT_EQ(render(named(*doc, "first in group")).alpha(0, 0), 255);
}

TEST(Clipping, GroupAsBaseGivesItsMembersMergedAlpha) {
  PsdBuilder builder(4, 1);
  builder.begin_group("base group");
  builder.add_layer(shaped_layer("left", 0, 0, 4, 1, 1, [](uint32_t x, uint32_t) {
    return x == 0 ? 255 : x == 1 ? 128 : 0;
  }));
  builder.add_layer(shaped_layer("right", 0, 0, 4, 1, 1, [](uint32_t x, uint32_t) {
    return x == 1 ? 128 : x == 2 ? 255 : 0;
  }));
  LayerSpec& hidden = builder.add_layer(opaque_layer("hidden", 0, 0, 4, 1));
  hidden.set_hidden(true);
  builder.end_group().opacity = 128;
  builder.add_layer(opaque_layer("clipped", 0, 0, 4, 1)).clipping = 1;
  auto doc = open_document_bytes(builder.build());
  const Image image = render(named(*doc, "clipped"));
  EXPECT_EQ(image.alpha(0, 0), 128);
  // 128 over 128: 1 - (1 - 128/255)^2 of 255 is 191.7, at half opacity 96.
  EXPECT_EQ(image.alpha(1, 0), 96);
  EXPECT_EQ(image.alpha(2, 0), 128);
  EXPECT_EQ(image.alpha(3, 0), 0);
}

TEST(Clipping, BaseWithoutPixels) {
  // An adjustment layer covers the canvas as far as its mask lets it; an
  // empty pixel layer covers nothing.
  PsdBuilder builder(4, 1);
  LayerSpec adjustment;
  adjustment.name = "levels";
  adjustment.extra_blocks = {'8', 'B', 'I', 'M', 'l', 'e', 'v', 'l', 0, 0, 0, 2, 0, 2};
  adjustment.mask = MaskSpec{{0, 0, 1, 2}, 0, 0};  // the left half shows
  adjustment.channels.push_back({-2, {255, 255}, std::nullopt});
  builder.add_layer(adjustment);
  builder.add_layer(opaque_layer("over adjustment", 0, 0, 4, 1)).clipping = 1;
  LayerSpec empty;
  empty.name = "empty";
  builder.add_layer(empty);
  builder.add_layer(opaque_layer("over empty", 0, 0, 4, 1)).clipping = 1;
  auto doc = open_document_bytes(builder.build());
  const Image a = render(named(*doc, "over adjustment"));
  EXPECT_EQ(a.alpha(1, 0), 255);
  EXPECT_EQ(a.alpha(2, 0), 0);
  EXPECT_EQ(render(named(*doc, "over empty")).alpha(1, 0), 0);
}

// --- Groups -----------------------------------------------------------------

TEST(Groups, OpacityFillAndMasksMultiplyIntoEveryMember) {
  PsdBuilder builder(4, 2);
  builder.begin_group("outer");
  builder.begin_group("half");
  builder.add_layer(opaque_layer("a", 0, 0, 4, 2));
  builder.add_layer(shaped_layer("b", 0, 0, 4, 2, 10, [](uint32_t, uint32_t) { return 128; }));
  LayerSpec& half = builder.end_group();
  half.opacity = 128;
  LayerSpec& outer = builder.end_group();
  outer.fill_opacity = 128;
  // The outer group's mask hides the right half of the canvas.
  outer.mask = MaskSpec{{0, 0, 2, 2}, 0, 0};
  outer.channels.push_back({-2, std::vector<uint8_t>(4, 255), std::nullopt});
  builder.add_layer(opaque_layer("top level", 0, 0, 4, 2));
  auto doc = open_document_bytes(builder.build());

  const Image a = render(named(*doc, "a"));
  EXPECT_EQ(a.alpha(0, 0), 64);  // 255 * 128/255 * 128/255, rounded
  EXPECT_EQ(a.alpha(3, 1), 0);
  const Image b = render(named(*doc, "b"));
  EXPECT_EQ(b.alpha(1, 1), 32);
  EXPECT_EQ(b.alpha(2, 0), 0);
  EXPECT_EQ(render(named(*doc, "top level")).alpha(3, 1), 255);
}

TEST(Groups, HiddenLayersAndGroupsRenderTheSameWay) {
  PsdBuilder builder(2, 1);
  builder.begin_group("g");
  builder.add_layer(opaque_layer("hidden", 0, 0, 2, 1)).set_hidden(true);
  LayerSpec& g = builder.end_group();
  g.opacity = 51;
  g.set_hidden(true);
  auto doc = open_document_bytes(builder.build());
  const Element& hidden = named(*doc, "hidden");
  EXPECT_FALSE(hidden.visible());
  EXPECT_EQ(render(hidden).alpha(1, 0), 51);
}

// --- Vector masks -------------------------------------------------------------

// A 16x16 opaque layer under a vector mask of the triangle (0,0), (16,0),
// (0,16): pixels with x + y <= 14 lie inside, x + y >= 16 outside, and the
// hypotenuse halves the pixels between.
struct VectorCase {
  const char* label;
  uint32_t flags;
  std::vector<PathShape> shapes;
  bool starts_filled;
  int inside, on_edge, outside;  // expected alpha, -1 for "between 1 and 254"
};

TEST(VectorMask, TriangleIsRasterisedWithAntiAliasingAndItsFlags) {
  const PathShape triangle{{{0, 0}, {16, 0}, {0, 16}}, 1};
  const PathShape square{{{0, 0}, {16, 0}, {16, 16}, {0, 16}}, 1};
  PathShape subtract = triangle;
  subtract.operation = 2;
  PathShape exclude = triangle;
  exclude.operation = 0;
  // A later subpath of the same component, drawn the other way round:
  // a hole, as in a glyph or a custom shape.
  const PathShape hole{{{0, 0}, {0, 16}, {16, 0}}, 0xFFFF};
  PathShape lone = triangle;
  lone.operation = 0xFFFF;
  const VectorCase cases[] = {
      {"triangle", 0, {triangle}, false, 255, 128, 0},
      {"inverted", 1, {triangle}, false, 0, 128, 255},
      {"disabled", 4, {triangle}, false, 255, 255, 255},
      {"square minus triangle", 0, {square, subtract}, false, 0, 128, 255},
      {"square excluding triangle", 0, {square, exclude}, false, 0, 128, 255},
      {"all pixels minus triangle", 0, {subtract}, true, 0, 128, 255},
      {"square with a triangular hole", 0, {square, hole}, false, 0, 128, 255},
      {"component mark on the first subpath", 0, {lone}, false, 255, 128, 0},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.label);
    PsdBuilder builder(16, 16);
    LayerSpec& layer = builder.add_layer(opaque_layer("shape", 0, 0, 16, 16));
    layer.extra_blocks = testing::vector_mask_block(c.shapes, 16, 16, c.flags, c.starts_filled);
    auto doc = open_document_bytes(builder.build());
    const Image image = render(*doc->elements()[0]);
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        const int expected = x + y <= 14 ? c.inside : x + y == 15 ? c.on_edge : c.outside;
        ASSERT_NEAR(image.alpha(x, y), expected, 1) << x << "," << y;
      }
    }
  }
}

TEST(VectorMask, CoversLayerBoxesAwayFromTheOrigin) {
  // The mask is in canvas coordinates whatever the layer's box.
  PsdBuilder builder(20, 20);
  LayerSpec& layer = builder.add_layer(opaque_layer("offset", 5, 5, 10, 10));
  layer.extra_blocks = testing::vector_mask_block({{{{8, 0}, {20, 0}, {20, 20}, {8, 20}}, 1}}, 20, 20);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  EXPECT_EQ(image.alpha(2, 4), 0);    // canvas x 7
  EXPECT_EQ(image.alpha(3, 4), 255);  // canvas x 8
}

TEST(VectorMask, CoverageIsTheExactAreaAtFractionalEdges) {
  // A rectangle from (2.25, 1.5) to (5.75, 3) on an 8x4 canvas: each
  // pixel's alpha is the area of it the rectangle covers.
  PsdBuilder builder(8, 4);
  LayerSpec& layer = builder.add_layer(opaque_layer("l", 0, 0, 8, 4));
  layer.extra_blocks =
      testing::vector_mask_block({{{{2.25, 1.5}, {5.75, 1.5}, {5.75, 3}, {2.25, 3}}, 1}}, 8, 4);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  const double column[8] = {0, 0, 0.75, 1, 1, 0.75, 0, 0};
  const double row[4] = {0, 0.5, 1, 0};
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      ASSERT_NEAR(image.alpha(x, y), 255.0 * column[x] * row[y], 1.0) << x << "," << y;
    }
  }
}

TEST(VectorMask, CurvesAreFollowedToAHundredthOfAPixel) {
  // A circle of radius 10 from four cubic arcs (clockwise, as Photoshop
  // writes them): every pixel's alpha is the area of it the circle covers,
  // measured here by sampling. Straight pieces up to a tenth of a pixel
  // inside the curve were off by several levels at the edge.
  const double r = 10;
  const double k = 0.5522847498 * r;
  const PathShape circle{{{12, 2, -k, 0, k, 0},
                          {22, 12, 0, -k, 0, k},
                          {12, 22, k, 0, -k, 0},
                          {2, 12, 0, k, 0, -k}},
                         1};
  PsdBuilder builder(24, 24);
  LayerSpec& layer = builder.add_layer(opaque_layer("l", 0, 0, 24, 24));
  layer.extra_blocks = testing::vector_mask_block({circle}, 24, 24);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  constexpr int kSamples = 128;
  for (uint32_t y = 0; y < 24; ++y) {
    for (uint32_t x = 0; x < 24; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = x + (sx + 0.5) / kSamples - 12;
          const double py = y + (sy + 0.5) / kSamples - 12;
          inside += px * px + py * py <= r * r ? 1 : 0;
        }
      }
      const double area = static_cast<double>(inside) / (kSamples * kSamples);
      ASSERT_NEAR(image.alpha(x, y), 255.0 * area, 3.0) << x << "," << y;
    }
  }
}

TEST(VectorMask, ShapeLayerPixelsAreNotMaskedAgainByTheWritersRenderedMask) {
  // A shape layer as Photoshop writes it: a fill layer whose pixels are
  // already cut by its vector mask (an edge at x = 2.5, alpha 128 in
  // column 2), with the mask also rendered into a user mask flagged as
  // made from vector data. The edge keeps the pixels' alpha.
  PsdBuilder builder(6, 2);
  LayerSpec layer = shaped_layer("shape", 0, 0, 6, 2, 90, [](uint32_t x, uint32_t) {
    return x < 2 ? 255 : x == 2 ? 128 : 0;
  });
  layer.extra_blocks = testing::solid_colour_block(90, 90, 90);
  const auto vmsk = testing::vector_mask_block({{{{0, 0}, {2.5, 0}, {2.5, 2}, {0, 2}}, 1}}, 6, 2);
  layer.extra_blocks.insert(layer.extra_blocks.end(), vmsk.begin(), vmsk.end());
  layer.mask = MaskSpec{{0, 0, 2, 6}, 0, 0x08};
  layer.channels.push_back({-2, {255, 255, 128, 0, 0, 0, 255, 255, 128, 0, 0, 0}, std::nullopt});
  builder.add_layer(layer);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  for (uint32_t y = 0; y < 2; ++y) {
    EXPECT_EQ(image.alpha(1, y), 255);
    EXPECT_EQ(image.alpha(2, y), 128);
    EXPECT_EQ(image.alpha(3, y), 0);
  }
}

// --- Density and feather ------------------------------------------------------

TEST(MaskDensity, HalfDensityLetsHalfThroughWhatTheMaskHides) {
  struct Case {
    const char* label;
    bool vector;
  };
  for (const Case c : {Case{"user mask", false}, Case{"vector mask", true}}) {
    SCOPED_TRACE(c.label);
    PsdBuilder builder(4, 4);
    LayerSpec& layer = builder.add_layer(opaque_layer("l", 0, 0, 4, 4));
    if (c.vector) {
      // A mask around the left half only.
      layer.extra_blocks = testing::vector_mask_block({{{{0, 0}, {2, 0}, {2, 4}, {0, 4}}, 1}}, 4, 4);
      layer.mask = MaskSpec{{0, 0, 0, 0}, 255, 0x10};
      layer.mask_parameters = testing::mask_parameters(std::nullopt, std::nullopt, 128);
    } else {
      layer.mask = MaskSpec{{0, 0, 4, 2}, 255, 0x10};  // hides the left half
      layer.channels.push_back({-2, std::vector<uint8_t>(8, 0), std::nullopt});
      layer.mask_parameters = testing::mask_parameters(128, std::nullopt);
    }
    auto doc = open_document_bytes(builder.build());
    const Image image = render(*doc->elements()[0]);
    // 255 * (1 - 128/255) = 127
    EXPECT_EQ(image.alpha(c.vector ? 3 : 0, 1), 127);
    EXPECT_EQ(image.alpha(c.vector ? 0 : 3, 1), 255);
  }
}

TEST(MaskFeather, BlursTheMaskEdgeSymmetrically) {
  PsdBuilder builder(40, 3);
  LayerSpec& layer = builder.add_layer(opaque_layer("l", 0, 0, 40, 3));
  // Shown left of canvas x = 20, hidden right of it; the mask box reaches
  // well beyond the layer so that only that edge is blurred.
  layer.mask = MaskSpec{{-10, -20, 13, 40}, 0, 0x10};
  std::vector<uint8_t> mask;
  for (int y = 0; y < 23; ++y) {
    for (int x = -20; x < 40; ++x) mask.push_back(x < 20 ? 255 : 0);
  }
  layer.channels.push_back({-2, mask, std::nullopt});
  layer.mask_parameters = testing::mask_parameters(std::nullopt, 3.0);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      ASSERT_EQ(image.alpha(x, y), image.alpha(x, 0)) << x << "," << y;
      if (x > 0) {
        ASSERT_LE(image.alpha(x, y), image.alpha(x - 1, y)) << x;
      }
      ASSERT_NEAR(image.alpha(x, y) + image.alpha(39 - x, y), 255, 2) << x;
    }
  }
  EXPECT_EQ(image.alpha(8, 1), 255);
  EXPECT_GT(image.alpha(17, 1), 200);
  EXPECT_LT(image.alpha(17, 1), 255);
  EXPECT_EQ(image.alpha(31, 1), 0);
}

TEST(MaskFeather, EveryCompressionOfTheMaskGivesTheSameEdge) {
  // The feather reads the mask at rows a few radii apart; a mask box that
  // starts below the layer's top and ends above its bottom has those
  // readers start and finish outside it.
  std::vector<uint8_t> first;
  for (const auto c : {testing::Compression::Raw, testing::Compression::Rle,
                       testing::Compression::Zip, testing::Compression::ZipPredict}) {
    SCOPED_TRACE(static_cast<int>(c));
    PsdBuilder builder(30, 40);
    LayerSpec layer = opaque_layer("l", 0, 0, 30, 40);
    layer.compression = c;
    layer.mask = MaskSpec{{8, 2, 30, 26}, 0, 0x10};
    std::vector<uint8_t> mask;
    for (int y = 0; y < 22; ++y) {
      for (int x = 0; x < 24; ++x) mask.push_back((x * 7 + y * 13) % 5 == 0 ? 0 : 255);
    }
    layer.channels.push_back({-2, mask, std::nullopt});
    layer.mask_parameters = testing::mask_parameters(std::nullopt, 2.5);
    builder.add_layer(layer);
    auto doc = open_document_bytes(builder.build());
    const Image image = render(*doc->elements()[0]);
    if (first.empty()) {
      first = image.rgba;
      EXPECT_EQ(image.alpha(15, 0), 0);
      EXPECT_GT(image.alpha(15, 20), 100);
    } else {
      ASSERT_EQ(image.rgba, first);
    }
  }
}

TEST(MaskFeather, UniformMaskStaysUniform) {
  PsdBuilder builder(30, 30);
  LayerSpec& layer = builder.add_layer(opaque_layer("l", 5, 5, 20, 20));
  layer.mask = MaskSpec{{0, 0, 2, 2}, 255, 0x10};
  layer.channels.push_back({-2, std::vector<uint8_t>(4, 255), std::nullopt});
  layer.mask_parameters = testing::mask_parameters(std::nullopt, 50.0);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(image.alpha(x, y), 255) << x << "," << y;
  }
}

TEST(MaskFeather, RowsBeyondTheMaskBoxBlurAsTheSameRowsStored) {
  // The same mask twice: a box around its shape, the default colour
  // beyond it, and a box far wider with that colour stored. Rows beyond
  // the first box are passed over as one value; they must blur exactly
  // as the stored ones, density included, on either side of the shape.
  std::vector<uint8_t> first;
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "default colour");
    PsdBuilder builder(14, 44);
    LayerSpec& layer = builder.add_layer(opaque_layer("l", 0, 0, 14, 44));
    const int top = stored ? -30 : 18;
    const int left = stored ? -30 : 4;
    const int bottom = stored ? 74 : 26;
    const int right = stored ? 44 : 10;
    layer.mask = MaskSpec{{top, left, bottom, right}, 0, 0x10};
    std::vector<uint8_t> mask;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        const bool shape = y >= 18 && y < 26 && x >= 4 && x < 10;
        mask.push_back(shape ? static_cast<uint8_t>(155 + 10 * (x - 4)) : 0);
      }
    }
    layer.channels.push_back({-2, mask, std::nullopt});
    layer.mask_parameters = testing::mask_parameters(200, 5.0);
    auto doc = open_document_bytes(builder.build());
    const Image image = render(*doc->elements()[0]);
    if (first.empty()) {
      first = image.rgba;
      EXPECT_GT(image.alpha(7, 22), image.alpha(7, 2));
      EXPECT_GT(image.alpha(7, 2), 0);  // density lets some through
    } else {
      ASSERT_EQ(image.rgba, first);
    }
  }
}

// --- Fill layers ----------------------------------------------------------------

TEST(FillLayer, SolidColourFillsItsVectorMaskOrTheCanvas) {
  PsdBuilder builder(10, 8);
  LayerSpec fill;
  fill.name = "canvas fill";
  fill.extra_blocks = testing::solid_colour_block(255, 128, 0);
  builder.add_layer(fill);
  LayerSpec shaped;
  shaped.name = "shaped fill";
  shaped.opacity = 128;
  shaped.extra_blocks = testing::solid_colour_block(0, 0, 255);
  const auto mask = testing::vector_mask_block({{{{2, 1}, {6, 1}, {6, 5}, {2, 5}}, 1}}, 10, 8);
  shaped.extra_blocks.insert(shaped.extra_blocks.end(), mask.begin(), mask.end());
  builder.add_layer(shaped);
  auto doc = open_document_bytes(builder.build());

  const Image whole = render(named(*doc, "canvas fill"));
  EXPECT_EQ(whole.width, 10U);
  EXPECT_EQ(whole.height, 8U);
  EXPECT_EQ(whole.left, 0);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 10; ++x) {
      ASSERT_EQ(whole.colour(x, y, 0), 255);
      ASSERT_EQ(whole.colour(x, y, 1), 128);
      ASSERT_EQ(whole.colour(x, y, 2), 0);
      ASSERT_EQ(whole.alpha(x, y), 255);
    }
  }
  const Image box = render(named(*doc, "shaped fill"));
  EXPECT_EQ(box.left, 2);
  EXPECT_EQ(box.top, 1);
  EXPECT_EQ(box.width, 4U);
  EXPECT_EQ(box.height, 4U);
  EXPECT_EQ(box.colour(1, 1, 2), 255);
  EXPECT_EQ(box.alpha(1, 1), 128);
}

TEST(FillLayer, FeatheredShapeIsDrawnFromItsFillNotItsStoredPixels) {
  // A shape layer as Photoshop writes it: pixels holding the square
  // (5,5)-(15,15) unfeathered. Its vector mask's feather spreads the
  // shape past those pixels. The colour comes from a fill block or from
  // the shape's own fill record.
  for (const bool shape_record : {false, true}) {
    SCOPED_TRACE(shape_record ? "vscg" : "SoCo");
    PsdBuilder builder(20, 20);
    LayerSpec layer = opaque_layer("shape", 5, 5, 10, 10, 0);
    std::vector<uint8_t> fill = testing::solid_colour_block(0, 0, 255);
    if (shape_record) {
      // "8BIM" "vscg" length, then the fill's kind and the fill's data.
      const std::vector<uint8_t> data(fill.begin() + 12, fill.end());
      const uint32_t length = static_cast<uint32_t>(data.size() + 4);
      fill = {'8', 'B', 'I', 'M', 'v', 's', 'c', 'g', static_cast<uint8_t>(length >> 24),
              static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
              static_cast<uint8_t>(length), 'S', 'o', 'C', 'o'};
      fill.insert(fill.end(), data.begin(), data.end());
    }
    layer.extra_blocks = fill;
    const auto vmsk =
        testing::vector_mask_block({{{{5, 5}, {15, 5}, {15, 15}, {5, 15}}, 1}}, 20, 20);
    layer.extra_blocks.insert(layer.extra_blocks.end(), vmsk.begin(), vmsk.end());
    layer.mask = MaskSpec{{0, 0, 0, 0}, 0, 0x10};
    layer.mask_parameters = testing::mask_parameters(std::nullopt, std::nullopt, std::nullopt, 2.0);
    builder.add_layer(layer);
    auto doc = open_document_bytes(builder.build());
    const Image image = render(*doc->elements()[0]);
    ASSERT_LT(image.left, 4);
    ASSERT_LT(image.top, 4);
    const auto at = [&](int64_t x, int64_t y) {
      return image.alpha(static_cast<uint32_t>(x - image.left), static_cast<uint32_t>(y - image.top));
    };
    EXPECT_EQ(at(10, 10), 255);
    EXPECT_EQ(image.colour(static_cast<uint32_t>(10 - image.left),
                           static_cast<uint32_t>(10 - image.top), 2),
              255);
    EXPECT_GT(at(4, 10), 10);  // outside the stored pixels
    EXPECT_GT(at(5, 10), 128);
    EXPECT_NEAR(at(4, 10) + at(5, 10), 255, 4);  // symmetric about the side
    EXPECT_EQ(at(10, 4), at(4, 10));
  }
}

TEST(FillLayer, ShapeBelowFullDensityShowsItsFillOutsideThePathOverTheCanvas) {
  // A shape layer with pixels that hold the square (5,5)-(15,15) only; its
  // vector mask's density 204 lets a fifth of the fill through everywhere
  // outside the path, as Photoshop's composite shows.
  PsdBuilder builder(20, 20);
  LayerSpec layer = opaque_layer("shape", 5, 5, 10, 10, 0);
  layer.extra_blocks = testing::solid_colour_block(0, 0, 255);
  const auto vmsk = testing::vector_mask_block({{{{5, 5}, {15, 5}, {15, 15}, {5, 15}}, 1}}, 20, 20);
  layer.extra_blocks.insert(layer.extra_blocks.end(), vmsk.begin(), vmsk.end());
  layer.mask = MaskSpec{{0, 0, 0, 0}, 0, 0x10};
  layer.mask_parameters = testing::mask_parameters(std::nullopt, std::nullopt, 204);
  builder.add_layer(layer);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  ASSERT_EQ(image.left, 0);
  ASSERT_EQ(image.top, 0);
  ASSERT_EQ(image.width, 20U);
  ASSERT_EQ(image.height, 20U);
  for (const auto& [x, y, alpha] : {std::tuple{10U, 10U, 255}, std::tuple{0U, 0U, 51},
                                    std::tuple{19U, 10U, 51}, std::tuple{10U, 4U, 51}}) {
    EXPECT_EQ(image.alpha(x, y), alpha) << x << "," << y;
    EXPECT_EQ(image.colour(x, y, 2), 255) << x << "," << y;
  }
}

// --- GIMP's overlong RLE rows ------------------------------------------------------

// A channel whose RLE rows each decode to `extra[y]` bytes more than the
// width, the first `width` bytes being `value`.
std::vector<uint8_t> overlong_rle(uint32_t width, const std::vector<uint32_t>& extra,
                                  uint8_t value) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t e : extra) {
    std::vector<uint8_t> row(width, value);
    row.resize(width + e, 0x77);
    rows.push_back(PsdBuilder::packbits(row.data(), row.size()));
  }
  std::vector<uint8_t> data = {0, 1};
  for (const auto& r : rows) {
    data.push_back(static_cast<uint8_t>(r.size() >> 8));
    data.push_back(static_cast<uint8_t>(r.size()));
  }
  for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
  return data;
}

TEST(GimpOverflow, RowsOverrunningAlikeAreCutAtTheWidth) {
  struct Case {
    const char* label;
    std::vector<uint32_t> extra;
    bool readable;
  };
  const Case cases[] = {
      {"every row two bytes long", {2, 2, 2}, true},
      {"one row long", {0, 2, 0}, false},
      {"first row long, others not", {2, 0, 0}, false},
      {"rows long by different amounts", {2, 3, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PsdBuilder builder(5, 3);
    LayerSpec layer;
    layer.name = "gimp";
    layer.box = {0, 0, 3, 5};
    for (int16_t id = -1; id < 3; ++id) {
      ChannelSpec spec{id, {}, overlong_rle(5, c.extra, static_cast<uint8_t>(id == -1 ? 255 : 40 + id))};
      layer.channels.push_back(spec);
    }
    builder.add_layer(layer);
    auto doc = open_document_bytes(builder.build());
    if (c.readable) {
      const Image image = render(*doc->elements()[0]);
      for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
          ASSERT_EQ(image.colour(x, y, 0), 40);
          ASSERT_EQ(image.colour(x, y, 2), 42);
          ASSERT_EQ(image.alpha(x, y), 255);
        }
      }
    } else {
      EXPECT_THROW(
          {
            auto rows = doc->elements()[0]->render();
            for (uint32_t y = 0; y < 3; ++y) rows->next_row();
          },
          PixelError);
    }
  }
}

// --- Fewer colour channels than the mode ---------------------------------------------

TEST(GreyLayer, GreyAndAlphaInAnRgbDocumentRepeatsGreyInEveryPlane) {
  PsdBuilder builder(3, 1);
  LayerSpec layer;
  layer.name = "grey";
  layer.box = {0, 0, 1, 3};
  layer.channels.push_back({0, {0, 100, 255}, std::nullopt});
  layer.channels.push_back({-1, {255, 128, 0}, std::nullopt});
  builder.add_layer(layer);
  auto doc = open_document_bytes(builder.build());
  const Image image = render(*doc->elements()[0]);
  EXPECT_EQ(image.rgba, (std::vector<uint8_t>{0, 0, 0, 255, 100, 100, 100, 128, 255, 255, 255, 0}));
}

}  // namespace
}  // namespace psdsplit
