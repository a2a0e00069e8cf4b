// The element tree: walk order, parents, groups (nested, empty, closed,
// unbalanced), names, blend modes, visibility, offsets and where layer
// records are found.
#include <gtest/gtest.h>

#include <string>

#include "platform/document.h"
#include "platform/error.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::LayerPlacement;
using testing::LayerSpec;
using testing::PsdBuilder;

// "name<parent" per element in walk order; groups marked with a slash.
std::string describe(const Document& doc) {
  std::string out;
  for (const Element* e : doc.elements()) {
    if (!out.empty()) out += ' ';
    out += e->name();
    if (e->is_group()) out += '/';
    out += '<';
    out += e->parent() != nullptr ? e->parent()->name() : "";
  }
  return out;
}

TEST(Tree, NestedGroupsComeBeforeTheirMembersBottomUp) {
  PsdBuilder b(50, 50);
  b.add_solid_layer("A", 0, 0, 1, 1, 1);
  b.begin_group("G1");
  b.add_solid_layer("B", 0, 0, 1, 1, 1);
  b.begin_group("G2", true);
  b.add_solid_layer("C", 0, 0, 1, 1, 1);
  b.end_group();
  b.add_solid_layer("D", 0, 0, 1, 1, 1);
  b.end_group();
  b.add_solid_layer("E", 0, 0, 1, 1, 1);
  auto doc = open_document_bytes(b.build());
  EXPECT_EQ(describe(*doc), "A< G1/< B<G1 G2/<G1 C<G2 D<G1 E<");
  for (const Element* e : doc->elements()) {
    EXPECT_EQ(e->blend_mode(), e->is_group() ? "pass_through" : "normal") << e->name();
    EXPECT_TRUE(e->visible());
  }
}

struct Unbalanced {
  const char* label;
  void (*make)(PsdBuilder&);
  const char* expected;
};

