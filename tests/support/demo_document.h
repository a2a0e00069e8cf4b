#pragma once
#include <cstdint>
#include <vector>

namespace psdsplit::testing {

// The demo document shipped as examples/demo.psd: a small illustration with
// nested groups, a hidden layer, a name with a slash, a non-Latin name, a
// layer partly off the canvas, a mask, blend modes and every compression.
std::vector<uint8_t> build_demo_document();

}  // namespace psdsplit::testing
