#include "platform/reader/psd_masks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <utility>

#include "platform/error.h"
#include "platform/reader/psd_channels.h"

namespace psdsplit {

namespace {

// A mask or transparency sample as 0..1. 32-bit samples are linear floats,
// clamped; NaN counts as 0.
float unit_sample(const uint8_t* row, size_t x, unsigned depth) {
  switch (depth) {
    case 1:
      return ((row[x / 8] >> (7 - x % 8)) & 1U) != 0 ? 0.0F : 1.0F;
    case 8:
      return row[x] / 255.0F;
    case 16:
      return static_cast<float>((uint32_t{row[2 * x]} << 8) | row[2 * x + 1]) / 65535.0F;
    default: {
      const uint32_t bits = (uint32_t{row[4 * x]} << 24) | (uint32_t{row[4 * x + 1]} << 16) |
                            (uint32_t{row[4 * x + 2]} << 8) | row[4 * x + 3];
      float f = 0.0F;
      std::memcpy(&f, &bits, sizeof f);
      if (!(f > 0.0F)) return 0.0F;
      return std::min(f, 1.0F);
    }
  }
}

// The most bytes of user-mask rows kept between a feather's readers when
// they share one decoder.
constexpr uint64_t kSharedWindowLimit = 16 * 1024 * 1024;

// Rows of one factor over columns [left, left + width), one call per row,
// from a given first row down.
class RowGen {
 public:
  virtual ~RowGen() = default;
  virtual const float* next() = 0;
  // Whether every value of the row next() last gave is the same: a row
  // beyond a mask's box or a path's reach. Blurs pass over such rows
  // without working through them (a wide feather's margin is mostly
  // these).
  bool uniform() const { return uniform_; }

 protected:
  bool uniform_ = false;
};

using GenFactory = std::function<std::unique_ptr<RowGen>(int64_t left, uint32_t width,
                                                         int64_t top)>;

// Density lowers what the mask hides: 1 - density * (1 - value).
void apply_density(std::vector<float>& row, uint8_t density) {
  if (density == 255) return;
  const float d = density / 255.0F;
  for (float& v : row) v = 1.0F - d * (1.0F - v);
}

// One decoder of a user mask shared by the readers a feather runs over it
// (eight of them, at rows up to a few blur radii apart). Each of those
// opening its own decoder would inflate a ZIP mask eight times over; here
// it is decoded once, and the rows between the rearmost reader and the
// foremost are kept.
class SharedMaskRows {
 public:
  SharedMaskRows(const PixelSource& pixels, const UserMask& mask)
      : rows_(pixels.source, *mask.channel, static_cast<uint32_t>(mask.record.box.width()),
              static_cast<uint32_t>(mask.record.box.height()), pixels.header.depth,
              pixels.header.psb()) {}

  // A reader whose first row (of the mask) will be `first`.
  size_t join(int64_t first) {
    positions_.push_back(std::max<int64_t>(first, 0));
    return positions_.size() - 1;
  }
  void leave(size_t reader) {
    positions_[reader] = kDone;
    trim();
  }

  // Row `k` of the mask; a reader asks for its rows in order.
  const uint8_t* row(size_t reader, int64_t k) {
    positions_[reader] = k;
    const int64_t lowest = trim();
    while (decoded_ <= k) {
      const uint8_t* in = rows_.next();
      if (decoded_++ < lowest) {
        ++first_;  // no reader will come back for it
      } else {
        kept_.emplace_back(in, in + rows_.row_bytes());
      }
    }
    return kept_[static_cast<size_t>(k - first_)].data();
  }

 private:
  static constexpr int64_t kDone = INT64_MAX;
  // kept_ holds rows [first_, decoded_); drops those every reader is past.
  int64_t trim() {
    const int64_t lowest = *std::min_element(positions_.begin(), positions_.end());
    while (!kept_.empty() && first_ < lowest) {
      kept_.pop_front();
      ++first_;
    }
    return lowest;
  }

