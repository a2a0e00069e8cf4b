#include "platform/os/fs.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/os/win32.h"

namespace psdsplit {

namespace {

std::string describe(const std::string& what, const std::string& path, DWORD err) {
  return what + " '" + path + "': " + win32::error_text(err);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Identity of a file: the same file whatever path, link or case names it.
struct FileId {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileId&) const = default;
};

bool file_id_of(const std::wstring& long_path, FileId& id) {
  HANDLE h = ::CreateFileW(long_path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

bool g_have_protected = false;
FileId g_protected;

bool is_protected(const std::wstring& long_path) {
  if (!g_have_protected) return false;
  FileId id;
  return file_id_of(long_path, id) && id == g_protected;
}

// The temporary file being written, for the console control handler, which
// runs on a thread of its own.
std::mutex g_temp_mutex;
std::wstring g_temp_path;

void set_current_temp(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(g_temp_mutex);
  g_temp_path = path;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // Held to the end: the main thread must not start another file.
      g_temp_mutex.lock();
      // The file was opened for sharing deletion, so this works while the
      // main thread still holds it open.
      if (!g_temp_path.empty()) ::DeleteFileW(g_temp_path.c_str());
      // The status Windows gives a program that Ctrl+C ended.
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    default:
      return FALSE;
  }
}

}  // namespace

std::string join_path(const std::string& base, const std::string& part) {
  if (part.empty()) return base;
  if (base.empty()) return part;
  // Windows takes either separator; a save folder given with '/' is common.
  if (base.back() == '\\' || base.back() == '/') return base + part;
  return base + kPathSeparator + part;
}

void create_folders(const std::string& path) {
  if (path.empty()) return;
  const std::wstring full = win32::long_path(path);
  // The part that names a drive or a share root, which always exists.
  size_t root = 0;
  if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    root = full.find(L'\\', 8);                                    // after the server
    root = root == std::wstring::npos ? full.size() : full.find(L'\\', root + 1);  // after the share
    if (root == std::wstring::npos) root = full.size();
  } else if (full.rfind(L"\\\\?\\", 0) == 0) {
    root = std::min<size_t>(full.size(), 7);  // "\\?\C:\"
  }
  // Walk up from the end to the deepest part that exists, as most calls find
  // the whole folder there already.
  std::vector<size_t> missing_ends;
  size_t end = full.size();
  while (end > root) {
    const std::wstring prefix = full.substr(0, end);
    const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) break;
      throw FileError("cannot create folder '" + path + "': '" + win32::narrow(prefix.substr(4)) +
                      "' is not a folder");
    }
    missing_ends.push_back(end);
    size_t sep = full.rfind(L'\\', end - 1);
    while (sep != std::wstring::npos && sep > root && is_separator(full[sep - 1])) --sep;
    end = (sep == std::wstring::npos) ? 0 : sep;
  }
  for (auto it = missing_ends.rbegin(); it != missing_ends.rend(); ++it) {
    const std::wstring prefix = full.substr(0, *it);
    if (::CreateDirectoryW(prefix.c_str(), nullptr) == 0) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          continue;
        }
      }
      throw FileError(describe("cannot create folder", path, err));
    }
  }
}

void protect_file(const std::string& path) {
  FileId id;
  if (!file_id_of(win32::long_path(path), id)) {
    throw FileError(describe("cannot examine", path, ::GetLastError()));
  }
  g_protected = id;
  g_have_protected = true;
}

void remove_stale_file(const std::string& path) noexcept {
  try {
    const std::wstring target = win32::long_path(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return;
    }
    if (is_protected(target)) return;
    ::DeleteFileW(target.c_str());
  } catch (...) {
  }
}

void install_interrupt_cleanup() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

struct AtomicFile::State {
  std::string path;         // as given, for messages
  std::wstring target;      // long form
  std::wstring temp;        // long form; empty once renamed or removed
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<char> buffer;  // writes go out in large blocks

  void close_handle() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  void discard() {
    close_handle();
    if (!temp.empty()) ::DeleteFileW(temp.c_str());
    temp.clear();
    set_current_temp(L"");
  }
  [[noreturn]] void fail(const char* what, DWORD err) {
    discard();
    throw FileError(describe(what, path, err));
  }
  void flush() {
    size_t done = 0;
    while (done < buffer.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (::WriteFile(handle, buffer.data() + done, chunk, &wrote, nullptr) == 0) {
        fail("cannot write", ::GetLastError());
      }
      done += wrote;
    }
    buffer.clear();
  }
};

namespace {
constexpr size_t kWriteBlock = 256 * 1024;
std::atomic<unsigned> g_temp_counter{0};
}  // namespace

AtomicFile::AtomicFile(std::string path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  s.target = win32::long_path(s.path);
  // A short temporary name beside the target, so that a target whose own
  // name is near the length limit can still be written.
  const size_t slash = s.target.rfind(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? L"" : s.target.substr(0, slash + 1);
  const unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20);
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[40];
    const unsigned long long n = seed + 7919ull * g_temp_counter.fetch_add(1);
    swprintf(name, 40, L".psdsplit-%06llx", n & 0xffffffull);
    std::wstring temp = folder + name;
    {
      std::lock_guard<std::mutex> lock(g_temp_mutex);
      s.handle = ::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (s.handle != INVALID_HANDLE_VALUE) {
        s.temp = temp;
        g_temp_path = temp;
        break;
      }
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      throw FileError(describe("cannot create", s.path, err));
    }
  }
  if (s.handle == INVALID_HANDLE_VALUE) {
    throw FileError(describe("cannot create", s.path, ERROR_FILE_EXISTS));
  }
  s.buffer.reserve(kWriteBlock);
}

AtomicFile::~AtomicFile() { state_->discard(); }

void AtomicFile::write(const void* data, size_t size) {
  State& s = *state_;
  if (s.handle == INVALID_HANDLE_VALUE) throw FileError("cannot write '" + s.path + "': file is closed");
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const size_t take = std::min(size, kWriteBlock - s.buffer.size());
    s.buffer.insert(s.buffer.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (s.buffer.size() == kWriteBlock) s.flush();
  }
}

void AtomicFile::commit() {
  State& s = *state_;
  if (s.handle == INVALID_HANDLE_VALUE) throw FileError("cannot write '" + s.path + "': file is closed");
  s.flush();
  if (::CloseHandle(s.handle) == 0) {
    s.handle = INVALID_HANDLE_VALUE;
    s.fail("cannot write", ::GetLastError());
  }
  s.handle = INVALID_HANDLE_VALUE;
  if (is_protected(s.target)) {
    s.discard();
    throw FileError("cannot write '" + s.path + "': it is the document being read");
  }
  if (::MoveFileExW(s.temp.c_str(), s.target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
    s.fail("cannot write", ::GetLastError());
  }
  s.temp.clear();
  set_current_temp(L"");
}

void write_file_atomic(const std::string& path, std::string_view text) {
  AtomicFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

}  // namespace psdsplit
