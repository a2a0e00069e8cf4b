#pragma once
// The colour maths of adjustment layers. Each kind is read from its tagged
// block once and then applied to rows of straight colour; the compositor
// decides what an adjustment acts on, this code only what it does to a
// colour.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace psdsplit::draw {

class Adjustment {
 public:
  virtual ~Adjustment() = default;
  // Adjusts n straight-colour pixels in place, `planes` (3 RGB or 1 grey)
  // floats 0..1 each, interleaved, no alpha.
  virtual void apply(float* pixels, size_t n, unsigned planes) const = 0;
};

// The adjustment a layer's tagged block describes: `key` is the block's
// four-character key ("levl", "curv", "CgEd", ...), `block` its bytes,
// `mode` and `depth` the document's colour mode and bits per channel.
// nullptr when the kind is not built, the mode or depth is not served, or
// the data is damaged; never throws for bad data.
std::unique_ptr<Adjustment> make_adjustment(const std::string& key,
                                            const std::vector<uint8_t>& block,
                                            uint16_t mode, uint16_t depth);

}  // namespace psdsplit::draw