  ChannelRows rows_;
  std::deque<std::vector<uint8_t>> kept_;
  int64_t first_ = 0;
  int64_t decoded_ = 0;
  std::vector<int64_t> positions_;
};

class UserMaskRows final : public RowGen {
 public:
  UserMaskRows(const UserMaskRows&) = delete;
  UserMaskRows& operator=(const UserMaskRows&) = delete;
  ~UserMaskRows() override {
    if (shared_) shared_->leave(reader_);
  }
  UserMaskRows(const PixelSource& pixels, const UserMask& mask, uint8_t density, int64_t left,
               uint32_t width, int64_t top, std::shared_ptr<SharedMaskRows> shared)
      : mask_(mask), density_(density), depth_(pixels.header.depth), left_(left), y_(top),
        row_(width), shared_(std::move(shared)) {
    if (shared_) {
      reader_ = shared_->join(top - mask.top);
    } else if (!mask.record.box.empty()) {
      rows_ = std::make_unique<ChannelRows>(
          pixels.source, *mask.channel, static_cast<uint32_t>(mask.record.box.width()),
          static_cast<uint32_t>(mask.record.box.height()), depth_, pixels.header.psb());
    }
  }

  const float* next() override {
    const int64_t y = y_++;
    const float outside = mask_.record.default_colour / 255.0F;
    const int64_t from = std::max(left_, mask_.left);
    const int64_t to = std::min<int64_t>(left_ + static_cast<int64_t>(row_.size()), mask_.right);
    const bool mask_row = (rows_ || shared_) && y >= mask_.top && y < mask_.bottom;
    if (mask_row) {
      // Read in order whether or not this reader's columns reach the
      // mask: the rows shared with other readers go once all are past.
      if (shared_) {
        current_ = shared_->row(reader_, y - mask_.top);
      }
      if (rows_ && next_row_ <= y - mask_.top) {
        rows_->skip(static_cast<uint64_t>(y - mask_.top - next_row_));
        current_ = rows_->next();
        next_row_ = y - mask_.top + 1;
      }
    }
    const bool inside = mask_row && from < to;
    // A row of the default colour after another: the row is as it was.
    if (!inside && uniform_) return row_.data();
    uniform_ = !inside;
    std::fill(row_.begin(), row_.end(), outside);
    if (inside) {
      for (int64_t x = from; x < to; ++x) {
        row_[static_cast<size_t>(x - left_)] =
            unit_sample(current_, static_cast<size_t>(x - mask_.left), depth_);
      }
    }
    apply_density(row_, density_);
    return row_.data();
  }

