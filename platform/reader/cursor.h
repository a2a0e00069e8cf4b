#pragma once
// The one way binary data enters the program: a bounds-checked big-endian
// cursor over a byte source. Every read is checked against the limit of the
// cursor it goes through, so a length field can never send a parser beyond
// the structure that declared it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace psdsplit {

// Random access to a document's bytes. Files are read with positional reads,
// never loaded whole, so documents of many gigabytes cost no memory.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  virtual uint64_t size() const = 0;
  // Copies exactly `n` bytes starting at `offset`; the caller has checked
  // that they lie within size(). Throws DocumentError on an I/O failure.
  virtual void read_at(uint64_t offset, uint8_t* dst, size_t n) const = 0;
  // The bytes themselves when they are in memory, else nullptr.
  virtual const uint8_t* data() const { return nullptr; }
};

// Throws DocumentError("cannot open '<path>': <reason>").
std::shared_ptr<const ByteSource> open_file_source(const std::string& path);
std::shared_ptr<const ByteSource> memory_source(std::vector<uint8_t> bytes);

// A cursor's read-ahead bytes. Cursors come and go by the thousand (every
// channel of every layer has two), so their buffers are kept in a small
// pool and handed on instead of being allocated, zeroed and freed each
// time: that churn grew and trimmed the heap once per layer.
class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(const ReadAhead& other);
  ReadAhead& operator=(const ReadAhead& other);
  ReadAhead(ReadAhead&& other) noexcept = default;
  ReadAhead& operator=(ReadAhead&& other) noexcept;
  ~ReadAhead();

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  // Room for at least n bytes; what they hold is unspecified.
  void reserve_bytes(size_t n);

 private:
  void give_back() noexcept;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
};

// Reads big-endian values from [begin, end) of a source. `what` names the
// item being read; a read that does not fit throws DocumentError
// "<what> runs past the end of <limit name> (offset N)".
class Cursor {
 public:
  // The whole source, named "the file" in messages.
  explicit Cursor(std::shared_ptr<const ByteSource> source);

  uint64_t pos() const { return pos_; }
  uint64_t begin() const { return begin_; }
  uint64_t end() const { return end_; }
  uint64_t remaining() const { return end_ - pos_; }
  const std::string& limit_name() const { return name_; }

  uint8_t u8(std::string_view what);
  uint16_t u16(std::string_view what);
  uint32_t u32(std::string_view what);
  uint64_t u64(std::string_view what);
  int16_t i16(std::string_view what);
  int32_t i32(std::string_view what);
  // A 4-byte length, or an 8-byte one when `wide`.
  uint64_t length(bool wide, std::string_view what);
  // Four bytes as text (signatures and keys).
  std::string tag(std::string_view what);

  void read(uint8_t* dst, size_t n, std::string_view what);
  std::vector<uint8_t> bytes(uint64_t n, std::string_view what);
  void skip(uint64_t n, std::string_view what);
  // Moves to an absolute offset within [begin, end].
  void seek(uint64_t offset, std::string_view what);
  // True when the next bytes equal `text`; reads nothing.
  bool peek_equals(std::string_view text);

  // A cursor over the next `length` bytes, named `limit_name`; this cursor
  // moves past them. Throws when they do not fit.
  Cursor sub(uint64_t length, std::string limit_name, std::string_view what);

  // Throws DocumentError for `what` not fitting at offset `at`.
  [[noreturn]] void overrun(std::string_view what, uint64_t at) const;

 private:
  Cursor(std::shared_ptr<const ByteSource> source, uint64_t begin, uint64_t end,
         std::string name);
  void need(uint64_t n, std::string_view what) const;
  // Copies n bytes at pos_ (already checked) and advances.
  void copy(uint8_t* dst, size_t n);
  template <typename T>
  T read_be(std::string_view what);

  std::shared_ptr<const ByteSource> source_;
  const uint8_t* memory_ = nullptr;
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
  uint64_t pos_ = 0;
  std::string name_;
  // Read-ahead for file sources; each cursor has its own so that cursors
  // working through different channels side by side do not evict each other.
  ReadAhead buffer_;
  uint64_t buffer_offset_ = 0;
  size_t buffer_fill_ = 0;
};

}  // namespace psdsplit
