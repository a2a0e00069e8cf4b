/*
 * Blends colours by mode and lays one premultiplied float row over another. composite_row divides
 * both pixels by their alphas, passes them to blend_colour and weighs the mixed colour back in by
 * the two alphas. blend_colour sends the modes that treat planes alone to separable, and the hue
 * family through the lum and sat helpers. The helpers may step outside 0..1, so blend_colour
 * clamps what it returns. The key lookups share one table, and premultiplied_to_rgba8 turns float
 * pixels into bytes; no state survives a call.
 */
#include "platform/draw/blend.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace psdsplit::draw {

namespace {

struct Names {
  BlendMode mode;
  std::string_view key;
  std::string_view descriptor;
};

// Searched from the front, so order doesn't matter, but the size must equal the number of entries:
// an unfilled slot would hold empty strings and Normal, and so match an empty key.
constexpr std::array<Names, 28> kNames = {{
    {BlendMode::Normal, "norm", "Nrml"},
    {BlendMode::Dissolve, "diss", "Dslv"},
    {BlendMode::Darken, "dark", "Drkn"},
    {BlendMode::Multiply, "mul ", "Mltp"},
    {BlendMode::ColorBurn, "idiv", "CBrn"},
    {BlendMode::LinearBurn, "lbrn", "linearBurn"},
    {BlendMode::DarkerColor, "dkCl", "darkerColor"},
    {BlendMode::Lighten, "lite", "Lghn"},
    {BlendMode::Screen, "scrn", "Scrn"},
    {BlendMode::ColorDodge, "div ", "CDdg"},
    {BlendMode::LinearDodge, "lddg", "linearDodge"},
    {BlendMode::LighterColor, "lgCl", "lighterColor"},
    {BlendMode::Overlay, "over", "Ovrl"},
    {BlendMode::SoftLight, "sLit", "SftL"},
    {BlendMode::HardLight, "hLit", "HrdL"},
    {BlendMode::VividLight, "vLit", "vividLight"},
    {BlendMode::LinearLight, "lLit", "linearLight"},
    {BlendMode::PinLight, "pLit", "pinLight"},
    {BlendMode::HardMix, "hMix", "hardMix"},
    {BlendMode::Difference, "diff", "Dfrn"},
    {BlendMode::Exclusion, "smud", "Xclu"},
    {BlendMode::Subtract, "fsub", "blendSubtraction"},
    {BlendMode::Divide, "fdiv", "blendDivide"},
    {BlendMode::Hue, "hue ", "H   "},
    {BlendMode::Saturation, "sat ", "Strt"},
    {BlendMode::Color, "colr", "Clr "},
    {BlendMode::Luminosity, "lum ", "Lmns"},
    {BlendMode::PassThrough, "pass", "passThrough"},
}};

float clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }

// The weights add up to 1, so adding d to all three planes raises the result by d. set_lum depends
// on that.
float lum(const float* c) { return 0.3F * c[0] + 0.59F * c[1] + 0.11F * c[2]; }

// Pulls an out-of-range colour towards its own grey l, which keeps l unchanged. (1.2, 0.2, 0.2)
// has l = 0.5; the scale 0.5 / 0.7 gives about (1, 0.286, 0.286), whose l is still 0.5.
void clip_colour(float* c) {
  const float l = lum(c);
  const float n = std::min({c[0], c[1], c[2]});
  const float x = std::max({c[0], c[1], c[2]});
  // For a grey, l and n can be equal; the second test then prevents a division by zero.
  if (n < 0.0F && l - n != 0.0F) {
    for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * l / (l - n);
  }
  if (x > 1.0F && x - l != 0.0F) {
    for (int i = 0; i < 3; ++i) c[i] = l + (c[i] - l) * (1.0F - l) / (x - l);
  }
}

void set_lum(const float* c, float l, float* out) {
  const float d = l - lum(c);
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  clip_colour(out);
}

float sat(const float* c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}); }

// Stretches the planes so that the lowest becomes 0 and the highest s: (0.2, 0.5, 0.8) with s =
// 0.3 gives (0, 0.15, 0.3). A grey gives zeros. Luminosity is not kept, so callers run set_lum
// afterwards.
void set_sat(const float* c, float s, float* out) {
  const float mn = std::min({c[0], c[1], c[2]});
  const float range = sat(c);
  for (int i = 0; i < 3; ++i) out[i] = range > 0.0F ? (c[i] - mn) * s / range : 0.0F;
}