// Decision under test (see build_tree): a folder record without a divider
// is an empty group; a divider without a folder is dropped and its members
// stay where the divider stood; nothing ever under- or overflows.
TEST(Tree, UnbalancedMarkersGiveASensibleTree) {
  const std::vector<Unbalanced> cases = {
      {"empty group", [](PsdBuilder& b) {
         b.begin_group("E");
         b.end_group();
       },
       "E/<"},
      {"folder without divider",
       [](PsdBuilder& b) {
         b.add_solid_layer("L1", 0, 0, 1, 1, 1);
         b.add_folder("F");
         b.add_solid_layer("L2", 0, 0, 1, 1, 1);
       },
       "L1< F/< L2<"},
      {"divider without folder",
       [](PsdBuilder& b) {
         b.add_solid_layer("L1", 0, 0, 1, 1, 1);
         b.add_divider();
         b.add_solid_layer("L2", 0, 0, 1, 1, 1);
       },
       "L1< L2<"},
      {"inner group closed, outer divider dropped",
       [](PsdBuilder& b) {
         b.add_divider();
         b.add_solid_layer("L1", 0, 0, 1, 1, 1);
         b.add_divider();
         b.add_solid_layer("L2", 0, 0, 1, 1, 1);
         b.add_folder("F");
       },
       "L1< F/< L2<F"},
      {"two folders on one divider",
       [](PsdBuilder& b) {
         b.add_divider();
         b.add_solid_layer("L1", 0, 0, 1, 1, 1);
         b.add_folder("F1");
         b.add_folder("F2");
       },
       "F1/< L1<F1 F2/<"},
      {"dropped divider inside a group",
       [](PsdBuilder& b) {
         b.begin_group("G");
         b.add_divider();
         b.add_solid_layer("L", 0, 0, 1, 1, 1);
         b.end_group();
       },
       // The group's folder closes the innermost divider; the outer one is
       // left open and dropped.
       "G/< L<G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PsdBuilder b(10, 10);
    c.make(b);
    EXPECT_EQ(describe(*open_document_bytes(b.build())), c.expected);
  }
}

TEST(Tree, DeepNestingIsBoundedNotRecursive) {
  PsdBuilder ok(4, 4);
  for (int i = 0; i < 900; ++i) ok.begin_group("g");
  ok.add_solid_layer("leaf", 1, 2, 1, 1, 9);
  for (int i = 0; i < 900; ++i) ok.end_group();
  auto doc = open_document_bytes(ok.build());
  ASSERT_EQ(doc->elements().size(), 901U);
  EXPECT_EQ(doc->elements().back()->name(), "leaf");
  EXPECT_EQ(doc->elements().front()->left(), 1);
  EXPECT_EQ(doc->elements().front()->top(), 2);

  PsdBuilder deep(4, 4);
  for (int i = 0; i < 1200; ++i) deep.add_divider();
  EXPECT_THROW(open_document_bytes(deep.build()), DocumentError);
}

TEST(Tree, GroupOffsetIsTheCornerOfItsPixelLayersAtAnyDepth) {
  PsdBuilder b(100, 100);
  b.begin_group("outer");
  b.add_solid_layer("a", 30, 12, 5, 5, 1);
  b.begin_group("inner");
  b.add_solid_layer("b", -4, 40, 2, 2, 1);
  LayerSpec adjustment;  // no pixels: does not count
  adjustment.name = "adj";
  adjustment.box = {-50, -50, -50, -50};
  b.add_layer(adjustment);
  b.end_group();
  b.end_group();
  b.begin_group("nothing");
  b.add_layer(adjustment);
  b.end_group();
  auto doc = open_document_bytes(b.build());
  ASSERT_EQ(describe(*doc), "outer/< a<outer inner/<outer b<inner adj<inner nothing/< adj<nothing");
  const auto& e = doc->elements();
  EXPECT_EQ(std::make_pair(e[0]->left(), e[0]->top()), std::make_pair(int64_t{-4}, int64_t{12}));
  EXPECT_EQ(std::make_pair(e[2]->left(), e[2]->top()), std::make_pair(int64_t{-4}, int64_t{40}));
  EXPECT_EQ(std::make_pair(e[5]->left(), e[5]->top()), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(Names, UnicodePreferredPascalDecodedAsUtf8OrWindows1252) {
  struct NameCase {
    std::string pascal;
    std::optional<std::string> unicode;
    std::string expected;
  };
  const std::vector<NameCase> cases = {
      {"Pascal", std::string("Unicode \xE5\x9B\xBE / \xF0\x9F\x98\x80"),
       "Unicode \xE5\x9B\xBE / \xF0\x9F\x98\x80"},
      {"Gr\xC3\xB6\xC3\x9F" "e", std::nullopt, "Gr\xC3\xB6\xC3\x9F" "e"},
      {"caf\xE9 \x80 \x8D", std::nullopt, "caf\xC3\xA9 \xE2\x82\xAC \xC2\x8D"},
      {"", std::string(""), ""},
      {"pascal kept", std::string(""), "pascal kept"},
      {"x", std::string("with nul\0", 9), "with nul"},
  };
  PsdBuilder b(4, 4);
  for (const auto& c : cases) {
    LayerSpec& layer = b.add_solid_layer(c.pascal, 0, 0, 1, 1, 0);
    layer.unicode_name = c.unicode;
  }
  auto doc = open_document_bytes(b.build());
  ASSERT_EQ(doc->elements().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(doc->elements()[i]->name(), cases[i].expected) << i;
  }
  doc->elements()[0]->set_name("renamed");
  EXPECT_EQ(doc->elements()[0]->name(), "renamed");
}

TEST(Names, BrokenUnicodeBlockFallsBackToPascalName) {
  PsdBuilder b(4, 4);
  LayerSpec& layer = b.add_solid_layer("fallback", 0, 0, 1, 1, 0);
  layer.unicode_name.reset();
  // A luni block claiming 1000 code units in 8 bytes.
  layer.extra_blocks = {'8', 'B', 'I', 'M', 'l', 'u', 'n', 'i', 0, 0, 0, 8,
                        0, 0, 3, 0xE8, 0, 'a', 0, 'b'};
  EXPECT_EQ(open_document_bytes(b.build())->elements()[0]->name(), "fallback");
}

TEST(BlendModes, WordsForKeysAndGroupsTakeTheSectionKey) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"norm", "normal"},     {"mul ", "multiply"},      {"idiv", "color_burn"},
      {"div ", "color_dodge"}, {"lddg", "linear_dodge"}, {"smud", "exclusion"},
      {"fsub", "subtract"},   {"lum ", "luminosity"},    {"hMix", "hard_mix"},
      {"xy  ", "xy"},         {"a\x01" "b ", "a?b"}};
  PsdBuilder b(4, 4);
  for (const auto& [key, word] : keys) b.add_solid_layer(word, 0, 0, 1, 1, 0).blend_key = key;
  b.begin_group("section key", false, "pass");
  LayerSpec& folder = b.end_group();
  folder.blend_key = "norm";  // the record says normal, the section block pass
  LayerSpec& plain = b.add_folder("record key");
  plain.blend_key = "scrn";
  plain.section_blend_key.clear();
  auto doc = open_document_bytes(b.build());
  const auto& e = doc->elements();
  ASSERT_EQ(e.size(), keys.size() + 2);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(e[i]->blend_mode(), keys[i].second);
  EXPECT_EQ(e[keys.size()]->blend_mode(), "pass_through");
  EXPECT_EQ(e[keys.size() + 1]->blend_mode(), "screen");
}

