#pragma once
// What the fuzz targets do with one input. The regression replay under ctest
// includes this same header, so a reproducer saved from a fuzzing run goes
// through exactly the code that found it, also in builds without clang.
//
// Only the program's own error types count as a clean ending. Anything else
// (std::length_error, std::out_of_range, a broken invariant of the element
// list or of the export's output) is a bug that merely failed to crash, so it
// aborts with a message and the fuzzer keeps the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/exporter.h"
#include "export/layout.h"
#include "front/program_values.h"
#include "platform/document.h"
#include "platform/error.h"
#include "platform/os/fs.h"
#include "platform/os/text.h"
#include "platform/image.h"

namespace psdsplit::fuzzing {

[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

// How opening and rendering one input ended.
struct OpenOutcome {
  bool opened = false;
  std::string error;                      // the DocumentError message when not opened
  size_t elements = 0;
  size_t rendered = 0;                    // layers whose every row was pulled
  uint32_t checksum = 0;                  // of every rendered byte
  std::vector<std::string> layer_errors;  // PixelError messages, one per failed layer
};

// Pulls rows and reads every byte of them, so that a row shorter than it
// claims is caught by the address sanitizer rather than passing unnoticed.
// A few bytes can describe a gradient fill over a 30000-pixel canvas, real
// work that takes seconds even without the sanitizers: rows are pulled up
// to a budget of pixels (at least one row), which keeps each input within
// the fuzzer's time limit.
inline uint32_t drain(RowSource& rows) {
  constexpr uint64_t kPixelBudget = uint64_t{1} << 22;
  const ImageInfo& info = rows.info();
  require(info.width > 0 && info.height > 0, "rendering with an empty size");
  require(info.bit_depth == 8 || info.bit_depth == 16, "rendering with an unusual depth");
  const uint64_t row_bytes = info.row_bytes();
  const uint64_t budget_rows = std::max<uint64_t>(1, kPixelBudget / info.width);
  uint32_t sum = 0;
  for (uint32_t y = 0; y < info.height && y < budget_rows; ++y) {
    const uint8_t* row = rows.next_row();
    require(row != nullptr, "a row source handed out no row");
    for (uint64_t i = 0; i < row_bytes; ++i) sum += row[i];
  }
  return sum;
}

// Every operation on every element, in walk order.
inline void walk(const Document& document, OpenOutcome& outcome) {
  require(document.width() > 0 && document.height() > 0, "a document with an empty canvas");
  const std::vector<Element*>& elements = document.elements();
  outcome.elements = elements.size();
  std::set<const Element*> seen;
  for (Element* element : elements) {
    require(element != nullptr, "a null element");
    require(seen.insert(element).second, "an element listed twice");
    // Each group comes directly before its members, so a parent is always
    // met before its children.
    const Element* parent = element->parent();
    require(parent == nullptr || (seen.count(parent) != 0 && parent->is_group()),
            "an element whose parent is not an earlier group");
    std::string name = element->name();
    element->set_name(name + "~");
    require(element->name() == name + "~", "set_name did not take");
    element->set_name(name);
    (void)element->visible();
    (void)element->left();
    (void)element->top();
    (void)element->blend_mode().size();
    if (element->is_group()) {
      require(element->render() == nullptr, "a group rendered pixels");
      continue;
    }
    try {
      std::unique_ptr<RowSource> rows = element->render();
      if (rows) {
        outcome.checksum += drain(*rows);
        ++outcome.rendered;
      }
    } catch (const PixelError& e) {
      outcome.layer_errors.emplace_back(e.what());
    }
  }
}

// The first fuzz target: open from memory, walk, render every layer.
inline OpenOutcome open_and_render(const uint8_t* data, size_t size) {
  OpenOutcome outcome;
  std::unique_ptr<Document> document;
  try {
    document = open_document_bytes(std::vector<uint8_t>(data, data + size));
  } catch (const DocumentError& e) {
    outcome.error = e.what();
    require(!outcome.error.empty(), "a document error without a message");
    return outcome;
  }
  outcome.opened = true;
  walk(*document, outcome);
  return outcome;
}

// A fresh folder, removed with all it holds when done.
class ScratchFolder {
 public:
  // Below `base`, or the system's temporary folder when it is empty.
  explicit ScratchFolder(const std::string& base = {}) {
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    // create_directory fails on a name that exists, so a fresh name is ours
    // alone, as with mkdtemp, which Windows lacks.
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          parent / ("psdsplit-fuzz-" + std::to_string(random() % 1000000000000ull));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
    }
    if (path_.empty()) broken("cannot make a scratch folder");
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Checks what a finished export left in `save_folder` against the document
// it came from and the run's standard output. Returns an empty string when
// all is well, else what is wrong:
// - the layout file has the canvas record and one record per element;
// - every PNG path lies inside the image folder and names no "." or ".."
//   level;
// - every layer record names a PNG file that exists, except for exactly as
//   many layers as there are "-" lines; groups have none;
// - no temporary file of a half-written PNG or layout file is left.
// Lines as the platform breaks them ("\n", or "\r\n" on Windows).
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  if (kLineBreak.size() == 2) {
    for (std::string& line : lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
  }
  return lines;
}

inline std::string check_export(const std::string& save_folder, const Document& document,
                                const std::string& out_text) {
  namespace fs = std::filesystem;
  const std::string pics = join_path(save_folder, "result");
  const std::string sep(1, kPathSeparator);
  const std::string layout_path = pics + ".txt";
  std::ifstream layout_file(layout_path, std::ios::binary);
  if (!layout_file) return "no layout file";
  std::stringstream layout_text;
  layout_text << layout_file.rdbuf();
  const std::vector<std::string> rows = split_lines(text_from_system(layout_text.str()));
  const std::vector<Element*>& elements = document.elements();
  if (rows.size() != elements.size() + 1) {
    return "layout has " + std::to_string(rows.size()) + " rows for " +
           std::to_string(elements.size()) + " elements";
  }
  size_t missing = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& row = rows[i + 1];
    // Names may hold commas and even ".png", so the path is found by what
    // follows it: the file name, the offsets (scale 1) and the name again.
    const Element& element = *elements[i];
    const std::string file_end = sep + element.name() + ".png";
    const std::string key = file_end + "," + std::to_string(element.left()) + "," +
                            std::to_string(element.top()) + "," + element.name() + ",";
    const size_t at = row.find(key);
    if (at == std::string::npos) return "layout row does not match its element: " + row;
    const std::string path = row.substr(0, at + file_end.size());
    if (path.rfind(pics + sep, 0) != 0) return "PNG path outside the image folder: " + path;
    for (const std::string& level : split(path.substr(pics.size() + 1), kPathSeparator)) {
      if (level == "." || level == "..") return "PNG path with a dot level: " + path;
    }
    std::error_code ec;
    const bool exists = fs::is_regular_file(fs::path(std::u8string(path.begin(), path.end())), ec);
    if (element.is_group()) {
      if (exists) return "a group got a PNG file: " + path;
    } else if (!exists) {
      ++missing;
    }
  }
  size_t dashes = 0;
  for (const std::string& line : split_lines(out_text)) {
    if (line == "-") {
      ++dashes;
    } else if (!line.empty()) {
      return "unexpected output line: " + line;
    }
  }
  if (dashes != missing) {
    return std::to_string(missing) + " PNG files missing but " + std::to_string(dashes) +
           " \"-\" lines";
  }
  // Errors end the walk rather than throw: on Windows a path over 260
  // characters cannot be walked this way.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(save_folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) {
      return "a temporary file was left behind: " + it->path().string();
    }
  }
  return {};
}

