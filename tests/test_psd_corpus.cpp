// Real documents from the shared corpus (skipped when it is absent): every
// document opens or fails with a clear message, and ag-psd's expected
// layers (data.json and layer-N.png) match ours.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/document.h"
#include "platform/error.h"
#include "platform/reader/cursor.h"
#include "platform/reader/psd_records.h"
#include "platform/reader/psd_text.h"
#include "support/drawn_effects.h"
#include "support/png_read.h"

namespace psdsplit {
namespace {

namespace fs = std::filesystem;

fs::path corpus_dir() { return fs::path(PSDSPLIT_CORPUS_DIR); }

struct ManifestEntry {
  int depth = 0;
  std::string mode;
  std::string notes;
};

std::map<std::string, ManifestEntry> read_manifest() {
  std::map<std::string, ManifestEntry> out;
  std::ifstream in(corpus_dir() / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    if (fields.size() < 11) continue;
    ManifestEntry e;
    e.mode = fields[5];
    e.depth = std::atoi(fields[6].c_str());
    e.notes = fields[10];
    out[fields[0]] = e;
  }
  return out;
}

struct Outcome {
  bool opened = false;
  std::string open_error;
  size_t layers = 0;
  size_t rendered = 0;
  std::vector<std::string> pixel_errors;
};

// Documents made broken on purpose: noted as damaged by the corpus, or
// named as error, crash, fuzzing or out-of-bounds cases by their projects.
bool known_damaged(const std::string& relative, const ManifestEntry& entry) {
  if (entry.notes.find("error=") != std::string::npos) return true;
  // Its "ZIP" channels hold the four bytes 00 ff 00 01, which are no zlib
  // stream; the fixture only exists for its Unicode names.
  if (relative == "files/chinedufn-psd/tests/fixtures/luni.psd") return true;
  for (const char* marker : {"/errors/", "crash-", "corrupt", "-oob-", "timeout-", "fuzz"}) {
    if (relative.find(marker) != std::string::npos) return true;
  }
  return false;
}

Outcome exercise(const fs::path& path) {
  Outcome out;
  std::unique_ptr<Document> doc;
  try {
    doc = open_document(path.string());
  } catch (const DocumentError& e) {
    out.open_error = e.what();
    return out;
  }
  out.opened = true;
  for (const Element* e : doc->elements()) {
    if (e->is_group()) continue;
    ++out.layers;
    try {
      auto rows = e->render();
      if (!rows) continue;
      for (uint32_t y = 0; y < rows->info().height; ++y) (void)rows->next_row();
      ++out.rendered;
    } catch (const PixelError& error) {
      out.pixel_errors.push_back(error.what());
    }
  }
  return out;
}

// Every document opens or fails with a DocumentError; every layer renders
// or fails with a PixelError; nothing else escapes. 8-bit RGB and grey
// documents that the corpus notes as undamaged must open and render.
TEST(Corpus, EveryDocumentOpensOrFailsClearly) {
  if (!fs::exists(corpus_dir() / "MANIFEST.tsv")) GTEST_SKIP() << "no corpus";
  const auto manifest = read_manifest();
  size_t opened = 0;
  size_t failed = 0;
  for (const auto& [relative, entry] : manifest) {
    const fs::path path = corpus_dir() / relative;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(relative);
    const Outcome o = exercise(path);
    const bool damaged = known_damaged(relative, entry);
    const bool eight_bit = entry.depth == 8 && (entry.mode == "RGB" || entry.mode == "Grayscale");
    if (o.opened) {
      ++opened;
    } else {
      ++failed;
      std::cout << "[ failed   ] " << relative << ": " << o.open_error << "\n";
      EXPECT_FALSE(o.open_error.empty());
      if (eight_bit && !damaged) ADD_FAILURE() << "should open: " << o.open_error;
    }
    for (const auto& e : o.pixel_errors) {
      std::cout << "[ layer    ] " << relative << ": " << e << "\n";
      if (eight_bit && !damaged) ADD_FAILURE() << "should render: " << e;
    }
  }
  std::cout << opened << " documents opened, " << failed << " failed\n";
}

// A tiny reader for ag-psd's data.json: only what the comparison needs.
struct AgLayer {
  std::string name;
  bool group = false;
  bool hidden = false;
  std::string blend;
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  double opacity = 1;
  double fill = 1;
  bool mask = false;
  std::vector<AgLayer> children;
};

class Json {
 public:
  explicit Json(std::string text) : s_(std::move(text)) {}

