#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psdsplit::testing {

struct ProcessResult {
  int status = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;    // the signal that ended it, if any
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs the psdsplit binary with `args` (UTF-8) in folder `cwd` (empty:
// inherit), its standard input empty.
ProcessResult run_psdsplit(const std::vector<std::string>& args, const std::string& cwd = "");

// A psdsplit run that goes on while the test looks at it or signals it.
// Its output is collected by wait(); a run not waited for is killed and
// reaped on destruction.
class RunningPsdsplit {
 public:
  explicit RunningPsdsplit(const std::vector<std::string>& args, const std::string& cwd = "");
  RunningPsdsplit(const RunningPsdsplit&) = delete;
  RunningPsdsplit& operator=(const RunningPsdsplit&) = delete;
  ~RunningPsdsplit();
  int pid() const { return pid_; }
  ProcessResult wait();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// A fresh empty folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  // `name` may have "/" between levels; the result is in the platform's form.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Paths in the tests are UTF-8 strings, as in the program; these convert
// for std::filesystem and the C library whatever the system's code page.
std::filesystem::path fs_path(const std::string& utf8);
std::string utf8_path(const std::filesystem::path& path);
std::FILE* open_file(const std::string& path, const char* mode);
// fs_path, in the form that lifts Windows' limit of 260 characters.
std::filesystem::path long_fs_path(const std::string& utf8);

// Text written the Linux way ("/" between path levels, "\n" between lines)
// in this platform's form; unchanged on Linux.
std::string native(std::string_view linux_text);

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::string read_text(const std::string& path);
// The entries of one folder (name, is a folder), without "." and "..";
// none when it cannot be read. Paths of any length.
std::vector<std::pair<std::string, bool>> list_folder(const std::string& folder);
// Every file and folder below `root`, relative, sorted ("a/", "a/b.png").
std::vector<std::string> list_tree(const std::string& root);

}  // namespace psdsplit::testing
