#include "platform/draw/effects.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/draw/blend.h"
#include "platform/draw/blur.h"
#include "platform/draw/contour.h"
#include "platform/draw/gradient.h"
#include "platform/draw/pattern.h"

namespace psdsplit::draw {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Photoshop's own limits on sizes and distances, which also bound how far
// a damaged style can grow a layer's box.
constexpr double kMaxSize = 250;
constexpr double kMaxDistance = 30000;
// How steep a bevel of depth 100% is, per pixel of its size: fitted to the
// bevels of the corpus's stored composites.
constexpr double kBevelSlope = 0.5;

// The sizes and distances a style stores are the ones Photoshop draws: its
// "Scale Effects" rewrites them, and the scale the style keeps beside them
// (416.7% = 300/72 on documents made at 300 ppi) is not applied again, as
// the stored composites of such documents show.
double effects_scale(const LayerStyle&) { return 1.0; }

double size_of(double size, double scale) {
  return std::isfinite(size) ? std::clamp(size, 0.0, kMaxSize) * scale : 0.0;
}

double fraction(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// A distance along an angle in whole pixels, halves away from zero. The
// sine and cosine of round angles miss by a last bit (cos 120 degrees is a
// hair above -0.5), which is taken off first: a shadow 5 pixels away at 120
// degrees falls 3 pixels across, as in Photoshop, not 2.
int64_t whole_pixels(double v) { return std::lround(std::round(v * 1e9) / 1e9); }

// Where a shadow falls: away from the light, `distance` pixels (y down).
std::pair<int64_t, int64_t> shadow_offset(const Shadow& s, const GlobalLight& light,
                                          double scale) {
  const double angle = (s.use_global_light ? light.angle : s.angle) * kPi / 180;
  const double d =
      std::isfinite(s.distance) ? std::clamp(s.distance, -kMaxDistance, kMaxDistance) * scale : 0;
  if (!std::isfinite(angle)) return {0, 0};
  return {whole_pixels(-std::cos(angle) * d), whole_pixels(std::sin(angle) * d)};
}

// How far a blur, distance or stroke of this size reaches, whole pixels.
int64_t reach(double size) { return static_cast<int64_t>(std::ceil(size)) + 1; }

// Photoshop's soft blur of a given size, measured on the stored
// composites, is close to a Gaussian of sigma 0.4 x size. Three box passes
// give it; their radii are picked so that their variances (r (r + 1) / 3
// each) add up to sigma squared as nearly as whole radii allow. At every
// fifth size a narrower and a wider set are equally near. Photoshop's glows
// are the wider, its shadows the narrower: measured on a size-5 screen glow
// over a size-5 shadow, which matches its composite only so.
enum class Tie { Narrower, Wider };

std::array<int64_t, 3> soft_radii(double size, Tie tie) {
  std::array<int64_t, 3> r{0, 0, 0};
  if (!(size > 0)) return r;
  const double want = 3 * (0.4 * size) * (0.4 * size);  // sum of r (r + 1)
  auto total = [&r] {
    double t = 0;
    for (int64_t v : r) t += static_cast<double>(v) * static_cast<double>(v + 1);
    return t;
  };
  // Equal radii as far as they stay below the target, then the passes
  // grown one by one while that brings the sum nearer.
  const auto base = static_cast<int64_t>(std::floor((std::sqrt(1 + 4 * want / 3) - 1) / 2));
  r = {base, base, base};
  for (size_t i = 0; i < 3; ++i) {
    const double now = std::abs(total() - want);
    ++r[i];
    const double then = std::abs(total() - want);
    if (then > now || (then == now && tie == Tie::Narrower)) {
      --r[i];
      break;
    }
  }
  return r;
}

// How far soft_blur() reaches.
int64_t soft_reach(double size, Tie tie = Tie::Narrower) {
  const auto r = soft_radii(size, tie);
  return r[0] + r[1] + r[2];
}

// How far a spread (or choke) followed by the soft blur of the rest of the
// size reaches.
int64_t spread_reach(double size, double spread, Tie tie = Tie::Narrower) {
  return (spread >= 0.5 ? reach(spread) : 0) + soft_reach(size - spread, tie);
}

float grey_of(const Rgb& c) { return 0.299F * c[0] + 0.587F * c[1] + 0.114F * c[2]; }

// ---------------------------------------------------------------------------
// The content, decoded into float rows over the grown box and kept from the
// row the slowest reader needs to the row the fastest one has asked for.

class Content {
 public:
  Content(std::unique_ptr<RowSource> source, const Box& content_box, const Box& box,
          unsigned planes, std::function<void(float*)> outline = {})
      : source_(std::move(source)),
        outline_(std::move(outline)),
        planes_(planes),
        width_(static_cast<size_t>(box.width())),
        x0_(int64_t{content_box.left} - box.left),
        y0_(int64_t{content_box.top} - box.top),
        content_height_(content_box.height()),
        content_width_(content_box.width()) {
    const ImageInfo& info = source_->info();
    cw_ = std::min<int64_t>(info.width, content_box.width());
    content_height_ = std::min<int64_t>(content_height_, info.height);
    channels_ = info.channels();
    wide_ = info.bit_depth == 16;
    in_planes_ = info.colour == ColourType::Grey ? 1 : 3;
  }

  size_t reader() {
    positions_.push_back(0);
    return positions_.size() - 1;
  }
  // Row y's shape alpha and straight colour for a reader that never asks
  // for an earlier row than it did before.
  const float* alpha(size_t reader, int64_t y) { return fetch(reader, y).alpha.data(); }
  const float* colour(size_t reader, int64_t y) { return fetch(reader, y).colour.data(); }
  // Where row y's alpha is not 0.
  Span alpha_span(size_t reader, int64_t y) {
    const Row& r = fetch(reader, y);
    return Span{r.lo, r.hi, 0.0F};
  }
  // What strokes follow: the vector outline when there is one, else the
  // shape alpha.
  bool has_outline() const { return static_cast<bool>(outline_); }
  const float* outline(size_t reader, int64_t y) {
    Row& row = fetch(reader, y);
    return outline_ ? row.outline.data() : row.alpha.data();
  }

 private:
  struct Row {
    std::vector<float> alpha;
    std::vector<float> colour;
    size_t lo = 0;
    size_t hi = 0;
    std::vector<float> outline;
  };

  // Narrows the row's span to where its alpha is not 0.
  static void trim(Row& row, size_t lo, size_t hi) {
    const float* a = row.alpha.data();
    while (lo < hi && a[lo] == 0.0F) ++lo;
    while (hi > lo && a[hi - 1] == 0.0F) --hi;
    row.lo = lo;
    row.hi = hi;
  }

  Row& fetch(size_t reader, int64_t y) {
    positions_[reader] = y;
    while (first_ + static_cast<int64_t>(rows_.size()) <= y) decode();
    const int64_t low = *std::min_element(positions_.begin(), positions_.end());
    while (first_ < low && !rows_.empty()) {
      spare_.push_back(std::move(rows_.front()));
      rows_.pop_front();
      ++first_;
    }
    return rows_[static_cast<size_t>(y - first_)];
  }

  void decode() {
    Row row;
    if (!spare_.empty()) {
      row = std::move(spare_.back());
      spare_.pop_back();
    }
    const bool common = !wide_ && channels_ == 4 && planes_ == 3 && x0_ >= 0 &&
                        x0_ + cw_ <= static_cast<int64_t>(width_);
    if (common && row.alpha.size() == width_) {
      // A row used before is 0 outside its old span; its colour is read
      // only where its alpha is not 0, and needs no clearing.
      std::fill(row.alpha.begin() + static_cast<ptrdiff_t>(row.lo),
                row.alpha.begin() + static_cast<ptrdiff_t>(row.hi), 0.0F);
      row.colour.resize(width_ * planes_ + 1);
    } else {
      row.alpha.assign(width_, 0.0F);
      // One float of slack past the last pixel's colour.
      row.colour.assign(width_ * planes_ + 1, 0.0F);
    }
    row.lo = row.hi = 0;
    const int64_t y = first_ + static_cast<int64_t>(rows_.size()) - y0_;
    if (outline_) {
      row.outline.assign(width_, 0.0F);
      if (y >= 0 && y < content_height_) {
        outline_row_.resize(static_cast<size_t>(std::max<int64_t>(content_width_, cw_)));
        outline_(outline_row_.data());
        for (int64_t x = 0; x < cw_; ++x) {
          const int64_t at = x + x0_;
          if (at >= 0 && at < static_cast<int64_t>(width_)) {
            row.outline[static_cast<size_t>(at)] = std::clamp(outline_row_[static_cast<size_t>(x)], 0.0F, 1.0F);
          }
        }
      }
    }
    if (y >= 0 && y < content_height_) {
      const uint8_t* in = source_->next_row();
      const float scale = wide_ ? 1.0F / 65535 : 1.0F / 255;
      if (common) {
        // The common case, without the per-sample checks below, and only
        // between the first and the last pixel that is not transparent.
        int64_t first = 0;
        int64_t last = cw_;
        while (first < last && in[4 * first + 3] == 0) ++first;
        while (last > first && in[4 * (last - 1) + 3] == 0) --last;
        float* a = &row.alpha[static_cast<size_t>(x0_)];
        float* c = &row.colour[static_cast<size_t>(x0_) * 3];
        int64_t x = first;
#if defined(__SSE2__)
        // A pixel's four bytes as four floats at once (SSE2 is part of
        // every x86-64 processor; the same conversions and products as
        // below). Its colour is stored four floats wide, the fourth
        // overwritten by the next pixel's or landing in the row's slack.
        const __m128 by = _mm_set1_ps(scale);
        const __m128i zero = _mm_setzero_si128();
        for (; x < last; ++x) {
          int32_t bytes;
          std::memcpy(&bytes, in + 4 * x, 4);
          const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
          const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(wide), by);
          _mm_storeu_ps(c + 3 * x, v);
          a[x] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
        }
#endif
        for (; x < last; ++x) {
          const uint8_t* px = in + 4 * x;
          c[3 * x] = static_cast<float>(px[0]) * scale;
          c[3 * x + 1] = static_cast<float>(px[1]) * scale;
          c[3 * x + 2] = static_cast<float>(px[2]) * scale;
          a[x] = static_cast<float>(px[3]) * scale;
        }
        row.lo = static_cast<size_t>(x0_ + first);
        row.hi = static_cast<size_t>(x0_ + last);
        push(std::move(row));
        return;
      }
      for (int64_t x = 0; x < cw_; ++x) {
        const int64_t at = x + x0_;
        if (at < 0 || at >= static_cast<int64_t>(width_)) continue;
        float v[4];
        for (unsigned c = 0; c < channels_; ++c) {
          const size_t i = static_cast<size_t>(x) * channels_ + c;
          v[c] = wide_ ? static_cast<float>((in[2 * i] << 8) | in[2 * i + 1]) * scale
                       : static_cast<float>(in[i]) * scale;
        }
        const auto px = static_cast<size_t>(at);
        row.alpha[px] = v[channels_ - 1];
        for (unsigned c = 0; c < planes_; ++c) {
          row.colour[px * planes_ + c] = in_planes_ == planes_ ? v[c] : v[0];
        }
      }
      trim(row, 0, width_);
    }
    push(std::move(row));
  }

  // A shape's pixels may reach beyond its path (its own stroke) and fall
  // short of it (a fill fading out): strokes follow both.
  void push(Row row) {
    if (outline_) {
      for (size_t x = 0; x < width_; ++x) row.outline[x] = std::max(row.outline[x], row.alpha[x]);
    }
    rows_.push_back(std::move(row));
  }

  std::unique_ptr<RowSource> source_;
  std::function<void(float*)> outline_;
  std::vector<float> outline_row_;
  unsigned planes_;
  size_t width_;
  int64_t x0_;
  int64_t y0_;
  int64_t content_height_;
  int64_t content_width_;
  int64_t cw_ = 0;
  unsigned channels_ = 4;
  unsigned in_planes_ = 3;
  bool wide_ = false;
  std::deque<Row> rows_;
  std::vector<Row> spare_;
  int64_t first_ = 0;
  std::vector<int64_t> positions_;
};

// The content's alpha, or what a stroke follows (the vector outline when
// there is one), or the inverse of either (1 outside the box), as a stream.
class AlphaTap final : public PlaneStream {
 public:
  AlphaTap(Content& content, size_t width, int64_t height, bool invert, bool outline = false)
      : PlaneStream(width, height, invert ? 1.0F : 0.0F),
        content_(content),
        reader_(content.reader()),
        invert_(invert),
        outline_(outline && content.has_outline()) {}

