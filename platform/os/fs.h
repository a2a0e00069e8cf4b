#pragma once
#include <cstddef>
#include <cstdio>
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

// A file that appears at its path only once complete: written to a unique
// temporary name in the same folder and renamed over the target by commit().
// Destroyed without commit(), it removes the temporary file.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);  // throws FileError
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  void write(const void* data, size_t size);  // throws FileError
  void commit();                              // throws FileError

 private:
  void fail(const char* what);

  std::string path_;
  std::string temp_path_;
  std::FILE* file_ = nullptr;
};

// Writes `text` to `path` as a whole, through AtomicFile.
void write_file_atomic(const std::string& path, std::string_view text);

}  // namespace psdsplit
