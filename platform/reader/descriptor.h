#pragma once
// Photoshop's descriptors: the self-describing key/value trees that layer
// styles, fill layers, patterns and many other blocks are written in. They
// are read whole into a small tree on the one bounded cursor, with limits on
// nesting and on the number of values, so that a damaged or hostile block
// costs at most what the file can hold and ends in a plain DocumentError.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/reader/cursor.h"

namespace psdsplit {

struct DescriptorValue;

// One item of a reference ("obj "): its form ('prop', 'Clss', 'Enmr',
// 'rele', 'Idnt', 'indx', 'name'), the class it names and what the form
// adds (a key, an enumeration, a number or a name).
struct ReferenceItem {
  std::string form;
  std::string class_id;
  std::string key;       // 'prop': the key; 'Enmr': the enumeration type
  std::string value;     // 'Enmr': the enumeration value
  int64_t number = 0;    // 'rele', 'Idnt', 'indx'
  std::u16string name;   // 'name': the name
};

struct Descriptor {
  std::u16string name;
  std::string class_id;
  std::vector<std::pair<std::string, DescriptorValue>> items;

  // The first item with this key, or nullptr.
  const DescriptorValue* find(std::string_view key) const;

  // Typed look-ups: empty when the key is missing or holds another type.
  // number() takes doubles, unit floats and integers alike.
  std::optional<double> number(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  // The value of an enumeration ("BlnM"/"Mltp" gives "Mltp").
  std::optional<std::string> enumeration(std::string_view key) const;
  // A unit float's unit ('#Pxl', '#Prc', '#Ang', ...), when it is one.
  std::optional<std::string> unit(std::string_view key) const;
  const Descriptor* object(std::string_view key) const;
  const std::vector<DescriptorValue>* list(std::string_view key) const;
  const std::u16string* text(std::string_view key) const;
};

struct DescriptorValue {
  enum class Kind {
    Object,     // 'Objc', 'GlbO'
    List,       // 'VlLs'
    UnitFloat,  // 'UntF'
    UnitFloats, // 'UnFl': one unit, several numbers
    Double,     // 'doub'
    Integer,    // 'long', 'comp'
    Boolean,    // 'bool'
    Enum,       // 'enum'
    Text,       // 'TEXT'
    Class,      // 'type', 'GlbC'
    Reference,  // 'obj '
    Raw,        // 'tdta', 'alis', 'Pth '
    ObjectArray // 'ObAr': its items kept as an object
  };

  Kind kind = Kind::Integer;
  std::string type;  // the four-character type as written
  double number = 0.0;          // Double, UnitFloat
  int64_t integer = 0;          // Integer
  bool boolean = false;         // Boolean
  std::string unit;             // UnitFloat, UnitFloats
  std::string enum_type;        // Enum
  std::string enum_value;       // Enum; Class: the class id
  std::u16string text;          // Text; Class: its name
  std::vector<uint8_t> raw;     // Raw
  std::vector<double> numbers;  // UnitFloats
  std::shared_ptr<Descriptor> object;  // Object, ObjectArray
  std::vector<DescriptorValue> list;   // List
  std::vector<ReferenceItem> reference;

  // Doubles, unit floats and integers as a number.
  std::optional<double> as_number() const;
};

// Limits that hold for any descriptor Photoshop writes: a layer style has a
// few hundred values nested five or six deep.
inline constexpr unsigned kMaxDescriptorDepth = 32;
inline constexpr size_t kMaxDescriptorValues = 50000;

// Reads a descriptor (name, class id, items) at the cursor. `context` starts
// every error message ("layer 3: effects"). Throws DocumentError on anything
// that does not fit, an unknown type, or a limit exceeded.
Descriptor read_descriptor(Cursor& data, const std::string& context);

// The common framing of blocks: a 4-byte descriptor version (16), then the
// descriptor. Throws DocumentError when the version is not 16.
Descriptor read_versioned_descriptor(Cursor& data, const std::string& context);

}  // namespace psdsplit
