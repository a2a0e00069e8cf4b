#include "platform/reader/psd_render.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/colour/colour.h"
#include "platform/draw/gradient.h"
#include "platform/draw/pattern.h"
#include "platform/error.h"
#include "platform/reader/psd_channels.h"

namespace psdsplit {

namespace {

// A transparency or mask sample as an integer on a scale of `max`: 8-bit
// samples on 0..255, 16-bit and 32-bit ones on 0..65535. 32-bit samples are
// linear floats; they are clamped to 0..1 and NaN counts as 0.
class UnitReader {
 public:
  explicit UnitReader(unsigned depth) : depth_(depth) {}
  uint32_t max() const { return depth_ == 8 ? 255U : 65535U; }
  unsigned depth() const { return depth_; }
  uint32_t operator()(const uint8_t* row, size_t x) const {
    switch (depth_) {
      case 8:
        return row[x];
      case 16:
        return (uint32_t{row[2 * x]} << 8) | row[2 * x + 1];
      default: {
        const uint32_t bits = (uint32_t{row[4 * x]} << 24) | (uint32_t{row[4 * x + 1]} << 16) |
                              (uint32_t{row[4 * x + 2]} << 8) | row[4 * x + 3];
        float f = 0.0F;
        std::memcpy(&f, &bits, sizeof f);
        if (!(f > 0.0F)) return 0;  // also NaN
        if (f >= 1.0F) return 65535;
        return static_cast<uint32_t>(std::lround(f * 65535.0F));
      }
    }
  }

 private:
  unsigned depth_;
};

// A gradient or pattern fill layer's rows as the document's own samples
// (colour planes and transparency), so that they are converted exactly as
// pixels of those colours would be.
class PaintedRows {
 public:
  PaintedRows(const LayerRecord& layer, const PsdHeader& header, const Box& box,
              const draw::PatternSet* patterns)
      : left_(box.left), top_(box.top), width_(static_cast<uint32_t>(box.width())),
        planes_(colour_planes(header.mode)), wide_(header.depth == 16) {
    const double canvas_w = header.width, canvas_h = header.height;
    if (layer.gradient_fill) {
      const draw::GradientFill& fill = *layer.gradient_fill;
      // Aligned with the layer, the gradient spans the layer's box (a fill
      // layer's is its vector mask's bounds), else the canvas.
      draw::GradientGeometry geometry =
          fill.align_with_layer
              ? draw::gradient_geometry(fill, box.left, box.top, box.right, box.bottom)
              : draw::gradient_geometry(fill, 0, 0, canvas_w, canvas_h);
      // Photoshop reads a fill layer's gradient at each pixel's top-left
      // corner, as its gradient tool does; the stored composites show it.
      geometry.sample = 0;
      gradient_ = std::make_unique<draw::GradientPainter>(fill.gradient, geometry, planes_);
    } else if (layer.pattern_fill && patterns != nullptr) {
      const auto found = patterns->find(layer.pattern_fill->pattern_id);
      if (found != patterns->end() && found->second) {
        pattern_ = std::make_unique<draw::PatternPainter>(
            *found->second,
            draw::pattern_geometry(*layer.pattern_fill, layer.effects_reference_x,
                                   layer.effects_reference_y),
            planes_);
      }
    }
    floats_.resize(size_t{width_} * (planes_ + 1));
    const size_t bytes = size_t{width_} * (wide_ ? 2 : 1);
    rows_.assign(planes_ + 1, std::vector<uint8_t>(bytes));
  }