 private:
  UserMask mask_;
  uint8_t density_;
  unsigned depth_;
  int64_t left_;
  int64_t y_;
  std::vector<float> row_;
  std::unique_ptr<ChannelRows> rows_;
  int64_t next_row_ = 0;
  const uint8_t* current_ = nullptr;
  std::shared_ptr<SharedMaskRows> shared_;
  size_t reader_ = 0;
};

// --- Vector masks ---------------------------------------------------------

struct Edge {
  double x_top, y_top, x_bottom, y_bottom;
  float direction;  // +1 drawn downwards, -1 upwards
};

struct Shape {
  int operation = path_op::kUnion;
  std::vector<Edge> edges;  // by y_top
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct Outline {
  std::vector<Shape> shapes;
  bool invert = false;
  bool starts_filled = false;
  uint8_t density = 255;
};

void add_edge(Shape& shape, double x0, double y0, double x1, double y1) {
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
  if (y0 == y1) return;  // horizontal edges cover nothing
  if (y0 < y1) {
    shape.edges.push_back({x0, y0, x1, y1, 1.0F});
  } else {
    shape.edges.push_back({x1, y1, x0, y0, -1.0F});
  }
}

// A cubic from (x0,y0) to (x3,y3) as straight pieces no further than a
// hundredth of a pixel from the curve (at most 256 of them). Coverage is
// exact for the pieces, so their gap to the curve shows directly: a tenth
// of a pixel let an opaque stroke show through a faint fill's edge.
void add_cubic(Shape& shape, double x0, double y0, double x1, double y1, double x2, double y2,
               double x3, double y3) {
  const double dd = std::max(std::hypot(x0 - 2 * x1 + x2, y0 - 2 * y1 + y2),
                             std::hypot(x1 - 2 * x2 + x3, y1 - 2 * y2 + y3));
  const double wanted = std::ceil(std::sqrt(6.0 * dd / (8.0 * 0.01)));
  const int n = std::isfinite(wanted) ? static_cast<int>(std::clamp(wanted, 1.0, 256.0)) : 1;
  double px = x0;
  double py = y0;
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    const double u = 1.0 - t;
    const double x = u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3;
    const double y = u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3;
    add_edge(shape, px, py, x, y);
    px = x;
    py = y;
  }
}

Outline make_outline(const VectorMask& mask, uint8_t density) {
  Outline outline;
  outline.invert = mask.invert;
  outline.starts_filled = mask.starts_filled;
  outline.density = density;
  std::vector<Shape> components;
  std::vector<bool> drawn;  // whether a component has a subpath of two knots or more
  for (const SubPath& sub : mask.subpaths) {
    if (sub.operation != path_op::kSameComponent || components.empty()) {
      Shape component;
      component.operation =
          sub.operation == path_op::kSameComponent ? path_op::kUnion : sub.operation;
      components.push_back(std::move(component));
      drawn.push_back(false);
    }
    if (sub.knots.size() < 2) continue;
    drawn.back() = true;
    Shape& shape = components.back();
    const size_t n = sub.knots.size();
    for (size_t i = 0; i < n; ++i) {
      const PathKnot& a = sub.knots[i];
      const PathKnot& b = sub.knots[(i + 1) % n];
      add_cubic(shape, a.x, a.y, a.out_x, a.out_y, b.in_x, b.in_y, b.x, b.y);
    }
  }
  for (size_t c = 0; c < components.size(); ++c) {
    Shape& shape = components[c];
    if (!drawn[c]) continue;
    if (shape.edges.empty()) {
      // A flat shape covers nothing, but intersecting with it still
      // empties the mask.
      if (shape.operation != path_op::kIntersect) continue;
    }
    std::sort(shape.edges.begin(), shape.edges.end(),
              [](const Edge& p, const Edge& q) { return p.y_top < q.y_top; });
    bool first = true;
    for (const Edge& e : shape.edges) {
      const double l = std::min(e.x_top, e.x_bottom);
      const double r = std::max(e.x_top, e.x_bottom);
      shape.left = first ? l : std::min(shape.left, l);
      shape.right = first ? r : std::max(shape.right, r);
      shape.top = first ? e.y_top : std::min(shape.top, e.y_top);
      shape.bottom = first ? e.y_bottom : std::max(shape.bottom, e.y_bottom);
      first = false;
    }
    outline.shapes.push_back(std::move(shape));
  }
  return outline;
}

// Adds a straight piece crossing one pixel row, from x = a to x = b (in
// window columns) over a signed height dy, to the accumulation row: each
// column gets the part of dy whose area lies right of the line within it,
// the next column the rest, so that the running sum along the row is the
// exact covered area.
void accumulate(std::vector<float>& acc, double a, double b, double dy, double width) {
  if (a > b) std::swap(a, b);
  if (b <= 0) {
    acc[0] += static_cast<float>(dy);
    return;
  }
  if (a >= width) return;
  if (b - a < 1e-9) {
    // Straddling the window's left edge, a vertical piece covers all of
    // the first column.
    if (a <= 0) {
      acc[0] += static_cast<float>(dy);
      return;
    }
    const double c = std::floor(a);
    const double f = a - c;
    const size_t i = static_cast<size_t>(c);
    acc[i] += static_cast<float>(dy * (1.0 - f));
    acc[i + 1] += static_cast<float>(dy * f);
    return;
  }
  const double per_x = dy / (b - a);
  if (a < 0) {
    acc[0] += static_cast<float>(per_x * -a);
    a = 0;
  }
  const double end = std::min(b, width);
  while (a < end) {
    const double c = std::floor(a);
    const double stop = std::min(end, c + 1.0);
    const double part = per_x * (stop - a);
    const double mid = (a + stop) / 2.0 - c;
    const size_t i = static_cast<size_t>(c);
    acc[i] += static_cast<float>(part * (1.0 - mid));
    acc[i + 1] += static_cast<float>(part * mid);
    a = stop;
  }
}

class PathRows final : public RowGen {
 public:
  PathRows(std::shared_ptr<const Outline> outline, int64_t left, uint32_t width, int64_t top)
      : outline_(std::move(outline)), left_(left), y_(top), row_(width), acc_(size_t{width} + 2),
        states_(outline_->shapes.size()) {}

