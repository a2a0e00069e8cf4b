#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/error.h"
#include "platform/reader/cursor.h"

namespace psdsplit {

namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

  uint64_t size() const override { return size_; }

  void read_at(uint64_t offset, uint8_t* dst, size_t n) const override {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw DocumentError("cannot read '" + path_ + "': " + std::strerror(errno));
      }
      if (got == 0) {
        // The file shrank after it was opened.
        throw DocumentError("cannot read '" + path_ + "': unexpected end of file");
      }
      dst += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

std::shared_ptr<const ByteSource> open_file_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw DocumentError("cannot open '" + path + "': " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw DocumentError("cannot open '" + path + "': " + std::strerror(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw DocumentError("cannot open '" + path + "': " + std::strerror(EISDIR));
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    throw DocumentError("cannot open '" + path + "': not a regular file");
  }
  return std::make_shared<FileSource>(fd, static_cast<uint64_t>(st.st_size), path);
}

}  // namespace psdsplit