  void next() {
    const int64_t y = top_ + row_++;
    if (gradient_) {
      gradient_->paint_row(y, left_, width_, floats_.data());
    } else if (pattern_) {
      pattern_->paint_row(y, left_, width_, floats_.data());
    } else {
      std::fill(floats_.begin(), floats_.end(), 0.0F);  // a pattern the document lacks
    }
    const unsigned stride = planes_ + 1;
    for (unsigned p = 0; p < stride; ++p) {
      uint8_t* out = rows_[p].data();
      for (uint32_t x = 0; x < width_; ++x) {
        const float v = std::clamp(floats_[size_t{x} * stride + p], 0.0F, 1.0F);
        if (wide_) {
          const auto s = static_cast<uint16_t>(std::lround(v * 65535.0F));
          out[2 * x] = static_cast<uint8_t>(s >> 8);
          out[2 * x + 1] = static_cast<uint8_t>(s);
        } else {
          out[x] = static_cast<uint8_t>(std::lround(v * 255.0F));
        }
      }
    }
  }
  unsigned planes() const { return planes_; }
  const uint8_t* plane(unsigned i) const { return rows_[i].data(); }
  const uint8_t* alpha() const { return rows_[planes_].data(); }

 private:
  int64_t left_;
  int64_t top_;
  uint32_t width_;
  unsigned planes_;
  bool wide_;
  int64_t row_ = 0;
  std::unique_ptr<draw::GradientPainter> gradient_;
  std::unique_ptr<draw::PatternPainter> pattern_;
  std::vector<float> floats_;
  std::vector<std::vector<uint8_t>> rows_;  // colour planes, then transparency
};

// Four planes of samples `Bytes` wide into one row of pixels. Whole
// samples are moved, so 16-bit ones stay big-endian, as the PNG holds them.
// Sixteen bytes of each plane at a time by unpacking (SSE2 is part of every
// x86-64 processor); the tail goes the plain way.
template <size_t Bytes>
void interleave4(const uint8_t* __restrict r, const uint8_t* __restrict g,
                 const uint8_t* __restrict b, const uint8_t* __restrict a,
                 uint8_t* __restrict out, uint32_t width) {
  size_t x = 0;
#if defined(__SSE2__)
  constexpr size_t kStep = 16 / Bytes;
  for (; x + kStep <= width; x += kStep) {
    const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x * Bytes));
    const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x * Bytes));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * Bytes));
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * Bytes));
    auto* dst = reinterpret_cast<__m128i*>(out + x * 4 * Bytes);
    if constexpr (Bytes == 1) {
      const __m128i rg_low = _mm_unpacklo_epi8(vr, vg);
      const __m128i rg_high = _mm_unpackhi_epi8(vr, vg);
      const __m128i ba_low = _mm_unpacklo_epi8(vb, va);
      const __m128i ba_high = _mm_unpackhi_epi8(vb, va);
      _mm_storeu_si128(dst, _mm_unpacklo_epi16(rg_low, ba_low));
      _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(rg_low, ba_low));
      _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(rg_high, ba_high));
      _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(rg_high, ba_high));
    } else {
      static_assert(Bytes == 2);
      const __m128i rg_low = _mm_unpacklo_epi16(vr, vg);
      const __m128i rg_high = _mm_unpackhi_epi16(vr, vg);
      const __m128i ba_low = _mm_unpacklo_epi16(vb, va);
      const __m128i ba_high = _mm_unpackhi_epi16(vb, va);
      _mm_storeu_si128(dst, _mm_unpacklo_epi32(rg_low, ba_low));
      _mm_storeu_si128(dst + 1, _mm_unpackhi_epi32(rg_low, ba_low));
      _mm_storeu_si128(dst + 2, _mm_unpacklo_epi32(rg_high, ba_high));
      _mm_storeu_si128(dst + 3, _mm_unpackhi_epi32(rg_high, ba_high));
    }
  }
#endif
  for (; x < width; ++x) {
    std::memcpy(out + x * 4 * Bytes, r + x * Bytes, Bytes);
    std::memcpy(out + x * 4 * Bytes + Bytes, g + x * Bytes, Bytes);
    std::memcpy(out + x * 4 * Bytes + 2 * Bytes, b + x * Bytes, Bytes);
    std::memcpy(out + x * 4 * Bytes + 3 * Bytes, a + x * Bytes, Bytes);
  }
}