// How one export run ended.
struct ExportOutcome {
  bool exported = false;
  std::string error;  // the message of the error that stopped the run
  std::string out;    // standard output of the run ("-" lines)
};

// The second fuzz target: the whole export run on a file holding the input,
// into a scratch folder, with its output checked afterwards.
inline ExportOutcome export_run(const uint8_t* data, size_t size) {
  ExportOutcome outcome;
  ScratchFolder scratch;
  const std::string document_path = scratch.path() + "/input.psd";
  {
    std::ofstream file(document_path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) broken("cannot write the input file");
  }
  PSD_fullpath_str = document_path;
  ScaleRatio_float = "1";
  SaveFolder_fullpath_str = scratch.path() + "/out";
  std::ostringstream out;
  try {
    PSDPaser run(PSD_fullpath_str, out);
    outcome.exported = true;
    outcome.out = out.str();
    const std::string problem = check_export(SaveFolder_fullpath_str, *run.psd, outcome.out);
    if (!problem.empty()) broken("export output: " + problem);
  } catch (const DocumentError& e) {
    outcome.error = e.what();
  } catch (const FileError& e) {
    // A name the file system refuses as a folder stops the run.
    outcome.error = e.what();
  } catch (const LayoutError& e) {
    outcome.error = e.what();
  }
  if (!outcome.exported) {
    std::error_code ec;
    if (std::filesystem::exists(SaveFolder_fullpath_str + "/result.txt", ec)) {
      broken("a stopped run wrote a layout file");
    }
  }
  return outcome;
}

}  // namespace psdsplit::fuzzing
