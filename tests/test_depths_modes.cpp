// Every depth and colour mode end to end: a document is built, exported by
// the program, and each PNG is decoded with libpng and compared with what
// the document holds.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "front/cli.h"
#include "support/png_read.h"
#include "support/process.h"
#include "support/psd_builder.h"
#include "support/lcms_profiles.h"

namespace psdsplit::testing {
namespace {

constexpr int kPngGreyAlpha = 4;
constexpr int kPngRgba = 6;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Sample `i` of a decoded PNG (row-major over every sample, alpha included).
uint32_t sample(const DecodedPng& png, size_t i) {
  return png.bit_depth == 16 ? be16(png.pixels.data() + 2 * i) : png.pixels[i];
}


// Real profiles of the right colour space, made by lcms on the spot so that
// no profile file has to ship with the tests.
const std::vector<uint8_t>& rgb_profile() {
  static const std::vector<uint8_t> bytes = save_profile(cmsCreate_sRGBProfile());
  return bytes;
}
const std::vector<uint8_t>& grey_profile() {
  static const std::vector<uint8_t> bytes = [] {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    std::vector<uint8_t> out = save_profile(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
    cmsFreeToneCurve(gamma);
    return out;
  }();
  return bytes;
}

// The layer's PNG after exporting `bytes` with the real program.
DecodedPng export_layer(const std::vector<uint8_t>& bytes, const std::string& layer) {
  TempDir dir;
  save_document(dir.file("in.psd"), bytes);
  const ProcessResult r = run_psdsplit({dir.file("in.psd"), "1", dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  return read_png_file(dir.file("out/result/" + layer + ".png"));
}

// 32-bit samples and what the PNG must hold for them: linear light through
// the sRGB curve, clamped, NaN as 0.
double srgb_code(double linear) {
  if (!(linear > 0.0)) return 0.0;
  if (linear >= 1.0) return 65535.0;
  const double v =
      linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return v * 65535.0;
}

// Sample value of colour plane `c` at pixel `i`: spreads over the whole
// range at 8 and 16 bits, and at 32 bits covers the straight and the power
// segment of the curve, out-of-range values and NaN.
float float_sample(unsigned c, size_t i) {
  static const float values[] = {0.0F,  1.0F,    0.5F,     0.0031308F, 0.001F, 0.18F,
                                 0.73F, -0.25F,  1.5F,     1e-8F,      0.0404482F,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(), 0.999F, 0.2140F};
  constexpr size_t n = sizeof(values) / sizeof(values[0]);
  return values[(i * 7 + c * 5) % n] * (i >= n ? 0.97F : 1.0F);
}
uint32_t int_sample(unsigned depth, unsigned c, size_t i) {
  const uint32_t max = depth == 8 ? 255 : 65535;
  return static_cast<uint32_t>((i * 2654435761U + c * 40503U) >> 7) % (max + 1);
}

struct DepthCase {
  unsigned depth;
  uint16_t mode;
  Compression compression;
  bool psb;
  LayerPlacement placement;
};

std::string describe(const DepthCase& c) {
  std::ostringstream s;
  s << c.depth << " bits, mode " << c.mode << ", compression " << static_cast<int>(c.compression)
    << (c.psb ? ", PSB" : ", PSD") << ", placement " << static_cast<int>(c.placement);
  return s.str();
}

std::vector<DepthCase> depth_cases() {
  std::vector<DepthCase> cases;
  for (const unsigned depth : {8U, 16U, 32U}) {
    for (const uint16_t m : {mode::kRgb, mode::kGrayscale}) {
      for (const Compression c :
           {Compression::Raw, Compression::Rle, Compression::Zip, Compression::ZipPredict}) {
        for (const bool psb : {false, true}) {
          // Photoshop puts the records of deep documents in a global block;
          // both places must read alike at every depth.
          const LayerPlacement deep = depth == 16 ? LayerPlacement::Lr16 : LayerPlacement::Lr32;
          const LayerPlacement placement =
              depth != 8 && psb == (c == Compression::Rle || c == Compression::ZipPredict)
                  ? deep
                  : LayerPlacement::LayerInfo;
          cases.push_back({depth, m, c, psb, placement});
        }
      }
    }
  }
  return cases;
}

// 8 and 16 bits arrive exactly, with the document's profile; 32 bits come
// out as 16-bit sRGB within one code value of the formula, alpha linear.
TEST(DepthsEndToEnd, EveryDepthCompressionAndContainerDecodesToKnownValues) {
  const uint32_t w = 37;  // odd, so that 16-bit rows and RLE runs end unevenly
  const uint32_t h = 3;
  const size_t count = size_t{w} * h;
  for (const DepthCase& tc : depth_cases()) {
    SCOPED_TRACE(describe(tc));
    const bool rgb = tc.mode == mode::kRgb;
    PsdBuilder b(w + 4, h + 2, tc.mode, static_cast<uint16_t>(tc.depth));
    b.version(tc.psb ? 2 : 1).placement(tc.placement);
    b.icc_profile(rgb ? rgb_profile() : grey_profile());
    LayerSpec layer;
    layer.name = "deep";
    layer.box = {1, 2, static_cast<int32_t>(1 + h), static_cast<int32_t>(2 + w)};
    layer.compression = tc.compression;
    const unsigned planes = rgb ? 3 : 1;
    for (unsigned c = 0; c <= planes; ++c) {  // plane `planes` is the transparency
      std::vector<uint8_t> plane;
      for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> bytes;
        if (tc.depth == 8) {
          bytes = {static_cast<uint8_t>(int_sample(8, c, i))};
        } else if (tc.depth == 16) {
          bytes = PsdBuilder::plane16({static_cast<uint16_t>(int_sample(16, c, i))});
        } else {
          bytes = PsdBuilder::plane32({float_sample(c, i)});
        }
        plane.insert(plane.end(), bytes.begin(), bytes.end());
      }
      const auto id = static_cast<int16_t>(c == planes ? -1 : static_cast<int>(c));
      layer.channels.push_back({id, plane, std::nullopt});
    }
    b.add_layer(layer);

    const DecodedPng png = export_layer(b.build(), "deep");
    ASSERT_EQ(png.width, w);
    ASSERT_EQ(png.height, h);
    EXPECT_EQ(png.colour_type, rgb ? kPngRgba : kPngGreyAlpha);
    EXPECT_EQ(png.bit_depth, tc.depth == 8 ? 8 : 16);
    EXPECT_TRUE(png.warnings.empty());
    if (tc.depth == 32) {
      // The document's profile describes linear values, not the re-encoded
      // ones, so it is replaced by the sRGB tag.
      EXPECT_TRUE(png.srgb);
      EXPECT_TRUE(png.icc_profile.empty());
    } else {
      EXPECT_FALSE(png.srgb);
      EXPECT_EQ(png.icc_profile, rgb ? rgb_profile() : grey_profile());
    }
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i) {
      for (unsigned c = 0; c <= planes; ++c) {
        const double got = sample(png, i * (planes + 1) + c);
        double want = 0;
        double tolerance = 0;
        if (tc.depth != 32) {
          want = int_sample(tc.depth, c, i);
        } else if (c == planes) {
          const float a = float_sample(c, i);
          want = a > 0.0F ? std::min(1.0, double{a}) * 65535.0 : 0.0;
          tolerance = 1.0;
        } else {
          want = srgb_code(float_sample(c, i));
          tolerance = 1.0;
        }
        if (std::abs(got - want) > tolerance) {
          if (++wrong <= 5) {
            ADD_FAILURE() << "pixel " << i << " plane " << c << ": " << got << ", want " << want;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0U);
  }
}

// A layer without a transparency channel is opaque: its samples arrive as
// stored, its alpha at the top of the scale.
TEST(DepthsEndToEnd, LayersWithoutTransparencyAreOpaque) {
  const uint32_t w = 37;
  const size_t count = w;
  for (const unsigned depth : {8U, 16U}) {
    SCOPED_TRACE(std::to_string(depth) + " bits");
    PsdBuilder b(w, 1, mode::kRgb, static_cast<uint16_t>(depth));
    LayerSpec layer;
    layer.name = "solid";
    layer.box = {0, 0, 1, static_cast<int32_t>(w)};
    for (unsigned c = 0; c < 3; ++c) {
      std::vector<uint8_t> plane;
      for (size_t i = 0; i < count; ++i) {
        const auto v = int_sample(depth, c, i);
        const std::vector<uint8_t> bytes =
            depth == 8 ? std::vector<uint8_t>{static_cast<uint8_t>(v)}
                       : PsdBuilder::plane16({static_cast<uint16_t>(v)});
        plane.insert(plane.end(), bytes.begin(), bytes.end());
      }
      layer.channels.push_back({static_cast<int16_t>(c), plane, std::nullopt});
    }
    b.add_layer(layer);
    const DecodedPng png = export_layer(b.build(), "solid");
    ASSERT_EQ(png.width, w);
    ASSERT_EQ(png.bit_depth, depth);
    for (size_t i = 0; i < count; ++i) {
      for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(sample(png, i * 4 + c), int_sample(depth, c, i));
      EXPECT_EQ(sample(png, i * 4 + 3), depth == 8 ? 255U : 65535U) << "pixel " << i;
    }
  }
}

// Without a profile nothing claims a colour space for RGB and grey: the
// samples are what the document holds, in whatever space its author used.
TEST(DepthsEndToEnd, NoProfileNoColourTag) {
  for (const uint16_t m : {mode::kRgb, mode::kGrayscale}) {
    for (const uint16_t depth : {8, 16}) {
      PsdBuilder b(4, 4, m, depth);
      b.add_solid_layer("plain", 0, 0, 4, 4, depth == 8 ? 200 : 51400);
      const DecodedPng png = export_layer(b.build(), "plain");
      EXPECT_TRUE(png.icc_profile.empty()) << m << " " << depth;
      EXPECT_FALSE(png.srgb) << m << " " << depth;
      EXPECT_EQ(sample(png, 0), depth == 8 ? 200U : 51400U);
    }
  }
}

// ---------------------------------------------------------------------------
// Converted colour modes.

const char* const kCmykProfilePath = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes(std::filesystem::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(n);
  return bytes;
}

// A known colour: the stored samples (8-bit scale; scaled by 257 at 16
// bits) and the expected output (8-bit scale; grey modes use only [0]).
struct Swatch {
  const char* what;
  std::vector<uint8_t> stored;
  std::array<int, 3> expected;
};

struct ModeCase {
  const char* name;
  uint16_t mode;
  uint16_t depth;
  bool cmyk_profile;
  std::vector<Swatch> swatches;
  int tolerance;  // in 8-bit code values, also at 16 bits
};

// Stored CMYK is 1 - ink: 255 is no ink.
std::vector<Swatch> ideal_ink_swatches() {
  return {{"paper", {255, 255, 255, 255}, {255, 255, 255}},
          {"black ink", {255, 255, 255, 0}, {0, 0, 0}},
          {"cyan", {0, 255, 255, 255}, {0, 255, 255}},
          {"magenta", {255, 0, 255, 255}, {255, 0, 255}},
          {"yellow", {255, 255, 0, 255}, {255, 255, 0}},
          {"half black", {255, 255, 255, 128}, {128, 128, 128}},
          {"half cyan, half black", {128, 255, 255, 128}, {64, 128, 128}}};
}

// Neutral Lab colours go to equal R, G and B whatever the white adaptation:
// Y = ((L + 16) / 116)^3 (above L = 8), then the sRGB curve. Saturated
// ones are Photoshop's Lab readings of sRGB's primaries (D50).
std::vector<Swatch> lab_swatches() {
  auto neutral = [](const char* what, uint8_t stored_l) {
    const double l = stored_l * 100.0 / 255.0;
    const double f = (l + 16.0) / 116.0;
    const double y = l > 8.0 ? f * f * f : l / 903.3;
    const int v = static_cast<int>(std::lround(srgb_code(y) * 255.0 / 65535.0));
    return Swatch{what, {stored_l, 128, 128}, {v, v, v}};
  };
  return {neutral("white", 255),
          neutral("black", 0),
          neutral("mid grey", 128),
          neutral("light grey", 200),
          {"sRGB red", {138, 128 + 81, 128 + 70}, {255, 0, 0}},
          {"sRGB blue", {75, 128 + 68, 128 - 112}, {0, 0, 255}}};
}

std::vector<ModeCase> mode_cases() {
  std::vector<ModeCase> cases;
  for (const uint16_t depth : {8, 16}) {
    // Ideal inks are a product of two stored samples: one code value.
    cases.push_back({"CMYK without profile", mode::kCmyk, depth, false, ideal_ink_swatches(), 1});
    // Neutrals exact to rounding; the primaries are known to whole Lab
    // units, which is a few code values in sRGB.
    cases.push_back({"Lab", mode::kLab, depth, false, lab_swatches(), 4});
    // Duotone's stored channel is the grey ramp; Multichannel shows its
    // first channel (the others hold other inks and are ignored).
    const std::vector<Swatch> grey = {{"white", {255, 17, 90}, {255}},
                                      {"black", {0, 255, 255}, {0}},
                                      {"mid grey", {128, 0, 3}, {128}}};
    cases.push_back({"Duotone", mode::kDuotone, depth, false, grey, 0});
    cases.push_back({"Multichannel", mode::kMultichannel, depth, false, grey, 0});
  }
  return cases;
}

unsigned planes_of(uint16_t m) {
  switch (m) {
    case mode::kCmyk:
      return 4;
    case mode::kLab:
    case mode::kRgb:
      return 3;
    case mode::kMultichannel:
      return 3;  // three inks; only the first is shown
    default:
      return 1;
  }
}

// One layer, one pixel per swatch, through the in-process program.
DecodedPng export_swatches(const ModeCase& mc, const std::vector<uint8_t>& profile,
                           uint8_t alpha) {
  const size_t n = mc.swatches.size();
  PsdBuilder b(static_cast<uint32_t>(n), 1, mc.mode, mc.depth);
  if (!profile.empty()) b.icc_profile(profile);
  LayerSpec layer;
  layer.name = "swatches";
  layer.box = {0, 0, 1, static_cast<int32_t>(n)};
  layer.compression = Compression::ZipPredict;
  const unsigned planes = planes_of(mc.mode);
  for (unsigned c = 0; c <= planes; ++c) {
    std::vector<uint16_t> values;
    for (const Swatch& s : mc.swatches) {
      const uint8_t v = c == planes ? alpha : (c < s.stored.size() ? s.stored[c] : 0);
      values.push_back(static_cast<uint16_t>(v * 257));
    }
    std::vector<uint8_t> plane;
    if (mc.depth == 16) {
      plane = PsdBuilder::plane16(values);
    } else {
      for (const uint16_t v : values) plane.push_back(static_cast<uint8_t>(v >> 8));
    }
    layer.channels.push_back({static_cast<int16_t>(c == planes ? -1 : static_cast<int>(c)),
                              plane, std::nullopt});
  }
  b.add_layer(layer);
  TempDir dir;
  save_document(dir.file("in.psd"), b.build());
  const std::string in = dir.file("in.psd");
  const std::string out = dir.file("out");
  const char* argv[] = {"psdsplit", in.c_str(), "1", out.c_str()};
  std::ostringstream out_text;
  std::ostringstream err_text;
  EXPECT_EQ(run_program(4, argv, out_text, err_text), 0) << err_text.str();
  return read_png_file(out + "/result/swatches.png");
}

// Known colours of every converted mode come out within the case's
// tolerance, alpha untouched, and the PNG says what it holds.
TEST(ColourModesEndToEnd, KnownColoursWithinTolerance) {
  for (const ModeCase& mc : mode_cases()) {
    SCOPED_TRACE(std::string(mc.name) + ", " + std::to_string(mc.depth) + " bits");
    const DecodedPng png = export_swatches(mc, {}, 201);
    const bool grey = mc.mode == mode::kDuotone || mc.mode == mode::kMultichannel;
    ASSERT_EQ(png.width, mc.swatches.size());
    EXPECT_EQ(png.colour_type, grey ? kPngGreyAlpha : kPngRgba);
    EXPECT_EQ(png.bit_depth, mc.depth);
    // Converted colour is sRGB and says so; grey modes carry no profile
    // (theirs describes inks, not the grey).
    EXPECT_EQ(png.srgb, !grey);
    EXPECT_TRUE(png.icc_profile.empty());
    const unsigned channels = grey ? 2 : 4;
    const double unit = mc.depth == 16 ? 257.0 : 1.0;
    for (size_t i = 0; i < mc.swatches.size(); ++i) {
      const Swatch& s = mc.swatches[i];
      for (unsigned c = 0; c + 1 < channels; ++c) {
        const double got = sample(png, i * channels + c) / unit;
        EXPECT_NEAR(got, s.expected[c], mc.tolerance + 0.5) << s.what << ", channel " << c;
      }
      EXPECT_EQ(sample(png, i * channels + channels - 1), static_cast<uint32_t>(201 * unit))
          << s.what;
    }
  }
}

// With a real CMYK profile the colours are the profile's: checked against
// an unoptimised lcms transform of the same intent, and for plausibility
// (paper is white, rich black is black, each ink has its hue).
TEST(ColourModesEndToEnd, CmykThroughTheDocumentsProfile) {
  if (!std::filesystem::exists(kCmykProfilePath)) {
    GTEST_SKIP() << "no CMYK profile on this machine";
  }
  const std::vector<uint8_t> profile = read_file(kCmykProfilePath);
  const std::vector<Swatch> swatches = {
      {"paper", {255, 255, 255, 255}, {}},   {"rich black", {0, 0, 0, 0}, {}},
      {"cyan", {0, 255, 255, 255}, {}},      {"magenta", {255, 0, 255, 255}, {}},
      {"yellow", {255, 255, 0, 255}, {}},    {"half black", {255, 255, 255, 128}, {}},
      {"skin", {220, 150, 120, 250}, {}}};
  cmsHPROFILE cmyk = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  ASSERT_NE(cmyk, nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM exact = cmsCreateTransform(cmyk, TYPE_CMYK_DBL, srgb, TYPE_RGB_DBL,
                                           INTENT_RELATIVE_COLORIMETRIC,
                                           cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE);
  ASSERT_NE(exact, nullptr);
  for (const uint16_t depth : {8, 16}) {
    ModeCase mc{"CMYK with profile", mode::kCmyk, depth, true, swatches, 2};
    const DecodedPng png = export_swatches(mc, profile, 255);
    SCOPED_TRACE(std::to_string(depth) + " bits");
    EXPECT_TRUE(png.srgb);
    EXPECT_TRUE(png.icc_profile.empty());
    ASSERT_EQ(png.colour_type, kPngRgba);
    ASSERT_EQ(png.bit_depth, depth);
    const double unit = depth == 16 ? 257.0 : 1.0;
    std::vector<std::array<double, 3>> got(swatches.size());
    for (size_t i = 0; i < swatches.size(); ++i) {
      // lcms's floating-point CMYK is ink percentages.
      double ink[4];
      for (int c = 0; c < 4; ++c) ink[c] = (255 - swatches[i].stored[c]) * 100.0 / 255.0;
      double rgb[3];
      cmsDoTransform(exact, ink, rgb, 1);
      for (unsigned c = 0; c < 3; ++c) {
        got[i][c] = sample(png, i * 4 + c) / unit;
        const double want = std::clamp(rgb[c], 0.0, 1.0) * 255.0;
        // The document's transform interpolates a precalculated grid; a
        // CMYK profile is itself a coarse table, two code values cover it.
        EXPECT_NEAR(got[i][c], want, 2.5) << swatches[i].what << ", channel " << c;
      }
    }
    for (unsigned c = 0; c < 3; ++c) {
      EXPECT_GE(got[0][c], 250) << "paper";
      EXPECT_LE(got[1][c], 5) << "rich black";
    }
    EXPECT_LT(got[2][0], 100);  // cyan: little red, blue above green
    EXPECT_GT(got[2][2], got[2][1]);
    EXPECT_LT(got[3][1], 100);  // magenta: little green, red above blue
    EXPECT_GT(got[3][0], got[3][2]);
    EXPECT_LT(got[4][2], 100);  // yellow: little blue, red and green high
    EXPECT_GT(got[4][0], 200);
    EXPECT_GT(got[4][1], 200);
    EXPECT_NEAR(got[5][0], got[5][1], 4);  // half black stays about neutral
    EXPECT_NEAR(got[5][1], got[5][2], 4);
  }
  cmsDeleteTransform(exact);
  cmsCloseProfile(srgb);
  cmsCloseProfile(cmyk);
}

// Modes and depths that cannot hold layers, or that are not supported, end
// the run with one line of diagnosis.
TEST(ColourModesEndToEnd, UnsupportedPairsAreRefusedWithOneLine) {
  const std::pair<uint16_t, uint16_t> refused[] = {{mode::kCmyk, 32}, {mode::kLab, 32}};
  for (const auto& [m, depth] : refused) {
    PsdBuilder b(2, 2, m, depth);
    b.add_solid_layer("x", 0, 0, 2, 2, 1000);
    TempDir dir;
    save_document(dir.file("in.psd"), b.build());
    const ProcessResult r = run_psdsplit({dir.file("in.psd"), "1", dir.file("out")});
    EXPECT_EQ(r.status, 1) << m;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("psdsplit: ", 0), 0U) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace psdsplit::testing
