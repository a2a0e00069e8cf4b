// Layer rendering: every compression in PSD and PSB decoding to known
// pixels, transparency, masks, opacity, and damaged channel data.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/document.h"
#include "platform/error.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::BuildMap;
using testing::ChannelSpec;
using testing::Compression;
using testing::LayerSpec;
using testing::MaskSpec;
using testing::PsdBuilder;

// Reads a row source to its end into one packed image. The source is used up afterwards, and a
// PixelError from any row passes through to the caller.
std::vector<uint8_t> pull_all(RowSource& rows) {
  std::vector<uint8_t> image;
  for (uint32_t y = 0; y < rows.info().height; ++y) {
    const uint8_t* row = rows.next_row();
    image.insert(image.end(), row, row + rows.info().row_bytes());
  }
  return image;
}

// A sample pattern with runs (for RLE) and noise (for literals), different
// in every channel.
uint8_t sample(uint32_t x, uint32_t y, unsigned c) {
  // Flat stretches are 37 columns wide and move with the row. In row 0 of channel 1, columns 0 to
  // 36 hold 40, the next 74 are noise, and 111 starts the next flat stretch.
  if ((x / 37 + y) % 3 == 0) return static_cast<uint8_t>(c * 40 + y);
  return static_cast<uint8_t>((x * 31 + y * 17 + c * 101) ^ (x >> 2));
}

// Builds a layer whose planes all come from sample, so a test can work out any expected byte again
// from x, y and channel. One plane more than colour_planes is made: the last one is the
// transparency, with id -1.
LayerSpec pattern_layer(uint32_t w, uint32_t h, unsigned colour_planes, Compression c,
                        int32_t left, int32_t top) {
  LayerSpec layer;
  layer.name = "pattern";
  // Top, left, bottom, right, with bottom and right exclusive.
  layer.box = {top, left, top + static_cast<int32_t>(h), left + static_cast<int32_t>(w)};
  layer.compression = c;
  for (unsigned ch = 0; ch <= colour_planes; ++ch) {
    ChannelSpec spec;
    spec.id = ch == colour_planes ? int16_t{-1} : static_cast<int16_t>(ch);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) spec.samples.push_back(sample(x, y, ch));
    }
    layer.channels.push_back(spec);
  }
  return layer;
}

struct DecodeCase {
  Compression compression;
  uint16_t version;
  uint16_t mode;
};

// The fixture has no state of its own; it exists to carry the parameter.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, EveryCompressionGivesTheSamePixels) {
  const DecodeCase c = GetParam();
  const unsigned planes = c.mode == testing::mode::kRgb ? 3 : 1;
  const uint32_t w = 301;  // several PackBits runs per row, odd width
  const uint32_t h = 7;
  PsdBuilder builder(64, 64, c.mode);
  builder.version(c.version);
  // The layer starts left of the canvas and is far wider than its 64 columns. It must still come
  // out at its full 301 by 7, since rendering a layer does not crop it to the canvas.
  builder.add_layer(pattern_layer(w, h, planes, c.compression, -20, 5));
  auto doc = open_document_bytes(builder.build());
  ASSERT_EQ(doc->elements().size(), 1U);
  const Element& layer = *doc->elements()[0];
  EXPECT_EQ(layer.left(), -20);
  EXPECT_EQ(layer.top(), 5);
  auto rows = layer.render();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->info().width, w);
  EXPECT_EQ(rows->info().height, h);
  EXPECT_EQ(rows->info().bit_depth, 8U);
  EXPECT_EQ(rows->info().channels(), planes + 1);
  const std::vector<uint8_t> image = pull_all(*rows);
  size_t mismatches = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (unsigned ch = 0; ch <= planes; ++ch) {
        // Pixels are interleaved with alpha last. In RGB, x = 2 and y = 1 starts at (301 + 2) * 4
        // = 1212.
        const size_t at = (size_t{y} * w + x) * (planes + 1) + ch;
        if (image[at] != sample(x, y, ch)) ++mismatches;
      }
    }
  }
  // Counting first gives one failure per case instead of one for each wrong byte.
  EXPECT_EQ(mismatches, 0U);
}

std::string decode_case_name(const ::testing::TestParamInfo<DecodeCase>& info) {
  // Indexed by the value of the Compression enumerator, so the order here has to follow the enum.
  static const char* const kNames[] = {"Raw", "Rle", "Zip", "ZipPredict"};
  return std::string(kNames[static_cast<int>(info.param.compression)]) +
         (info.param.version == 2 ? "Psb" : "Psd") +
         (info.param.mode == testing::mode::kRgb ? "Rgb" : "Grey");
}

