#include "export/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace psdsplit {
namespace {

using namespace std::string_literals;

struct SanitiseCase {
  std::string input;
  std::string expected;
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
      {"tab\tand\x01\x7f", "tab\tand\x01\x7f"},  // other controls stay
      {"日本/語 é", "日本#語 é"},
      {"", ""},
      {".", "#"},
      {"..", "##"},
      {"....", "####"},
      {".a.", ".a."},
      {"..#", "..#"},
      {"./", ".#"},
      {". ", ". "},
      {"#", "#"},
      {"Layer 1", "Layer 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string once = sanitise_name(c.input);
    EXPECT_EQ(once, c.expected);
    EXPECT_EQ(sanitise_name(once), once);
  }
}

struct AssignCase {
  const char* label;
  std::vector<std::string> inputs;
  std::vector<std::string> expected;
};

TEST(NameRegistry, AssignsInWalkOrder) {
  const std::vector<AssignCase> cases = {
      {"three alike", {"Layer 1", "Layer 1", "Layer 1"}, {"Layer 1", "Layer 1_1", "Layer 1_2"}},
      {"suffix taken first", {"A", "A_1", "A"}, {"A", "A_1", "A_2"}},
      {"suffix on the base", {"A", "A", "A_1"}, {"A", "A_1", "A_1_1"}},
      {"resumes past a later taken suffix", {"A", "A", "A_2", "A"}, {"A", "A_1", "A_2", "A_3"}},
      {"gap filled", {"A", "A_2", "A", "A"}, {"A", "A_2", "A_1", "A_3"}},
      {"case counts", {"sky", "Sky", "SKY", "sky"}, {"sky", "Sky", "SKY", "sky_1"}},
      {"empty names", {"", "", ""}, {"", "_1", "_2"}},
      {"forbidden meets #", {"a/b", "a#b", "a:b"}, {"a#b", "a#b_1", "a#b_2"}},
      {"dots", {".", "#", ".."}, {"#", "#_1", "##"}},
      {"no normalisation", {"\xC3\xA9", "e\xCC\x81"}, {"\xC3\xA9", "e\xCC\x81"}},
      {"line break meets #", {"a\nb", "a#b"}, {"a#b", "a#b_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NameRegistry registry;
    std::vector<std::string> got;
    for (const auto& name : c.inputs) got.push_back(registry.assign(name));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(registry.names(), c.expected);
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

}  // namespace
}  // namespace psdsplit
