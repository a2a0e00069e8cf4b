// How a layer's effects reach its image: the box grows to hold them and the
// layout places the grown box; opacity scales everything while fill opacity
// spares the stroke; a mask either shapes the content the effects are drawn
// from or, when it hides effects, cuts the result; documents and styles the
// drawing does not serve render exactly as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/document.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using namespace psdsplit::testing;

struct Pixels {
  int64_t left = 0;
  int64_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 4;
  unsigned bytes = 1;
  std::vector<uint8_t> data;
  // A sample at document position (x, y), scaled to 0..255; 0 outside.
  double at(int64_t x, int64_t y, unsigned c) const {
    x -= left;
    y -= top;
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const size_t i = ((size_t(y) * width + size_t(x)) * channels + c) * bytes;
    return bytes == 1 ? data[i] : ((data[i] << 8) | data[i + 1]) / 257.0;
  }
  double alpha(int64_t x, int64_t y) const { return at(x, y, channels - 1); }
};

Pixels pull(const Element& e) {
  Pixels p;
  p.left = e.left();
  p.top = e.top();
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

DescValue stroke(double size, bool enabled = true) {
  return d_obj("FrFX", {{"enab", d_bool(enabled)},
                        {"Styl", d_enum("FStl", "OutF")},
                        {"PntT", d_enum("FrFl", "SClr")},
                        {"Md  ", d_enum("BlnM", "Nrml")},
                        {"Opct", d_unit("#Prc", 100)},
                        {"Sz  ", d_unit("#Pxl", size)},
                        {"Clr ", d_rgb(255, 0, 0)}});
}

DescValue shadow_down(double distance) {
  return d_obj("DrSh", {{"enab", d_bool(true)},
                        {"Md  ", d_enum("BlnM", "Nrml")},
                        {"Clr ", d_rgb(0, 0, 0)},
                        {"Opct", d_unit("#Prc", 100)},
                        {"uglg", d_bool(false)},
                        {"lagl", d_unit("#Ang", 90)},
                        {"Dstn", d_unit("#Pxl", distance)},
                        {"Ckmt", d_unit("#Pxl", 100)},
                        {"blur", d_unit("#Pxl", 0)}});
}

std::vector<uint8_t> style_of(DescItems effects) {
  effects.insert(effects.begin(), {"masterFXSwitch", d_bool(true)});
  return effects_block("lfx2", d_obj("null", std::move(effects)));
}

void add_block(LayerSpec& l, const std::vector<uint8_t>& block) {
  l.extra_blocks.insert(l.extra_blocks.end(), block.begin(), block.end());
}

// A gradient overlay aligned with the layer, black at its left to white at
// its right, straight (no smoothing), opaque.
DescValue black_to_white_overlay() {
  const DescValue ramp = d_two_stop_gradient({0, 0, 0}, {255, 255, 255}, 0);
  return d_obj("GrFl", {{"enab", d_bool(true)},
                        {"Md  ", d_enum("BlnM", "Nrml")},
                        {"Opct", d_unit("#Prc", 100)},
                        {"Grad", ramp},
                        {"Angl", d_unit("#Ang", 0)},
                        {"Type", d_enum("GrdT", "Lnr ")},
                        {"Algn", d_bool(true)},
                        {"Scl ", d_unit("#Prc", 100)}});
}

TEST(EffectsWiring, TheBoxGrowsAndTheLayoutPlacesIt) {
  PsdBuilder b(60, 60);
  add_block(b.add_solid_layer("stroked", 20, 20, 10, 10, 200), style_of({{"FrFX", stroke(3)}}));
  add_block(b.add_solid_layer("shadowed", 5, 5, 10, 10, 200), style_of({{"DrSh", shadow_down(6)}}));
  b.add_solid_layer("plain", 40, 40, 4, 4, 200);
  const auto doc = open_document_bytes(b.build());
  const Pixels s = pull(named(*doc, "stroked"));
  // The box holds the 3-pixel stroke (and may keep a pixel of margin for
  // its soft edge), within reach of it.
  EXPECT_LE(s.left, 17);
  EXPECT_GE(s.left, 15);
  EXPECT_EQ(s.top, s.left);
  EXPECT_GE(s.left + int64_t{s.width}, 33);
  EXPECT_LE(s.left + int64_t{s.width}, 35);
  EXPECT_EQ(s.alpha(16, 25), 0);      // beyond the stroke
  EXPECT_EQ(s.at(18, 25, 0), 255);    // the stroke, red
  EXPECT_EQ(s.at(18, 25, 1), 0);
  EXPECT_EQ(s.alpha(18, 25), 255);
  EXPECT_EQ(s.at(25, 25, 0), 200);    // the layer itself
  const Pixels d = pull(named(*doc, "shadowed"));
  // The light comes from above: the shadow falls 6 pixels down; the box
  // keeps its top.
  EXPECT_EQ(d.top, 5);
  EXPECT_GE(int64_t{d.height} + d.top, 21);
  EXPECT_EQ(d.alpha(10, 19), 255);
  EXPECT_EQ(d.at(10, 19, 0), 0);      // black shadow below the layer
  const Element& plain = named(*doc, "plain");
  EXPECT_EQ(plain.left(), 40);
  EXPECT_EQ(pull(plain).width, 4U);
}

TEST(EffectsWiring, OpacityScalesEverythingFillOpacityOnlyTheLayer) {
  struct Case {
    const char* what;
    uint8_t opacity;
    uint8_t fill;
    double layer_alpha;
    double stroke_alpha;
  };
  const Case cases[] = {
      {"full", 255, 255, 255, 255},
      {"opacity half", 128, 255, 128, 128},
      {"fill none", 255, 0, 0, 255},
      {"both", 128, 128, 64, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PsdBuilder b(40, 40);
    LayerSpec& l = b.add_solid_layer("fx", 10, 10, 10, 10, 200);
    l.opacity = c.opacity;
    l.fill_opacity = c.fill;
    add_block(l, style_of({{"FrFX", stroke(2)}}));
    const auto doc = open_document_bytes(b.build());
    const Pixels p = pull(named(*doc, "fx"));
    EXPECT_NEAR(p.alpha(15, 15), c.layer_alpha, 1.5);
    EXPECT_NEAR(p.alpha(9, 15), c.stroke_alpha, 1.5);
  }
}

TEST(EffectsWiring, MaskShapesTheContentUnlessItHidesEffects) {
  for (const bool hides : {false, true}) {
    SCOPED_TRACE(hides ? "mask hides effects" : "mask shapes the content");
    PsdBuilder b(40, 40);
    LayerSpec& l = b.add_solid_layer("fx", 10, 10, 20, 10, 200);
    // A user mask showing only the left half of the layer.
    l.mask = MaskSpec{BuildBox{10, 10, 20, 30}, 0, 0};
    std::vector<uint8_t> mask(20 * 10, 0);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) mask[y * 20 + x] = 255;
    }
    l.channels.push_back(ChannelSpec{-2, mask, std::nullopt});
    add_block(l, style_of({{"FrFX", stroke(2)}}));
    if (hides) add_block(l, tagged_block_bytes("lmgm", {1, 0, 0, 0}));
    const auto doc = open_document_bytes(b.build());
    const Pixels p = pull(named(*doc, "fx"));
    EXPECT_EQ(p.alpha(15, 15), 255);     // the shown half
    EXPECT_EQ(p.alpha(25, 15), 0);       // the hidden half
    // Where the mask cuts the layer: a stroke along the cut when the mask
    // shapes the content, nothing when it cuts the result.
    EXPECT_EQ(p.alpha(21, 15), hides ? 0 : 255);
    // Beyond the hidden half's far edge the full layer's stroke is cut by
    // the mask in both cases.
    EXPECT_EQ(p.alpha(31, 15), 0);
  }
}