// RGB covers the four compressions in both versions; grey adds two combinations for the
// single-plane path. A new DecodeCase needs a name that differs from the others, as GoogleTest
// refuses duplicates.
INSTANTIATE_TEST_SUITE_P(
    CompressionsAndVersions, Decode,
    ::testing::Values(DecodeCase{Compression::Raw, 1, testing::mode::kRgb},
                      DecodeCase{Compression::Rle, 1, testing::mode::kRgb},
                      DecodeCase{Compression::Zip, 1, testing::mode::kRgb},
                      DecodeCase{Compression::ZipPredict, 1, testing::mode::kRgb},
                      DecodeCase{Compression::Raw, 2, testing::mode::kRgb},
                      DecodeCase{Compression::Rle, 2, testing::mode::kRgb},
                      DecodeCase{Compression::Zip, 2, testing::mode::kRgb},
                      DecodeCase{Compression::ZipPredict, 2, testing::mode::kRgb},
                      DecodeCase{Compression::Rle, 1, testing::mode::kGrayscale},
                      DecodeCase{Compression::ZipPredict, 2, testing::mode::kGrayscale}),
    decode_case_name);

// Alpha = transparency x mask x opacity x fill opacity, rounded; checked
// on a grey layer 4 wide and 1 high at x = 10..13 of the canvas.
struct AlphaCase {
  const char* label;
  uint8_t opacity;
  std::optional<uint8_t> fill;
  std::optional<MaskSpec> mask;
  // One byte for each pixel of the mask's own box, not of the layer: a box from 11 to 13 takes
  // two.
  std::vector<uint8_t> mask_samples;
  std::vector<uint8_t> expected;
};