  // Parses a value; objects are scanned for the keys of a layer.
  void value(AgLayer* layer, std::vector<AgLayer>* into_children) {
    ws();
    if (peek('{')) {
      object(layer);
    } else if (peek('[')) {
      ++i_;
      ws();
      if (peek(']')) {
        ++i_;
        return;
      }
      while (true) {
        if (into_children != nullptr) {
          AgLayer child;
          value(&child, nullptr);
          into_children->push_back(std::move(child));
        } else {
          value(nullptr, nullptr);
        }
        ws();
        if (peek(',')) {
          ++i_;
          continue;
        }
        ++i_;  // ]
        return;
      }
    } else if (peek('"')) {
      last_string_ = string();
    } else {
      const size_t start = i_;
      while (i_ < s_.size() && std::string(",}] \n\r\t").find(s_[i_]) == std::string::npos) ++i_;
      last_atom_ = s_.substr(start, i_ - start);
      last_string_.clear();
    }
  }

  void object(AgLayer* layer) {
    ++i_;  // {
    ws();
    if (peek('}')) {
      ++i_;
      return;
    }
    while (true) {
      ws();
      const std::string key = string();
      ws();
      ++i_;  // :
      if (layer != nullptr && key == "children") {
        layer->group = true;
        value(nullptr, &layer->children);
      } else {
        last_atom_.clear();
        value(nullptr, nullptr);
        if (layer != nullptr) assign(*layer, key);
      }
      ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      ++i_;  // }
      return;
    }
  }

  void assign(AgLayer& layer, const std::string& key) {
    if (key == "name") layer.name = last_string_;
    if (key == "hidden") layer.hidden = last_atom_ == "true";
    if (key == "blendMode") layer.blend = last_string_;
    if (key == "left") layer.left = std::atoll(last_atom_.c_str());
    if (key == "top") layer.top = std::atoll(last_atom_.c_str());
    if (key == "right") layer.right = std::atoll(last_atom_.c_str());
    if (key == "bottom") layer.bottom = std::atoll(last_atom_.c_str());
    if (key == "opacity") layer.opacity = std::atof(last_atom_.c_str());
    if (key == "fillOpacity") layer.fill = std::atof(last_atom_.c_str());
    if (key == "mask") layer.mask = true;
  }

 private:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::string string() {
    std::string out;
    ++i_;  // "
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        ++i_;
        const char c = s_[i_];
        if (c == 'u' && i_ + 4 < s_.size()) {
          std::u16string units(1, static_cast<char16_t>(std::stoul(s_.substr(i_ + 1, 4), nullptr, 16)));
          i_ += 4;
          if (units[0] >= 0xD800 && units[0] <= 0xDBFF && i_ + 6 < s_.size() && s_[i_ + 1] == '\\') {
            units.push_back(static_cast<char16_t>(std::stoul(s_.substr(i_ + 3, 4), nullptr, 16)));
            i_ += 6;
          }
          out += utf16_to_utf8(units);
        } else {
          out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
        }
      } else {
        out.push_back(s_[i_]);
      }
      ++i_;
    }
    ++i_;  // "
    return out;
  }


  std::string s_;
  size_t i_ = 0;
  std::string last_string_;
  std::string last_atom_;
};

// Flattens ag-psd's tree in our walk order: group first, then its
// children as listed (bottom of the stack first).
void flatten(const std::vector<AgLayer>& layers, std::vector<const AgLayer*>& out) {
  for (const auto& l : layers) {
    out.push_back(&l);
    flatten(l.children, out);
  }
}

std::string blend_word(std::string ag) {
  std::replace(ag.begin(), ag.end(), ' ', '_');
  return ag;
}

