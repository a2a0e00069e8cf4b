/*
 * Turns a contour's points into an evenly spaced table that lookups interpolate. Points are
 * filtered, sorted and merged, a tridiagonal solve finds the curvature at each, and one rising
 * sweep samples the segments. The merge must precede the solve, which divides by the gaps between
 * neighbours.
 */
#include "platform/draw/contour.h"

#include <algorithm>
#include <vector>

namespace psdsplit::draw {

ContourTable::ContourTable(const Contour& contour) {
  std::vector<ContourPoint> p;
  for (const ContourPoint& c : contour.points) {
    if (c.x >= 0 && c.x <= 255 && c.y >= -1 && c.y <= 256) p.push_back(c);
  }
  // Stable, so that points sharing an x keep their list order for the merge below.
  std::stable_sort(p.begin(), p.end(),
                   [](const ContourPoint& a, const ContourPoint& b) { return a.x < b.x; });
  // Points on the same x: the last one wins.
  std::vector<ContourPoint> q;
  for (const ContourPoint& c : p) {
    if (!q.empty() && c.x - q.back().x < 1e-6) q.back() = c;
    else q.push_back(c);
  }
  const bool straight_identity =
      q.size() == 2 && q[0].x == 0 && q[0].y == 0 && q[1].x == 255 && q[1].y == 255;
  // identity_ stays true here, but the table is still filled because lookups never check the flag.
  if (q.size() < 2 || straight_identity) {
    for (int i = 0; i < kSize; ++i) table_[i] = static_cast<float>(i) / (kSize - 1);
    return;
  }
  identity_ = false;
  const size_t n = q.size();
  // Second derivatives of the natural spline through every point.
  std::vector<double> m(n, 0.0);
  if (n > 2) {
    std::vector<double> c(n, 0.0);
    std::vector<double> d(n, 0.0);
    for (size_t i = 1; i + 1 < n; ++i) {
      const double h0 = q[i].x - q[i - 1].x;
      const double h1 = q[i + 1].x - q[i].x;
      const double a = h0;
      const double b = 2 * (h0 + h1);
      const double cc = h1;
      // For (0,0), (100,200), (200,0): r = -24, denom = 400, so m[1] = -0.06, and the curve at x =
      // 50 is 137.5 where the chord gives 100.
      const double r = 6 * ((q[i + 1].y - q[i].y) / h1 - (q[i].y - q[i - 1].y) / h0);
      const double denom = b - a * c[i - 1];
      c[i] = cc / denom;
      d[i] = (r - a * d[i - 1]) / denom;
    }
    for (size_t i = n - 2; i >= 1; --i) {
      m[i] = d[i] - c[i] * m[i + 1];
      if (i == 1) break;
    }
  }
  size_t seg = 0;
  for (int i = 0; i < kSize; ++i) {
    const double x = 255.0 * i / (kSize - 1);
    double y = 0;
    if (x <= q.front().x) {
      y = q.front().y;
    } else if (x >= q.back().x) {
      y = q.back().y;
    } else {
      while (seg + 2 < n && x > q[seg + 1].x) ++seg;
      const ContourPoint& a = q[seg];
      const ContourPoint& b = q[seg + 1];
      const double h = b.x - a.x;
      const double t = (x - a.x) / h;
      // Corners took part in the solve all the same, so they still influence smooth segments
      // elsewhere.
      if (a.corner || b.corner) {
        y = a.y + (b.y - a.y) * t;
      } else {
        const double u = 1 - t;
        y = u * a.y + t * b.y + ((u * u * u - u) * m[seg] + (t * t * t - t) * m[seg + 1]) * h * h / 6;
      }
    }
    // The spline can overshoot its points, hence the clamp.
    table_[i] = static_cast<float>(std::clamp(y / 255.0, 0.0, 1.0));
  }
}

}  // namespace psdsplit::draw