TEST(Alpha, TransparencyMaskOpacityAndFillMultiply) {
  const std::vector<uint8_t> transparency = {255, 128, 255, 0};
  // With opacity 128, 128 * 128 / 255 = 64.25 gives 64; with fill 128 as well, 255 * (128 / 255)^2
  // = 64.25 also gives 64. For the black default, x = 10 lies outside the mask and becomes 0, x =
  // 11 keeps 128 under mask 255, x = 12 becomes 51, and x = 13 was transparent already.
  const std::vector<AlphaCase> cases = {
      {"plain", 255, std::nullopt, std::nullopt, {}, {255, 128, 255, 0}},
      {"opacity half", 128, std::nullopt, std::nullopt, {}, {128, 64, 128, 0}},
      {"fill half", 255, uint8_t{128}, std::nullopt, {}, {128, 64, 128, 0}},
      {"opacity and fill", 128, uint8_t{128}, std::nullopt, {}, {64, 32, 64, 0}},
      // Mask covers x = 11..12 only; outside it the default colour counts.
      {"mask default black", 255, std::nullopt, MaskSpec{{0, 11, 1, 13}, 0, 0}, {255, 51},
       {0, 128, 51, 0}},
      {"mask default white", 255, std::nullopt, MaskSpec{{0, 11, 1, 13}, 255, 0}, {0, 51},
       {255, 0, 51, 0}},
      {"mask disabled", 255, std::nullopt, MaskSpec{{0, 11, 1, 13}, 0, 2}, {0, 0},
       {255, 128, 255, 0}},
      // A mask box above the layer: only its default colour applies.
      {"mask elsewhere", 255, std::nullopt, MaskSpec{{-5, 10, -4, 14}, 0, 0}, {9, 9, 9, 9},
       {0, 0, 0, 0}},
      {"empty mask box", 255, std::nullopt, MaskSpec{{0, 0, 0, 0}, 255, 0}, {},
       {255, 128, 255, 0}},
      // Relative to the layer: the box (0,1)-(1,3) is x = 11..12.
      {"mask relative", 255, std::nullopt, MaskSpec{{0, 1, 1, 3}, 0, 1}, {255, 51},
       {0, 128, 51, 0}},
      {"mask and opacity", 128, std::nullopt, MaskSpec{{0, 10, 1, 14}, 0, 0},
       {255, 255, 128, 255}, {128, 64, 64, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PsdBuilder builder(20, 2, testing::mode::kGrayscale);
    LayerSpec layer;
    layer.name = c.label;
    layer.box = {0, 10, 1, 14};
    layer.opacity = c.opacity;
    layer.fill_opacity = c.fill;
    layer.channels.push_back({0, {10, 20, 30, 40}, std::nullopt});
    layer.channels.push_back({-1, transparency, std::nullopt});
    // A mask has two halves that must be added together: its box and flags in the layer record,
    // and its samples as channel -2.
    if (c.mask) {
      layer.mask = c.mask;
      layer.channels.push_back({-2, c.mask_samples, std::nullopt});
    }
    builder.add_layer(layer);
    auto doc = open_document_bytes(builder.build());
    auto rows = doc->elements()[0]->render();
    ASSERT_NE(rows, nullptr);
    const std::vector<uint8_t> image = pull_all(*rows);
    // Four pixels of grey and alpha, one byte each, so even bytes are grey and odd bytes alpha.
    ASSERT_EQ(image.size(), 8U);
    const std::vector<uint8_t> grey = {image[0], image[2], image[4], image[6]};
    const std::vector<uint8_t> alpha = {image[1], image[3], image[5], image[7]};
    // Grey stays as stored even where alpha is 0: colour is not multiplied by alpha.
    EXPECT_EQ(grey, (std::vector<uint8_t>{10, 20, 30, 40}));
    EXPECT_EQ(alpha, c.expected);
  }
}

// 8-bit RGB rows are interleaved with their alpha sixteen pixels at a time
// and the rest one by one: every width around those steps, with the
// layer's own transparency, without any, and under half opacity.
TEST(Alpha, RgbRowsCarryTheirAlphaAtEveryWidth) {
  struct Case {
    bool transparency;
    uint8_t opacity;
  };
  const Case cases[] = {{true, 255}, {false, 255}, {true, 128}, {false, 128}};
  // 17 is one step of sixteen and one pixel over, 31 and 47 leave fifteen over, 100 leaves four,
  // and 1 and 15 never fill a step.
  for (const uint32_t width : {1U, 15U, 16U, 17U, 31U, 47U, 100U}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("width " + std::to_string(width) + (c.transparency ? ", alpha" : ", opaque") +
                   ", opacity " + std::to_string(c.opacity));
      const uint32_t height = 3;
      LayerSpec layer = pattern_layer(width, height, 3, Compression::Rle, 2, 1);
      if (!c.transparency) layer.channels.pop_back();  // the -1 channel is last
      layer.opacity = c.opacity;
      PsdBuilder builder(120, 6);
      builder.add_layer(layer);
      auto rows = open_document_bytes(builder.build())->elements()[0]->render();
      ASSERT_NE(rows, nullptr);
      const std::vector<uint8_t> image = pull_all(*rows);
      ASSERT_EQ(image.size(), size_t{width} * height * 4);
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* p = &image[(size_t{y} * width + x) * 4];
          for (unsigned ch = 0; ch < 3; ++ch) ASSERT_EQ(p[ch], sample(x, y, ch)) << x << "," << y;
          // A layer without a transparency channel counts as fully opaque.
          const unsigned t = c.transparency ? sample(x, y, 3) : 255U;
          // Rounded to nearest, not cut off: t = 1 at opacity 128 is 0.502 and gives 1. Exact
          // halves cannot occur, because the divisor 255 is odd.
          const auto expected = static_cast<uint8_t>(std::lround(t * c.opacity / 255.0));
          ASSERT_EQ(p[3], expected) << x << "," << y;
        }
      }
    }
  }
}

TEST(Alpha, RealMaskWinsWhenBothMasksArePresent) {
  PsdBuilder builder(8, 1, testing::mode::kGrayscale);
  LayerSpec layer;
  layer.box = {0, 0, 1, 2};
  layer.channels.push_back({0, {1, 2}, std::nullopt});
  // This mask alone would blank both pixels. The real mask covers x = 1 with sample 100 and has
  // 255 outside its box, so the expected alphas 255 and 100 show that the first mask takes no
  // part, not even as a factor.
  layer.mask = MaskSpec{{0, 0, 1, 2}, 0, 0};
  layer.real_mask = MaskSpec{{0, 1, 1, 2}, 255, 0};
  layer.channels.push_back({-2, {0, 0}, std::nullopt});
  layer.channels.push_back({-3, {100}, std::nullopt});
  builder.add_layer(layer);
  auto rows = open_document_bytes(builder.build())->elements()[0]->render();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(pull_all(*rows), (std::vector<uint8_t>{1, 255, 2, 100}));
}