TEST(EffectsWiring, RendersAsBeforeWhereNotDrawn) {
  struct Case {
    const char* what;
    uint16_t mode;
    uint16_t depth;
    DescValue fx;
  };
  const Case cases[] = {
      {"disabled effect", mode::kRgb, 8, stroke(3, false)},
      {"32-bit document", mode::kRgb, 32, stroke(3)},
      {"CMYK document", mode::kCmyk, 8, stroke(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PsdBuilder plain(30, 30, c.mode, c.depth);
    LayerSpec& l = plain.add_solid_layer("fx", 10, 10, 5, 5, 100);
    l.opacity = 200;
    l.fill_opacity = 100;
    PsdBuilder styled = plain;
    add_block(styled.layers().back(), style_of({{"FrFX", c.fx}}));
    const auto a = open_document_bytes(plain.build());
    const auto z = open_document_bytes(styled.build());
    const Pixels pa = pull(named(*a, "fx"));
    const Pixels pz = pull(named(*z, "fx"));
    EXPECT_EQ(pz.left, pa.left);
    EXPECT_EQ(pz.width, pa.width);
    EXPECT_EQ(pz.data, pa.data);
  }
}

TEST(EffectsWiring, GreyAndSixteenBitDocumentsGetEffects) {
  for (const auto& [mode, depth] : {std::pair<uint16_t, uint16_t>{mode::kGrayscale, 8},
                                    {mode::kRgb, 16}}) {
    SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(depth));
    PsdBuilder b(30, 30, mode, depth);
    add_block(b.add_solid_layer("fx", 10, 10, 5, 5, depth == 8 ? 200 : 51400),
              style_of({{"FrFX", stroke(2)}}));
    const auto doc = open_document_bytes(b.build());
    const Pixels p = pull(named(*doc, "fx"));
    EXPECT_LE(p.left, 8);
    EXPECT_GE(p.left + int64_t{p.width}, 17);
    EXPECT_NEAR(p.alpha(9, 12), 255, 0.5);
    EXPECT_NEAR(p.at(12, 12, 0), 200, 0.5);
  }
}

// A clipped layer's effects stay inside its base, as its pixels do.
TEST(EffectsWiring, ClippedLayersEffectsStayInsideTheBase) {
  PsdBuilder b(40, 40);
  b.add_solid_layer("base", 10, 10, 10, 10, 50);
  LayerSpec& c = b.add_solid_layer("clipped", 12, 12, 4, 4, 200);
  c.clipping = 1;
  add_block(c, style_of({{"FrFX", stroke(4)}}));
  const auto doc = open_document_bytes(b.build());
  const Pixels p = pull(named(*doc, "clipped"));
  EXPECT_EQ(p.alpha(11, 14), 255);  // stroke inside the base
  EXPECT_EQ(p.alpha(9, 14), 0);     // stroke outside the base, clipped away
}

// Photoshop draws what a clipping base's style puts inside its shape over
// the layers clipped to it as well (when it blends them as a group, as
// it does unless told not to): an overlay covers them, an inside stroke
// runs over them. What lies outside the shape (a drop shadow) does not
// reach them, and a clipped layer in another mode keeps its pixels.
TEST(EffectsWiring, ClippingBaseEffectsInsideItsShapeCoverTheClippedLayers) {
  const DescValue half_blue = d_obj("SoFi", {{"enab", d_bool(true)},
                                             {"Md  ", d_enum("BlnM", "Nrml")},
                                             {"Opct", d_unit("#Prc", 50)},
                                             {"Clr ", d_rgb(0, 0, 255)}});
  DescValue inside = stroke(2);
  inside.items[1].second = d_enum("FStl", "InsF");
  PsdBuilder b(60, 60);
  add_block(b.add_solid_layer("overlaid", 10, 10, 20, 20, 50), style_of({{"SoFi", half_blue}}));
  b.add_solid_layer("under overlay", 5, 5, 20, 20, 200).clipping = 1;
  add_block(b.add_solid_layer("stroked", 35, 10, 20, 20, 50), style_of({{"FrFX", inside}}));
  b.add_solid_layer("under stroke", 35, 10, 20, 20, 200).clipping = 1;
  LayerSpec& multiplied = b.add_solid_layer("multiplied", 35, 10, 20, 20, 100);
  multiplied.clipping = 1;
  multiplied.blend_key = "mul ";
  add_block(b.add_solid_layer("shadowed", 10, 35, 20, 20, 50), style_of({{"DrSh", shadow_down(3)}}));
  b.add_solid_layer("under shadow", 10, 35, 20, 20, 200).clipping = 1;
  // A base that does not blend its clipped layers as a group keeps its
  // style beneath them.
  LayerSpec& apart = b.add_solid_layer("apart", 35, 35, 20, 20, 50);
  add_block(apart, style_of({{"SoFi", half_blue}}));
  add_block(apart, tagged_block_bytes("clbl", {0, 0, 0, 0}));
  b.add_solid_layer("under apart", 35, 35, 20, 20, 200).clipping = 1;
  const auto doc = open_document_bytes(b.build());

  const Pixels o = pull(named(*doc, "under overlay"));
  EXPECT_EQ(o.alpha(20, 20), 255);
  EXPECT_NEAR(o.at(20, 20, 0), 100, 2);  // half its grey, half blue
  EXPECT_NEAR(o.at(20, 20, 2), 227.5, 2);
  EXPECT_EQ(o.alpha(7, 7), 0);  // outside the base, cut as before
  const Pixels s = pull(named(*doc, "under stroke"));
  EXPECT_EQ(s.at(36, 20, 0), 255);  // the base's red stroke over it
  EXPECT_EQ(s.at(36, 20, 1), 0);
  EXPECT_EQ(s.alpha(36, 20), 255);
  EXPECT_EQ(s.at(45, 20, 1), 200);  // further in: its own grey
  EXPECT_EQ(pull(named(*doc, "multiplied")).at(36, 20, 1), 100);
  EXPECT_EQ(pull(named(*doc, "under shadow")).at(20, 45, 0), 200);
  EXPECT_EQ(pull(named(*doc, "under apart")).at(45, 45, 2), 200);
}

// A small layer clipped to a large styled base sees the base's effects as
// they fall over the whole base: its gradient spans the base, and its inner
// shadow darkens only the base's own edges.
TEST(EffectsWiring, ASmallClippedLayerSeesTheWholeBasesEffects) {
  DescValue inner = shadow_down(0);
  inner.items[7].second = d_unit("#Prc", 0);  // choke
  inner.items[8].second = d_unit("#Pxl", 4);  // blur
  PsdBuilder b(100, 20);
  add_block(b.add_solid_layer("base", 0, 0, 100, 20, 50),
            style_of({{"GrFl", black_to_white_overlay()}, {"IrSh", d_obj("IrSh", inner.items)}}));
  b.add_solid_layer("clipped", 70, 5, 10, 10, 200).clipping = 1;
  b.add_solid_layer("at the edge", 90, 5, 10, 10, 200).clipping = 1;
  const auto doc = open_document_bytes(b.build());
  const Pixels p = pull(named(*doc, "clipped"));
  EXPECT_NEAR(p.at(75, 10, 0), 255 * 75.5 / 100, 3);
  const Pixels e = pull(named(*doc, "at the edge"));
  EXPECT_NEAR(e.at(90, 10, 0), 255 * 90.5 / 100, 3);  // no edge of its own
  EXPECT_LT(e.at(99, 10, 0), e.at(95, 10, 0) - 20);  // the base's edge
}

// A shape's own stroke is part of its pixels, but Photoshop draws it over
// the layers clipped to the shape (their PNGs carry it) and over the
// shape's overlays. A dashed one is left as it was.
TEST(EffectsWiring, AShapesOwnStrokeLiesOverItsClippedLayers) {
  auto stroke_block = [](bool dashed) {
    return fill_block(
        "vstk",
        d_obj("strokeStyle",
              {{"strokeStyleVersion", d_long(2)},
               {"strokeEnabled", d_bool(true)},
               {"fillEnabled", d_bool(true)},
               {"strokeStyleLineWidth", d_unit("#Pnt", 1.5)},
               {"strokeStyleLineDashSet",
                d_list(dashed ? std::vector<DescValue>{d_unit("#Nne", 2)} : std::vector<DescValue>{})},
               {"strokeStyleLineAlignment", d_enum("strokeStyleLineAlignment", "strokeStyleAlignInside")},
               {"strokeStyleBlendMode", d_enum("BlnM", "normal")},
               {"strokeStyleOpacity", d_unit("#Prc", 100)},
               {"strokeStyleContent", d_obj("solidColorLayer", {{"Clr ", d_rgb(255, 0, 0)}})},
               {"strokeStyleResolution", d_double(144)}}));
  };
  PsdBuilder b(60, 60);
  for (const bool dashed : {false, true}) {
    const int32_t left = dashed ? 35 : 5;
    const double l = left, r = left + 20.0;
    LayerSpec& shape = b.add_solid_layer(dashed ? "dashed" : "solid", left, 10, 20, 20, 50);
    add_block(shape, vector_mask_block({PathShape{{{l, 10}, {r, 10}, {r, 30}, {l, 30}}}}, 60, 60));
    add_block(shape, stroke_block(dashed));
    b.add_solid_layer(dashed ? "over dashed" : "over solid", left, 10, 20, 20, 200).clipping = 1;
  }
  // Its overlays cover its fill, not its stroke.
  LayerSpec& overlaid = b.add_solid_layer("overlaid", 20, 35, 20, 20, 50);
  add_block(overlaid, vector_mask_block({PathShape{{{20, 35}, {40, 35}, {40, 55}, {20, 55}}}}, 60, 60));
  add_block(overlaid, stroke_block(false));
  add_block(overlaid, style_of({{"SoFi", d_obj("SoFi", {{"enab", d_bool(true)},
                                                         {"Md  ", d_enum("BlnM", "Nrml")},
                                                         {"Opct", d_unit("#Prc", 100)},
                                                         {"Clr ", d_rgb(0, 0, 255)}})}}));
  const auto doc = open_document_bytes(b.build());
  const Pixels o = pull(named(*doc, "overlaid"));
  EXPECT_EQ(o.at(21, 45, 0), 255);  // the stroke
  EXPECT_EQ(o.at(21, 45, 2), 0);
  EXPECT_EQ(o.at(30, 45, 0), 0);    // the fill under the overlay
  EXPECT_EQ(o.at(30, 45, 2), 255);
  // 1.5 points at 144 pixels an inch: 3 pixels, inside the path.
  const Pixels p = pull(named(*doc, "over solid"));
  for (const int x : {5, 7}) {
    EXPECT_EQ(p.at(x, 20, 0), 255) << x;
    EXPECT_EQ(p.at(x, 20, 1), 0) << x;
  }
  EXPECT_EQ(p.at(9, 20, 1), 200);
  EXPECT_EQ(p.at(15, 20, 1), 200);
  EXPECT_EQ(pull(named(*doc, "over dashed")).at(35, 20, 1), 200);
}

// Photoshop keeps a transparent pixel round a shape's path in the shape's
// pixels; its gradients aligned with the layer span the path's bounds, not
// that margin.
TEST(EffectsWiring, AShapesGradientsSpanItsPath) {
  PsdBuilder b(40, 40);
  for (const bool shape : {true, false}) {
    const char* name = shape ? "shape" : "pixels";
    // Pixels over (9,9)-(31,31), opaque inside (10,10)-(30,30).
    LayerSpec l;
    l.name = name;
    l.unicode_name = name;
    l.box = {9, 9, 31, 31};
    std::vector<uint8_t> alpha(22 * 22, 0);
    for (size_t y = 1; y < 21; ++y) std::fill_n(alpha.begin() + y * 22 + 1, 20, 255);
    for (int16_t c = 0; c < 3; ++c) l.channels.push_back({c, PsdBuilder::fill_plane(22 * 22, 8, 50), {}});
    l.channels.push_back({-1, alpha, {}});
    if (shape) {
      add_block(l, fill_block("SoCo", d_obj("null", {{"Clr ", d_rgb(50, 50, 50)}})));
      add_block(l, vector_mask_block({PathShape{{{10, 10}, {30, 10}, {30, 30}, {10, 30}}}}, 40, 40));
    }
    add_block(l, style_of({{"GrFl", black_to_white_overlay()}}));
    b.add_layer(std::move(l));
  }
  const auto doc = open_document_bytes(b.build());
  // The first column inside: a fortieth of the way along the path's 20
  // pixels, three twenty-seconds along the pixels' 22.
  EXPECT_NEAR(pull(named(*doc, "shape")).at(10, 20, 0), 255.0 / 40, 2);
  EXPECT_NEAR(pull(named(*doc, "shape")).at(29, 20, 0), 255.0 * 39 / 40, 2);
  EXPECT_NEAR(pull(named(*doc, "pixels")).at(10, 20, 0), 255.0 * 3 / 44, 2);
}

// A shadow in a mode other than normal blends with the picture beneath it.
// A consumer lays the PNG over that picture in normal mode, so over an
// opaque backdrop the PNG carries the blended colour at the shadow's alpha;
// over nothing it carries the shadow's own colour.
TEST(EffectsWiring, EffectModesBlendWithThePictureBeneath) {
  auto shadow = [](const std::string& mode, double opacity) {
    return d_obj("DrSh", {{"enab", d_bool(true)},
                          {"Md  ", d_enum("BlnM", mode)},
                          {"Clr ", d_rgb(255, 0, 0)},
                          {"Opct", d_unit("#Prc", opacity)},
                          {"uglg", d_bool(false)},
                          {"lagl", d_unit("#Ang", 90)},
                          {"Dstn", d_unit("#Pxl", 8)},
                          {"Ckmt", d_unit("#Pxl", 100)},
                          {"blur", d_unit("#Pxl", 0)}});
  };
  struct Case {
    const char* mode;
    double opacity;
    int64_t x;             // where the shadow falls, at row 24
    double red, green, blue, alpha;  // what the consumer's rebuild shows there, alpha of the PNG
  };
  // The white ground covers x < 40; difference of white and red is cyan.
  const Case cases[] = {
      {"Dfrn", 100, 25, 0, 255, 255, 255},      // blended with white
      {"Dfrn", 50, 25, 127.5, 255, 255, 127.5}, // half of the way there
      {"Nrml", 100, 25, 255, 0, 0, 255},        // normal: the shadow's colour
      {"Dfrn", 100, 50, 255, 0, 0, 255},        // over nothing: its own colour
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " at x " + std::to_string(c.x));
    PsdBuilder b(60, 60);
    b.add_solid_layer("ground", 0, 0, 40, 60, 255);
    add_block(b.add_solid_layer("cast", static_cast<int32_t>(c.x) - 5, 10, 10, 10, 200),
              style_of({{"DrSh", shadow(c.mode, c.opacity)}}));
    const auto doc = open_document_bytes(b.build());
    const Pixels p = pull(named(*doc, "cast"));
    const double a = p.alpha(c.x, 24);
    EXPECT_NEAR(a, c.alpha, 1);
    const double ground = c.x < 40 ? 255 : 0;
    const double want[3] = {c.red, c.green, c.blue};
    for (unsigned k = 0; k < 3; ++k) {
      // Normal over the ground, or the pixel itself over nothing.
      const double shown = ground > 0 ? ground + a / 255 * (p.at(c.x, 24, k) - ground)
                                      : p.at(c.x, 24, k);
      EXPECT_NEAR(shown, want[k], 1.5) << "plane " << k;
    }
    // Above the shadow's reach the layer itself is untouched.
    EXPECT_EQ(p.at(c.x, 12, 0), 200);
  }
}

