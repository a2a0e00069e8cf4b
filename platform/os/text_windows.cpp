#include "platform/os/text.h"

#include <windows.h>

#include <array>

#include "platform/os/win32.h"

namespace psdsplit {

namespace {

// Whether the ANSI code page maps the code point held in `units` (one UTF-16
// unit, or a surrogate pair) to a character of its own and back.
bool fits_code_page(UINT code_page, const wchar_t* units, int count) {
  if (code_page == CP_UTF8) return true;
  BOOL used_default = FALSE;
  std::array<char, 8> bytes{};
  // No best fit: "é" may not quietly become "e" in one place and stay "é" in
  // the file name.
  const int n = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, units, count, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, &used_default);
  return n > 0 && !used_default;
}

bool is_surrogate_pair(const std::wstring& s, size_t i) {
  return i + 1 < s.size() && s[i] >= 0xD800 && s[i] <= 0xDBFF && s[i + 1] >= 0xDC00 &&
         s[i + 1] <= 0xDFFF;
}

// Replaces each character the code page lacks by '#'.
std::wstring replace_unrepresentable(const std::wstring& name, UINT code_page) {
  std::wstring out;
  for (size_t i = 0; i < name.size();) {
    const int count = is_surrogate_pair(name, i) ? 2 : 1;
    if (fits_code_page(code_page, name.data() + i, count)) {
      out.append(name, i, static_cast<size_t>(count));
    } else {
      out.push_back(L'#');
    }
    i += static_cast<size_t>(count);
  }
  return out;
}

bool is_device_name(std::wstring_view stem) {
  // Windows opens the device for these names whatever follows the first dot.
  static constexpr std::wstring_view kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL"};
  std::wstring upper(stem);
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  for (std::wstring_view d : kDevices) {
    if (upper == d) return true;
  }
  if (upper.size() == 4 && (upper.rfind(L"COM", 0) == 0 || upper.rfind(L"LPT", 0) == 0)) {
    const wchar_t n = upper[3];
    // Windows counts the superscript digits 1-3 as digits here too.
    return (n >= L'0' && n <= L'9') || n == L'\u00B9' || n == L'\u00B2' || n == L'\u00B3';
  }
  return false;
}

}  // namespace

std::string system_file_name(std::string name) {
  std::wstring wide = replace_unrepresentable(win32::widen(name), ::GetACP());
  for (wchar_t& c : wide) {
    if (c >= 1 && c <= 31) c = L'#';
  }
  // Windows strips trailing dots and spaces, so "a." and "a" would be one file.
  for (size_t i = wide.size(); i > 0 && (wide[i - 1] == L'.' || wide[i - 1] == L' '); --i) {
    wide[i - 1] = L'#';
  }
  const size_t dot = wide.find(L'.');
  const size_t stem_end = dot == std::wstring::npos ? wide.size() : dot;
  if (is_device_name(std::wstring_view(wide).substr(0, stem_end))) wide.insert(stem_end, 1, L'#');
  return win32::narrow(wide);
}

std::string file_name_key(std::string_view name) {
  // NTFS compares names by simple upper-casing, one UTF-16 unit at a time.
  std::wstring wide = win32::widen(name);
  if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return win32::narrow(wide);
}

bool fits_system_text(std::string_view text) {
  const UINT code_page = ::GetACP();
  const std::wstring wide = win32::widen(text);
  for (size_t i = 0; i < wide.size();) {
    const int count = is_surrogate_pair(wide, i) ? 2 : 1;
    if (!fits_code_page(code_page, wide.data() + i, count)) return false;
    i += static_cast<size_t>(count);
  }
  return true;
}

std::string system_text(std::string_view text) {
  const UINT code_page = ::GetACP();
  if (code_page == CP_UTF8) return std::string(text);
  return win32::narrow(replace_unrepresentable(win32::widen(text), code_page), code_page);
}

std::string text_from_system(std::string_view text) {
  const UINT code_page = ::GetACP();
  if (code_page == CP_UTF8) return std::string(text);
  return win32::narrow(win32::widen(text, code_page));
}

}  // namespace psdsplit