 protected:
  Span produce(int64_t y, float* row) override {
    // An outline reaches beyond the alpha's span.
    const float* a = outline_ ? content_.outline(reader_, y) : content_.alpha(reader_, y);
    const Span s = outline_ ? Span{0, width(), 0.0F} : content_.alpha_span(reader_, y);
    if (invert_) {
      for (size_t x = s.lo; x < s.hi; ++x) row[x] = 1.0F - a[x];
    } else {
      std::copy(a + s.lo, a + s.hi, row + s.lo);
    }
    return Span{s.lo, s.hi, outside()};
  }

 private:
  Content& content_;
  size_t reader_;
  bool invert_;
  bool outline_;
};

// ---------------------------------------------------------------------------
// Colour sources: a plain colour, a gradient or a pattern, in straight
// colour and alpha at document coordinates.

class Paint {
 public:
  Paint() = default;
  Paint(const Rgb& colour, unsigned planes) : planes_(planes) {
    if (planes == 1) {
      colour_[0] = grey_of(colour);
    } else {
      colour_ = {colour[0], colour[1], colour[2]};
    }
  }
  Paint(const GradientFill& fill, const Box& layer, uint32_t cw, uint32_t ch, unsigned planes)
      : planes_(planes) {
    const GradientGeometry geo =
        fill.align_with_layer
            ? gradient_geometry(fill, layer.left, layer.top, layer.right, layer.bottom)
            : gradient_geometry(fill, 0, 0, cw, ch);
    gradient_ = std::make_unique<GradientPainter>(fill.gradient, geo, planes);
  }
  Paint(const PatternFill& fill, const PatternSet& patterns, double reference_x,
        double reference_y, unsigned planes)
      : planes_(planes) {
    const auto it = patterns.find(fill.pattern_id);
    static const Pattern kNone;
    pattern_ = std::make_unique<PatternPainter>(
        it != patterns.end() && it->second ? *it->second : kNone,
        pattern_geometry(fill, reference_x, reference_y), planes);
  }

  // A gradient as a glow's colours, read along 0..1 instead of placed.
  static Paint ramp(const Gradient& gradient, unsigned planes) {
    Paint p;
    p.planes_ = planes;
    p.ramp_ = std::make_unique<GradientRamp>(gradient, planes);
    return p;
  }
  const float* at(double t) const { return ramp_->at(t); }
  bool is_ramp() const { return ramp_ != nullptr; }

  // n pixels from document column x0 on row y.
  void row(int64_t y, int64_t x0, size_t n, float* out) const {
    if (gradient_) {
      gradient_->paint_row(y, x0, n, out);
    } else if (pattern_) {
      pattern_->paint_row(y, x0, n, out);
    } else {
      const unsigned stride = planes_ + 1;
      for (size_t i = 0; i < n; ++i) {
        for (unsigned c = 0; c < planes_; ++c) out[i * stride + c] = colour_[c];
        out[i * stride + planes_] = 1.0F;
      }
    }
  }
  bool plain() const { return !gradient_ && !pattern_ && !ramp_; }
  // A plain paint's colour, planes_ floats.
  const float* colour() const { return colour_.data(); }

 private:
  unsigned planes_ = 3;
  std::array<float, 3> colour_{};
  std::unique_ptr<GradientPainter> gradient_;
  std::unique_ptr<PatternPainter> pattern_;
  std::unique_ptr<GradientRamp> ramp_;
};

Box layer_bounds(const EffectsJob& job) {
  return job.bounds.empty() ? job.content_box : job.bounds;
}

// A stroke's fill. Aligned with the layer, a gradient spans the box the
// stroke itself reaches (the layer's box grown by its outer part), and a
// pattern starts at that box's corner, as Photoshop places them.
Paint stroke_paint(const Stroke& s, const EffectsJob& job, double scale, unsigned planes) {
  const double size = size_of(s.size, scale);
  const double out = s.position == StrokePosition::Outside  ? size
                     : s.position == StrokePosition::Centre ? size / 2
                                                            : 0.0;
  const auto grow = static_cast<int64_t>(std::ceil(out));
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  Box box = layer_bounds(job);
  box.left = clamp32(box.left - grow);
  box.top = clamp32(box.top - grow);
  box.right = clamp32(box.right + grow);
  box.bottom = clamp32(box.bottom + grow);
  switch (s.fill) {
    case FillKind::Gradient:
      return Paint(s.gradient, box, job.canvas_width, job.canvas_height, planes);
    case FillKind::Pattern:
      // Like the overlays, a stroke's pattern tiles from the layer's
      // reference point.
      return Paint(s.pattern, job.patterns, job.reference_x, job.reference_y, planes);
    case FillKind::Colour:
      break;
  }
  return Paint(s.colour, planes);
}

// The modes whose effect opacity Photoshop applies as it applies fill
// opacity: the colour is drawn towards the mode's neutral colour instead of
// the blended result being mixed with the backdrop (a linear dodge at 15%
// adds 15% of its colour, where a plain mix could never lift a channel
// that the full dodge would clip). The neutral colour leaves the backdrop
// as it is.
std::optional<float> neutral_of(BlendMode mode) {
  switch (mode) {
    case BlendMode::LinearDodge:
    case BlendMode::ColorDodge:
    case BlendMode::Difference:
      return 0.0F;
    case BlendMode::LinearBurn:
    case BlendMode::ColorBurn:
      return 1.0F;
    case BlendMode::LinearLight:
    case BlendMode::VividLight:
      return 0.5F;
    default:
      return std::nullopt;
  }
}

// composite_row() for a shadow, glow, satin or bevel: premultiplied `src`
// onto premultiplied `dst`. Over an opaque backdrop the modes above give
// B(Cb, neutral + as (Cs - neutral)); over nothing, the source itself.
void blend_effect_row(BlendMode mode, const float* src, float* dst, size_t n, unsigned planes) {
  const std::optional<float> neutral = neutral_of(mode);
  if (!neutral) {
    composite_row(mode, src, dst, n, planes);
    return;
  }
  const unsigned stride = planes + 1;
  float cb[3];
  float cs[3];
  float mixed[3];
  for (size_t x = 0; x < n; ++x) {
    const float* s = &src[x * stride];
    float* d = &dst[x * stride];
    const float as = s[planes];
    const float ab = d[planes];
    if (as <= 0) continue;
    if (ab <= 0) {
      for (unsigned c = 0; c <= planes; ++c) d[c] = s[c];
      continue;
    }
    for (unsigned c = 0; c < planes; ++c) {
      cb[c] = d[c] / ab;
      cs[c] = *neutral + (s[c] - *neutral * as);  // neutral + as (Cs - neutral)
    }
    blend_colour(mode, cb, cs, mixed, planes);
    for (unsigned c = 0; c < planes; ++c) d[c] = (1.0F - ab) * s[c] + ab * mixed[c];
    d[planes] = as + ab * (1.0F - as);
  }
}

// The premultiplied paint pixel `s` (alpha a) blended in `mode` with the
// opaque premultiplied backdrop pixel `b`, less what is left of the
// backdrop: a X(B, C), the blend at alpha a, into the colour planes of out.
void blended_over(BlendMode mode, const float* s, const float* b, unsigned planes, float* out) {
  float mixed[4];
  std::copy(b, b + planes + 1, mixed);
  composite_row(mode, s, mixed, 1, planes);
  for (unsigned c = 0; c < planes; ++c) out[c] = mixed[c] - (1.0F - s[planes]) * b[c];
}

// out = (c0 a, c1 a, c2 a, a): an RGB colour weighed by alpha a, four
// samples at once (SSE2, part of every x86-64 processor; the same
// products). c must have a readable float past its three.
inline void weigh_colour(const float* c, float a, float* out) {
#if defined(__SSE2__)
  const __m128 colour = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
  const __m128 va = _mm_set1_ps(a);
  const __m128 v = _mm_mul_ps(_mm_loadu_ps(c), va);
  _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(colour, v), _mm_andnot_ps(colour, va)));
#else
  out[0] = c[0] * a;
  out[1] = c[1] * a;
  out[2] = c[2] * a;
  out[3] = a;
#endif
}

// The four samples of an RGBA pixel times f.
inline void scale_pixel(float* p, float f) {
#if defined(__SSE2__)
  _mm_storeu_ps(p, _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(f)));
#else
  for (unsigned k = 0; k < 4; ++k) p[k] *= f;
#endif
}

// ---------------------------------------------------------------------------
// Everything a drawn effect needs to know about the output.

struct Frame {
  Box box;  // the grown box, document coordinates
  size_t width = 0;
  int64_t height = 0;
  unsigned planes = 3;
  Content* content = nullptr;
  double fill = 1;
};

class Drawn {
 public:
  explicit Drawn(const Frame& frame) : frame_(frame), scratch_(frame.width * (frame.planes + 1)) {}
  Drawn(const Drawn&) = delete;
  Drawn& operator=(const Drawn&) = delete;
  virtual ~Drawn() = default;
  // Composites this effect's row y onto acc (premultiplied); `shape` is the
  // content's alpha on that row.
  virtual void draw(int64_t y, const float* shape, float* acc) = 0;
  // A second surface every later draw() composites onto as it does onto
  // acc (the picture beneath with the effects so far); nullptr: none.
  void also(float* second) { also_ = second; }

 protected:
  // Paints `paint` with per-pixel coverage `cover` times `opacity` onto acc.
  // Only the runs where the coverage is above 0 are painted: elsewhere the
  // paint would composite as nothing.
  void lay(int64_t y, const Paint& paint, const float* cover, double opacity, BlendMode mode,
           float* acc) {
    // Runs closer than this are painted as one.
    constexpr size_t kGap = 32;
    const size_t w = frame_.width;
    size_t x = 0;
    for (;;) {
      while (x + kBlock <= w && covered(cover + x) == 0) x += kBlock;
      while (x < w && cover[x] <= 0.0F) ++x;
      if (x >= w) return;
      const size_t start = x;
      size_t end = ++x;
      while (x < w && x - end < kGap) {
        if (x + kBlock <= w) {
          const int32_t n = covered(cover + x);
          if (n == 0 || n == static_cast<int32_t>(kBlock)) {
            x += kBlock;
            if (n != 0) end = x;
            continue;
          }
        }
        const size_t stop = std::min(w, x + kBlock);
        for (; x < stop; ++x) {
          if (!(cover[x] <= 0.0F)) end = x + 1;
        }
      }
      lay_run(y, paint, cover, opacity, mode, acc, start, end);
      x = end;
    }
  }

