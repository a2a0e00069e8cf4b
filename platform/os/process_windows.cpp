#include "platform/os/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <streambuf>

#include "platform/os/win32.h"

namespace psdsplit {

namespace {

// Collects what is written and hands it on whole at each flush: to the
// console as UTF-16, where a console shows it in any code page; otherwise
// as bytes in the ANSI code page, which is how Windows programs read the
// text of a program they started.
class ErrorBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) text_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    if (text_.empty()) return 0;
    const std::wstring wide = win32::widen(text_);
    text_.clear();
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(h, &mode) != 0) {
      return ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0
                 ? 0
                 : -1;
    }
    const std::string bytes = win32::narrow(wide, CP_ACP);
    return ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0
               ? 0
               : -1;
  }

 private:
  std::string text_;
};

// Flushes at destruction too, so that nothing written is lost at exit.
struct ErrorStream {
  ErrorBuffer buffer;
  std::ostream stream{&buffer};
  ~ErrorStream() { stream.flush(); }
};

}  // namespace

std::vector<std::string> utf8_arguments(int argc, NativeChar** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i]));
  return args;
}

std::ostream& standard_output() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
  std::ios::sync_with_stdio(false);
  return std::cout;
}

std::ostream& standard_error() {
  static ErrorStream error;
  return error.stream;
}

}  // namespace psdsplit
