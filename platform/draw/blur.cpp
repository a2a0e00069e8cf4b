#include "platform/draw/blur.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace psdsplit::draw {

PlaneStream::PlaneStream(size_t width, int64_t height, float outside)
    : width_(width), height_(std::max<int64_t>(height, 0)), outside_(outside), row_(width) {}

const float* PlaneStream::next() {
  if (y_ < height_) {
    produce(y_, row_.data());
  } else {
    std::fill(row_.begin(), row_.end(), outside_);
  }
  ++y_;
  return row_.data();
}

RowWindow::RowWindow(PlaneStream& source, int64_t before, int64_t after)
    : source_(source),
      before_(std::max<int64_t>(before, 0)),
      after_(std::max<int64_t>(after, 0)),
      count_(before_ + after_ + 1),
      ring_(static_cast<size_t>(count_) * source.width()),
      above_(source.width(), source.outside()) {}

void RowWindow::centre(int64_t y) {
  const size_t w = source_.width();
  // Rows that would leave the ring before being read are skipped unread.
  while (pulled_ < y - before_) {
    source_.next();
    ++pulled_;
  }
  while (pulled_ <= y + after_) {
    const float* r = source_.next();
    std::copy(r, r + w, &ring_[static_cast<size_t>(pulled_ % count_) * w]);
    ++pulled_;
  }
}

const float* RowWindow::row(int64_t k) const {
  if (k < 0) return above_.data();
  return &ring_[static_cast<size_t>(k % count_) * source_.width()];
}

BoxBlur::BoxBlur(PlaneStream& source, int64_t radius)
    : PlaneStream(source.width(), source.height(), source.outside()),
      radius_(std::max<int64_t>(radius, 0)),
      window_(source, radius_ + 1, radius_),
      sums_(source.width()),
      column_(source.width() + 2 * static_cast<size_t>(radius_)) {}

void BoxBlur::produce(int64_t y, float* row) {
  const size_t w = width();
  const auto r = static_cast<size_t>(radius_);
  window_.centre(y);
  if (y == 0) {
    std::fill(sums_.begin(), sums_.end(), 0.0);
    for (int64_t k = -radius_; k <= radius_; ++k) {
      const float* s = window_.row(k);
      for (size_t x = 0; x < w; ++x) sums_[x] += s[x];
    }
  } else {
    const float* in = window_.row(y + radius_);
    const float* out = window_.row(y - radius_ - 1);
    for (size_t x = 0; x < w; ++x) sums_[x] += static_cast<double>(in[x]) - out[x];
  }
  const double span = static_cast<double>(2 * r + 1);
  // The column averages, padded on both sides with the outside value.
  std::fill(column_.begin(), column_.begin() + static_cast<ptrdiff_t>(r), outside());
  std::fill(column_.end() - static_cast<ptrdiff_t>(r), column_.end(), outside());
  for (size_t x = 0; x < w; ++x) column_[x + r] = static_cast<float>(sums_[x] / span);
  double run = 0;
  for (size_t k = 0; k < 2 * r + 1 && k < column_.size(); ++k) run += column_[k];
  for (size_t x = 0; x < w; ++x) {
    row[x] = static_cast<float>(std::clamp(run / span, 0.0, 1.0));
    if (x + 2 * r + 1 < column_.size()) run += static_cast<double>(column_[x + 2 * r + 1]) - column_[x];
  }
}

Shift::Shift(PlaneStream& source, int64_t dx, int64_t dy)
    : PlaneStream(source.width(), source.height(), source.outside()),
      source_(source),
      dx_(dx),
      dy_(dy) {}

void Shift::produce(int64_t y, float* row) {
  const auto w = static_cast<int64_t>(width());
  if (!skipped_) {
    for (int64_t k = 0; k < -dy_; ++k) source_.next();
    skipped_ = true;
  }
  if (y < dy_) {
    std::fill(row, row + w, outside());
    return;
  }
  const float* s = source_.next();
  for (int64_t x = 0; x < w; ++x) {
    const int64_t from = x - dx_;
    row[x] = from >= 0 && from < w ? s[from] : outside();
  }
}

