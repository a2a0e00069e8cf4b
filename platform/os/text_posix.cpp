#include "platform/os/text.h"

namespace psdsplit {

// Any byte but '/' and NUL can stand in a file name, and the text encoding
// of the systems this runs on is UTF-8, the program's own.
std::string system_file_name(std::string name) { return name; }

std::string file_name_key(std::string_view name) { return std::string(name); }

bool fits_system_text(std::string_view) { return true; }

std::string system_text(std::string_view text) { return std::string(text); }

std::string text_from_system(std::string_view text) { return std::string(text); }

}  // namespace psdsplit
