// libFuzzer target: reads the input as an adjustment layer's block (the
// first byte picks the kind, the second the document's mode and depth) and
// runs every level of every channel through what it gives.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_body.h"
#include "platform/draw/adjustments.h"

namespace {

constexpr std::array<const char*, 19> kKeys = {
    "levl", "curv", "brit", "CgEd", "expA", "vibA", "hue ", "hue2", "blnc", "blwh",
    "phfl", "mixr", "clrL", "nvrt", "post", "thrs", "grdm", "selc", "SoCo"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string key = kKeys[data[0] % kKeys.size()];
  const uint16_t mode = (data[1] & 1U) != 0 ? 1 : 3;
  const uint16_t depth = (data[1] & 2U) != 0 ? 16 : 8;
  const std::vector<uint8_t> block(data + 2, data + size);
  const auto adjustment = psdsplit::draw::make_adjustment(key, block, mode, depth);
  if (!adjustment) return 0;
  const unsigned planes = mode == 1 ? 1 : 3;
  // Every level in every plane, the planes apart so that colours vary.
  std::vector<float> pixels;
  for (unsigned i = 0; i < 256; ++i) {
    for (unsigned p = 0; p < planes; ++p) {
      pixels.push_back(static_cast<float>((i + p * 85U) % 256U) / 255.0f);
    }
  }
  const size_t n = pixels.size() / planes;
  adjustment->apply(pixels.data(), n, planes);
  for (const float v : pixels) {
    psdsplit::fuzzing::require(std::isfinite(v) && v >= 0.0f && v <= 1.0f,
                               "an adjustment gave a value outside 0..1");
  }
  return 0;
}
