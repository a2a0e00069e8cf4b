#include "support/version_resource.h"

namespace psdsplit::testing {

std::optional<VersionResource> read_version_resource(const std::string&) { return std::nullopt; }

}  // namespace psdsplit::testing
