#include "export/layout.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/os/fs.h"
#include "platform/os/text.h"

namespace psdsplit {

namespace {

std::string number_text(double v) {
  std::array<char, 64> buf{};
  // Plain digits read best for the pixel values and scale factors met in
  // practice; an exponent only for the extremes.
  const double magnitude = std::fabs(v);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e16);
  auto [end, ec] = plain ? std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed)
                         : std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return "?";
  return {buf.data(), end};
}

std::string product_text(double value, double scale) {
  return number_text(value) + " times " + number_text(scale);
}

}  // namespace

int64_t scaled_coordinate(double value, double scale) {
  const double product = value * scale;
  if (!std::isfinite(product)) {
    throw LayoutError("scaled coordinate " + product_text(value, scale) + " is not a finite number");
  }
  const double whole = std::trunc(product);
  // Both bounds are powers of two and exact in double; converting a value
  // outside them to int64_t would be undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (whole < -kLimit || whole >= kLimit) {
    throw LayoutError("scaled coordinate " + product_text(value, scale) +
                      " is too large for a whole number");
  }
  // A product in (-1, 0) truncates to -0.0, which converts to plain 0.
  return static_cast<int64_t>(whole);
}

std::string whole_number_text(int64_t v) { return std::to_string(v); }

LayoutRecords::LayoutRecords(uint32_t canvas_width, uint32_t canvas_height, double scale)
    : scale_(scale) {
  rows_.push_back({whole_number_text(scaled_coordinate(canvas_width, scale)),
                   whole_number_text(scaled_coordinate(canvas_height, scale))});
}

void LayoutRecords::add_element(const std::string& png_path, int64_t left, int64_t top,
                                const std::string& name, bool visible, const std::string& parent,
                                const std::string& blend_mode) {
  // Document offsets are far inside the range where int64_t to double is exact.
  std::string left_text = whole_number_text(scaled_coordinate(static_cast<double>(left), scale_));
  std::string top_text = whole_number_text(scaled_coordinate(static_cast<double>(top), scale_));
  rows_.push_back({png_path, std::move(left_text), std::move(top_text), name, visible ? "1" : "0",
                   parent, blend_mode});
}

std::string LayoutRecords::text() const {
  std::string out;
  for (size_t r = 0; r < rows_.size(); ++r) {
    if (r != 0) out += kLineBreak;
    const auto& row = rows_[r];
    for (size_t f = 0; f < row.size(); ++f) {
      if (f != 0) out += ',';
      out += row[f];
    }
  }
  return out;
}

void LayoutRecords::write(const std::string& path) const {
  // Names and paths are held as UTF-8; the file is in the system's default
  // text encoding, which is UTF-8 itself on Linux. The line breaks are
  // already the platform's.
  write_file_atomic(path, system_text(text()));
}

}  // namespace psdsplit