// Multiplies by 2s in the lower half and screens with 2s - 1 in the upper; both halves give b at s
// = 0.5. Overlay is the same function with its arguments swapped.
float hard_light(float b, float s) {
  return s <= 0.5F ? b * 2.0F * s : b + (2.0F * s - 1.0F) - b * (2.0F * s - 1.0F);
}

// One plane of a separable mode.
float separable(BlendMode mode, float b, float s) {
  switch (mode) {
    case BlendMode::Darken:
      return std::min(b, s);
    case BlendMode::Multiply:
      return b * s;
    case BlendMode::ColorBurn:
      // Tested before the source, so a white backdrop stays white even under black. The next test
      // keeps s = 0 out of the division.
      if (b >= 1.0F) return 1.0F;
      if (s <= 0.0F) return 0.0F;
      return 1.0F - std::min(1.0F, (1.0F - b) / s);
    case BlendMode::LinearBurn:
      return b + s - 1.0F;
    case BlendMode::Lighten:
      return std::max(b, s);
    case BlendMode::Screen:
      return b + s - b * s;
    case BlendMode::ColorDodge:
      if (b <= 0.0F) return 0.0F;
      if (s >= 1.0F) return 1.0F;
      return std::min(1.0F, b / (1.0F - s));
    case BlendMode::LinearDodge:
      return b + s;
    case BlendMode::Overlay:
      return hard_light(s, b);
    case BlendMode::SoftLight: {
      // The two pieces meet at b = 0.25, where both give 0.5.
      const float d = b <= 0.25F ? ((16.0F * b - 12.0F) * b + 4.0F) * b : std::sqrt(b);
      return s <= 0.5F ? b - (1.0F - 2.0F * s) * b * (1.0F - b) : b + (2.0F * s - 1.0F) * (d - b);
    }
    case BlendMode::HardLight:
      return hard_light(b, s);
    case BlendMode::VividLight:
      // Photoshop lets the source decide at the ends: black burns to 0 and
      // white dodges to 1 whatever lies below.
      if (s <= 0.5F) return s <= 0.0F ? 0.0F : 1.0F - std::min(1.0F, (1.0F - b) / (2.0F * s));
      return s >= 1.0F ? 1.0F : std::min(1.0F, b / (2.0F * (1.0F - s)));
    case BlendMode::LinearLight:
      return b + 2.0F * s - 1.0F;
    case BlendMode::PinLight:
      return s <= 0.5F ? std::min(b, 2.0F * s) : std::max(b, 2.0F * s - 1.0F);
    case BlendMode::HardMix:
      // The small tolerance lets a pair that should sum to 1 but rounds just short still reach the
      // threshold.
      return b + s >= 1.0F - 1e-6F ? 1.0F : 0.0F;
    case BlendMode::Difference:
      return std::fabs(b - s);
    case BlendMode::Exclusion:
      return b + s - 2.0F * b * s;
    case BlendMode::Subtract:
      return b - s;
    case BlendMode::Divide:
      if (s <= 0.0F) return b > 0.0F ? 1.0F : 0.0F;
      return std::min(1.0F, b / s);
    // Reached by no mode that blend_colour sends here today; a new enumerator without a case would
    // silently act like Normal.
    default:
      return s;
  }
}

}  // namespace

// The match is exact, padding included: "mul " is found and "mul" is not. The caller decides what
// an unknown key means.
std::optional<BlendMode> blend_from_key(std::string_view key) {
  for (const Names& n : kNames) {
    if (n.key == key) return n.mode;
  }
  return std::nullopt;
}

std::optional<BlendMode> blend_from_descriptor(std::string_view value) {
  for (const Names& n : kNames) {
    if (n.descriptor == value) return n.mode;
  }
  return std::nullopt;
}