  Frame frame_;
  // Whether the modes of neutral_of() take the opacity as fill (see
  // blend_effect_row()).
  bool opacity_as_fill_ = false;
  std::vector<std::unique_ptr<PlaneStream>> stages_;
  std::vector<float> scratch_;
  std::vector<float> cover_ = std::vector<float>(frame_.width);
  float* also_ = nullptr;

 private:
  // How many of kBlock coverages are above 0, counted on their bits (a
  // float above 0 has the bits of an integer above 0) in a loop of a fixed
  // length, which the compiler vectorises.
  static constexpr size_t kBlock = 16;
  static int32_t covered(const float* cover) {
    int32_t bits[kBlock];
    std::memcpy(bits, cover, sizeof bits);
    int32_t n = 0;
    for (size_t k = 0; k < kBlock; ++k) n += bits[k] > 0 ? 1 : 0;
    return n;
  }

  void lay_run(int64_t y, const Paint& paint, const float* cover, double opacity, BlendMode mode,
               float* acc, size_t start, size_t end) {
    const unsigned planes = frame_.planes;
    const unsigned stride = planes + 1;
    const size_t n = end - start;
    // The paint lands in scratch_ at its own columns, where lay_atop()
    // finds it afterwards.
    float* const run = scratch_.data() + start * stride;
    float* p = run;
    const auto op = static_cast<float>(opacity);
    const float* cv = cover + start;
#if defined(__SSE2__)
    if (planes == 3 && paint.plain()) {
      // One colour at alpha 1: each pixel is that colour times its
      // coverage and opacity, all four samples in one product (the same
      // products as painting the row and weighing it below).
      const float* c = paint.colour();
      const __m128 colour = _mm_setr_ps(c[0], c[1], c[2], 1.0F);
      for (size_t i = 0; i < n; ++i, p += 4) {
        _mm_storeu_ps(p, _mm_mul_ps(colour, _mm_set1_ps(1.0F * cv[i] * op)));
      }
      composite_onto(mode, run, acc, start, n);
      return;
    }
#endif
    paint.row(y + frame_.box.top, frame_.box.left + static_cast<int64_t>(start), n, p);
    if (planes == 3) {
      for (size_t i = 0; i < n; ++i, p += 4) {
        const float a = p[3] * cv[i] * op;
        p[0] *= a;
        p[1] *= a;
        p[2] *= a;
        p[3] = a;
      }
    } else {
      for (size_t i = 0; i < n; ++i, p += stride) {
        const float a = p[planes] * cv[i] * op;
        for (unsigned c = 0; c < planes; ++c) p[c] *= a;
        p[planes] = a;
      }
    }
    composite_onto(mode, run, acc, start, n);
  }

  // The run's premultiplied paint onto acc and the second surface.
  void composite_onto(BlendMode mode, const float* run, float* acc, size_t start, size_t n) {
    const unsigned stride = frame_.planes + 1;
    for (float* target : {acc, also_}) {
      if (target == nullptr) continue;
      if (opacity_as_fill_) {
        blend_effect_row(mode, run, target + start * stride, n, frame_.planes);
      } else {
        composite_row(mode, run, target + start * stride, n, frame_.planes);
      }
    }
  }
};

using Stages = std::vector<std::unique_ptr<PlaneStream>>;

PlaneStream& add(Stages& owner, std::unique_ptr<PlaneStream> stage) {
  owner.push_back(std::move(stage));
  return *owner.back();
}

PlaneStream& soft_blur(PlaneStream& source, double size, Stages& owner,
                       Tie tie = Tie::Narrower) {
  PlaneStream* p = &source;
  for (int64_t r : soft_radii(size, tie)) {
    if (r > 0) p = &add(owner, std::make_unique<BoxBlur>(*p, r));
  }
  return *p;
}

PlaneStream& tap(const Frame& f, Stages& owner, bool invert) {
  return add(owner, std::make_unique<AlphaTap>(*f.content, f.width, f.height, invert));
}

PlaneStream& map(Stages& owner, PlaneStream& a, PlaneStream* b, float outside, MapStream::Fn fn) {
  return add(owner, std::make_unique<MapStream>(a, b, outside, std::move(fn)));
}

// Spread and choke: the plane's >= 0.5 part grown by r pixels (Euclidean,
// anti-aliased by the distance). Its own soft edge is lost, which the blur
// that follows spread and choke hides.
PlaneStream& dilate(PlaneStream& source, double r, Stages& owner) {
  if (r < 0.5) return source;
  auto& d = add(owner, std::make_unique<Distance>(source, reach(r), false));
  return map(owner, d, nullptr, source.outside(), [r](const float* a, const float*, float* o, size_t n) {
    for (size_t i = 0; i < n; ++i) o[i] = static_cast<float>(std::clamp(r + 1 - a[i], 0.0, 1.0));
  });
}

// Glows map their blurred plane through the range before the contour: the
// blurred edge (one half) reaches full strength at the default range of
// 50%, as Photoshop's glows do; a smaller range saturates sooner.
float ranged(float v, double range) {
  const double r = std::clamp(range, 0.01, 1.0);
  return static_cast<float>(std::clamp(v / r, 0.0, 1.0));
}

class ShadowDrawn final : public Drawn {
 public:
  ShadowDrawn(const Frame& f, const Shadow& s, bool inner, const GlobalLight& light, double scale)
      : Drawn(f),
        inner_(inner),
        knocks_out_(s.knocks_out),
        mode_(s.mode),
        opacity_(fraction(s.opacity)),
        contour_(s.contour),
        paint_(s.colour, f.planes) {
    opacity_as_fill_ = true;
    const double size = size_of(s.size, scale);
    const double spread = fraction(s.spread) * size;
    const auto [dx, dy] = shadow_offset(s, light, scale);
    // The inner shadow is the outside of the shape (choked, blurred) cast
    // inwards; the drop shadow the shape (spread, blurred) cast outwards.
    // The move comes last for both: moved first, the plane would be cut at
    // the box's edge, and a blur there would read the box's outside value
    // where the moved shape still lies, shading the far edge of a shape
    // that touches its box.
    PlaneStream* p = &tap(f, stages_, inner);
    p = &dilate(*p, spread, stages_);
    p = &soft_blur(*p, size - spread, stages_);
    p = &add(stages_, std::make_unique<Shift>(*p, dx, dy));
    plane_ = p;
  }

  // Rows the strokes' knockout leaves (see StrokeDrawn::knockout()),
  // valid for the next draw(); nullptr: none.
  void knocked_by(const float* clear, const float* through) {
    clear_ = knocks_out_ && !inner_ ? clear : nullptr;
    through_ = through;
  }

  void draw(int64_t y, const float* shape, float* acc) override {
    const float* m = plane_->next();
    const bool plain = contour_.identity();
    const auto fill = static_cast<float>(frame_.fill);
    // Where the plane rests at a value the contour keeps at 0, the shadow
    // is nothing: only the plane's span is worked on then.
    const Span& ps = plane_->span();
    const float rest = plain ? ps.rest : contour_(ps.rest);
    const Span work = rest == 0.0F ? ps : Span{0, frame_.width, 0.0F};
    std::fill(cover_.begin() + static_cast<ptrdiff_t>(worked_.lo),
              cover_.begin() + static_cast<ptrdiff_t>(worked_.hi), 0.0F);
    worked_ = Span{work.lo, std::max(work.lo, work.hi), 0.0F};
    for (size_t x = worked_.lo; x < worked_.hi; ++x) {
      float v = plain ? m[x] : contour_(m[x]);
      if (inner_) {
        v *= shape[x];
      } else if (knocks_out_ && (shape[x] > 0 || (clear_ != nullptr && clear_[x] < 1.0F))) {
        // The layer replaces its shadow instead of covering it: over the
        // layer's own pixels (alpha a, fill f) the shadow keeps 1 - a,
        // which the layer laid over it at a * f would leave at
        // (1 - a) / (1 - a f). At full fill this is no knockout at all.
        // Its strokes knock the shadow out as well, by their coverage
        // (1 - clear) where their paint lets 'through' more through.
        const float a = shape[x];
        const float clear = clear_ != nullptr ? clear_[x] : 1.0F;
        const float through = clear_ != nullptr ? through_[x] : 1.0F;
        const float rest = 1.0F - a * fill - (1.0F - through) * (1.0F - a);
        v *= rest > 1e-6F ? std::min(1.0F, (1.0F - a) * clear / rest) : 0.0F;
      }
      cover_[x] = v;
    }
    lay(y, paint_, cover_.data(), opacity_, mode_, acc);
  }

 private:
  bool inner_;
  bool knocks_out_;
  Span worked_;  // where cover_ may not be 0
  const float* clear_ = nullptr;
  const float* through_ = nullptr;
  BlendMode mode_;
  double opacity_;
  ContourTable contour_;
  Paint paint_;
  PlaneStream* plane_ = nullptr;
};

class GlowDrawn final : public Drawn {
 public:
  GlowDrawn(const Frame& f, const Glow& g, bool inner, double scale, double interior)
      : Drawn(f),
        inner_(inner),
        centre_(inner && g.source == GlowSource::Centre),
        mode_(g.mode),
        opacity_(fraction(g.opacity) * interior),
        range_(g.range),
        contour_(g.contour),
        paint_(g.fill == FillKind::Gradient ? Paint::ramp(g.gradient, f.planes)
                                            : Paint(g.colour, f.planes)) {
    const double size = size_of(g.size, scale);
    const double spread = fraction(g.spread) * size;
    PlaneStream& a = tap(f, stages_, inner);
    if (g.technique == GlowTechnique::Precise) {
      // Precise: a straight ramp over the size from the (spread) edge.
      auto& d = add(stages_, std::make_unique<Distance>(a, reach(size), false));
      const double span = std::max(1.0, size - spread);
      plane_ = &map(stages_, d, nullptr, a.outside(),
                    [spread, span](const float* in, const float*, float* o, size_t n) {
                      for (size_t i = 0; i < n; ++i) {
                        const double over = std::max(0.0, in[i] - 0.5 - spread);
                        o[i] = static_cast<float>(std::clamp(1 - over / span, 0.0, 1.0));
                      }
                    });
    } else {
      plane_ = &soft_blur(dilate(a, spread, stages_), size - spread, stages_, Tie::Wider);
    }
  }

  void draw(int64_t, const float* shape, float* acc) override {
    const float* m = plane_->next();
    const unsigned planes = frame_.planes;
    const unsigned stride = planes + 1;
    const auto op = static_cast<float>(opacity_);
    for (size_t x = 0; x < frame_.width; ++x) {
      float v = m[x];
      if (centre_) v = 1.0F - v;
      const float t = contour_(ranged(v, range_));
      float* p = &scratch_[x * stride];
      float a = t;
      if (paint_.is_ramp()) {
        // The gradient runs from the glow's source (its start) outwards.
        const float* c = paint_.at(1.0 - t);
        a = c[planes] * std::min(1.0F, 50.0F * t);
        for (unsigned k = 0; k < planes; ++k) p[k] = c[k];
      } else {
        paint_.row(0, 0, 1, p);
      }
      if (inner_) a *= shape[x];
      a *= op;
      for (unsigned k = 0; k < planes; ++k) p[k] *= a;
      p[planes] = a;
    }
    blend_effect_row(mode_, scratch_.data(), acc, frame_.width, planes);
    if (also_ != nullptr) blend_effect_row(mode_, scratch_.data(), also_, frame_.width, planes);
  }

