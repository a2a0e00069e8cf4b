/*
 * Changes the alpha of partly covered text pixels so that a plain blend over the picture beneath
 * looks like a gamma-space mix. Rows are pulled on demand: GammaText takes one from the text
 * source, pulls the matching canvas row from the compositor, and rewrites alpha in its own copy.
 * The two sources advance in step, so rows must be read top to bottom.
 */
#include "platform/draw/text_gamma.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace psdsplit::draw {

// Projects the step from backdrop to gamma mix onto the step from backdrop to colour. Black over
// white in one plane at a = 0.5 mixes to about 0.62, so along is 0.38, length is 1 and the result
// is 0.38.
double text_gamma_alpha(const double* colour, const double* backdrop, double a, unsigned planes) {
  if (a <= 0.0 || a >= 1.0) return a;
  double along = 0.0;
  double length = 0.0;
  for (unsigned p = 0; p < planes; ++p) {
    const double t = std::clamp(colour[p], 0.0, 1.0);
    const double b = std::clamp(backdrop[p], 0.0, 1.0);
    const double mixed = std::pow((1.0 - a) * std::pow(b, kTextGamma) + a * std::pow(t, kTextGamma),
                                  1.0 / kTextGamma);
    along += (mixed - b) * (t - b);
    length += (t - b) * (t - b);
  }
  // Below a tenth of a level apart in every plane, the alpha does not show.
  if (length < 1e-6) return a;
  return std::clamp(along / length, 0.0, 1.0);
}

namespace {

class GammaText final : public RowSource {
 public:
  GammaText(std::unique_ptr<RowSource> text, int64_t left, int64_t top, uint32_t canvas_height,
            std::unique_ptr<Compositor> beneath, int* pulling)
      : text_(std::move(text)),
        beneath_(std::move(beneath)),
        left_(left),
        y_(top),
        canvas_height_(canvas_height),
        pulling_(pulling) {
    // Sized through text_, since the parameter has already been moved from.
    row_.resize(static_cast<size_t>(text_->info().row_bytes()));
  }

  const ImageInfo& info() const override { return text_->info(); }

  const uint8_t* next_row() override {
    const uint8_t* in = text_->next_row();
    std::copy(in, in + row_.size(), row_.begin());
    // Counts rows outside the canvas too, which keeps y matched to the text row.
    const int64_t y = y_++;
    if (y < 0 || y >= canvas_height_) return row_.data();
    const float* below = nullptr;
    {
      const Raised raised(pulling_);
      if (!started_) {
        // Done once, at the first row inside the canvas: top = 40 skips to 40, while top = -3
        // passes three rows through unchanged and then starts at 0.
        beneath_->skip_to(static_cast<uint32_t>(y));
        started_ = true;
      }
      below = beneath_->next_row();
    }
    mix(below);
    return row_.data();
  }

 private:
  void mix(const float* below) {
    const ImageInfo& info = text_->info();
    const unsigned planes = info.channels() - 1;
    const unsigned bytes = info.bit_depth / 8U;
    const double top = info.bit_depth == 16 ? 65535.0 : 255.0;
    const int64_t canvas_width = beneath_->width();
    double colour[3];
    double backdrop[3];
    for (uint32_t x = 0; x < info.width; ++x) {
      // Signed 64-bit, so a box starting left of the canvas gives a negative column instead of
      // wrapping.
      const int64_t cx = left_ + x;
      if (cx < 0 || cx >= canvas_width) continue;
      uint8_t* px = row_.data() + size_t{x} * info.channels() * bytes;
      const double a = sample(px + size_t{planes} * bytes, bytes) / top;
      if (a <= 0.0 || a >= 1.0) continue;
      const float* b = below + static_cast<size_t>(cx) * (planes + 1);
      // Photoshop's own surfaces are opaque to the last level here.
      if (b[planes] < 1.0F - 0.5F / 65535.0F) continue;
      for (unsigned p = 0; p < planes; ++p) {
        colour[p] = sample(px + size_t{p} * bytes, bytes) / top;
        // Yields straight colour; the opacity test above rules out a zero divisor.
        backdrop[p] = b[p] / b[planes];
      }
      const double alpha = text_gamma_alpha(colour, backdrop, a, planes);
      // Colour samples stay as they were. An 8-bit black pixel of alpha 128 over white becomes 97.
      put(px + size_t{planes} * bytes, bytes, std::lround(alpha * top));
    }
  }

  static double sample(const uint8_t* at, unsigned bytes) {
    return bytes == 2 ? static_cast<double>((at[0] << 8) | at[1]) : static_cast<double>(at[0]);
  }
  static void put(uint8_t* at, unsigned bytes, long value) {
    if (bytes == 2) {
      at[0] = static_cast<uint8_t>(value >> 8);
      at[1] = static_cast<uint8_t>(value & 0xFF);
    } else {
      at[0] = static_cast<uint8_t>(value);
    }
  }

  std::unique_ptr<RowSource> text_;
  std::unique_ptr<Compositor> beneath_;
  int64_t left_;
  int64_t y_;
  int64_t canvas_height_;
  // Not owned; it must outlive this source, as each row inside the canvas uses it.
  int* pulling_;
  bool started_ = false;
  std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<RowSource> blend_text_with_gamma(std::unique_ptr<RowSource> text, int64_t left,
                                                 int64_t top, uint32_t canvas_height,
                                                 std::unique_ptr<Compositor> beneath,
                                                 int* pulling) {
  // Checked first because the constructor reads text's info.
  if (!text) return nullptr;
  return std::make_unique<GammaText>(std::move(text), left, top, canvas_height,
                                     std::move(beneath), pulling);
}

}  // namespace psdsplit::draw
