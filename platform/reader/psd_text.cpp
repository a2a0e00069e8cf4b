/*
 * Turns the byte and UTF-16 strings of layer records into UTF-8, and blend keys into words. Both
 * converters work out a code point and hand it to one encoder, which does no checking of its own.
 * The 8-bit name decoder first runs the UTF-8 validator and converts from Windows-1252 only when
 * that refuses the bytes. The functions share nothing but constant tables, so they can be called
 * in any order.
 */
#include "platform/reader/psd_text.h"

#include <array>
#include <cstdint>
#include <utility>

namespace psdsplit {

namespace {

// Expects a code point up to U+10FFFF that is no surrogate; callers must see to that. For example
// 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3, and 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// 0x80..0x9F of Windows-1252; zero marks the unassigned bytes.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    // The bound is tested before text[i + 1] is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Advancing i consumes the low half; otherwise the next pass would see it as unpaired.
      const uint32_t low = text[++i];
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only start overlong forms, so they are refused here and the range check
    // below needs no two-byte case.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1FU;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0FU;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07U;
    } else {
      return false;
    }
    // i is below the size, so the subtraction cannot wrap. With E2 82 at the end, extra is 2 and 2
    // bytes remain, so the sequence is cut short.
    if (extra >= bytes.size() - i) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<uint8_t>(bytes[i + k]);
      if ((c & 0xC0U) != 0x80U) return false;
      cp = (cp << 6) | (c & 0x3FU);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    uint32_t cp = b;
    // Byte 0x80 becomes U+20AC, while 0x81 has a zero entry and keeps its own value.
    if (b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80] != 0) cp = kCp1252High[b - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

std::string decode_pascal_name(std::string_view bytes) {
  // The order matters: Windows-1252 conversion accepts any bytes, so it can only be the fallback.
  // C3 A9 stays as it is, but a lone E9 is invalid UTF-8 and is converted.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return windows1252_to_utf8(bytes);
}

std::string blend_mode_text(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTable = {{
      {"norm", "normal"},        {"diss", "dissolve"},     {"dark", "darken"},
      {"mul ", "multiply"},      {"idiv", "color_burn"},   {"lbrn", "linear_burn"},
      {"dkCl", "darker_color"},  {"lite", "lighten"},      {"scrn", "screen"},
      {"div ", "color_dodge"},   {"lddg", "linear_dodge"}, {"lgCl", "lighter_color"},
      {"over", "overlay"},       {"sLit", "soft_light"},   {"hLit", "hard_light"},
      {"vLit", "vivid_light"},   {"lLit", "linear_light"}, {"pLit", "pin_light"},
      {"hMix", "hard_mix"},      {"diff", "difference"},   {"smud", "exclusion"},
      {"fsub", "subtract"},      {"fdiv", "divide"},       {"hue ", "hue"},
      {"sat ", "saturation"},    {"colr", "color"},        {"lum ", "luminosity"},
      {"pass", "pass_through"},
  }};
  // The match is exact, including case and padding spaces.
  for (const auto& [k, word] : kTable) {
    if (k == key) return std::string(word);
  }
  // Keys are meant to be printable ASCII; anything else would corrupt the
  // text a consumer reads, so it is shown as '?'.
  std::string text;
  // Replacement comes before trimming, so an unprintable last byte stays visible as '?' and only
  // real spaces are dropped. A key of spaces alone gives an empty string.
  for (const char c : key) text.push_back(c >= 0x20 && c <= 0x7E ? c : '?');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace psdsplit
