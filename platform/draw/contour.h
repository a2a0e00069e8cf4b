#pragma once
// A contour (the transfer curve of shadows, glows, satin and bevels) as a
// lookup table.
#include <array>

#include "platform/draw/style.h"

namespace psdsplit::draw {

class ContourTable {
 public:
  // Smooth points are joined by a natural cubic spline, as Photoshop's
  // curves are; a segment that ends at a corner point is straight. No
  // points (or one) gives the identity.
  explicit ContourTable(const Contour& contour);
  // The curve at v (0..1), 0..1.
  float operator()(float v) const {
    if (!(v > 0)) return table_[0];
    if (v >= 1) return table_[kSize - 1];
    const float p = v * (kSize - 1);
    const auto i = static_cast<int>(p);
    const float f = p - static_cast<float>(i);
    return table_[i] + (table_[i + 1] - table_[i]) * f;
  }
  bool identity() const { return identity_; }

  static constexpr int kSize = 1024;

 private:
  std::array<float, kSize> table_{};
  bool identity_ = true;
};

}  // namespace psdsplit::draw
