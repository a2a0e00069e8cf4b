#pragma once
// Final names of layers and groups: safe as a file or folder name and unique
// within one export run.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace psdsplit {

// Replaces each character that a file name cannot hold (/ \ : * ? " < > |),
// and each line feed, carriage return and NUL, by "#". A name of dots alone
// becomes as many "#", so that it never stands for the current or the parent
// folder. Names are UTF-8; every other character is kept as it is, unless
// the operating system's own file-name rules say otherwise (platform/os/text.h:
// none on POSIX systems; device names, trailing dots and spaces, control
// characters and characters outside the ANSI code page on Windows).
std::string sanitise_name(std::string_view name);

// The final names handed out so far in one export run, in the order given.
class NameRegistry {
 public:
  // Sanitises `name` and, while the result is taken, tries the sanitised
  // name followed by "_1", "_2", ... (always built on the sanitised name).
  // Records the first free candidate and returns it. Names compare as the
  // file system does: exactly on POSIX systems (letter case counts, nothing
  // is normalised), without regard to letter case on Windows.
  std::string assign(std::string_view name);

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> taken_;  // file_name_key of each name
  // The last suffix handed out for each base. Every smaller suffix was found
  // taken then and names are never released, so a later search for the same
  // base can resume there; without this, many layers sharing one name would
  // cost time quadratic in their number.
  std::unordered_map<std::string, uint64_t> last_suffix_;
};

}  // namespace psdsplit
