// Broken documents: structure errors name section, layer and offset; every
// truncation and many single-byte corruptions of small documents either
// fail to open with a message or open and render (or fail one layer)
// without a crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/document.h"
#include "platform/error.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::BuildMap;
using testing::Compression;
using testing::LayerSpec;
using testing::MaskSpec;
using testing::PsdBuilder;

void put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

PsdBuilder rich_document(uint16_t version, Compression c) {
  PsdBuilder b(16, 12);
  b.version(version);
  b.add_solid_layer("bottom", -2, -1, 5, 4, 10, c);
  b.begin_group("group");
  LayerSpec& masked = b.add_solid_layer("masked", 3, 2, 6, 5, 200, c);
  masked.mask = MaskSpec{{2, 4, 6, 8}, 255, 0};
  masked.channels.push_back({-2, std::vector<uint8_t>(16, 90), std::nullopt});
  masked.fill_opacity = 100;
  b.add_solid_layer("\xE5\x9B\xBE", 0, 0, 3, 3, 7, c).set_hidden(true);
  b.end_group();
  return b;
}

// Opens and renders everything; returns the error text or "".
std::string exercise(std::vector<uint8_t> bytes) {
  std::unique_ptr<Document> doc;
  try {
    doc = open_document_bytes(std::move(bytes));
  } catch (const DocumentError& e) {
    EXPECT_GT(std::string(e.what()).size(), 10U);
    return e.what();
  }
  for (const Element* e : doc->elements()) {
    (void)e->name();
    (void)e->parent();
    try {
      auto rows = e->render();
      if (!rows) continue;
      for (uint32_t y = 0; y < rows->info().height; ++y) (void)rows->next_row();
    } catch (const PixelError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("layer ", 0), 0U) << error.what();
    }
  }
  return "";
}

TEST(Robust, EveryTruncationFailsCleanlyOrOpens) {
  for (const uint16_t version : {1, 2}) {
    for (const Compression c : {Compression::Raw, Compression::Rle, Compression::ZipPredict}) {
      BuildMap map;
      const std::vector<uint8_t> full = rich_document(version, c).build(&map);
      size_t opened = 0;
      for (size_t n = 0; n < full.size(); ++n) {
        if (exercise(std::vector<uint8_t>(full.begin(), full.begin() + n)).empty()) ++opened;
      }
      // Only cuts inside the composite image data leave the layers whole.
      EXPECT_EQ(opened, full.size() - map.image_data_offset);
    }
  }
}

TEST(Robust, SingleByteCorruptionsNeverCrash) {
  for (const uint16_t version : {1, 2}) {
    for (const Compression c : {Compression::Rle, Compression::Zip}) {
      BuildMap map;
      const std::vector<uint8_t> full = rich_document(version, c).build(&map);
      for (size_t at = 26; at < map.image_data_offset; ++at) {
        for (const uint8_t value : {uint8_t{0xFF}, uint8_t{0x80}}) {
          std::vector<uint8_t> bytes = full;
          bytes[at] = static_cast<uint8_t>(bytes[at] ^ value);
          exercise(std::move(bytes));
        }
      }
    }
  }
}

struct StructureCase {
  const char* label;
  std::function<void(std::vector<uint8_t>&, const BuildMap&)> edit;
  std::function<std::string(const BuildMap&)> expected;
};

TEST(Robust, StructureErrorsNameSectionLayerAndOffset) {
  const std::vector<StructureCase> cases = {
      {"channel data past the end",
       [](auto& b, const BuildMap& m) { put32(b, m.record_offsets[2] + 18 + 2, 100000); },
       [](const BuildMap& m) {
         return "layer 2: channel 0 data runs past the end of the layer info (offset " +
                std::to_string(m.channel_data[2][0].first) + ")";
       }},
      {"extra data past the end",
       [](auto& b, const BuildMap& m) { put32(b, m.record_offsets[0] + 18 + 4 * 6 + 12, 1u << 30); },
       [](const BuildMap& m) {
         return "layer 0: extra data runs past the end of the layer info (offset " +
                std::to_string(m.record_offsets[0] + 18 + 4 * 6 + 16) + ")";
       }},
      {"layer count too large",
       [](auto& b, const BuildMap& m) {
         b[m.layer_info_offset] = 0x7F;
         b[m.layer_info_offset + 1] = 0xFF;
       },
       [](const BuildMap& m) {
         return "layer count 32767 is more than the layer info can hold (offset " +
                std::to_string(m.layer_info_offset) + ")";
       }},
      {"absurd box",
       [](auto& b, const BuildMap& m) { put32(b, m.record_offsets[2] + 8, 0x7FFFFFFF); },
       [](const BuildMap& m) {
         return "layer 2: impossible box (top 2, left 3, bottom 2147483647, right 9) (offset " +
                std::to_string(m.record_offsets[2]) + ")";
       }},
      {"blend signature",
       [](auto& b, const BuildMap& m) { b[m.record_offsets[0] + 18 + 4 * 6] = 'X'; },
       [](const BuildMap& m) {
         return "layer 0: bad blend mode signature (offset " +
                std::to_string(m.record_offsets[0] + 18 + 4 * 6) + ")";
       }},
      {"section length past the end",
       [](auto& b, const BuildMap& m) { put32(b, m.layer_and_mask_offset, 1u << 31); },
       [](const BuildMap& m) {
         return "layer and mask information runs past the end of the file (offset " +
                std::to_string(m.layer_and_mask_offset + 4) + ")";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BuildMap map;
    std::vector<uint8_t> bytes = rich_document(1, Compression::Raw).build(&map);
    c.edit(bytes, map);
    EXPECT_EQ(exercise(bytes), c.expected(map));
  }
}

}  // namespace
}  // namespace psdsplit
