#pragma once
#include <cstdint>
#include <memory>

namespace psdsplit::testing {

// While alive, writes past `bytes` in one file fail, and do not end the
// process. Running as root, permissions cannot make a write fail; a size
// limit can, part way through. Windows has no such limit: ok() says false.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit();
  bool ok() const { return ok_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  bool ok_ = false;
};

}  // namespace psdsplit::testing
