#include <iostream>

#include "front/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return psdsplit::run_program(argc, argv, std::cout, std::cerr);
}
