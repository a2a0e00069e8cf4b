#include <windows.h>

#include <vector>

#include "support/process.h"
#include "support/version_resource.h"

namespace psdsplit::testing {
namespace {

std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::array<uint16_t, 4> numbers(DWORD high, DWORD low) {
  return {HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low)};
}

}  // namespace

std::optional<VersionResource> read_version_resource(const std::string& path) {
  const std::wstring file = fs_path(path).wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;

  VersionResource resource;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != 0xFEEF04BD) return std::nullopt;
  resource.file_version = numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  resource.product_version = numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  resource.file_type = fixed->dwFileType;

  // The translation table names the string block: language and code page.
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
      length < 2 * sizeof(WORD)) {
    return resource;
  }
  const auto* translation = static_cast<const WORD*>(value);
  wchar_t prefix[64];
  swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"InternalName",
                              L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    const std::wstring query = std::wstring(prefix) + name;
    if (VerQueryValueW(block.data(), query.c_str(), &value, &length) && length > 0) {
      resource.strings[narrow(name)] = narrow(static_cast<const wchar_t*>(value));
    }
  }
  return resource;
}

}  // namespace psdsplit::testing
