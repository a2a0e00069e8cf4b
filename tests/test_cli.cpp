// The command line: argument cleaning, run-mode choice, the size query and
// the way every failure ends the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/cli.h"
#include "front/version.h"
#include "platform/os/fs.h"
#include "support/process.h"

namespace psdsplit {
namespace {

using testing::list_tree;
using testing::native;
using testing::run_psdsplit;
using testing::TempDir;
using testing::write_bytes;

struct CleanCase {
  std::string raw;
  std::string cleaned;
};

TEST(CleanArgument, StripsQuotesThenBackslashesThenSpacesOnce) {
  const std::vector<CleanCase> cases = {
      {"\"C:\\docs\\a.psd\"", "C:\\docs\\a.psd"},
      {"\"\"\"x.psd\"\"", "x.psd"},
      {"C:\\out\\\"", "C:\\out"},           // quote, then the backslash before it
      {"\\\\server\\share\\a.psd", "server\\share\\a.psd"},  // leading backslashes go too
      {" \"a b.psd\" ", "\"a b.psd\""},     // spaces outside quotes protect them
      {"\"  a.psd  \"", "a.psd"},
      {"\" \\\"a\\\" \"", "\\\"a\\\""},      // no pass is repeated
      {"a\"b\\c d", "a\"b\\c d"},           // inside characters never touched
      {"\ta.psd\t", "\ta.psd\t"},           // only spaces, not tabs
      {"/abs/path/", "/abs/path/"},         // forward slashes stay
      {"\"readres\"", "readres"},
      {"  readres  ", "readres"},
      {"\"\\ \"", ""},
      {"", ""},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(clean_argument(c.raw), c.cleaned) << "raw: [" << c.raw << "]";
  }
}

// A header-only flat document: header, empty sections, raw composite.
std::vector<unsigned char> flat_document(int version, uint32_t width, uint32_t height) {
  std::vector<unsigned char> b;
  auto u16 = [&](uint32_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
  };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xffff);
  };
  for (char c : std::string("8BPS")) b.push_back(static_cast<unsigned char>(c));
  u16(static_cast<uint32_t>(version));
  for (int i = 0; i < 6; ++i) b.push_back(0);
  u16(3);  // channels
  u32(height);
  u32(width);
  u16(8);  // depth
  u16(3);  // RGB
  u32(0);  // colour mode data
  u32(0);  // image resources
  if (version == 2) u32(0);
  u32(0);  // layer and mask information
  u16(0);  // raw composite
  b.resize(b.size() + size_t{3} * width * height, 0x80);
  return b;
}

TEST(SizeQuery, PrintsTheCanvasSizeWhateverTheScaleText) {
  TempDir dir;
  write_bytes(dir.file("a.psd"), flat_document(1, 37, 5));
  write_bytes(dir.file("b.psb"), flat_document(2, 41, 3));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{dir.file("a.psd"), "2", "readres"}, native("37,5\n")},
      {{std::string("\"").append(dir.file("a.psd")).append("\""), "not a number", "\"readres\""}, native("37,5\n")},
      {{dir.file("b.psb"), "", " readres ", "extra"}, native("41,3\n")},
  };
  for (const Case& c : cases) {
    testing::ProcessResult r = run_psdsplit(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Nothing is created by a size query.
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a.psd", "b.psb"}));
}

TEST(SizeQuery, ReadresInOtherCaseIsASaveFolder) {
  TempDir dir;
  write_bytes(dir.file("a.psd"), flat_document(1, 4, 4));
  testing::ProcessResult r = run_psdsplit({"a.psd", "1", "READRES"}, dir.path());
  // An export run: a document without elements writes only the layout file,
  // into a save folder that the walk never created, so the run stops there.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(native("READRES/result.txt")), std::string::npos) << r.err;
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"a.psd"}));
}