// A stroke blends with what lies under the layer in its mode, as the
// shadows do; the layer's own pixels stay as they are.
TEST(EffectsWiring, StrokeModesBlendWithThePictureBeneath) {
  PsdBuilder b(60, 60);
  b.add_solid_layer("ground", 0, 0, 60, 60, 255);
  DescValue line = stroke(3);
  line.items[3].second = d_enum("BlnM", "Dfrn");
  add_block(b.add_solid_layer("stroked", 20, 20, 10, 10, 200), style_of({{"FrFX", line}}));
  const auto doc = open_document_bytes(b.build());
  const Pixels p = pull(named(*doc, "stroked"));
  EXPECT_EQ(p.alpha(18, 25), 255);
  EXPECT_NEAR(p.at(18, 25, 0), 0, 1);  // white less red: cyan
  EXPECT_NEAR(p.at(18, 25, 1), 255, 1);
  EXPECT_NEAR(p.at(18, 25, 2), 255, 1);
  EXPECT_EQ(p.at(25, 25, 0), 200);
  EXPECT_EQ(p.alpha(25, 25), 255);
}

// The interior effects do not depend on how much empty room the layer's
// box holds around its shape: a square drawn in a tight box and the same
// square in a box three times as wide get the same inner glow and bevel.
TEST(EffectsWiring, InteriorEffectsIgnoreTheRoomAroundTheShape) {
  auto square_in = [](LayerSpec& l, int32_t left, int32_t top, int32_t side, int32_t room) {
    l.box = BuildBox{top - room, left - room, top + side + room, left + side + room};
    const int32_t w = side + 2 * room;
    l.channels.clear();
    for (int16_t id : {int16_t{0}, int16_t{1}, int16_t{2}, int16_t{-1}}) {
      ChannelSpec c;
      c.id = id;
      for (int32_t y = 0; y < w; ++y) {
        for (int32_t x = 0; x < w; ++x) {
          const bool in = x >= room && x < room + side && y >= room && y < room + side;
          c.samples.push_back(in ? (id == -1 ? 255 : 90) : 0);
        }
      }
      l.channels.push_back(c);
    }
  };
  const DescValue glow = d_obj("IrGl", {{"enab", d_bool(true)},
                                        {"Md  ", d_enum("BlnM", "Nrml")},
                                        {"Clr ", d_rgb(255, 255, 0)},
                                        {"Opct", d_unit("#Prc", 100)},
                                        {"GlwT", d_enum("BETE", "SfBL")},
                                        {"Ckmt", d_unit("#Pxl", 0)},
                                        {"blur", d_unit("#Pxl", 18)},
                                        {"Inpr", d_unit("#Prc", 50)}});
  const DescValue bevel = d_obj("ebbl", {{"enab", d_bool(true)},
                                         {"bvlS", d_enum("BESl", "InrB")},
                                         {"bvlT", d_enum("bvlT", "SfBL")},
                                         {"srgR", d_unit("#Prc", 100)},
                                         {"blur", d_unit("#Pxl", 20)},
                                         {"uglg", d_bool(false)},
                                         {"lagl", d_unit("#Ang", 120)},
                                         {"Lald", d_unit("#Ang", 30)}});
  for (const char* kind : {"IrGl", "ebbl"}) {
    SCOPED_TRACE(kind);
    const DescValue& effect = std::string(kind) == "IrGl" ? glow : bevel;
    PsdBuilder b(120, 120);
    b.add_solid_layer("ground", 0, 0, 120, 120, 255);
    LayerSpec& tight = b.add_solid_layer("tight", 0, 0, 1, 1, 0);
    square_in(tight, 10, 10, 30, 0);
    add_block(tight, style_of({{kind, effect}}));
    LayerSpec& roomy = b.add_solid_layer("roomy", 0, 0, 1, 1, 0);
    square_in(roomy, 70, 70, 30, 30);
    add_block(roomy, style_of({{kind, effect}}));
    const auto doc = open_document_bytes(b.build());
    const Pixels t = pull(named(*doc, "tight"));
    const Pixels r = pull(named(*doc, "roomy"));
    double worst = 0;
    for (int64_t y = 0; y < 30; ++y) {
      for (int64_t x = 0; x < 30; ++x) {
        for (unsigned c = 0; c < 4; ++c) {
          worst = std::max(worst, std::abs(t.at(10 + x, 10 + y, c) - r.at(70 + x, 70 + y, c)));
        }
      }
    }
    EXPECT_LE(worst, 1.0);
    EXPECT_NE(t.at(10, 25, 2), 90);  // the effect shows at the edge
  }
}

