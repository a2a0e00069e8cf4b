#pragma once
#include <string_view>

namespace psdsplit {

// Parses the scale text: a decimal floating-point number with optional white
// space around it, an optional sign, single underscores between digits, an
// optional exponent, or inf / infinity / nan in any letter case. The whole
// text must be used. Throws std::invalid_argument otherwise.
double parse_scale(std::string_view text);

}  // namespace psdsplit
