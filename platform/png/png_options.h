#pragma once
#include <cstdint>
#include <string>

#include "platform/image.h"

namespace psdsplit {

// Tuning of the PNG writer. The defaults come from bench/png-encoding.md:
// level 1 with the Up filter on every row, libdeflate for images whose
// filtered data fits in 16 MiB, zlib streaming rows above that.
struct PngOptions {
  // Deflate level, 0..9 (0 stores, 9 is slowest and smallest).
  int level = 1;
  // Images whose filtered data (height * (1 + row bytes)) is at most this
  // many bytes are compressed whole by libdeflate, which needs about twice
  // that much memory; larger ones stream through zlib in about 1 MB.
  uint64_t whole_image_limit = uint64_t{16} << 20;
};

// write_png() with explicit tuning (the benchmark and the tests use it to
// pick a compressor). Throws std::invalid_argument for a level outside 0..9.
void write_png(const std::string& path, RowSource& source,
               const PngOptions& options);

}  // namespace psdsplit
