// Layer styles, fills, global light and patterns read from small built
// documents: the values the drawing code gets, and damage that costs only
// the style.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/reader/psd_records.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using namespace psdsplit::testing;

// Big-endian, as PSD stores its integers: 75 becomes 0, 0, 0, 75.
std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// `more` must not be `out` itself, since a vector cannot insert a range of its own elements.
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The colour stops are listed last location first, so a reader that kept file order would fail the
// sorting check. Locations run from 0 to 4096 and midpoints and opacities are percentages: the
// opacity stop at 2048 with 40 percent must read as location 0.5 and opacity 0.4.
DescValue gradient(double smooth = 4096) {
  return d_obj("Grdn", {{"Nm  ", d_text("g")},
                        {"GrdF", d_enum("GrdF", "CstS")},
                        {"Intr", d_double(smooth)},
                        {"Clrs", d_list({d_obj("Clrt", {{"Clr ", d_rgb(255, 0, 0)},
                                                        {"Type", d_enum("Clry", "UsrS")},
                                                        {"Lctn", d_long(4096)},
                                                        {"Mdpn", d_long(30)}}),
                                         d_obj("Clrt", {{"Type", d_enum("Clry", "BckC")},
                                                        {"Lctn", d_long(0)},
                                                        {"Mdpn", d_long(50)}})})},
                        {"Trns", d_list({d_obj("TrnS", {{"Opct", d_unit("#Prc", 40)},
                                                        {"Lctn", d_long(2048)},
                                                        {"Mdpn", d_long(50)}})})}});
}

// Tests change items of this descriptor by position: item 0 is "enab" and item 8 is "blur". Add
// new items at the end, or those tests will alter the wrong value. The values differ from one
// another so that a mix-up of two keys shows. Only the second contour point has "Cnty"; the first
// shows what its absence means.
DescValue shadow() {
  return d_obj("DrSh", {{"enab", d_bool(true)},
                        {"Md  ", d_enum("BlnM", "Mltp")},
                        {"Clr ", d_rgb(0, 0, 255)},
                        {"Opct", d_unit("#Prc", 60)},
                        {"uglg", d_bool(false)},
                        {"lagl", d_unit("#Ang", 45)},
                        {"Dstn", d_unit("#Pxl", 7)},
                        {"Ckmt", d_unit("#Pxl", 20)},
                        {"blur", d_unit("#Pxl", 9)},
                        {"layerConceals", d_bool(false)},
                        {"TrnS", d_obj("ShpC", {{"Crv ", d_list({d_obj("CrPt", {{"Hrzn", d_double(0)}, {"Vrtc", d_double(255)}}),
                                                                 d_obj("CrPt", {{"Hrzn", d_double(255)}, {"Vrtc", d_double(0)}, {"Cnty", d_bool(false)}})})}})}});
}

// Colour, gradient and pattern are all present whatever `paint` says, so the reader has to choose
// by "PntT" and not by which items it finds. "Scl " is 50 percent here and belongs to the paint,
// unlike the item of the same key at the top of an effects descriptor.
DescValue stroke(const std::string& paint) {
  return d_obj("FrFX", {{"enab", d_bool(true)},
                        {"Styl", d_enum("FStl", "InsF")},
                        {"PntT", d_enum("FrFl", paint)},
                        {"Md  ", d_enum("BlnM", "Nrml")},
                        {"Opct", d_unit("#Prc", 100)},
                        {"Sz  ", d_unit("#Pxl", 4)},
                        {"Clr ", d_rgb(0, 255, 0)},
                        {"Grad", gradient()},
                        {"Type", d_enum("GrdT", "Rdl ")},
                        {"Ptrn", d_obj("Ptrn", {{"Nm  ", d_text("dots")}, {"Idnt", d_text("pat-1")}})},
                        {"Scl ", d_unit("#Prc", 50)}});
}