class LayerSource final : public RowSource {
 public:
  LayerSource(const std::shared_ptr<const ByteSource>& source, const PsdHeader& header,
              std::shared_ptr<RowConverter> converter, const LayerRecord& layer,
              std::string label, Coverages outer, const RenderOptions& options)
      : label_(std::move(label)),
        unit_(header.depth),
        opacity_(options.without_opacity ? 65025U : uint32_t{layer.opacity} * layer.fill_opacity),
        factors_(std::move(outer)) {
    const Box box = render_box(layer, header);
    left_ = box.left;
    top_ = box.top;
    converter_ = std::move(converter);
    info_ = converter_->format();
    info_.width = static_cast<uint32_t>(box.width());
    info_.height = static_cast<uint32_t>(box.height());
    out_scale_ = info_.bit_depth == 8 ? 255U : 65535U;

    const bool psb = header.psb();
    if (is_fill_layer(layer, header.mode)) {
      fill_planes(layer, header);
    } else if (is_painted_fill(layer, header)) {
      painted_ = std::make_unique<PaintedRows>(layer, header, box, options.patterns);
    } else {
      add_colour_channels(source, header, layer);
      const ChannelRecord* alpha = layer.channel(-1);
      if (alpha != nullptr && alpha->length > 0) {
        alpha_ = std::make_unique<ChannelRows>(source, *alpha, info_.width, info_.height,
                                               header.depth, psb);
      }
    }
    // A user mask with full density and no feather is applied sample by
    // sample as stored; anything else goes with the other factors.
    const Span span{left_, top_, info_.width, info_.height};
    const PixelSource pixels{source, header};
    const std::optional<UserMask> user =
        options.user_mask ? active_user_mask(layer) : std::optional<UserMask>();
    if (user) {
      if (user_mask_is_plain(layer)) {
        mask_ = user->record;
        mask_left_ = user->left;
        mask_top_ = user->top;
        mask_right_ = user->right;
        mask_bottom_ = user->bottom;
        if (!mask_->box.empty()) {
          mask_rows_ = std::make_unique<ChannelRows>(
              source, *user->channel, static_cast<uint32_t>(mask_->box.width()),
              static_cast<uint32_t>(mask_->box.height()), header.depth, psb);
        }
      } else {
        factors_.push_back(user_mask_coverage(pixels, layer, span));
      }
    }
    if (options.vector_mask) {
      if (auto vector = vector_mask_coverage(layer, span)) factors_.push_back(std::move(vector));
    }
    std::erase(factors_, nullptr);
    if (!factors_.empty()) factor_row_.resize(info_.width);
    planes_.resize(std::max<size_t>(converter_->planes(),
                                    colour_.size() + constant_.size() + (painted_ ? painted_->planes() : 0)));
    out_.resize(static_cast<size_t>(info_.row_bytes()));
    previous_out_.resize(out_.size());
    choose_interleave();
  }

  const ImageInfo& info() const override { return info_; }

  const uint8_t* next_row() override {
    try {
      return produce_row();
    } catch (const PixelError& e) {
      throw PixelError(label_ + ": " + e.what());
    } catch (const DocumentError& e) {
      throw PixelError(label_ + ": " + e.what());
    }
  }

  // Only where the channels go straight into the row: the RLE channels
  // copy just the window's packets and the interleaving covers it alone.
  void limit_columns(uint32_t lo, uint32_t hi) override {
    if (interleave_ == Interleave::None || lo >= hi || hi > info_.width) return;
    const size_t bytes = interleave_ == Interleave::Alpha16 ? 2 : 1;
    for (auto& channel : colour_) channel->limit_bytes(lo * bytes, hi * bytes);
    if (alpha_) alpha_->limit_bytes(lo * bytes, hi * bytes);
    window_lo_ = lo;
    window_hi_ = hi;
  }

  // Rows of the layer's own channels are passed over undecoded; masks,
  // factors and painted fills keep their own row order and are worked
  // through.
  void skip_rows(uint64_t n) override {
    if (!factors_.empty() || painted_) {
      RowSource::skip_rows(n);
      return;
    }
    try {
      if (n > info_.height - row_) throw PixelError("no rows left");
      for (auto& channel : colour_) channel->skip(n);
      if (alpha_) alpha_->skip(n);
      row_ += static_cast<uint32_t>(n);
    } catch (const PixelError& e) {
      throw PixelError(label_ + ": " + e.what());
    } catch (const DocumentError& e) {
      throw PixelError(label_ + ": " + e.what());
    }
  }

