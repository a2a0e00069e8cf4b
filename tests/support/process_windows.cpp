#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/os/win32.h"
#include "support/process.h"

namespace psdsplit::testing {

namespace {

// One argument quoted so that the program's command-line parser gives it
// back unchanged: backslashes count only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring full_path(const std::wstring& path) {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, buf, nullptr);
  return n == 0 || n >= MAX_PATH * 4 ? path : std::wstring(buf, n);
}

void drain(HANDLE pipe, std::string* sink) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) != 0 && got > 0) sink->append(buf, got);
}

// One start of the program and its whole run. A failed start gives status
// 127 and the system's error in `err`.
ProcessResult run_once(const std::wstring& program, const std::wstring& line, const std::wstring& folder) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !::CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  std::vector<wchar_t> mutable_line(line.begin(), line.end());
  mutable_line.push_back(L'\0');
  const BOOL started = ::CreateProcessW(program.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, nullptr,
                                        folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  const DWORD start_error = started ? 0 : ::GetLastError();
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
  ProcessResult result;
  if (!started) {
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    result.status = 127;
    result.err = "CreateProcessW failed with error " + std::to_string(start_error);
    return result;
  }
  std::thread err_reader(drain, err_read, &result.err);
  drain(out_read, &result.out);
  err_reader.join();
  ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  result.status = static_cast<int>(code);
  return result;
}

// The program prints a line whenever it ends with anything but 0, and ends
// only with 0, 1 or 2; a run with no output and another status never
// reached the program's code (wine, on a loaded machine, now and then fails
// to start a process). Such a run is repeated once, and said so, so that a
// start failure cannot pass for the product's fault while a real crash,
// which comes back the same, still fails the test.
bool never_started(const ProcessResult& r) {
  if (r.status == 127 && r.out.empty() && r.err.rfind("CreateProcessW failed", 0) == 0) return true;
  return r.out.empty() && r.err.empty() && r.status != 0 && r.status != 1 && r.status != 2;
}

void note_repeat(const std::vector<std::string>& args, const ProcessResult& first) {
  std::string line = "psdsplit did not start (status " + std::to_string(first.status) +
                     (first.err.empty() ? "" : ", " + first.err) + "), run once more:";
  for (const std::string& a : args) line += " " + a;
  std::fprintf(stderr, "%s\n", line.c_str());
  if (const char* log = std::getenv("PSDSPLIT_WINE_RETRY_LOG"); log != nullptr && *log != '\0') {
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

}  // namespace

ProcessResult run_psdsplit(const std::vector<std::string>& args, const std::string& cwd) {
  const std::wstring program = full_path(win32::widen(PSDSPLIT_BINARY));
  std::wstring line;
  append_quoted(line, program);
  for (const std::string& a : args) {
    line += L' ';
    append_quoted(line, win32::widen(a));
  }
  const std::wstring folder = cwd.empty() ? L"" : full_path(win32::widen(cwd));
  ProcessResult result = run_once(program, line, folder);
  if (never_started(result)) {
    note_repeat(args, result);
    ::Sleep(100);
    result = run_once(program, line, folder);
  }
  return result;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned long long n = ::GetTickCount64() * 31 + ::GetCurrentProcessId() * 7919ull +
                                 counter.fetch_add(1);
    const std::filesystem::path candidate = base / ("psdsplit-test-" + std::to_string(n % 1000000007));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = utf8_path(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return ::_wfopen(win32::long_path(path).c_str(), win32::widen(mode).c_str());
}

std::vector<std::pair<std::string, bool>> list_folder(const std::string& folder) {
  std::vector<std::pair<std::string, bool>> entries;
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW((win32::long_path(folder) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.emplace_back(win32::narrow(name), (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (::FindNextFileW(h, &found) != 0);
  ::FindClose(h);
  return entries;
}

std::filesystem::path long_fs_path(const std::string& utf8) {
  return std::filesystem::path(win32::long_path(utf8));
}

}  // namespace psdsplit::testing
