// Writes the demo document to the path given (examples/demo.psd).
#include <iostream>

#include "support/demo_document.h"
#include "support/psd_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_demo OUTPUT.psd\n";
    return 2;
  }
  psdsplit::testing::save_document(argv[1], psdsplit::testing::build_demo_document());
  return 0;
}
