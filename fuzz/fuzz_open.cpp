// libFuzzer target: opens a document from the input, walks every element and
// renders every layer into a sink that discards the rows.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdsplit::fuzzing::open_and_render(data, size);
  return 0;
}
