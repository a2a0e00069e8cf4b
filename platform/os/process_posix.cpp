/*
 * Passes arguments and standard streams straight through, copying argument bytes unconverted and
 * detaching C++ streams from C stdio.
 */
#include "platform/os/process.h"

#include <iostream>

namespace psdsplit {

std::vector<std::string> utf8_arguments(int argc, NativeChar** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::ostream& standard_output() {
  std::ios::sync_with_stdio(false);
  return std::cout;
}

std::ostream& standard_error() { return std::cerr; }

}  // namespace psdsplit
