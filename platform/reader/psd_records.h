#pragma once
// The document as the file holds it: header, image resources and raw layer
// records, with the byte position of every channel's pixel data. Nothing
// here interprets records as a tree or decodes pixels.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/draw/style.h"
#include "platform/reader/cursor.h"

namespace psdsplit {

inline constexpr uint32_t kMaxPsdSide = 30000;
inline constexpr uint32_t kMaxPsbSide = 300000;
inline constexpr unsigned kMaxChannels = 56;
// Layer boxes may reach beyond the canvas, but no editor makes a layer
// side much longer than the largest canvas (300,000); this bound keeps the
// rows of a hostile box to a few megabytes.
inline constexpr int64_t kMaxBoxSide = int64_t{1} << 20;

struct PsdHeader {
  uint16_t version = 1;  // 1 PSD, 2 PSB
  uint16_t channels = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint16_t depth = 8;
  uint16_t mode = 3;

  bool psb() const { return version == 2; }
};

// Reads and validates the 26-byte header; each invalid field has its own
// message.
PsdHeader read_header(Cursor& cursor);

struct Box {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;

  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  bool empty() const { return width() <= 0 || height() <= 0; }
};

struct ChannelRecord {
  int16_t id = 0;
  uint64_t offset = 0;  // of the 2-byte compression code
  uint64_t length = 0;  // including the compression code
};

struct MaskRecord {
  Box box;
  uint8_t default_colour = 0;
  uint8_t flags = 0;

  bool relative() const { return (flags & 0x01U) != 0; }
  bool disabled() const { return (flags & 0x02U) != 0; }
};

// Density (255 = full) and feather radius in pixels of a user or vector
// mask, from the mask record's parameters.
struct MaskParameters {
  uint8_t density = 255;
  double feather = 0.0;
};

// One anchor of a path, in pixels of the document: the control point
// before it, the anchor, the control point after it.
struct PathKnot {
  double in_x = 0, in_y = 0;
  double x = 0, y = 0;
  double out_x = 0, out_y = 0;
};

namespace path_op {
inline constexpr int kXor = 0;
inline constexpr int kUnion = 1;
inline constexpr int kSubtract = 2;
inline constexpr int kIntersect = 3;
// Another subpath of the component before it (a shape with holes, a
// glyph): the component's subpaths are filled together, by winding.
inline constexpr int kSameComponent = -1;
}  // namespace path_op

struct SubPath {
  int operation = path_op::kUnion;  // how it combines with the subpaths before it
  std::vector<PathKnot> knots;      // always filled as closed
};

// A vector mask ("vmsk"/"vsms").
struct VectorMask {
  bool invert = false;
  bool disabled = false;
  bool starts_filled = false;  // the initial fill rule record says "all pixels"
  std::vector<SubPath> subpaths;
};

// The colour of a solid-colour fill layer ("SoCo") as its descriptor
// gives it: the colour class ('RGBC', 'Grsc', 'CMYC', 'LbCl', 'HSBC') and
// its components in the order the descriptor lists them, by key.
struct FillColour {
  std::string colour_class;
  std::vector<std::pair<std::string, double>> components;
  std::optional<double> component(const std::string& key) const;
};

struct Descriptor;
// A colour descriptor ('RGBC', 'Grsc', ...) as a FillColour: empty when one
// of its first 16 components is not a finite number.
std::optional<FillColour> fill_colour_from(const Descriptor& colour);

namespace section {
inline constexpr int kNone = -1;  // no lsct/lsdk block
inline constexpr int kOther = 0;
inline constexpr int kOpenFolder = 1;
inline constexpr int kClosedFolder = 2;
inline constexpr int kDivider = 3;
}  // namespace section

struct LayerRecord {
  size_t index = 0;  // position in file order, from 0
  Box box;
  std::vector<ChannelRecord> channels;
  std::string blend_key;  // four characters
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  uint8_t flags = 0;
  std::optional<MaskRecord> mask;       // for channel -2
  std::optional<MaskRecord> real_mask;  // for channel -3
  std::string pascal_name;              // raw bytes, encoding unknown
  std::optional<std::u16string> unicode_name;
  int section_type = section::kNone;
  std::string section_blend_key;  // empty when the block has none
  uint8_t fill_opacity = 255;
  MaskParameters user_mask_parameters;
  MaskParameters vector_mask_parameters;
  std::optional<VectorMask> vector_mask;
  std::optional<FillColour> fill_colour;
  // A shape's own stroke ("vstk") when a stroke effect can draw it; it is
  // part of the layer's stored pixels already.
  std::optional<draw::Stroke> vector_stroke;
  bool fill_layer = false;  // any fill block: solid colour, gradient, pattern
  bool adjustment = false;  // an adjustment layer's block
  // The block that says what the adjustment does and its bytes ("CgEd",
  // the current brightness/contrast, in place of the legacy "brit" beside
  // it); empty when the layer is no adjustment.
  std::string adjustment_key;
  std::vector<uint8_t> adjustment_block;
  // The layer style ("lmfx", else "lfx2", else "lrFX"), with the mask flags
  // of "lmgm"/"vmgm" folded in; nullptr when there is none or every form
  // of it is damaged (then style_error says why).
  std::shared_ptr<const draw::LayerStyle> style;
  std::string style_error;
  // A gradient ("GdFl") or pattern ("PtFl") fill layer's fill; nullopt when
  // the layer has none or its descriptor is damaged.
  std::optional<draw::GradientFill> gradient_fill;
  std::optional<draw::PatternFill> pattern_fill;
  // "knko" (the layer's knockout setting) and "infx" (blend interior
  // effects as a group), as stored.
  uint8_t knockout = 0;
  bool blend_interior = false;
  // "clbl" (blend clipped layers as group; on unless the block says off):
  // off, the layers clipped to this one are laid on the picture below
  // one by one, and its style stays beneath them.
  bool blend_clipped = true;
  // "fxrp": where the layer's effects are anchored in the document. A
  // pattern linked with the layer tiles from this point (plus its phase);
  // Photoshop moves it with the layer.
  double effects_reference_x = 0;
  double effects_reference_y = 0;
  // A type layer ("TySh", or the older "tySh"): its pixels are the text
  // as Photoshop rasterised it.
  bool type_layer = false;

  bool hidden() const { return (flags & 0x02U) != 0; }
  const ChannelRecord* channel(int16_t id) const;
};

// The largest number of path records a vector mask may hold; each turns
// into edges the rasteriser walks for every row.
inline constexpr size_t kMaxPathRecords = 20000;

struct RawDocument {
  std::shared_ptr<const ByteSource> source;
  PsdHeader header;
  std::vector<uint8_t> icc_profile;
  std::vector<LayerRecord> layers;  // file order: bottom of the stack first
  // A negative layer count: the composite's first alpha channel holds the
  // merged transparency.
  bool merged_alpha = false;
  // Image resources 1037 and 1049; Photoshop's defaults when absent.
  draw::GlobalLight light{120, 30};
  // The patterns the layers' styles and fills refer to, from every pattern
  // block of the document.
  draw::PatternSet patterns;
};

// Reads everything up to and including the layer and mask information.
// Throws DocumentError naming the section, layer and offset on broken
// structure; pixel data is located but never read.
RawDocument read_document(std::shared_ptr<const ByteSource> source);

}  // namespace psdsplit