// An inside stroke takes the place of the layer's pixels under it: at half
// opacity it shows half of what lies beneath the layer, not of the layer.
TEST(EffectsWiring, InsideStrokeTakesThePlaceOfTheLayer) {
  PsdBuilder b(60, 60);
  b.add_solid_layer("ground", 0, 0, 60, 60, 255);
  DescValue line = stroke(2);
  line.items[1].second = d_enum("FStl", "InsF");
  line.items[4].second = d_unit("#Prc", 50);
  add_block(b.add_solid_layer("stroked", 20, 20, 10, 10, 200), style_of({{"FrFX", line}}));
  const auto doc = open_document_bytes(b.build());
  const Pixels p = pull(named(*doc, "stroked"));
  EXPECT_EQ(p.left, 20);  // an inside stroke does not grow the box
  EXPECT_NEAR(p.alpha(20, 25), 127.5, 1);
  EXPECT_NEAR(p.at(20, 25, 0), 255, 1);  // the stroke's red alone
  EXPECT_NEAR(p.at(20, 25, 1), 0, 1);
  EXPECT_EQ(p.alpha(25, 25), 255);       // inside the stroke: the layer
  EXPECT_EQ(p.at(25, 25, 1), 200);
}

}  // namespace
}  // namespace psdsplit
