#pragma once
// What multiplies a layer's alpha besides its own transparency: user and
// vector masks with their density and feather, a clipping base's rendered
// alpha, and the opacity and masks of the groups around it. Each factor is
// evaluated a row at a time over the layer's box, top to bottom, so that a
// huge layer is never held whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/reader/cursor.h"
#include "platform/reader/psd_records.h"

namespace psdsplit {

// A box in document coordinates.
struct Span {
  int64_t left = 0;
  int64_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class Coverage {
 public:
  virtual ~Coverage() = default;
  // Multiplies the next row's factors, 0..1, into row[0 .. span width).
  virtual void multiply_next(float* row) = 0;
};

using Coverages = std::vector<std::unique_ptr<Coverage>>;

// Where channel data is read from.
struct PixelSource {
  std::shared_ptr<const ByteSource> source;
  PsdHeader header;
};

// The user mask in effect for a layer, its box in document coordinates.
struct UserMask {
  MaskRecord record;
  const ChannelRecord* channel = nullptr;
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
};

// The user mask as it applies: nullopt when there is none, it is disabled,
// or it is only the vector mask rendered by the writer (which we rasterise
// ourselves when the vector mask is in effect).
std::optional<UserMask> active_user_mask(const LayerRecord& layer);

bool vector_mask_active(const LayerRecord& layer);

// A vector mask in effect that does more than a shape layer's stored
// pixels hold: a feather (the pixels hold the shape unfeathered), or a
// density below full (the fill shows outside the path, where the pixels
// end). Such a layer is rendered from its fill instead.
bool vector_mask_beyond_pixels(const LayerRecord& layer);

// Whether the user mask can be applied sample by sample as stored: no
// density below full and no feather.
bool user_mask_is_plain(const LayerRecord& layer);

// Each returns nullptr when the layer has no such mask in effect.
std::unique_ptr<Coverage> user_mask_coverage(const PixelSource& pixels, const LayerRecord& layer,
                                             const Span& span);
std::unique_ptr<Coverage> vector_mask_coverage(const LayerRecord& layer, const Span& span);
// A shape layer's path, unfeathered, whether or not its pixels already
// hold it: what its strokes follow. nullptr for a layer that is no fill
// layer or has no enabled vector mask.
std::unique_ptr<Coverage> shape_outline_coverage(const LayerRecord& layer, const Span& span);

// A layer as a clipping base shows through its clipped layers: its
// transparency (full over its box when it has none, full over the canvas
// for a fill layer without a box of its own), its masks and its opacity.
// `box` is where the base has pixels.
// `with_fill` also counts its fill opacity: for a layer inside a group
// that is the base, whose merged alpha the fill does lower.
std::unique_ptr<Coverage> layer_alpha_coverage(const PixelSource& pixels,
                                               const LayerRecord& layer, const Box& box,
                                               bool has_transparency, const Span& span,
                                               bool with_fill = false);

// The alpha of layers stacked over each other (a + b - ab), times `own`:
// a group's merged alpha, whatever its members' blend modes.
std::unique_ptr<Coverage> union_coverage(std::vector<Coverages> members, Coverages own,
                                         uint32_t width);

std::unique_ptr<Coverage> constant_coverage(float factor, uint32_t width);

// The box a solid-colour fill layer renders over: its vector mask's
// bounds on the canvas, or the whole canvas when the mask does not bound
// it. Empty when the mask covers nothing on the canvas.
Box fill_layer_box(const PsdHeader& header, const LayerRecord& layer);
// The pixels the layer's vector mask can cover, feather included,
// whether or not the mask applies to the layer's pixels, and reaching
// beyond the canvas as far as the path does; the canvas when it has no
// such mask or covers everything outside its path.
Box path_box(const PsdHeader& header, const LayerRecord& layer);

}  // namespace psdsplit