Distance::Distance(PlaneStream& source, int64_t reach, bool invert)
    : PlaneStream(source.width(), source.height(), 0.0F),
      reach_(std::max<int64_t>(reach, 0)),
      invert_(invert),
      outside_target_((source.outside() >= 0.5F) != invert),
      window_(source, 0, reach_),
      last_(source.width(), outside_target_ ? -1 : std::numeric_limits<int64_t>::min() / 4),
      next_(source.width(), -1),
      scan_(source.width(), 0),
      f_(source.width() + 2),
      pos_(source.width() + 2),
      hull_(source.width() + 2),
      bounds_(source.width() + 3) {}

void Distance::produce(int64_t y, float* row) {
  const size_t w = width();
  window_.centre(y);
  const double cap = static_cast<double>(reach_ + 1);
  const double inf = std::numeric_limits<double>::infinity();
  const float* here = window_.row(y);
  // Per column: the squared distance to the nearest target in the column,
  // looking up (tracked as rows pass) and down (scanned ahead once).
  size_t m = 0;
  if (outside_target_) {
    pos_[m] = -1;
    f_[m++] = 0;
  }
  for (size_t x = 0; x < w; ++x) {
    if (target(here[x])) last_[x] = y;
    if (next_[x] < y) {
      int64_t s = std::max(scan_[x], y);
      next_[x] = -1;
      for (; s <= y + reach_; ++s) {
        if (target(window_.row(s)[x])) {
          next_[x] = s++;
          break;
        }
      }
      scan_[x] = s;
    }
    double best = inf;
    const double up = static_cast<double>(y - last_[x]);
    if (up <= cap) best = up * up;
    if (next_[x] >= y) best = std::min(best, static_cast<double>(next_[x] - y) * (next_[x] - y));
    if (best < inf) {
      pos_[m] = static_cast<double>(x);
      f_[m++] = best;
    }
  }
  if (outside_target_) {
    pos_[m] = static_cast<double>(w);
    f_[m++] = 0;
  }
  if (m == 0) {
    std::fill(row, row + w, static_cast<float>(cap));
    return;
  }
  // The lower envelope of the parabolas (x - pos)^2 + f along the row.
  size_t k = 0;
  hull_[0] = 0;
  bounds_[0] = -inf;
  bounds_[1] = inf;
  for (size_t q = 1; q < m; ++q) {
    double s = 0;
    for (;;) {
      const size_t v = hull_[k];
      s = ((f_[q] + pos_[q] * pos_[q]) - (f_[v] + pos_[v] * pos_[v])) / (2 * pos_[q] - 2 * pos_[v]);
      if (s <= bounds_[k] && k > 0) {
        --k;
        continue;
      }
      break;
    }
    if (s <= bounds_[k]) {  // k == 0: the new parabola lies lower everywhere
      hull_[0] = q;
      bounds_[1] = inf;
      continue;
    }
    ++k;
    hull_[k] = q;
    bounds_[k] = s;
    bounds_[k + 1] = inf;
  }
  size_t j = 0;
  for (size_t x = 0; x < w; ++x) {
    const auto fx = static_cast<double>(x);
    while (bounds_[j + 1] < fx) ++j;
    const double d = fx - pos_[hull_[j]];
    row[x] = static_cast<float>(std::min(std::sqrt(d * d + f_[hull_[j]]), cap));
  }
}

MapStream::MapStream(PlaneStream& a, PlaneStream* b, float outside, Fn fn)
    : PlaneStream(a.width(), a.height(), outside), a_(a), b_(b), fn_(std::move(fn)) {}

void MapStream::produce(int64_t, float* row) {
  const float* a = a_.next();
  const float* b = b_ != nullptr ? b_->next() : nullptr;
  fn_(a, b, row, width());
}

PlaneStream& gaussian_like(PlaneStream& source, double size,
                           std::vector<std::unique_ptr<PlaneStream>>& owner) {
  const auto total = static_cast<int64_t>(std::lround(std::clamp(size, 0.0, 1e6)));
  PlaneStream* s = &source;
  // Radii r1 + r2 + r3 = total: the three passes reach exactly that far.
  for (int64_t i = 0; i < 3; ++i) {
    const int64_t r = (total + 2 - i) / 3;
    if (r <= 0) continue;
    owner.push_back(std::make_unique<BoxBlur>(*s, r));
    s = owner.back().get();
  }
  return *s;
}

}  // namespace psdsplit::draw