 private:
  // The layer's colour channels; a layer with only the first (ImageMagick
  // writes grey layers into RGB documents) shows it in every plane.
  void add_colour_channels(const std::shared_ptr<const ByteSource>& source,
                           const PsdHeader& header, const LayerRecord& layer) {
    const unsigned planes = converter_->planes();
    bool grey = planes == 3 && header.mode == 3 && layer.channel(0) != nullptr;
    for (int16_t i = 1; i < 3 && grey; ++i) grey = layer.channel(i) == nullptr;
    for (unsigned i = 0; i < (grey ? 1U : planes); ++i) {
      const ChannelRecord* channel = layer.channel(static_cast<int16_t>(i));
      if (channel == nullptr) {
        throw PixelError("colour channel " + std::to_string(i) + " is missing");
      }
      colour_.push_back(std::make_unique<ChannelRows>(source, *channel, info_.width,
                                                      info_.height, header.depth, header.psb()));
    }
    repeat_first_ = grey;
  }

  // A fill layer's colour as rows of the document's samples, so that it is
  // converted exactly as pixels of that colour would be.
  void fill_planes(const LayerRecord& layer, const PsdHeader& header) {
    const std::vector<double> units = fill_units(*layer.fill_colour, header.mode);
    const size_t bytes = header.depth / 8U;
    for (double unit : units) {
      std::vector<uint8_t> row(size_t{info_.width} * bytes);
      uint8_t sample[4] = {};
      if (header.depth == 8) {
        sample[0] = static_cast<uint8_t>(std::lround(unit * 255.0));
      } else if (header.depth == 16) {
        const auto v = static_cast<uint16_t>(std::lround(unit * 65535.0));
        sample[0] = static_cast<uint8_t>(v >> 8);
        sample[1] = static_cast<uint8_t>(v);
      } else {
        // 32-bit samples are linear light; the descriptor's are encoded.
        const double u = unit <= 0.04045 ? unit / 12.92 : std::pow((unit + 0.055) / 1.055, 2.4);
        const auto f = static_cast<float>(u);
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        for (int b = 0; b < 4; ++b) sample[b] = static_cast<uint8_t>(bits >> (24 - 8 * b));
      }
      for (size_t x = 0; x < info_.width; ++x) std::memcpy(&row[x * bytes], sample, bytes);
      constant_.push_back(std::move(row));
    }
  }

  // Every way of producing a row writes all of it, so two buffers taking
  // turns leave the previous row as it was: the PNG writer filters
  // against it in place instead of keeping a copy.
  bool keeps_previous_row() const override { return true; }

