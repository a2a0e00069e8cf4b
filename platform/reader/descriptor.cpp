/*
 * Parses a descriptor, a tree of keyed and typed values, from a Cursor into Descriptor objects,
 * and offers typed lookups on the result. Parsing is mutual recursion: descriptor() calls value()
 * for each item, and value() calls descriptor() or itself for nested content. Depth travels as an
 * argument while the number of values is tallied in a member, so both limits hold across the whole
 * tree. Reading is strictly sequential, and an unknown type leaves no way to find the next item,
 * so it ends the parse with a DocumentError. The lookups go through find() and treat a missing key
 * and a value of another kind alike, returning an empty or null result.
 */
#include "platform/reader/descriptor.h"

#include <algorithm>
#include <cstring>

#include "platform/error.h"

namespace psdsplit {

namespace {

// Counts are checked against the bytes left, but a value in memory is far
// larger than its few bytes in the file: reserve no more than this ahead.
constexpr uint32_t kReserve = 256;

// Holds the state of one parse. The cursor and the context string are kept by reference, so both
// must outlive the Reader.
class Reader {
 public:
  Reader(Cursor& data, const std::string& context) : data_(data), context_(context) {}

  Descriptor descriptor(unsigned depth) {
    enter(depth);
    Descriptor result;
    result.name = unicode("descriptor name");
    result.class_id = id("class id");
    const uint32_t count = data_.u32(what("item count"));
    // Every item takes at least a 4-byte key length, four key characters
    // and a four-character type.
    check_count(count, 12, "item count");
    result.items.reserve(std::min<uint32_t>(count, kReserve));
    for (uint32_t i = 0; i < count; ++i) {
      // The key is read in a statement of its own because id() and value() both move the cursor,
      // and the order in which call arguments are evaluated is not fixed.
      std::string key = id("item key");
      result.items.emplace_back(std::move(key), value(depth));
    }
    return result;
  }

 private:
  std::string what(std::string_view item) const {
    return context_ + ": descriptor " + std::string(item);
  }

  // The offset is where the cursor stands when the problem is noticed; for an unknown type that is
  // just past its four characters.
  [[noreturn]] void fail(const std::string& message) const {
    throw DocumentError(context_ + ": descriptor " + message + " (offset " +
                        std::to_string(data_.pos()) + ")");
  }

  // Bounds the recursion, and with it the stack. A depth equal to the limit still passes; one more
  // fails before that level's content is read.
  void enter(unsigned depth) {
    if (depth > kMaxDescriptorDepth) fail("nested too deeply");
  }

  // The tally never goes down, so many small values spread over many branches are limited just
  // like one long list.
  void count_value() {
    if (++values_ > kMaxDescriptorValues) fail("holds too many values");
  }

  void check_count(uint64_t count, uint64_t min_size, std::string_view item) {
    // The product cannot overflow, as the counts are 32-bit values and the sizes 12 at most. With
    // 100 bytes left, a list of 20 entries at 5 bytes passes, and 21 entries need 105 and fail.
    if (count * min_size > data_.remaining()) {
      fail(std::string(item) + " " + std::to_string(count) + " is more than its block can hold");
    }
  }

  // Keys and class ids: a length, or 0 and four characters.
  std::string id(std::string_view item) {
    const uint32_t length = data_.u32(what(item));
    // A length of 0 takes four bytes and a length of 7 takes seven. bytes() checks the size before
    // it allocates, so check_count is not needed here.
    const std::vector<uint8_t> bytes = data_.bytes(length == 0 ? 4 : length, what(item));
    return std::string(bytes.begin(), bytes.end());
  }

  std::u16string unicode(std::string_view item) {
    const uint32_t units = data_.u32(what(item));
    // Must come before the string is created, which is sized for all units at once. The count is
    // in 16-bit units, so a surrogate pair counts as two.
    check_count(units, 2, item);
    std::u16string text(units, u'\0');
    for (auto& unit : text) unit = static_cast<char16_t>(data_.u16(what(item)));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }

  double f64(std::string_view item) {
    const uint64_t bits = data_.u64(what(item));
    double number = 0.0;
    // u64 has already put the bytes in native order, so the bits can be copied as they are:
    // 0x3FF0000000000000 becomes 1.0.
    std::memcpy(&number, &bits, sizeof number);
    return number;
  }

  std::vector<uint8_t> raw(std::string_view item) {
    const uint32_t length = data_.u32(what(item));
    return data_.bytes(length, what(item));
  }

  // The form alone decides which fields follow, and they must be read in this order to leave the
  // cursor at the next item.
  ReferenceItem reference_item() {
    ReferenceItem item;
    item.form = data_.tag(what("reference form"));
    if (item.form == "prop") {
      item.name = unicode("reference name");
      item.class_id = id("reference class");
      item.key = id("reference key");
    } else if (item.form == "Clss") {
      item.name = unicode("reference name");
      item.class_id = id("reference class");
    } else if (item.form == "Enmr") {
      item.name = unicode("reference name");
      item.class_id = id("reference class");
      item.key = id("reference enumeration type");
      item.value = id("reference enumeration value");
    } else if (item.form == "rele") {
      item.name = unicode("reference name");
      item.class_id = id("reference class");
      // Read as signed, so 0xFFFFFFFF means -1, unlike the unsigned number of the next branch.
      item.number = data_.i32(what("reference offset"));
    } else if (item.form == "Idnt" || item.form == "indx") {
      item.number = data_.u32(what("reference number"));
    } else if (item.form == "name") {
      item.name = unicode("reference name");
      item.class_id = id("reference class");
      item.name = unicode("reference value");
    } else {
      fail("reference form '" + item.form + "' is unknown");
    }
    return item;
  }

  // Sets the kind and only the fields which that kind uses. The value counts itself before reading
  // its type, so the limit strikes before any of its content is allocated.
  DescriptorValue value(unsigned depth) {
    count_value();
    DescriptorValue v;
    v.type = data_.tag(what("item type"));
    const std::string& t = v.type;
    using Kind = DescriptorValue::Kind;
    if (t == "Objc" || t == "GlbO") {
      v.kind = Kind::Object;
      v.object = std::make_shared<Descriptor>(descriptor(depth + 1));
    } else if (t == "VlLs") {
      v.kind = Kind::List;
      // Nested lists recurse through value() without passing through descriptor(), so the depth
      // has to be checked here as well.
      enter(depth + 1);
      const uint32_t count = data_.u32(what("list length"));
      // A type and at least one byte of value.
      check_count(count, 5, "list length");
      v.list.reserve(std::min<uint32_t>(count, kReserve));
      for (uint32_t i = 0; i < count; ++i) v.list.push_back(value(depth + 1));
    } else if (t == "UntF") {
      v.kind = Kind::UnitFloat;
      v.unit = data_.tag(what("unit"));
      v.number = f64("unit float");
    } else if (t == "UnFl") {
      v.kind = Kind::UnitFloats;
      v.unit = data_.tag(what("unit"));
      const uint32_t count = data_.u32(what("unit float count"));
      check_count(count, 8, "unit float count");
      v.numbers.reserve(std::min<uint32_t>(count, kReserve));
      for (uint32_t i = 0; i < count; ++i) v.numbers.push_back(f64("unit float"));
    } else if (t == "doub") {
      v.kind = Kind::Double;
      v.number = f64("double");
    } else if (t == "long") {
      v.kind = Kind::Integer;
      v.integer = data_.i32(what("integer"));
    } else if (t == "comp") {
      // The 8-byte form shares a kind with the 4-byte one, so lookups need not tell them apart.
      v.kind = Kind::Integer;
      v.integer = static_cast<int64_t>(data_.u64(what("large integer")));
    } else if (t == "bool") {
      v.kind = Kind::Boolean;
      v.boolean = data_.u8(what("boolean")) != 0;
    } else if (t == "enum") {
      v.kind = Kind::Enum;
      v.enum_type = id("enumeration type");
      v.enum_value = id("enumeration value");
    } else if (t == "TEXT") {
      v.kind = Kind::Text;
      v.text = unicode("text");
    } else if (t == "type" || t == "GlbC") {
      v.kind = Kind::Class;
      v.text = unicode("class name");
      // The class id is stored in enum_value, but enumeration() does not return it because the
      // kind differs.
      v.enum_value = id("class id");
    } else if (t == "obj ") {
      v.kind = Kind::Reference;
      const uint32_t count = data_.u32(what("reference length"));
      check_count(count, 4 + 4, "reference length");
      v.reference.reserve(std::min<uint32_t>(count, kReserve));
      for (uint32_t i = 0; i < count; ++i) {
        // Each item counts towards the limit in addition to the reference that holds it.
        count_value();
        v.reference.push_back(reference_item());
      }
    } else if (t == "tdta" || t == "alis" || t == "Pth ") {
      v.kind = Kind::Raw;
      v.raw = raw("raw data");
    } else if (t == "ObAr") {
      // An object array: a count, then a descriptor whose items carry one
      // value per element each.
      v.kind = Kind::ObjectArray;
      // Read only to move the cursor on to the descriptor; the count is not stored.
      data_.u32(what("object array count"));
      v.object = std::make_shared<Descriptor>(descriptor(depth + 1));
    } else {
      fail("item type '" + t + "' is unknown");
    }
    return v;
  }

