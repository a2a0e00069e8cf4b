// The streamed planes behind the layer effects: each stage works only over
// the span where its input rows vary, and passes over rows its window shows
// unchanged, and must give what it gives over whole rows, which is checked
// here against sums and distances worked out pixel by pixel, on round shapes
// and on straight-sided blocks whose rows repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/draw/blur.h"

namespace psdsplit::draw {
namespace {

constexpr size_t kWidth = 48;
constexpr int64_t kHeight = 36;

using Plane = std::vector<std::vector<float>>;

// A disc, a bar touching the right edge, a lone pixel and a soft ramp over
// `outside`: rows that are empty, narrow, wide and at the box's edges.
Plane sample(float outside) {
  Plane p(kHeight, std::vector<float>(kWidth, outside));
  const float in = 1.0F - outside;
  for (int64_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      const double dx = static_cast<double>(x) - 14;
      const double dy = static_cast<double>(y) - 12;
      if (dx * dx + dy * dy <= 36) p[y][x] = in;
      if (y >= 20 && y < 24 && x >= 30) p[y][x] = in;
      if (y >= 28 && y < 33 && x >= 5 && x < 17) {
        p[y][x] = outside + (in - outside) * static_cast<float>(x - 5) / 12.0F;
      }
    }
  }
  p[3][40] = in;
  return p;
}

// Straight-sided blocks over `outside`: a tall one from near the top to
// near the bottom, one touching the left edge and a hole in the tall one,
// so that many rows in a row are the same, then change.
Plane blocks(float outside) {
  Plane p(kHeight, std::vector<float>(kWidth, outside));
  const float in = 1.0F - outside;
  for (int64_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      if (y >= 2 && y < 33 && x >= 20 && x < 31) p[y][x] = in;
      if (y >= 14 && y < 18 && x >= 24 && x < 27) p[y][x] = outside;
      if (y >= 8 && y < 27 && x < 6) p[y][x] = 0.5F * (in + outside);
    }
  }
  return p;
}

// Rows of a plane, reporting either the tightest span or the whole row.
class TableStream final : public PlaneStream {
 public:
  TableStream(const Plane& plane, float outside, bool narrow)
      : PlaneStream(kWidth, kHeight, outside), plane_(plane), narrow_(narrow) {}

 protected:
  Span produce(int64_t y, float* row) override {
    const auto& r = plane_[static_cast<size_t>(y)];
    std::copy(r.begin(), r.end(), row);
    if (!narrow_) return Span{0, kWidth, outside()};
    size_t lo = 0;
    size_t hi = kWidth;
    while (lo < hi && r[lo] == outside()) ++lo;
    while (hi > lo && r[hi - 1] == outside()) --hi;
    return Span{lo, hi, outside()};
  }

 private:
  const Plane& plane_;
  bool narrow_;
};

// Every row of a stream (and two beyond its height), checking that the
// columns outside each row's span hold its rest.
Plane drain(PlaneStream& s) {
  Plane out;
  for (int64_t y = 0; y < kHeight + 2; ++y) {
    const float* r = s.next();
    const Span sp = s.span();
    for (size_t x = 0; x < kWidth; ++x) {
      if (x < sp.lo || x >= sp.hi) {
        EXPECT_EQ(r[x], sp.rest) << "row " << y << " column " << x << " outside its span";
      }
    }
    out.emplace_back(r, r + kWidth);
  }
  return out;
}

float at(const Plane& p, int64_t x, int64_t y, float outside) {
  if (x < 0 || y < 0 || x >= static_cast<int64_t>(kWidth) || y >= kHeight) return outside;
  return p[static_cast<size_t>(y)][static_cast<size_t>(x)];
}

Plane box_blur_by_pixel(const Plane& p, int64_t r, float outside) {
  Plane out(kHeight + 2, std::vector<float>(kWidth, outside));
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < static_cast<int64_t>(kWidth); ++x) {
      double sum = 0;
      for (int64_t v = -r; v <= r; ++v) {
        for (int64_t u = -r; u <= r; ++u) sum += at(p, x + u, y + v, outside);
      }
      out[y][x] = static_cast<float>(std::clamp(sum / double((2 * r + 1) * (2 * r + 1)), 0.0, 1.0));
    }
  }
  return out;
}

