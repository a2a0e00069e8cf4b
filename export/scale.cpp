#include "export/scale.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace psdsplit {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Copies a run of digits with single underscores between them into `out`;
// returns how many digits were taken, or -1 when an underscore is misplaced.
int take_digits(std::string_view text, size_t& pos, std::string& out) {
  int count = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_digit(c)) {
      out.push_back(c);
      ++count;
      ++pos;
    } else if (c == '_' && count > 0 && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  if (pos < text.size() && text[pos] == '_') return -1;
  return count;
}

[[noreturn]] void refuse(std::string_view text) {
  throw std::invalid_argument("scale factor '" + std::string(text) + "' is not a number");
}

}  // namespace

double parse_scale(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string_view body = text.substr(begin, end - begin);

  size_t pos = 0;
  bool negative = false;
  if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
    negative = body[pos] == '-';
    ++pos;
  }
  std::string_view word = body.substr(pos);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Rebuild the number without underscores, then let strtod (in the "C"
  // locale the program never leaves) do the rounding.
  std::string plain = negative ? "-" : "";
  int whole = take_digits(body, pos, plain);
  if (whole < 0) refuse(text);
  int fraction = 0;
  if (pos < body.size() && body[pos] == '.') {
    plain.push_back('.');
    ++pos;
    fraction = take_digits(body, pos, plain);
    if (fraction < 0) refuse(text);
  }
  if (whole + fraction == 0) refuse(text);
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    plain.push_back('e');
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) plain.push_back(body[pos++]);
    if (take_digits(body, pos, plain) <= 0) refuse(text);
  }
  if (pos != body.size()) refuse(text);
  return std::strtod(plain.c_str(), nullptr);
}

}  // namespace psdsplit
