/*
 * Converts text by calling the system twice, first to measure and then to fill a string of exactly
 * that size. The path and error helpers build on these conversions, so their callers deal in
 * UTF-8.
 */
#include "platform/os/win32.h"

#include <windows.h>

#include <vector>

namespace psdsplit::win32 {

std::wstring widen(std::string_view text, unsigned code_page) {
  // The API rejects a length of zero, so empty text returns early.
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide, unsigned code_page) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring long_path(const std::string& path) {
  std::wstring wide = widen(path);
  // A path already carrying the prefix must not be resolved or prefixed again.
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  if (wide.empty()) wide = L".";
  std::vector<wchar_t> buf(wide.size() + MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                       nullptr);
    if (n == 0) return wide;  // the call that uses it reports the error
    // On success n excludes the terminator; when the buffer is too small it is the size needed,
    // terminator included. So n below the buffer size means the path fitted, and otherwise the
    // loop grows the buffer and retries.
    if (n < buf.size()) {
      std::wstring full(buf.data(), n);
      if (full.rfind(L"\\\\", 0) == 0) {
        // "\\.\device" stays as it is; "\\server\share" becomes "\\?\UNC\server\share".
        if (full.size() > 2 && (full[2] == L'.' || full[2] == L'?')) return full;
        return L"\\\\?\\UNC\\" + full.substr(2);
      }
      return L"\\\\?\\" + full;
    }
    buf.resize(n + 1);
  }
}

std::string error_text(unsigned long code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, hence LocalFree below. Inserts are ignored because no
  // arguments are supplied for placeholders such as %1.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) out = narrow(std::wstring_view(text, n));
  if (text != nullptr) ::LocalFree(text);
  // Trims the ending so the text can sit inside a longer message: "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // A code without system text still yields a message, such as "system error 12345".
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

}  // namespace psdsplit::win32