  const float* next() override {
    const double y = static_cast<double>(y_++);
    const size_t width = row_.size();
    bool any = false;
    for (size_t s = 0; s < outline_->shapes.size(); ++s) {
      const Shape& shape = outline_->shapes[s];
      State& state = states_[s];
      // Edges enter the active list as the rows reach them and leave once
      // they are passed, so each is visited only on the rows it crosses.
      while (state.next < shape.edges.size() && shape.edges[state.next].y_top < y + 1.0) {
        state.active.push_back(state.next++);
      }
      std::erase_if(state.active,
                    [&](size_t i) { return shape.edges[i].y_bottom <= y; });
      state.touched = !state.active.empty() && shape.right > static_cast<double>(left_) &&
                      shape.left < static_cast<double>(left_) + static_cast<double>(width);
      any = any || state.touched;
    }
    // A row no shape reaches is the same everywhere, and the same as the
    // last such row.
    if (!any && uniform_) return row_.data();
    uniform_ = !any;
    std::fill(row_.begin(), row_.end(), outline_->starts_filled ? 1.0F : 0.0F);
    for (size_t s = 0; s < outline_->shapes.size(); ++s) {
      const Shape& shape = outline_->shapes[s];
      const State& state = states_[s];
      if (!state.touched) {
        if (shape.operation == path_op::kIntersect) std::fill(row_.begin(), row_.end(), 0.0F);
        continue;
      }
      std::fill(acc_.begin(), acc_.end(), 0.0F);
      for (size_t i : state.active) {
        const Edge& e = shape.edges[i];
        const double y0 = std::max(e.y_top, y);
        const double y1 = std::min(e.y_bottom, y + 1.0);
        if (y1 <= y0) continue;
        const double slope = (e.x_bottom - e.x_top) / (e.y_bottom - e.y_top);
        const double x0 = e.x_top + slope * (y0 - e.y_top) - static_cast<double>(left_);
        const double x1 = e.x_top + slope * (y1 - e.y_top) - static_cast<double>(left_);
        accumulate(acc_, x0, x1, (y1 - y0) * e.direction, static_cast<double>(width));
      }
      float sum = 0.0F;
      for (size_t x = 0; x < width; ++x) {
        sum += acc_[x];
        const float c = std::min(1.0F, std::fabs(sum));  // nonzero winding
        float& r = row_[x];
        switch (shape.operation) {
          case path_op::kXor:
            r = r + c - 2.0F * r * c;
            break;
          case path_op::kSubtract:
            r = r * (1.0F - c);
            break;
          case path_op::kIntersect:
            r = r * c;
            break;
          default:
            r = r + c - r * c;
            break;
        }
      }
    }
    if (outline_->invert) {
      for (float& r : row_) r = 1.0F - r;
    }
    apply_density(row_, outline_->density);
    return row_.data();
  }

 private:
  struct State {
    size_t next = 0;
    std::vector<size_t> active;
    bool touched = false;  // this row
  };
  std::shared_ptr<const Outline> outline_;
  int64_t left_;
  int64_t y_;
  std::vector<float> row_;
  std::vector<float> acc_;
  std::vector<State> states_;
};

// --- Feather --------------------------------------------------------------

// Three box blurs in a row come close to a Gaussian; these are their
// radii for a given standard deviation.
std::vector<uint32_t> box_radii(double sigma) {
  const int n = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m_ideal =
      (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) / (-4.0 * lower - 4.0);
  const int m = static_cast<int>(std::lround(m_ideal));
  std::vector<uint32_t> radii;
  for (int i = 0; i < n; ++i) radii.push_back(static_cast<uint32_t>(((i < m ? lower : upper) - 1) / 2));
  return radii;
}

// The unblurred rows widened by `margin` on each side, blurred along the
// row by each radius in turn, each pass narrowing the row by its radius.
class HorizontalBlur final : public RowGen {
 public:
  HorizontalBlur(std::unique_ptr<RowGen> wide, std::vector<uint32_t> radii, uint32_t width)
      : wide_(std::move(wide)), radii_(std::move(radii)), width_(width) {
    uint64_t margin = 0;
    for (uint32_t r : radii_) margin += r;
    a_.resize(width_ + 2 * margin);
    b_.resize(a_.size());
  }

