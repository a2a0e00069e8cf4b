#pragma once
// The document reader's interface: everything the rest of the program knows
// about a Photoshop document.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image.h"

namespace psdsplit {

class Element {
 public:
  virtual ~Element() = default;
  // UTF-8. Replaceable for the rest of the run; the file is never changed.
  virtual const std::string& name() const = 0;
  virtual void set_name(std::string name) = 0;
  // The enclosing group, or nullptr for a top-level element.
  virtual Element* parent() const = 0;
  virtual bool is_group() const = 0;
  virtual bool visible() const = 0;
  virtual int64_t left() const = 0;
  virtual int64_t top() const = 0;
  virtual const std::string& blend_mode() const = 0;
  // The layer's pixels over its box, or nullptr when there is nothing to
  // render (a group, an empty box, no colour channels). Throws PixelError
  // when the layer's pixel data is damaged, now or while rows are pulled.
  virtual std::unique_ptr<RowSource> render() const = 0;
};

class Document {
 public:
  virtual ~Document() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Every layer and group exactly once: each group directly before its
  // members, members from the bottom of the stack up.
  virtual const std::vector<Element*>& elements() const = 0;
};

// Opens a document by path. Throws DocumentError (with the path in its
// message) when the file cannot be opened or its structure is broken.
std::unique_ptr<Document> open_document(const std::string& path);
// The same on bytes in memory (tests and fuzzing).
std::unique_ptr<Document> open_document_bytes(std::vector<uint8_t> bytes);

}  // namespace psdsplit
