#pragma once
// Photoshop mixes a type layer's anti-aliased edges with the picture
// beneath in a gamma space ("Blend Text Colors Using Gamma", 1.45 unless
// the user's colour settings say otherwise): an edge pixel of coverage a
// over an opaque backdrop B shows ((1 - a) B^g + a T^g)^(1/g), lighter
// than the plain mix for dark text on light ground and darker for light
// text on dark ground. A consumer lays the layer's PNG over the rebuild
// with a plain normal blend, so the PNG carries the alpha that gives that
// mix over the picture beneath.
#include <cstdint>
#include <memory>

#include "platform/draw/compositor.h"
#include "platform/image.h"

namespace psdsplit::draw {

constexpr double kTextGamma = 1.45;

// The alpha at which a plain blend of the straight `colour` over the
// opaque straight `backdrop` comes closest (least squares over the
// `planes` planes) to the gamma mix at coverage `a`. Where the two colours
// are alike any alpha gives the same picture: `a` is kept.
double text_gamma_alpha(const double* colour, const double* backdrop, double a, unsigned planes);

// `text`, a type layer's rows over its box at (left, top), with the alpha
// of every partly covered pixel replaced as text_gamma_alpha gives it over
// the rows of `beneath` (the picture beneath the layer). Pixels outside
// the canvas, or over a backdrop that is not opaque, keep their alpha: over
// transparency there is nothing to mix with. `pulling` is raised while
// the compositor draws, so a type layer rendered inside that pass can tell.
std::unique_ptr<RowSource> blend_text_with_gamma(std::unique_ptr<RowSource> text, int64_t left,
                                                 int64_t top, uint32_t canvas_height,
                                                 std::unique_ptr<Compositor> beneath,
                                                 int* pulling);

}  // namespace psdsplit::draw