  const float* next() override {
    const float* in = wide_->next();
    if (wide_->uniform()) {
      // Box blurs of one value give that value (its multiples are exact
      // in double precision, and the rounding back to float undoes the
      // division's last bit): the row is that value, as before if it was.
      if (!(uniform_ && width_ > 0 && a_[0] == in[0])) {
        std::fill(a_.begin(), a_.begin() + width_, in[0]);
      }
      uniform_ = true;
      return a_.data();
    }
    uniform_ = false;
    size_t length = a_.size();
    std::copy(in, in + length, a_.begin());
    for (uint32_t r : radii_) {
      if (r == 0) continue;
      const size_t out_length = length - 2 * size_t{r};
      double sum = 0.0;
      for (size_t i = 0; i < 2 * size_t{r} + 1; ++i) sum += a_[i];
      const double scale = 1.0 / (2.0 * r + 1.0);
      for (size_t i = 0; i < out_length; ++i) {
        if (i > 0) sum += a_[i + 2 * size_t{r}] - a_[i - 1];
        b_[i] = static_cast<float>(sum * scale);
      }
      std::swap(a_, b_);
      length = out_length;
    }
    return a_.data();
  }

 private:
  std::unique_ptr<RowGen> wide_;
  std::vector<uint32_t> radii_;
  uint32_t width_;
  std::vector<float> a_;
  std::vector<float> b_;
};

// A running vertical box blur. It needs the rows `radius` above and below
// the current one; instead of keeping that window it reads its input
// twice, one reader leading and one trailing, which keeps memory to a few
// rows whatever the radius.
class VerticalBlur final : public RowGen {
 public:
  using Upstream = std::function<std::unique_ptr<RowGen>(int64_t top)>;
  VerticalBlur(const Upstream& upstream, uint32_t radius, uint32_t width, int64_t top)
      : lead_(upstream(top - radius)), trail_(upstream(top - radius)), radius_(radius),
        sum_(width, 0.0), row_(width) {
    for (uint32_t i = 0; i < 2 * radius_ + 1; ++i) {
      const float* in = lead_->next();
      for (size_t x = 0; x < sum_.size(); ++x) sum_[x] += in[x];
    }
  }

  const float* next() override {
    if (started_) {
      const float* add = lead_->next();
      const float* drop = trail_->next();
      for (size_t x = 0; x < sum_.size(); ++x) sum_[x] += double{add[x]} - drop[x];
    }
    started_ = true;
    const double scale = 1.0 / (2.0 * radius_ + 1.0);
    for (size_t x = 0; x < sum_.size(); ++x) row_[x] = static_cast<float>(sum_[x] * scale);
    return row_.data();
  }

 private:
  std::unique_ptr<RowGen> lead_;
  std::unique_ptr<RowGen> trail_;
  uint32_t radius_;
  std::vector<double> sum_;
  std::vector<float> row_;
  bool started_ = false;
};

// A Gaussian blur of the rows `source` makes, by three box blurs each way.
// The vertical passes run the source eight times over (two readers per
// pass) rather than hold rows: memory stays a few rows wide.
std::unique_ptr<RowGen> feathered(const GenFactory& source, double sigma, int64_t left,
                                  uint32_t width, int64_t top) {
  const std::vector<uint32_t> radii = box_radii(sigma);
  uint32_t margin = 0;
  for (uint32_t r : radii) margin += r;
  std::function<std::unique_ptr<RowGen>(size_t, int64_t)> level =
      [&, radii, margin](size_t pass, int64_t first) -> std::unique_ptr<RowGen> {
    if (pass == 0) {
      return std::make_unique<HorizontalBlur>(source(left - margin, width + 2 * margin, first),
                                              radii, width);
    }
    return std::make_unique<VerticalBlur>(
        [&, pass](int64_t t) { return level(pass - 1, t); }, radii[pass - 1], width, first);
  };
  return level(radii.size(), top);
}

// Photoshop's feather radius is taken as the Gaussian's standard deviation.
std::unique_ptr<RowGen> with_feather(const GenFactory& source, double feather, int64_t left,
                                     uint32_t width, int64_t top) {
  if (feather <= 0.0) return source(left, width, top);
  return feathered(source, feather, left, width, top);
}

class GenCoverage final : public Coverage {
 public:
  GenCoverage(std::unique_ptr<RowGen> gen, uint32_t width) : gen_(std::move(gen)), width_(width) {}
  void multiply_next(float* row) override {
    const float* f = gen_->next();
    for (uint32_t x = 0; x < width_; ++x) row[x] *= f[x];
  }

