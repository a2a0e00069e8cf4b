// Whatever a document names its layers and groups, the export writes only
// inside the save folder's image folder and layout file, and a failure never
// leaves a half-written file in place of a good one.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "export/names.h"
#include "front/cli.h"
#include "fuzz/fuzz_body.h"
#include "platform/document.h"
#include "support/process.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

namespace fs = std::filesystem;
using testing::Compression;
using testing::native;
using testing::PsdBuilder;
using Bytes = std::vector<uint8_t>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome export_document(const Bytes& bytes, const std::string& document, const std::string& save) {
  testing::write_bytes(document, bytes);
  const char* argv[] = {"psdsplit", document.c_str(), "1", save.c_str()};
  std::ostringstream out;
  std::ostringstream err;
  Outcome o;
  o.status = run_program(4, argv, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A group named `name` holding a layer of that name, and another such layer
// at the top level.
Bytes named_document(const std::string& name) {
  PsdBuilder b(4, 4);
  b.begin_group(name);
  b.add_solid_layer(name, 0, 0, 2, 2, 100, Compression::Raw);
  b.end_group();
  b.add_solid_layer(name, 1, 1, 2, 2, 200, Compression::Rle);
  return b.build();
}

// Every entry of the folder tree that is not the document, the save folder,
// the image folder or below it, or the layout file.
std::vector<std::string> strays(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& entry : testing::list_tree(root)) {
    if (entry == "doc.psd" || entry == "save/" || entry == "save/result.txt" ||
        entry.rfind("save/result/", 0) == 0) {
      continue;
    }
    found.push_back(entry);
  }
  return found;
}

struct NameCase {
  const char* label;
  std::string name;
  int status;     // expected exit status
  size_t failed;  // expected "-" lines
};

class HostileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostileName, StaysInsideTheImageFolder) {
  const NameCase& c = GetParam();
  testing::TempDir dir;
  const Bytes bytes = named_document(c.name);
  const std::string save = dir.file("save");
  const Outcome o = export_document(bytes, dir.file("doc.psd"), save);
  EXPECT_EQ(o.status, c.status) << o.err;
  EXPECT_EQ(strays(dir.path()), std::vector<std::string>{});
  // Nothing was made beside the temporary folder either.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()).parent_path() / "escape"));
  if (o.status != kExitOk) {
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_FALSE(fs::exists(save + "/result.txt"));
    return;
  }
  EXPECT_EQ(o.out.size(), native("-\n").size() * c.failed) << o.out;
  std::unique_ptr<Document> document = open_document_bytes(bytes);
  NameRegistry names;
  for (Element* element : document->elements()) element->set_name(names.assign(element->name()));
  EXPECT_EQ(fuzzing::check_export(save, *document, o.out), "");
}

// Long, yet with the suffix "_1", ".png" and the temporary file's own
// suffix still a name the file system takes.
const std::string kLongest(238, 'n');

INSTANTIATE_TEST_SUITE_P(
    Names, HostileName,
    ::testing::Values(NameCase{"parent", "..", 0, 0}, NameCase{"current", ".", 0, 0},
                      NameCase{"dots", "....", 0, 0},
                      NameCase{"climbing", "../../escape", 0, 0},
                      NameCase{"absolute", "/tmp/escape", 0, 0},
                      NameCase{"backslashes", "..\\..\\escape", 0, 0},
                      NameCase{"drive", "C:escape", 0, 0},
                      NameCase{"forbidden", "a*b?c\"d<e>f|g", 0, 0},
                      NameCase{"nul", std::string("esc\0ape", 7), 0, 0},
                      NameCase{"line_breaks", "a\nb\rc", 0, 0}, NameCase{"empty", "", 0, 0},
                      NameCase{"long", kLongest, 0, 0},
                      // A folder of 255 bytes is fine, but the PNG files of
                      // the layers (suffixed, as the group took the name)
                      // are not: both layers fail, the run goes on.
                      NameCase{"too_long_for_a_file", std::string(255, 'f'), 0, 2},
                      // Nor can the folder be made: the run stops.
                      NameCase{"too_long_for_a_folder", std::string(300, 'g'), 1, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// One channel's data cut short: the layer's PNG file fails.
Bytes with_layer(const std::string& name, uint8_t value, bool damaged) {
  PsdBuilder b(4, 4);
  auto& layer = b.add_solid_layer(name, 0, 0, 4, 4, value, Compression::Rle);
  if (damaged) layer.channels[0].raw_data = Bytes{0, 1, 0, 9, 0, 9};
  return b.build();
}

// The layout names x.png either way; an earlier run's picture there would
// pass for this run's.
TEST(FailedWrites, AFailedLayerRemovesThePngOfAnEarlierRun) {
  testing::TempDir dir;
  const std::string save = dir.file("save");
  ASSERT_EQ(export_document(with_layer("x", 10, false), dir.file("doc.psd"), save).status, kExitOk);
  ASSERT_TRUE(fs::is_regular_file(save + "/result/x.png"));

  const Outcome o = export_document(with_layer("x", 99, true), dir.file("doc.psd"), save);
  EXPECT_EQ(o.status, kExitOk) << o.err;
  EXPECT_EQ(o.out, native("-\n"));
  EXPECT_EQ(testing::list_tree(save), (std::vector<std::string>{"result.txt", "result/"}));
  EXPECT_NE(testing::read_text(save + "/result.txt").find(native(save + "/result/x.png,")),
            std::string::npos);
}

TEST(FailedWrites, AStoppedRunKeepsTheLayoutFileOfAnEarlierRun) {
  testing::TempDir dir;
  const std::string save = dir.file("save");
  ASSERT_EQ(export_document(with_layer("x", 10, false), dir.file("doc.psd"), save).status, kExitOk);
  const std::string layout = testing::read_text(save + "/result.txt");

  // The second document's group cannot become a folder, so the run stops
  // after the first layer.
  PsdBuilder b(4, 4);
  b.add_solid_layer("x", 0, 0, 4, 4, 50, Compression::Raw);
  b.begin_group(std::string(300, 'g'));
  b.add_solid_layer("inside", 0, 0, 1, 1, 50, Compression::Raw);
  b.end_group();
  const Outcome o = export_document(b.build(), dir.file("doc.psd"), save);
  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(testing::read_text(save + "/result.txt"), layout);
  for (const std::string& entry : testing::list_tree(save)) {
    EXPECT_EQ(entry.find(".psdsplit-"), std::string::npos) << entry;
  }
}

TEST(FailedWrites, APngPathTakenByAFolderFailsThatLayerOnly) {
  testing::TempDir dir;
  const std::string save = dir.file("save");
  fs::create_directories(save + "/result/x.png");
  const Outcome o = export_document(with_layer("x", 10, false), dir.file("doc.psd"), save);
  EXPECT_EQ(o.status, kExitOk) << o.err;
  EXPECT_EQ(o.out, native("-\n"));
  EXPECT_TRUE(fs::is_directory(save + "/result/x.png"));
  EXPECT_EQ(testing::list_tree(save),
            (std::vector<std::string>{"result.txt", "result/", "result/x.png/"}));
}

}  // namespace
}  // namespace psdsplit
