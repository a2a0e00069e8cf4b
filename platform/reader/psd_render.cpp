#include "platform/reader/psd_render.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/colour/colour.h"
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

class LayerSource final : public RowSource {
 public:
  LayerSource(const std::shared_ptr<const ByteSource>& source, const PsdHeader& header,
              std::shared_ptr<RowConverter> converter, const LayerRecord& layer,
              std::string label)
      : label_(std::move(label)),
        unit_(header.depth),
        left_(layer.box.left),
        top_(layer.box.top),
        opacity_(uint32_t{layer.opacity} * layer.fill_opacity) {
    converter_ = std::move(converter);
    info_ = converter_->format();
    info_.width = static_cast<uint32_t>(layer.box.width());
    info_.height = static_cast<uint32_t>(layer.box.height());
    out_scale_ = info_.bit_depth == 8 ? 255U : 65535U;

    const bool psb = header.psb();
    for (unsigned i = 0; i < converter_->planes(); ++i) {
      const ChannelRecord* channel = layer.channel(static_cast<int16_t>(i));
      if (channel == nullptr) {
        throw PixelError("colour channel " + std::to_string(i) + " is missing");
      }
      colour_.push_back(std::make_unique<ChannelRows>(source, *channel, info_.width,
                                                      info_.height, header.depth, psb));
    }
    const ChannelRecord* alpha = layer.channel(-1);
    if (alpha != nullptr && alpha->length > 0) {
      alpha_ = std::make_unique<ChannelRows>(source, *alpha, info_.width, info_.height,
                                             header.depth, psb);
    }
    // The user mask: channel -3 with the "real" record when the layer also
    // has a vector mask, channel -2 otherwise. Its box is in document
    // coordinates unless its flags say it is relative to the layer; outside
    // the box the mask has its default colour.
    const ChannelRecord* mask_channel = nullptr;
    if (layer.real_mask && (mask_channel = layer.channel(-3)) != nullptr) {
      mask_ = *layer.real_mask;
    } else if (layer.mask && (mask_channel = layer.channel(-2)) != nullptr) {
      mask_ = *layer.mask;
    }
    if (mask_ && mask_->disabled()) mask_.reset();
    if (mask_ && mask_->relative()) {
      // The flag says the mask box is given relative to the layer's box.
      mask_left_ = left_;
      mask_top_ = top_;
    }
    if (mask_) {
      mask_left_ += mask_->box.left;
      mask_top_ += mask_->box.top;
      mask_right_ = mask_left_ + mask_->box.width();
      mask_bottom_ = mask_top_ + mask_->box.height();
    }
    if (mask_ && !mask_->box.empty()) {
      mask_rows_ = std::make_unique<ChannelRows>(
          source, *mask_channel, static_cast<uint32_t>(mask_->box.width()),
          static_cast<uint32_t>(mask_->box.height()), header.depth, psb);
    }
    planes_.resize(colour_.size());
    out_.resize(static_cast<size_t>(info_.row_bytes()));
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

 private:
  const uint8_t* produce_row() {
    if (row_ >= info_.height) throw PixelError("no rows left");
    for (size_t i = 0; i < colour_.size(); ++i) planes_[i] = colour_[i]->next();
    converter_->convert(planes_.data(), info_.width, out_.data());
    const uint8_t* alpha = alpha_ ? alpha_->next() : nullptr;
    const uint8_t* mask = mask_ ? mask_row(top_ + row_) : nullptr;

    const uint32_t in_max = unit_.max();
    // t * m * opacity * fill * out_max stays below 2^64 for 16-bit scales:
    // 65535^3 * 65025 is about 1.83e19.
    const uint64_t denominator = uint64_t{in_max} * in_max * 65025U;
    const unsigned channels = info_.channels();
    const bool wide = info_.bit_depth == 16;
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
  int64_t left_;
  int64_t top_;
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
};

}  // namespace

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
                                        const LayerRecord& layer, const std::string& label) {
  if (!has_pixels(layer, header.mode)) return nullptr;
  // Damage found while setting up (and a colour mode that cannot be
  // rendered) costs this layer only.
  try {
    return std::make_unique<LayerSource>(source, header, std::move(converter), layer, label);
  } catch (const PixelError& e) {
    throw PixelError(label + ": " + e.what());
  } catch (const DocumentError& e) {
    throw PixelError(label + ": " + e.what());
  }
}

}  // namespace psdsplit
