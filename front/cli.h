#pragma once
#include <ostream>
#include <string>
#include <string_view>

namespace psdsplit {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Strips the quoting debris a caller's command line may leave: runs of double
// quotes, then of backslashes, then of spaces, from both ends, one pass each.
std::string clean_argument(std::string_view argument);

// The whole program: reads the arguments, picks the run mode and returns the
// exit status. Answers go to `out`, diagnostics to `err`.
int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace psdsplit
