#include "export/names.h"

#include <algorithm>

#include "platform/os/text.h"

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
  return system_file_name(std::move(result));
}

std::string NameRegistry::assign(std::string_view name) {
  const std::string base = sanitise_name(name);
  std::string candidate = base;
  std::string key = file_name_key(candidate);
  if (taken_.count(key) != 0) {
    uint64_t& counter = last_suffix_[file_name_key(base)];
    do {
      ++counter;
      candidate = base + "_" + std::to_string(counter);
      key = file_name_key(candidate);
    } while (taken_.count(key) != 0);
  }
  taken_.insert(std::move(key));
  names_.push_back(candidate);
  return candidate;
}

}  // namespace psdsplit
