#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace psdsplit {

// The platform's directory separator and line break.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kLineBreak = "\r\n";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kLineBreak = "\n";
#endif

// Joins two path parts with the platform separator. An empty part adds no
// level, and no separator is added after a part that already ends in one.
std::string join_path(const std::string& base, const std::string& part);

// Creates a folder and its missing parents; an existing folder is fine.
// Throws FileError when something is in the way or cannot be created.
void create_folders(const std::string& path);

// The document being read must survive any output path that happens to
// name it (a save folder beside it, a document called result.txt). Marks the
// file at `path` (by identity: device and inode, or volume and file index,
// so links and other spellings are caught) as one this run never replaces
// or removes. Throws FileError when the file cannot be examined.
void protect_file(const std::string& path);

// Removes a regular file at `path`, if one is there, so that a layer whose
// PNG could not be written leaves no picture of an earlier run under its
// name. Folders, missing paths and the protected file are left alone; never
// throws.
void remove_stale_file(const std::string& path) noexcept;

// Makes an interrupted run (SIGINT, SIGTERM, SIGHUP; Ctrl+C or a closed
// console on Windows) remove the temporary file being written, print one
// line on standard error and end with a non-zero status (128 plus the
// signal's number on POSIX). Called once at start-up; later calls do
// nothing.
void install_interrupt_cleanup();

// A file that appears at its path only once complete: written in the
// target's folder without a name where the system allows it, otherwise under
// a unique temporary name, and moved over the target by commit(). Destroyed
// without commit(), it removes the temporary file. One is written at a time:
// the interrupt clean-up knows of the latest only.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);  // throws FileError
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(const void* data, size_t size);  // throws FileError
  // Throws FileError, and leaves the target untouched, when the target is
  // the protected file.
  void commit();                              // throws FileError

 private:
  // Each operating system keeps its own handle and temporary-file state.
  struct State;
  std::unique_ptr<State> state_;
};

// Writes `text` to `path` as a whole, through AtomicFile.
void write_file_atomic(const std::string& path, std::string_view text);

}  // namespace psdsplit