 private:
  std::unique_ptr<RowGen> gen_;
  uint32_t width_;
};

class ScaledCoverage final : public Coverage {
 public:
  ScaledCoverage(float factor, uint32_t width) : factor_(factor), width_(width) {}
  void multiply_next(float* row) override {
    for (uint32_t x = 0; x < width_; ++x) row[x] *= factor_;
  }

 private:
  float factor_;
  uint32_t width_;
};

class LayerAlpha final : public Coverage {
 public:
  LayerAlpha(const PixelSource& pixels, const LayerRecord& layer, const Box& box,
             bool has_transparency, const Span& span, bool with_fill)
      : box_(box), depth_(pixels.header.depth), span_(span), y_(span.top),
        opacity_(layer.opacity / 255.0F * (with_fill ? layer.fill_opacity / 255.0F : 1.0F)),
        row_(span.width) {
    const ChannelRecord* alpha = layer.channel(-1);
    if (has_transparency && alpha != nullptr && alpha->length > 0 && !box.empty()) {
      rows_ = std::make_unique<ChannelRows>(pixels.source, *alpha,
                                            static_cast<uint32_t>(box.width()),
                                            static_cast<uint32_t>(box.height()), depth_,
                                            pixels.header.psb());
    }
    user_ = user_mask_coverage(pixels, layer, span);
    vector_ = vector_mask_coverage(layer, span);
  }

  void multiply_next(float* row) override {
    const int64_t y = y_++;
    std::fill(row_.begin(), row_.end(), 0.0F);
    if (y >= box_.top && y < box_.bottom) {
      if (rows_ && next_row_ <= y - box_.top) {
        // Rows above the span are passed over, not decoded.
        const int64_t behind = y - box_.top - next_row_;
        rows_->skip(static_cast<uint64_t>(behind));
        current_ = rows_->next();
        next_row_ = y - box_.top + 1;
      }
      const int64_t from = std::max<int64_t>(span_.left, box_.left);
      const int64_t to = std::min<int64_t>(span_.left + span_.width, box_.right);
      for (int64_t x = from; x < to; ++x) {
        row_[static_cast<size_t>(x - span_.left)] =
            rows_ ? unit_sample(current_, static_cast<size_t>(x - box_.left), depth_) : 1.0F;
      }
    }
    if (user_) user_->multiply_next(row_.data());
    if (vector_) vector_->multiply_next(row_.data());
    for (uint32_t x = 0; x < span_.width; ++x) row[x] *= row_[x] * opacity_;
  }