 private:
  bool inner_;
  bool centre_;
  BlendMode mode_;
  double opacity_;
  double range_;
  ContourTable contour_;
  Paint paint_;
  PlaneStream* plane_ = nullptr;
};

class SatinDrawn final : public Drawn {
 public:
  SatinDrawn(const Frame& f, const Satin& s, double scale, double interior)
      : Drawn(f),
        invert_(s.invert),
        mode_(s.mode),
        opacity_(fraction(s.opacity) * interior),
        contour_(s.contour),
        paint_(s.colour, f.planes) {
    opacity_as_fill_ = true;
    const double size = size_of(s.size, scale);
    const double d = std::isfinite(s.distance)
                         ? std::clamp(s.distance, 0.0, kMaxDistance) * scale / 2
                         : 0.0;
    const double angle = std::isfinite(s.angle) ? s.angle * kPi / 180 : 0.0;
    const auto dx = whole_pixels(std::cos(angle) * d);
    const auto dy = whole_pixels(-std::sin(angle) * d);
    // The shape against itself moved both ways along the angle, blurred:
    // their difference makes the satin's bands.
    auto& a = soft_blur(add(stages_, std::make_unique<Shift>(tap(f, stages_, false), dx, dy)),
                            size, stages_);
    auto& b = soft_blur(add(stages_, std::make_unique<Shift>(tap(f, stages_, false), -dx, -dy)),
                            size, stages_);
    plane_ = &map(stages_, a, &b, 0.0F, [](const float* p, const float* q, float* o, size_t n) {
      for (size_t i = 0; i < n; ++i) o[i] = std::abs(p[i] - q[i]);
    });
  }

  void draw(int64_t y, const float* shape, float* acc) override {
    const float* m = plane_->next();
    for (size_t x = 0; x < frame_.width; ++x) {
      const float v = contour_(m[x]);
      cover_[x] = (invert_ ? 1.0F - v : v) * shape[x];
    }
    lay(y, paint_, cover_.data(), opacity_, mode_, acc);
  }

 private:
  bool invert_;
  BlendMode mode_;
  double opacity_;
  ContourTable contour_;
  Paint paint_;
  PlaneStream* plane_ = nullptr;
};

// Colour, gradient and pattern overlays: the paint inside the shape.
class OverlayDrawn final : public Drawn {
 public:
  OverlayDrawn(const Frame& f, Paint paint, BlendMode mode, double opacity)
      : Drawn(f), paint_(std::move(paint)), mode_(mode), opacity_(opacity) {}

  void draw(int64_t y, const float* shape, float* acc) override {
    lay(y, paint_, shape, opacity_, mode_, acc);
  }

 private:
  Paint paint_;
  BlendMode mode_;
  double opacity_;
};

// How much of each pixel a stroke reaching `size` pixels from a soft shape
// covers. A pixel of the shape with coverage a puts its edge a pixels out
// from the inner side of that pixel, so the stroke covers
// clamp(size + a - d) at distance d from it, the most over all such pixels:
// a shape's anti-aliased edge moves its stroke by a fraction of a pixel,
// and a faint pixel (a gradient fading out) still carries the stroke, only
// its outermost ring faint, as Photoshop draws it. Only pixels in a ring a
// pixel wide around the nearest covered one can give the most, so the
// search costs the ring's circumference, and only where the result is
// neither 0 nor 1.
class StrokeReach final : public PlaneStream {
 public:
  StrokeReach(PlaneStream& shape, PlaneStream& nearest, double size)
      : PlaneStream(shape.width(), shape.height(), 0.0F),
        shape_outside_(shape.outside()),
        size_(size),
        span_(static_cast<int64_t>(std::ceil((size + 1) / kFacet)) + 2),
        window_(shape, span_, span_),
        nearest_(nearest),
        gauges_(static_cast<size_t>((2 * span_ + 1) * (span_ + 1))) {
    for (int64_t dy = -span_; dy <= span_; ++dy) {
      for (int64_t dx = 0; dx <= span_; ++dx) {
        gauges_[static_cast<size_t>((dy + span_) * (span_ + 1) + dx)] =
            gauge(static_cast<double>(dx), static_cast<double>(dy));
      }
    }
  }

  // The covered pixels: any coverage at all.
  static bool covered(float a) { return a > kFaint; }

  // How far Photoshop's strokes reach along (dx, dy): not a circle but the
  // sixteen-sided polygon through the unit circle at the steps of a 5x5
  // chamfer, (1,0), (2,1), (1,1) and their mirrors. Wide strokes round a
  // circle show its facets in the stored composites, ending about 1/37 of
  // their width nearer the shape 13 degrees off the axes than on them.
  static double gauge(double dx, double dy) {
    double x = std::fabs(dx);
    double y = std::fabs(dy);
    if (y > x) std::swap(x, y);
    if (2 * y <= x) return x + (kSqrt5 - 2) * y;
    return (x - y) * kSqrt5 + (2 * y - x) * kSqrt2;
  }

 protected:
  Span produce(int64_t y, float* row) override {
    window_.centre(y);
    const float* d = nearest_.next();
    const Span near = nearest_.span();
    const auto w = static_cast<int64_t>(width());
    // Beyond the distance's span each column sits at its rest: past the
    // cap (reach + 1 > size + 1, so no stroke) or, following the inverse
    // of a shape, on a target whose own coverage is whole (all stroke).
    const float rest = near.rest > 0.0F ? 0.0F : 1.0F;
    for (auto x = static_cast<int64_t>(near.lo); x < static_cast<int64_t>(near.hi); ++x) {
      // d0 is the Euclidean distance to the nearest covered pixel; the
      // polygon's reach lies between it and d0 / kFacet.
      const double d0 = d[x];
      if (d0 >= size_ + 1) {
        row[x] = 0;
        continue;
      }
      if (d0 / kFacet <= size_ - 1) {
        row[x] = 1;
        continue;
      }
      // Candidates lie at most the nearest's reach + 1 away (a <= 1), and
      // the reach is never below the Euclidean distance.
      const double far = d0 / kFacet + 1;
      double best = -far;
      const auto reach_y = std::min<int64_t>(static_cast<int64_t>(far), span_);
      for (int64_t dy = -reach_y; dy <= reach_y; ++dy) {
        const float* r = window_.row(y + dy);
        const double dy2 = static_cast<double>(dy * dy);
        // A covered pixel (d0 = 0) is a candidate for itself: strokes
        // narrower than a pixel end inside their own edge pixel.
        const double inner = d0 - 1e-3;
        const auto lo =
            inner > 0 ? static_cast<int64_t>(std::ceil(std::sqrt(std::max(0.0, inner * inner - dy2))))
                      : 0;
        const double hi2 = far * far - dy2;
        if (hi2 < 0) continue;
        const auto hi = static_cast<int64_t>(std::sqrt(hi2));
        const double* gauges = &gauges_[static_cast<size_t>((dy + span_) * (span_ + 1))];
        auto take = [&](float a, double dist) {
          if (covered(a)) best = std::max(best, a - dist);
        };
        int64_t dx = lo;
        if (dx == 0 && dx <= hi) take(r[x], gauges[0]);
        if (dx == 0) ++dx;
        if (x - hi >= 0 && x + hi < w) {
          // Every candidate of the row within the box: no checks.
          for (; dx <= hi; ++dx) {
            take(r[x - dx], gauges[dx]);
            take(r[x + dx], gauges[dx]);
          }
        }
        for (; dx <= hi; ++dx) {
          take(x - dx >= 0 ? r[x - dx] : shape_outside_, gauges[dx]);
          take(x + dx < w ? r[x + dx] : shape_outside_, gauges[dx]);
        }
      }
      row[x] = static_cast<float>(std::clamp(size_ + best, 0.0, 1.0));
    }
    return Span{near.lo, near.hi, rest};
  }

 private:
  static constexpr float kFaint = 0.5F / 255;
  static constexpr double kSqrt2 = 1.4142135623730951;
  static constexpr double kSqrt5 = 2.23606797749979;
  // The polygon's inradius: cos of half the 26.57 degrees between (1,0)
  // and (2,1), its widest facet.
  static constexpr double kFacet = 0.9732489894677302;
  float shape_outside_;
  double size_;
  int64_t span_;
  RowWindow window_;
  PlaneStream& nearest_;
  // gauge(dx, dy) for dy in [-span_, span_], dx in [0, span_], row by row.
  std::vector<double> gauges_;
};

// A stroke: a band `size` wide outside the shape's edge, inside it, or
// centred on it, filled with a colour, a gradient or a pattern.
class StrokeDrawn final : public Drawn {
 public:
  // With `path`, the stroke follows the content's vector outline (when it
  // has one) rather than its alpha; where the outline reaches beyond the
  // alpha (a fill fading out) it is drawn there too, unless it is the
  // shape's own stroke, which the layer's pixels and masks bound.
  StrokeDrawn(const Frame& f, const Stroke& s, Paint paint, double scale, bool path)
      : Drawn(f),
        mode_(s.mode),
        opacity_(fraction(s.opacity)),
        geometry_(path && f.content->has_outline()),
        outline_(geometry_ && !s.along_path),
        paint_(std::move(paint)),
        reader_(f.content->reader()) {
    const double size = size_of(s.size, scale);
    double out_size = 0;
    double in_size = 0;
    if (s.position == StrokePosition::Centre) {
      out_size = in_size = size / 2;
    } else if (s.position == StrokePosition::Inside) {
      in_size = size;
    } else {
      out_size = size;
    }
    if (out_size > 0) outside_ = &reach_of(false, out_size);
    if (in_size > 0) inside_ = &reach_of(true, in_size);
    inner_.resize(f.width);
    none_.assign(f.width, 0.0F);
  }

  // Where this row's coverage (outside part, and inside part before the
  // layer's cut) may not be 0, after advance().
  const Span& span() const { return span_; }

  // Pulls row y's coverages; call once a row, before the draws below.
  void advance(int64_t y) {
    const float* alpha = frame_.content->alpha(reader_, y);
    const float* shape = outline_ ? frame_.content->outline(reader_, y) : alpha;
    const float* o = outside_ != nullptr ? outside_->next() : none_.data();
    const float* i = inside_ != nullptr ? inside_->next() : none_.data();
    // Only the columns the outside part or the layer reach are worked on
    // (with an outline, the whole row): elsewhere the coverage is 0, and
    // the inside part is cut away with the layer.
    const Span a = frame_.content->alpha_span(reader_, y);
    size_t lo = a.lo;
    size_t hi = a.hi;
    if (outline_) {
      lo = 0;
      hi = frame_.width;
    } else if (outside_ != nullptr && !outside_->span().empty()) {
      const Span& os = outside_->span();
      lo = a.empty() ? os.lo : std::min(lo, os.lo);
      hi = a.empty() ? os.hi : std::max(hi, os.hi);
    }
    if (hi < lo) hi = lo;
    std::fill(cover_.begin() + static_cast<ptrdiff_t>(span_.lo),
              cover_.begin() + static_cast<ptrdiff_t>(span_.hi), 0.0F);
    std::fill(inner_.begin() + static_cast<ptrdiff_t>(inner_span_.lo),
              inner_.begin() + static_cast<ptrdiff_t>(inner_span_.hi), 0.0F);
    span_ = Span{lo, hi, 0.0F};
    inner_span_ = Span{a.lo, std::max(a.lo, a.hi), 0.0F};
    std::copy(i + inner_span_.lo, i + inner_span_.hi, inner_.begin() + static_cast<ptrdiff_t>(inner_span_.lo));
    // Branch-free (the division is taken everywhere, its result kept only
    // where the layer leaves room) so that the loop runs vectorised.
    for (size_t x = lo; x < hi; ++x) {
      // The inside part goes on the layer and is cut with it; where a
      // path reaches beyond the layer's alpha (a fill fading out) the rest
      // goes beside the layer with the outside part: what each covers of
      // the part of the pixel the layer leaves free.
      const float free = 1.0F - alpha[x];
      const float share = (o[x] * (1.0F - shape[x]) + i[x] * std::max(0.0F, shape[x] - alpha[x])) /
                          std::max(free, 1e-6F);
      cover_[x] = free > 1e-6F ? std::clamp(share, 0.0F, 1.0F) : o[x];
    }
  }