void blend_colour(BlendMode mode, const float* cb, const float* cs, float* out, unsigned planes) {
  switch (mode) {
    case BlendMode::Normal:
    case BlendMode::Dissolve:
    case BlendMode::PassThrough:
      for (unsigned i = 0; i < planes; ++i) out[i] = clamp01(cs[i]);
      return;
    case BlendMode::DarkerColor:
    case BlendMode::LighterColor: {
      const float lb = planes == 3 ? lum(cb) : cb[0];
      const float ls = planes == 3 ? lum(cs) : cs[0];
      // Whole pixels are chosen, never a mix of planes. Both comparisons are strict, so a tie
      // keeps the backdrop.
      const bool take_s = mode == BlendMode::DarkerColor ? ls < lb : ls > lb;
      for (unsigned i = 0; i < planes; ++i) out[i] = clamp01(take_s ? cs[i] : cb[i]);
      return;
    }
    case BlendMode::Hue:
    case BlendMode::Saturation:
    case BlendMode::Color:
    case BlendMode::Luminosity: {
      if (planes != 3) {
        // Grey has no hue or saturation: only luminosity takes the source.
        out[0] = clamp01(mode == BlendMode::Luminosity ? cs[0] : cb[0]);
        return;
      }
      float t[3];
      if (mode == BlendMode::Hue) {
        // Saturation has to be set first: set_sat moves the luminosity, and set_lum then puts the
        // backdrop's back.
        set_sat(cs, sat(cb), t);
        set_lum(t, lum(cb), out);
      } else if (mode == BlendMode::Saturation) {
        set_sat(cb, sat(cs), t);
        set_lum(t, lum(cb), out);
      } else if (mode == BlendMode::Color) {
        set_lum(cs, lum(cb), out);
      } else {
        set_lum(cb, lum(cs), out);
      }
      for (int i = 0; i < 3; ++i) out[i] = clamp01(out[i]);
      return;
    }
    default:
      for (unsigned i = 0; i < planes; ++i) out[i] = clamp01(separable(mode, cb[i], cs[i]));
      return;
  }
}

// Each row holds n * (planes + 1) floats, and planes may not exceed 3, the size of the local
// arrays below.
void composite_row(BlendMode mode, const float* src, float* dst, size_t n, unsigned planes) {
  const unsigned stride = planes + 1;
  const bool plain = mode == BlendMode::Normal || mode == BlendMode::Dissolve ||
                     mode == BlendMode::PassThrough;
  if (plain && planes == 3) {
    // The common case: the same sum on all four samples of a pixel, with
    // selects instead of a branch (a pixel without alpha leaves dst as it
    // is).
#if defined(__SSE2__)
    // A pixel's four samples at once (SSE2 is part of every x86-64
    // processor): the same products and sums as below, so the same values.
    const __m128 one = _mm_set1_ps(1.0F);
    const __m128 zero = _mm_setzero_ps();
    // Counts n itself down to 0, so the scalar loop after it finds nothing left to do.
    for (; n > 0; --n, src += 4, dst += 4) {
      const __m128 s = _mm_loadu_ps(src);
      const __m128 a = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3));
      const __m128 on = _mm_cmpgt_ps(a, zero);
      // Each lane is 1 - alpha where alpha is above 0, and 1 elsewhere.
      const __m128 keep = _mm_or_ps(_mm_and_ps(on, _mm_sub_ps(one, a)), _mm_andnot_ps(on, one));
      const __m128 d = _mm_loadu_ps(dst);
      _mm_storeu_ps(dst, _mm_add_ps(_mm_and_ps(on, s), _mm_mul_ps(d, keep)));
    }
#endif
    for (size_t p = 0; p < n; ++p, src += 4, dst += 4) {
      const bool on = src[3] > 0.0F;
      const float keep = on ? 1.0F - src[3] : 1.0F;
      for (unsigned i = 0; i < 4; ++i) dst[i] = (on ? src[i] : 0.0F) + dst[i] * keep;
    }
    return;
  }
  for (size_t p = 0; p < n; ++p, src += stride, dst += stride) {
    const float as = src[planes];
    const float ab = dst[planes];
    // Leaves dst untouched and also guards the division by as further down.
    if (as <= 0.0F) continue;
#if defined(__SSE2__)
    if (planes == 3 && ab <= 0.0F) {
      // Onto nothing every mode is normal: the four samples at once, as
      // in the normal case above (a shadow or glow drawn first).
      const __m128 keep = _mm_set1_ps(1.0F - as);
      _mm_storeu_ps(dst, _mm_add_ps(_mm_loadu_ps(src), _mm_mul_ps(_mm_loadu_ps(dst), keep)));
      continue;
    }
#endif
    // A backdrop without alpha has no straight colour to recover, so the division by ab is avoided
    // here.
    if (plain || ab <= 0.0F) {
      for (unsigned i = 0; i < planes; ++i) dst[i] = src[i] + dst[i] * (1.0F - as);
    } else {
      float cs[3];
      float cb[3];
      float mixed[3];
      for (unsigned i = 0; i < planes; ++i) {
        // Hard mix weighs the source by its alpha before the threshold.
        cs[i] = mode == BlendMode::HardMix ? src[i] : src[i] / as;
        cb[i] = dst[i] / ab;
      }
      blend_colour(mode, cb, cs, mixed, planes);
      for (unsigned i = 0; i < planes; ++i) {
        // Multiply at as = 0.5, ab = 1, with straight source 0.5 on 0.8: mixed is 0.4, and the sum
        // is 0 + 0.5 * 0.8 + 0.5 * 0.4 = 0.6.
        dst[i] = (1.0F - ab) * src[i] + (1.0F - as) * dst[i] + as * ab * mixed[i];
      }
    }
    // Written last, and from the saved ab, because the colour sums need the old alpha.
    dst[planes] = as + ab * (1.0F - as);
  }
}

