#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace psdsplit::testing {

// A Windows program's version resource as Explorer's Properties and
// installers read it: through the system's own version API.
struct VersionResource {
  std::array<uint16_t, 4> file_version{};     // the fixed-size numbers
  std::array<uint16_t, 4> product_version{};
  uint32_t file_type = 0;                      // VFT_APP for a program
  // The strings of the first language the resource lists, UTF-8.
  std::map<std::string, std::string> strings;
};

// The version resource of the program at `path` (UTF-8); nothing when it has
// none, and always nothing off Windows, which has no such resource.
std::optional<VersionResource> read_version_resource(const std::string& path);

}  // namespace psdsplit::testing
