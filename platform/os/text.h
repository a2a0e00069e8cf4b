#pragma once
// Where names and text meet the operating system: what its file names can
// hold, when two names are the same file, and its default text encoding.
#include <string>
#include <string_view>

namespace psdsplit {

// Applies this system's own file-name rules to a name that already holds
// none of / \ : * ? " < > |, line breaks or NUL and is not dots alone.
// POSIX systems add none. Windows: each character the ANSI code page cannot
// represent, each control character 1-31 and each trailing dot or space
// becomes "#", and a name whose part before the first dot is a device name
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, any case) gets "#" after that part.
std::string system_file_name(std::string name);

// Final names with equal keys would be one file on this system's file
// system: the name itself on POSIX systems, upper case on Windows.
std::string file_name_key(std::string_view name);

// Whether the system's default text encoding represents every character of
// the UTF-8 `text`.
bool fits_system_text(std::string_view text);

// UTF-8 `text` in the system's default text encoding: UTF-8 itself on POSIX
// systems, the active ANSI code page on Windows.
std::string system_text(std::string_view text);

// Text in the system's default text encoding back in UTF-8.
std::string text_from_system(std::string_view text);

}  // namespace psdsplit