  // What this row's outside part takes from a drop shadow the layer
  // knocks out: `clear` keeps the share of each pixel's free part the
  // stroke leaves (its coverage at its opacity), `through` the share its
  // paint lets through. They differ only under paint that is partly
  // transparent, which shows what lies beneath the layer, not the shadow.
  void knockout(int64_t y, float* clear, float* through) {
    if (outside_ == nullptr && !outline_) return;
    const unsigned stride = frame_.planes + 1;
    const auto op = static_cast<float>(opacity_);
    const bool plain = paint_.plain();
    if (!plain) paint_.row(y + frame_.box.top, frame_.box.left, frame_.width, scratch_.data());
    for (size_t x = span_.lo; x < span_.hi; ++x) {
      if (!(cover_[x] > 0.0F)) continue;
      const float g = cover_[x] * op;
      const float pa = plain ? 1.0F : scratch_[x * stride + frame_.planes];
      clear[x] *= 1.0F - g;
      through[x] *= 1.0F - g * pa;
    }
  }

  // The inside part, on the layer before it is cut to its shape, in the
  // stroke's blend mode. It takes the place of what the layer holds there:
  // under a stroke of less than full opacity Photoshop shows what lies
  // beneath the layer, not the layer's own pixels.
  void draw_inside(int64_t y, float* layer, const float* backdrop) {
    inside_delta_ = false;
    if (inside_ == nullptr) return;
    const unsigned stride = frame_.planes + 1;
    // The paint alone (over nothing any mode is normal), then in place of
    // the layer's share of each pixel it covers.
    // The paint lands only where inner_ is above 0, within inner_span_:
    // the last row's span is all that needs clearing.
    if (painted_.size() != frame_.width * stride) painted_.assign(frame_.width * stride, 0.0F);
    std::fill(painted_.begin() + static_cast<ptrdiff_t>(painted_span_.lo * stride),
              painted_.begin() + static_cast<ptrdiff_t>(painted_span_.hi * stride), 0.0F);
    painted_span_ = inner_span_;
    lay(y, paint_, inner_.data(), opacity_, BlendMode::Normal, painted_.data());
    for (size_t x = inner_span_.lo; x < inner_span_.hi; ++x) {
      const float in = inner_[x];
      if (!(in > 0.0F)) continue;
      float* p = &layer[x * stride];
      const float* q = &painted_[x * stride];
      for (unsigned c = 0; c <= frame_.planes; ++c) p[c] = p[c] * (1.0F - in) + q[c];
    }
    if (backdrop == nullptr || mode_ == BlendMode::Normal) return;
    // Over the picture beneath, the paint blends with it in the stroke's
    // mode: what that changes, per pixel, for strokes_over().
    const unsigned planes = frame_.planes;
    delta_.assign(frame_.width * stride, 0.0F);
    float blended[3];
    for (size_t x = 0; x < frame_.width; ++x) {
      const float* q = &painted_[x * stride];
      if (!(q[planes] > 0.0F)) continue;
      blended_over(mode_, q, &backdrop[x * stride], planes, blended);
      for (unsigned c = 0; c < planes; ++c) delta_[x * stride + c] = blended[c] - q[c];
    }
    inside_delta_ = true;
  }

  // After draw_inside() with a backdrop: per pixel, what blending the
  // inside part with it adds to the layer's premultiplied colour before
  // the cut; nullptr when nothing.
  const float* inside_delta() const { return inside_delta_ ? delta_.data() : nullptr; }

  // The outside part, onto the other strokes' outside parts (see
  // beside()). Photoshop blends it with what lies under the layer, not
  // with the strokes below it, which it hides: the picture holds no
  // backdrop, so any blend mode is laid here as normal (exact over white
  // for multiply and darken).
  void draw_outside(int64_t y, float* strokes) {
    if (outside_ != nullptr || outline_) lay(y, paint_, cover_.data(), opacity_, BlendMode::Normal, strokes);
  }

  // After draw_outside(): the same part as Photoshop shows it over
  // `backdrop` (opaque, premultiplied), blended in the stroke's mode with
  // it, stacked onto `strokes` (premultiplied, the strokes below already
  // there) as the parts stack in draw_outside().
  void blend_outside(const float* backdrop, float* strokes) {
    if (outside_ == nullptr && !outline_) return;
    const unsigned planes = frame_.planes;
    const unsigned stride = planes + 1;
    float blended[3];
    for (size_t x = span_.lo; x < span_.hi; ++x) {
      // Where the coverage is above 0, lay() left the paint in scratch_.
      if (!(cover_[x] > 0.0F)) continue;
      const float* paint = &scratch_[x * stride];
      const float a = paint[planes];
      if (!(a > 0.0F)) continue;
      blended_over(mode_, paint, &backdrop[x * stride], planes, blended);
      float* d = &strokes[x * stride];
      for (unsigned c = 0; c < planes; ++c) d[c] = blended[c] + d[c] * (1.0F - a);
      d[planes] = a + d[planes] * (1.0F - a);
    }
  }

  // Never laid over the finished layer: EffectsSource draws strokes with
  // it, through the calls above.
  void draw(int64_t, const float*, float*) override {}

 private:
  PlaneStream& reach_of(bool inside, double size) {
    // Inside, the stroke follows the shape's inverse: how much of each
    // pixel lies outside.
    PlaneStream& a = add(stages_, std::make_unique<AlphaTap>(*frame_.content, frame_.width,
                                                             frame_.height, inside, geometry_));
    PlaneStream& b = add(stages_, std::make_unique<AlphaTap>(*frame_.content, frame_.width,
                                                             frame_.height, inside, geometry_));
    auto& any = map(stages_, b, nullptr, b.outside(), [](const float* in, const float*, float* o, size_t n) {
      for (size_t i = 0; i < n; ++i) o[i] = StrokeReach::covered(in[i]) ? 1.0F : 0.0F;
    });
    auto& nearest = add(stages_, std::make_unique<Distance>(any, reach(size), false));
    return add(stages_, std::make_unique<StrokeReach>(a, nearest, size));
  }

  BlendMode mode_;
  double opacity_;
  bool geometry_;  // the reach is measured from the outline
  bool outline_;   // and drawn where the outline passes the alpha
  Paint paint_;
  size_t reader_;
  PlaneStream* outside_ = nullptr;
  PlaneStream* inside_ = nullptr;
  std::vector<float> inner_;  // the inside part, before the layer's cut
  Span span_;                 // where cover_ may not be 0
  Span inner_span_;           // where inner_ may not be 0
  std::vector<float> none_;   // a row of zeros for a part the stroke lacks
  std::vector<float> painted_;  // the inside part's paint, this row
  Span painted_span_;           // where painted_ may not be 0
  std::vector<float> delta_;
  bool inside_delta_ = false;
};

// The strokes' outside parts beside the layer: stacked over each other
// as if the layer were not there, then given the part of each pixel the
// layer's alpha leaves free, so that at the layer's soft edge the top
// stroke and the layer share the pixel and the strokes below stay hidden.
void beside(float* strokes, const float* alpha, float* layer, const Span& span, unsigned planes) {
  const unsigned stride = planes + 1;
  for (size_t x = span.lo; x < span.hi; ++x) {
    float* p = &strokes[x * stride];
    const float free = 1.0F - alpha[x];
    if (p[planes] <= 0 || free <= 0) continue;
    float* d = &layer[x * stride];
    for (unsigned c = 0; c <= planes; ++c) d[c] += p[c] * free;
  }
}

class BevelDrawn final : public Drawn {
 public:
  BevelDrawn(const Frame& f, const Bevel& b, const GlobalLight& light, double scale)
      : Drawn(f),
        style_(b.style),
        pillow_(b.style == BevelStyle::PillowEmboss),
        highlight_mode_(b.highlight_mode),
        shadow_mode_(b.shadow_mode),
        highlight_opacity_(fraction(b.highlight_opacity) * fraction(b.opacity)),
        shadow_opacity_(fraction(b.shadow_opacity) * fraction(b.opacity)),
        gloss_(b.gloss_contour),
        highlight_(b.highlight_colour, f.planes),
        shadow_(b.shadow_colour, f.planes) {
    opacity_as_fill_ = true;
    const double size = std::max(1.0, size_of(b.size, scale));
    PlaneStream& a = tap(f, stages_, false);
    PlaneStream* h = nullptr;
    const bool chisel = b.technique != BevelTechnique::Smooth;
    // Emboss spends its size half out of the edge and half into it, on one
    // slope as steep as the whole size's. A pillow is two bevels facing each
    // other across the edge, each of half the size rounded up and shaded
    // from its own slope: measured on the stored composites, the slopes
    // meet at the edge at full steepness, with no valley between them.
    double ramp = size;
    double rise = size;
    if (style_ == BevelStyle::Emboss) ramp = size / 2;
    if (pillow_) {
      ramp = rise = std::ceil(size / 2);
      // The outer bevel reaches no further than half the size.
      outer_limit_ = &dilate(tap(f, stages_, false), size / 2, stages_);
    }
    if (chisel && (style_ == BevelStyle::Inner || style_ == BevelStyle::Outer)) {
      // Chisels follow the true distance from the edge: straight slopes.
      const bool inner = style_ == BevelStyle::Inner;
      auto& d = add(stages_, std::make_unique<Distance>(a, reach(size), inner));
      h = &map(stages_, d, nullptr, inner ? 0.0F : 1.0F,
               [inner, size](const float* in, const float*, float* o, size_t n) {
                 for (size_t i = 0; i < n; ++i) {
                   const double r = std::clamp((in[i] - 0.5) / size, 0.0, 1.0);
                   o[i] = static_cast<float>(inner ? r : 1 - r);
                 }
               });
      if (b.technique == BevelTechnique::ChiselSoft) h = &gaussian_like(*h, 2, stages_);
    } else {
      // Smooth: the blurred shape is 1/2 at the edge and reaches 0 and 1
      // `ramp` pixels out and in; each style takes that ramp (or its fold)
      // and shows the side of the edge it belongs to.
      auto& blurred = soft_blur(a, ramp, stages_);
      const BevelStyle style = style_;
      auto height = [style](float v) {
        switch (style) {
          // Not clamped at the edge: the slope runs on through it, so the
          // soft edge pixels are shaded as their neighbours are.
          case BevelStyle::Inner:
          case BevelStyle::PillowEmboss:
            return 2 * v - 1;
          case BevelStyle::Outer:
            return 2 * v;
          case BevelStyle::Emboss:
          case BevelStyle::StrokeEmboss:
            break;
        }
        return v;
      };
      // Beyond the box the height is what the empty outside maps to; any
      // other value would draw a ridge along the box.
      h = &map(stages_, blurred, nullptr, height(blurred.outside()),
               [height](const float* in, const float*, float* o, size_t n) {
                 for (size_t i = 0; i < n; ++i) o[i] = height(in[i]);
               });
    }
    if (b.use_contour) {
      // A pillow's height is signed, out of the edge below zero: the
      // contour shapes each side's own rise and the sign is kept.
      auto table = std::make_shared<ContourTable>(b.contour);
      const double range = b.contour_range;
      auto contour = [table, range, signed_height = pillow_](float v) {
        if (!signed_height) return (*table)(ranged(v, range));
        const float c = (*table)(ranged(std::abs(v), range));
        return v < 0 ? -c : c;
      };
      h = &map(stages_, *h, nullptr, contour(h->outside()),
               [contour](const float* in, const float*, float* o, size_t n) {
                 for (size_t i = 0; i < n; ++i) o[i] = contour(in[i]);
               });
    }
    h = &soft_blur(*h, size_of(b.soften, scale), stages_);
    height_ = h;
    window_ = std::make_unique<RowWindow>(*h, 1, 1);
    const double depth = std::isfinite(b.depth) ? std::clamp(b.depth, 0.01, 10.0) : 1.0;
    slope_ = depth * rise * kBevelSlope * (b.up ? 1 : -1);
    const double angle = (b.use_global_light ? light.angle : b.angle) * kPi / 180;
    const double altitude =
        std::clamp((b.use_global_light ? light.altitude : b.altitude), 0.0, 90.0) * kPi / 180;
    lx_ = std::cos(altitude) * std::cos(angle);
    ly_ = -std::cos(altitude) * std::sin(angle);
    lz_ = std::sin(altitude);
    if (!std::isfinite(lx_) || !std::isfinite(ly_)) lx_ = ly_ = 0;
    shade_hi_.resize(f.width);
    shade_lo_.resize(f.width);
    in_hi_.resize(f.width);
    in_lo_.resize(f.width);
    kept_.resize(f.width);
  }

