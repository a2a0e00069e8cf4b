/*
 * Checks how canvas sizes and element offsets are scaled to whole numbers and how they reach the
 * layout file. A LayoutRecords object starts with a canvas row, gains a row for each element
 * added, and joins fields with commas and rows with line breaks, with none after the last. Values
 * that cannot be scaled raise LayoutError before a row exists, while writing raises FileError and
 * must leave the folder as it was. The file tests therefore compare exact bytes and also list the
 * folder, which would reveal a leftover temporary file.
 */
#include "export/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/os/fs.h"
#include "support/file_size_limit.h"
#include "support/process.h"

namespace psdsplit {
namespace {

namespace fs = std::filesystem;

// Expected texts use the layout's own line break, so they hold whichever one the build has.
const std::string kNl(kLineBreak);

// A fresh folder for one test, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& part) const { return join_path(dir_.path(), part); }

 private:
  testing::TempDir dir_;
};

// Binary mode keeps line breaks untranslated, so comparisons see the bytes on disk. A file that
// cannot be opened reads as an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Directory order is unspecified, so a set makes the comparison independent of it. Only direct
// children are listed, by name without their folder.
std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(ScaledCoordinate, TruncatesTowardZero) {
  struct Case {
    double value;
    double scale;
    int64_t expected;
  };
  // -3 x 1.5 is -4.5 and must give -4, where rounding down would give -5. The last two rows sit at
  // the ends of the range: -2^63 is itself a valid int64_t, but 2^63 is not, so the upper row uses
  // the double 1024 below it.
  const std::vector<Case> cases = {
      {-1, 0.5, 0},   {99, 1.5, 148}, {7, 0.1, 0},     {-3, 1.5, -4},  {10, 1.5, 15},
      {-7, 0.1, 0},   {-99, 1.5, -148}, {0, -2, 0},    {5, -1, -5},    {200, 1.5, 300},
      {-9223372036854775808.0, 1, std::numeric_limits<int64_t>::min()},
      {9223372036854774784.0, 1, 9223372036854774784},  // largest double below 2^63
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.scale));
    EXPECT_EQ(scaled_coordinate(c.value, c.scale), c.expected);
  }
}

TEST(ScaledCoordinate, RejectsProductsThatAreNoWholeNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    double scale;
  };
  // 0 x infinity is NaN, and 1e300 squared overflows to infinity. The others are finite but
  // outside int64_t, such as 4294967295 x 3e9, about 1.29e19 against a limit of 9.22e18.
  // Converting such a double is undefined in C++, so the range has to be tested before the cast.
  const std::vector<Case> cases = {
      {10, inf}, {10, -inf}, {10, nan}, {0, inf}, {1e300, 1e300},
      {9223372036854775808.0, 1}, {-9223372036854777856.0, 1}, {1e19, -1}, {4294967295.0, 3e9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.scale));
    EXPECT_THROW(scaled_coordinate(c.value, c.scale), LayoutError);
  }
}

