// The shipped demo document is exactly what the project's own code writes.
#include <gtest/gtest.h>

#include <string>

#include "support/demo_document.h"
#include "support/process.h"

namespace psdsplit::testing {
namespace {

TEST(Demo, ShippedFileIsTheGeneratorsOutput) {
  const std::string shipped = read_text(std::string(PSDSPLIT_SOURCE_DIR) + "/examples/demo.psd");
  const std::vector<uint8_t> built = build_demo_document();
  EXPECT_EQ(shipped, std::string(built.begin(), built.end()))
      << "regenerate with: build/.../tests/make_demo examples/demo.psd";
}

}  // namespace
}  // namespace psdsplit::testing
