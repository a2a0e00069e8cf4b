#pragma once
// A temporary file for the program's own use, never seen under a name the
// user could mistake for output: it is gone once closed, and when the
// process ends however it ends.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace psdsplit {

class ScratchFile {
 public:
  ScratchFile();  // throws FileError
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Each throws FileError when the system fails (a full disk, say); read
  // also when the file holds fewer bytes.
  void write(const void* data, size_t size);
  void read(void* data, size_t size);
  void seek(uint64_t offset);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace psdsplit
