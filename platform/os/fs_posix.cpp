#include "platform/os/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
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

bool is_protected(const struct stat& st) {
  return g_protected.set && st.st_dev == g_protected.device && st.st_ino == g_protected.inode;
}

// Whether `path` itself is the protected file. A symbolic link there is not
// followed: replacing or removing the link leaves what it points to alone.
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

namespace {

// The named temporary file being written, if any, for the interrupt handler,
// which may only look at plain memory. The run writes one file at a time, so
// one slot is enough. The name is complete whenever the flag is set.
char g_temp_name[PATH_MAX];
volatile std::sig_atomic_t g_temp_named = 0;
bool g_interrupts_handled = false;

void remember_temporary(const std::string& name) noexcept {
  if (name.size() >= sizeof g_temp_name) return;  // longer than any path the system takes
  g_temp_named = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_temp_named = 1;
}

void forget_temporary() noexcept {
  g_temp_named = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the interrupts back while a temporary file gets its name and the
// handler learns it, so that no interrupt falls between the two.
class InterruptsHeld {
 public:
  InterruptsHeld() noexcept {
    if (!g_interrupts_handled) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterrupts) sigaddset(&set, sig);
    held_ = ::sigprocmask(SIG_BLOCK, &set, &previous_) == 0;
  }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
  ~InterruptsHeld() {
    if (held_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool held_ = false;
};

template <size_t N>
void say(const char (&text)[N]) noexcept {
  ssize_t ignored = ::write(STDERR_FILENO, text, N - 1);
  (void)ignored;
}

extern "C" void on_interrupt(int sig) {
  if (g_temp_named != 0) ::unlink(g_temp_name);
  switch (sig) {
    case SIGINT: say("psdsplit: interrupted (SIGINT)\n"); break;
    case SIGTERM: say("psdsplit: interrupted (SIGTERM)\n"); break;
    default: say("psdsplit: interrupted (SIGHUP)\n"); break;
  }
  ::_exit(128 + sig);
}

// A name beside the target that no file is likely to have: ".psdsplit-"
// and six letters or digits, as mkstemp makes them.
std::string temporary_name(const std::string& folder) {
  static uint64_t state = (static_cast<uint64_t>(::getpid()) << 32) ^
                          static_cast<uint64_t>(std::time(nullptr)) ^
                          reinterpret_cast<uintptr_t>(&state);
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // splitmix64: well spread from any start, and cheap.
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  std::string name = folder + ".psdsplit-";
  for (int i = 0; i < 6; ++i) {
    name += kLetters[z % (sizeof kLetters - 1)];
    z /= sizeof kLetters - 1;
  }
  return name;
}

}  // namespace

void install_interrupt_cleanup() {
  if (g_interrupts_handled) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigfillset(&action.sa_mask);
  for (int sig : kInterrupts) {
    // A signal ignored by whoever started us (nohup, a background job)
    // stays ignored.
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  g_interrupts_handled = true;
}

// The file is written without a name where the system allows it
// (O_TMPFILE), so that a run killed outright or a machine losing power
// leaves nothing half-written behind. Once complete it is linked under the
// target's name when nothing has that name yet: linkat never replaces a
// file, so neither an earlier run's file nor the document can be there, and
// the file appears whole at once. Otherwise it is linked under a temporary
// name and renamed over the target, atomically. Where O_TMPFILE is refused,
// the temporary name is made at once. The writes go straight to the
// descriptor: the writers hand over large blocks already.
struct AtomicFile::State {
  std::string path;       // the target
  std::string folder;     // the target's folder with its separator, or empty
  std::string temp_path;  // the temporary file's name while it has one
  int fd = -1;

  void close_and_remove() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp_path.empty()) {
      ::unlink(temp_path.c_str());
      forget_temporary();
    }
    temp_path.clear();
  }

  [[noreturn]] void fail(const char* what) {
    const int err = errno;
    close_and_remove();
    throw FileError(describe(what, path, err));
  }

  int open_unnamed() const noexcept {
    const std::string where = folder.empty() ? "." : folder;
    return ::open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  }

  int open_named() {
    InterruptsHeld held;
    std::string pattern = folder + ".psdsplit-XXXXXX";
    const int made = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (made < 0) return made;
    temp_path = pattern;
    remember_temporary(temp_path);
    // mkstemp makes the file private; give it the permissions a normal file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(made, 0666 & ~mask);
    return made;
  }

  // Links the unnamed file under `name`, which must not exist. Returns an
  // errno value, 0 on success.
  int link_unnamed(const std::string& name) const {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // Without /proc mounted; this form needs a privilege most users lack.
    const int first = errno;
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == EEXIST ? EEXIST : first;
  }

  // Gives the unnamed file a temporary name beside the target. Returns an
  // errno value, 0 on success.
  int name_unnamed() {
    InterruptsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporary_name(folder);
      const int err = link_unnamed(name);
      if (err == 0) {
        temp_path = std::move(name);
        remember_temporary(temp_path);
        return 0;
      }
      if (err != EEXIST) return err;
    }
    return EEXIST;
  }
};

AtomicFile::AtomicFile(std::string path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  // A short temporary name beside the target, so that a target whose own
  // name is near the file system's limit can still be written.
  const size_t slash = s.path.rfind(kPathSeparator);
  if (slash != std::string::npos) s.folder = s.path.substr(0, slash + 1);
  s.fd = s.open_unnamed();
  if (s.fd < 0) s.fd = s.open_named();
  if (s.fd < 0) throw FileError(describe("cannot create", s.path, errno));
}

AtomicFile::~AtomicFile() { state_->close_and_remove(); }

void AtomicFile::write(const void* data, size_t size) {
  State& s = *state_;
  if (s.fd < 0) throw FileError("cannot write '" + s.path + "': file is closed");
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = ::write(s.fd, bytes, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      s.fail("cannot write");
    }
    if (put == 0) {
      errno = EIO;
      s.fail("cannot write");
    }
    bytes += put;
    size -= static_cast<size_t>(put);
  }
}

void AtomicFile::commit() {
  State& s = *state_;
  if (s.fd < 0) throw FileError("cannot write '" + s.path + "': file is closed");
  if (s.temp_path.empty()) {
    if (s.link_unnamed(s.path) == 0) {
      const int fd = std::exchange(s.fd, -1);
      if (::close(fd) != 0 && errno != EINTR) {
        // The target did not exist before: taking it away again leaves
        // things as they were.
        const int err = errno;
        ::unlink(s.path.c_str());
        errno = err;
        s.fail("cannot write");
      }
      return;
    }
    if (const int err = s.name_unnamed(); err != 0) {
      errno = err;
      s.fail("cannot write");
    }
  }
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0 && errno != EINTR) s.fail("cannot write");
  // Checked as late as possible, so that nothing the run did before (a
  // folder made, a file renamed) can slip the document under this name.
  if (is_protected(s.path)) {
    s.close_and_remove();
    throw FileError("cannot write '" + s.path + "': it is the document being read");
  }
  if (::rename(s.temp_path.c_str(), s.path.c_str()) != 0) s.fail("cannot write");
  forget_temporary();
  s.temp_path.clear();
}

void write_file_atomic(const std::string& path, std::string_view text) {
  AtomicFile file(path);
  file.write(text.data(), text.size());
  file.commit();
}

}  // namespace psdsplit
