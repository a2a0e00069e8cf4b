#pragma once
// The program's entry and its standard streams, as each operating system
// hands them over. Inside, the program works in UTF-8 and writes bytes.
#include <ostream>
#include <string>
#include <vector>

namespace psdsplit {

// Windows passes the command line as UTF-16 to wmain; other systems pass
// bytes to main.
#ifdef _WIN32
using NativeChar = wchar_t;
#define PSDSPLIT_ENTRY_POINT wmain
#else
using NativeChar = char;
#define PSDSPLIT_ENTRY_POINT main
#endif

// The arguments as UTF-8 strings.
std::vector<std::string> utf8_arguments(int argc, NativeChar** argv);

// Standard output takes bytes as they are written: no line-break
// translation, so "\r\n" stays "\r\n". Call once before any output.
std::ostream& standard_output();

// Standard error for one-line messages written in UTF-8: on a Windows console
// they are shown as text, elsewhere the bytes go out as they are.
std::ostream& standard_error();

}  // namespace psdsplit
