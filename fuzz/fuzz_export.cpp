// libFuzzer target: the whole export run on the input, into a scratch folder
// that is removed afterwards.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  psdsplit::fuzzing::export_run(data, size);
  return 0;
}