  const uint8_t* produce_row() {
    if (row_ >= info_.height) throw PixelError("no rows left");
    out_.swap(previous_out_);
    for (size_t i = 0; i < colour_.size(); ++i) planes_[i] = colour_[i]->next();
    for (size_t i = 0; i < constant_.size(); ++i) planes_[i] = constant_[i].data();
    if (repeat_first_) planes_[1] = planes_[2] = planes_[0];
    if (painted_) {
      painted_->next();
      for (unsigned i = 0; i < painted_->planes(); ++i) planes_[i] = painted_->plane(i);
    }
    if (interleave_ == Interleave::Alpha16) {
      interleave_rgba16(alpha_ ? alpha_->next() : nullptr);
      ++row_;
      return out_.data();
    }
    if (interleave_ != Interleave::None) {
      interleave_rgba8(alpha_ ? alpha_->next() : nullptr);
      ++row_;
      return out_.data();
    }
    converter_->convert(planes_.data(), info_.width, out_.data());
    const uint8_t* alpha = alpha_ ? alpha_->next() : painted_ ? painted_->alpha() : nullptr;
    const uint8_t* mask = mask_ ? mask_row(top_ + row_) : nullptr;

    const uint32_t in_max = unit_.max();
    // t * m * opacity * fill * out_max stays below 2^64 for 16-bit scales:
    // 65535^3 * 65025 is about 1.83e19.
    const uint64_t denominator = uint64_t{in_max} * in_max * 65025U;
    const unsigned channels = info_.channels();
    const bool wide = info_.bit_depth == 16;
    if (!factors_.empty()) {
      general_alpha(alpha, mask, channels, wide);
      ++row_;
      return out_.data();
    }
    // The common case, no mask and full opacity: alpha is the transparency
    // itself, copied or (32 bits) converted sample by sample.
    if (!mask_ && opacity_ == 65025U && in_max == out_scale_) {
      copy_alpha(alpha, channels, wide);
      ++row_;
      return out_.data();
    }
    // 8-bit transparency without a mask takes one of 256 values: tabulated
    // once per layer instead of a 64-bit division per pixel.
    if (!mask_ && unit_.depth() == 8) {
      if (alpha_table_.empty()) {
        alpha_table_.resize(256);
        for (uint64_t t = 0; t < 256; ++t) {
          alpha_table_[t] = static_cast<uint16_t>(
              (t * in_max * opacity_ * out_scale_ + denominator / 2) / denominator);
        }
      }
      for (uint32_t x = 0; x < info_.width; ++x) {
        put_alpha(x, channels, wide, alpha_table_[alpha != nullptr ? alpha[x] : 255U]);
      }
      ++row_;
      return out_.data();
    }
    for (uint32_t x = 0; x < info_.width; ++x) {
      const uint64_t t = alpha != nullptr ? unit_(alpha, x) : in_max;
      uint64_t m = in_max;
      if (mask_) {
        const int64_t ax = left_ + x;
        if (mask != nullptr && ax >= mask_left_ && ax < mask_right_) {
          m = unit_(mask, static_cast<size_t>(ax - mask_left_));
        } else {
          m = uint64_t{mask_->default_colour} * in_max / 255U;
        }
      }
      put_alpha(x, channels, wide,
                (t * m * opacity_ * out_scale_ + denominator / 2) / denominator);
    }
    ++row_;
    return out_.data();
  }

  // 8-bit RGB documents without masks, the bulk of every run: colour and
  // alpha go into the row together, in one pass over it, instead of the
  // converter's pass and a second one for the alpha. 16-bit ones likewise
  // at full opacity.
  enum class Interleave { None, Alpha, Table, Alpha16 };

  void choose_interleave() {
    window_hi_ = info_.width;
    if (!converter_->copies_samples() || info_.colour != ColourType::Rgb || mask_ ||
        !factors_.empty() || painted_) {
      return;
    }
    if (info_.bit_depth == 16 && unit_.depth() == 16 && opacity_ == 65025U) {
      interleave_ = Interleave::Alpha16;
      return;
    }
    if (info_.bit_depth != 8 || unit_.depth() != 8) return;
    if (opacity_ == 65025U) {
      interleave_ = Interleave::Alpha;
      return;
    }
    // Opacity below full: 8-bit transparency takes one of 256 values.
    const uint64_t denominator = uint64_t{255} * 255U * 65025U;
    alpha_table_.resize(256);
    for (uint64_t t = 0; t < 256; ++t) {
      alpha_table_[t] = static_cast<uint16_t>(
          (t * 255U * opacity_ * 255U + denominator / 2) / denominator);
    }
    interleave_ = Interleave::Table;
  }

  void interleave_rgba8(const uint8_t* alpha) {
    const uint8_t* __restrict r = planes_[0];
    const uint8_t* __restrict g = planes_[1];
    const uint8_t* __restrict b = planes_[2];
    uint8_t* __restrict out = out_.data();
    const uint32_t width = window_hi_;
    if (interleave_ == Interleave::Table) {
      const uint16_t* table = alpha_table_.data();
      for (uint32_t x = window_lo_; x < width; ++x) {
        out[size_t{x} * 4] = r[x];
        out[size_t{x} * 4 + 1] = g[x];
        out[size_t{x} * 4 + 2] = b[x];
        out[size_t{x} * 4 + 3] = static_cast<uint8_t>(table[alpha != nullptr ? alpha[x] : 255U]);
      }
    } else {
      // A layer without transparency reads its alpha from a row of 255s.
      if (alpha == nullptr && opaque_.size() < width) opaque_.assign(width, 0xFF);
      const uint8_t* __restrict a = alpha != nullptr ? alpha : opaque_.data();
      const size_t lo = window_lo_;
      interleave4<1>(r + lo, g + lo, b + lo, a + lo, out + lo * 4, width - lo);
    }
  }

