// 16-bit and 32-bit documents: channel decoding at every depth and
// compression, and alpha at the output depth.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/colour/colour.h"
#include "platform/document.h"
#include "platform/error.h"
#include "platform/reader/psd_channels.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::Compression;
using testing::LayerPlacement;
using testing::LayerSpec;
using testing::PsdBuilder;

// Fills w by h samples in bands of five columns. Even bands hold 1000 * y along the row, which
// gives byte runs at 8 bits; odd bands hold hashed noise, which gives literals. At 8 bits the low
// byte is kept, so row 1 starts with five bytes of 232. The product wraps in 32-bit unsigned
// arithmetic, and the shift leaves a value that fits in 16 bits.
std::vector<uint8_t> samples_for(unsigned depth, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = (x / 5 % 2 == 0) ? 1000 * y : (x * 2654435761U + y) >> 16;
      if (depth == 8) {
        out.push_back(static_cast<uint8_t>(v));
      } else if (depth == 16) {
        const auto p = PsdBuilder::plane16({static_cast<uint16_t>(v)});
        out.insert(out.end(), p.begin(), p.end());
      } else {
        // The floats run from -3.0 (v = 0) to about 64, well outside 0 to 1, so a channel decoder
        // that clamped them would fail the comparison.
        const auto p = PsdBuilder::plane32({static_cast<float>(v) / 977.0F - 3.0F});
        out.insert(out.end(), p.begin(), p.end());
      }
    }
  }
  return out;
}

TEST(ChannelRows, EveryDepthAndCompressionRoundTrips) {
  const uint32_t w = 263;
  const uint32_t h = 5;
  for (const unsigned depth : {8U, 16U, 32U}) {
    for (const bool psb : {false, true}) {
      for (const Compression c :
           {Compression::Raw, Compression::Rle, Compression::Zip, Compression::ZipPredict}) {
        SCOPED_TRACE(std::to_string(depth) + " bits, psb " + std::to_string(psb) +
                     ", compression " + std::to_string(static_cast<int>(c)));
        const std::vector<uint8_t> samples = samples_for(depth, w, h);
        std::vector<uint8_t> data = PsdBuilder::encode_channel(samples, w, h, depth, c, psb);
        // The source holds one encoded channel and nothing else, so the record starts at offset 0
        // and spans the whole buffer.
        const ChannelRecord record{0, 0, data.size()};
        ChannelRows rows(memory_source(data), record, w, h, depth, psb);
        // Rows are packed without padding: 263 samples take 263 bytes at 8 bits, 526 at 16 and
        // 1052 at 32.
        ASSERT_EQ(rows.row_bytes(), size_t{w} * depth / 8);
        std::vector<uint8_t> decoded;
        for (uint32_t y = 0; y < h; ++y) {
          const uint8_t* row = rows.next();
          decoded.insert(decoded.end(), row, row + rows.row_bytes());
        }
        EXPECT_EQ(decoded, samples);
        // The five rows are used up, so one more call has to throw rather than return a row.
        EXPECT_THROW(rows.next(), PixelError);

        // Skipped rows leave the next one where it belongs, from the first
        // row on (where RLE learns its row length) and after it.
        const size_t bytes = rows.row_bytes();
        auto row_of = [&](uint32_t y) {
          return std::vector<uint8_t>(samples.begin() + static_cast<ptrdiff_t>(y * bytes),
                                      samples.begin() + static_cast<ptrdiff_t>((y + 1) * bytes));
        };
        ChannelRows skipping(memory_source(data), record, w, h, depth, psb);
        skipping.skip(0);
        const uint8_t* first = skipping.next();
        EXPECT_EQ(std::vector<uint8_t>(first, first + bytes), row_of(0));
        // Row 0 is consumed, so passing over rows 1 and 2 makes row 3 the next one.
        skipping.skip(2);
        const uint8_t* fourth = skipping.next();
        EXPECT_EQ(std::vector<uint8_t>(fourth, fourth + bytes), row_of(3));
        // Four of the five rows are gone; skipping two more would run past the end and must throw.
        EXPECT_THROW(skipping.skip(2), PixelError);
        ChannelRows from_top(memory_source(data), record, w, h, depth, psb);
        // No row has been read from this one, so skip itself has to do the set-up that a first
        // call to next would do.
        from_top.skip(4);
        const uint8_t* last = from_top.next();
        EXPECT_EQ(std::vector<uint8_t>(last, last + bytes), row_of(4));
      }
    }
  }
}