TEST(Visibility, OwnHiddenFlagOnly) {
  PsdBuilder b(4, 4);
  b.begin_group("hidden group").set_hidden(false);
  b.add_solid_layer("shown inside", 0, 0, 1, 1, 0);
  b.add_solid_layer("hidden", 0, 0, 1, 1, 0).set_hidden(true);
  b.end_group().set_hidden(true);
  auto doc = open_document_bytes(b.build());
  const auto& e = doc->elements();
  ASSERT_EQ(e.size(), 3U);
  EXPECT_FALSE(e[0]->visible());
  EXPECT_TRUE(e[1]->visible());
  EXPECT_FALSE(e[2]->visible());
}

// Layer records may sit in the ordinary layer info or in a global block,
// behind empty blocks, in PSD and PSB, and with a negative count.
TEST(Placement, RecordsAreFoundWhereverTheWriterPutThem) {
  struct PlacementCase {
    LayerPlacement placement;
    uint16_t version;
    bool negative;
    std::vector<std::string> empty_blocks;
  };
  const std::vector<PlacementCase> cases = {
      {LayerPlacement::LayerInfo, 1, false, {}},
      {LayerPlacement::LayerInfo, 2, true, {}},
      {LayerPlacement::Lr16, 1, false, {"Mt16"}},
      {LayerPlacement::Lr16, 2, false, {"Mt16", "Mtrn"}},
      {LayerPlacement::Lr32, 1, true, {"Mt32"}},
      {LayerPlacement::Lr32, 2, false, {}},
      {LayerPlacement::Layr, 1, false, {}},
      {LayerPlacement::Layr, 2, false, {"Mtrn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.placement) * 10 + c.version);
    PsdBuilder b(8, 8);
    b.version(c.version).placement(c.placement).negative_layer_count(c.negative);
    for (const auto& key : c.empty_blocks) b.empty_global_block(key);
    b.begin_group("G");
    b.add_solid_layer("x", 1, 1, 2, 2, 200, testing::Compression::Rle);
    b.end_group();
    auto doc = open_document_bytes(b.build());
    EXPECT_EQ(describe(*doc), "G/< x<G");
    auto rows = doc->elements()[1]->render();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->next_row()[0], 200);
  }
}

}  // namespace
}  // namespace psdsplit