 private:
  Box box_;
  unsigned depth_;
  Span span_;
  int64_t y_;
  float opacity_;
  std::vector<float> row_;
  std::unique_ptr<ChannelRows> rows_;
  int64_t next_row_ = 0;
  const uint8_t* current_ = nullptr;
  std::unique_ptr<Coverage> user_;
  std::unique_ptr<Coverage> vector_;
};

}  // namespace

bool vector_mask_beyond_pixels(const LayerRecord& layer) {
  return layer.vector_mask && !layer.vector_mask->disabled &&
         (layer.vector_mask_parameters.feather > 0.0 ||
          layer.vector_mask_parameters.density < 255);
}

bool vector_mask_active(const LayerRecord& layer) {
  if (!layer.vector_mask || layer.vector_mask->disabled) return false;
  // A fill layer that comes with pixels (Photoshop's shape layers) holds
  // its fill already rendered inside the mask: applying it again would
  // thin the anti-aliased edge. Its feather and density it does not hold.
  if (layer.fill_layer && !layer.box.empty() && !vector_mask_beyond_pixels(layer)) {
    for (const ChannelRecord& c : layer.channels) {
      if (c.id >= 0 && c.length > 2) return false;
    }
  }
  return true;
}

std::optional<UserMask> active_user_mask(const LayerRecord& layer) {
  // Channel -3 with the "real" record when the layer also has a vector
  // mask, channel -2 otherwise. Its box is in document coordinates unless
  // its flags say it is relative to the layer; outside the box the mask
  // has its default colour.
  UserMask mask;
  bool real = false;
  if (layer.real_mask && (mask.channel = layer.channel(-3)) != nullptr) {
    mask.record = *layer.real_mask;
    real = true;
  } else if (layer.mask && (mask.channel = layer.channel(-2)) != nullptr) {
    mask.record = *layer.mask;
  } else {
    return std::nullopt;
  }
  if (mask.record.disabled()) return std::nullopt;
  // Flag bit 3: the writer rendered this mask from other data, the vector
  // mask. Either we rasterise that mask ourselves, or (a shape layer with
  // pixels) the writer's pixels already carry it: Photoshop's composite
  // shows such an edge at the pixels' alpha, not at alpha times this mask.
  if (!real && (mask.record.flags & 0x08U) != 0 && layer.vector_mask &&
      !layer.vector_mask->disabled) {
    return std::nullopt;
  }
  if (mask.record.relative()) {
    mask.left = layer.box.left;
    mask.top = layer.box.top;
  }
  mask.left += mask.record.box.left;
  mask.top += mask.record.box.top;
  mask.right = mask.left + mask.record.box.width();
  mask.bottom = mask.top + mask.record.box.height();
  return mask;
}

bool user_mask_is_plain(const LayerRecord& layer) {
  return layer.user_mask_parameters.density == 255 && layer.user_mask_parameters.feather <= 0.0;
}

std::unique_ptr<Coverage> user_mask_coverage(const PixelSource& pixels, const LayerRecord& layer,
                                             const Span& span) {
  const std::optional<UserMask> mask = active_user_mask(layer);
  if (!mask || span.width == 0) return nullptr;
  const uint8_t density = layer.user_mask_parameters.density;
  const double feather = layer.user_mask_parameters.feather;
  std::shared_ptr<SharedMaskRows> shared;
  if (feather > 0.0 && !mask->record.box.empty()) {
    // Sharing decodes the mask once for all the readers but keeps the rows
    // between them; when that window is too big, each reader decodes on its
    // own instead, holding no more than its decoder's block of rows.
    uint64_t margin = 0;
    for (uint32_t r : box_radii(feather)) margin += r;
    const uint64_t row_bytes =
        (static_cast<uint64_t>(mask->record.box.width()) * pixels.header.depth + 7) / 8;
    const uint64_t window = row_bytes * (4 * margin + 4);
    if (window <= kSharedWindowLimit) {
      shared = std::make_shared<SharedMaskRows>(pixels, *mask);
    }
  }
  GenFactory source = [pixels, mask = *mask, density, shared](int64_t left, uint32_t width,
                                                              int64_t top) {
    return std::unique_ptr<RowGen>(
        std::make_unique<UserMaskRows>(pixels, mask, density, left, width, top, shared));
  };
  return std::make_unique<GenCoverage>(
      with_feather(source, layer.user_mask_parameters.feather, span.left, span.width, span.top),
      span.width);
}

std::unique_ptr<Coverage> vector_mask_coverage(const LayerRecord& layer, const Span& span) {
  if (!vector_mask_active(layer) || span.width == 0) return nullptr;
  auto outline = std::make_shared<const Outline>(
      make_outline(*layer.vector_mask, layer.vector_mask_parameters.density));
  GenFactory source = [outline](int64_t left, uint32_t width, int64_t top) {
    return std::unique_ptr<RowGen>(std::make_unique<PathRows>(outline, left, width, top));
  };
  return std::make_unique<GenCoverage>(
      with_feather(source, layer.vector_mask_parameters.feather, span.left, span.width, span.top),
      span.width);
}

std::unique_ptr<Coverage> shape_outline_coverage(const LayerRecord& layer, const Span& span) {
  if (!layer.fill_layer || !layer.vector_mask || layer.vector_mask->disabled || span.width == 0) {
    return nullptr;
  }
  auto outline = std::make_shared<const Outline>(
      make_outline(*layer.vector_mask, layer.vector_mask_parameters.density));
  return std::make_unique<GenCoverage>(
      std::make_unique<PathRows>(outline, span.left, span.width, span.top), span.width);
}

std::unique_ptr<Coverage> layer_alpha_coverage(const PixelSource& pixels,
                                               const LayerRecord& layer, const Box& box,
                                               bool has_transparency, const Span& span,
                                               bool with_fill) {
  return std::make_unique<LayerAlpha>(pixels, layer, box, has_transparency, span, with_fill);
}

namespace {

class UnionCoverage final : public Coverage {
 public:
  UnionCoverage(std::vector<Coverages> members, Coverages own, uint32_t width)
      : members_(std::move(members)), own_(std::move(own)), acc_(width), one_(width) {}