// A 2x1 pattern: red, then half-transparent green.
std::vector<uint8_t> pattern_block(const std::string& id) {
  // Pixels are given as interleaved RGBA bytes, four for each of the two pixels.
  return pattern_data(id, 2, 1, {255, 0, 0, 255, 0, 255, 0, 128});
}

// Goes from built bytes straight to the raw records with nothing rendered, so the tests see the
// values as they stand before any drawing.
RawDocument read(const PsdBuilder& b) { return read_document(memory_source(b.build())); }

// Follows one shadow and one gradient stroke from descriptor to drawing values. Percentages become
// fractions, colour bytes become 0 to 1, and lengths and angles keep their numbers.
TEST(StyleRead, EffectsDescriptorValues) {
  PsdBuilder b(20, 20);
  LayerSpec& l = b.add_solid_layer("fx", 2, 2, 10, 10, 200);
  append(l.extra_blocks, effects_block("lfx2", d_obj("null", {{"Scl ", d_unit("#Prc", 200)},
                                                              {"masterFXSwitch", d_bool(true)},
                                                              {"DrSh", shadow()},
                                                              {"FrFX", stroke("GrFl")}})));
  // Only the layer mask's flag is written. The vector mask's flag has no block, so the check below
  // that it is false covers the default.
  append(l.extra_blocks, tagged_block_bytes("lmgm", {1, 0, 0, 0}));
  // The global light comes from two image resources of the document, each one 32-bit integer: 1037
  // for the angle and 1049 for the altitude.
  b.image_resource(1037, be32(75)).image_resource(1049, be32(40));
  const RawDocument doc = read(b);
  EXPECT_EQ(doc.light.angle, 75);
  EXPECT_EQ(doc.light.altitude, 40);
  const auto& style = doc.layers.at(0).style;
  // The style is optional and is dereferenced below, so the test must stop here if it is missing;
  // the message then gives the reader's own reason.
  ASSERT_TRUE(style) << doc.layers[0].style_error;
  EXPECT_TRUE(style->draws());
  // 'Scl ' holds the resolution over 72 ppi, not a drawing scale.
  EXPECT_DOUBLE_EQ(style->scale, 1.0);
  EXPECT_TRUE(style->layer_mask_hides_effects);
  EXPECT_FALSE(style->vector_mask_hides_effects);
  ASSERT_EQ(style->drop_shadows.size(), 1U);
  const draw::Shadow& s = style->drop_shadows[0];
  EXPECT_EQ(s.mode, draw::BlendMode::Multiply);
  EXPECT_EQ(s.colour, (draw::Rgb{0, 0, 1}));
  EXPECT_DOUBLE_EQ(s.opacity, 0.6);
  // With the global light off, the shadow keeps its own angle of 45 and must not take the
  // document's 75.
  EXPECT_FALSE(s.use_global_light);
  EXPECT_DOUBLE_EQ(s.angle, 45);
  EXPECT_DOUBLE_EQ(s.distance, 7);
  // "Ckmt" is written with a pixel unit but holds a percentage: 20 gives a spread of 0.2.
  EXPECT_DOUBLE_EQ(s.spread, 0.2);
  EXPECT_DOUBLE_EQ(s.size, 9);
  EXPECT_FALSE(s.knocks_out);
  ASSERT_EQ(s.contour.points.size(), 2U);
  EXPECT_DOUBLE_EQ(s.contour.points[0].y, 255);
  // A point without "Cnty" is smooth; one where it is false is a corner.
  EXPECT_FALSE(s.contour.points[0].corner);
  EXPECT_TRUE(s.contour.points[1].corner);
  ASSERT_EQ(style->strokes.size(), 1U);
  const draw::Stroke& k = style->strokes[0];
  EXPECT_EQ(k.position, draw::StrokePosition::Inside);
  EXPECT_EQ(k.fill, draw::FillKind::Gradient);
  EXPECT_DOUBLE_EQ(k.size, 4);
  EXPECT_EQ(k.gradient.style, draw::GradientStyle::Radial);
  EXPECT_DOUBLE_EQ(k.gradient.scale, 0.5);
  // Stops come sorted by location; the background stop is white.
  const draw::Gradient& g = k.gradient.gradient;
  ASSERT_EQ(g.colours.size(), 2U);
  EXPECT_EQ(g.colours[0].colour, (draw::Rgb{1, 1, 1}));
  EXPECT_EQ(g.colours[1].colour, (draw::Rgb{1, 0, 0}));
  // The midpoint has to move with its stop: red was written first with 30 and comes second after
  // sorting.
  EXPECT_DOUBLE_EQ(g.colours[1].midpoint, 0.3);
  ASSERT_EQ(g.opacities.size(), 1U);
  EXPECT_DOUBLE_EQ(g.opacities[0].location, 0.5);
  EXPECT_DOUBLE_EQ(g.opacities[0].opacity, 0.4);
}