  void interleave_rgba16(const uint8_t* alpha) {
    const uint8_t* r = planes_[0];
    const uint8_t* g = planes_[1];
    const uint8_t* b = planes_[2];
    uint8_t* out = out_.data();
    const uint32_t width = window_hi_;
    if (alpha == nullptr && opaque_.size() < size_t{width} * 2) opaque_.assign(size_t{width} * 2, 0xFF);
    const uint8_t* __restrict a = alpha != nullptr ? alpha : opaque_.data();
    const size_t lo = size_t{window_lo_} * 2;
    interleave4<2>(r + lo, g + lo, b + lo, a + lo, out + lo * 4, width - window_lo_);
  }

  // Alpha with factors from masks, clipping and groups besides the plain
  // user mask and opacity.
  void general_alpha(const uint8_t* alpha, const uint8_t* mask, unsigned channels, bool wide) {
    std::fill(factor_row_.begin(), factor_row_.end(), 1.0F);
    for (auto& factor : factors_) factor->multiply_next(factor_row_.data());
    const double in_max = unit_.max();
    const double scale = out_scale_ * (opacity_ / 65025.0);
    for (uint32_t x = 0; x < info_.width; ++x) {
      double a = (alpha != nullptr ? unit_(alpha, x) / in_max : 1.0) * factor_row_[x];
      if (mask_) {
        const int64_t ax = left_ + x;
        if (mask != nullptr && ax >= mask_left_ && ax < mask_right_) {
          a *= unit_(mask, static_cast<size_t>(ax - mask_left_)) / in_max;
        } else {
          a *= mask_->default_colour / 255.0;
        }
      }
      const double value = std::clamp(a * scale, 0.0, static_cast<double>(out_scale_));
      put_alpha(x, channels, wide, static_cast<uint64_t>(std::lround(value)));
    }
  }

  void copy_alpha(const uint8_t* alpha, unsigned channels, bool wide) {
    const size_t sample = wide ? 2 : 1;
    const size_t stride = channels * sample;
    uint8_t* out = out_.data() + (channels - 1) * sample;
    const uint32_t width = info_.width;
    if (alpha == nullptr) {
      for (uint32_t x = 0; x < width; ++x, out += stride) {
        out[0] = 0xFF;
        if (wide) out[1] = 0xFF;
      }
    } else if (unit_.depth() == 8) {
      for (uint32_t x = 0; x < width; ++x, out += stride) out[0] = alpha[x];
    } else if (unit_.depth() == 16) {
      for (uint32_t x = 0; x < width; ++x, out += stride) {
        out[0] = alpha[2 * x];
        out[1] = alpha[2 * x + 1];
      }
    } else {
      for (uint32_t x = 0; x < width; ++x) put_alpha(x, channels, wide, unit_(alpha, x));
    }
  }

  void put_alpha(uint32_t x, unsigned channels, bool wide, uint64_t value) {
    const size_t at = (size_t{x} * channels + channels - 1) * (wide ? 2 : 1);
    if (wide) {
      out_[at] = static_cast<uint8_t>(value >> 8);
      out_[at + 1] = static_cast<uint8_t>(value);
    } else {
      out_[at] = static_cast<uint8_t>(value);
    }
  }

  // The mask row at document row y, or nullptr when y is outside the mask
  // box. Mask rows above the layer are decoded and dropped on the way.
  const uint8_t* mask_row(int64_t y) {
    if (!mask_rows_ || y < mask_top_ || y >= mask_bottom_) return nullptr;
    const int64_t wanted = y - mask_top_;
    while (mask_next_ <= wanted) {
      mask_current_ = mask_rows_->next();
      ++mask_next_;
    }
    return mask_current_;
  }

