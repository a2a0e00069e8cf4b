#pragma once
#include <cstdint>
#include <string>

#include "platform/image.h"

namespace psdsplit {

// The PNG filter applied to the rows before deflate.
enum class PngFilter {
  None,
  Sub,
  Up,
  // Per row, whichever of Sub and Up leaves the smaller sum of differences.
  Adaptive,
};

// Tuning of the PNG writer. The defaults come from the measurements in
// bench/results.md (section "PNG compression").
struct PngOptions {
  // ISA-L deflate level, 0..3 (0 is fastest, 3 smallest). Level 2 with the
  // per-row choice costs about what level 1 with Up does and is the one
  // setting measured that is nowhere larger than the files the earlier
  // whole-image writer produced.
  int level = 2;
  PngFilter filter = PngFilter::Adaptive;
};

// write_png() with explicit tuning (the benchmark and the tests use it to
// compare settings). Throws std::invalid_argument for a level outside 0..3.
void write_png(const std::string& path, RowSource& source,
               const PngOptions& options);

}  // namespace psdsplit
