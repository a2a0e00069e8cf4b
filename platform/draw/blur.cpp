#include "platform/draw/blur.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace psdsplit::draw {

namespace {

// The span clipped to the row, and empty spans made [0, 0).
Span clipped(Span s, size_t width) {
  s.hi = std::min(s.hi, width);
  if (s.lo >= s.hi) s.lo = s.hi = 0;
  return s;
}

// Sets the columns outside `now` that may not hold now.rest, given that
// the row differs from held.rest only over `held`.
void settle(float* row, const Span& now, const Span& held, size_t width) {
  auto fill = [&](size_t from, size_t to) {
    if (from < to) std::fill(row + from, row + to, now.rest);
  };
  if (now.rest == held.rest) {
    if (held.empty()) return;
    if (now.empty()) {
      fill(held.lo, held.hi);
      return;
    }
    fill(held.lo, std::min(held.hi, now.lo));
    fill(std::max(held.lo, now.hi), held.hi);
    return;
  }
  if (now.empty()) {
    fill(0, width);
    return;
  }
  fill(0, now.lo);
  fill(now.hi, width);
}

// The smallest span holding both; a row whose rest is not `rest` counts
// as varying everywhere.
void widen(size_t& lo, size_t& hi, const Span& s, float rest, size_t width) {
  if (s.rest != rest) {
    lo = 0;
    hi = width;
  } else if (!s.empty()) {
    lo = std::min(lo, s.lo);
    hi = std::max(hi, s.hi);
  }
}

// v clamped to 0 .. 1 (NaN to 0) by max and min instructions: written as
// comparisons, the compiler made branches of them, mispredicted at every
// edge of a shape.
inline double unit(double v) {
#if defined(__SSE2__)
  const __m128d x = _mm_max_sd(_mm_set_sd(v), _mm_setzero_pd());
  return _mm_cvtsd_f64(_mm_min_sd(x, _mm_set_sd(1.0)));
#else
  v = v > 0.0 ? v : 0.0;
  return v < 1.0 ? v : 1.0;
#endif
}

}  // namespace

PlaneStream::PlaneStream(size_t width, int64_t height, float outside)
    : width_(width),
      height_(std::max<int64_t>(height, 0)),
      outside_(outside),
      row_(width, outside),
      span_{0, 0, outside},
      held_{0, 0, outside} {}

const float* PlaneStream::next() {
  Span s{0, 0, outside_};
  if (y_ < height_) s = clipped(produce(y_, row_.data()), width_);
  settle(row_.data(), s, held_, width_);
  held_ = s;
  span_ = s;
  ++y_;
  return row_.data();
}

Span place_row(const float* from, const Span& from_span, float* to, const Span& held,
               size_t width) {
  const Span s = clipped(from_span, width);
  std::copy(from + s.lo, from + s.hi, to + s.lo);
  settle(to, s, held, width);
  return s;
}

RowWindow::RowWindow(PlaneStream& source, int64_t before, int64_t after)
    : source_(source),
      before_(std::max<int64_t>(before, 0)),
      after_(std::max<int64_t>(after, 0)),
      count_(before_ + after_ + 1),
      ring_(static_cast<size_t>(count_) * source.width(), source.outside()),
      spans_(static_cast<size_t>(count_), Span{0, 0, source.outside()}),
      above_(source.width(), source.outside()),
      above_span_{0, 0, source.outside()} {}

void RowWindow::centre(int64_t y) {
  const size_t w = source_.width();
  // Rows that would leave the ring before being read are skipped unread.
  while (pulled_ < y - before_) {
    source_.next();
    ++pulled_;
    placed_ = false;
  }
  while (pulled_ <= y + after_) {
    const float* r = source_.next();
    const auto slot = static_cast<size_t>(pulled_ % count_);
    spans_[slot] = place_row(r, source_.span(), &ring_[slot * w], spans_[slot], w);
    // The row before is still in the ring when the ring holds two.
    repeats_ = placed_ && count_ > 1 && same(pulled_, pulled_ - 1) ? repeats_ + 1 : 1;
    placed_ = true;
    ++pulled_;
  }
}

