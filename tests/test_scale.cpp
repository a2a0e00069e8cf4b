// The scale text: exactly the decimal numbers and words the run accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/scale.h"

namespace psdsplit {
namespace {

// Results are compared for exact equality, so every decimal must come back as the very double the
// compiler makes of the same literal. An underscore may stand between two digits, as in "1_0.2_5"
// for 10.25, and overflow gives infinity, not an error.
TEST(ParseScale, AcceptsDecimalNumbersAndWords) {
  struct Case {
    std::string text;
    double value;
  };
  const double inf = INFINITY;
  const std::vector<Case> cases = {
      {"2", 2.0},          {"1.5", 1.5},         {" \t1.5\n ", 1.5},  {"+3", 3.0},
      {"-0.25", -0.25},    {".5", 0.5},          {"5.", 5.0},         {"1e3", 1000.0},
      {"2.5E-1", 0.25},    {"1_000", 1000.0},    {"1_0.2_5", 10.25},  {"1e1_0", 1e10},
      {"007", 7.0},        {"inf", inf},         {"-Infinity", -inf}, {"INF", inf},
      {"1e999", inf},      {"0", 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_scale(c.text), c.value) << "[" << c.text << "]";
  }
  // NaN equals nothing, itself included, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(parse_scale("nan")));
  EXPECT_TRUE(std::isnan(parse_scale(" -NaN ")));
}

TEST(ParseScale, RefusesEverythingElse) {
  const std::vector<std::string> cases = {
      "",     "  ",    ".",     "-",     "e5",    "1e",    "1e+",    "1__0",  "_1",
      "1_",   "1_.5",  "1._5",  "1,5",   "0x10",  "1.5x",  "x1.5",   "1 2",   "++1",
      "nanx", "infin", "in f",  "1e5.5", "١",     "i n f",  "--1",   "1e_5",
  };
  for (const std::string& text : cases) {
    EXPECT_THROW(parse_scale(text), std::invalid_argument) << "[" << text << "]";
  }
  // The explicit length of 4 keeps the NUL in the string; without it the text would end at "1.5",
  // which is accepted.
  EXPECT_THROW(parse_scale(std::string("1.5\0", 4)), std::invalid_argument);
}

}  // namespace
}  // namespace psdsplit