// Newer documents name a style's blend modes in full ("colorBurn"), older
// ones by four-character codes; both read as the same mode.
TEST(StyleRead, BlendModesByLongAndShortNames) {
  struct Case {
    const char* name;
    draw::BlendMode mode;
  };
  // An unknown name is not treated as damage: "nonsense" still gives a style with its overlay, and
  // the mode falls back to Normal.
  const Case cases[] = {
      {"multiply", draw::BlendMode::Multiply},     {"Mltp", draw::BlendMode::Multiply},
      {"colorBurn", draw::BlendMode::ColorBurn},   {"softLight", draw::BlendMode::SoftLight},
      {"difference", draw::BlendMode::Difference}, {"luminosity", draw::BlendMode::Luminosity},
      {"linearBurn", draw::BlendMode::LinearBurn}, {"nonsense", draw::BlendMode::Normal},
  };
  for (const Case& c : cases) {
    PsdBuilder b(20, 20);
    LayerSpec& l = b.add_solid_layer("fx", 2, 2, 10, 10, 200);
    append(l.extra_blocks,
           effects_block("lfx2", d_obj("null", {{"SoFi", d_obj("SoFi", {{"enab", d_bool(true)},
                                                                       {"Md  ", d_enum("BlnM", c.name)},
                                                                       {"Clr ", d_rgb(0, 0, 255)}})}})));
    const RawDocument doc = read(b);
    ASSERT_TRUE(doc.layers.at(0).style) << c.name;
    ASSERT_EQ(doc.layers[0].style->colour_overlays.size(), 1U);
    EXPECT_EQ(doc.layers[0].style->colour_overlays[0].mode, c.mode) << c.name;
  }
}

// The "lfx2" block holds one stroke and "lmfx" holds two. A result of two strokes shows that
// "lmfx" replaces the other block; merging them would give three.
TEST(StyleRead, SeveralInstancesComeFromLmfx) {
  PsdBuilder b(20, 20);
  LayerSpec& l = b.add_solid_layer("fx", 2, 2, 10, 10, 200);
  append(l.extra_blocks, effects_block("lfx2", d_obj("null", {{"FrFX", stroke("SClr")}})));
  append(l.extra_blocks,
         effects_block("lmfx", d_obj("null", {{"frameFXMulti", d_list({stroke("SClr"), stroke("SClr")})},
                                              {"dropShadowMulti", d_list({shadow()})}})));
  const RawDocument doc = read(b);
  ASSERT_TRUE(doc.layers[0].style);
  EXPECT_EQ(doc.layers[0].style->strokes.size(), 2U);
  EXPECT_EQ(doc.layers[0].style->drop_shadows.size(), 1U);
}

