#include "platform/os/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

namespace {

// The document's identity, once protect_file has named it.
struct FileIdentity {
  bool set = false;
  dev_t device = 0;
  ino_t inode = 0;
};
FileIdentity g_protected;

// Whether `path` itself (a symbolic link there is not followed: replacing or
// removing the link leaves what it points to alone) is the protected file.
bool is_protected(const struct stat& st) {
  return g_protected.set && st.st_dev == g_protected.device && st.st_ino == g_protected.inode;
}

bool is_protected(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && is_protected(st);
}

}  // namespace

void protect_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(describe("cannot examine", path, errno));
  g_protected = {true, st.st_dev, st.st_ino};
}

void remove_stale_file(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_protected(st)) return;
  ::unlink(path.c_str());
}
void install_interrupt_cleanup() {}

struct AtomicFile::State {
  std::string path;       // the target
  std::string temp_path;  // the temporary file's name; empty once renamed or removed
  std::FILE* file = nullptr;

  void close_and_remove() noexcept {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
  }

  [[noreturn]] void fail(const char* what) {
    const int err = errno;
    close_and_remove();
    throw FileError(describe(what, path, err));
  }
};

AtomicFile::AtomicFile(std::string path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  // A short temporary name beside the target, so that a target whose own
  // name is near the file system's limit can still be written.
  const size_t slash = s.path.rfind(kPathSeparator);
  const std::string folder = slash == std::string::npos ? "" : s.path.substr(0, slash + 1);
  std::string pattern = folder + ".psdsplit-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw FileError(describe("cannot create", s.path, errno));
  s.temp_path = pattern;
  // mkstemp makes the file private; give it the permissions a normal file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  s.file = ::fdopen(fd, "wb");
  if (s.file == nullptr) {
    ::close(fd);
    s.fail("cannot create");
  }
}

AtomicFile::~AtomicFile() { state_->close_and_remove(); }

void AtomicFile::write(const void* data, size_t size) {
  State& s = *state_;
  if (s.file == nullptr) throw FileError("cannot write '" + s.path + "': file is closed");
  if (size != 0 && std::fwrite(data, 1, size, s.file) != size) s.fail("cannot write");
}

void AtomicFile::commit() {
  State& s = *state_;
  if (s.file == nullptr) throw FileError("cannot write '" + s.path + "': file is closed");
  if (std::fflush(s.file) != 0) s.fail("cannot write");
  std::FILE* file = s.file;
  s.file = nullptr;
  if (std::fclose(file) != 0) s.fail("cannot write");
  // Checked as late as possible, so that nothing the run did before (a
  // folder made, a file renamed) can slip the document under this name.
  if (is_protected(s.path)) {
    s.close_and_remove();
    throw FileError("cannot write '" + s.path + "': it is the document being read");
  }
  if (::rename(s.temp_path.c_str(), s.path.c_str()) != 0) s.fail("cannot write");
  s.temp_path.clear();
}

void write_file_atomic(const std::string& path, std::string_view text) {
  AtomicFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

}  // namespace psdsplit
