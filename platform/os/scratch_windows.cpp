/*
 * Keeps the scratch data in a uniquely named file in the user's temporary folder, opened unshared
 * and deleted by the system on close. Reads and writes go through one handle and share its
 * position, so a caller seeks before reading back what it wrote. Failed calls become FileError
 * with the system's text.
 */
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/os/scratch.h"
#include "platform/os/win32.h"

namespace psdsplit {

// Deleted by the system when the handle closes, which also happens when
// the process ends.
struct ScratchFile::State {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {
[[noreturn]] void fail(const char* what) {
  throw FileError(std::string("scratch file: cannot ") + what + ": " +
                  win32::error_text(::GetLastError()));
}
}  // namespace

ScratchFile::ScratchFile() : state_(std::make_unique<State>()) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) fail("find the temporary folder");
  wchar_t path[MAX_PATH + 1];
  // Passing 0 makes the call pick a unique name and create an empty file, which CREATE_ALWAYS then
  // reopens.
  if (::GetTempFileNameW(folder, L"psd", 0, path) == 0) fail("create");
  state_->handle = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (state_->handle == INVALID_HANDLE_VALUE) {
    // DeleteFileW can overwrite the last error, so the code is saved and restored for fail() to
    // report.
    const DWORD code = ::GetLastError();
    ::DeleteFileW(path);
    ::SetLastError(code);
    fail("create");
  }
}

ScratchFile::~ScratchFile() { ::CloseHandle(state_->handle); }

void ScratchFile::write(const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile counts in 32 bits, so large blocks go in 1 GiB pieces: 2.5 GiB takes at least
    // three calls.
    const DWORD chunk = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!::WriteFile(state_->handle, bytes, chunk, &done, nullptr) || done == 0) fail("write");
    bytes += done;
    size -= done;
  }
}

void ScratchFile::read(void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!::ReadFile(state_->handle, bytes, chunk, &done, nullptr)) fail("read");
    // A successful read of zero bytes means end of file.
    if (done == 0) throw FileError("scratch file: cut short");
    bytes += done;
    size -= done;
  }
}

void ScratchFile::seek(uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(state_->handle, to, nullptr, FILE_BEGIN)) fail("seek");
}

}  // namespace psdsplit
