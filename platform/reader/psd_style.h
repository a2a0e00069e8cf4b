#pragma once
// Layer styles, gradient and pattern fills and the document's patterns,
// from the descriptors and blocks that hold them, into the drawing code's
// plain values (platform/draw/style.h).
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/draw/style.h"
#include "platform/reader/cursor.h"
#include "platform/reader/descriptor.h"

namespace psdsplit {

// Colours of the style are made for a document of this colour mode: grey
// documents get their grey in all three planes.
struct StyleContext {
  uint16_t mode = 3;
};

// An effects descriptor ("lfx2", or "lmfx" with several instances of a
// kind) as a LayerStyle. Throws DocumentError for values that make no sense
// (a size that is not a finite number); missing items take Photoshop's
// defaults.
draw::LayerStyle style_from_descriptor(const Descriptor& effects, const StyleContext& context);

// The older "lrFX" block: shadows, glows and the colour fill.
draw::LayerStyle style_from_legacy(Cursor& data, const StyleContext& context,
                                   const std::string& prefix);

// A gradient fill layer's descriptor ("GdFl"), and a gradient overlay's or
// a stroke's gradient items.
draw::GradientFill gradient_fill_from(const Descriptor& fill, const StyleContext& context);
// A shape's own stroke ("vstk") as a stroke effect of the same width,
// alignment, colour, mode and opacity: nullopt when it is off, dashed or
// filled with a gradient or a pattern, which it cannot say. Throws
// DocumentError for a width that is no number or beyond any stroke.
std::optional<draw::Stroke> vector_stroke_from(const Descriptor& vstk, const StyleContext& context);
// A pattern fill layer's descriptor ("PtFl"), and the pattern items of an
// overlay, a stroke or a bevel's texture.
draw::PatternFill pattern_fill_from(const Descriptor& fill);

// The patterns of a "Patt"/"Pat2"/"Pat3" block, added to `patterns` by id
// (a pattern already there keeps its first definition). Only the patterns
// in `wanted` are decoded: a document's library can hold many large ones
// that no layer uses. Patterns in modes other than RGB and grey, or damaged
// ones, are left out; the block is read no further than `data`.
void read_patterns(Cursor& data, const std::set<std::string>& wanted, draw::PatternSet& patterns,
                   const std::string& prefix);

// The pattern ids a style or fill refers to.
void add_pattern_ids(const draw::LayerStyle& style, std::set<std::string>& ids);

}  // namespace psdsplit