  void draw(int64_t y, const float* shape, float* acc) override {
    window_->centre(y);
    const float* up = window_->row(y - 1);
    const float* mid = window_->row(y);
    const float* down = window_->row(y + 1);
    const size_t w = frame_.width;
    const float outside = height_->outside();
    const float* reached = outer_limit_ != nullptr ? outer_limit_->next() : nullptr;
    const double flat = lz_;
    // How much of the highlight and of the shadow a slope gets.
    const auto lit = [this, flat](double gx, double gy) {
      const double shade = (-gx * lx_ - gy * ly_ + lz_) / std::sqrt(gx * gx + gy * gy + 1);
      const auto hi = static_cast<float>(std::clamp((shade - flat) / std::max(1e-6, 1 - flat), 0.0, 1.0));
      const auto lo = static_cast<float>(std::clamp((flat - shade) / std::max(1e-6, flat), 0.0, 1.0));
      return std::pair<float, float>{gloss_(hi), gloss_(lo)};
    };
    for (size_t x = 0; x < w; ++x) {
      const float left = x > 0 ? mid[x - 1] : outside;
      const float right = x + 1 < w ? mid[x + 1] : outside;
      const double gx = (right - left) / 2.0 * slope_;
      const double gy = (down[x] - up[x]) / 2.0 * slope_;
      const auto [hi, lo] = lit(gx, gy);
      // A pillow's outer bevel faces the other way.
      const auto [out_hi, out_lo] = pillow_ ? lit(-gx, -gy) : std::pair<float, float>{hi, lo};
      // The part inside the shape is shaded as if the shape covered the
      // pixel whole and then cut to it, as the interior effects are: laid
      // over a soft edge, the highlight would raise its alpha where
      // Photoshop keeps it. `inside` is how much of what lies in acc is
      // the layer's own shape, so a shadow below the edge is left alone.
      const float ab = acc[x * (frame_.planes + 1) + frame_.planes];
      const float inside = style_ == BevelStyle::Outer || shape[x] <= 0
                               ? 0.0F
                               : (ab > shape[x] ? shape[x] / ab : 1.0F);
      float beyond = style_ == BevelStyle::Inner ? 0.0F : 1.0F - shape[x];
      if (reached != nullptr) beyond *= reached[x];
      in_hi_[x] = hi * inside;
      in_lo_[x] = lo * inside;
      shade_hi_[x] = out_hi * beyond;
      shade_lo_[x] = out_lo * beyond;
    }
    lay_atop(y, shadow_, in_lo_.data(), shadow_opacity_, shadow_mode_, acc);
    lay_atop(y, highlight_, in_hi_.data(), highlight_opacity_, highlight_mode_, acc);
    if (style_ != BevelStyle::Inner) {
      lay(y, shadow_, shade_lo_.data(), shadow_opacity_, shadow_mode_, acc);
      lay(y, highlight_, shade_hi_.data(), highlight_opacity_, highlight_mode_, acc);
    }
  }

 private:
  // lay(), keeping acc's alpha: the paint lands only on what is there.
  void lay_atop(int64_t y, const Paint& paint, const float* cover, double opacity, BlendMode mode,
                float* acc) {
    const unsigned planes = frame_.planes;
    const unsigned stride = planes + 1;
    for (size_t x = 0; x < frame_.width; ++x) kept_[x] = acc[x * stride + planes];
    float* const second = also_;
    if (second != nullptr) {
      // Over the picture beneath, the paint lands on the layer's share of
      // each pixel: its coverage times what the layer holds there.
      also_ = nullptr;
      for (size_t x = 0; x < frame_.width; ++x) atop_[x] = cover[x] * kept_[x];
      lay(y, paint, atop_.data(), opacity, mode, second);
      also_ = second;
    }
    const ScopedNull held(also_);
    lay(y, paint, cover, opacity, mode, acc);
    // lay() leaves the premultiplied paint in scratch_ at the columns it
    // painted (elsewhere the coverage is 0 and nothing was added); what it
    // added over the uncovered part of each pixel is taken back out.
    for (size_t x = 0; x < frame_.width; ++x) {
      if (cover[x] <= 0.0F) continue;
      const float open = 1.0F - kept_[x];
      float* d = &acc[x * stride];
      const float* sp = &scratch_[x * stride];
      for (unsigned c = 0; c < planes; ++c) d[c] = std::max(0.0F, d[c] - open * sp[c]);
      d[planes] = kept_[x];
    }
  }

 private:
  BevelStyle style_;
  bool pillow_;
  BlendMode highlight_mode_;
  BlendMode shadow_mode_;
  double highlight_opacity_;
  double shadow_opacity_;
  ContourTable gloss_;
  Paint highlight_;
  Paint shadow_;
  PlaneStream* height_ = nullptr;
  PlaneStream* outer_limit_ = nullptr;  // how far a pillow reaches out
  std::unique_ptr<RowWindow> window_;
  double slope_ = 1;
  double lx_ = 0;
  double ly_ = 0;
  double lz_ = 1;
  std::vector<float> shade_hi_;
  std::vector<float> shade_lo_;
  std::vector<float> in_hi_;
  std::vector<float> in_lo_;
  std::vector<float> kept_;
  std::vector<float> atop_ = std::vector<float>(frame_.width);

  // Keeps a pointer null for a scope, restoring it after.
  struct ScopedNull {
    explicit ScopedNull(float*& p) : p_(p), was_(p) { p_ = nullptr; }
    ~ScopedNull() { p_ = was_; }
    ScopedNull(const ScopedNull&) = delete;
    ScopedNull& operator=(const ScopedNull&) = delete;
    float*& p_;
    float* was_;
  };
};

// ---------------------------------------------------------------------------

// The smallest span holding both; an empty one adds nothing.
Span united(const Span& a, const Span& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  return Span{std::min(a.lo, b.lo), std::max(a.hi, b.hi), a.rest};
}

class EffectsSource final : public RowSource {
 public:
  EffectsSource(EffectsJob job, const Box& box) {
    const ImageInfo& in = job.content->info();
    info_ = in;
    info_.width = static_cast<uint32_t>(box.width());
    info_.height = static_cast<uint32_t>(box.height());
    planes_ = in.colour == ColourType::Grey ? 1 : 3;
    // The interior effects blur a shape that reaches the box's edge: their
    // planes are worked over a margin as wide as their reach, so that what
    // each pass spreads beyond the box reaches the next pass as it would
    // on the whole canvas (cut at the box, a later pass reads the empty
    // outside there and the result bends where its window meets the box).
    margin_ = inner_reach(job.style);
    Box work = box;
    auto grown = [](int32_t v, int64_t by) {
      return static_cast<int32_t>(std::clamp<int64_t>(v + by, std::numeric_limits<int32_t>::min(),
                                                      std::numeric_limits<int32_t>::max()));
    };
    work.left = grown(box.left, -margin_);
    work.top = grown(box.top, -margin_);
    work.right = grown(box.right, margin_);
    work.bottom = grown(box.bottom, margin_);
    margin_ = box.left - int64_t{work.left};
    skip_ = box.top - int64_t{work.top};
    frame_.box = work;
    frame_.width = static_cast<size_t>(work.width());
    frame_.height = work.height();
    frame_.planes = planes_;
    frame_.fill = fraction(job.fill_opacity);
    content_ = std::make_unique<Content>(std::move(job.content), job.content_box, work, planes_,
                                         std::move(job.outline));
    frame_.content = content_.get();
    reader_ = content_->reader();
    build(job);
    acc_.resize(frame_.width * (planes_ + 1));
    out_.resize(info_.row_bytes());
    backdrop_ = std::move(job.backdrop);
    canvas_width_ = job.canvas_width;
    if (backdrop_) {
      over_.resize(acc_.size());
      beneath_.resize(acc_.size());
      fits_.resize(frame_.width);
    }
  }

  const ImageInfo& info() const override { return info_; }

  const uint8_t* next_row() override {
    if (row_ == 0) {
      for (int64_t k = 0; k < skip_; ++k) draw_row(row_++);
    }
    draw_row(row_++);
    // The box's columns that hold anything; the rest of the row is 0.
    const auto width = static_cast<int64_t>(info_.width);
    const auto lo = std::clamp(static_cast<int64_t>(drawn_.lo) - margin_, int64_t{0}, width);
    const auto hi = std::clamp(static_cast<int64_t>(drawn_.hi) - margin_, lo, width);
    const size_t pixel = (planes_ + 1) * (info_.bit_depth == 16 ? 2 : 1);
    const auto first = static_cast<size_t>(lo);
    const auto last = static_cast<size_t>(hi);
    std::memset(out_.data(), 0, first * pixel);
    std::memset(out_.data() + last * pixel, 0, (info_.width - last) * pixel);
    convert(acc_.data() + (static_cast<size_t>(margin_) + first) * (planes_ + 1),
            out_.data() + first * pixel, last - first);
    return out_.data();
  }

 private:
  // The effects' reach inside the shape, which the box does not grow for.
  static int64_t inner_reach(const LayerStyle& st) {
    if (!st.master_switch) return 0;
    const double scale = effects_scale(st);
    int64_t m = 0;
    for (const Shadow& s : st.inner_shadows) {
      if (!s.enabled) continue;
      const double size = size_of(s.size, scale);
      m = std::max(m, spread_reach(size, fraction(s.spread) * size));
    }
    for (const Glow& g : st.inner_glows) {
      if (!g.enabled) continue;
      const double size = size_of(g.size, scale);
      m = std::max(m, g.technique == GlowTechnique::Precise
                          ? reach(size)
                          : spread_reach(size, fraction(g.spread) * size, Tie::Wider));
    }
    for (const Satin& s : st.satins) {
      if (s.enabled) m = std::max(m, soft_reach(size_of(s.size, scale)));
    }
    for (const Bevel& b : st.bevels) {
      if (!b.enabled || b.style != BevelStyle::Inner) continue;
      const double size = std::max(1.0, size_of(b.size, scale));
      m = std::max(m, std::max(reach(size), soft_reach(size)) + soft_reach(size_of(b.soften, scale)));
    }
    return m;
  }

