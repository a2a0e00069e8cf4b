#include <windows.h>

#include <utility>

#include "platform/error.h"
#include "platform/os/win32.h"
#include "platform/reader/cursor.h"

namespace psdsplit {

namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(HANDLE handle, uint64_t size, std::string path)
      : handle_(handle), size_(size), path_(std::move(path)) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::CloseHandle(handle_); }

  uint64_t size() const override { return size_; }

  void read_at(uint64_t offset, uint8_t* dst, size_t n) const override {
    while (n > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
      DWORD got = 0;
      if (::ReadFile(handle_, dst, want, &got, &at) == 0) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_HANDLE_EOF) {
          throw DocumentError("cannot read '" + path_ + "': " + win32::error_text(err));
        }
        got = 0;
      }
      if (got == 0) {
        // The file shrank after it was opened.
        throw DocumentError("cannot read '" + path_ + "': unexpected end of file");
      }
      dst += got;
      n -= got;
      offset += got;
    }
  }

 private:
  HANDLE handle_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

std::shared_ptr<const ByteSource> open_file_source(const std::string& path) {
  // Other programs may go on reading, writing or renaming the document.
  HANDLE h = ::CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw DocumentError("cannot open '" + path + "': " + win32::error_text(::GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    throw DocumentError("cannot open '" + path + "': " + win32::error_text(err));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(h);
    throw DocumentError("cannot open '" + path + "': Is a directory");
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    throw DocumentError("cannot open '" + path + "': not a regular file");
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::make_shared<FileSource>(h, size, path);
}

}  // namespace psdsplit