  std::string label_;
  UnitReader unit_;
  int64_t left_ = 0;
  int64_t top_ = 0;
  uint32_t opacity_;  // opacity * fill opacity, 0..65025
  uint32_t out_scale_ = 255;
  std::vector<uint16_t> alpha_table_;  // 8-bit transparency to output alpha
  std::shared_ptr<RowConverter> converter_;
  ImageInfo info_;
  std::vector<std::unique_ptr<ChannelRows>> colour_;
  std::unique_ptr<ChannelRows> alpha_;
  std::optional<MaskRecord> mask_;
  std::unique_ptr<ChannelRows> mask_rows_;
  // The mask box in document coordinates.
  int64_t mask_left_ = 0;
  int64_t mask_top_ = 0;
  int64_t mask_right_ = 0;
  int64_t mask_bottom_ = 0;
  int64_t mask_next_ = 0;
  const uint8_t* mask_current_ = nullptr;
  std::vector<const uint8_t*> planes_;
  std::vector<uint8_t> out_;
  uint32_t row_ = 0;
  bool repeat_first_ = false;
  Interleave interleave_ = Interleave::None;
  // The columns the interleaving fills (see limit_columns()).
  uint32_t window_lo_ = 0;
  uint32_t window_hi_ = 0;
  std::vector<uint8_t> previous_out_;  // the row before out_'s
  std::vector<uint8_t> opaque_;  // alpha of a layer without transparency
  std::vector<std::vector<uint8_t>> constant_;  // fill layers' colour rows
  std::unique_ptr<PaintedRows> painted_;        // gradient and pattern fill layers
  Coverages factors_;
  std::vector<float> factor_row_;
};

class ScaledAlpha final : public RowSource {
 public:
  ScaledAlpha(std::unique_ptr<RowSource> rows, Coverages factors, std::string label)
      : rows_(std::move(rows)), factors_(std::move(factors)), label_(std::move(label)) {
    const ImageInfo& info = rows_->info();
    factor_row_.resize(info.width);
    out_.resize(static_cast<size_t>(info.row_bytes()));
  }
  const ImageInfo& info() const override { return rows_->info(); }
  bool keeps_previous_row() const override {
    return factors_.empty() && rows_->keeps_previous_row();
  }
  const uint8_t* next_row() override {
    try {
      const uint8_t* row = rows_->next_row();
      if (factors_.empty()) return row;
      const ImageInfo& info = rows_->info();
      std::memcpy(out_.data(), row, out_.size());
      std::fill(factor_row_.begin(), factor_row_.end(), 1.0F);
      for (auto& factor : factors_) factor->multiply_next(factor_row_.data());
      const unsigned channels = info.channels();
      const bool wide = info.bit_depth == 16;
      for (uint32_t x = 0; x < info.width; ++x) {
        const size_t at = (size_t{x} * channels + channels - 1) * (wide ? 2 : 1);
        const float f = std::clamp(factor_row_[x], 0.0F, 1.0F);
        if (wide) {
          const uint32_t a = (uint32_t{out_[at]} << 8) | out_[at + 1];
          const auto v = static_cast<uint32_t>(std::lround(a * f));
          out_[at] = static_cast<uint8_t>(v >> 8);
          out_[at + 1] = static_cast<uint8_t>(v);
        } else {
          out_[at] = static_cast<uint8_t>(std::lround(out_[at] * f));
        }
      }
      return out_.data();
    } catch (const PixelError& e) {
      throw PixelError(std::string(e.what()).rfind(label_, 0) == 0 ? e.what()
                                                                   : label_ + ": " + e.what());
    } catch (const DocumentError& e) {
      throw PixelError(label_ + ": " + e.what());
    }
  }

 private:
  std::unique_ptr<RowSource> rows_;
  Coverages factors_;
  std::string label_;
  std::vector<float> factor_row_;
  std::vector<uint8_t> out_;
};

}  // namespace

std::unique_ptr<RowSource> scale_alpha(std::unique_ptr<RowSource> rows, Coverages factors,
                                       const std::string& label) {
  return std::make_unique<ScaledAlpha>(std::move(rows), std::move(factors), label);
}