bool RowWindow::same(int64_t a, int64_t b) const {
  const Span& sa = span(a);
  const Span& sb = span(b);
  if (sa.lo != sb.lo || sa.hi != sb.hi || !(sa.rest == sb.rest)) return false;
  if (sa.empty()) return true;
  const float* ra = row(a);
  const float* rb = row(b);
  // Compared as bits, many bytes at a time: equal bits give equal results
  // downstream, which is all a repeated row is taken to promise.
  return std::memcmp(ra + sa.lo, rb + sa.lo, (sa.hi - sa.lo) * sizeof(float)) == 0;
}

const float* RowWindow::row(int64_t k) const {
  if (k < 0) return above_.data();
  return &ring_[static_cast<size_t>(k % count_) * source_.width()];
}

const Span& RowWindow::span(int64_t k) const {
  if (k < 0) return above_span_;
  return spans_[static_cast<size_t>(k % count_)];
}

BoxBlur::BoxBlur(PlaneStream& source, int64_t radius)
    : PlaneStream(source.width(), source.height(), source.outside()),
      radius_(std::max<int64_t>(radius, 0)),
      window_(source, radius_ + 1, radius_),
      sums_(source.width()),
      column_(source.width() + 2 * static_cast<size_t>(radius_)) {}

Span BoxBlur::produce(int64_t y, float* row) {
  window_.centre(y);
  // A row entering the window that equals the one leaving it leaves the
  // column sums, and so the whole row, as they were: shapes with straight
  // sides repeat their rows for long stretches.
  if (y > 0 && window_.same(y + radius_, y - radius_ - 1)) return last_;
  last_ = produce_new(y, row);
  return last_;
}

Span BoxBlur::produce_new(int64_t y, float* row) {
  const size_t w = width();
  const auto r = static_cast<size_t>(radius_);
  const float o = outside();
  if (y == 0) {
    std::fill(sums_.begin(), sums_.end(), 0.0);
    for (int64_t k = -radius_; k <= radius_; ++k) {
      const float* s = window_.row(k);
      for (size_t x = 0; x < w; ++x) sums_[x] += s[x];
    }
  } else {
    // Only the columns where the entering or the leaving row varies change.
    size_t lo = w;
    size_t hi = 0;
    widen(lo, hi, window_.span(y + radius_), o, w);
    widen(lo, hi, window_.span(y - radius_ - 1), o, w);
    const float* in = window_.row(y + radius_);
    const float* out = window_.row(y - radius_ - 1);
    double* sums = sums_.data();
    size_t x = lo;
    // Blocks of a fixed size, which the compiler vectorises, then pixels.
    constexpr size_t kBlock = 8;
    for (; x + kBlock <= hi; x += kBlock) {
      for (size_t k = 0; k < kBlock; ++k) sums[x + k] += static_cast<double>(in[x + k]) - out[x + k];
    }
    for (; x < hi; ++x) sums[x] += static_cast<double>(in[x]) - out[x];
  }
  // The columns whose sums may differ from the outside's: where any row of
  // the window varies.
  size_t lo = w;
  size_t hi = 0;
  for (int64_t k = y - radius_; k <= y + radius_; ++k) widen(lo, hi, window_.span(k), o, w);
  if (lo >= hi) return Span{0, 0, o};
  const double span = static_cast<double>(2 * r + 1);
  // The output varies r columns further either side.
  const size_t olo = lo > r ? lo - r : 0;
  const size_t ohi = std::min(w, hi + r);
  // Column averages; column c is column_[c + r], the outside beyond the box.
  float* column = column_.data() + r;
  const auto first = static_cast<ptrdiff_t>(olo) - static_cast<ptrdiff_t>(r);
  std::fill(column + first, column + static_cast<ptrdiff_t>(lo), o);
  std::fill(column + hi, column + ohi + r, o);
  const double* sums = sums_.data();
  const double inverse = 1 / span;
  {
    size_t x = lo;
    constexpr size_t kBlock = 8;
    for (; x + kBlock <= hi; x += kBlock) {
      for (size_t k = 0; k < kBlock; ++k) column[x + k] = static_cast<float>(sums[x + k] * inverse);
    }
    for (; x < hi; ++x) column[x] = static_cast<float>(sums[x] * inverse);
  }
  double run = 0;
  for (ptrdiff_t k = first; k <= first + static_cast<ptrdiff_t>(2 * r); ++k) run += column[k];
  const float* ahead = column + r + 1;  // ahead[x]: column x + r + 1
  const float* behind = column + first - static_cast<ptrdiff_t>(olo);  // behind[x]: x - r
  for (size_t x = olo; x + 1 < ohi; ++x) {
    row[x] = static_cast<float>(unit(run * inverse));
    run += static_cast<double>(ahead[x]) - behind[x];
  }
  row[ohi - 1] = static_cast<float>(unit(run * inverse));
  return Span{olo, ohi, o};
}