  // Draws frame row y into acc_.
  void draw_row(int64_t y) {
    const unsigned stride = planes_ + 1;
    // Only the columns the last row left not 0 need clearing.
    std::fill(acc_.begin() + static_cast<ptrdiff_t>(drawn_.lo * stride),
              acc_.begin() + static_cast<ptrdiff_t>(drawn_.hi * stride), 0.0F);
    draw_into_acc(y);
    drawn_ = not_blank(acc_.data(), frame_.width, stride);
  }

  // The columns [lo, hi) outside of which every float of the row is 0
  // (its bits, so that -0 counts as drawn). Most of a grown box is empty:
  // finding where is cheaper than clearing and converting all of it.
  static Span not_blank(const float* row, size_t width, unsigned stride) {
    const size_t n = width * stride;
    constexpr size_t kStep = 16;
    auto zero = [&](size_t at, size_t count) {
      uint32_t b[kStep];
      std::memcpy(b, row + at, count * sizeof(float));
      uint32_t any = 0;
      for (size_t k = 0; k < count; ++k) any |= b[k];
      return any == 0;
    };
    size_t lo = 0;
    while (lo + kStep <= n && zero(lo, kStep)) lo += kStep;
    while (lo < n && zero(lo, 1)) ++lo;
    if (lo == n) return Span{0, 0, 0.0F};
    size_t hi = n;
    while (hi >= lo + kStep && zero(hi - kStep, kStep)) hi -= kStep;
    while (hi > lo && zero(hi - 1, 1)) --hi;
    return Span{lo / stride, (hi + stride - 1) / stride, 0.0F};
  }

  void draw_into_acc(int64_t y) {
    const unsigned stride = planes_ + 1;
    float* over = backdrop_ ? take_backdrop(y) : nullptr;
    fitting_ = over != nullptr;
    for (auto& d : below_) d->also(over);
    for (auto& d : above_) d->also(over);
    for (auto& s : strokes_) s->advance(y);
    if (!knocking_.empty() && !strokes_.empty()) {
      // Strokes knock out only within their spans: the rest stays at 1.
      if (clear_.size() != frame_.width) {
        clear_.assign(frame_.width, 1.0F);
        through_.assign(frame_.width, 1.0F);
      }
      std::fill(clear_.begin() + static_cast<ptrdiff_t>(knocked_.lo),
                clear_.begin() + static_cast<ptrdiff_t>(knocked_.hi), 1.0F);
      std::fill(through_.begin() + static_cast<ptrdiff_t>(knocked_.lo),
                through_.begin() + static_cast<ptrdiff_t>(knocked_.hi), 1.0F);
      knocked_ = Span{};
      for (auto& s : strokes_) {
        knocked_ = united(knocked_, s->span());
        s->knockout(y, clear_.data(), through_.data());
      }
      for (ShadowDrawn* d : knocking_) d->knocked_by(clear_.data(), through_.data());
    }
    const float* shape = content_->alpha(reader_, y);
    for (auto& d : below_) d->draw(y, shape, acc_.data());
    shape = content_->alpha(reader_, y);
    const float* colour = content_->colour(reader_, y);
    // Outside the shape's span the layer is transparent: nothing there is
    // composited, so nothing there is worked out. Strokes reach beyond the
    // shape: with them, their spans are worked out too.
    Span span = content_->alpha_span(reader_, y);
    for (auto& s : strokes_) span = united(span, s->span());
    const auto fill = static_cast<float>(frame_.fill);
    layer_.resize(acc_.size());
    if (planes_ == 3 && inside_.empty() && strokes_.empty()) {
      for (size_t x = span.lo; x < span.hi; ++x) {
        weigh_colour(&colour[x * 3], shape[x] * fill, &layer_[x * 4]);
      }
    } else if (inside_.empty() && strokes_.empty()) {
      for (size_t x = span.lo; x < span.hi; ++x) {
        const float a = shape[x] * fill;
        for (unsigned c = 0; c < planes_; ++c) layer_[x * stride + c] = colour[x * planes_ + c] * a;
        layer_[x * stride + planes_] = a;
      }
    } else {
      // The interior effects are painted on the layer as if its shape
      // covered each pixel whole, and the result is then cut to the shape:
      // laid over the layer instead, they would raise the alpha of its soft
      // edges (a + a - a^2) where Photoshop keeps it. Where the shape is
      // empty the cut leaves nothing, so the effects are not painted there.
      // ones_ and outside_ are 0 outside the columns worked on: those of
      // the last row are cleared.
      if (ones_.size() != frame_.width) ones_.assign(frame_.width, 0.0F);
      std::fill(ones_.begin() + static_cast<ptrdiff_t>(worked_.lo),
                ones_.begin() + static_cast<ptrdiff_t>(worked_.hi), 0.0F);
      if (!strokes_.empty()) {
        if (outside_.size() != acc_.size()) outside_.assign(acc_.size(), 0.0F);
        std::fill(outside_.begin() + static_cast<ptrdiff_t>(worked_.lo * stride),
                  outside_.begin() + static_cast<ptrdiff_t>(worked_.hi * stride), 0.0F);
        std::fill(outside_.begin() + static_cast<ptrdiff_t>(span.lo * stride),
                  outside_.begin() + static_cast<ptrdiff_t>(span.hi * stride), 0.0F);
      }
      worked_ = span;
      for (size_t x = span.lo; x < span.hi; ++x) ones_[x] = shape[x] > 0.0F ? 1.0F : 0.0F;
      if (planes_ == 3) {
        for (size_t x = span.lo; x < span.hi; ++x) {
          weigh_colour(&colour[x * 3], fill, &layer_[x * 4]);
        }
      } else {
        for (size_t x = span.lo; x < span.hi; ++x) {
          for (unsigned c = 0; c < planes_; ++c) layer_[x * stride + c] = colour[x * planes_ + c] * fill;
          layer_[x * stride + planes_] = fill;
        }
      }
      for (auto& d : inside_) d->draw(y, ones_.data(), layer_.data());
      for (auto& s : strokes_) s->draw_inside(y, layer_.data(), over);
      shape = content_->alpha(reader_, y);
      float* l = layer_.data();
      if (planes_ == 3) {
        for (size_t x = span.lo; x < span.hi; ++x) scale_pixel(&l[x * 4], shape[x]);
      } else {
        for (size_t x = span.lo; x < span.hi; ++x) {
          for (unsigned c = 0; c <= planes_; ++c) l[x * stride + c] *= shape[x];
        }
      }
      if (!strokes_.empty()) {
        for (auto& s : strokes_) s->draw_outside(y, outside_.data());
        const float* alpha = content_->alpha(reader_, y);
        if (over != nullptr) {
          strokes_over(alpha, over, span);
          over = nullptr;  // the layer is on it
        }
        beside(outside_.data(), alpha, layer_.data(), span, planes_);
      }
    }
    if (!span.empty()) {
      composite_row(BlendMode::Normal, &layer_[span.lo * stride], &acc_[span.lo * stride],
                    span.hi - span.lo, planes_);
      if (over != nullptr) {
        composite_row(BlendMode::Normal, &layer_[span.lo * stride], &over[span.lo * stride],
                      span.hi - span.lo, planes_);
      }
    }
    for (auto& d : above_) {
      d->draw(y, content_->alpha(reader_, y), acc_.data());
    }
    if (fitting_) fit_to_backdrop();
  }

  // `width` output pixels at `o` from the premultiplied floats at `from`.
  void convert(const float* from, uint8_t* o, size_t width) const {
    const unsigned stride = planes_ + 1;
    if (info_.bit_depth != 16 && planes_ == 3) {
      // The common case, without the per-sample choices below.
      premultiplied_to_rgba8(from, o, width);
      return;
    }
    const bool wide = info_.bit_depth == 16;
    const float top = wide ? 65535.0F : 255.0F;
    for (size_t x = 0; x < width; ++x) {
      const float* p = &from[x * stride];
      const float a = std::clamp(p[planes_], 0.0F, 1.0F);
      const float unpremultiply = a > 0 ? top / a : 0.0F;
      for (unsigned c = 0; c <= planes_; ++c) {
        const float v = c == planes_ ? a * top : std::clamp(p[c] * unpremultiply, 0.0F, top);
        const auto q = static_cast<uint32_t>(v + 0.5F);
        if (wide) {
          *o++ = static_cast<uint8_t>(q >> 8);
          *o++ = static_cast<uint8_t>(q & 0xFF);
        } else {
          *o++ = static_cast<uint8_t>(q);
        }
      }
    }
  }

  // Fills over_ with the picture beneath on this row (where it is there
  // and opaque, which fits_ marks) and keeps a copy in beneath_; nullptr
  // when no column of the row has one.
  float* take_backdrop(int64_t y) {
    const float* row = backdrop_(frame_.box.top + y);
    if (row == nullptr) return nullptr;
    const unsigned stride = planes_ + 1;
    std::fill(over_.begin(), over_.end(), 0.0F);
    bool any = false;
    for (size_t x = 0; x < frame_.width; ++x) {
      const int64_t cx = frame_.box.left + static_cast<int64_t>(x);
      fits_[x] = 0;
      if (cx < 0 || cx >= static_cast<int64_t>(canvas_width_)) continue;
      const float* b = row + static_cast<size_t>(cx) * stride;
      // Photoshop's own surfaces are opaque to the last level here.
      if (b[planes_] < 1.0F - 0.5F / 65535.0F) continue;
      for (unsigned c = 0; c < planes_; ++c) over_[x * stride + c] = b[c] / b[planes_];
      over_[x * stride + planes_] = 1.0F;
      fits_[x] = 1;
      any = true;
    }
    if (!any) return nullptr;
    beneath_ = over_;
    return over_.data();
  }

  // The layer (layer_, its content with what is drawn on it, cut to its
  // shape) with its strokes' outside parts beside it, laid onto `over`:
  // each part blended in its stroke's mode with what lies under the
  // layer, as Photoshop blends it, not with the strokes below it.
  void strokes_over(const float* alpha, float* over, const Span& span) {
    const unsigned stride = planes_ + 1;
    blended_.assign(acc_.size(), 0.0F);
    for (auto& s : strokes_) s->blend_outside(over, blended_.data());
    // Beyond the span nothing is laid: the picture stays as it is.
    for (size_t x = span.lo; x < span.hi; ++x) {
      if (fits_[x] == 0) continue;
      const float free = 1.0F - alpha[x];
      const float* l = &layer_[x * stride];
      const float* st = &blended_[x * stride];
      float* o = &over[x * stride];
      const float keep = std::max(0.0F, 1.0F - l[planes_] - free * st[planes_]);
      for (unsigned c = 0; c < planes_; ++c) {
        float own = l[c];
        // The inside parts as blended with what lies beneath, cut with
        // the layer.
        for (auto& s : strokes_) {
          if (const float* d = s->inside_delta()) own += alpha[x] * d[x * stride + c];
        }
        o[c] = std::max(0.0F, own) + free * st[c] + o[c] * keep;
      }
      o[planes_] = 1.0F;
    }
  }

