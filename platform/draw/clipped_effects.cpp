#include "platform/draw/clipped_effects.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace psdsplit::draw {

namespace {

template <typename List>
bool any_enabled(const List& list) {
  return std::any_of(list.begin(), list.end(), [](const auto& e) { return e.enabled; });
}

// The alpha sample of pixel x in a row of `info`'s format, 0 when none.
bool has_alpha(const ImageInfo& info, const uint8_t* row, size_t x) {
  const size_t bytes = info.bit_depth / 8U;
  const size_t at = (x * info.channels() + info.channels() - 1) * bytes;
  return row[at] != 0 || (bytes == 2 && row[at + 1] != 0);
}

// Copies the colour samples (not alpha) of pixels [from, from + n) of
// `src` onto pixels [to, to + n) of `dst`, where `src` has alpha and
// `keep` (when given) has too.
void copy_colours(const ImageInfo& info, const uint8_t* src, size_t from, uint8_t* dst, size_t to,
                  size_t n, const uint8_t* keep) {
  const size_t bytes = info.bit_depth / 8U;
  const size_t pixel = info.channels() * bytes;
  const size_t colour = (info.channels() - 1) * bytes;
  for (size_t i = 0; i < n; ++i) {
    if (!has_alpha(info, src, from + i)) continue;
    if (keep != nullptr && !has_alpha(info, keep, to + i)) continue;
    std::memcpy(dst + (to + i) * pixel, src + (from + i) * pixel, colour);
  }
}

// The columns two boxes share, as offsets into each: false when none.
struct Overlap {
  size_t a = 0, b = 0, n = 0;
};
bool overlap(const Box& a, const Box& b, Overlap& o) {
  const int64_t lo = std::max<int64_t>(a.left, b.left);
  const int64_t hi = std::min<int64_t>(a.right, b.right);
  if (hi <= lo) return false;
  o.a = static_cast<size_t>(lo - a.left);
  o.b = static_cast<size_t>(lo - b.left);
  o.n = static_cast<size_t>(hi - lo);
  return true;
}

// Reads a source whose first row is document row `top`, one document row
// at a time and only forward; rows outside it give nullptr.
class RowCursor {
 public:
  RowCursor(RowSource& rows, int64_t top) : rows_(rows), next_(top), top_(top) {}
  const uint8_t* at(int64_t y) {
    const int64_t bottom = top_ + rows_.info().height;
    if (y < next_ || y >= bottom) return nullptr;
    while (next_ < y) {
      rows_.next_row();
      ++next_;
    }
    ++next_;
    return rows_.next_row();
  }

 private:
  RowSource& rows_;
  int64_t next_;
  int64_t top_;
};

// `base`'s rows with the colours of `paint` laid on them where `paint` has
// pixels (and, with `covered_only`, where `base` has too), alpha kept. It
// paints the base's shape with the clipped layer's colours, and then the
// clipped layer with the colours the base's effects give it.
class ColoursFrom final : public RowSource {
 public:
  ColoursFrom(std::unique_ptr<RowSource> base, const Box& base_box, std::unique_ptr<RowSource> paint,
              const Box& paint_box, bool covered_only)
      : base_(std::move(base)),
        paint_(std::move(paint)),
        base_box_(base_box),
        paint_box_(paint_box),
        covered_only_(covered_only),
        cursor_(*paint_, paint_box.top),
        row_(base_->info().row_bytes()) {}

  const ImageInfo& info() const override { return base_->info(); }
  const uint8_t* next_row() override {
    const uint8_t* in = base_->next_row();
    std::memcpy(row_.data(), in, row_.size());
    const int64_t y = base_box_.top + y_++;
    Overlap o;
    if (const uint8_t* p = cursor_.at(y); p != nullptr && overlap(base_box_, paint_box_, o)) {
      copy_colours(info(), p, o.b, row_.data(), o.a, o.n, covered_only_ ? in : nullptr);
    }
    return row_.data();
  }

 private:
  std::unique_ptr<RowSource> base_;
  std::unique_ptr<RowSource> paint_;
  Box base_box_;
  Box paint_box_;
  bool covered_only_;
  RowCursor cursor_;
  std::vector<uint8_t> row_;
  int64_t y_ = 0;
};

// The part `part` of rows over `whole`, one row at a time from the top.
class CropRows final : public RowSource {
 public:
  CropRows(std::unique_ptr<RowSource> rows, const Box& whole, const Box& part)
      : rows_(std::move(rows)),
        info_(rows_->info()),
        skip_(int64_t{part.top} - whole.top),
        offset_(static_cast<size_t>(int64_t{part.left} - whole.left) * rows_->info().channels() *
                (rows_->info().bit_depth / 8U)) {
    info_.width = static_cast<uint32_t>(part.width());
    info_.height = static_cast<uint32_t>(part.height());
    const auto first = static_cast<uint32_t>(int64_t{part.left} - whole.left);
    rows_->limit_columns(first, first + info_.width);
  }
  const ImageInfo& info() const override { return info_; }
  const uint8_t* next_row() override {
    if (skip_ > 0) rows_->skip_rows(static_cast<uint64_t>(std::exchange(skip_, 0)));
    return rows_->next_row() + offset_;
  }

