/*
 * Exercises the converters that make_row_converter hands out for a colour mode, a bit depth and an
 * ICC profile, by comparing converted rows with formulas, tables of known colours or lcms itself.
 * The tests lay out planar samples, with the high byte first where a sample is wider than a byte,
 * and run them through convert_row, which also watches the alpha slots; the exact CMYK comparison
 * calls the converter directly so that it can set whole rows beside those of lcms. What a
 * converter says of its output (colour type, depth, sRGB flag, kept profile) is checked alongside
 * the samples. The last test covers the modes and depths for which no converter may be made.
 */
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/colour/colour.h"
#include "platform/error.h"
#include "support/lcms_profiles.h"

namespace psdsplit {
namespace {

using testing::save_profile;

// Neither 0 nor 255, so a converter that cleared alpha or made it opaque would be noticed.
constexpr uint8_t kAlphaSentinel = 0xA5;

using Plane = std::vector<uint8_t>;

// High byte first: 0x8000 is appended as 80 then 00. get_be16 reads the same order back.
void put_be16(Plane& plane, uint16_t v) {
  plane.push_back(static_cast<uint8_t>(v >> 8));
  plane.push_back(static_cast<uint8_t>(v));
}

void put_be_float(Plane& plane, float f) {
  const auto bits = std::bit_cast<uint32_t>(f);
  for (int shift = 24; shift >= 0; shift -= 8) plane.push_back(static_cast<uint8_t>(bits >> shift));
}

uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Converts one row and checks that every alpha slot kept its sentinel.
// Returns the colour samples of each pixel, widened to unsigned.
std::vector<std::vector<unsigned>> convert_row(RowConverter& converter,
                                               const std::vector<Plane>& planes, uint32_t width) {
  // channels() counts alpha, which comes last in a pixel, so RGB at 16 bits takes 4 * 2 = 8 bytes
  // a pixel.
  const ImageInfo& info = converter.format();
  const size_t bytes = info.bit_depth / 8U;
  const size_t pixel = info.channels() * bytes;
  // An EXPECT, since gtest's ASSERT macros can only be used in functions that return void.
  EXPECT_EQ(planes.size(), converter.planes());
  std::vector<const uint8_t*> pointers;
  // The converter gets bare pointers without lengths, so the caller must give planes that hold at
  // least `width` samples of the input depth.
  for (const Plane& plane : planes) pointers.push_back(plane.data());
  // The fill covers the colour bytes as well, so samples the converter failed to write would come
  // back as the sentinel and not as a plausible zero.
  std::vector<uint8_t> out(width * pixel, kAlphaSentinel);
  converter.convert(pointers.data(), width, out.data());
  std::vector<std::vector<unsigned>> pixels(width);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = out.data() + x * pixel;
    // Stops one short of channels() to leave alpha out of the result.
    for (unsigned c = 0; c + 1 < info.channels(); ++c) {
      pixels[x].push_back(bytes == 1 ? p[c] : get_be16(p + c * 2));
    }
    // Looks at both bytes of a 16-bit alpha: in an RGB pixel of 8 bytes these are bytes 6 and 7.
    for (size_t b = 0; b < bytes; ++b) {
      EXPECT_EQ(p[(info.channels() - 1) * bytes + b], kAlphaSentinel) << "alpha overwritten at " << x;
    }
  }
  return pixels;
}


// Serves as the matching profile for RGB documents and as a valid but unsuitable one for grey and
// CMYK.
std::vector<uint8_t> srgb_icc() { return save_profile(cmsCreate_sRGBProfile()); }

std::vector<uint8_t> grey_icc() {
  // The curve stays the caller's after the profile has been built from it, so it has to be freed
  // here.
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  std::vector<uint8_t> bytes = save_profile(cmsCreateGrayProfile(cmsD50_xyY(), gamma));
  cmsFreeToneCurve(gamma);
  return bytes;
}

// ---------------------------------------------------------------------------
// Grey and RGB at 8 and 16 bits

struct CopyCase {
  // The test takes anything but Rgb as grey, with one plane and the grey profile.
  ColourMode mode;
  // Bits per sample, 8 or 16; the plane sizes and the reading of the expected values both depend
  // on it.
  unsigned depth;
};

// Empty, because it only ties the parameter type to the suite's name.
class CopyTest : public ::testing::TestWithParam<CopyCase> {};

// The profile must be passed on byte for byte. The srgb flag has to stay false even for RGB, where
// the profile is itself sRGB: the attached profile is what describes these samples.
TEST_P(CopyTest, SamplesArriveUnchangedWithTheDocumentProfile) {
  const CopyCase param = GetParam();
  const bool rgb = param.mode == ColourMode::Rgb;
  const std::vector<uint8_t> icc = rgb ? srgb_icc() : grey_icc();
  auto converter = make_row_converter(param.mode, param.depth, icc);
  EXPECT_EQ(converter->format().colour, rgb ? ColourType::Rgb : ColourType::Grey);
  EXPECT_EQ(converter->format().bit_depth, param.depth);
  EXPECT_EQ(converter->format().icc_profile, icc);
  EXPECT_FALSE(converter->format().srgb);
  ASSERT_EQ(converter->planes(), rgb ? 3U : 1U);

  // The seed differs between the four parameter sets (57 and 59 at 8 bits, 113 and 115 at 16), yet
  // is the same on every run, so a failure can be repeated.
  std::mt19937 random(param.depth * 7 + converter->planes());
  // One more than 256, so code that takes pixels in blocks of 2, 4, 8 or more is left with a
  // single one at the end of the row.
  const uint32_t width = 257;
  std::vector<Plane> planes(converter->planes());
  for (Plane& plane : planes) {
    for (uint32_t i = 0; i < width * (param.depth / 8); ++i) plane.push_back(static_cast<uint8_t>(random()));
  }
  const auto pixels = convert_row(*converter, planes, width);
  for (uint32_t x = 0; x < width; ++x) {
    for (unsigned c = 0; c < planes.size(); ++c) {
      // At 16 bits sample x starts at byte 2 * x of its plane.
      const unsigned expected = param.depth == 8 ? planes[c][x] : get_be16(&planes[c][x * 2]);
      ASSERT_EQ(pixels[x][c], expected) << "pixel " << x << " channel " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, CopyTest,
                         ::testing::Values(CopyCase{ColourMode::Grayscale, 8}, CopyCase{ColourMode::Rgb, 8},
                                           CopyCase{ColourMode::Grayscale, 16},
                                           CopyCase{ColourMode::Rgb, 16}));

// A profile for the wrong colour space, bytes that are no profile and no bytes at all must each
// still give a working converter, only without a profile attached; an exception here would fail
// the test.
TEST(ColourProfile, ProfilesThatDoNotDescribeTheImageAreDropped) {
  const std::vector<uint8_t> garbage(200, 0x42);
  EXPECT_TRUE(make_row_converter(ColourMode::Grayscale, 8, srgb_icc())->format().icc_profile.empty());
  EXPECT_TRUE(make_row_converter(ColourMode::Rgb, 16, grey_icc())->format().icc_profile.empty());
  EXPECT_TRUE(make_row_converter(ColourMode::Rgb, 8, garbage)->format().icc_profile.empty());
  EXPECT_TRUE(make_row_converter(ColourMode::Rgb, 8, {})->format().icc_profile.empty());
}

// ---------------------------------------------------------------------------
// 32-bit linear floats

double exact_srgb_code(double x) {
  // The comparison is negated so that NaN, for which x > 0 is false, goes to 0 together with zero
  // and the negative values.
  if (!(x > 0.0)) return 0.0;
  if (x >= 1.0) return 65535.0;
  // The sRGB curve: a straight line near black, a power above it. For 0.5 it gives about 0.7354,
  // or 48191.6 in 16-bit codes; the result is left unrounded so that callers can measure the
  // error.
  const double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
  return v * 65535.0;
}

std::vector<float> float_sweep() {
  std::vector<float> values = {
      0.0F, -0.0F, 1.0F, 0.5F, 0.18F, 0.0031308F, 0.0031307F, 0.0031309F,
      std::nextafter(1.0F, 0.0F), std::nextafter(1.0F, 2.0F), 1.5F, 1e30F, -1e30F, -0.5F,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::denorm_min(),
      -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
      std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  // Every 4099th bit pattern covers all exponents, both signs, NaNs and
  // denormals; the dense linear walk covers the range that matters.
  for (uint64_t bits = 0; bits <= UINT32_MAX; bits += 4099) {
    // The counter has 64 bits so that it can pass UINT32_MAX and end the loop; a 32-bit one would
    // wrap round and never stop.
    values.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  }
  // Both ends are included: 200001 values in steps of 0.000005. Integers this small are exact in a
  // float, so only the division rounds.
  for (int i = 0; i <= 200000; ++i) values.push_back(static_cast<float>(i) / 200000.0F);
  return values;
}

// Linear floats leave as 16-bit samples on the sRGB curve. The grey profile handed in fits the
// mode but no longer describes such output, so it has to be dropped.
TEST(ColourFloat, SrgbCurveStaysWithinOneCodeValueOfTheFormula) {
  auto converter = make_row_converter(ColourMode::Grayscale, 32, grey_icc());
  EXPECT_EQ(converter->format().bit_depth, 16U);
  EXPECT_TRUE(converter->format().srgb);
  EXPECT_TRUE(converter->format().icc_profile.empty());
  const std::vector<float> values = float_sweep();
  std::vector<Plane> planes(1);
  for (float v : values) put_be_float(planes[0], v);
  const auto pixels = convert_row(*converter, planes, static_cast<uint32_t>(values.size()));
  double worst = 0.0;
  // Counts results that are not the code nearest to the formula. They may still be within the one
  // code allowed, but must be rarer than one in a thousand: fewer than 1247 of the 1247834 values
  // in the sweep.
  size_t off_by_one = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double exact = exact_srgb_code(values[i]);
    const double error = std::abs(static_cast<double>(pixels[i][0]) - exact);
    // Stops at the first bad value; an EXPECT could print over a million messages.
    ASSERT_LE(error, 1.0) << "value " << values[i] << " gave " << pixels[i][0] << ", formula " << exact;
    worst = std::max(worst, error);
    if (pixels[i][0] != static_cast<unsigned>(std::lround(exact))) ++off_by_one;
  }
  // Rounding only ever goes the other way right at a half code value.
  EXPECT_LT(off_by_one, values.size() / 1000);
  // Goes into gtest's report, so the margin left under the limit can be followed even while the
  // test passes.
  RecordProperty("worst_error_codes", std::to_string(worst));
}

TEST(ColourFloat, SpecialValuesClampAsDocumented) {
  auto converter = make_row_converter(ColourMode::Rgb, 32, {});
  ASSERT_EQ(converter->planes(), 3U);
  // Pixel 0: NaN, +inf, -inf; pixel 1: 0.5 in each channel position in turn.
  const std::vector<std::vector<float>> channels = {
      {std::numeric_limits<float>::quiet_NaN(), 0.5F, 0.0F},
      {std::numeric_limits<float>::infinity(), 0.0F, 2.0F},
      {-std::numeric_limits<float>::infinity(), 1.0F, -1.0F}};
  // The table is kept by channel, so a pixel is a column of it: pixel 2 is 0, 2 and -1, which must
  // come out as 0, 65535 and 0.
  std::vector<Plane> planes(3);
  for (size_t c = 0; c < 3; ++c) {
    for (float v : channels[c]) put_be_float(planes[c], v);
  }
  const auto pixels = convert_row(*converter, planes, 3);
  // The one value here that is not clamped, 48192.
  const unsigned half = static_cast<unsigned>(std::lround(exact_srgb_code(0.5)));
  EXPECT_EQ(pixels[0], (std::vector<unsigned>{0, 65535, 0}));
  EXPECT_EQ(pixels[1], (std::vector<unsigned>{half, 0, 65535}));
  EXPECT_EQ(pixels[2], (std::vector<unsigned>{0, 65535, 0}));
}

// ---------------------------------------------------------------------------
// CMYK

// A colour given as ink coverage 0..1, and the sRGB expected from it.
struct InkCase {
  const char* name;
  // 0 is bare paper and 1 is full ink, the reverse of how the samples are stored.
  double c, m, y, k;
  // Read only by the test without a profile; the press profile test fills these with zeros and
  // judges the colours by loose limits.
  unsigned r, g, b;  // 8-bit
};

// Ideal inks, as the profile-less conversion takes them.
const InkCase kIdealInks[] = {
    {"paper", 0, 0, 0, 0, 255, 255, 255},   {"black", 0, 0, 0, 1, 0, 0, 0},
    {"cyan", 1, 0, 0, 0, 0, 255, 255},      {"magenta", 0, 1, 0, 0, 255, 0, 255},
    {"yellow", 0, 0, 1, 0, 255, 255, 0},    {"half black", 0, 0, 0, 0.5, 128, 128, 128},
    {"red", 0, 1, 1, 0, 255, 0, 0},         {"all four", 1, 1, 1, 1, 0, 0, 0},
};

// Gives one pixel per ink in the order of the list, so that pixel i of the converted row belongs
// to inks[i].
std::vector<Plane> ink_planes(const std::vector<InkCase>& inks, unsigned depth) {
  std::vector<Plane> planes(4);
  for (const InkCase& ink : inks) {
    const double coverage[4] = {ink.c, ink.m, ink.y, ink.k};
    for (int i = 0; i < 4; ++i) {
      const double stored = 1.0 - coverage[i];  // the file keeps 1 - ink
      if (depth == 8) {
        // lround takes halves away from zero: half black is 0.5 * 255 = 127.5 and is stored as
        // 128, the grey that kIdealInks expects for it.
        planes[i].push_back(static_cast<uint8_t>(std::lround(stored * 255)));
      } else {
        put_be16(planes[i], static_cast<uint16_t>(std::lround(stored * 65535)));
      }
    }
  }
  return planes;
}

class CmykFallbackTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(CmykFallbackTest, IdealInksWithoutAProfile) {
  const unsigned depth = GetParam();
  // No profile, bytes that are no profile, and a valid RGB profile: all three must lead to the
  // same ideal-ink conversion.
  const std::vector<uint8_t> not_cmyk[] = {{}, std::vector<uint8_t>(300, 7), srgb_icc()};
  const std::vector<InkCase> inks(std::begin(kIdealInks), std::end(kIdealInks));
  for (const auto& icc : not_cmyk) {
    auto converter = make_row_converter(ColourMode::Cmyk, depth, icc);
    EXPECT_EQ(converter->format().colour, ColourType::Rgb);
    EXPECT_EQ(converter->format().bit_depth, depth);
    EXPECT_TRUE(converter->format().srgb);
    EXPECT_TRUE(converter->format().icc_profile.empty());
    const auto pixels = convert_row(*converter, ink_planes(inks, depth), static_cast<uint32_t>(inks.size()));
    for (size_t i = 0; i < inks.size(); ++i) {
      const std::vector<unsigned> expected8 = {inks[i].r, inks[i].g, inks[i].b};
      for (int c = 0; c < 3; ++c) {
        // 65535 / 257 is exactly 255, so both depths are compared on one scale. Half black at 16
        // bits is stored as 32768, which is about 127.502 here and only just within 0.5 of 128.
        const double got8 = depth == 8 ? pixels[i][c] : pixels[i][c] / 257.0;
        EXPECT_NEAR(got8, expected8[c], 0.5) << inks[i].name << " channel " << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, CmykFallbackTest, ::testing::Values(8U, 16U));

// Returns the whole of the first candidate that opens, or an empty vector if none does, on which
// the callers skip their test. What is checked thus depends on the machine.
std::vector<uint8_t> system_cmyk_profile() {
  const char* candidates[] = {"/usr/share/color/icc/ghostscript/default_cmyk.icc",
                              "/usr/share/color/icc/ghostscript/ps_cmyk.icc"};
  for (const char* path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (in) return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return {};
}

class CmykProfileTest : public ::testing::TestWithParam<unsigned> {};

// A press profile gives no exact numbers, only how a printed sheet looks:
// paper white, the inks in their own hue, black ink dark and neutral.
TEST_P(CmykProfileTest, PressProfileGivesPlausibleColours) {
  const unsigned depth = GetParam();
  const std::vector<uint8_t> icc = system_cmyk_profile();
  if (icc.empty()) GTEST_SKIP() << "no CMYK profile installed on this machine";
  auto converter = make_row_converter(ColourMode::Cmyk, depth, icc);
  EXPECT_TRUE(converter->format().srgb);
  // The three zeros that end each entry are placeholders for the expected colour and are not read.
  const std::vector<InkCase> inks = {{"paper", 0, 0, 0, 0, 0, 0, 0}, {"black", 0, 0, 0, 1, 0, 0, 0},
                                     {"cyan", 1, 0, 0, 0, 0, 0, 0},  {"magenta", 0, 1, 0, 0, 0, 0, 0},
                                     {"yellow", 0, 0, 1, 0, 0, 0, 0}, {"half black", 0, 0, 0, 0.5, 0, 0, 0}};
  // A long row first: the converter's buffer must also serve shorter rows.
  std::vector<InkCase> long_row(1000, inks[1]);
  // The pixels are thrown away, but convert_row still checks the alpha slots of all 1000. This row
  // has to come first, so that the next one, of 6 pixels, meets a converter that has already
  // handled a longer row.
  convert_row(*converter, ink_planes(long_row, depth), 1000);
  const auto raw = convert_row(*converter, ink_planes(inks, depth), static_cast<uint32_t>(inks.size()));
  std::vector<std::vector<double>> px;
  for (const auto& p : raw) {
    px.push_back({});
    for (unsigned v : p) px.back().push_back(depth == 8 ? v : v / 257.0);
  }
  for (int c = 0; c < 3; ++c) EXPECT_GE(px[0][c], 250) << "paper";
  for (int c = 0; c < 3; ++c) EXPECT_LE(px[1][c], 80) << "black";
  EXPECT_NEAR(px[1][0], px[1][1], 15) << "black is neutral";
  EXPECT_NEAR(px[1][1], px[1][2], 15) << "black is neutral";
  // An ink darkens its complement: cyan must be low in red and high in blue, magenta low in green,
  // yellow low in blue.
  EXPECT_LT(px[2][0], 80) << "cyan";
  EXPECT_GT(px[2][2], 180) << "cyan";
  EXPECT_LT(px[3][1], 80) << "magenta";
  EXPECT_GT(px[3][0], 180) << "magenta";
  EXPECT_LT(px[4][2], 80) << "yellow";
  EXPECT_GT(px[4][0], 200) << "yellow";
  EXPECT_GT(px[4][1], 200) << "yellow";
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(px[5][c], 100) << "half black";
    EXPECT_LT(px[5][c], 180) << "half black";
  }
  EXPECT_NEAR(px[5][0], px[5][2], 15) << "half black is neutral";
}

INSTANTIATE_TEST_SUITE_P(Depths, CmykProfileTest, ::testing::Values(8U, 16U));

// 8-bit CMYK is evaluated from lcms's own grid with lcms's integer
// arithmetic, so it must give exactly what lcms gives: on random colours
// (one row, and the same colours again to go through the converter's
// table of colours already seen), on colours next to the grid's nodes and
// on every value of each ink alone.
TEST(CmykProfile, EightBitColoursAreExactlyWhatLcmsGives) {
  const std::vector<uint8_t> icc = system_cmyk_profile();
  if (icc.empty()) GTEST_SKIP() << "no CMYK profile installed on this machine";
  auto converter = make_row_converter(ColourMode::Cmyk, 8, icc);
  cmsHPROFILE cmyk = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // The reference has to match the converter's own terms for equality to be possible: _REV because
  // the samples hold 1 - ink, PLANAR_SH because they come as separate planes, and the same intent
  // and black point compensation. RGBA output gives lcms the converter's layout of 4 bytes a
  // pixel.
  cmsHTRANSFORM lcms = cmsCreateTransform(cmyk, TYPE_CMYK_8_REV | PLANAR_SH(1), srgb, TYPE_RGBA_8,
                                          INTENT_RELATIVE_COLORIMETRIC,
                                          cmsFLAGS_BLACKPOINTCOMPENSATION);
  // A finished transform no longer needs its profiles. Closing them before the ASSERT also leaves
  // none open if the transform could not be made.
  cmsCloseProfile(cmyk);
  cmsCloseProfile(srgb);
  ASSERT_NE(lcms, nullptr);
  std::mt19937 random(5);
  const uint32_t width = 60000;
  // The four planes lie one after the other, each `width` bytes long, so one buffer can feed both
  // lcms and the converter.
  std::vector<uint8_t> planar(size_t{width} * 4);
  // Captures by reference, so each call compares whatever `planar` holds at that moment, always
  // through the same converter with the state it has built up.
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> ours(size_t{width} * 4, kAlphaSentinel);
    std::vector<uint8_t> theirs(size_t{width} * 4, kAlphaSentinel);
    const uint8_t* planes[4] = {&planar[0], &planar[width], &planar[2 * size_t{width}],
                                &planar[3 * size_t{width}]};
    converter->convert(planes, width, ours.data());
    // One line of `width` pixels. The last two arguments are the distances between planes: `width`
    // bytes on input, and 0 on output because that is interleaved.
    cmsDoTransformLineStride(lcms, planar.data(), theirs.data(), width, 1, width * 4, width * 4,
                             width, 0);
    // Counted first and checked once, since a mismatch could otherwise print up to 180000
    // messages. Alpha is left out of the count.
    int differing = 0;
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) differing += ours[size_t{x} * 4 + c] != theirs[size_t{x} * 4 + c];
    }
    EXPECT_EQ(differing, 0);
  };
  for (auto& v : planar) v = static_cast<uint8_t>(random());
  check("random colours");
  check("the same colours again");
  // Nodes of a 17-point grid sit every 255/16 of the range.
  for (auto& v : planar) {
    // Integer division rounds down: node 5 is 1275 / 16 = 79, which the next line moves to
    // somewhere from 77 to 81. The clamp keeps the values around nodes 0 and 16 within a byte.
    const int node = static_cast<int>(random() % 17) * 255 / 16;
    v = static_cast<uint8_t>(std::clamp(node + static_cast<int>(random() % 5) - 2, 0, 255));
  }
  check("colours next to the grid");
  for (uint32_t x = 0; x < width; ++x) {
    // The inks take turns in runs of 256 pixels: x = 300 is in run 1, so plane 1 gets 300 % 256 =
    // 44 while the other planes stay at 255, which is no ink.
    const uint32_t ink = (x / 256) % 4;
    for (uint32_t p = 0; p < 4; ++p) {
      planar[p * size_t{width} + x] = static_cast<uint8_t>(p == ink ? x % 256 : 255);
    }
  }
  check("each ink alone");
  cmsDeleteTransform(lcms);
}

// ---------------------------------------------------------------------------
// Lab

struct LabCase {
  const char* name;
  double l, a, b;    // CIE Lab, D50
  // The blue value is `bl` because `b` is already the Lab axis.
  double r, g, bl;   // expected sRGB, 8-bit scale
  double tolerance;  // in 8-bit code values
};

// sRGB red seen from D50 is Lab (54.29, 80.80, 69.89); input quantisation to
// 8 bits moves it by up to half a Lab unit, hence the wider tolerance.
const LabCase kLabCases[] = {
    {"white", 100, 0, 0, 255, 255, 255, 1},
    {"black", 0, 0, 0, 0, 0, 0, 1},
    {"mid grey", 50, 0, 0, 118.9, 118.9, 118.9, 1.5},
    {"red", 54.29, 80.80, 69.89, 255, 0, 0, 2},
};

class LabTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(LabTest, KnownColoursReachSrgb) {
  const unsigned depth = GetParam();
  auto converter = make_row_converter(ColourMode::Lab, depth, {});
  EXPECT_EQ(converter->format().colour, ColourType::Rgb);
  EXPECT_EQ(converter->format().bit_depth, depth);
  EXPECT_TRUE(converter->format().srgb);
  ASSERT_EQ(converter->planes(), 3U);
  std::vector<Plane> planes(3);
  for (const LabCase& lab : kLabCases) {
    // L spans the whole range; a and b sit on 128 (8-bit) or 128 * 257.
    const double encoded[3] = {lab.l / 100.0 * 255.0, lab.a + 128.0, lab.b + 128.0};
    // Red at 8 bits is 54.29 * 2.55 = 138.4, 80.80 + 128 = 208.8 and 69.89 + 128 = 197.9, stored
    // as 138, 209 and 198. At 16 bits the same numbers are multiplied by 257 before rounding, so
    // much less is lost.
    for (int i = 0; i < 3; ++i) {
      if (depth == 8) {
        planes[i].push_back(static_cast<uint8_t>(std::lround(encoded[i])));
      } else {
        put_be16(planes[i], static_cast<uint16_t>(std::lround(encoded[i] * 257.0)));
      }
    }
  }
  const auto pixels = convert_row(*converter, planes, std::size(kLabCases));
  for (size_t i = 0; i < std::size(kLabCases); ++i) {
    const LabCase& lab = kLabCases[i];
    const double expected[3] = {lab.r, lab.g, lab.bl};
    for (int c = 0; c < 3; ++c) {
      const double got = depth == 8 ? pixels[i][c] : pixels[i][c] / 257.0;
      EXPECT_NEAR(got, expected[c], lab.tolerance) << lab.name << " channel " << c;
    }
  }
}


// Against lcms's exact (unoptimised, double precision) Lab to sRGB path, over
// colours all across the sRGB gamut, its edges included.
TEST_P(LabTest, AgreesWithTheExactLcmsTransform) {
  const unsigned depth = GetParam();
  cmsHPROFILE lab_profile = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM exact = cmsCreateTransform(lab_profile, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL,
                                           INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  ASSERT_NE(exact, nullptr);
  std::vector<Plane> planes(3);
  std::vector<cmsCIELab> inputs;
  std::mt19937 random(depth);
  // Brings a stored a or b back to the 8-bit scale, where 128 is neutral.
  const double scale = depth == 8 ? 1.0 : 257.0;
  for (int i = 0; i < 20000; ++i) {
    uint32_t v[3];
    for (uint32_t& s : v) s = static_cast<uint32_t>(random() % (depth == 8 ? 256 : 65536));
    // Every third colour gets an extreme lightness, which random values would seldom hit: i = 0,
    // 6, 12 take the darkest, i = 3, 9, 15 the lightest.
    if (i % 3 == 0) v[0] = static_cast<uint32_t>(i % 2 == 0 ? 0 : (depth == 8 ? 255 : 65535));
    for (int c = 0; c < 3; ++c) {
      if (depth == 8) {
        planes[c].push_back(static_cast<uint8_t>(v[c]));
      } else {
        put_be16(planes[c], static_cast<uint16_t>(v[c]));
      }
    }
    const double full = depth == 8 ? 255.0 : 65535.0;
    // Decodes the integers actually stored, not some ideal colour, so input rounding plays no part
    // in the error. A stored a of 209 at 8 bits, or 53713 at 16, is 81.
    inputs.push_back({v[0] * 100.0 / full, v[1] / scale - 128.0, v[2] / scale - 128.0});
  }
  auto converter = make_row_converter(ColourMode::Lab, depth, {});
  const auto pixels = convert_row(*converter, planes, static_cast<uint32_t>(inputs.size()));
  double worst = 0.0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    double rgb[3];
    cmsDoTransform(exact, &inputs[i], rgb, 1);
    for (int c = 0; c < 3; ++c) {
      // Many random Lab values lie outside sRGB and can give results below 0 or above 1, which
      // integer samples cannot hold, so the reference is clamped before it is compared.
      const double expected = std::clamp(rgb[c], 0.0, 1.0) * (depth == 8 ? 255.0 : 65535.0);
      worst = std::max(worst, std::abs(pixels[i][c] - expected));
    }
  }
  cmsDeleteTransform(exact);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab_profile);
  // Rounding alone allows half a code value; 16-bit adds the float table.
  EXPECT_LE(worst, depth == 8 ? 0.51 : 1.0);
  RecordProperty("worst_error_codes", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Depths, LabTest, ::testing::Values(8U, 16U));

// ---------------------------------------------------------------------------
// Duotone and Multichannel

struct GreyModeCase {
  ColourMode mode;
  unsigned depth;
};

class GreyModeTest : public ::testing::TestWithParam<GreyModeCase> {};

// The profile handed in is a valid grey one, yet it must be dropped here, whereas Grayscale
// documents keep theirs. The samples themselves must pass through unchanged and not be inverted.
TEST_P(GreyModeTest, FirstChannelBecomesGrey) {
  const GreyModeCase param = GetParam();
  auto converter = make_row_converter(param.mode, param.depth, grey_icc());
  EXPECT_EQ(converter->format().colour, ColourType::Grey);
  EXPECT_EQ(converter->format().bit_depth, param.depth);
  EXPECT_TRUE(converter->format().icc_profile.empty());
  ASSERT_EQ(converter->planes(), 1U);
  // Stored 255 is white paper (no ink) in both modes.
  Plane plane;
  const uint16_t values[] = {0, 1, 128, 255, 0x8000, 0xFFFF};
  for (uint16_t v : values) {
    if (param.depth == 8) {
      // Only the low byte is kept, so 0x8000 becomes 0 and 0xFFFF becomes 255; the expected value
      // below is masked in the same way.
      plane.push_back(static_cast<uint8_t>(v));
    } else {
      put_be16(plane, v);
    }
  }
  const auto pixels = convert_row(*converter, {plane}, std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(pixels[i][0], param.depth == 8 ? (values[i] & 0xFFU) : values[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GreyModeTest,
                         ::testing::Values(GreyModeCase{ColourMode::Duotone, 8},
                                           GreyModeCase{ColourMode::Duotone, 16},
                                           GreyModeCase{ColourMode::Multichannel, 8},
                                           GreyModeCase{ColourMode::Multichannel, 16}));

// ---------------------------------------------------------------------------
// Refusals

TEST(ColourRefusal, ModesAndDepthsWithoutLayersAreRefusedClearly) {
  // `word` is a piece of the message that must name what was refused: the mode by name, the depth
  // in bits, or a mode given only as a number by that number.
  const struct {
    ColourMode mode;
    unsigned depth;
    const char* word;
  } cases[] = {
      {ColourMode::Bitmap, 1, "bitmap"},       {ColourMode::Indexed, 8, "indexed"},
      {ColourMode::Cmyk, 32, "CMYK"},          {ColourMode::Lab, 32, "Lab"},
      {ColourMode::Rgb, 1, "1 bits"},          {ColourMode::Grayscale, 12, "12 bits"},
      {static_cast<ColourMode>(5), 8, "colour mode 5"},
  };
  for (const auto& c : cases) {
    try {
      // The refusal has to come when the converter is made, before any row is converted.
      make_row_converter(c.mode, c.depth, {});
      // Does not end the test, so the remaining cases are still tried. An exception that is not a
      // DocumentError is not caught here and fails the test through gtest.
      ADD_FAILURE() << "accepted " << c.word;
    } catch (const DocumentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.word), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace psdsplit