Shift::Shift(PlaneStream& source, int64_t dx, int64_t dy)
    : PlaneStream(source.width(), source.height(), source.outside()),
      source_(source),
      dx_(dx),
      dy_(dy) {}

Span Shift::produce(int64_t y, float* row) {
  const auto w = static_cast<int64_t>(width());
  if (!skipped_) {
    for (int64_t k = 0; k < -dy_; ++k) source_.next();
    skipped_ = true;
  }
  if (y < dy_) return Span{0, 0, outside()};
  const float* s = source_.next();
  const Span in = source_.span();
  if (in.rest != outside()) {
    for (int64_t x = 0; x < w; ++x) {
      const int64_t from = x - dx_;
      row[x] = from >= 0 && from < w ? s[from] : outside();
    }
    return Span{0, width(), outside()};
  }
  if (in.empty()) return Span{0, 0, outside()};
  const int64_t lo = std::clamp(static_cast<int64_t>(in.lo) + dx_, int64_t{0}, w);
  const int64_t hi = std::clamp(static_cast<int64_t>(in.hi) + dx_, int64_t{0}, w);
  if (lo >= hi) return Span{0, 0, outside()};
  std::copy(s + (lo - dx_), s + (hi - dx_), row + lo);
  return Span{static_cast<size_t>(lo), static_cast<size_t>(hi), outside()};
}

Distance::Distance(PlaneStream& source, int64_t reach, bool invert)
    : PlaneStream(source.width(), source.height(), 0.0F),
      reach_(std::max<int64_t>(reach, 0)),
      invert_(invert),
      outside_target_((source.outside() >= 0.5F) != invert),
      source_outside_(source.outside()),
      window_(source, reach_ + 1, reach_),
      last_(source.width(), outside_target_ ? -1 : std::numeric_limits<int64_t>::min() / 4),
      next_(source.width(), -1),
      scan_(source.width(), 0),
      f_(source.width() + 2),
      pos_(source.width() + 2),
      hull_(source.width() + 2),
      bounds_(source.width() + 3) {}

Span Distance::produce(int64_t y, float* row) {
  window_.centre(y);
  // With every row from y - reach - 2 to y + reach the same, the row is
  // the last one again; only the targets' last rows move on to this one.
  if (y > 0 && window_.repeats() >= 2 * reach_ + 3) {
    const float* same = window_.row(y);
    for (size_t x = prev_lo_; x < prev_hi_; ++x) {
      if (target(same[x])) last_[x] = y;
    }
    return last_span_;
  }
  last_span_ = produce_new(y, row);
  return last_span_;
}