// Mask parameters (flag bit 4) follow the real mask fields.
TEST(Alpha, RealMaskBeforeMaskParameters) {
  PsdBuilder builder(8, 1, testing::mode::kGrayscale);
  LayerSpec layer;
  layer.box = {0, 0, 1, 2};
  layer.channels.push_back({0, {1, 2}, std::nullopt});
  // 0x10 is flag bit 4, which announces the mask parameters.
  layer.mask = MaskSpec{{0, 0, 1, 2}, 0, 0x10};
  // Parameter flags: user density (1 byte) and vector feather (8 bytes).
  layer.mask_parameters = {0x09, 200, 0, 0, 0, 0, 0, 0, 0, 0};
  // The box covers x = 0 only. Pixel 1 takes the default 255, which density leaves at 255. Reading
  // the parameters as if they came before these fields would give a wrong box and other alphas.
  layer.real_mask = MaskSpec{{0, 0, 1, 1}, 255, 0};
  layer.channels.push_back({-2, {0, 0}, std::nullopt});
  layer.channels.push_back({-3, {100}, std::nullopt});
  builder.add_layer(layer);
  auto rows = open_document_bytes(builder.build())->elements()[0]->render();
  ASSERT_NE(rows, nullptr);
  // The real mask's 100 at density 200: 1 - 200/255 * (1 - 100/255) of 255.
  EXPECT_EQ(pull_all(*rows), (std::vector<uint8_t>{1, 133, 2, 255}));
}

TEST(Render, NothingForGroupsEmptyBoxesAndLayersWithoutColour) {
  PsdBuilder builder(8, 8);
  builder.begin_group("g");
  LayerSpec empty;
  empty.name = "adjustment";
  // The channel is listed but has no samples, and the layer was given no box.
  empty.channels.push_back({0, {}, std::nullopt});
  builder.add_layer(empty);
  LayerSpec alpha_only;
  alpha_only.name = "alpha only";
  alpha_only.box = {0, 0, 1, 1};
  // This layer has an area and transparency but no colour plane, so there is nothing to draw.
  alpha_only.channels.push_back({-1, {255}, std::nullopt});
  builder.add_layer(alpha_only);
  builder.end_group();
  auto doc = open_document_bytes(builder.build());
  // One group and two layers: the end of a group is not an element of its own.
  ASSERT_EQ(doc->elements().size(), 3U);
  // Having nothing to draw is a null result, not an exception, so callers must test the pointer
  // before reading rows.
  for (const Element* e : doc->elements()) EXPECT_EQ(e->render(), nullptr) << e->name();
}

