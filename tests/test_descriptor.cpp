// The descriptor reader: every value type read back, and damaged or hostile
// descriptors ending in a plain DocumentError, never a crash or a huge
// allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/reader/cursor.h"
#include "platform/reader/descriptor.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

using namespace psdsplit::testing;

// Feeds byte vectors to the descriptor reader and checks both the values that come back and the
// way bad input fails. Well-formed input comes from the shared builder through descriptor_bytes,
// or from the Bytes writer where a layout has to be spelled out by hand. This helper wraps the
// bytes in a cursor and labels the read "test", a label the damaged cases expect at the start of
// the error text. The last two tests make their own cursors, because they need the versioned entry
// point or a sub-cursor.
Descriptor parse(const std::vector<uint8_t>& bytes) {
  Cursor cursor(memory_source(bytes));
  return read_descriptor(cursor, "test");
}

// Big-endian pieces for descriptors the test builder does not write.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u32(uint32_t v) {
    // The highest byte goes first: 0x10000000 is written as 10 00 00 00.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    return *this;
  }
  Bytes& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes& tag(const std::string& t) {
    for (const char c : t) b.push_back(static_cast<uint8_t>(c));
    return *this;
  }
  // A zero length stands for a key of exactly four characters, so t must have four; a longer key
  // needs its real length in front, as the key of length 5000 below has.
  Bytes& id(const std::string& t) { return u32(0).tag(t); }
  // An empty name is just its zero length, with no characters after it.
  Bytes& name() { return u32(0); }
  Bytes& f64(double v) {
    uint64_t bits = 0;
    // Copying the bits keeps the exact double without aliasing trouble; the high half is then
    // written before the low one.
    std::memcpy(&bits, &v, sizeof bits);
    u32(static_cast<uint32_t>(bits >> 32));
    return u32(static_cast<uint32_t>(bits));
  }
  // A descriptor header holding `count` items.
  Bytes& head(uint32_t count) { return name().id("null").u32(count); }
};

TEST(Descriptor, EveryBuiltTypeReadsBack) {
  const DescValue style = d_obj(
      "Lefx", {{"Scl ", d_unit("#Prc", 150.0)},
               {"masterFXSwitch", d_bool(true)},
               {"DrSh", d_obj("DrSh", {{"enab", d_bool(true)},
                                       {"Md  ", d_enum("BlnM", "Mltp")},
                                       {"Clr ", d_rgb(10, 20, 30)},
                                       {"Dstn", d_unit("#Pxl", 5)},
                                       {"uglg", d_bool(false)}})},
               {"Nm  ", d_text("Sky")},
               {"Ints", d_long(-7)},
               {"Dbl ", d_double(0.25)},
               {"Data", d_raw({1, 2, 3})},
               {"Lst ", d_list({d_long(1), d_double(2.5), d_bool(true)})}});
  const Descriptor d = parse(descriptor_bytes(style));
  EXPECT_EQ(d.class_id, "Lefx");
  // Only top-level items count; the five inside DrSh belong to the nested descriptor.
  EXPECT_EQ(d.items.size(), 8U);
  EXPECT_EQ(d.number("Scl "), 150.0);
  EXPECT_EQ(d.unit("Scl "), "#Prc");
  EXPECT_EQ(d.boolean("masterFXSwitch"), true);
  const Descriptor* shadow = d.object("DrSh");
  // ASSERT ends the test here, so a missing object is reported instead of dereferenced on the next
  // line.
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->enumeration("Md  "), "Mltp");
  const Descriptor* colour = shadow->object("Clr ");
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->class_id, "RGBC");
  EXPECT_EQ(colour->number("Grn "), 20.0);
  EXPECT_EQ(shadow->boolean("uglg"), false);
  ASSERT_NE(d.text("Nm  "), nullptr);
  EXPECT_EQ(*d.text("Nm  "), u"Sky");
  // number() also serves integers, widening them to double with their sign kept.
  EXPECT_EQ(d.number("Ints"), -7.0);
  EXPECT_EQ(d.number("Dbl "), 0.25);
  ASSERT_NE(d.find("Data"), nullptr);
  EXPECT_EQ(d.find("Data")->raw, (std::vector<uint8_t>{1, 2, 3}));
  const auto* list = d.list("Lst ");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3U);
  EXPECT_EQ((*list)[1].as_number(), 2.5);
  // Look-ups of the wrong type are empty rather than a reinterpretation.
  EXPECT_FALSE(d.boolean("Scl "));
  EXPECT_EQ(d.object("Nm  "), nullptr);
  EXPECT_FALSE(d.number("missing"));
}