TEST(WholeNumberText, PlainDecimal) {
  EXPECT_EQ(whole_number_text(-4), "-4");
  EXPECT_EQ(whole_number_text(0), "0");
  EXPECT_EQ(whole_number_text(148), "148");
  // The smallest value has no positive counterpart in int64_t, so printing a sign and then the
  // negated number would overflow here.
  EXPECT_EQ(whole_number_text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(whole_number_text(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // A product just below zero must not come out as "-0".
  EXPECT_EQ(whole_number_text(scaled_coordinate(-1, 0.5)), "0");
}

TEST(LayoutRecords, WorkedExampleBytes) {
  ScratchFolder dir;
  const std::string save = dir / "out";
  // Only the save folder is made. The image path is plain text to the records, so its "result"
  // folder need not exist, and the listing at the end shows that writing does not create it.
  create_folders(save);
  const std::string png = join_path(join_path(save, "result"), "sky.png");
  LayoutRecords records(200, 100, 1.5);
  records.add_element(png, 10, -3, "sky", true, kBaseGroupName, "norm");

  const std::string expected = "300,150" + kNl + png + ",15,-4,sky,1,this_is_base_group,norm";
  EXPECT_EQ(records.text(), expected);
  const std::string result = join_path(save, "result.txt");
  records.write(result);
  EXPECT_EQ(read_bytes(result), expected);
  EXPECT_EQ(entries(save), (std::set<std::string>{"result.txt"}));
}

TEST(LayoutRecords, NegativeAndFractionalOffsetsTruncateTowardZero) {
  LayoutRecords records(7, 99, 0.5);
  records.add_element("p.png", -1, -3, "n", true, kBaseGroupName, "norm");
  records.add_element("q.png", 3, 1, "m", true, "n", "mul ");
  // The canvas goes from 3.5 and 49.5 to 3 and 49, and the offset -3 from -1.5 to -1. The blend
  // key "mul " keeps its trailing space, as its fourth character.
  EXPECT_EQ(records.text(), "3,49" + kNl + "p.png,0,-1,n,1,this_is_base_group,norm" + kNl +
                                "q.png,1,0,m,1,n,mul ");
}

TEST(LayoutRecords, CommasAndHiddenElementsGoOutUnchanged) {
  LayoutRecords records(10, 10, 1);
  const std::string png = "/o,ut/result/g,1/a,b.png";
  records.add_element("/o,ut/result/g,1.png", 0, 0, "g,1", true, kBaseGroupName, "pass");
  records.add_element(png, 2, 3, "a,b", false, "g,1", "norm");
  ASSERT_EQ(records.rows().size(), 3U);
  // Row 0 is the canvas, so the second element is row 2. Its fields stay separate here, even those
  // with commas; the joined text adds no quotes or escapes around them.
  EXPECT_EQ(records.rows()[2],
            (std::vector<std::string>{png, "2", "3", "a,b", "0", "g,1", "norm"}));
  EXPECT_EQ(records.text(), "10,10" + kNl + "/o,ut/result/g,1.png,0,0,g,1,1,this_is_base_group,pass" +
                                kNl + "/o,ut/result/g,1/a,b.png,2,3,a,b,0,g,1,norm");
}

TEST(LayoutRecords, NoElementsIsTheCanvasRecordAlone) {
  ScratchFolder dir;
  LayoutRecords records(99, 7, 1.5);
  EXPECT_EQ(records.text(), "148,10");
  records.write(dir / "result.txt");
  EXPECT_EQ(read_bytes(dir / "result.txt"), "148,10");
}

TEST(LayoutRecords, UnscalableValuesStopWithoutARecord) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(LayoutRecords(10, 10, inf), LayoutError);
  EXPECT_THROW(LayoutRecords(10, 10, std::numeric_limits<double>::quiet_NaN()), LayoutError);
  EXPECT_THROW(LayoutRecords(4294967295U, 1, 1e300), LayoutError);

  // The canvas passes, as 10 x 1e12 fits in int64_t, but an offset of 10000000 gives 1e19 and does
  // not. Both offsets must be scaled before the row is stored, or the count below would exceed the
  // lone canvas row.
  LayoutRecords records(10, 10, 1e12);
  EXPECT_THROW(records.add_element("a.png", 10000000, 0, "a", true, kBaseGroupName, "norm"),
               LayoutError);
  EXPECT_THROW(records.add_element("a.png", 0, -10000000, "a", true, kBaseGroupName, "norm"),
               LayoutError);
  EXPECT_EQ(records.rows().size(), 1U);
  try {
    records.add_element("a.png", 10000000, 0, "a", true, kBaseGroupName, "norm");
  } catch (const LayoutError& e) {
    // The message has to show the offset as given, not its scaled product. The same call was
    // already required to throw above, so this try needs no failure branch.
    EXPECT_NE(std::string(e.what()).find("10000000"), std::string::npos) << e.what();
  }
}

TEST(LayoutRecords, WriteReplacesAnEarlierFile) {
  ScratchFolder dir;
  const std::string result = dir / "result.txt";
  write_bytes(result, "a much longer earlier layout file that must not leave a tail behind");
  LayoutRecords records(1, 2, 1);
  records.write(result);
  EXPECT_EQ(read_bytes(result), "1,2");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"result.txt"}));
}

TEST(LayoutRecords, FailedWriteLeavesNothingBehind) {
  ScratchFolder dir;
  write_bytes(dir / "plain-file", "x");
  // The / operator binds before +, so this makes a folder named "result.txt" inside "occupied",
  // right where the third case wants its file.
  create_folders(dir / "occupied" + kPathSeparator + "result.txt");
  struct Case {
    const char* label;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"missing folder", join_path(dir / "missing", "result.txt")},
      {"parent is a file", join_path(dir / "plain-file", "result.txt")},
      {"target is a folder", join_path(dir / "occupied", "result.txt")},
  };
  LayoutRecords records(1, 2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      records.write(c.target);
      ADD_FAILURE() << "write succeeded";
    } catch (const FileError& e) {
      // The error must name the path the caller asked for, not that of a temporary file.
      EXPECT_NE(std::string(e.what()).find(c.target), std::string::npos) << e.what();
    }
    // Checked after each case, so a leftover is reported under the label of the write that caused
    // it.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"occupied", "plain-file"}));
    EXPECT_EQ(entries(dir / "occupied"), (std::set<std::string>{"result.txt"}));
  }
  EXPECT_EQ(read_bytes(dir / "plain-file"), "x");
}

TEST(LayoutRecords, WriteCutShortKeepsTheEarlierFile) {
  ScratchFolder dir;
  const std::string result = dir / "result.txt";
  const std::string earlier = "640,480" + kNl + "earlier";
  write_bytes(result, earlier);

  LayoutRecords records(640, 480, 1);
  const std::string long_name(1000, 'n');
  // Each row is over 1000 bytes, so the text passes 200,000 bytes. The 4096-byte limit below then
  // stops the write partway, after data has gone out, rather than when the file is opened.
  for (int i = 0; i < 200; ++i) records.add_element("x.png", i, i, long_name, true, kBaseGroupName, "norm");
  {
    testing::FileSizeLimit limit(4096);
    if (!limit.ok()) GTEST_SKIP() << "cannot lower the file size limit (none on Windows)";
    EXPECT_THROW(records.write(result), FileError);
  }
  EXPECT_EQ(read_bytes(result), earlier);
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"result.txt"}));
}

}  // namespace
}  // namespace psdsplit
