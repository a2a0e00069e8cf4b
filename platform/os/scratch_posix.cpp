/*
 * Keeps the scratch data in a C stdio temporary file, with one position shared by reads and
 * writes. A caller seeks between writing and reading back, and failures surface as FileError.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/os/scratch.h"

namespace psdsplit {

// tmpfile() removes the file's name at once: the system frees it on close
// or exit.
struct ScratchFile::State {
  std::FILE* file = nullptr;
};

namespace {
[[noreturn]] void fail(const char* what) {
  throw FileError(std::string("scratch file: cannot ") + what + ": " + std::strerror(errno));
}
}  // namespace

ScratchFile::ScratchFile() : state_(std::make_unique<State>()) {
  state_->file = std::tmpfile();
  if (state_->file == nullptr) fail("create");
}

ScratchFile::~ScratchFile() { std::fclose(state_->file); }

void ScratchFile::write(const void* data, size_t size) {
  if (std::fwrite(data, 1, size, state_->file) != size) fail("write");
}

void ScratchFile::read(void* data, size_t size) {
  if (std::fread(data, 1, size, state_->file) != size) {
    // End of file sets no errno, so a short file gets its own message.
    if (std::feof(state_->file)) throw FileError("scratch file: cut short");
    fail("read");
  }
}

void ScratchFile::seek(uint64_t offset) {
  // Flushing first reports a failed buffered write as "write", not as "seek".
  if (std::fflush(state_->file) != 0) fail("write");
  if (fseeko(state_->file, static_cast<off_t>(offset), SEEK_SET) != 0) fail("seek");
}

}  // namespace psdsplit
