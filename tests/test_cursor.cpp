/*
 * Checks that a Cursor reads big-endian values, stays within its limit, and gives the same bytes
 * over a file as over memory. Positions are absolute offsets in the source, also in a cursor cut
 * out with sub(), which moves its parent past the part. The file test writes a patterned temporary
 * file and drives two cursors in step, so the memory one serves as the reference.
 */
#include "platform/reader/cursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/error.h"
#include "platform/os/fs.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  // The i / 256 term keeps neighbouring 256-byte runs from being alike: byte 0 is 0, byte 256 is
  // 1.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return bytes;
}

std::string temp_path(const std::string& name) {
  // The process id keeps test processes running side by side from sharing a file.
  return ::testing::TempDir() + "/cursor_" + std::to_string(::getpid()) + "_" + name;
}

TEST(Cursor, ReadsBigEndianValuesOfEveryWidth) {
  Cursor c(memory_source({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFE, 0xFF,
                          0xFF, 0xFF, 0xFD, 'a', 'b', 'c', 'd'}));
  EXPECT_EQ(c.u8("a"), 0x01);
  EXPECT_EQ(c.u16("b"), 0x0203);
  EXPECT_EQ(c.u32("c"), 0x04050607U);
  // The reads so far took 1 + 2 + 4 = 7 bytes; going back lets the 64-bit read cover the first
  // eight and end where the signed values begin.
  c.seek(0, "x");
  EXPECT_EQ(c.u64("d"), 0x0102030405060708ULL);
  EXPECT_EQ(c.i16("e"), -2);
  EXPECT_EQ(c.i32("f"), -3);
  EXPECT_EQ(c.tag("g"), "abcd");
  EXPECT_EQ(c.remaining(), 0U);
}

TEST(Cursor, ReadPastTheLimitNamesItemLimitAndOffset) {
  Cursor c(memory_source(std::vector<uint8_t>(10, 0)));
  c.skip(4, "start");
  Cursor inner = c.sub(4, "the inner block", "inner block");
  EXPECT_EQ(c.pos(), 8U);
  inner.u16("first");
  try {
    // The inner block spans offsets 4 to 8 and two bytes are read, so four more from 6 would end
    // at 10. The message gives 6, counted from the start of the source.
    inner.u32("layer 3: channel length");
    FAIL() << "no error";
  } catch (const DocumentError& e) {
    EXPECT_STREQ(e.what(), "layer 3: channel length runs past the end of the inner block (offset 6)");
  }
  // A failed read moves nothing.
  EXPECT_EQ(inner.pos(), 6U);
  EXPECT_THROW(c.sub(3, "x", "too long"), DocumentError);
  EXPECT_THROW(c.bytes(uint64_t{1} << 62, "huge"), DocumentError);
  // From position 8, adding this count wraps round to 7, so a plain sum would look within the
  // limit.
  EXPECT_THROW(c.skip(~uint64_t{0}, "wraps"), DocumentError);
  // Offset 9 exists in the parent but lies beyond the inner limit of 8.
  EXPECT_THROW(inner.seek(9, "outside"), DocumentError);
}

// File and memory sources must give the same bytes whatever mix of small
// reads, large reads and jumps is made, also across the read-ahead window.
TEST(Cursor, FileAndMemorySourcesAgree) {
  const std::vector<uint8_t> bytes = counting_bytes(200000);
  const std::string path = temp_path("agree.bin");
  psdsplit::testing::save_document(path, bytes);
  Cursor file(open_file_source(path));
  Cursor memory(memory_source(bytes));
  for (const uint64_t start : {0ULL, 16383ULL, 16384ULL, 65535ULL, 65536ULL, 150000ULL, 199990ULL}) {
    file.seek(start, "s");
    memory.seek(start, "s");
    while (file.remaining() > 0 && file.pos() < start + 40000) {
      // Steps of 3 leave pos % 3 unchanged, so the start decides the mix: 0 begins with 20000
      // bytes and goes on in threes, 16384 uses threes throughout, and 199990 ends with a single
      // byte.
      const uint64_t n = std::min<uint64_t>(file.remaining(), (file.pos() % 3 == 0) ? 20000 : 3);
      EXPECT_EQ(file.bytes(n, "chunk"), memory.bytes(n, "chunk"));
    }
  }
  Cursor sub_file = file.sub(0, "empty", "empty");
  EXPECT_EQ(sub_file.remaining(), 0U);
  // A part cut from bytes its parent has already read: inside that window,
  // at its edge, past it, and larger than any window; read forwards, then
  // again from its start, and through a part of its own.
  for (const uint64_t length : {1ULL, 1000ULL, 65530ULL, 65536ULL, 70000ULL, 150000ULL}) {
    file.seek(3, "s");
    memory.seek(3, "s");
    EXPECT_EQ(file.u16("head"), memory.u16("head"));
    Cursor part_file = file.sub(length, "part", "part");
    Cursor part_memory = memory.sub(length, "part", "part");
    EXPECT_EQ(file.pos(), memory.pos());
    EXPECT_EQ(part_file.bytes(length, "all"), part_memory.bytes(length, "all")) << length;
    part_file.seek(part_file.begin(), "back");
    part_memory.seek(part_memory.begin(), "back");
    part_file.skip(length / 2, "half");
    part_memory.skip(length / 2, "half");
    const uint64_t rest = part_file.remaining();
    Cursor inner_file = part_file.sub(rest, "inner", "inner");
    Cursor inner_memory = part_memory.sub(rest, "inner", "inner");
    EXPECT_EQ(inner_file.bytes(rest, "rest"), inner_memory.bytes(rest, "rest")) << length;
    // Reading through the parts must not have moved the parent, which still stands just after the
    // part.
    EXPECT_EQ(file.bytes(5, "after"), memory.bytes(5, "after")) << length;
  }
  std::remove(path.c_str());
}

TEST(Cursor, MissingFileNamesPathAndReason) {
  try {
    open_file_source("/nonexistent/x.psd");
    FAIL() << "no error";
  } catch (const DocumentError& e) {
    // The reason is in the system's own words.
    const std::string reason = kPathSeparator == '/' ? "No such file or directory" : "";
    EXPECT_EQ(std::string(e.what()).rfind("cannot open '/nonexistent/x.psd': " + reason, 0), 0U)
        << e.what();
  }
  // POSIX lets a directory be opened for reading, yet it must be refused as a source.
  EXPECT_THROW(open_file_source("/"), DocumentError);
}

}  // namespace
}  // namespace psdsplit
