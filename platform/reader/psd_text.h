#pragma once
// Text as layer records hold it, turned into UTF-8 and plain words.
#include <string>
#include <string_view>

namespace psdsplit {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const std::u16string& text);
bool is_valid_utf8(std::string_view bytes);
// Windows-1252 to UTF-8; the five unassigned bytes map to the C1 controls
// of the same value.
std::string windows1252_to_utf8(std::string_view bytes);
// The Pascal name's 8-bit encoding is not defined: UTF-8 when the bytes are
// valid UTF-8, else Windows-1252.
std::string decode_pascal_name(std::string_view bytes);

// The blend key as a word a consumer can map without knowing the file
// format ("mul " -> "multiply"); an unknown key is given as its characters
// with trailing spaces removed.
std::string blend_mode_text(std::string_view key);

}  // namespace psdsplit
