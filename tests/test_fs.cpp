// Path joining, folder creation and whole-file writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/os/fs.h"
#include "support/process.h"

namespace psdsplit {
namespace {

using testing::list_tree;
using testing::read_text;
using testing::TempDir;

TEST(JoinPath, AddsOneSeparatorAndNoLevelForEmptyParts) {
  struct Case {
    std::string base, part, joined;
  };
  // The root "/" must not gain a second slash, and an empty base must not turn "result" into the
  // absolute "/result". A part that already holds a separator, such as "b/c", goes in whole.
  const std::vector<Case> cases = {
      {"out", "result", "out/result"},   {"out/", "result", "out/result"},
      {"", "result", "result"},          {"out", "", "out"},
      {"/", "a", "/a"},                  {"a", "b/c", "a/b/c"},
      {"a\\", "b", "a\\/b"},  // a backslash is an ordinary character here
  };
  if (kPathSeparator != '/') GTEST_SKIP() << "Linux paths; Windows joins are checked below";
  for (const Case& c : cases) EXPECT_EQ(join_path(c.base, c.part), c.joined);
}

// Windows joins with '\\' and takes a base that ends in either separator as
// it is, since a save folder given with '/' is common there.
TEST(JoinPath, WindowsJoinsWithBackslash) {
  if (kPathSeparator != '\\') GTEST_SKIP() << "Windows paths";
  struct Case {
    std::string base, part, joined;
  };
  // Only the added separator is a backslash; those already in the base stay as given, so "C:/x"
  // and "y" join to the mixed "C:/x\y".
  const std::vector<Case> cases = {
      {"out", "result", "out\\result"},    {"out/", "result", "out/result"},
      {"C:\\out\\", "a", "C:\\out\\a"},  {"", "result", "result"},
      {"out", "", "out"},                  {"C:/x", "y", "C:/x\\y"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.base, c.part), c.joined);
}

TEST(CreateFolders, MakesMissingParentsAndAcceptsExistingOnes) {
  TempDir dir;
  create_folders(dir.file("a/b/c"));
  // A repeat finds every level in place and must still succeed. The doubled and trailing slashes
  // of the call after it must not count as levels: "a//d/" adds just "a/d/".
  create_folders(dir.file("a/b/c"));
  create_folders(dir.file("a//d/"));
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a/", "a/b/", "a/b/c/", "a/d/"}));
}

TEST(CreateFolders, AFileInTheWayIsAClearError) {
  TempDir dir;
  testing::write_bytes(dir.file("a"), {'x'});
  // The file is first the target itself, then a parent two levels above it. Both must give the
  // same message and leave the file's content alone.
  for (const std::string& target : {dir.file("a"), dir.file("a/b/c")}) {
    try {
      create_folders(target);
      ADD_FAILURE() << "no error for " << target;
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a folder"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_text(dir.file("a")), "x");
}

TEST(AtomicFile, AppearsOnlyWhenCommittedAndFitsNamesAtTheLimit) {
  TempDir dir;
  // Common Linux file systems allow 255 bytes in one name, so a temporary name made by lengthening
  // this one would be refused.
  const std::string long_name = dir.file(std::string(255, 'n'));
  write_file_atomic(long_name, "first");
  EXPECT_EQ(read_text(long_name), "first");
  {
    AtomicFile file(long_name);
    file.write("second", 6);
    // Destroyed without commit: the earlier file stays, nothing else appears.
  }
  EXPECT_EQ(read_text(long_name), "first");
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{std::string(255, 'n')}));
  EXPECT_THROW(write_file_atomic(dir.file("missing/x"), "y"), FileError);
  EXPECT_THROW(write_file_atomic(dir.file(std::string(256, 'n')), "y"), FileError);
  // Neither failed write, into a missing folder or under a name one byte too long, may leave a
  // partial or temporary file.
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{std::string(255, 'n')}));
}

}  // namespace
}  // namespace psdsplit
