#pragma once
// Windows only: the conversions every *_windows.cpp file needs between the
// program's UTF-8 strings and the wide strings of the Win32 API.
#include <string>
#include <string_view>

namespace psdsplit::win32 {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

// The absolute form of `path` with the "\\?\" prefix ("\\?\UNC\" for a
// share), so that no length limit of 260 characters applies. Forward slashes,
// "." and ".." are resolved first, because the prefix turns that off.
std::wstring long_path(const std::string& path);

// The system's text for an error code, as one UTF-8 line.
std::string error_text(unsigned long code);

}  // namespace psdsplit::win32
