/*
 * Encodes rows held in memory with write_png into a temporary folder and judges the files that
 * result. A test describes an image, makes the matching pixel bytes and wraps both in a
 * MemoryRows, from which the writer pulls row after row or meets a PixelError at a chosen one. The
 * files are decoded with read_png_file and compared byte for byte; where the choice of filter
 * matters, filter_bytes inflates the IDAT data itself. Listing the folder afterwards shows whether
 * a refused or abandoned write left something behind. A source cannot rewind, so each write needs
 * a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "platform/error.h"
#include "platform/png/png_options.h"
#include "platform/png/png_writer.h"
#include "support/png_read.h"
#include "support/process.h"

namespace psdsplit {
namespace {

using testing::list_tree;
using testing::read_png_file;
using testing::read_text;
using testing::TempDir;

// Rows served from memory; optionally throws PixelError instead of a row.
// Each row is handed out in a buffer that the next call overwrites, or
// with `keeps`, in one of two that take turns, as such sources promise.
class MemoryRows : public RowSource {
 public:
  MemoryRows(ImageInfo info, std::vector<uint8_t> pixels, uint32_t fail_at_row = UINT32_MAX,
             bool keeps = false)
      : info_(std::move(info)),
        pixels_(std::move(pixels)),
        fail_at_row_(fail_at_row),
        keeps_(keeps),
        turns_(keeps ? 2 : 1, std::vector<uint8_t>(info_.row_bytes())) {}

  const ImageInfo& info() const override { return info_; }
  bool keeps_previous_row() const override { return keeps_; }
  // With two buffers, rows 0, 2, 4 use the first and rows 1, 3, 5 the second, so row 1 stays
  // readable while row 2 is filled, and row 2 overwrites row 0. With one buffer, the pointer from
  // the call before shows the new row's bytes. There is no end check: a caller must not ask for
  // more than info().height rows.
  const uint8_t* next_row() override {
    // Thrown before row_ moves on, so asking again fails again at the same row.
    if (row_ == fail_at_row_) throw PixelError("damaged row");
    std::vector<uint8_t>& out = turns_[row_ % turns_.size()];
    // row_ advances here, after the buffer above was picked with its old value; both must refer to
    // the same row.
    std::copy_n(pixels_.begin() + static_cast<ptrdiff_t>(info_.row_bytes() * row_++), out.size(),
                out.begin());
    return out.data();
  }

 private:
  ImageInfo info_;
  std::vector<uint8_t> pixels_;
  // Counted from zero: 0 fails the first call, 17 lets seventeen rows through. The default is far
  // beyond the heights used for successful writes.
  uint32_t fail_at_row_;
  bool keeps_;
  // Must stay declared after info_: members are initialised in declaration order, and the buffer
  // size comes from info_.row_bytes(), the constructor's own parameter having been moved from by
  // then.
  std::vector<std::vector<uint8_t>> turns_;
  uint32_t row_ = 0;
};

// Leaves the profile and the sRGB flag as ImageInfo sets them by default; a test that wants colour
// chunks fills them in afterwards.
ImageInfo make_info(ColourType colour, unsigned depth, uint32_t width, uint32_t height) {
  ImageInfo info;
  info.colour = colour;
  info.bit_depth = depth;
  info.width = width;
  info.height = height;
  return info;
}

// Layer-like content: transparent runs, flat colour, and noise, so that the
// filter sees both zero and non-zero differences between rows.
std::vector<uint8_t> make_pixels(const ImageInfo& info) {
  // Starts zeroed, so a skipped row is already transparent. The rows go in fives: 0, 3 and 4 are
  // noise, 1 is zeros, 2 is flat 0x5A. The fixed seed gives the same pixels on each run.
  std::vector<uint8_t> pixels(info.row_bytes() * info.height);
  uint32_t state = 12345;
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Stepped for the transparent and flat bytes too, so the noise at a position depends on its
    // index alone. The unsigned product wraps modulo 2^32, and the top byte is taken below because
    // the low bits of such a generator repeat after short cycles.
    state = state * 1664525U + 1013904223U;
    const size_t row = i / info.row_bytes();
    if (row % 5 == 1) continue;                                   // transparent row
    pixels[i] = row % 5 == 2 ? 0x5A : static_cast<uint8_t>(state >> 24);
  }
  return pixels;
}

struct Setting {
  PngFilter filter;
  int level;
};

// Every filter, and every level on the filter the writer uses by default.
constexpr Setting kSettings[] = {
    {PngFilter::None, 2},     {PngFilter::Sub, 2},      {PngFilter::Up, 2},
    {PngFilter::Adaptive, 0}, {PngFilter::Adaptive, 1}, {PngFilter::Adaptive, 2},
    {PngFilter::Adaptive, 3},
};

// The filter's numeric value indexes the names, so their order must follow the enumerators of
// PngFilter, and a new filter needs a name here.
std::string describe(const Setting& s) {
  static const char* const kNames[] = {"none", "sub", "up", "adaptive"};
  return std::string(kNames[static_cast<int>(s.filter)]) + " level " + std::to_string(s.level);
}

struct RoundTripCase {
  ColourType colour;
  unsigned depth;
  uint32_t width;
  uint32_t height;
};

// Holds no state; it only ties the parameter type to the suite.
class PngRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PngRoundTrip, LibpngDecodesExactPixelsWithEveryFilterAndLevel) {
  const RoundTripCase& c = GetParam();
  const ImageInfo info = make_info(c.colour, c.depth, c.width, c.height);
  const std::vector<uint8_t> pixels = make_pixels(info);
  TempDir dir;
  for (const Setting& setting : kSettings) {
    // The same pixels must come out whether or not the writer can rely on the previous row's
    // pointer, which matters for filters that look at the row above.
    for (const bool keeps : {false, true}) {
      SCOPED_TRACE(describe(setting) + (keeps ? ", source keeps the row before" : ""));
      MemoryRows rows(info, pixels, UINT32_MAX, keeps);
      PngOptions options;
      options.filter = setting.filter;
      options.level = setting.level;
      write_png(dir.file("out.png"), rows, options);

      const auto png = read_png_file(dir.file("out.png"));
      EXPECT_EQ(png.width, c.width);
      EXPECT_EQ(png.height, c.height);
      // PNG numbers grey with alpha as 4 and RGB with alpha as 6.
      EXPECT_EQ(png.colour_type, c.colour == ColourType::Grey ? 4 : 6);
      EXPECT_EQ(png.bit_depth, static_cast<int>(c.depth));
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole images.
      EXPECT_TRUE(png.pixels == pixels);
      // The streamed part is evaluated only on failure, so front() is not called on an empty list.
      EXPECT_TRUE(png.warnings.empty()) << png.warnings.front();
      EXPECT_TRUE(png.icc_profile.empty());
      EXPECT_FALSE(png.srgb);
      // The same path is written for each setting, so this also shows that replacing an existing
      // file leaves no temporary file beside it.
      EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"out.png"});
    }
  }
}

// 1x1, odd widths and heights, and images whose filtered rows fill several
// deflate input blocks and whose compressed data spans several IDAT chunks.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PngRoundTrip,
    ::testing::Values(RoundTripCase{ColourType::Rgb, 8, 1, 1},
                      RoundTripCase{ColourType::Grey, 8, 1, 1},
                      RoundTripCase{ColourType::Rgb, 16, 1, 1},
                      RoundTripCase{ColourType::Grey, 16, 1, 1},
                      RoundTripCase{ColourType::Rgb, 8, 7, 3},
                      RoundTripCase{ColourType::Grey, 16, 13, 1},
                      RoundTripCase{ColourType::Rgb, 16, 1, 11},
                      RoundTripCase{ColourType::Grey, 8, 333, 307},
                      RoundTripCase{ColourType::Rgb, 8, 521, 457},
                      RoundTripCase{ColourType::Grey, 16, 251, 199},
                      RoundTripCase{ColourType::Rgb, 16, 367, 331}),
    [](const ::testing::TestParamInfo<RoundTripCase>& p) {
      const RoundTripCase& c = p.param;
      // Yields names such as Rgba8_7x3. GoogleTest accepts only letters, digits and underscores
      // here, and the names must differ, so two equal shapes cannot be listed.
      return std::string(c.colour == ColourType::Grey ? "GreyAlpha" : "Rgba") +
             std::to_string(c.depth) + "_" + std::to_string(c.width) + "x" +
             std::to_string(c.height);
    });

TEST(PngWriter, DefaultOptionsRoundTrip) {
  const ImageInfo info = make_info(ColourType::Rgb, 8, 61, 17);
  const std::vector<uint8_t> pixels = make_pixels(info);
  MemoryRows rows(info, pixels);
  TempDir dir;
  write_png(dir.file("a.png"), rows);
  EXPECT_TRUE(read_png_file(dir.file("a.png")).pixels == pixels);
}

// A syntactically valid ICC profile header with one tag, so that libpng
// accepts and returns it; the tag's bytes are arbitrary.
std::vector<uint8_t> make_profile(const char (&space)[5]) {
  // 128 bytes of header, 4 for the tag count, 12 for one tag entry and 20 of tag data make 164.
  // The entry's offset 144 and size 20, set below, must agree with this total.
  std::vector<uint8_t> p(164, 0);
  // ICC numbers are big-endian: 0x02100000 is stored as 02 10 00 00.
  auto put32 = [&p](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  auto put_tag = [&p](size_t at, const char* tag) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(tag[i]);
  };
  put32(0, static_cast<uint32_t>(p.size()));
  put32(8, 0x02100000);  // version 2.1
  put_tag(12, "mntr");
  put_tag(16, space);
  put_tag(20, "XYZ ");
  put_tag(36, "acsp");
  put32(68, 0x0000F6D6);  // D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 1);  // one tag
  put_tag(132, "zzzz");
  put32(136, 144);
  put32(140, 20);
  for (size_t i = 144; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

// The filter byte of every row of a PNG file: its IDAT chunks joined and
// inflated.
std::vector<uint8_t> filter_bytes(const std::string& path, size_t row_bytes, uint32_t height) {
  const std::string file = read_text(path);
  std::string idat;
  // Starts after the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the data and 4 of
  // CRC, so the next one begins 12 + length bytes on.
  for (size_t at = 8; at + 12 <= file.size();) {
    // Goes through uint8_t first, as a plain char above 0x7F may be negative and would spread its
    // sign over the upper bits.
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(file[i])); };
    const uint32_t length = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    if (file.compare(at + 4, 4, "IDAT") == 0) idat += file.substr(at + 8, length);
    at += 12 + size_t{length};
  }
  // Each row is preceded by its filter byte, hence row_bytes + 1. The chunks form one zlib stream,
  // so they can only be inflated once joined; a stream longer than this buffer makes uncompress
  // fail.
  std::vector<uint8_t> raw((row_bytes + 1) * height);
  uLongf size = static_cast<uLongf>(raw.size());
  EXPECT_EQ(uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  std::vector<uint8_t> filters;
  for (uint32_t y = 0; y < height; ++y) filters.push_back(raw[y * (row_bytes + 1)]);
  return filters;
}

TEST(PngWriter, AdaptiveFilterPicksUpForRepeatedRowsAndSubForSmoothOnes) {
  // Rows alternate in bands: the row above repeated (Up leaves zeros), and
  // a smooth ramp far from the row above (Sub leaves steps of one, Up
  // steps of 37). Narrow rows are judged whole, wide ones on every fourth
  // lane.
  for (const uint32_t width : {40U, 600U}) {
    SCOPED_TRACE(width);
    const ImageInfo info = make_info(ColourType::Rgb, 8, width, 12);
    const size_t row_bytes = info.row_bytes();
    std::vector<uint8_t> pixels(row_bytes * info.height);
    // In PNG, filter 1 is Sub and 2 is Up.
    std::vector<uint8_t> expected = {1};  // the first row is always Sub
    for (uint32_t y = 0; y < info.height; ++y) {
      uint8_t* row = pixels.data() + y * row_bytes;
      // Row 0 has nothing above it to copy. Rows 1-2 and 6-8 repeat, rows 3-5 and 9-11 are ramps,
      // so the expected filters are 1 2 2 1 1 1 2 2 2 1 1 1.
      const bool repeat = y > 0 && (y / 3) % 2 == 0;
      for (size_t i = 0; i < row_bytes; ++i) {
        // i / 4 is the pixel's index, as a pixel has four bytes, so Sub sees steps of one, even
        // where the value wraps at 256. Row 3 lies below a copy of row 0, so there Up would leave
        // 3 * 37 = 111.
        row[i] = repeat ? row[i - row_bytes] : static_cast<uint8_t>(i / 4 + y * 37);
      }
      if (y > 0) expected.push_back(repeat ? 2 : 1);
    }
    TempDir dir;
    MemoryRows rows(info, pixels);
    PngOptions options;
    options.filter = PngFilter::Adaptive;
    write_png(dir.file("out.png"), rows, options);
    EXPECT_EQ(filter_bytes(dir.file("out.png"), row_bytes, info.height), expected);
    EXPECT_TRUE(read_png_file(dir.file("out.png")).pixels == pixels);
  }
}

TEST(PngWriter, ColourChunksComeBack) {
  struct Case {
    ColourType colour;
    bool with_profile;
    bool srgb;
    bool expect_profile;
    bool expect_srgb;
  };
  // A converted image is sRGB whatever profile its source had.
  const Case cases[] = {
      {ColourType::Rgb, true, false, true, false},
      {ColourType::Grey, true, false, true, false},
      {ColourType::Rgb, false, true, false, true},
      {ColourType::Grey, false, true, false, true},
      {ColourType::Rgb, true, true, false, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grey " << (c.colour == ColourType::Grey)
                                    << " profile " << c.with_profile << " srgb " << c.srgb);
    ImageInfo info = make_info(c.colour, 16, 9, 4);
    // The profile's colour space has to match the image, because libpng rejects an RGB profile on
    // a grey PNG and the reverse.
    const auto profile = make_profile(c.colour == ColourType::Grey ? "GRAY" : "RGB ");
    if (c.with_profile) info.icc_profile = profile;
    info.srgb = c.srgb;
    const std::vector<uint8_t> pixels = make_pixels(info);
    MemoryRows rows(info, pixels);
    write_png(dir.file("c.png"), rows);

    const auto png = read_png_file(dir.file("c.png"));
    EXPECT_TRUE(png.warnings.empty()) << png.warnings.front();
    EXPECT_EQ(png.srgb, c.expect_srgb);
    EXPECT_EQ(png.icc_profile, c.expect_profile ? profile : std::vector<uint8_t>{});
    EXPECT_TRUE(png.pixels == pixels);
  }
}

// Row 0 fails before any pixel arrives, row 17 of 30 in the middle of the image. In both cases the
// old bytes must survive and no temporary file may remain.
TEST(PngWriter, FailingSourceLeavesEarlierFileUntouched) {
  const ImageInfo info = make_info(ColourType::Rgb, 8, 40, 30);
  const std::vector<uint8_t> pixels = make_pixels(info);
  TempDir dir;
  const std::string path = dir.file("layer.png");
  testing::write_bytes(path, {'o', 'l', 'd'});
  for (const Setting& setting : kSettings) {
    for (uint32_t fail_at : {0U, 17U}) {
      SCOPED_TRACE(::testing::Message() << describe(setting) << " row " << fail_at);
      MemoryRows rows(info, pixels, fail_at);
      PngOptions options;
      options.filter = setting.filter;
      options.level = setting.level;
      EXPECT_THROW(write_png(path, rows, options), PixelError);
      EXPECT_EQ(read_text(path), "old");
      EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"layer.png"});
    }
  }
  // The compressor abandoned mid-image serves the next image intact.
  MemoryRows rows(info, pixels);
  write_png(dir.file("next.png"), rows);
  EXPECT_TRUE(read_png_file(dir.file("next.png")).pixels == pixels);
}

TEST(PngWriter, LevelOutsideTheCompressorsRangeIsRefused) {
  const ImageInfo info = make_info(ColourType::Rgb, 8, 2, 2);
  TempDir dir;
  // The levels in kSettings run from 0 to 3, so -1 and 4 lie just outside.
  for (int level : {-1, 4, 9}) {
    MemoryRows rows(info, make_pixels(info));
    PngOptions options;
    options.level = level;
    EXPECT_THROW(write_png(dir.file("x.png"), rows, options), std::invalid_argument);
  }
  EXPECT_TRUE(list_tree(dir.path()).empty());
}

TEST(PngWriter, UnwritablePathGivesFileErrorAndLeavesNothing) {
  TempDir dir;
  testing::write_bytes(dir.file("plain"), {'x'});
  const ImageInfo info = make_info(ColourType::Grey, 8, 3, 3);
  MemoryRows rows(info, make_pixels(info));
  // The parent of this path is a regular file, so creating the PNG fails whatever rights the user
  // running the test has.
  EXPECT_THROW(write_png(dir.file("plain/layer.png"), rows), FileError);
  EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"plain"});
  EXPECT_EQ(read_text(dir.file("plain")), "x");
}

TEST(PngWriter, InvalidImagesAreRefusedBeforeAnyFileExists) {
  struct Case {
    uint32_t width;
    uint32_t height;
    unsigned depth;
  };
  // PNG sides run from 1 to 2^31 - 1, so 0 and 0x80000000 are the nearest values outside. Images
  // with alpha may only have 8 or 16 bits per channel.
  const Case cases[] = {{0, 5, 8},          {5, 0, 8},  {0x80000000U, 1, 8},
                        {1, 0x80000000U, 8}, {4, 4, 1},  {4, 4, 32}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " depth " << c.depth);
    // No pixels are supplied, so the refusal must come before the writer pulls its first row.
    MemoryRows rows(make_info(ColourType::Rgb, c.depth, c.width, c.height), {});
    EXPECT_THROW(write_png(dir.file("bad.png"), rows), PixelError);
    EXPECT_TRUE(list_tree(dir.path()).empty());
  }
}

// The decoder every test relies on must refuse damaged files, not return
// whatever it could read.
TEST(PngReader, DamagedFilesAreErrors) {
  const ImageInfo info = make_info(ColourType::Rgb, 8, 64, 64);
  MemoryRows rows(info, make_pixels(info));
  TempDir dir;
  write_png(dir.file("good.png"), rows);
  const std::string good = read_text(dir.file("good.png"));
  std::string flipped = good;
  // Flipping a single bit keeps the file's length and leaves a chunk that no longer matches its
  // CRC.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the last 8 bytes of the
  // chunk before it.
  const std::string truncated = good.substr(0, good.size() - 20);
  for (const std::string& bytes : {flipped, truncated}) {
    testing::write_bytes(dir.file("bad.png"), std::vector<unsigned char>(bytes.begin(), bytes.end()));
    EXPECT_THROW(read_png_file(dir.file("bad.png")), std::runtime_error);
  }
}

}  // namespace
}  // namespace psdsplit
