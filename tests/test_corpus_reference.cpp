// Our exports of real documents against what other readers made of the same
// files: ag-psd's layer tree and layer images, and OpenImageIO's layer sizes,
// origins and pixel hashes. Skips when the shared corpus is absent.
#include <gtest/gtest.h>

#include <set>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "front/cli.h"
#include "platform/document.h"
#include "platform/os/text.h"
#include "support/drawn_effects.h"
#include "support/png_read.h"
#include "support/process.h"

namespace psdsplit::testing {
namespace {

namespace fs = std::filesystem;

fs::path corpus() { return fs::path(PSDSPLIT_CORPUS_DIR); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------
// One export run, in process, with the layout rows split up.

struct ExportedElement {
  const Element* element = nullptr;
  std::string png;  // empty for groups
  int64_t left = 0;
  int64_t top = 0;
  std::string blend;
};

struct Exported {
  std::unique_ptr<Document> doc;
  std::vector<ExportedElement> elements;
  std::string dashes;
};

// Exports `path` at scale 1 into `dir`. Names and paths may hold commas, so
// a row's path ends at its ".png," and the blend mode is its last field.
Exported export_document(const fs::path& path, const TempDir& dir) {
  Exported out;
  const std::string input = path.string();
  const std::string save = dir.file("save");
  const char* argv[] = {"psdsplit", input.c_str(), "1", save.c_str()};
  std::ostringstream out_text;
  std::ostringstream err_text;
  const int status = run_program(4, argv, out_text, err_text);
  EXPECT_EQ(status, 0) << err_text.str();
  if (status != 0) return out;
  out.dashes = out_text.str();
  out.doc = open_document(input);
  std::istringstream rows(text_from_system(slurp(save + "/result.txt")));
  std::string row;
  std::getline(rows, row);  // the canvas
  for (const Element* e : out.doc->elements()) {
    std::getline(rows, row);
    if (!row.empty() && row.back() == '\r') row.pop_back();  // Windows line breaks
    ExportedElement x;
    x.element = e;
    const size_t end = row.find(".png,");
    if (end == std::string::npos) {
      ADD_FAILURE() << "layout row without a PNG path: " << row;
      continue;
    }
    if (!e->is_group()) x.png = row.substr(0, end + 4);
    std::istringstream fields(row.substr(end + 5));
    std::string number;
    std::getline(fields, number, ',');
    x.left = std::stoll(number);
    std::getline(fields, number, ',');
    x.top = std::stoll(number);
    x.blend = row.substr(row.rfind(',') + 1);
    out.elements.push_back(x);
  }
  return out;
}

// ---------------------------------------------------------------------------
// A small JSON reader: enough for ag-psd's data.json.

// An object's members are keys[i] and items[i]; an array has no keys.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number_value = 0;
  std::string string_value;
  std::vector<std::string> keys;
  std::vector<Json> items;

  const Json* get(const std::string& key) const {
    if (kind != Kind::Object) return nullptr;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  double number(const std::string& key, double fallback) const {
    const Json* v = get(key);
    return v != nullptr && v->kind == Kind::Number ? v->number_value : fallback;
  }
  std::string text(const std::string& key) const {
    const Json* v = get(key);
    return v != nullptr && v->kind == Kind::String ? v->string_value : "";
  }
  bool flag(const std::string& key) const {
    const Json* v = get(key);
    return v != nullptr && v->kind == Kind::Bool && v->boolean;
  }
  const std::vector<Json>* list(const std::string& key) const {
    const Json* v = get(key);
    return v != nullptr && v->kind == Kind::Array ? &v->items : nullptr;
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string text) : s_(std::move(text)) {}

  Json parse() {
    skip_space();
    Json j;
    const char c = i_ < s_.size() ? s_[i_] : '\0';
    if (c == '{') {
      j.kind = Json::Kind::Object;
      ++i_;
      while (next_is('"')) {
        j.keys.push_back(string());
        next_is(':');
        ++i_;
        j.items.push_back(parse());
        if (next_is(',')) ++i_;
      }
      next_is('}');
      ++i_;
    } else if (c == '[') {
      j.kind = Json::Kind::Array;
      ++i_;
      while (!next_is(']') && i_ < s_.size()) {
        j.items.push_back(parse());
        if (next_is(',')) ++i_;
      }
      ++i_;
    } else if (c == '"') {
      j.kind = Json::Kind::String;
      j.string_value = string();
    } else {
      const size_t start = i_;
      while (i_ < s_.size() && std::string(",}] \n\r\t").find(s_[i_]) == std::string::npos) ++i_;
      const std::string atom = s_.substr(start, i_ - start);
      if (atom == "true" || atom == "false") {
        j.kind = Json::Kind::Bool;
        j.boolean = atom == "true";
      } else if (atom != "null") {
        j.kind = Json::Kind::Number;
        j.number_value = std::strtod(atom.c_str(), nullptr);
      }
    }
    return j;
  }

 private:
  bool next_is(char c) {
    skip_space();
    return i_ < s_.size() && s_[i_] == c;
  }
  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  uint32_t hex4() {
    const uint32_t v = static_cast<uint32_t>(std::stoul(s_.substr(i_ + 1, 4), nullptr, 16));
    i_ += 4;
    return v;
  }
  std::string string() {
    std::string out;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        c = s_[++i_];
        if (c == 'u') {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(i_ + 1, 2, "\\u") == 0) {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          utf8(out, cp);
        } else {
          out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
      } else {
        out += c;
      }
      ++i_;
    }
    ++i_;
    return out;
  }

  std::string s_;
  size_t i_ = 0;
};

// ag-psd's tree in our walk order: each group, then its children as listed
// (bottom of the stack first).
void flatten(const Json& node, std::vector<const Json*>& out) {
  const std::vector<Json>* children = node.list("children");
  if (children == nullptr) return;
  for (const Json& child : *children) {
    out.push_back(&child);
    flatten(child, out);
  }
}

std::string our_blend_word(std::string ag) {
  for (char& c : ag) {
    if (c == ' ') c = '_';
  }
  return ag;
}

// ---------------------------------------------------------------------------
// ag-psd's expected layers.

struct AgCase {
  const char* folder;
  // Largest difference allowed between our colour, brought to 8 bits, and
  // theirs where both are fully opaque.
  int colour_tolerance;
  // ag-psd's 8-bit image of a 32-bit document encodes the linear floats
  // with a plain 2.2 power, where we use the sRGB curve (piecewise, with a
  // straight segment near black) that our PNG's sRGB tag announces. The
  // two differ by up to 9 code values in the darks; our samples are taken
  // back to linear and through their power before comparing.
  bool their_gamma_22;
};

// 8-bit documents must agree exactly. Our 16-bit samples are the stored
// ones; brought to 8 bits by rounding they may sit one code value from
// ag-psd's, which drops the low byte.
const AgCase kAgCases[] = {
    {"16bits", 1, false},   {"32bits", 1, true},   {"grayscale", 0, false},
    {"grayscale-alpha", 0, false}, {"psb-test", 0, false},
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Sample `i` of a PNG brought to 8 bits.
int sample8(const DecodedPng& png, size_t i) {
  if (png.bit_depth == 8) return png.pixels[i];
  return static_cast<int>((uint32_t{be16(png.pixels.data() + 2 * i)} * 255 + 32767) / 65535);
}

// A 16-bit sRGB colour sample re-encoded with a 2.2 power, in 8 bits.
int gamma22_sample8(const DecodedPng& png, size_t i) {
  const double v = be16(png.pixels.data() + 2 * i) / 65535.0;
  const double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  return static_cast<int>(std::lround(255.0 * std::pow(linear, 1.0 / 2.2)));
}

struct PixelComparison {
  size_t pixels = 0;
  size_t mismatches = 0;
  int worst_colour = 0;
  int worst_alpha = 0;
};

// `type_layer`: its edges are mixed with the picture beneath it, as
// Photoshop blends text, so only its solid and empty pixels are its own.
PixelComparison compare_with_ag(const DecodedPng& ours, const DecodedPng& theirs,
                                const AgCase& ag, bool type_layer) {
  const int colour_tolerance = ag.colour_tolerance;
  PixelComparison r;
  const unsigned channels = ours.colour_type == 4 ? 2 : 4;
  for (size_t p = 0; p < size_t{ours.width} * ours.height; ++p) {
    ++r.pixels;
    const int alpha = sample8(ours, p * channels + channels - 1);
    const int their_alpha = theirs.pixels[p * 4 + 3];
    if (type_layer && alpha != 0 && alpha != 255) continue;
    // Alpha of 16-bit and 32-bit documents is rounded to 8 bits here and
    // truncated there: one code value.
    const int alpha_diff = std::abs(alpha - their_alpha);
    r.worst_alpha = std::max(r.worst_alpha, alpha_diff);
    bool same = alpha_diff <= (ours.bit_depth == 16 ? 1 : 0);
    // ag-psd's images went through a canvas that keeps colour premultiplied
    // and truncated: below full opacity their colour is only good to
    // 255 / alpha either way; under full transparency it carries nothing.
    for (unsigned c = 0; c + 1 < channels && alpha != 0; ++c) {
      const size_t i = p * channels + c;
      const int mine = ag.their_gamma_22 ? gamma22_sample8(ours, i) : sample8(ours, i);
      const int diff = std::abs(mine - theirs.pixels[p * 4 + c]);
      if (alpha == 255) {
        r.worst_colour = std::max(r.worst_colour, diff);
        same = same && diff <= colour_tolerance;
      } else {
        same = same && (diff - colour_tolerance) * alpha <= 255 + 2 * alpha;
      }
    }
    if (!same) ++r.mismatches;
  }
  return r;
}

TEST(CorpusReference, AgPsdLayersAgreeWithOurExport) {
  const fs::path root = corpus() / "files/ag-psd/test/read";
  if (!fs::exists(root)) GTEST_SKIP() << "corpus not present";
  for (const AgCase& ag : kAgCases) {
    const fs::path dir = root / ag.folder;
    SCOPED_TRACE(ag.folder);
    fs::path source = dir / "src.psd";
    if (!fs::exists(source)) source = dir / "src.psb";
    const Json expected = JsonParser(slurp(dir / "data.json")).parse();
    std::vector<const Json*> layers;
    flatten(expected, layers);

    TempDir out;
    const Exported ours = export_document(source, out);
    ASSERT_TRUE(ours.doc);
    const std::set<std::string> with_effects = testing::layers_with_drawn_effects(source.string());
    EXPECT_EQ(ours.doc->width(), expected.number("width", -1));
    EXPECT_EQ(ours.doc->height(), expected.number("height", -1));
    ASSERT_EQ(ours.elements.size(), layers.size());
    size_t empty = 0;
    size_t image_index = 0;  // ag-psd's layer-N.png: layers with a non-empty box
    for (size_t i = 0; i < layers.size(); ++i) {
      const Json& x = *layers[i];
      const ExportedElement& e = ours.elements[i];
      SCOPED_TRACE(x.text("name"));
      EXPECT_EQ(e.element->name(), x.text("name"));
      EXPECT_EQ(e.element->is_group(), x.list("children") != nullptr);
      EXPECT_EQ(e.element->visible(), !x.flag("hidden"));
      EXPECT_EQ(e.blend, our_blend_word(x.text("blendMode")));
      if (e.element->is_group()) continue;
      const double width = x.number("right", 0) - x.number("left", 0);
      const double height = x.number("bottom", 0) - x.number("top", 0);
      if (width <= 0 || height <= 0) {
        // Nothing to render: no PNG, and the row says so with a '-' line.
        EXPECT_FALSE(fs::exists(fs_path(e.png)));
        ++empty;
        continue;
      }
      const fs::path reference = dir / ("layer-" + std::to_string(image_index++) + ".png");
      ASSERT_TRUE(fs::exists(fs_path(e.png))) << e.png;
      const DecodedPng png = read_png_file(e.png);
      if (with_effects.count(e.element->name()) != 0) {
        // Drawn with its effects: the box grows to hold them.
        EXPECT_LE(e.left, x.number("left", 0));
        EXPECT_LE(e.top, x.number("top", 0));
        EXPECT_GE(e.left + png.width, x.number("right", 0));
        EXPECT_GE(e.top + png.height, x.number("bottom", 0));
        continue;
      }
      EXPECT_EQ(e.left, x.number("left", 0));
      EXPECT_EQ(e.top, x.number("top", 0));
      EXPECT_EQ(png.width, width);
      EXPECT_EQ(png.height, height);
      // Their images hold the layer's own pixels; ours have mask and
      // opacity applied, so only layers with neither compare.
      if (x.get("mask") != nullptr || x.number("opacity", 1) != 1 ||
          x.number("fillOpacity", 1) != 1 || !fs::exists(reference)) {
        continue;
      }
      const DecodedPng theirs = read_png_file(reference.string());
      ASSERT_EQ(theirs.width, png.width);
      ASSERT_EQ(theirs.height, png.height);
      ASSERT_EQ(theirs.colour_type, 6);
      ASSERT_EQ(theirs.bit_depth, 8);
      const PixelComparison r = compare_with_ag(png, theirs, ag, x.get("text") != nullptr);
      EXPECT_EQ(r.mismatches, 0U) << reference << ": " << r.mismatches << " of " << r.pixels
                                  << " pixels differ; worst colour " << r.worst_colour
                                  << ", worst alpha " << r.worst_alpha;
    }
    std::string dashes;
    for (size_t k = 0; k < empty; ++k) dashes += native("-\n");
    EXPECT_EQ(ours.dashes, dashes);
  }
}

// ag-psd keeps no expected output for its CMYK document; what can be
// checked is that it exports whole, as sRGB, with the records' boxes.
TEST(CorpusReference, AgPsdCmykExportsAsSrgb) {
  const fs::path source = corpus() / "files/ag-psd/test/read/cmyk/src.psd";
  if (!fs::exists(source)) GTEST_SKIP() << "corpus not present";
  TempDir out;
  const Exported ours = export_document(source, out);
  ASSERT_TRUE(ours.doc);
  EXPECT_EQ(ours.dashes, "");
  ASSERT_EQ(ours.elements.size(), 2U);
  const std::array<std::array<int64_t, 4>, 2> boxes = {{{0, 0, 200, 200}, {3, 0, 197, 104}}};
  for (size_t i = 0; i < 2; ++i) {
    const DecodedPng png = read_png_file(ours.elements[i].png);
    EXPECT_TRUE(png.srgb);
    EXPECT_EQ(png.colour_type, 6);
    EXPECT_EQ(ours.elements[i].left, boxes[i][0]);
    EXPECT_EQ(ours.elements[i].top, boxes[i][1]);
    EXPECT_EQ(png.width, boxes[i][2]);
    EXPECT_EQ(png.height, boxes[i][3]);
  }
}

// ---------------------------------------------------------------------------
// OpenImageIO's view: out.txt lists, per document, subimage 0 (the
// composite, which we do not export) and then one subimage per layer
// record, bottom to top, with size, origin and a SHA-1 of its pixels.

// SHA-1 (FIPS 180-4), for comparing with the reference's pixel hashes.
std::string sha1_hex(const std::vector<uint8_t>& data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<uint8_t> m = data;
  const uint64_t bits = uint64_t{data.size()} * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      const uint8_t* b = m.data() + block + 4 * t;
      w[t] = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      uint32_t f = 0;
      uint32_t k = 0;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  char text[41];
  for (int i = 0; i < 5; ++i) std::snprintf(text + 8 * i, 9, "%08X", h[i]);
  return text;
}

struct OiioSubimage {
  int64_t width = 0;
  int64_t height = 0;
  std::string type;  // uint8, uint16, float
  std::string sha1;
  int64_t x = 0;
  int64_t y = 0;
};

struct OiioDocument {
  std::string path;  // relative to the corpus
  std::vector<OiioSubimage> subimages;
};

// The reference was made beside the OpenImageIO sources, where the image
// collection sits in ../oiio-images.
std::vector<OiioDocument> read_oiio_reference(const fs::path& file) {
  std::vector<OiioDocument> docs;
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Reading ", 0) == 0) {
      std::string path = line.substr(8);
      const std::string images = "../oiio-images/";
      if (path.rfind(images, 0) == 0) {
        path = "files/OpenImageIO-images/" + path.substr(images.size());
      } else {
        path = "files/OpenImageIO/testsuite/psd/" + path;
      }
      docs.push_back({path, {}});
      continue;
    }
    if (docs.empty()) continue;
    auto& subs = docs.back().subimages;
    long long a = 0;
    long long b = 0;
    long long c = 0;
    char type[16] = {};
    if (std::sscanf(line.c_str(), " subimage %lld: %lld x %lld, %*d channel, %15s", &a, &b, &c,
                    type) == 4) {
      subs.push_back({b, c, type, "", 0, 0});
    } else if (!subs.empty() && line.find("SHA-1: ") != std::string::npos &&
               line.find("ERROR") == std::string::npos) {
      subs.back().sha1 = line.substr(line.find("SHA-1: ") + 7);
    } else if (!subs.empty() &&
               std::sscanf(line.c_str(), " pixel data origin: x=%lld, y=%lld", &a, &b) == 2) {
      subs.back().x = a;
      subs.back().y = b;
    }
  }
  return docs;
}

// Our PNG's samples as OpenImageIO hashes them: samples in host order
// (little-endian 16-bit), and, in the runs made with associated alpha,
// colour premultiplied in single precision and truncated.
std::vector<uint8_t> oiio_bytes(const DecodedPng& png, bool premultiplied) {
  const unsigned channels = png.colour_type == 4 ? 2 : 4;
  const bool wide = png.bit_depth == 16;
  const float max = wide ? 65535.0F : 255.0F;
  std::vector<uint8_t> out;
  const size_t samples = size_t{png.width} * png.height * channels;
  for (size_t i = 0; i < samples; ++i) {
    auto get = [&](size_t k) -> uint32_t {
      return wide ? be16(png.pixels.data() + 2 * k) : png.pixels[k];
    };
    uint32_t v = get(i);
    const size_t alpha_at = i - i % channels + channels - 1;
    if (premultiplied && i != alpha_at) {
      const float colour = static_cast<float>(v) * (1.0F / max);
      const float alpha = static_cast<float>(get(alpha_at)) * (1.0F / max);
      v = static_cast<uint32_t>((colour * alpha) * max);
    }
    out.push_back(static_cast<uint8_t>(v));
    if (wide) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// Where OpenImageIO and we knowingly differ in pixels: it leaves user and
// vector masks out of a layer's image, while we apply them, as the layer
// shows in Photoshop. Both layers of this document have vector masks.
bool known_pixel_difference(const std::string& path, size_t subimage) {
  return path.ends_with("/layer-mask.psd") && (subimage == 1 || subimage == 2);
}

TEST(CorpusReference, OpenImageIoLayerSizesOriginsAndPixelsAgree) {
  const fs::path reference = corpus() / "files/OpenImageIO/testsuite/psd/ref/out.txt";
  if (!fs::exists(reference)) GTEST_SKIP() << "corpus not present";
  size_t layers = 0;
  size_t hashed = 0;
  for (const OiioDocument& doc : read_oiio_reference(reference)) {
    // Single images (no layers) and documents it could not read tell
    // nothing about layers.
    if (doc.subimages.size() < 2 || !fs::exists(corpus() / doc.path)) continue;
    SCOPED_TRACE(doc.path);
    TempDir out;
    const Exported ours = export_document(corpus() / doc.path, out);
    ASSERT_TRUE(ours.doc);
    const std::set<std::string> with_effects =
        testing::layers_with_drawn_effects((corpus() / doc.path).string());
    std::vector<const ExportedElement*> pixel_layers;
    for (const ExportedElement& e : ours.elements) {
      if (!e.element->is_group()) pixel_layers.push_back(&e);
    }
    ASSERT_EQ(pixel_layers.size() + 1, doc.subimages.size());
    for (size_t i = 1; i < doc.subimages.size(); ++i) {
      const OiioSubimage& theirs = doc.subimages[i];
      const ExportedElement& e = *pixel_layers[i - 1];
      SCOPED_TRACE("subimage " + std::to_string(i) + ", " + e.element->name());
      ++layers;
      ASSERT_TRUE(fs::exists(fs_path(e.png)));
      const DecodedPng png = read_png_file(e.png);
      if (with_effects.count(e.element->name()) != 0) {
        // Drawn with its effects: the box grows to hold them.
        EXPECT_LE(e.left, theirs.x);
        EXPECT_LE(e.top, theirs.y);
        EXPECT_GE(e.left + png.width, theirs.x + theirs.width);
        EXPECT_GE(e.top + png.height, theirs.y + theirs.height);
        continue;
      }
      EXPECT_EQ(e.left, theirs.x);
      EXPECT_EQ(e.top, theirs.y);
      EXPECT_EQ(png.width, theirs.width);
      EXPECT_EQ(png.height, theirs.height);
      // Their float subimages hold the linear values; ours are sRGB-encoded
      // 16-bit samples, so there is nothing to hash alike.
      if (theirs.type == "float" || known_pixel_difference(doc.path, i)) continue;
      EXPECT_EQ(png.bit_depth, theirs.type == "uint16" ? 16 : 8);
      const std::string straight = sha1_hex(oiio_bytes(png, false));
      const std::string associated = sha1_hex(oiio_bytes(png, true));
      EXPECT_TRUE(theirs.sha1 == straight || theirs.sha1 == associated)
          << "theirs " << theirs.sha1 << ", ours " << straight << " (premultiplied "
          << associated << ")";
      ++hashed;
    }
  }
  std::cout << layers << " OpenImageIO layers compared, " << hashed << " by pixel hash\n";
}

}  // namespace
}  // namespace psdsplit::testing
