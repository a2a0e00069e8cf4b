#pragma once
#include <stdexcept>
#include <string>

namespace psdsplit {

// A document whose structure cannot be read. The message is a plain sentence
// naming the section, the layer and the byte offset where that helps.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pixel data of one layer is damaged; only that layer is lost.
class PixelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file-system operation failed (folder, file, rename).
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace psdsplit
