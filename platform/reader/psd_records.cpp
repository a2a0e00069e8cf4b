#include "platform/reader/psd_records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/reader/descriptor.h"
#include "platform/reader/psd_style.h"

namespace psdsplit {

namespace {

constexpr uint64_t kHeaderSize = 26;

[[noreturn]] void fail(const std::string& message) { throw DocumentError(message); }

struct CanvasSize {
  double width;
  double height;
  uint16_t mode;
};

// Pattern blocks seen while reading, decoded once it is known which
// patterns the layers use.
using PatternBlocks = std::vector<Cursor>;

std::string at_offset(uint64_t offset) { return " (offset " + std::to_string(offset) + ")"; }

// Tagged blocks whose length field is 8 bytes wide in PSB. The format's
// description omits lnkE, pths and cinf, but writers treat them the same.
bool wide_in_psb(const std::string& key) {
  static constexpr std::array<std::string_view, 16> kKeys = {
      "LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn", "Alph",
      "FMsk", "lnk2", "FEid", "FXid", "PxSD", "lnkE", "pths", "cinf"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

bool at_signature(Cursor& cursor) {
  return cursor.peek_equals("8BIM") || cursor.peek_equals("8B64");
}

// Walks the tagged blocks in `cursor` and hands each block's data to
// `visit`. Writers disagree on padding (none, even, multiple of 4), so up
// to three filler bytes before a signature are accepted; anything else that
// is not a signature ends the list. A length that runs past the enclosing
// structure is an error.
void scan_tagged_blocks(Cursor& cursor, bool psb, const std::string& context,
                        const std::function<void(const std::string&, Cursor&)>& visit) {
  while (cursor.remaining() >= 12) {
    const uint64_t start = cursor.pos();
    const uint64_t left = cursor.remaining();
    bool found = false;
    for (uint64_t pad = 0; pad < 4 && left >= pad + 12; ++pad) {
      cursor.seek(start + pad, "tagged block");
      if (at_signature(cursor)) {
        found = true;
        break;
      }
    }
    if (!found) {
      cursor.seek(cursor.end(), "tagged block");
      return;
    }
    cursor.skip(4, "tagged block signature");
    const std::string key = cursor.tag(context + ": tagged block key");
    const uint64_t length =
        cursor.length(psb && wide_in_psb(key), context + ": length of tagged block '" + key + "'");
    Cursor data = cursor.sub(length, "the '" + key + "' block",
                             context + ": tagged block '" + key + "'");
    visit(key, data);
  }
}

std::u16string read_unicode_text(Cursor& data) {
  const uint32_t count = data.u32("unicode name length");
  if (uint64_t{count} * 2 > data.remaining()) {
    throw DocumentError("unicode name is longer than its block");
  }
  std::u16string text(count, u'\0');
  for (auto& unit : text) unit = static_cast<char16_t>(data.u16("unicode name"));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

Box read_box(Cursor& cursor, const std::string& what) {
  Box box;
  box.top = cursor.i32(what);
  box.left = cursor.i32(what);
  box.bottom = cursor.i32(what);
  box.right = cursor.i32(what);
  return box;
}

// Photoshop itself writes boxes such as (0, 0, -1, 0) for layers and masks
// without pixels, so a box whose far edge lies before its near edge is
// simply empty. Only sides longer than any real layer are impossible.
void check_box(const Box& box, const std::string& prefix, uint64_t offset) {
  if (box.width() > kMaxBoxSide || box.height() > kMaxBoxSide) {
    fail(prefix + ": impossible box (top " + std::to_string(box.top) + ", left " +
         std::to_string(box.left) + ", bottom " + std::to_string(box.bottom) + ", right " +
         std::to_string(box.right) + ")" + at_offset(offset));
  }
}

double read_f64(Cursor& cursor, std::string_view what) {
  const uint64_t bits = cursor.u64(what);
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Feather radii beyond this are taken as this: Photoshop's own limit is
// 1000 pixels, and NaN or negative values mean no feather.
constexpr double kMaxFeather = 1000.0;

double clean_feather(double radius) {
  if (!(radius > 0.0)) return 0.0;
  return std::min(radius, kMaxFeather);
}

// The density and feather parameters: a flag byte, then the values its
// bits announce, in bit order.
void read_mask_parameters(Cursor& mask, LayerRecord& layer, const std::string& prefix) {
  if (mask.remaining() < 1) return;
  const uint8_t present = mask.u8(prefix + ": mask parameter flags");
  if ((present & 0x01U) != 0 && mask.remaining() >= 1) {
    layer.user_mask_parameters.density = mask.u8(prefix + ": user mask density");
  }
  if ((present & 0x02U) != 0 && mask.remaining() >= 8) {
    layer.user_mask_parameters.feather = clean_feather(read_f64(mask, prefix + ": user mask feather"));
  }
  if ((present & 0x04U) != 0 && mask.remaining() >= 1) {
    layer.vector_mask_parameters.density = mask.u8(prefix + ": vector mask density");
  }
  if ((present & 0x08U) != 0 && mask.remaining() >= 8) {
    layer.vector_mask_parameters.feather =
        clean_feather(read_f64(mask, prefix + ": vector mask feather"));
  }
}

// Mask records come in many sizes (20, 28, 30, 36, 40, 48, 56 are all
// seen); read the fields in the order they are written, as far as the
// length covers them, and ignore the rest.
void read_mask_data(Cursor& mask, LayerRecord& layer, const std::string& prefix) {
  if (mask.remaining() < 18) return;
  const uint64_t offset = mask.pos();
  MaskRecord user;
  user.box = read_box(mask, prefix + ": mask box");
  user.default_colour = mask.u8(prefix + ": mask default colour");
  user.flags = mask.u8(prefix + ": mask flags");
  check_box(user.box, prefix + ": mask", offset);
  layer.mask = user;
  const bool parameters = (user.flags & 0x10U) != 0;
  // A record of 36 bytes or more carries the real user mask (the one in
  // channel -3 when a vector mask is present too) right after the flags;
  // density and feather parameters (flag bit 4) come after it, or right
  // after the flags in shorter records. Without a real mask the parameters
  // are at most ten bytes (the vector ones come only with a vector mask,
  // which brings a real mask), so they never pass for one.
  if (mask.remaining() >= 18 + (parameters ? 1U : 0U)) {
    const uint64_t real_offset = mask.pos();
    MaskRecord real;
    real.flags = mask.u8(prefix + ": real mask flags");
    real.default_colour = mask.u8(prefix + ": real mask default colour");
    real.box = read_box(mask, prefix + ": real mask box");
    check_box(real.box, prefix + ": real mask", real_offset);
    layer.real_mask = real;
  }
  if (parameters) read_mask_parameters(mask, layer, prefix);
}

// Path coordinates are signed 8.24 fixed-point fractions of the canvas,
// vertical first.
void read_point(Cursor& data, double& x, double& y, const CanvasSize& canvas,
                const std::string& prefix) {
  y = data.i32(prefix + ": path point") / 16777216.0 * canvas.height;
  x = data.i32(prefix + ": path point") / 16777216.0 * canvas.width;
}

// "vmsk"/"vsms": version, flags (invert, not linked, disabled), then
// 26-byte path records. Open subpaths are filled as if closed, as the
// mask shows them.
VectorMask read_vector_mask(Cursor& data, const CanvasSize& canvas, const std::string& prefix) {
  VectorMask mask;
  data.u32(prefix + ": vector mask version");
  const uint32_t flags = data.u32(prefix + ": vector mask flags");
  mask.invert = (flags & 0x01U) != 0;
  mask.disabled = (flags & 0x04U) != 0;
  size_t records = 0;
  size_t knots_left = 0;
  while (data.remaining() >= 26) {
    if (++records > kMaxPathRecords) fail(prefix + ": vector mask has too many path records");
    Cursor record = data.sub(26, "a path record", prefix + ": path record");
    const uint16_t selector = record.u16(prefix + ": path record type");
    switch (selector) {
      case 0:  // closed subpath length
      case 3: {  // open subpath length
        SubPath sub;
        knots_left = record.u16(prefix + ": subpath knot count");
        const uint16_t op = record.u16(prefix + ": subpath operation");
        sub.operation = op <= 3        ? static_cast<int>(op)
                        : op == 0xFFFF ? path_op::kSameComponent
                                       : path_op::kUnion;
        sub.knots.reserve(std::min<size_t>(knots_left, data.remaining() / 26));
        mask.subpaths.push_back(std::move(sub));
        break;
      }
      case 1:
      case 2:
      case 4:
      case 5: {
        if (mask.subpaths.empty() || knots_left == 0) break;  // a stray knot
        --knots_left;
        PathKnot knot;
        read_point(record, knot.in_x, knot.in_y, canvas, prefix);
        read_point(record, knot.x, knot.y, canvas, prefix);
        read_point(record, knot.out_x, knot.out_y, canvas, prefix);
        mask.subpaths.back().knots.push_back(knot);
        break;
      }
      case 8:
        mask.starts_filled = record.u16(prefix + ": initial fill rule") != 0;
        break;
      default:
        break;  // fill rule and clipboard records
    }
  }
  return mask;
}

// "SoCo": a version and a descriptor whose first item, 'Clr ', is an object
// of numeric components. Anything else in the way leaves the colour unknown.
std::optional<FillColour> read_fill_colour(Cursor& data, const std::string& prefix) {
  data.u32(prefix + ": fill descriptor version");
  const Descriptor fill = read_descriptor(data, prefix + ": fill");
  if (fill.items.empty()) return std::nullopt;
  const auto& [key, item] = fill.items.front();
  if (key != "Clr " || item.type != "Objc") return std::nullopt;
  return fill_colour_from(*item.object);
}

bool is_adjustment_key(const std::string& key) {
  static constexpr std::array<std::string_view, 17> kKeys = {
      "brit", "levl", "curv", "expA", "vibA", "hue ", "hue2", "blnc", "blwh",
      "phfl", "mixr", "clrL", "nvrt", "post", "thrs", "grdm", "selc"};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// The forms a layer style comes in, most complete first.
struct StyleForms {
  std::optional<draw::LayerStyle> multi;   // lmfx
  std::optional<draw::LayerStyle> plain;   // lfx2
  std::optional<draw::LayerStyle> legacy;  // lrFX
  std::string error;
  std::optional<bool> layer_mask_hides;    // lmgm
  std::optional<bool> vector_mask_hides;   // vmgm
};

void read_style_block(const std::string& key, Cursor& data, StyleForms& forms,
                      const CanvasSize& canvas, const std::string& prefix) {
  const StyleContext context{canvas.mode};
  try {
    if (key == "lrFX") {
      forms.legacy = style_from_legacy(data, context, prefix + ": old effects");
      return;
    }
    data.u32(prefix + ": effects version");
    const Descriptor d = read_versioned_descriptor(data, prefix + ": effects");
    (key == "lmfx" ? forms.multi : forms.plain) = style_from_descriptor(d, context);
  } catch (const DocumentError& e) {
    if (forms.error.empty()) forms.error = e.what();
  }
}

void finish_style(StyleForms& forms, LayerRecord& layer) {
  std::optional<draw::LayerStyle>& chosen =
      forms.multi ? forms.multi : forms.plain ? forms.plain : forms.legacy;
  if (!chosen) {
    layer.style_error = forms.error;
    return;
  }
  chosen->layer_mask_hides_effects = forms.layer_mask_hides.value_or(false);
  chosen->vector_mask_hides_effects = forms.vector_mask_hides.value_or(false);
  layer.style = std::make_shared<const draw::LayerStyle>(std::move(*chosen));
}

void read_layer_blocks(Cursor& extra, LayerRecord& layer, bool psb, const CanvasSize& canvas,
                       const std::string& prefix, PatternBlocks& pattern_blocks) {
  StyleForms forms;
  scan_tagged_blocks(extra, psb, prefix, [&](const std::string& key, Cursor& data) {
    if (key == "luni") {
      try {
        layer.unicode_name = read_unicode_text(data);
      } catch (const DocumentError&) {
        // A damaged Unicode name leaves the Pascal name in charge.
        layer.unicode_name.reset();
      }
    } else if (key == "lsct" || key == "lsdk") {
      if (data.remaining() < 4) return;
      const uint32_t type = data.u32(prefix + ": section type");
      layer.section_type = type <= 3 ? static_cast<int>(type) : section::kOther;
      if (data.remaining() >= 8) {
        const std::string signature = data.tag(prefix + ": section signature");
        const std::string blend = data.tag(prefix + ": section blend key");
        if (signature == "8BIM") layer.section_blend_key = blend;
      }
    } else if (key == "iOpa") {
      if (data.remaining() >= 1) layer.fill_opacity = data.u8(prefix + ": fill opacity");
    } else if (key == "vmsk" || key == "vsms") {
      // A damaged path leaves the layer without one: its pixels are still
      // worth having.
      try {
        if (!layer.vector_mask) layer.vector_mask = read_vector_mask(data, canvas, prefix);
      } catch (const DocumentError&) {
        layer.vector_mask.reset();
      }
    } else if (is_adjustment_key(key) || key == "CgEd") {
      // "CgEd" also rides along other kinds (their preset's name); it only
      // replaces "brit", which Photoshop keeps beside it for old readers.
      const bool legacy = layer.adjustment_key.empty() || layer.adjustment_key == "brit";
      const bool take = key == "CgEd" ? legacy
                                      : layer.adjustment_key.empty() ||
                                            (key != "brit" && layer.adjustment_key == "CgEd");
      if (key != "CgEd") layer.adjustment = true;
      if (take) {
        layer.adjustment_key = key;
        layer.adjustment_block = data.bytes(data.remaining(), prefix + ": adjustment");
      }
    } else if (key == "GdFl" || key == "PtFl") {
      layer.fill_layer = true;
      try {
        const Descriptor d = read_versioned_descriptor(data, prefix + ": fill");
        if (key == "GdFl") {
          layer.gradient_fill = gradient_fill_from(d, StyleContext{canvas.mode});
        } else {
          layer.pattern_fill = pattern_fill_from(d);
        }
      } catch (const DocumentError&) {
        // A damaged fill leaves the layer as it was before fills were
        // drawn: shown by its pixels, if it has any.
        layer.gradient_fill.reset();
        layer.pattern_fill.reset();
      }
    } else if (key == "vstk") {
      try {
        layer.vector_stroke =
            vector_stroke_from(read_versioned_descriptor(data, prefix + ": vector stroke"),
                               StyleContext{canvas.mode});
      } catch (const DocumentError&) {
        layer.vector_stroke.reset();
      }
    } else if (key == "lfx2" || key == "lmfx" || key == "lrFX") {
      read_style_block(key, data, forms, canvas, prefix);
    } else if (key == "lmgm" || key == "vmgm") {
      if (data.remaining() >= 1) {
        const bool on = data.u8(prefix + ": mask hides effects") != 0;
        (key == "lmgm" ? forms.layer_mask_hides : forms.vector_mask_hides) = on;
      }
    } else if (key == "knko") {
      if (data.remaining() >= 1) layer.knockout = data.u8(prefix + ": knockout");
    } else if (key == "fxrp") {
      if (data.remaining() >= 16) {
        double point[2];
        for (double& v : point) {
          const uint64_t bits = data.u64(prefix + ": effects reference point");
          std::memcpy(&v, &bits, sizeof v);
        }
        // A point far outside any document is damage: the origin instead.
        if (std::isfinite(point[0]) && std::isfinite(point[1]) && std::abs(point[0]) < 1e6 &&
            std::abs(point[1]) < 1e6) {
          layer.effects_reference_x = point[0];
          layer.effects_reference_y = point[1];
        }
      }
    } else if (key == "clbl") {
      if (data.remaining() >= 1) layer.blend_clipped = data.u8(prefix + ": blend clipped") != 0;
    } else if (key == "infx") {
      if (data.remaining() >= 1) layer.blend_interior = data.u8(prefix + ": blend interior") != 0;
    } else if (key == "Patt" || key == "Pat2" || key == "Pat3") {
      pattern_blocks.push_back(data);
    } else if (key == "vscg") {
      // A shape's fill: its kind, then the same data as the fill block of
      // that kind. A solid colour is what a feathered shape is drawn with.
      layer.fill_layer = true;
      try {
        if (!layer.fill_colour && data.tag(prefix + ": shape fill kind") == "SoCo") {
          layer.fill_colour = read_fill_colour(data, prefix);
        }
      } catch (const DocumentError&) {
        layer.fill_colour.reset();
      }
    } else if (key == "TySh" || key == "tySh") {
      layer.type_layer = true;
    } else if (key == "SoCo") {
      layer.fill_layer = true;
      try {
        layer.fill_colour = read_fill_colour(data, prefix);
      } catch (const DocumentError&) {
        layer.fill_colour.reset();
      }
    }
  });
  if (!layer.adjustment) {
    layer.adjustment_key.clear();
    layer.adjustment_block.clear();
  }
  finish_style(forms, layer);
}

LayerRecord read_layer_record(Cursor& info, size_t index, bool psb, const CanvasSize& canvas,
                              PatternBlocks& pattern_blocks) {
  const std::string prefix = "layer " + std::to_string(index);
  LayerRecord layer;
  layer.index = index;
  const uint64_t box_offset = info.pos();
  layer.box = read_box(info, prefix + ": box");
  check_box(layer.box, prefix, box_offset);

  const uint64_t count_offset = info.pos();
  const uint16_t channel_count = info.u16(prefix + ": channel count");
  if (channel_count > kMaxChannels) {
    fail(prefix + ": " + std::to_string(channel_count) + " channels (at most " +
         std::to_string(kMaxChannels) + " allowed)" + at_offset(count_offset));
  }
  layer.channels.resize(channel_count);
  for (auto& channel : layer.channels) {
    channel.id = info.i16(prefix + ": channel id");
    channel.length = info.length(psb, prefix + ": channel length");
  }

  const uint64_t signature_offset = info.pos();
  const std::string signature = info.tag(prefix + ": blend mode signature");
  if (signature != "8BIM" && signature != "8B64") {
    fail(prefix + ": bad blend mode signature" + at_offset(signature_offset));
  }
  layer.blend_key = info.tag(prefix + ": blend mode key");
  layer.opacity = info.u8(prefix + ": opacity");
  layer.clipping = info.u8(prefix + ": clipping");
  layer.flags = info.u8(prefix + ": flags");
  info.skip(1, prefix + ": filler");

  const uint64_t extra_length = info.u32(prefix + ": extra data length");
  Cursor extra = info.sub(extra_length, "the extra data of " + prefix, prefix + ": extra data");

  const uint64_t mask_length = extra.u32(prefix + ": mask data length");
  Cursor mask = extra.sub(mask_length, "the mask data of " + prefix, prefix + ": mask data");
  read_mask_data(mask, layer, prefix);

  const uint64_t ranges_length = extra.u32(prefix + ": blending ranges length");
  extra.skip(ranges_length, prefix + ": blending ranges");

  const uint8_t name_length = extra.u8(prefix + ": name length");
  const std::vector<uint8_t> name = extra.bytes(name_length, prefix + ": name");
  layer.pascal_name.assign(name.begin(), name.end());
  // The name is padded to a multiple of 4; the block scan below finds the
  // first signature within the padding, which also copes with writers that
  // pad differently.
  read_layer_blocks(extra, layer, psb, canvas, prefix, pattern_blocks);
  return layer;
}

// Layer info: a signed layer count, the records, then every channel's pixel
// data in record order. `where` names the place the records were found.
void read_layer_info(Cursor& info, RawDocument& doc, PatternBlocks& pattern_blocks) {
  const bool psb = doc.header.psb();
  const uint64_t count_offset = info.pos();
  const int16_t raw_count = info.i16("layer count");
  doc.merged_alpha = raw_count < 0;
  const size_t count = static_cast<size_t>(raw_count < 0 ? -int32_t{raw_count} : raw_count);
  // The smallest record: box, channel count, signature, key, four bytes
  // of opacity/clipping/flags/filler, and an extra-data length.
  constexpr uint64_t kMinRecord = 16 + 2 + 4 + 4 + 4 + 4;
  if (count * kMinRecord > info.remaining()) {
    fail("layer count " + std::to_string(count) + " is more than " + info.limit_name() +
         " can hold" + at_offset(count_offset));
  }
  std::vector<LayerRecord> layers;
  layers.reserve(count);
  const CanvasSize canvas{static_cast<double>(doc.header.width),
                          static_cast<double>(doc.header.height), doc.header.mode};
  for (size_t i = 0; i < count; ++i) {
    layers.push_back(read_layer_record(info, i, psb, canvas, pattern_blocks));
  }
  for (auto& layer : layers) {
    for (size_t c = 0; c < layer.channels.size(); ++c) {
      auto& channel = layer.channels[c];
      channel.offset = info.pos();
      info.skip(channel.length, "layer " + std::to_string(layer.index) + ": channel " +
                                    std::to_string(channel.id) + " data");
    }
  }
  doc.layers = std::move(layers);
}

void read_image_resources(Cursor& resources, RawDocument& doc) {
  while (resources.remaining() >= 12) {
    // Some writers use signatures other than 8BIM; every resource is
    // skipped by its length whatever its signature.
    resources.skip(4, "image resource signature");
    const uint16_t id = resources.u16("image resource id");
    const std::string prefix = "image resource " + std::to_string(id);
    const uint8_t name_length = resources.u8(prefix + ": name length");
    resources.skip(name_length + ((name_length + 1U) & 1U), prefix + ": name");
    const uint32_t size = resources.u32(prefix + ": data length");
    Cursor data = resources.sub(size, "the data of " + prefix, prefix + ": data");
    if ((size & 1U) != 0 && resources.remaining() > 0) resources.skip(1, prefix + ": padding");
    if (id == 1039) doc.icc_profile = data.bytes(data.remaining(), prefix + ": ICC profile");
    if ((id == 1037 || id == 1049) && data.remaining() >= 4) {
      const int32_t degrees = data.i32(prefix + ": global light");
      // Angles beyond a turn are no light Photoshop sets; keep the default.
      if (degrees >= -360 && degrees <= 360) {
        (id == 1037 ? doc.light.angle : doc.light.altitude) = degrees;
      }
    }
  }
}

// Decodes the patterns that some layer's style or fill uses. Damage here
// costs the patterns, never the document.
void read_used_patterns(PatternBlocks& blocks, RawDocument& doc) {
  std::set<std::string> wanted;
  for (const auto& layer : doc.layers) {
    if (layer.style) add_pattern_ids(*layer.style, wanted);
    if (layer.pattern_fill) wanted.insert(layer.pattern_fill->pattern_id);
  }
  wanted.erase(std::string());
  if (!wanted.empty()) {
    for (Cursor& block : blocks) {
      try {
        read_patterns(block, wanted, doc.patterns, "patterns");
      } catch (const DocumentError&) {
        // The patterns read before the damage are kept.
      }
    }
  }
  // A pattern fill whose pattern is missing or unreadable is left as it
  // was before fills were drawn.
  for (auto& layer : doc.layers) {
    if (layer.pattern_fill && doc.patterns.count(layer.pattern_fill->pattern_id) == 0) {
      layer.pattern_fill.reset();
    }
  }
}

void read_layer_and_mask(Cursor& section, RawDocument& doc) {
  const bool psb = doc.header.psb();
  if (section.remaining() == 0) return;
  const uint64_t info_length = section.length(psb, "layer info length");
  Cursor info = section.sub(info_length, "the layer info", "layer info");
  PatternBlocks pattern_blocks;
  if (info_length > 0) read_layer_info(info, doc, pattern_blocks);

  try {
    // Some writers leave out the global mask info and go straight on to the
    // tagged blocks.
    if (section.remaining() >= 4 && !at_signature(section)) {
      const uint32_t global_mask_length = section.u32("global layer mask info length");
      section.skip(global_mask_length, "global layer mask info");
    }
    scan_tagged_blocks(section, psb, "layer and mask information",
                       [&](const std::string& key, Cursor& data) {
                         if (key == "Patt" || key == "Pat2" || key == "Pat3") {
                           pattern_blocks.push_back(data);
                           return;
                         }
                         if (!doc.layers.empty()) return;
                         if (key == "Lr16" || key == "Lr32" || key == "Layr") {
                           if (data.remaining() > 0) read_layer_info(data, doc, pattern_blocks);
                         }
                       });
  } catch (const DocumentError&) {
    // Writers whose layer info length is off by a few bytes leave the rest
    // of the section unreadable. Once the layer records are in hand nothing
    // else there is needed; without them this is where they would have been.
    if (doc.layers.empty()) throw;
  }
  read_used_patterns(pattern_blocks, doc);
}

}  // namespace

std::optional<FillColour> fill_colour_from(const Descriptor& colour) {
  FillColour result;
  result.colour_class = colour.class_id;
  for (size_t c = 0; c < colour.items.size() && c < 16; ++c) {
    const auto& [component, value] = colour.items[c];
    const std::string& kind = value.type;
    if (kind != "doub" && kind != "UntF" && kind != "long") return std::nullopt;
    const double number = *value.as_number();
    if (!std::isfinite(number)) return std::nullopt;
    result.components.emplace_back(component, number);
  }
  return result;
}

std::optional<double> FillColour::component(const std::string& key) const {
  for (const auto& [name, value] : components) {
    if (name == key) return value;
  }
  return std::nullopt;
}

const ChannelRecord* LayerRecord::channel(int16_t id) const {
  for (const auto& c : channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

PsdHeader read_header(Cursor& cursor) {
  const uint64_t available = cursor.remaining();
  if (available < kHeaderSize) {
    // A short file that starts like a Photoshop document is truncated; one
    // that does not is simply something else.
    static constexpr std::string_view kSignature = "8BPS";
    const size_t check = static_cast<size_t>(std::min<uint64_t>(available, 4));
    if (!cursor.peek_equals(kSignature.substr(0, check))) {
      fail("not a Photoshop document (bad signature)");
    }
    fail("file is truncated: the header needs 26 bytes, only " + std::to_string(available) +
         " present");
  }
  if (cursor.tag("signature") != "8BPS") fail("not a Photoshop document (bad signature)");
  PsdHeader header;
  header.version = cursor.u16("version");
  if (header.version != 1 && header.version != 2) {
    fail("unsupported version " + std::to_string(header.version) + " (expected 1 or 2)");
  }
  uint8_t reserved[6];
  cursor.read(reserved, sizeof reserved, "reserved bytes");
  for (const uint8_t byte : reserved) {
    if (byte != 0) fail("reserved header bytes are not zero");
  }
  header.channels = cursor.u16("channel count");
  if (header.channels < 1 || header.channels > kMaxChannels) {
    fail("channel count " + std::to_string(header.channels) + " is out of range (1 to " +
         std::to_string(kMaxChannels) + ")");
  }
  header.height = cursor.u32("height");
  header.width = cursor.u32("width");
  const uint32_t max_side = header.psb() ? kMaxPsbSide : kMaxPsdSide;
  const std::string range = " is out of range (1 to " + std::to_string(max_side) + ")";
  if (header.height < 1 || header.height > max_side) {
    fail("height " + std::to_string(header.height) + range);
  }
  if (header.width < 1 || header.width > max_side) {
    fail("width " + std::to_string(header.width) + range);
  }
  header.depth = cursor.u16("bit depth");
  if (header.depth != 1 && header.depth != 8 && header.depth != 16 && header.depth != 32) {
    fail("bit depth " + std::to_string(header.depth) + " is not one of 1, 8, 16, 32");
  }
  header.mode = cursor.u16("colour mode");
  static constexpr std::array<uint16_t, 8> kModes = {0, 1, 2, 3, 4, 7, 8, 9};
  if (std::find(kModes.begin(), kModes.end(), header.mode) == kModes.end()) {
    fail("unknown colour mode " + std::to_string(header.mode));
  }
  return header;
}

RawDocument read_document(std::shared_ptr<const ByteSource> source) {
  RawDocument doc;
  doc.source = source;
  Cursor file(std::move(source));
  doc.header = read_header(file);
  const bool psb = doc.header.psb();

  const uint32_t colour_length = file.u32("colour mode data length");
  file.skip(colour_length, "colour mode data");

  const uint32_t resources_length = file.u32("image resources length");
  Cursor resources = file.sub(resources_length, "the image resources", "image resources");
  read_image_resources(resources, doc);

  const uint64_t section_length = file.length(psb, "layer and mask information length");
  Cursor section =
      file.sub(section_length, "the layer and mask information", "layer and mask information");
  read_layer_and_mask(section, doc);
  return doc;
}

}  // namespace psdsplit
