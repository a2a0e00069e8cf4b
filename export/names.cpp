#include "export/names.h"

#include <algorithm>

namespace psdsplit {

namespace {

bool is_replaced(char c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    // A line break would split the name's row of the layout file in two, and
    // the operating system would cut a path short at a NUL.
    case '\n':
    case '\r':
    case '\0':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string sanitise_name(std::string_view name) {
  // All characters replaced are ASCII, and no byte of a multi-byte UTF-8
  // sequence falls in the ASCII range, so working on bytes is exact.
  std::string result(name);
  std::replace_if(result.begin(), result.end(), is_replaced, '#');
  if (!result.empty() && std::all_of(result.begin(), result.end(), [](char c) { return c == '.'; })) {
    std::fill(result.begin(), result.end(), '#');
  }
  return result;
}

std::string NameRegistry::assign(std::string_view name) {
  const std::string base = sanitise_name(name);
  std::string candidate = base;
  if (taken_.count(candidate) != 0) {
    uint64_t& counter = last_suffix_[base];
    do {
      ++counter;
      candidate = base + "_" + std::to_string(counter);
    } while (taken_.count(candidate) != 0);
  }
  taken_.insert(candidate);
  names_.push_back(candidate);
  return candidate;
}

}  // namespace psdsplit
