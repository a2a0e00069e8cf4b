#pragma once
// Photoshop's blend modes as functions of straight colour, and the
// compositing of premultiplied rows with them. One module serves the layer
// effects and the compositor, so that both draw exactly what a consumer of
// the layout (tools/rebuild.py) draws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace psdsplit::draw {

enum class BlendMode {
  Normal,
  Dissolve,
  Darken,
  Multiply,
  ColorBurn,
  LinearBurn,
  DarkerColor,
  Lighten,
  Screen,
  ColorDodge,
  LinearDodge,
  LighterColor,
  Overlay,
  SoftLight,
  HardLight,
  VividLight,
  LinearLight,
  PinLight,
  HardMix,
  Difference,
  Exclusion,
  Subtract,
  Divide,
  Hue,
  Saturation,
  Color,
  Luminosity,
  PassThrough,
};

// The layer record's four-character key ("norm", "mul ", "pass").
std::optional<BlendMode> blend_from_key(std::string_view key);
// A descriptor's BlnM enumeration value ("Nrml", "Mltp", "linearBurn").
std::optional<BlendMode> blend_from_descriptor(std::string_view value);

// B(Cb, Cs) on straight colour, 0..1, for `planes` planes (3 RGB, 1 grey;
// the modes that need a hue treat grey as grey). Dissolve and pass-through
// give Cs. The result is clamped to 0..1.
void blend_colour(BlendMode mode, const float* cb, const float* cs, float* out, unsigned planes);

// Composites `n` pixels of `src` onto `dst`, both premultiplied, `planes`
// colour planes followed by alpha:
//   co = (1 - ab) cs + (1 - as) cb + as ab B(Cb, Cs),  ao = as + ab (1 - as).
// Hard mix thresholds the backdrop plus the source weighted by its alpha,
// as Photoshop's stored composites show.
void composite_row(BlendMode mode, const float* src, float* dst, size_t n, unsigned planes);

// `n` premultiplied RGBA float pixels as straight 8-bit RGBA, rounded to
// the nearest level; alpha is clamped to 1 and colour to its alpha, and a
// pixel whose alpha is not above 0 gives four zeros.
void premultiplied_to_rgba8(const float* from, uint8_t* to, size_t n);

}  // namespace psdsplit::draw
