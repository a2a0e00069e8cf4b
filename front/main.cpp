#include <string>
#include <vector>

#include "front/cli.h"
#include "platform/os/process.h"

int PSDSPLIT_ENTRY_POINT(int argc, psdsplit::NativeChar** argv) {
  const std::vector<std::string> args = psdsplit::utf8_arguments(argc, argv);
  std::vector<const char*> arg_pointers;
  for (const std::string& a : args) arg_pointers.push_back(a.c_str());
  arg_pointers.push_back(nullptr);
  std::ostream& out = psdsplit::standard_output();
  std::ostream& err = psdsplit::standard_error();
  const int status = psdsplit::run_program(argc, arg_pointers.data(), out, err);
  err.flush();
  return status;
}
