#pragma once
// The layout records of an export run and the layout file written from them.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace psdsplit {

// A layout value that cannot be written as a whole number.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parent field of an element that no group encloses.
inline constexpr char kBaseGroupName[] = "this_is_base_group";

// `value` times `scale` in double precision, truncated toward zero. Throws
// LayoutError when the product is not finite or does not fit in int64_t.
int64_t scaled_coordinate(double value, double scale);

// Plain decimal: a minus sign only for negatives, no leading zeros.
std::string whole_number_text(int64_t v);

// Rows of text fields: the canvas record first (scaled width and height),
// then one seven-field record per element, in the order they are added.
class LayoutRecords {
 public:
  // Throws LayoutError when a scaled canvas side is not a whole number.
  LayoutRecords(uint32_t canvas_width, uint32_t canvas_height, double scale);

  // `left` and `top` are document pixels; they are scaled here. Throws
  // LayoutError (and adds nothing) when one cannot be scaled.
  void add_element(const std::string& png_path, int64_t left, int64_t top, const std::string& name,
                   bool visible, const std::string& parent, const std::string& blend_mode);

  const std::vector<std::vector<std::string>>& rows() const { return rows_; }

  // Fields joined by ",", rows by the platform line break, none after the
  // last row. Nothing is quoted or escaped.
  std::string text() const;

  // Replaces the file at `path` with text() as a whole: either the complete
  // new file is in place afterwards, or the file is as it was before and a
  // FileError says why.
  void write(const std::string& path) const;

 private:
  double scale_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace psdsplit
