#pragma once

#include <memory>

#include "platform/draw/effects.h"
#include "platform/image.h"
#include "platform/reader/psd_records.h"

namespace psdsplit::draw {

// Whether the style draws anything inside its layer's shape: overlays,
// inner shadows and glows, satin, bevels, strokes that reach inside.
// Photoshop draws those over the layers clipped to the layer as well: a
// clipping base's colour overlay covers its clipped layers, its inside
// stroke runs over them.
bool draws_inside(const LayerStyle& style);

// The style's effects that lie inside the shape (drop shadows and outer
// glows removed), as they apply to what is clipped to it.
LayerStyle inside_part(LayerStyle style);

// A clipped layer's rows over `clipped_box` with its base's inside effects
// drawn over its pixels: `base` is the base's effects job (its content,
// box and style, see inside_part()), and `colours` is a second copy of
// the clipped rows. The effects are worked out over the base's shape with
// the clipped layer's colours where it has pixels, and each pixel of the
// clipped layer takes the colour they give there, keeping its alpha. This
// is what Photoshop shows where the clipped layer covers the base fully;
// over partly transparent clipped pixels the layers below them are not
// part of it. Returns `clipped` unchanged when the formats differ or the
// base draws nothing.
std::unique_ptr<RowSource> base_effects_over_clipped(std::unique_ptr<RowSource> clipped,
                                                     const Box& clipped_box,
                                                     std::unique_ptr<RowSource> colours,
                                                     EffectsJob base);

}  // namespace psdsplit::draw