// Fewer than three arguments: the usage text on standard error, whatever the
// arguments that were given, and nothing read or written.
TEST(Usage, FewerThanThreeArgumentsPrintTheUsageText) {
  TempDir dir;
  write_bytes(dir.file("good.psd"), flat_document(1, 8, 8));
  struct Case {
    std::vector<std::string> args;
    bool asked;  // --help or -h: no complaint before the usage text
  };
  const std::vector<Case> cases = {
      {{}, false},          {{"good.psd"}, false}, {{"good.psd", "2"}, false},
      {{"--help"}, true},   {{"-h"}, true},        {{"--help", "readres"}, true},
      {{"good.psd", "readres"}, false},
  };
  for (const Case& c : cases) {
    testing::ProcessResult r = run_psdsplit(c.args, dir.path());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.signal, 0) << label;
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    // The first line names the version, and complains unless the text was asked for.
    const std::string first_line = std::string("psdsplit " PSDSPLIT_VERSION) +
                                   (c.asked ? "" : ": expected three arguments");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), native(first_line + "\n"))
        << label << ": " << r.err;
    EXPECT_NE(r.err.find("psdsplit DOCUMENT SCALE SAVEFOLDER "), std::string::npos) << label;
    EXPECT_NE(r.err.find("psdsplit DOCUMENT ANYTHING readres "), std::string::npos) << label;
    for (const char* argument : {"DOCUMENT ", "SCALE ", "SAVEFOLDER ", "readres "}) {
      EXPECT_NE(r.err.find(native("\n  ") + argument), std::string::npos)
          << label << ": no line explains " << argument;
    }
    EXPECT_EQ(r.err.back(), '\n') << label;
  }
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"good.psd"}));
}

TEST(Failures, OneLineOnStandardErrorNothingElse) {
  TempDir dir;
  std::vector<unsigned char> good = flat_document(1, 8, 8);
  write_bytes(dir.file("good.psd"), good);
  const std::string text = "hello\n";
  write_bytes(dir.file("text.psd"), std::vector<unsigned char>(text.begin(), text.end()));
  std::vector<unsigned char> bad_version = good;
  bad_version[5] = 3;
  write_bytes(dir.file("version.psd"), bad_version);
  std::vector<unsigned char> truncated(good.begin(), good.begin() + 20);
  write_bytes(dir.file("short.psd"), truncated);
  std::vector<unsigned char> zero_width = flat_document(1, 0, 8);
  write_bytes(dir.file("zero.psd"), zero_width);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  };
  const std::vector<Case> cases = {
      // The reason is the system's own words.
      {{"missing.psd", "1", "readres"},
       1,
       kPathSeparator == '/' ? "cannot open 'missing.psd': No such file or directory"
                             : "cannot open 'missing.psd': "},
      {{"missing.psd", "1", "out"}, 1, "missing.psd"},
      {{"text.psd", "1", "readres"}, 1, "signature"},
      {{"version.psd", "1", "readres"}, 1, "version"},
      {{"short.psd", "1", "readres"}, 1, "short.psd"},
      {{"zero.psd", "1", "readres"}, 1, "width"},
      {{"good.psd", "abc", "out"}, 1, "scale"},
  };
  for (const Case& c : cases) {
    testing::ProcessResult r = run_psdsplit(c.args, dir.path());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.signal, 0) << label;
    EXPECT_EQ(r.status, c.status) << label << ": " << r.err;
    EXPECT_EQ(r.out, "") << label;
    ASSERT_FALSE(r.err.empty()) << label;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << label << ": not one line: " << r.err;
    EXPECT_EQ(r.err.rfind("psdsplit: ", 0), 0U) << label;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << label << ": " << r.err;
  }
  EXPECT_EQ(list_tree(dir.path()),
            (std::vector<std::string>{"good.psd", "short.psd", "text.psd", "version.psd",
                                      "zero.psd"}));
}

}  // namespace
}  // namespace psdsplit
