#pragma once
#include <string>
#include <vector>

namespace psdsplit::testing {

struct ProcessResult {
  int status = -1;   // exit status, or -1 when killed by a signal
  int signal = 0;    // the signal that ended it, if any
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs the psdsplit binary with `args` in folder `cwd` (empty: inherit).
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
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::string read_text(const std::string& path);
// Every file and folder below `root`, relative, sorted ("a/", "a/b.png").
std::vector<std::string> list_tree(const std::string& root);

}  // namespace psdsplit::testing