// Damage in one layer's channel data fails that layer's render with a
// message naming it; the document still opens and other layers render.
TEST(Render, DamagedChannelDataFailsOnlyThatLayer) {
  struct Damage {
    const char* label;
    Compression compression;
    // Receives the whole file with the offset and length of the first layer's first channel. Edits
    // must keep the size, or the offsets of later data would no longer fit.
    std::function<void(std::vector<uint8_t>&, uint64_t offset, uint64_t length)> edit;
    const char* message_part;
  };
  // The channel starts with a 2-byte code, so at + 1 is its low byte. In RLE four 2-byte row
  // lengths follow, which puts the first packet at at + 10; 0x7F there asks for 128 literal bytes
  // in a row of 64. A high length byte of 0x70 claims at least 28672 bytes. The ZIP edit starts at
  // 4 to keep the code and the 2-byte zlib header, so the damage is met while inflating.
  const std::vector<Damage> cases = {
      {"unknown code", Compression::Raw, [](auto& b, uint64_t at, uint64_t) { b[at + 1] = 9; },
       "unknown compression code 9"},
      {"raw too short", Compression::Raw,
       [](auto& b, uint64_t at, uint64_t) { b[at + 1] = 1; },  // read as RLE
       "channel 0"},
      {"rle row overruns", Compression::Rle,
       [](auto& b, uint64_t at, uint64_t) { b[at + 2 + 2 * 4] = 0x7F; },  // first row literal 128
       "RLE row 0"},
      {"rle count too long", Compression::Rle,
       [](auto& b, uint64_t at, uint64_t) { b[at + 2] = 0x70; },
       "RLE row 0 has an impossible length"},
      {"zip garbage", Compression::Zip,
       [](auto& b, uint64_t at, uint64_t len) {
         for (uint64_t i = 4; i < len; ++i) b[at + i] = static_cast<uint8_t>(i * 13);
       },
       "ZIP data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PsdBuilder builder(64, 8, testing::mode::kGrayscale);
    builder.add_layer(pattern_layer(64, 4, 1, c.compression, 0, 0));
    builder.add_solid_layer("good", 0, 0, 2, 2, 77);
    BuildMap map;
    std::vector<uint8_t> bytes = builder.build(&map);
    c.edit(bytes, map.channel_data[0][0].first, map.channel_data[0][0].second);
    // Opening must succeed in each case, as channel data is not judged until the layer renders.
    auto doc = open_document_bytes(bytes);
    ASSERT_EQ(doc->elements().size(), 2U);
    try {
      auto rows = doc->elements()[0]->render();
      // The error may come from render itself or from a later row, so the rows are read to the end
      // inside the try.
      if (rows) pull_all(*rows);
      if (std::strlen(c.message_part) > 0) ADD_FAILURE() << "no error";
    } catch (const PixelError& e) {
      // The message starts its account with the layer's index and name, so a user can find the
      // layer.
      EXPECT_NE(std::string(e.what()).find("layer 0 'pattern': "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // Rendered after the failure, from the same document, to show that the failed layer left
    // nothing behind that disturbs its neighbour.
    auto good = doc->elements()[1]->render();
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(pull_all(*good), (std::vector<uint8_t>{77, 255, 77, 255, 77, 255, 77, 255}));
  }
}

// Opening by path reads channels through positional reads with a small
// read-ahead per channel; the pixels must equal those read from memory,
// also when channels are far larger than the read-ahead.
TEST(Render, FileAndMemoryGiveTheSamePixels) {
  const std::string path = ::testing::TempDir() + "/pixels_" + std::to_string(::getpid()) + ".psd";
  for (const Compression c :
       {Compression::Raw, Compression::Rle, Compression::Zip, Compression::ZipPredict}) {
    PsdBuilder builder(400, 300);
    // Each plane is 397 * 211 = 83767 bytes before compression. The 5 by 5 layer beside it covers
    // channels that are tiny.
    builder.add_layer(pattern_layer(397, 211, 3, c, 1, 2));
    builder.add_layer(pattern_layer(5, 5, 3, c, 0, 0));
    const std::vector<uint8_t> bytes = builder.build();
    testing::save_document(path, bytes);
    // Both documents live inside the loop body, so the one reading the file is gone before the
    // next round saves over it.
    auto from_file = open_document(path);
    auto from_memory = open_document_bytes(bytes);
    for (size_t i = 0; i < 2; ++i) {
      auto a = from_file->elements()[i]->render();
      auto b = from_memory->elements()[i]->render();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(pull_all(*a), pull_all(*b));
    }
  }
  std::remove(path.c_str());
}

TEST(Render, IccProfileReachesTheImage) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  // Little CMS is called twice: without a buffer it reports the size needed, then it fills a
  // buffer of that size.
  cmsSaveProfileToMem(srgb, nullptr, &size);
  std::vector<uint8_t> profile(size);
  cmsSaveProfileToMem(srgb, profile.data(), &size);
  cmsCloseProfile(srgb);
  PsdBuilder builder(4, 4);
  builder.icc_profile(profile);
  builder.add_solid_layer("x", 0, 0, 1, 1, 5);
  auto rows = open_document_bytes(builder.build())->elements()[0]->render();
  ASSERT_NE(rows, nullptr);
  // The profile must arrive byte for byte, not parsed and written again.
  EXPECT_EQ(rows->info().icc_profile, profile);
}

// A large ZIP channel inflates through many blocks of rows, with rows
// crossing no block edge and the stream's window carried between blocks.
TEST(Render, LargeZipChannelsAreStreamed) {
  // 4097 * 4096 is 16781312 bytes, 4096 more than 16 MiB. The odd width keeps rows from lining up
  // with power-of-two buffers.
  const uint32_t w = 4097;
  const uint32_t h = 4096;  // just over 16 MiB
  for (const Compression c : {Compression::ZipPredict}) {
    PsdBuilder builder(w, h, testing::mode::kGrayscale);
    LayerSpec layer;
    layer.box = {0, 0, static_cast<int32_t>(h), static_cast<int32_t>(w)};
    layer.compression = c;
    std::vector<uint8_t> plane(size_t{w} * h);
    // Column xor row, cut to a byte, so neighbouring rows differ and a row delivered out of place
    // is noticed.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>((i % w) ^ (i / w));
    layer.channels.push_back({0, plane, std::nullopt});
    builder.add_layer(layer);
    auto rows = open_document_bytes(builder.build())->elements()[0]->render();
    ASSERT_NE(rows, nullptr);
    size_t mismatches = 0;
    for (uint32_t y = 0; y < h; ++y) {
      // Rows are compared as they arrive, without gathering the image, so the reader is used as a
      // stream here too.
      const uint8_t* row = rows->next_row();
      for (uint32_t x = 0; x < w; ++x) {
        // Two bytes per pixel: the grey sample, then alpha, which is 255 because the layer has no
        // transparency channel.
        if (row[2 * x] != plane[size_t{y} * w + x] || row[2 * x + 1] != 255) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0U);
  }
}

}  // namespace
}  // namespace psdsplit
