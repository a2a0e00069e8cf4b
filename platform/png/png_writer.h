#pragma once
#include <string>

#include "platform/image.h"

namespace psdsplit {

// Writes every row of `source` as a PNG file at `path`, replacing any file of
// that name. The file appears only when complete: on any failure nothing is
// left behind and an exception (PixelError or FileError) is thrown.
void write_png(const std::string& path, RowSource& source);

}  // namespace psdsplit
