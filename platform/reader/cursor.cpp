/*
 * Serves big-endian reads from a byte source: each is checked against the cursor's own end and
 * then carried out by copy(), which takes the bytes from memory, from a read-ahead buffer or
 * straight from the source. All offsets are absolute within the source, so a cursor made by sub()
 * shares its numbering and only has tighter limits. Moving pos_ leaves the buffer alone; copy()
 * works out whether the buffer still covers the position. Buffers are drawn from a pool kept per
 * thread, and ReadAhead hands them back when it lets go of them.
 */
#include "platform/reader/cursor.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/error.h"

namespace psdsplit {

namespace {

// Each read from a file is a system call, which on some machines costs as
// much as copying tens of kilobytes: a typical layer's channel comes in one.
constexpr size_t kReadAhead = 64 * 1024;

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  void read_at(uint64_t offset, uint8_t* dst, size_t n) const override {
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(dst, bytes_.data() + offset, n);
  }
  const uint8_t* data() const override { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Buffers of kReadAhead bytes no cursor holds at the moment.
constexpr size_t kPooledBuffers = 32;
// Being per thread, the pool needs no lock; a buffer joins the pool of the thread that gives it
// back. At 32 buffers of 64 KiB it holds at most 2 MiB.
std::vector<std::unique_ptr<uint8_t[]>>& buffer_pool() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> pool;
  return pool;
}

}  // namespace

ReadAhead::ReadAhead(const ReadAhead& other) {
  if (other.capacity_ == 0) return;
  reserve_bytes(other.capacity_);
  // How much of the buffer is filled is known only to the cursor, so the whole capacity is copied.
  std::memcpy(bytes_.get(), other.bytes_.get(), other.capacity_);
}

ReadAhead& ReadAhead::operator=(const ReadAhead& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this object as it was.
    ReadAhead copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ReadAhead& ReadAhead::operator=(ReadAhead&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReadAhead::~ReadAhead() { give_back(); }

// Growing drops the old contents, so callers fill the buffer afterwards. A request for 100 bytes
// yields 64 KiB, from the pool if it has one; 70000 bytes are allocated at exactly that size.
void ReadAhead::reserve_bytes(size_t n) {
  if (n <= capacity_) return;
  give_back();
  auto& pool = buffer_pool();
  if (n <= kReadAhead && !pool.empty()) {
    bytes_ = std::move(pool.back());
    pool.pop_back();
    capacity_ = kReadAhead;
    return;
  }
  const size_t size = std::max(n, kReadAhead);
  bytes_.reset(new uint8_t[size]);
  capacity_ = size;
}

void ReadAhead::give_back() noexcept {
  if (!bytes_) return;
  auto& pool = buffer_pool();
  // Only buffers of the standard size are pooled, because reserve_bytes assumes that capacity for
  // whatever it takes out.
  if (capacity_ == kReadAhead && pool.size() < kPooledBuffers) {
    try {
      pool.push_back(std::move(bytes_));
    } catch (...) {
      // Only the pool's own growth can fail; the buffer is then freed.
    }
  }
  bytes_.reset();
  capacity_ = 0;
}

std::shared_ptr<const ByteSource> memory_source(std::vector<uint8_t> bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

// The source is copied, not moved, because source->size() is evaluated in the same argument list.
Cursor::Cursor(std::shared_ptr<const ByteSource> source)
    : Cursor(source, 0, source->size(), "the file") {}

Cursor::Cursor(std::shared_ptr<const ByteSource> source, uint64_t begin, uint64_t end,
               std::string name)
    : source_(std::move(source)), begin_(begin), end_(end), pos_(begin), name_(std::move(name)) {
  // The raw pointer stays valid because source_ keeps the source alive.
  memory_ = source_->data();
}

void Cursor::overrun(std::string_view what, uint64_t at) const {
  std::string message(what);
  message += " runs past the end of ";
  message += name_;
  message += " (offset " + std::to_string(at) + ")";
  throw DocumentError(message);
}

void Cursor::need(uint64_t n, std::string_view what) const {
  // Since pos_ never passes end_, the subtraction cannot wrap, whereas pos_ + n could for a huge n
  // from the file.
  if (n > end_ - pos_) overrun(what, pos_);
}

void Cursor::copy(uint8_t* dst, size_t n) {
  if (n == 0) return;
  if (memory_ != nullptr) {
    std::memcpy(dst, memory_ + pos_, n);
    pos_ += n;
    return;
  }
  while (n > 0) {
    if (pos_ >= buffer_offset_ && pos_ < buffer_offset_ + buffer_fill_) {
      const size_t at = static_cast<size_t>(pos_ - buffer_offset_);
      const size_t take = std::min(n, buffer_fill_ - at);
      std::memcpy(dst, buffer_.data() + at, take);
      dst += take;
      n -= take;
      pos_ += take;
      continue;
    }
    if (n >= kReadAhead) {
      // Large reads go straight to the destination.
      source_->read_at(pos_, dst, n);
      pos_ += n;
      return;
    }
    buffer_offset_ = pos_;
    // The fill stops at this cursor's end, yet always covers the n bytes still wanted. With 10
    // bytes buffered and 100 asked for, the loop copies 10, refills at the new position and copies
    // the other 90.
    buffer_fill_ = static_cast<size_t>(std::min<uint64_t>(kReadAhead, end_ - pos_));
    buffer_.reserve_bytes(buffer_fill_);
    source_->read_at(buffer_offset_, buffer_.data(), buffer_fill_);
  }
}

template <typename T>
T Cursor::read_be(std::string_view what) {
  need(sizeof(T), what);
  uint8_t raw[sizeof(T)];
  copy(raw, sizeof(T));
  T value = 0;
  // The first byte ends up highest: 0x01 0x02 gives 0x0102, or 258, whatever the machine's byte
  // order.
  for (const uint8_t byte : raw) value = static_cast<T>((value << 8) | byte);
  return value;
}

uint8_t Cursor::u8(std::string_view what) { return read_be<uint8_t>(what); }
uint16_t Cursor::u16(std::string_view what) { return read_be<uint16_t>(what); }
uint32_t Cursor::u32(std::string_view what) { return read_be<uint32_t>(what); }
uint64_t Cursor::u64(std::string_view what) { return read_be<uint64_t>(what); }
int16_t Cursor::i16(std::string_view what) { return static_cast<int16_t>(u16(what)); }
int32_t Cursor::i32(std::string_view what) { return static_cast<int32_t>(u32(what)); }

uint64_t Cursor::length(bool wide, std::string_view what) {
  return wide ? u64(what) : u32(what);
}

std::string Cursor::tag(std::string_view what) {
  need(4, what);
  std::string text(4, '\0');
  uint8_t raw[4];
  copy(raw, 4);
  for (size_t i = 0; i < 4; ++i) text[i] = static_cast<char>(raw[i]);
  return text;
}

void Cursor::read(uint8_t* dst, size_t n, std::string_view what) {
  need(n, what);
  copy(dst, n);
}

std::vector<uint8_t> Cursor::bytes(uint64_t n, std::string_view what) {
  // Checked before allocating: the size comes from the file.
  need(n, what);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  copy(out.data(), out.size());
  return out;
}

void Cursor::skip(uint64_t n, std::string_view what) {
  need(n, what);
  pos_ += n;
}

void Cursor::seek(uint64_t offset, std::string_view what) {
  // An offset equal to end_ is allowed and leaves nothing to read.
  if (offset < begin_ || offset > end_) overrun(what, offset);
  pos_ = offset;
}

bool Cursor::peek_equals(std::string_view text) {
  if (text.size() > remaining()) return false;
  const uint64_t start = pos_;
  std::vector<uint8_t> raw(text.size());
  copy(raw.data(), raw.size());
  pos_ = start;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise never match.
  return std::equal(raw.begin(), raw.end(), text.begin(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

Cursor Cursor::sub(uint64_t length, std::string limit_name, std::string_view what) {
  need(length, what);
  Cursor child(source_, pos_, pos_ + length, std::move(limit_name));
  // A part this cursor has already read is handed on, so that the part's
  // own cursor does not read the same bytes from the file again (an RLE
  // channel's row counts, a small record).
  if (memory_ == nullptr && length > 0 && length <= kReadAhead && pos_ >= buffer_offset_ &&
      pos_ + length <= buffer_offset_ + buffer_fill_) {
    // With bytes 1000 to 1999 buffered and pos_ at 1200, a 50-byte part is copied from index 200
    // and the child's buffer starts at offset 1200.
    const auto at = static_cast<size_t>(pos_ - buffer_offset_);
    child.buffer_.reserve_bytes(static_cast<size_t>(length));
    std::memcpy(child.buffer_.data(), buffer_.data() + at, static_cast<size_t>(length));
    child.buffer_offset_ = pos_;
    child.buffer_fill_ = static_cast<size_t>(length);
  }
  // This cursor moves past the whole part however much of it the child goes on to read.
  pos_ += length;
  return child;
}

}  // namespace psdsplit
