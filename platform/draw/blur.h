#pragma once
// Planes of floats streamed a row at a time, and the operations the layer
// effects build from them: box blurs (three of them approximate
// Photoshop's Gaussian), shifts, and Euclidean distances for spread, choke,
// strokes and chisel bevels. Each stage holds only the rows its own reach
// needs, and costs O(1) a pixel whatever its radius.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace psdsplit::draw {

// Where a row may hold anything but one value: columns lo .. hi - 1 may
// differ from `rest`, every other column holds it. Layers are mostly empty
// around their shapes, and each stage only works where its input varies.
struct Span {
  size_t lo = 0;
  size_t hi = 0;
  float rest = 0;
  bool empty() const { return hi <= lo; }
};

// One float plane over a box, produced a row at a time from the top. Rows
// below the box's height, and columns beyond its width, hold outside().
class PlaneStream {
 public:
  PlaneStream(size_t width, int64_t height, float outside);
  PlaneStream(const PlaneStream&) = delete;
  PlaneStream& operator=(const PlaneStream&) = delete;
  virtual ~PlaneStream() = default;

  size_t width() const { return width_; }
  int64_t height() const { return height_; }
  float outside() const { return outside_; }
  // The next row (0, 1, 2 ...), whole, valid until the next call.
  const float* next();
  // Where the row last returned by next() varies.
  const Span& span() const { return span_; }

 protected:
  // Row y (0 <= y < height) of width() floats: writes columns lo .. hi - 1
  // of the span it returns (and may leave the others as they were; the
  // stream sets them to its rest). A span over the whole row is always
  // right.
  virtual Span produce(int64_t y, float* row) = 0;

 private:
  size_t width_;
  int64_t height_;
  float outside_;
  int64_t y_ = 0;
  std::vector<float> row_;
  Span span_;
  Span held_;  // where row_ may differ from held_.rest
};

// Copies a row of `width` floats whose span is `from` into `to`, which
// may differ from held.rest only over `held`; only the columns that change
// are written. Returns what `to` now holds.
Span place_row(const float* from, const Span& from_span, float* to, const Span& held,
               size_t width);

// Rows y - before .. y + after of a stream, kept in a ring. Rows above the
// stream's top read as its outside value.
class RowWindow {
 public:
  RowWindow(PlaneStream& source, int64_t before, int64_t after);
  // Moves the window forwards so that it holds rows y - before .. y + after.
  void centre(int64_t y);
  const float* row(int64_t k) const;
  const Span& span(int64_t k) const;
  // Whether rows a and b, both held, hold the same values.
  bool same(int64_t a, int64_t b) const;
  // How many rows in a row, ending with the last one held (y + after),
  // hold the same values.
  int64_t repeats() const { return repeats_; }

 private:
  PlaneStream& source_;
  int64_t before_;
  int64_t after_;
  int64_t count_;
  int64_t pulled_ = 0;  // rows taken from the source so far
  std::vector<float> ring_;
  std::vector<Span> spans_;  // per ring slot
  std::vector<float> above_;
  Span above_span_;
  int64_t repeats_ = 0;
  bool placed_ = false;  // the last row pulled is in the ring
};

// One pass of a box blur of radius r (a window 2r + 1 wide) in both
// directions, with running sums.
class BoxBlur final : public PlaneStream {
 public:
  BoxBlur(PlaneStream& source, int64_t radius);

 protected:
  Span produce(int64_t y, float* row) override;

 private:
  Span produce_new(int64_t y, float* row);

  int64_t radius_;
  RowWindow window_;
  std::vector<double> sums_;
  std::vector<float> column_;
  Span last_;  // what the last row returned
};

// The source moved by (dx, dy) pixels without holding any rows: a move
// down delays the source, a move up skips its first rows.
class Shift final : public PlaneStream {
 public:
  Shift(PlaneStream& source, int64_t dx, int64_t dy);

 protected:
  Span produce(int64_t y, float* row) override;

 private:
  PlaneStream& source_;
  int64_t dx_;
  int64_t dy_;
  bool skipped_ = false;
};

// The distance in pixels from each pixel's centre to the centre of the
// nearest target pixel (value >= 0.5, or < 0.5 when inverted), exact
// Euclidean, capped at `reach` + 1. Holds `reach` rows ahead and
// `reach` + 1 behind.
class Distance final : public PlaneStream {
 public:
  Distance(PlaneStream& source, int64_t reach, bool invert);

 protected:
  Span produce(int64_t y, float* row) override;

 private:
  bool target(float v) const { return (v >= 0.5F) != invert_; }
  Span produce_new(int64_t y, float* row);

  int64_t reach_;
  bool invert_;
  bool outside_target_;
  float source_outside_;
  RowWindow window_;
  std::vector<int64_t> last_;  // nearest target row at or above, per column
  std::vector<int64_t> next_;  // nearest target row at or below
  std::vector<int64_t> scan_;  // first row not yet looked at below
  std::vector<double> f_;
  std::vector<double> pos_;
  std::vector<size_t> hull_;
  std::vector<double> bounds_;
  // The columns worked on for the previous row.
  size_t prev_lo_ = 0;
  size_t prev_hi_ = 0;
  Span last_span_;  // what the last row returned
};

// A per-pixel function of one or two streams.
class MapStream final : public PlaneStream {
 public:
  // out[0..n) from a's row and b's (nullptr without b).
  using Fn = std::function<void(const float* a, const float* b, float* out, size_t n)>;
  MapStream(PlaneStream& a, PlaneStream* b, float outside, Fn fn);

 protected:
  Span produce(int64_t y, float* row) override;

 private:
  PlaneStream& a_;
  PlaneStream* b_;
  Fn fn_;
};

// Three box blurs of radii summing to `size` (rounded): a Gaussian-like
// blur whose reach is `size` pixels. Stages are kept in `owner`; returns
// the last, or `source` itself when size rounds to 0.
PlaneStream& gaussian_like(PlaneStream& source, double size,
                           std::vector<std::unique_ptr<PlaneStream>>& owner);

}  // namespace psdsplit::draw
