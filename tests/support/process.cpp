#include "support/process.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/os/fs.h"

namespace psdsplit::testing {

std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string native(std::string_view linux_text) {
  std::string out;
  for (char c : linux_text) {
    if (c == '/') out += kPathSeparator;
    else if (c == '\n') out += kLineBreak;
    else out += c;
  }
  return out;
}

std::string TempDir::file(const std::string& name) const {
  return path_ + kPathSeparator + native(name);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(long_fs_path(path_), ec);
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(fs_path(path), std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_text(const std::string& path) {
  std::ifstream f(long_fs_path(path), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

void list_below(const std::string& folder, const std::string& prefix,
                std::vector<std::string>& entries) {
  for (const auto& [name, is_folder] : list_folder(folder)) {
    if (is_folder) {
      entries.push_back(prefix + name + "/");
      list_below(folder + kPathSeparator + name, prefix + name + "/", entries);
    } else {
      entries.push_back(prefix + name);
    }
  }
}

}  // namespace

std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> entries;
  list_below(root, "", entries);
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace psdsplit::testing