 private:
  std::unique_ptr<RowSource> rows_;
  ImageInfo info_;
  int64_t skip_;
  size_t offset_;
};

// Cuts the base's job to `part` of its shape's box, keeping its bounds so
// that gradients aligned with the layer stay where they were.
void crop(EffectsJob& job, const Box& part) {
  const Box whole = job.content_box;
  if (job.bounds.empty()) job.bounds = whole;
  job.content = std::make_unique<CropRows>(std::move(job.content), whole, part);
  if (job.outline) {
    auto outline = std::move(job.outline);
    auto row = std::make_shared<std::vector<float>>(static_cast<size_t>(whole.width()));
    const auto offset = static_cast<size_t>(int64_t{part.left} - whole.left);
    const auto width = static_cast<size_t>(part.width());
    job.outline = [outline = std::move(outline), row, offset, width,
                   skip = int64_t{part.top} - whole.top](float* out) mutable {
      for (; skip > 0; --skip) outline(row->data());
      outline(row->data());
      std::copy_n(row->data() + offset, width, out);
    };
  }
  job.content_box = part;
}

bool same_format(const ImageInfo& a, const ImageInfo& b) {
  return a.colour == b.colour && a.bit_depth == b.bit_depth;
}

// Rows are matched by their boxes: a source that does not fill its box is
// left alone rather than read beside it.
bool fills(const ImageInfo& info, const Box& box) {
  return int64_t{info.width} == box.width() && int64_t{info.height} == box.height();
}

}  // namespace

bool draws_inside(const LayerStyle& style) {
  if (!style.master_switch) return false;
  const bool bevel = std::any_of(style.bevels.begin(), style.bevels.end(), [](const Bevel& b) {
    return b.enabled && b.style != BevelStyle::Outer;
  });
  const bool stroke = std::any_of(style.strokes.begin(), style.strokes.end(), [](const Stroke& s) {
    return s.enabled && s.position != StrokePosition::Outside;
  });
  return bevel || stroke || any_enabled(style.inner_shadows) || any_enabled(style.inner_glows) ||
         any_enabled(style.satins) || any_enabled(style.colour_overlays) ||
         any_enabled(style.gradient_overlays) || any_enabled(style.pattern_overlays);
}

LayerStyle inside_part(LayerStyle style) {
  style.drop_shadows.clear();
  style.outer_glows.clear();
  return style;
}

std::unique_ptr<RowSource> base_effects_over_clipped(std::unique_ptr<RowSource> clipped,
                                                     const Box& clipped_box,
                                                     std::unique_ptr<RowSource> colours,
                                                     EffectsJob base) {
  if (!clipped || !colours || !base.content) return clipped;
  if (!same_format(clipped->info(), base.content->info()) ||
      !same_format(clipped->info(), colours->info()) || !fills(clipped->info(), clipped_box) ||
      !fills(colours->info(), clipped_box) || !fills(base.content->info(), base.content_box)) {
    return clipped;
  }
  // Only the part of the base the clipped layer can see matters, with what
  // lies within the effects' reach of it: a large base under small clipped
  // layers is worked out once per layer over that part alone.
  const int64_t reach = influence_reach(base.style, base.light);
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  const Box& whole = base.content_box;
  Box part;
  part.left = std::max(whole.left, clamp32(int64_t{clipped_box.left} - reach));
  part.top = std::max(whole.top, clamp32(int64_t{clipped_box.top} - reach));
  part.right = std::min(whole.right, clamp32(int64_t{clipped_box.right} + reach));
  part.bottom = std::min(whole.bottom, clamp32(int64_t{clipped_box.bottom} + reach));
  if (part.empty()) return clipped;  // beyond the base's shape: nothing shows
  if (part.left != whole.left || part.top != whole.top || part.right != whole.right ||
      part.bottom != whole.bottom) {
    crop(base, part);
  }
  const Box shape_box = base.content_box;
  const Box effects_box = draw::effects_box(shape_box, base.style, base.light);
  base.content = std::make_unique<ColoursFrom>(std::move(base.content), shape_box,
                                               std::move(colours), clipped_box, false);
  std::unique_ptr<RowSource> effects = render_effects(std::move(base));
  if (!effects || !fills(effects->info(), effects_box)) return clipped;
  return std::make_unique<ColoursFrom>(std::move(clipped), clipped_box, std::move(effects),
                                       effects_box, true);
}

}  // namespace psdsplit::draw
