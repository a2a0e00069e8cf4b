#pragma once
// Which layers of a document carry effects that psdsplit draws into their
// PNG. Other readers' layer images hold the layer without its effects, so
// the tests that compare with them compare those layers only for what the
// effects leave alone: the PNG's box holds theirs.
#include <set>
#include <string>

namespace psdsplit::testing {

// Names (UTF-8, as the elements give them) of the layers whose enabled
// effects are drawn; empty when the document cannot be read.
std::set<std::string> layers_with_drawn_effects(const std::string& path);

}  // namespace psdsplit::testing