Span Distance::produce_new(int64_t y, float* row) {
  const size_t w = width();
  const double cap = static_cast<double>(reach_ + 1);
  const double inf = std::numeric_limits<double>::infinity();
  const float* here = window_.row(y);
  // Columns away from every varying part of the rows within reach above
  // and below hold only the outside's value: without a target when the
  // outside is none (the row is the cap there), targets themselves when it
  // is one (the row is 0 there). Only the columns between are worked on.
  size_t ulo = w;
  size_t uhi = 0;
  for (int64_t k = y - reach_ - 1; k <= y + reach_; ++k) {
    widen(ulo, uhi, window_.span(k), source_outside_, w);
  }
  if (ulo >= uhi) ulo = uhi = 0;
  const float rest = outside_target_ ? 0.0F : static_cast<float>(cap);
  if (outside_target_) {
    // A column that rejoins the worked ones was a target on the row above.
    for (size_t x = ulo; x < uhi; ++x) {
      if (x < prev_lo_ || x >= prev_hi_) last_[x] = y - 1;
    }
  }
  prev_lo_ = ulo;
  prev_hi_ = uhi;
  if (ulo >= uhi) return Span{0, 0, rest};
  // Per column: the squared distance to the nearest target in the column,
  // looking up (tracked as rows pass) and down (scanned ahead once).
  size_t m = 0;
  if (outside_target_) {
    // The nearest of the targets to the left: the column just outside the
    // worked ones, or the outside beyond the box.
    pos_[m] = static_cast<double>(ulo) - 1;
    f_[m++] = 0;
  }
  size_t run = 0;  // targets on this row in a row, ending at x - 1
  for (size_t x = ulo; x < uhi; ++x) {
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
    if (best == 0 && run >= 2) {
      // Inside a run of targets only its ends count: the pixels between
      // are 0 (set below) and farther from everything else than an end.
      pos_[m - 1] = static_cast<double>(x);
      ++run;
    } else if (best < inf) {
      pos_[m] = static_cast<double>(x);
      f_[m++] = best;
      run = best == 0 ? run + 1 : 0;
    } else {
      run = 0;
    }
  }
  if (outside_target_) {
    pos_[m] = static_cast<double>(uhi);
    f_[m++] = 0;
  }
  if (m == 0) return Span{0, 0, rest};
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
  // Without targets outside, the distance reaches the cap a cap's width
  // beyond the worked columns; with them, it is 0 outside them.
  const auto c = static_cast<size_t>(reach_ + 1);
  const size_t olo = outside_target_ ? ulo : (ulo > c ? ulo - c : 0);
  const size_t ohi = outside_target_ ? uhi : std::min(w, uhi + c);
  size_t j = 0;
  const double cap2 = cap * cap;
  const auto capf = static_cast<float>(cap);
  for (size_t x = olo; x < ohi; ++x) {
    const auto fx = static_cast<double>(x);
    while (bounds_[j + 1] < fx) ++j;
    if (x >= ulo && x < uhi && target(here[x])) {
      row[x] = 0;
      continue;
    }
    const double d = fx - pos_[hull_[j]];
    const double v = d * d + f_[hull_[j]];
    row[x] = v >= cap2 ? capf : static_cast<float>(std::min(std::sqrt(v), cap));
  }
  return Span{olo, ohi, rest};
}

MapStream::MapStream(PlaneStream& a, PlaneStream* b, float outside, Fn fn)
    : PlaneStream(a.width(), a.height(), outside), a_(a), b_(b), fn_(std::move(fn)) {}

Span MapStream::produce(int64_t, float* row) {
  const float* a = a_.next();
  const float* b = b_ != nullptr ? b_->next() : nullptr;
  const Span sa = a_.span();
  const Span sb = b_ != nullptr ? b_->span() : Span{0, 0, 0.0F};
  // The function is per pixel: where its inputs hold their rests, so does
  // its output.
  float rest = 0;
  fn_(&sa.rest, b != nullptr ? &sb.rest : nullptr, &rest, 1);
  const size_t w = width();
  size_t lo = w;
  size_t hi = 0;
  widen(lo, hi, sa, sa.rest, w);
  if (b != nullptr) widen(lo, hi, sb, sb.rest, w);
  if (lo >= hi) return Span{0, 0, rest};
  fn_(a + lo, b != nullptr ? b + lo : nullptr, row + lo, hi - lo);
  return Span{lo, hi, rest};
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
