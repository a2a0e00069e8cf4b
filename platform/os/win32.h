#pragma once
// Windows only: the conversions every *_windows.cpp file needs between the
// program's UTF-8 strings and the wide strings of the Win32 API.
#include <string>
#include <string_view>

namespace psdsplit::win32 {

// Text in a code page (UTF-8 unless one is named) to UTF-16; a malformed
// sequence becomes U+FFFD.
std::wstring widen(std::string_view text, unsigned code_page = 65001);
// UTF-16 to a code page (UTF-8 unless one is named); an unpaired surrogate
// becomes U+FFFD, a character the code page lacks its default character.
std::string narrow(std::wstring_view wide, unsigned code_page = 65001);

// The absolute form of `path` with the "\\?\" prefix ("\\?\UNC\" for a
// share), so that no length limit of 260 characters applies. Forward slashes,
// "." and ".." are resolved first, because the prefix turns that off.
std::wstring long_path(const std::string& path);

// The system's text for an error code, as one UTF-8 line.
std::string error_text(unsigned long code);

}  // namespace psdsplit::win32