TEST(Corpus, AgPsdExpectedLayersMatch) {
  const fs::path root = corpus_dir() / "files/ag-psd/test/read";
  if (!fs::exists(root)) GTEST_SKIP() << "no corpus";
  size_t documents = 0;
  size_t compared_pixels = 0;
  for (const auto& dir : fs::directory_iterator(root)) {
    const fs::path json_path = dir.path() / "data.json";
    fs::path psd = dir.path() / "src.psd";
    if (!fs::exists(psd)) psd = dir.path() / "src.psb";
    if (!fs::exists(json_path) || !fs::exists(psd)) continue;
    SCOPED_TRACE(dir.path().filename().string());
    std::ifstream in(json_path);
    std::stringstream text;
    text << in.rdbuf();
    AgLayer top;
    Json(text.str()).value(&top, nullptr);

    std::unique_ptr<Document> doc;
    try {
      doc = open_document(psd.string());
    } catch (const DocumentError& e) {
      std::cout << "[ skipped  ] " << dir.path().filename().string() << ": " << e.what() << "\n";
      continue;
    }
    ++documents;
    const std::set<std::string> with_effects = testing::layers_with_drawn_effects(psd.string());
    // A type layer's edges are mixed with the picture beneath it, as
    // Photoshop blends text: only its solid and empty pixels are its own.
    std::set<std::string> typed;
    for (const LayerRecord& r : read_document(open_file_source(psd.string())).layers) {
      if (!r.type_layer) continue;
      typed.insert(r.unicode_name ? utf16_to_utf8(*r.unicode_name) : decode_pascal_name(r.pascal_name));
    }
    std::vector<const AgLayer*> expected;
    flatten(top.children, expected);
    const auto& ours = doc->elements();
    ASSERT_EQ(ours.size(), expected.size());
    size_t png_index = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      const Element& e = *ours[i];
      const AgLayer& x = *expected[i];
      SCOPED_TRACE(x.name);
      EXPECT_EQ(e.name(), x.name);
      EXPECT_EQ(e.is_group(), x.group);
      EXPECT_EQ(e.visible(), !x.hidden);
      EXPECT_EQ(e.blend_mode(), blend_word(x.blend));
      if (e.is_group()) continue;
      std::unique_ptr<RowSource> rows;
      try {
        rows = e.render();
      } catch (const PixelError& error) {
        ADD_FAILURE() << error.what();
        continue;
      }
      if (!rows) continue;
      if (x.right <= x.left || x.bottom <= x.top) {
        // A layer without pixels of its own that renders: an adjustment
        // layer, drawn over the canvas as far as its masks let it.
        EXPECT_GE(e.left(), 0);
        EXPECT_GE(e.top(), 0);
        EXPECT_LE(e.left() + rows->info().width, doc->width());
        EXPECT_LE(e.top() + rows->info().height, doc->height());
        continue;
      }
      const fs::path png_path = dir.path() / ("layer-" + std::to_string(png_index++) + ".png");
      if (with_effects.count(e.name()) != 0) {
        // Drawn with its effects: the box grows to hold them.
        EXPECT_LE(e.left(), x.left);
        EXPECT_LE(e.top(), x.top);
        EXPECT_GE(e.left() + rows->info().width, x.right);
        EXPECT_GE(e.top() + rows->info().height, x.bottom);
        continue;
      }
      EXPECT_EQ(e.left(), x.left);
      EXPECT_EQ(e.top(), x.top);
      EXPECT_EQ(rows->info().width, x.right - x.left);
      EXPECT_EQ(rows->info().height, x.bottom - x.top);
      if (x.mask || x.opacity != 1 || x.fill != 1 || rows->info().bit_depth != 8 ||
          !fs::exists(png_path)) {
        continue;
      }
      const testing::DecodedPng png = testing::read_png_file(png_path.string());
      if (png.width != rows->info().width || png.height != rows->info().height ||
          png.bit_depth != 8 || png.colour_type != 6) {
        ADD_FAILURE() << png_path << " has another shape";
        continue;
      }
      const unsigned channels = rows->info().channels();
      const bool type_layer = typed.count(x.name) != 0;
      size_t mismatches = 0;
      for (uint32_t y = 0; y < png.height; ++y) {
        const uint8_t* row = rows->next_row();
        const uint8_t* expect = png.pixels.data() + png.row_bytes() * y;
        for (uint32_t px = 0; px < png.width; ++px) {
          const uint8_t* p = row + size_t{px} * channels;
          const uint8_t* q = expect + size_t{px} * 4;
          const uint8_t alpha = p[channels - 1];
          if (type_layer && alpha != 0 && alpha != 255) continue;
          bool same = alpha == q[3];
          // ag-psd's images went through a canvas that stores colour
          // premultiplied by alpha and truncated, so below full opacity
          // their colour is only good to 255 / alpha (plus rounding) in
          // either direction: compare at that precision. Colour under full
          // transparency carries nothing.
          for (unsigned c = 0; c + 1 < channels && alpha != 0; ++c) {
            const int ours = p[c];
            const int theirs = q[channels == 2 ? 0 : c];
            if (alpha == 255) {
              same = same && ours == theirs;
            } else {
              same = same && std::abs(ours - theirs) * alpha <= 255 + 2 * alpha;
            }
          }
          if (!same) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0U) << png_path;
      ++compared_pixels;
    }
  }
  std::cout << documents << " ag-psd documents compared, " << compared_pixels
            << " layer images checked pixel by pixel\n";
}

}  // namespace
}  // namespace psdsplit