TEST(Descriptor, TypesPhotoshopWritesElsewhere) {
  Bytes b;
  // The count must match the items appended below: comp, type, GlbC, ref, alis, UnFl and ObAr.
  // Change it whenever one is added or removed.
  b.head(7);
  // A 64-bit integer, high word first: 1 and 2 give 2^32 + 2 = 4294967298, which a double holds
  // exactly.
  b.id("comp").tag("comp").u32(1).u32(2);
  b.id("type").tag("type").name().id("Grdn");
  b.id("GlbC").tag("GlbC").name().id("Ptrn");
  // A reference of every form that has a fixed layout.
  b.id("ref ").tag("obj ").u32(4);
  b.tag("prop").name().id("Lyr ").id("Nm  ");
  b.tag("Enmr").name().id("Lyr ").id("Ordn").id("Trgt");
  b.tag("indx").u32(3);
  // All bits set must come back as -1, which shows that the offset is read as signed.
  b.tag("rele").name().id("Lyr ").u32(0xFFFFFFFF);
  b.id("alis").tag("alis").u32(2).u16(0xABCD);
  // The unit is written once, ahead of the count, and applies to both doubles.
  b.id("UnFl").tag("UnFl").tag("#Pxl").u32(2).f64(1.5).f64(-2);
  b.id("ObAr").tag("ObAr").u32(1).name().id("Arry").u32(1).id("Hrzn").tag("doub").f64(4);
  const Descriptor d = parse(b.b);
  EXPECT_EQ(d.number("comp"), static_cast<double>((uint64_t{1} << 32) + 2));
  EXPECT_EQ(d.find("type")->enum_value, "Grdn");
  EXPECT_EQ(d.find("GlbC")->enum_value, "Ptrn");
  const auto& ref = d.find("ref ")->reference;
  ASSERT_EQ(ref.size(), 4U);
  EXPECT_EQ(ref[0].key, "Nm  ");
  EXPECT_EQ(ref[1].value, "Trgt");
  EXPECT_EQ(ref[2].number, 3);
  EXPECT_EQ(ref[3].number, -1);
  EXPECT_EQ(d.find("alis")->raw.size(), 2U);
  EXPECT_EQ(d.find("UnFl")->numbers, (std::vector<double>{1.5, -2}));
  ASSERT_NE(d.find("ObAr")->object, nullptr);
  EXPECT_EQ(d.find("ObAr")->object->number("Hrzn"), 4.0);
}

TEST(Descriptor, LongKeysAndClassIds) {
  const Descriptor d = parse(descriptor_bytes(
      d_obj("solidColorLayer", {{"gradientsInterpolationMethod", d_enum("gradientInterpolationMethodType", "Perc")}})));
  EXPECT_EQ(d.class_id, "solidColorLayer");
  EXPECT_EQ(d.enumeration("gradientsInterpolationMethod"), "Perc");
}

TEST(Descriptor, EveryTruncationIsAPlainError) {
  const std::vector<uint8_t> whole = descriptor_bytes(
      d_obj("Lefx", {{"DrSh", d_obj("DrSh", {{"Clr ", d_rgb(1, 2, 3)}, {"Nm  ", d_text("a")}})},
                     {"Lst ", d_list({d_unit("#Pxl", 3), d_enum("BlnM", "Nrml")})}}));
  // Without this check, a sample that never parses would make every cut below pass for the wrong
  // reason.
  ASSERT_NO_THROW(parse(whole));
  // Stops one byte short of the whole, so each proper prefix is tried, the empty one included. The
  // last byte must matter too: a reader that ignored it would fail at the final cut.
  for (size_t n = 0; n < whole.size(); ++n) {
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(n));
    EXPECT_THROW(parse(part), DocumentError) << "cut at " << n;
  }
}

