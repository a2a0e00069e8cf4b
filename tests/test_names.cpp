#include "export/names.h"
#include "platform/os/fs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace psdsplit {
namespace {

using namespace std::string_literals;

// Windows builds follow that system's file-name rules too (platform/os/text.h).
constexpr bool kWindows = kPathSeparator == '\\';

struct SanitiseCase {
  std::string input;
  std::string expected;
  // Where Windows differs; these tests assume its ANSI code page is 1252.
  std::optional<std::string> on_windows = std::nullopt;
};

TEST(SanitiseName, ReplacesOnlyWhatAFileNameCannotHold) {
  const std::vector<SanitiseCase> cases = {
      {"ab", "ab"},
      {"a/b", "a#b"},
      {"end:*?", "end###"},
      {R"(/\:*?"<>|)", "#########"},
      {"line\nbreak", "line#break"},
      {"cr\rlf\r\n", "cr#lf##"},
      {"nul\0end"s, "nul#end"},
      {"tab\tand\x01\x7f", "tab\tand\x01\x7f", "tab#and#\x7f"},  // other controls stay
      {"日本/語 é", "日本#語 é", "#### é"},
      {"", ""},
      {".", "#"},
      {"..", "##"},
      {"....", "####"},
      {".a.", ".a.", ".a#"},
      {"..#", "..#"},
      {"./", ".#"},
      {". ", ". ", "##"},
      {"#", "#"},
      {"Layer 1", "Layer 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string once = sanitise_name(c.input);
    EXPECT_EQ(once, kWindows && c.on_windows ? *c.on_windows : c.expected);
    EXPECT_EQ(sanitise_name(once), once);
  }
}

struct AssignCase {
  const char* label;
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
  std::optional<std::vector<std::string>> on_windows = std::nullopt;
};

TEST(NameRegistry, AssignsInWalkOrder) {
  const std::vector<AssignCase> cases = {
      {"three alike", {"Layer 1", "Layer 1", "Layer 1"}, {"Layer 1", "Layer 1_1", "Layer 1_2"}},
      {"suffix taken first", {"A", "A_1", "A"}, {"A", "A_1", "A_2"}},
      {"suffix on the base", {"A", "A", "A_1"}, {"A", "A_1", "A_1_1"}},
      {"resumes past a later taken suffix", {"A", "A", "A_2", "A"}, {"A", "A_1", "A_2", "A_3"}},
      {"gap filled", {"A", "A_2", "A", "A"}, {"A", "A_2", "A_1", "A_3"}},
      {"case counts", {"sky", "Sky", "SKY", "sky"}, {"sky", "Sky", "SKY", "sky_1"},
       {{"sky", "Sky_1", "SKY_2", "sky_3"}}},
      {"empty names", {"", "", ""}, {"", "_1", "_2"}},
      {"forbidden meets #", {"a/b", "a#b", "a:b"}, {"a#b", "a#b_1", "a#b_2"}},
      {"dots", {".", "#", ".."}, {"#", "#_1", "##"}},
      {"no normalisation", {"\xC3\xA9", "e\xCC\x81"}, {"\xC3\xA9", "e\xCC\x81"},
       {{"\xC3\xA9", "e#"}}},  // code page 1252 has no combining accent
      {"line break meets #", {"a\nb", "a#b"}, {"a#b", "a#b_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NameRegistry registry;
    std::vector<std::string> got;
    for (const auto& name : c.inputs) got.push_back(registry.assign(name));
    const auto& expected = kWindows && c.on_windows ? *c.on_windows : c.expected;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(registry.names(), expected);
  }
}

TEST(NameRegistry, ManyAlikeStayUnique) {
  NameRegistry registry;
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string got = registry.assign("x");
    ASSERT_EQ(got, i == 0 ? "x" : "x_" + std::to_string(i));
  }
  // A name equal to a handed-out suffix competes with it too.
  EXPECT_EQ(registry.assign("x_1"), "x_1_1");
  EXPECT_EQ(registry.names().size(), static_cast<size_t>(kCount) + 1);
}

// Names Windows cannot hold as files: the device names open the device, the
// file system strips trailing dots and spaces and refuses control characters,
// and it does not tell letter case apart. Linux keeps them all as they are.
TEST(WindowsNames, DevicesTrailingDotsControlsAndCase) {
  if (!kWindows) GTEST_SKIP() << "Windows file-name rules; Linux names stay as they are";
  const std::vector<SanitiseCase> cases = {
      {"CON", "", "CON#"},
      {"con", "", "con#"},
      {"nul.txt", "", "nul#.txt"},
      {"Aux.tar.gz", "", "Aux#.tar.gz"},
      {"prn", "", "prn#"},
      {"COM1", "", "COM1#"},
      {"lpt9.x", "", "lpt9#.x"},
      {"COM10", "", "COM10"},
      {"CONSOLE", "", "CONSOLE"},
      {"xCON", "", "xCON"},
      {"name.", "", "name#"},
      {"name. .", "", "name###"},
      {"trail ", "", "trail#"},
      {"CON.", "", "CON#"},  // the trailing dot goes first; no device name is left
      {"a\x1f" "b", "", "a#b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitise_name(c.input), *c.on_windows);
  }
  NameRegistry registry;
  std::vector<std::string> got;
  for (const char* name : {"Sky", "sky", "CON", "con", "a.", "a#"}) got.push_back(registry.assign(name));
  EXPECT_EQ(got, (std::vector<std::string>{"Sky", "sky_1", "CON#", "con#_1", "a#", "a#_1"}));
}

}  // namespace
}  // namespace psdsplit