// A style that is switched off is still a style that was read: it is present and draws() is false.
// Damage is told apart by the style being absent.
TEST(StyleRead, MasterSwitchAndDisabledEffectsDrawNothing) {
  struct Case {
    const char* what;
    DescValue style;
  };
  // Item 0 of shadow() is "enab", so this copy differs from the working shadow in that flag alone.
  DescValue off = shadow();
  off.items[0].second = d_bool(false);
  const Case cases[] = {
      {"master switch off", d_obj("null", {{"masterFXSwitch", d_bool(false)}, {"DrSh", shadow()}})},
      {"every effect disabled", d_obj("null", {{"DrSh", off}})},
      {"no effects at all", d_obj("null", {{"Scl ", d_unit("#Prc", 100)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PsdBuilder b(20, 20);
    append(b.add_solid_layer("fx", 2, 2, 10, 10, 200).extra_blocks, effects_block("lfx2", c.style));
    const RawDocument doc = read(b);
    ASSERT_TRUE(doc.layers[0].style);
    EXPECT_FALSE(doc.layers[0].style->draws());
  }
}

// For a damaged block the reader must leave the style empty, record an error and still read the
// rest of the document.
TEST(StyleRead, DamageCostsTheStyleOnly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
  };
  std::vector<uint8_t> cut = effects_block("lfx2", d_obj("null", {{"DrSh", shadow()}}));
  // Keep the block's length honest but cut the descriptor short inside it.
  cut.resize(cut.size() - 40);
  // The block opens with a 4-byte signature, a 4-byte key and a 4-byte length, so the data starts
  // at byte 12 and the length sits at bytes 8 to 11, high byte first. A length of 300 would be
  // stored as 0, 0, 1, 44. With it corrected, the reader can still find the end of the block.
  const uint32_t length = static_cast<uint32_t>(cut.size() - 12);
  for (int i = 0; i < 4; ++i) cut[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  DescValue huge = shadow();
  // Item 8 is "blur". The number is finite and the descriptor is well formed, so only a check on
  // the range of the value can refuse it.
  huge.items[8].second = d_unit("#Pxl", 1e300);
  const Case cases[] = {
      {"descriptor cut short", cut},
      {"a size no style has", effects_block("lfx2", d_obj("null", {{"DrSh", huge}}))},
      {"unknown item type",
       [] {
         std::vector<uint8_t> data = be32(0);
         append(data, be32(16));
         append(data, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'n', 'u', 'l', 'l', 0, 0, 0, 1, 0, 0, 0, 0,
                       'D', 'r', 'S', 'h', 'Q', 'Q', 'Q', 'Q'});
         return tagged_block_bytes("lfx2", data);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PsdBuilder b(20, 20);
    b.add_solid_layer("fx", 2, 2, 10, 10, 200).extra_blocks = c.block;
    // A second layer behind the damaged one shows that the reader did not lose its place: its name
    // must still read correctly.
    b.add_solid_layer("after", 0, 0, 4, 4, 9);
    const RawDocument doc = read(b);
    ASSERT_EQ(doc.layers.size(), 2U);
    EXPECT_FALSE(doc.layers[0].style);
    EXPECT_FALSE(doc.layers[0].style_error.empty());
    EXPECT_EQ(doc.layers[1].pascal_name, "after");
  }
}

TEST(StyleRead, FillsAndTheirPatterns) {
  PsdBuilder b(20, 20);
  LayerSpec& g = b.add_layer(LayerSpec{});
  g.name = "gradient";
  // The offset is in percent and may be negative: 10 and -20 must read as 0.1 and -0.2.
  append(g.extra_blocks, fill_block("GdFl", d_obj("null", {{"Grad", gradient()},
                                                           {"Type", d_enum("GrdT", "Dmnd")},
                                                           {"Angl", d_unit("#Ang", -30)},
                                                           {"Rvrs", d_bool(true)},
                                                           {"gs99", d_enum("gradientInterpolationMethodType", "Perc")},
                                                           {"Ofst", d_obj("Pnt ", {{"Hrzn", d_unit("#Prc", 10)}, {"Vrtc", d_unit("#Prc", -20)}})}})));
  LayerSpec& p = b.add_layer(LayerSpec{});
  p.name = "pattern";
  append(p.extra_blocks, fill_block("PtFl", d_obj("null", {{"Ptrn", d_obj("Ptrn", {{"Idnt", d_text("pat-1")}})},
                                                           {"Scl ", d_unit("#Prc", 300)},
                                                           {"phase", d_obj("Pnt ", {{"Hrzn", d_double(3)}, {"Vrtc", d_double(4)}})}})));
  // The effects reference point: two doubles, x then y.
  std::vector<uint8_t> point;
  // The bits are copied to an integer and written from the high byte down, so the bytes come out
  // big-endian on any host. Both numbers are exact in binary, which lets the checks below use
  // plain equality.
  for (const double v : {-66.0, 82.5}) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    for (int i = 7; i >= 0; --i) point.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  append(p.extra_blocks, tagged_block_bytes("fxrp", point));
  // The unused pattern comes first, so the reader has to step over a whole pattern to reach the
  // one that the layer names.
  std::vector<uint8_t> patterns = pattern_block("unused");
  append(patterns, pattern_block("pat-1"));
  b.global_block("Patt", patterns);
  const RawDocument doc = read(b);
  ASSERT_TRUE(doc.layers[0].gradient_fill);
  const draw::GradientFill& gf = *doc.layers[0].gradient_fill;
  EXPECT_EQ(gf.style, draw::GradientStyle::Diamond);
  EXPECT_DOUBLE_EQ(gf.angle, -30);
  EXPECT_TRUE(gf.reverse);
  EXPECT_DOUBLE_EQ(gf.offset_x, 0.1);
  EXPECT_DOUBLE_EQ(gf.offset_y, -0.2);
  EXPECT_EQ(gf.gradient.method, draw::GradientMethod::Perceptual);
  EXPECT_EQ(doc.layers[1].effects_reference_x, -66.0);
  EXPECT_EQ(doc.layers[1].effects_reference_y, 82.5);
  // Each layer gets only the kind of fill its block holds; the gradient layer must not gain a
  // pattern.
  EXPECT_EQ(doc.layers[0].pattern_fill, std::nullopt);
  ASSERT_TRUE(doc.layers[1].pattern_fill);
  EXPECT_EQ(doc.layers[1].pattern_fill->pattern_id, "pat-1");
  EXPECT_DOUBLE_EQ(doc.layers[1].pattern_fill->scale, 3);
  EXPECT_DOUBLE_EQ(doc.layers[1].pattern_fill->phase_y, 4);
  // Only the pattern some layer uses is decoded.
  ASSERT_EQ(doc.patterns.size(), 1U);
  // Patterns are keyed by their id, the same text that the fill keeps in `pattern_id`.
  const draw::Pattern& pat = *doc.patterns.at("pat-1");
  EXPECT_EQ(pat.width, 2U);
  EXPECT_EQ(pat.height, 1U);
  // Two pixels of four floats each: index 5 is the second pixel's green and index 7 its alpha,
  // where 128/255 is about 0.502.
  ASSERT_EQ(pat.pixels.size(), 8U);
  EXPECT_FLOAT_EQ(pat.pixels[0], 1.0F);   // first pixel red
  EXPECT_FLOAT_EQ(pat.pixels[3], 1.0F);   // opaque
  EXPECT_FLOAT_EQ(pat.pixels[5], 1.0F);   // second pixel green
  EXPECT_NEAR(pat.pixels[7], 0.5F, 0.01); // half transparent
}

// The old effects records, read only when no descriptor form is present.
TEST(StyleRead, OldEffectsRecordsWhenAlone) {
  std::vector<uint8_t> data = {0, 0, 0, 2};  // version, two effects
  append(data, {'8', 'B', 'I', 'M', 'c', 'm', 'n', 'S', 0, 0, 0, 7, 0, 0, 0, 0, 1, 0, 0});
  append(data, {'8', 'B', 'I', 'M', 'd', 's', 'd', 'w'});
  // The record's length after this field: five 4-byte numbers (20), the colour (10), the blend
  // signature and key (8) and three single bytes, 41 in all. Change it along with the fields
  // below.
  append(data, be32(41));
  append(data, be32(0));                       // version
  append(data, be32(0x00048000));              // blur 4.5 (16.16)
  append(data, be32(0));                       // intensity
  // The angle is a whole number of degrees, unlike the blur and distance on either side, which
  // count in 65536ths.
  append(data, be32(90));                      // angle
  append(data, be32(0x00030000));              // distance 3
  // Two bytes of colour space, then four 16-bit components, of which 0xFFFF reads as 1.
  append(data, {0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});  // RGB red
  append(data, {'8', 'B', 'I', 'M', 'm', 'u', 'l', ' '});
  append(data, {1, 0, 191});                   // enabled, own angle, opacity
  // The same old records are read twice, first alone and then beside a descriptor that holds only
  // a stroke.
  for (const bool with_descriptor : {false, true}) {
    SCOPED_TRACE(with_descriptor ? "descriptor present" : "old records alone");
    PsdBuilder b(20, 20);
    LayerSpec& l = b.add_solid_layer("fx", 2, 2, 10, 10, 200);
    append(l.extra_blocks, tagged_block_bytes("lrFX", data));
    if (with_descriptor) append(l.extra_blocks, effects_block("lfx2", d_obj("null", {{"FrFX", stroke("SClr")}})));
    const RawDocument doc = read(b);
    ASSERT_TRUE(doc.layers[0].style);
    const draw::LayerStyle& style = *doc.layers[0].style;
    if (with_descriptor) {
      // The old shadow must vanish here: the old records are ignored as a whole, not used to fill
      // in effects that the descriptor lacks.
      EXPECT_TRUE(style.drop_shadows.empty());
      EXPECT_EQ(style.strokes.size(), 1U);
      continue;
    }
    ASSERT_EQ(style.drop_shadows.size(), 1U);
    const draw::Shadow& s = style.drop_shadows[0];
    EXPECT_DOUBLE_EQ(s.size, 4.5);
    EXPECT_DOUBLE_EQ(s.distance, 3);
    EXPECT_DOUBLE_EQ(s.angle, 90);
    EXPECT_FALSE(s.use_global_light);
    EXPECT_EQ(s.mode, draw::BlendMode::Multiply);
    EXPECT_EQ(s.colour, (draw::Rgb{1, 0, 0}));
    // Opacity is a byte here and not a percentage: 191/255 is about 0.749.
    EXPECT_NEAR(s.opacity, 0.75, 0.01);
  }
}

// Style colours in a greyscale document are reduced to one grey, repeated in the colour planes.
// The two overlays also show that instances keep the order of their list.
TEST(StyleRead, GreyDocumentsGetGrey) {
  PsdBuilder b(20, 20, mode::kGrayscale);
  LayerSpec& l = b.add_solid_layer("fx", 2, 2, 10, 10, 200);
  DescValue overlay = d_obj("SoFi", {{"enab", d_bool(true)}, {"Clr ", d_rgb(255, 0, 0)}});
  DescValue grey = d_obj("SoFi", {{"enab", d_bool(true)}, {"Clr ", d_obj("Grsc", {{"Gry ", d_double(25)}})}});
  append(l.extra_blocks, effects_block("lmfx", d_obj("null", {{"solidFillMulti", d_list({overlay, grey})}})));
  const RawDocument doc = read(b);
  ASSERT_TRUE(doc.layers[0].style);
  const auto& o = doc.layers[0].style->colour_overlays;
  ASSERT_EQ(o.size(), 2U);
  // Pure red becomes its luma weight, 0.299 of full white.
  EXPECT_NEAR(o[0].colour[0], 0.299, 1e-6);
  EXPECT_EQ(o[0].colour[0], o[0].colour[2]);
  // "Gry " counts ink and not light, so 25 percent reads as 1 - 0.25 = 0.75.
  EXPECT_NEAR(o[1].colour[1], 0.75, 1e-6);
}

}  // namespace
}  // namespace psdsplit