// Prediction is undone in blocks of 16 bytes with the sum carried from
// one block to the next: widths either side of a block, and rows that end
// partway through one, must give back the samples.
TEST(ChannelRows, PredictionUndoneAtEveryBlockEdge) {
  const uint32_t h = 3;
  for (const unsigned depth : {8U, 16U, 32U}) {
    // Widths count samples, so the 16-byte edge falls at a different width per depth: 16 samples
    // fill a block at 8 bits, 8 samples at 16 bits. Width 1 at 8 bits is a row with no neighbour
    // to predict from.
    for (const uint32_t w : {1U, 2U, 7U, 8U, 9U, 15U, 16U, 17U, 31U, 32U, 33U, 100U}) {
      SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(w));
      const std::vector<uint8_t> samples = samples_for(depth, w, h);
      const std::vector<uint8_t> data =
          PsdBuilder::encode_channel(samples, w, h, depth, Compression::ZipPredict, false);
      const ChannelRecord record{0, 0, data.size()};
      ChannelRows rows(memory_source(data), record, w, h, depth, false);
      std::vector<uint8_t> decoded;
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = rows.next();
        decoded.insert(decoded.end(), row, row + rows.row_bytes());
      }
      EXPECT_EQ(decoded, samples);
    }
  }
}

TEST(ChannelRows, SkippingChecksTheRowLengthsItPasses) {
  const uint32_t w = 40;
  const uint32_t h = 5;
  const std::vector<uint8_t> samples = samples_for(8, w, h);
  std::vector<uint8_t> data = PsdBuilder::encode_channel(samples, w, h, 8, Compression::Rle, false);
  {
    // The untouched data must skip cleanly first, which ties the throw further down to the edited
    // length and not to the encoding.
    const ChannelRecord record{0, 0, data.size()};
    ChannelRows sound(memory_source(data), record, w, h, 8, false);
    EXPECT_NO_THROW(sound.skip(4));
  }
  // The compression code, then a 16-bit length per row: row 2's claims
  // more than the data holds.
  data[2 + 2 * 2] = 0xFF;
  // Two bytes of code and two 2-byte lengths come first, so row 2's length sits at offsets 6 and 7
  // and now reads 65535, against rows of 40 samples.
  data[2 + 2 * 2 + 1] = 0xFF;
  const ChannelRecord record{0, 0, data.size()};
  ChannelRows rows(memory_source(data), record, w, h, 8, false);
  // Going to row 4 passes row 2 without decoding it. Its length still counts towards where row 4
  // starts, so it must be checked on the way.
  EXPECT_THROW(rows.skip(4), PixelError);
}

// A window over RLE rows: packets wholly outside it are not copied and the
// row stops after it, and the bytes inside must be the row's own, whatever
// packet (run or literal) straddles either edge.
TEST(ChannelRows, RleWindowHoldsTheRowsOwnBytes) {
  const uint32_t w = 60;
  const uint32_t h = 3;
  for (const unsigned depth : {8U, 16U}) {
    const std::vector<uint8_t> samples = samples_for(depth, w, h);
    const std::vector<uint8_t> data =
        PsdBuilder::encode_channel(samples, w, h, depth, Compression::Rle, false);
    const ChannelRecord record{0, 0, data.size()};
    const size_t row_bytes = size_t{w} * depth / 8;
    // Byte ranges, end exclusive. At 8 bits a band is five bytes: 4 to 5 is the end of a band, 5
    // to 10 a whole noise band, and 9 to 11 crosses from noise into a flat band. At 16 bits a band
    // is ten bytes, so 9 to 11 crosses an edge there too.
    for (const auto& [lo, hi] : std::vector<std::pair<size_t, size_t>>{
             {0, 1}, {3, 7}, {4, 5}, {5, 10}, {9, 11}, {12, 40}, {37, row_bytes}, {0, row_bytes}}) {
      SCOPED_TRACE(std::to_string(depth) + " bits, bytes " + std::to_string(lo) + " to " +
                   std::to_string(hi));
      ChannelRows rows(memory_source(data), record, w, h, depth, false);
      // The window is set before the first row is read and holds for the rows that follow.
      rows.limit_bytes(lo, hi);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = rows.next();
        const uint8_t* own = samples.data() + y * row_bytes;
        // The window does not shift the row: byte lo is still found at row + lo. Bytes outside the
        // window are not compared, and callers must not count on them.
        ASSERT_EQ(std::vector<uint8_t>(row + lo, row + hi), std::vector<uint8_t>(own + lo, own + hi))
            << "row " << y;
      }
    }
  }
}