std::vector<double> fill_units(const FillColour& colour, uint16_t mode) {
  auto get = [&](const char* key) { return colour.component(key).value_or(0.0); };
  auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const std::string& cls = colour.colour_class;
  if (mode == 3 && cls == "RGBC") {
    return {clamp01(get("Rd  ") / 255.0), clamp01(get("Grn ") / 255.0),
            clamp01(get("Bl  ") / 255.0)};
  }
  if (mode == 1 && cls == "Grsc") return {clamp01(1.0 - get("Gry ") / 100.0)};
  if (mode == 1 && cls == "RGBC") {
    return {clamp01((0.299 * get("Rd  ") + 0.587 * get("Grn ") + 0.114 * get("Bl  ")) / 255.0)};
  }
  if (mode == 4 && cls == "CMYC") {
    // Stored inverted: 0 is full ink.
    return {clamp01(1.0 - get("Cyn ") / 100.0), clamp01(1.0 - get("Mgnt") / 100.0),
            clamp01(1.0 - get("Ylw ") / 100.0), clamp01(1.0 - get("Blck") / 100.0)};
  }
  if (mode == 9 && cls == "LbCl") {
    return {clamp01(get("Lmnc") / 100.0), clamp01((get("A   ") + 128.0) / 255.0),
            clamp01((get("B   ") + 128.0) / 255.0)};
  }
  return {};
}

// Fill layers that come with pixels show those: the writer's own rendering,
// except under a vector mask whose feather or density those pixels do not
// carry.
bool is_fill_layer(const LayerRecord& layer, uint16_t mode) {
  return layer.fill_colour && (!has_pixels(layer, mode) || vector_mask_beyond_pixels(layer)) &&
         !fill_units(*layer.fill_colour, mode).empty();
}

bool is_painted_fill(const LayerRecord& layer, const PsdHeader& header) {
  if (!layer.gradient_fill && !layer.pattern_fill) return false;
  if (header.mode != 1 && header.mode != 3) return false;
  if (header.depth != 8 && header.depth != 16) return false;
  return !is_fill_layer(layer, header.mode) &&
         (!has_pixels(layer, header.mode) || vector_mask_beyond_pixels(layer));
}

bool renders(const LayerRecord& layer, const PsdHeader& header) {
  if (is_fill_layer(layer, header.mode)) {
    return header.depth != 1 && !fill_layer_box(header, layer).empty();
  }
  if (is_painted_fill(layer, header)) return !fill_layer_box(header, layer).empty();
  return has_pixels(layer, header.mode);
}

Box render_box(const LayerRecord& layer, const PsdHeader& header) {
  return is_fill_layer(layer, header.mode) || is_painted_fill(layer, header)
             ? fill_layer_box(header, layer)
             : layer.box;
}

unsigned colour_planes(uint16_t mode) {
  switch (mode) {
    case 3:  // RGB
    case 9:  // Lab
      return 3;
    case 4:  // CMYK
      return 4;
    default:
      return 1;
  }
}

bool has_pixels(const LayerRecord& layer, uint16_t mode) {
  if (layer.box.empty()) return false;
  const unsigned planes = colour_planes(mode);
  for (const auto& channel : layer.channels) {
    if (channel.id >= 0 && static_cast<unsigned>(channel.id) < planes && channel.length > 2) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<RowSource> render_layer(std::shared_ptr<const ByteSource> source,
                                        const PsdHeader& header,
                                        std::shared_ptr<RowConverter> converter,
                                        const LayerRecord& layer, const std::string& label,
                                        Coverages outer, const RenderOptions& options) {
  if (!renders(layer, header)) return nullptr;
  // Damage found while setting up (and a colour mode that cannot be
  // rendered) costs this layer only.
  try {
    return std::make_unique<LayerSource>(source, header, std::move(converter), layer, label,
                                         std::move(outer), options);
  } catch (const PixelError& e) {
    throw PixelError(label + ": " + e.what());
  } catch (const DocumentError& e) {
    throw PixelError(label + ": " + e.what());
  }
}

}  // namespace psdsplit
