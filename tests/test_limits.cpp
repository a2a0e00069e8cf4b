// Limits that keep a hostile document harmless: a small file cannot make the
// reader allocate or work for sizes its data could never back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/document.h"
#include "platform/error.h"
#include "platform/reader/psd_records.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::Compression;
using testing::LayerSpec;
using testing::MaskSpec;
using testing::PsdBuilder;
using Bytes = std::vector<uint8_t>;

// The message of the PixelError that render() throws at once, before a
// single row is pulled; "" when it does not throw.
std::string render_error(const Element& element) {
  try {
    (void)element.render();
  } catch (const PixelError& e) {
    return e.what();
  }
  return {};
}

// A layer of `width` x `height` in an 8-bit grey document whose only colour
// channel holds `data` (compression code included).
Bytes layer_with_data(int32_t width, int32_t height, Bytes data) {
  PsdBuilder b(10, 10, testing::mode::kGrayscale);
  LayerSpec layer;
  layer.name = "big";
  layer.box = {0, 0, height, width};
  layer.channels.push_back({0, {}, std::move(data)});
  b.add_layer(std::move(layer));
  b.add_solid_layer("good", 0, 0, 2, 2, 9);
  return b.build();
}

// A huge box with a few bytes of data is refused when rendering starts, not
// after decoding rows that the data could never fill.
TEST(Limits, DataThatCannotFillItsBoxIsRefusedAtOnce) {
  struct Case {
    const char* label;
    Bytes data;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"raw", {0, 0, 1, 2, 3, 4}, "raw data"},
      {"rle", {0, 1, 0, 2, 0, 2, 0xFF, 0}, "RLE"},
      {"zip", {0, 2, 0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}, "ZIP data is too short"},
      {"zip with prediction", {0, 3, 0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01},
       "ZIP data is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = open_document_bytes(layer_with_data(20000, 20000, c.data));
    ASSERT_EQ(doc->elements().size(), 2U);
    const std::string error = render_error(*doc->elements()[0]);
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    EXPECT_NE(doc->elements()[1]->render(), nullptr);
  }
}

// A row is held whole while a layer renders, and ZIP data can back a very
// wide one with little data, so box sides are bounded: at the bound a layer
// renders with rows of a few megabytes; beyond it, for the layer or its
// mask, the box is impossible.
TEST(Limits, BoxSidesAreBoundedForLayersAndMasks) {
  const auto side = [](int64_t n) { return static_cast<int32_t>(n); };
  const Bytes zeros(static_cast<size_t>(kMaxBoxSide + 1), 0);

  PsdBuilder wide(10, 10, testing::mode::kGrayscale);
  LayerSpec& layer = wide.add_solid_layer("wide", 0, 0, 1, 1, 0, Compression::Zip);
  layer.box = {0, 0, 1, side(kMaxBoxSide + 1)};
  for (auto& channel : layer.channels) channel.samples = zeros;

  PsdBuilder masked(10, 10, testing::mode::kGrayscale);
  LayerSpec& small = masked.add_solid_layer("masked", 0, 0, 2, 2, 50, Compression::Zip);
  small.mask = MaskSpec{{0, 0, side(kMaxBoxSide + 1), 1}, 0, 0};
  small.channels.push_back({-2, zeros, std::nullopt});

  for (const PsdBuilder* b : {&wide, &masked}) {
    try {
      open_document_bytes(b->build());
      ADD_FAILURE() << "opened";
    } catch (const DocumentError& e) {
      EXPECT_NE(std::string(e.what()).find("impossible box"), std::string::npos) << e.what();
    }
  }

  PsdBuilder edge(10, 10, testing::mode::kRgb, 32);
  LayerSpec& at_limit = edge.add_solid_layer("edge", 0, 0, 1, 1, 0, Compression::ZipPredict);
  at_limit.box = {0, 0, 1, side(kMaxBoxSide)};
  for (auto& channel : at_limit.channels) {
    channel.samples = PsdBuilder::fill_plane(static_cast<size_t>(kMaxBoxSide), 32, 65535);
  }
  at_limit.mask = MaskSpec{{0, 0, 1, side(kMaxBoxSide)}, 0, 0};
  at_limit.channels.push_back(
      {-2, PsdBuilder::fill_plane(static_cast<size_t>(kMaxBoxSide), 32, 65535), std::nullopt});
  auto doc = open_document_bytes(edge.build());
  auto rows = doc->elements()[0]->render();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->info().width, static_cast<uint32_t>(kMaxBoxSide));
  const uint8_t* row = rows->next_row();
  EXPECT_EQ(row[rows->info().row_bytes() - 1], 0xFF);  // opaque to the last pixel
}

}  // namespace
}  // namespace psdsplit