// A layer read a part at a time (a large base under a small clipped layer)
// gives the same pixels within the part as read whole: 8-bit with and
// without full opacity, and 16-bit.
TEST(LayerRows, ColumnsLimitedGiveTheSamePixelsWithin) {
  const uint32_t w = 45;
  const uint32_t h = 4;
  struct Case {
    unsigned depth;
    uint8_t opacity;
  };
  for (const Case c : {Case{8, 255}, Case{8, 100}, Case{16, 255}}) {
    PsdBuilder b(w, h, testing::mode::kRgb, static_cast<uint16_t>(c.depth));
    LayerSpec layer;
    // Box order is top, left, bottom, right, hence height before width.
    layer.box = {0, 0, static_cast<int32_t>(h), static_cast<int32_t>(w)};
    layer.opacity = c.opacity;
    layer.compression = Compression::Rle;
    for (const int16_t id : {0, 1, 2, -1}) {
      std::vector<uint8_t> plane = samples_for(c.depth, w, h);
      // Gives each channel its own bytes, modulo 256, so swapped channels show up. Equal bytes
      // stay equal, so runs survive for RLE.
      for (uint8_t& v : plane) v = static_cast<uint8_t>(v * 7 + id * 31);
      layer.channels.push_back({id, plane, std::nullopt});
    }
    b.add_layer(layer);
    const std::vector<uint8_t> bytes = b.build();
    // The document is a temporary that dies at the end of this statement, so the test relies on
    // the row source staying usable without it.
    auto whole = open_document_bytes(bytes)->elements()[0]->render();
    ASSERT_NE(whole, nullptr);
    // Bytes per RGBA pixel: 4 at 8 bits, 8 at 16 bits.
    const size_t pixel = 4 * c.depth / 8;
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = whole->next_row();
      expected.emplace_back(row, row + w * pixel);
    }
    for (const auto& [lo, hi] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 1}, {2, 3}, {3, 17}, {16, 45}, {44, 45}, {0, 45}}) {
      SCOPED_TRACE(std::to_string(c.depth) + " bits, opacity " + std::to_string(c.opacity) +
                   ", columns " + std::to_string(lo) + " to " + std::to_string(hi));
      // Rows are handed out once, from the top down, so each window needs a newly rendered layer.
      auto doc = open_document_bytes(bytes);
      auto part = doc->elements()[0]->render();
      part->limit_columns(lo, hi);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = part->next_row();
        ASSERT_EQ(std::vector<uint8_t>(row + lo * pixel, row + hi * pixel),
                  std::vector<uint8_t>(expected[y].begin() + static_cast<ptrdiff_t>(lo * pixel),
                                       expected[y].begin() + static_cast<ptrdiff_t>(hi * pixel)))
            << "row " << y;
      }
    }
  }
}

// Finds out whether a mode and depth are supported by making the converter and dropping it. A
// DocumentError means no; other exceptions pass through and fail the test.
bool converter_available(uint16_t mode, unsigned depth) {
  try {
    make_row_converter(static_cast<ColourMode>(mode), depth, {});
    return true;
  } catch (const DocumentError&) {
    return false;
  }
}

// Reads a 16-bit sample high byte first, the order rendered rows use at bit depth 16.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Alpha of 16-bit and 32-bit documents is 16-bit; 32-bit alpha is linear,
// clamped to 0..1, NaN as 0.
TEST(DepthAlpha, SixteenBitAlphaAtEveryDepth) {
  struct Case {
    unsigned depth;
    std::vector<uint8_t> transparency;
    uint8_t opacity;
    std::vector<uint16_t> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Worked values: opacity 128 turns 65535 into 65535 * 128 / 255 = 32896, and 1 into 0.502, which
  // rounds to 1. Float 0.5 gives 32767.5, rounded up to 32768; 2.0 clamps to 65535 and -1.0 to 0.
  const std::vector<Case> cases = {
      {16, PsdBuilder::plane16({65535, 32768, 0, 1}), 255, {65535, 32768, 0, 1}},
      {16, PsdBuilder::plane16({65535, 32768, 0, 1}), 128, {32896, 16448, 0, 1}},
      {32, PsdBuilder::plane32({1.0F, 0.5F, nan, 2.0F}), 255, {65535, 32768, 0, 65535}},
      {32, PsdBuilder::plane32({-1.0F, 0.25F, 1.0F, 0.0F}), 255, {0, 16384, 65535, 0}},
  };
  for (const auto& c : cases) {
    if (!converter_available(testing::mode::kGrayscale, c.depth)) {
      // The skip leaves the whole test, so the cases after this one do not run either.
      GTEST_SKIP() << "no grey converter at " << c.depth << " bits yet";
    }
    // The same layer stored in either place must give the same alpha.
    for (const LayerPlacement placement : {LayerPlacement::LayerInfo, LayerPlacement::Lr16}) {
      PsdBuilder b(4, 1, testing::mode::kGrayscale, static_cast<uint16_t>(c.depth));
      b.placement(placement);
      LayerSpec layer;
      layer.box = {0, 0, 1, 4};
      layer.opacity = c.opacity;
      layer.compression = Compression::ZipPredict;
      layer.channels.push_back({0, PsdBuilder::fill_plane(4, c.depth, 1234), std::nullopt});
      layer.channels.push_back({-1, c.transparency, std::nullopt});
      b.add_layer(layer);
      auto rows = open_document_bytes(b.build())->elements()[0]->render();
      ASSERT_NE(rows, nullptr);
      ASSERT_EQ(rows->info().bit_depth, 16U);
      const uint8_t* row = rows->next_row();
      std::vector<uint16_t> alpha;
      // A pixel is grey then alpha, two bytes each, so alpha x starts at byte 4 * x + 2.
      for (size_t x = 0; x < 4; ++x) alpha.push_back(be16(row + 4 * x + 2));
      EXPECT_EQ(alpha, c.expected) << c.depth << " bits";
      // At 16 bits the grey sample must come through unchanged; at 32 bits the test leaves its
      // value open.
      if (c.depth == 16) {
        EXPECT_EQ(be16(row), 1234);
      }
    }
  }
}

}  // namespace
}  // namespace psdsplit
