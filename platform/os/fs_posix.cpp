#include "platform/os/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/error.h"

namespace psdsplit {

namespace {

std::string describe(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

}  // namespace

std::string join_path(const std::string& base, const std::string& part) {
  if (part.empty()) return base;
  if (base.empty()) return part;
  if (base.back() == kPathSeparator) return base + part;
  return base + kPathSeparator + part;
}

namespace {

enum class PathKind { Missing, Folder, Other };

PathKind kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  return S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
}

}  // namespace

void create_folders(const std::string& path) {
  if (path.empty()) return;
  // Find the deepest part of the path that exists, walking up from the end:
  // most calls find the whole folder there already, and deep trees must not
  // cost a look at every prefix for every file.
  std::vector<size_t> missing_ends;  // end offsets of the missing prefixes
  size_t end = path.size();
  while (end > 0) {
    const std::string prefix = path.substr(0, end);
    const PathKind kind = kind_of(prefix);
    if (kind == PathKind::Folder) break;
    if (kind == PathKind::Other) {
      throw FileError("cannot create folder '" + path + "': '" + prefix + "' is not a folder");
    }
    missing_ends.push_back(end);
    size_t sep = path.rfind(kPathSeparator, end - 1);
    while (sep != std::string::npos && sep > 0 && path[sep - 1] == kPathSeparator) --sep;
    end = (sep == std::string::npos) ? 0 : sep;
  }
  for (auto it = missing_ends.rbegin(); it != missing_ends.rend(); ++it) {
    const std::string prefix = path.substr(0, *it);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      throw FileError(describe("cannot create folder", prefix, errno));
    }
  }
}

struct AtomicFile::State {
  std::string path_;
  std::string temp_path_;
  std::FILE* file_ = nullptr;

  [[noreturn]] void fail(const char* what);
};

AtomicFile::AtomicFile(std::string path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path_ = std::move(path);
  std::string& path_ = s.path_;
  std::string& temp_path_ = s.temp_path_;
  std::FILE*& file_ = s.file_;
  // A short temporary name beside the target, so that a target whose own
  // name is near the file system's limit can still be written.
  const size_t slash = path_.rfind(kPathSeparator);
  const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  std::string pattern = folder + ".psdsplit-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) throw FileError(describe("cannot create", path_, errno));
  temp_path_.assign(buf.data());
  // mkstemp makes the file private; give it the permissions a normal file gets.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    int err = errno;
    ::close(fd);
    ::unlink(temp_path_.c_str());
    throw FileError(describe("cannot create", path_, err));
  }
}

AtomicFile::~AtomicFile() {
  const std::string& temp_path_ = state_->temp_path_;
  std::FILE* file_ = state_->file_;
  if (file_ != nullptr) std::fclose(file_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void AtomicFile::State::fail(const char* what) {
  int err = errno;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  ::unlink(temp_path_.c_str());
  temp_path_.clear();
  throw FileError(describe(what, path_, err));
}

void AtomicFile::write(const void* data, size_t size) {
  State& s = *state_;
  const std::string& path_ = s.path_;
  std::FILE* file_ = s.file_;
  if (file_ == nullptr) throw FileError("cannot write '" + path_ + "': file is closed");
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) s.fail("cannot write");
}

void AtomicFile::commit() {
  State& s = *state_;
  const std::string& path_ = s.path_;
  std::string& temp_path_ = s.temp_path_;
  std::FILE*& file_ = s.file_;
  if (file_ == nullptr) throw FileError("cannot write '" + path_ + "': file is closed");
  if (std::fflush(file_) != 0) s.fail("cannot write");
  if (std::fclose(file_) != 0) {
    file_ = nullptr;
    s.fail("cannot write");
  }
  file_ = nullptr;
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) s.fail("cannot write");
  temp_path_.clear();
}

// Not yet guarded: the identity check, stale-file removal and interrupt
// clean-up arrive with the file-safety work.
void protect_file(const std::string&) {}
void remove_stale_file(const std::string&) noexcept {}
void install_interrupt_cleanup() {}

void write_file_atomic(const std::string& path, std::string_view text) {
  AtomicFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

}  // namespace psdsplit
