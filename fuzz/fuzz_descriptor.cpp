// libFuzzer target: reads the input as one descriptor, the structure layer
// styles and fill layers are written in, and walks the tree it gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_body.h"
#include "platform/error.h"
#include "platform/reader/cursor.h"
#include "platform/reader/descriptor.h"

namespace {

size_t visit(const psdsplit::Descriptor& d, unsigned depth);

size_t visit(const psdsplit::DescriptorValue& v, unsigned depth) {
  size_t count = 1;
  psdsplit::fuzzing::require(depth <= psdsplit::kMaxDescriptorDepth + 2,
                             "a descriptor nested beyond its limit");
  if (v.object) count += visit(*v.object, depth + 1);
  for (const auto& e : v.list) count += visit(e, depth + 1);
  return count + v.reference.size();
}

size_t visit(const psdsplit::Descriptor& d, unsigned depth) {
  size_t count = 0;
  for (const auto& item : d.items) count += visit(item.second, depth);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdsplit::Cursor cursor(psdsplit::memory_source(std::vector<uint8_t>(data, data + size)));
  try {
    const psdsplit::Descriptor d = psdsplit::read_descriptor(cursor, "fuzz");
    psdsplit::fuzzing::require(visit(d, 0) <= psdsplit::kMaxDescriptorValues,
                               "a descriptor with more values than its limit");
  } catch (const psdsplit::DocumentError&) {
  }
  return 0;
}