  // Over an opaque backdrop B the consumer shows B + a (P - B) for a pixel
  // of colour P at alpha a; Photoshop shows R, the effects blended with B.
  // P = B + (R - B) / a, with the alpha as the file will hold it.
  void fit_to_backdrop() {
    const unsigned stride = planes_ + 1;
    const float top = info_.bit_depth == 16 ? 65535.0F : 255.0F;
    for (size_t x = 0; x < frame_.width; ++x) {
      if (fits_[x] == 0) continue;
      float* p = &acc_[x * stride];
      const float a = std::min(p[planes_], 1.0F);
      const float held = std::round(a * top) / top;
      if (!(held > 0.0F)) continue;
      const float* r = &over_[x * stride];
      const float* b = &beneath_[x * stride];
      const float ra = r[planes_] > 0.0F ? r[planes_] : 1.0F;
      for (unsigned c = 0; c < planes_; ++c) {
        const float colour = b[c] + (r[c] / ra - b[c]) / held;
        p[c] = std::clamp(colour, 0.0F, 1.0F) * a;
      }
    }
  }

  void build(const EffectsJob& job) {
    const LayerStyle& st = job.style;
    const double scale = effects_scale(st);
    const double interior = job.interior_as_group ? frame_.fill : 1.0;
    if (!st.master_switch) return;
    // Below the layer, bottom first. Instances of a kind stack in list
    // order, the first at the bottom.
    for (const Shadow& s : st.drop_shadows) {
      if (!s.enabled) continue;
      auto shadow = std::make_unique<ShadowDrawn>(frame_, s, false, job.light, scale);
      if (s.knocks_out) knocking_.push_back(shadow.get());
      below_.push_back(std::move(shadow));
    }
    for (const Glow& g : st.outer_glows) {
      if (g.enabled) below_.push_back(std::make_unique<GlowDrawn>(frame_, g, false, scale, 1.0));
    }
    // On the layer: the overlays, satin, inner glow and inner shadow; then
    // the stroke and the bevel over everything.
    for (const PatternOverlay& p : st.pattern_overlays) {
      if (p.enabled) {
        inside_.push_back(std::make_unique<OverlayDrawn>(
            frame_, Paint(p.fill, job.patterns, job.reference_x, job.reference_y, planes_), p.mode,
            fraction(p.opacity) * interior));
      }
    }
    for (const GradientOverlay& g : st.gradient_overlays) {
      if (g.enabled) {
        inside_.push_back(std::make_unique<OverlayDrawn>(
            frame_, Paint(g.fill, layer_bounds(job), job.canvas_width, job.canvas_height, planes_),
            g.mode, fraction(g.opacity) * interior));
      }
    }
    for (const ColourOverlay& c : st.colour_overlays) {
      if (c.enabled) {
        inside_.push_back(std::make_unique<OverlayDrawn>(frame_, Paint(c.colour, planes_), c.mode,
                                                        fraction(c.opacity) * interior));
      }
    }
    for (const Satin& s : st.satins) {
      if (s.enabled) inside_.push_back(std::make_unique<SatinDrawn>(frame_, s, scale, interior));
    }
    for (const Glow& g : st.inner_glows) {
      if (g.enabled) inside_.push_back(std::make_unique<GlowDrawn>(frame_, g, true, scale, interior));
    }
    for (const Shadow& s : st.inner_shadows) {
      if (s.enabled) inside_.push_back(std::make_unique<ShadowDrawn>(frame_, s, true, job.light, scale));
    }
    // Several strokes stack the other way: the first in the list on top.
    for (auto it = st.strokes.rbegin(); it != st.strokes.rend(); ++it) {
      const Stroke& s = *it;
      if (!s.enabled) continue;
      strokes_.push_back(std::make_unique<StrokeDrawn>(frame_, s, stroke_paint(s, job, scale, planes_),
                                                       scale, job.strokes_follow_outline || s.along_path));
    }
    for (const Bevel& b : st.bevels) {
      if (b.enabled) above_.push_back(std::make_unique<BevelDrawn>(frame_, b, job.light, scale));
    }
  }

  ImageInfo info_;
  unsigned planes_ = 3;
  Frame frame_;
  std::unique_ptr<Content> content_;
  size_t reader_ = 0;
  std::vector<std::unique_ptr<Drawn>> below_;
  std::vector<ShadowDrawn*> knocking_;  // drop shadows the layer knocks out
  std::vector<float> clear_;
  std::vector<float> through_;
  Span knocked_;  // where clear_ and through_ may not be 1
  std::vector<std::unique_ptr<Drawn>> inside_;
  std::vector<std::unique_ptr<Drawn>> above_;
  std::vector<std::unique_ptr<StrokeDrawn>> strokes_;  // drawn with the layer, bottom first
  std::vector<float> acc_;
  std::vector<float> ones_;
  std::vector<float> layer_;
  std::vector<float> outside_;  // the strokes' outside parts
  Span worked_;                 // the columns the last row worked on
  Span drawn_;                  // the columns of acc_ the last row left not 0
  std::vector<uint8_t> out_;
  int64_t row_ = 0;     // the next frame row to draw
  int64_t margin_ = 0;  // frame columns left of the box
  int64_t skip_ = 0;    // frame rows above the box
  std::function<const float*(int64_t)> backdrop_;
  uint32_t canvas_width_ = 0;
  std::vector<float> over_;     // the picture beneath with everything drawn on it
  std::vector<float> beneath_;  // the picture beneath as it was
  std::vector<uint8_t> fits_;   // 1 where it is there and opaque
  std::vector<float> blended_;  // the strokes' outside parts as blended there
  bool fitting_ = false;        // this row has a picture beneath
};

}  // namespace

int64_t influence_reach(const LayerStyle& style, const GlobalLight& light) {
  if (!style.master_switch) return 0;
  const double scale = effects_scale(style);
  int64_t m = 0;
  for (const auto* list : {&style.drop_shadows, &style.inner_shadows}) {
    for (const Shadow& s : *list) {
      if (!s.enabled) continue;
      const auto [dx, dy] = shadow_offset(s, light, scale);
      const double size = size_of(s.size, scale);
      m = std::max(m, std::abs(dx) + std::abs(dy) + spread_reach(size, fraction(s.spread) * size));
    }
  }
  for (const auto* list : {&style.outer_glows, &style.inner_glows}) {
    for (const Glow& g : *list) {
      if (!g.enabled) continue;
      const double size = size_of(g.size, scale);
      m = std::max(m, std::max(reach(size),
                               spread_reach(size, fraction(g.spread) * size, Tie::Wider)));
    }
  }
  for (const Satin& s : style.satins) {
    if (!s.enabled) continue;
    const double distance = std::isfinite(s.distance) ? std::abs(size_of(s.distance, scale)) : 0;
    m = std::max(m, reach(distance) + soft_reach(size_of(s.size, scale)));
  }
  for (const Stroke& s : style.strokes) {
    if (s.enabled) m = std::max(m, reach(size_of(s.size, scale)));
  }
  for (const Bevel& b : style.bevels) {
    if (!b.enabled) continue;
    const double size = std::max(1.0, size_of(b.size, scale));
    m = std::max(m, std::max(reach(size), soft_reach(size)) + soft_reach(size_of(b.soften, scale)));
  }
  // The slopes, edges and anti-aliasing read a pixel or two further.
  return m + 2;
}

Box effects_box(const Box& content_box, const LayerStyle& style, const GlobalLight& light) {
  if (content_box.empty() || !style.draws()) return content_box;
  const double scale = effects_scale(style);
  int64_t left = content_box.left;
  int64_t top = content_box.top;
  int64_t right = content_box.right;
  int64_t bottom = content_box.bottom;
  auto grow = [&](int64_t g, int64_t dx, int64_t dy) {
    left = std::min(left, content_box.left - g + dx);
    top = std::min(top, content_box.top - g + dy);
    right = std::max(right, content_box.right + g + dx);
    bottom = std::max(bottom, content_box.bottom + g + dy);
  };
  for (const Shadow& s : style.drop_shadows) {
    if (!s.enabled) continue;
    const auto [dx, dy] = shadow_offset(s, light, scale);
    const double size = size_of(s.size, scale);
    const double spread = fraction(s.spread) * size;
    grow(reach(spread) + soft_reach(size - spread), dx, dy);
  }
  for (const Glow& g : style.outer_glows) {
    if (!g.enabled) continue;
    const double size = size_of(g.size, scale);
    const double spread = fraction(g.spread) * size;
    grow(std::max(reach(size), reach(spread) + soft_reach(size - spread, Tie::Wider)), 0, 0);
  }
  for (const Stroke& s : style.strokes) {
    if (!s.enabled || s.position == StrokePosition::Inside) continue;
    const double size = size_of(s.size, scale);
    grow(reach(s.position == StrokePosition::Centre ? size / 2 : size), 0, 0);
  }
  for (const Bevel& b : style.bevels) {
    if (!b.enabled || b.style == BevelStyle::Inner) continue;
    const double size = std::max(1.0, size_of(b.size, scale));
    grow(std::max(reach(size), soft_reach(size)) + soft_reach(size_of(b.soften, scale)), 0, 0);
  }
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  Box box;
  box.left = clamp32(left);
  box.top = clamp32(top);
  box.right = clamp32(right);
  box.bottom = clamp32(bottom);
  return box;
}

namespace {

// Normal, or a mode that gives the same over any backdrop in this colour.
bool plain_over_anything(BlendMode mode, const Rgb& colour) {
  const bool black = colour[0] <= 0 && colour[1] <= 0 && colour[2] <= 0;
  const bool white = colour[0] >= 1 && colour[1] >= 1 && colour[2] >= 1;
  switch (mode) {
    case BlendMode::Normal:
      return true;
    case BlendMode::Multiply:
    case BlendMode::Darken:
    case BlendMode::DarkerColor:
      return black;
    case BlendMode::Screen:
    case BlendMode::Lighten:
    case BlendMode::LighterColor:
      return white;
    default:
      return false;
  }
}

}  // namespace

bool effects_need_backdrop(const LayerStyle& style) {
  if (!style.master_switch) return false;
  for (const Shadow& s : style.drop_shadows) {
    if (s.enabled && !plain_over_anything(s.mode, s.colour)) return true;
  }
  for (const Glow& g : style.outer_glows) {
    if (!g.enabled) continue;
    if (g.fill != FillKind::Gradient) {
      if (!plain_over_anything(g.mode, g.colour)) return true;
      continue;
    }
    for (const ColourStop& stop : g.gradient.colours) {
      if (!plain_over_anything(g.mode, stop.colour)) return true;
    }
    if (g.gradient.noise && g.mode != BlendMode::Normal) return true;
  }
  for (const Stroke& s : style.strokes) {
    if (!s.enabled) continue;
    if (s.fill == FillKind::Colour ? !plain_over_anything(s.mode, s.colour)
                                   : s.mode != BlendMode::Normal) {
      return true;
    }
  }
  for (const Bevel& b : style.bevels) {
    if (!b.enabled) continue;
    if (!plain_over_anything(b.highlight_mode, b.highlight_colour) ||
        !plain_over_anything(b.shadow_mode, b.shadow_colour)) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<RowSource> render_effects(EffectsJob job) {
  if (!job.content || job.content_box.empty()) return nullptr;
  const Box box = effects_box(job.content_box, job.style, job.light);
  return std::make_unique<EffectsSource>(std::move(job), box);
}

}  // namespace psdsplit::draw