struct Damaged {
  const char* what;
  // A function rather than a vector, so each input is built inside the loop, under its own trace.
  std::function<std::vector<uint8_t>()> bytes;
  const char* message;  // a fragment of the error
};

// Wraps an integer in the given number of objects, innermost first, each holding the previous
// value as its single item. The tests below put the reader's depth limit somewhere between 20 and
// 200.
std::vector<uint8_t> nested(unsigned levels) {
  DescValue v = d_long(1);
  for (unsigned i = 0; i < levels; ++i) v = d_obj("null", {{"in  ", v}});
  return descriptor_bytes(v);
}

TEST(Descriptor, DamagedInputs) {
  const Damaged cases[] = {
      {"unknown item type", [] { return Bytes().head(1).id("x   ").tag("Zzzz").u32(0).b; },
       "item type 'Zzzz' is unknown"},
      {"item count beyond the block", [] { return Bytes().head(0x10000000).b; },
       "item count 268435456 is more than"},
      {"list length beyond the block",
       [] { return Bytes().head(1).id("l   ").tag("VlLs").u32(0xFFFFFFFF).b; },
       "list length 4294967295 is more than"},
      {"text longer than the block",
       [] { return Bytes().head(1).id("t   ").tag("TEXT").u32(0x7FFFFFFF).u16(65).b; },
       "text 2147483647 is more than"},
      {"raw data longer than the block",
       [] { return Bytes().head(1).id("r   ").tag("tdta").u32(1000).u32(0).b; }, "runs past"},
      {"key longer than the block", [] { return Bytes().head(1).u32(5000).tag("abcd").u32(0).u32(0).b; },
       "runs past"},
      {"unknown reference form",
       [] { return Bytes().head(1).id("r   ").tag("obj ").u32(1).tag("what").u32(0).b; },
       "reference form 'what' is unknown"},
      {"nesting deeper than any style", [] { return nested(200); }, "nested too deeply"},
      {"a list of too many values",
       [] {
         Bytes b;
         // The 60000 values are really present at five bytes each, 300000 bytes in all, so the
         // length fits the block and only a limit on the number of values can reject it.
         b.head(1).id("l   ").tag("VlLs").u32(60000);
         for (int i = 0; i < 60000; ++i) b.tag("bool").b.push_back(1);
         return b.b;
       },
       "too many values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only DocumentError is caught; another exception type escapes the loop and fails the test.
    try {
      parse(c.bytes());
      ADD_FAILURE() << "no error";
    } catch (const DocumentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // rfind with position 0 matches only at the very start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("test: ", 0), 0U) << e.what();
    }
  }
  // Nesting as deep as real styles go is fine.
  EXPECT_NO_THROW(parse(nested(20)));
}

TEST(Descriptor, VersionedFraming) {
  Bytes good;
  good.u32(16);
  for (const uint8_t byte : descriptor_bytes(d_obj("null", {}))) good.b.push_back(byte);
  Cursor ok(memory_source(good.b));
  EXPECT_EQ(read_versioned_descriptor(ok, "fill").class_id, "null");
  std::vector<uint8_t> bad = good.b;
  // Byte 3 is the low byte of the big-endian 16 in front, so only the version changes, to 15, and
  // the descriptor after it stays valid.
  bad[3] = 15;
  Cursor wrong(memory_source(bad));
  EXPECT_THROW(read_versioned_descriptor(wrong, "fill"), DocumentError);
}

// A descriptor read inside a sub-cursor cannot run past it into the bytes
// that follow, even when they would complete it.
TEST(Descriptor, StaysInsideItsBlock) {
  const std::vector<uint8_t> whole = descriptor_bytes(d_obj("null", {{"a   ", d_long(1)}}));
  std::vector<uint8_t> bytes = whole;
  Cursor file(memory_source(bytes));
  // The block ends two bytes early, in the middle of the closing four-byte integer. The missing
  // half is still there in the file cursor's source, so a reader bounded by the source instead of
  // the block would succeed.
  Cursor block = file.sub(whole.size() - 2, "the block", "block");
  EXPECT_THROW(read_descriptor(block, "test"), DocumentError);
}

}  // namespace
}  // namespace psdsplit