  Cursor& data_;
  const std::string& context_;
  size_t values_ = 0;
};

}  // namespace

// A linear search in file order, so the first of several equal keys wins. The pointer leads into
// items and is valid only while that vector is unchanged.
const DescriptorValue* Descriptor::find(std::string_view key) const {
  for (const auto& [item_key, value] : items) {
    if (item_key == key) return &value;
  }
  return nullptr;
}

// A unit float gives its bare number, so callers that care about the unit must ask unit() too.
// Integers beyond 2^53 may be rounded.
std::optional<double> DescriptorValue::as_number() const {
  switch (kind) {
    case Kind::Double:
    case Kind::UnitFloat:
      return number;
    case Kind::Integer:
      return static_cast<double>(integer);
    default:
      return std::nullopt;
  }
}

std::optional<double> Descriptor::number(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  return v->as_number();
}

std::optional<bool> Descriptor::boolean(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr || v->kind != DescriptorValue::Kind::Boolean) return std::nullopt;
  return v->boolean;
}

std::optional<std::string> Descriptor::enumeration(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr || v->kind != DescriptorValue::Kind::Enum) return std::nullopt;
  return v->enum_value;
}

std::optional<std::string> Descriptor::unit(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr || v->kind != DescriptorValue::Kind::UnitFloat) return std::nullopt;
  return v->unit;
}

// The descriptor keeps ownership of the result. An object array also fills the object field but
// yields null here, because its kind is ObjectArray.
const Descriptor* Descriptor::object(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr || v->kind != DescriptorValue::Kind::Object) return nullptr;
  return v->object.get();
}

const std::vector<DescriptorValue>* Descriptor::list(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr || v->kind != DescriptorValue::Kind::List) return nullptr;
  return &v->list;
}

const std::u16string* Descriptor::text(std::string_view key) const {
  const DescriptorValue* v = find(key);
  if (v == nullptr || v->kind != DescriptorValue::Kind::Text) return nullptr;
  return &v->text;
}

// Each call makes a new Reader, so the value limit applies per descriptor. On success the cursor
// is left just past the descriptor.
Descriptor read_descriptor(Cursor& data, const std::string& context) {
  Reader reader(data, context);
  return reader.descriptor(0);
}

// For blocks that put a 4-byte version before the descriptor; any version but 16 is refused before
// the body is read.
Descriptor read_versioned_descriptor(Cursor& data, const std::string& context) {
  const uint32_t version = data.u32(context + ": descriptor version");
  if (version != 16) {
    throw DocumentError(context + ": descriptor version " + std::to_string(version) +
                        " (expected 16)");
  }
  return read_descriptor(data, context);
}

}  // namespace psdsplit