// Distance between pixel centres to the nearest target (>= 0.5, or < 0.5
// inverted); the pixels just beyond the box count as the outside.
Plane distance_by_pixel(const Plane& p, int64_t reach, bool invert, float outside) {
  const double cap = static_cast<double>(reach + 1);
  Plane out(kHeight + 2, std::vector<float>(kWidth, 0.0F));
  const auto w = static_cast<int64_t>(kWidth);
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      double best = cap;
      for (int64_t v = -1; v <= kHeight; ++v) {
        for (int64_t u = -1; u <= w; ++u) {
          if ((at(p, u, v, outside) >= 0.5F) == invert) continue;
          best = std::min(best, std::hypot(double(u - x), double(v - y)));
        }
      }
      out[y][x] = static_cast<float>(best);
    }
  }
  return out;
}

void expect_near(const Plane& got, const Plane& want, double tolerance, const std::string& what) {
  for (size_t y = 0; y < want.size(); ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      ASSERT_NEAR(got[y][x], want[y][x], tolerance) << what << " at " << x << "," << y;
    }
  }
}

struct Case {
  std::string name;
  float outside;
  // Builds the stage under test on `source`, keeping what it makes in `owner`.
  std::function<PlaneStream&(PlaneStream&, std::vector<std::unique_ptr<PlaneStream>>&)> stage;
  // The result worked out pixel by pixel, or empty to compare only the
  // narrow and whole-row runs.
  std::function<Plane(const Plane&)> by_pixel;
};

template <typename T, typename... A>
PlaneStream& make(std::vector<std::unique_ptr<PlaneStream>>& owner, A&&... a) {
  owner.push_back(std::make_unique<T>(std::forward<A>(a)...));
  return *owner.back();
}

std::vector<Case> cases() {
  std::vector<Case> c;
  for (const float outside : {0.0F, 1.0F}) {
    const std::string o = outside == 0 ? " over 0" : " over 1";
    c.push_back({"box blur r2" + o, outside,
                 [](PlaneStream& s, auto& owner) -> PlaneStream& { return make<BoxBlur>(owner, s, 2); },
                 [outside](const Plane& p) { return box_blur_by_pixel(p, 2, outside); }});
    c.push_back({"three box blurs" + o, outside,
                 [](PlaneStream& s, auto& owner) -> PlaneStream& { return gaussian_like(s, 7, owner); },
                 {}});
    for (const bool invert : {false, true}) {
      for (const int64_t reach : {0, 3}) {
        c.push_back({"distance " + std::to_string(reach) + (invert ? " inverted" : "") + o, outside,
                     [invert, reach](PlaneStream& s, auto& owner) -> PlaneStream& {
                       return make<Distance>(owner, s, reach, invert);
                     },
                     [outside, invert, reach](const Plane& p) {
                       return distance_by_pixel(p, reach, invert, outside);
                     }});
      }
    }
    c.push_back({"shift right and up, then blur" + o, outside,
                 [](PlaneStream& s, auto& owner) -> PlaneStream& {
                   return make<BoxBlur>(owner, make<Shift>(owner, s, 5, -3), 1);
                 },
                 {}});
    c.push_back({"shift left and down, difference of blurs" + o, outside,
                 [](PlaneStream& s, auto& owner) -> PlaneStream& {
                   auto& a = make<BoxBlur>(owner, make<Shift>(owner, s, -7, 4), 2);
                   return make<MapStream>(owner, a, nullptr, 0.0F,
                                          [](const float* p, const float*, float* out, size_t n) {
                                            for (size_t i = 0; i < n; ++i) out[i] = 1.0F - p[i];
                                          });
                 },
                 {}});
  }
  return c;
}

TEST(BlurStages, NarrowSpansGiveWhatWholeRowsGive) {
  for (const Case& c : cases()) {
    for (const bool straight : {false, true}) {
      const std::string name = c.name + (straight ? " on blocks" : " on shapes");
      SCOPED_TRACE(name);
      const Plane p = straight ? blocks(c.outside) : sample(c.outside);
      Plane results[2];
      for (const bool narrow : {false, true}) {
        std::vector<std::unique_ptr<PlaneStream>> owner;
        auto& source = make<TableStream>(owner, p, c.outside, narrow);
        results[narrow] = drain(c.stage(source, owner));
      }
      expect_near(results[1], results[0], 1e-6, name + " narrow against whole rows");
      if (c.by_pixel) expect_near(results[1], c.by_pixel(p), 1e-5, name + " against pixel by pixel");
    }
  }
}

}  // namespace
}  // namespace psdsplit::draw
