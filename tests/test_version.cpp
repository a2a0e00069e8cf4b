// The version a person reporting a fault, an installer or Explorer reads off
// the program: the Windows version resource, and its agreement with the
// usage text's first line. (The usage text itself is checked in test_cli.)
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "front/version.h"
#include "platform/os/fs.h"
#include "support/process.h"
#include "support/version_resource.h"

namespace psdsplit::testing {
namespace {

TEST(VersionResource, CarriesTheBuildsVersionNameAndDescription) {
  if (kPathSeparator != '\\') GTEST_SKIP() << "only Windows programs carry a version resource";
  const std::optional<VersionResource> resource = read_version_resource(PSDSPLIT_BINARY);
  ASSERT_TRUE(resource.has_value()) << "no version resource in " << PSDSPLIT_BINARY;

  const std::array<uint16_t, 4> expected{PSDSPLIT_VERSION_MAJOR, PSDSPLIT_VERSION_MINOR,
                                         PSDSPLIT_VERSION_PATCH, 0};
  EXPECT_EQ(resource->file_version, expected);
  EXPECT_EQ(resource->product_version, expected);
  EXPECT_EQ(resource->file_type, 1U);  // VFT_APP: a program, not a library

  std::map<std::string, std::string> strings = resource->strings;
  EXPECT_EQ(strings["FileVersion"], PSDSPLIT_VERSION);
  EXPECT_EQ(strings["ProductVersion"], PSDSPLIT_VERSION);
  EXPECT_EQ(strings["ProductName"], "psdsplit");
  EXPECT_EQ(strings["OriginalFilename"], "psdsplit.exe");
  EXPECT_NE(strings["FileDescription"].find("Photoshop"), std::string::npos)
      << strings["FileDescription"];

  // The version a caller reads from the usage text is the one Explorer shows.
  const ProcessResult usage = run_psdsplit({});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("psdsplit " + strings["FileVersion"] + ":", 0), 0U) << usage.err;
}

}  // namespace
}  // namespace psdsplit::testing
