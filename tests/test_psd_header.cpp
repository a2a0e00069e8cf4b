/*
 * Checks how opening a document treats its fixed-size header: which values are refused, with which
 * exact words, and which sizes are accepted. PsdBuilder makes a valid document, an edit damages
 * one part of the finished bytes, and open_error turns the resulting DocumentError into text to
 * compare. Because each case starts from a fresh build, one edit cannot hide another. The last
 * test goes through a real file, where the path must appear in the message as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/document.h"
#include "platform/error.h"
#include "platform/os/fs.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using testing::PsdBuilder;

// Overwrites two bytes, high byte first as PSD stores numbers. The vector must already reach at +
// 1; nothing is grown.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// High half first: 30001 becomes 00 00 75 31.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

std::string open_error(std::vector<uint8_t> bytes) {
  try {
    open_document_bytes(std::move(bytes));
  } catch (const DocumentError& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a document that opens when it should not fails the
  // comparison visibly.
  return "(opened)";
}

struct HeaderCase {
  const char* label;
  uint16_t version;
  // Runs on the built bytes, and may shorten or replace them as well as change a field.
  std::function<void(std::vector<uint8_t>&)> edit;
  std::string expected;
};

TEST(PsdHeader, EachInvalidFieldHasItsOwnMessage) {
  // The signature is judged on the bytes present: three bytes of 'GIF' are a bad signature, while
  // an empty file counts as truncated. Cutting at 26 + 4 + 4 keeps the header and two empty length
  // fields, so the next length would start at offset 34, the end of the file.
  const std::vector<HeaderCase> cases = {
      {"signature", 1, [](auto& b) { b[3] = 'X'; }, "not a Photoshop document (bad signature)"},
      {"version", 1, [](auto& b) { put16(b, 4, 3); }, "unsupported version 3 (expected 1 or 2)"},
      {"reserved", 1, [](auto& b) { b[9] = 1; }, "reserved header bytes are not zero"},
      {"no channels", 1, [](auto& b) { put16(b, 12, 0); },
       "channel count 0 is out of range (1 to 56)"},
      {"57 channels", 1, [](auto& b) { put16(b, 12, 57); },
       "channel count 57 is out of range (1 to 56)"},
      {"height 0", 1, [](auto& b) { put32(b, 14, 0); }, "height 0 is out of range (1 to 30000)"},
      {"wide PSD", 1, [](auto& b) { put32(b, 18, 30001); },
       "width 30001 is out of range (1 to 30000)"},
      {"wide PSB", 2, [](auto& b) { put32(b, 18, 300001); },
       "width 300001 is out of range (1 to 300000)"},
      {"depth", 1, [](auto& b) { put16(b, 22, 7); }, "bit depth 7 is not one of 1, 8, 16, 32"},
      {"mode", 1, [](auto& b) { put16(b, 24, 5); }, "unknown colour mode 5"},
      {"truncated header", 1, [](auto& b) { b.resize(20); },
       "file is truncated: the header needs 26 bytes, only 20 present"},
      {"empty file", 1, [](auto& b) { b.clear(); },
       "file is truncated: the header needs 26 bytes, only 0 present"},
      {"short non-PSD", 1, [](auto& b) { b = {'G', 'I', 'F'}; },
       "not a Photoshop document (bad signature)"},
      {"no layer section", 1, [](auto& b) { b.resize(26 + 4 + 4); },
       "layer and mask information length runs past the end of the file (offset 34)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = PsdBuilder(20, 10).version(c.version).build();
    c.edit(bytes);
    EXPECT_EQ(open_error(bytes), c.expected);
  }
}

TEST(PsdHeader, SizeOfPsdAndPsbIncludingTheLimits) {
  struct Size {
    uint16_t version;
    uint32_t width;
    uint32_t height;
  };
  // The limit is 30000 a side for PSD and 300000 for PSB. The other side stays tiny to keep the
  // data small, and 3 by 7 would expose swapped width and height.
  for (const Size s : {Size{1, 30000, 1}, Size{1, 1, 30000}, Size{2, 300000, 2}, Size{2, 3, 7}}) {
    auto doc = open_document_bytes(PsdBuilder(s.width, s.height).version(s.version).build());
    EXPECT_EQ(doc->width(), s.width);
    EXPECT_EQ(doc->height(), s.height);
    EXPECT_TRUE(doc->elements().empty());
  }
}

TEST(PsdHeader, OpenByPathPutsThePathInEveryMessage) {
  // The process id keeps test runs side by side from sharing a file.
  const std::string path =
      ::testing::TempDir() + "/header_" + std::to_string(::getpid()) + "_bad.psd";
  std::vector<uint8_t> bytes = PsdBuilder(4, 4).build();
  bytes[0] = 'X';
  testing::save_document(path, bytes);
  try {
    open_document(path);
    FAIL() << "opened";
  } catch (const DocumentError& e) {
    EXPECT_EQ(std::string(e.what()), "'" + path + "': not a Photoshop document (bad signature)");
  }
  // Besides cleaning up, this makes the next open meet a missing file.
  std::remove(path.c_str());
  try {
    open_document(path);
    FAIL() << "opened";
  } catch (const DocumentError& e) {
    // The reason is in the system's own words.
    const std::string reason = kPathSeparator == '/' ? "No such file or directory" : "";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and any text after the reason is accepted.
    EXPECT_EQ(std::string(e.what()).rfind("cannot open '" + path + "': " + reason, 0), 0U)
        << e.what();
  }
}

}  // namespace
}  // namespace psdsplit