  void multiply_next(float* row) override {
    std::fill(acc_.begin(), acc_.end(), 0.0F);
    for (Coverages& member : members_) {
      std::fill(one_.begin(), one_.end(), 1.0F);
      for (auto& factor : member) factor->multiply_next(one_.data());
      for (size_t x = 0; x < acc_.size(); ++x) acc_[x] += one_[x] - acc_[x] * one_[x];
    }
    for (auto& factor : own_) factor->multiply_next(acc_.data());
    for (size_t x = 0; x < acc_.size(); ++x) row[x] *= acc_[x];
  }

 private:
  std::vector<Coverages> members_;
  Coverages own_;
  std::vector<float> acc_;
  std::vector<float> one_;
};

}  // namespace

std::unique_ptr<Coverage> union_coverage(std::vector<Coverages> members, Coverages own,
                                         uint32_t width) {
  return std::make_unique<UnionCoverage>(std::move(members), std::move(own), width);
}

std::unique_ptr<Coverage> constant_coverage(float factor, uint32_t width) {
  return std::make_unique<ScaledCoverage>(factor, width);
}

Box fill_layer_box(const PsdHeader& header, const LayerRecord& layer) {
  // Below full density the path only dims the fill outside it.
  if (!vector_mask_active(layer) || layer.vector_mask_parameters.density < 255) {
    Box canvas;
    canvas.right = static_cast<int32_t>(header.width);
    canvas.bottom = static_cast<int32_t>(header.height);
    return canvas;
  }
  const Box path = path_box(header, layer);
  if (path.empty()) return Box{};
  auto within = [](int32_t v, uint32_t size) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, size));
  };
  Box box;
  box.left = within(path.left, header.width);
  box.top = within(path.top, header.height);
  box.right = within(path.right, header.width);
  box.bottom = within(path.bottom, header.height);
  return box;
}

Box path_box(const PsdHeader& header, const LayerRecord& layer) {
  Box canvas;
  canvas.right = static_cast<int32_t>(header.width);
  canvas.bottom = static_cast<int32_t>(header.height);
  if (!layer.vector_mask || layer.vector_mask->disabled) return canvas;
  const VectorMask& mask = *layer.vector_mask;
  if (mask.invert || mask.starts_filled) return canvas;
  const Outline outline = make_outline(mask, 255);
  bool any = false;
  double left = 0, top = 0, right = 0, bottom = 0;
  for (const Shape& shape : outline.shapes) {
    // Only added shapes widen the bounds; subtracting and intersecting
    // ones can only take away.
    if (shape.edges.empty() ||
        (shape.operation != path_op::kUnion && shape.operation != path_op::kXor)) {
      continue;
    }
    left = any ? std::min(left, shape.left) : shape.left;
    top = any ? std::min(top, shape.top) : shape.top;
    right = any ? std::max(right, shape.right) : shape.right;
    bottom = any ? std::max(bottom, shape.bottom) : shape.bottom;
    any = true;
  }
  Box box;
  if (!any) return box;
  // A feather spreads the shape as far as its blur reaches.
  if (layer.vector_mask_parameters.feather > 0.0) {
    double reach = 0.0;
    for (uint32_t r : box_radii(layer.vector_mask_parameters.feather)) reach += r;
    left -= reach;
    top -= reach;
    right += reach;
    bottom += reach;
  }
  // Path points are fixed-point fractions of the canvas: a side that
  // should lie on a pixel boundary may come out a hair beyond it, which is
  // not worth a pixel of box.
  const double slack_x = std::max(0.002, 2.0 * header.width / 16777216.0);
  const double slack_y = std::max(0.002, 2.0 * header.height / 16777216.0);
  left += slack_x;
  right -= slack_x;
  top += slack_y;
  bottom -= slack_y;
  // Points lie within a few canvases of the canvas (their fixed-point
  // range), far inside 32 bits.
  auto whole = [](double v) { return static_cast<int32_t>(std::clamp(v, -1e9, 1e9)); };
  box.left = whole(std::floor(left));
  box.top = whole(std::floor(top));
  box.right = whole(std::ceil(right));
  box.bottom = whole(std::ceil(bottom));
  return box;
}

}  // namespace psdsplit