void premultiplied_to_rgba8(const float* from, uint8_t* to, size_t n) {
  const float* p = from;
  uint8_t* o = to;
  size_t x = 0;
#if defined(__SSE2__)
  // Four pixels at once, one plane to a register (SSE2 is part of every
  // x86-64 processor): the same products, sums and truncations as the
  // loop below, so the same bytes.
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0F);
  const __m128 top = _mm_set1_ps(255.0F);
  const __m128 half = _mm_set1_ps(0.5F);
  // x, p and o carry on into the scalar loop, which takes the leftovers: with n = 10, two blocks
  // here and two pixels there.
  for (; x + 4 <= n; x += 4, p += 16, o += 16) {
    __m128 r = _mm_loadu_ps(p);
    __m128 g = _mm_loadu_ps(p + 4);
    __m128 b = _mm_loadu_ps(p + 8);
    __m128 al = _mm_loadu_ps(p + 12);
    _MM_TRANSPOSE4_PS(r, g, b, al);
    const __m128 on = _mm_cmpgt_ps(al, zero);
    const __m128 a = _mm_min_ps(al, one);
    // Inf or NaN where a is 0: those pixels are masked out below.
    const __m128 unpremultiply = _mm_div_ps(top, a);
    auto level = [&](__m128 v) {
      // The clamp holds each visible level within 0..255, so the shifts below cannot spill into a
      // neighbouring byte.
      v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(v, unpremultiply), zero), top);
      return _mm_cvttps_epi32(_mm_add_ps(v, half));
    };
    const __m128i ri = level(r);
    const __m128i gi = level(g);
    const __m128i bi = level(b);
    const __m128i ai = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(a, top), half));
    const __m128i rg = _mm_or_si128(ri, _mm_slli_epi32(gi, 8));
    const __m128i ba = _mm_or_si128(bi, _mm_slli_epi32(ai, 8));
    // Red ends up in the lowest byte and alpha in the highest, which x86 stores in the order R, G,
    // B, A.
    const __m128i px = _mm_or_si128(rg, _mm_slli_epi32(ba, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_and_si128(px, _mm_castps_si128(on)));
  }
#endif
  for (; x < n; ++x, p += 4, o += 4) {
    // Negated rather than written as <= 0 so that a NaN alpha also gives zeros, as the mask above
    // does.
    if (!(p[3] > 0.0F)) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    const float a = std::min(p[3], 1.0F);
    const float unpremultiply = a > 0 ? 255.0F / a : 0.0F;
    // Adding 0.5 before truncation rounds to nearest: colour 0.25 at alpha 0.5 is 0.25 * 510 =
    // 127.5, stored as 128.
    o[0] = static_cast<uint8_t>(std::clamp(p[0] * unpremultiply, 0.0F, 255.0F) + 0.5F);
    o[1] = static_cast<uint8_t>(std::clamp(p[1] * unpremultiply, 0.0F, 255.0F) + 0.5F);
    o[2] = static_cast<uint8_t>(std::clamp(p[2] * unpremultiply, 0.0F, 255.0F) + 0.5F);
    o[3] = static_cast<uint8_t>(a * 255.0F + 0.5F);
  }
}

}  // namespace psdsplit::draw
