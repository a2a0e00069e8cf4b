// The damage sweep: small documents cut at every byte and with a fixed set
// of bytes changed, each exported through the whole program. Every case must
// end cleanly: either exit status 0 with a "-" line for each layer that has
// no PNG file, or exit status 1 with a one-line message and no layout file.
// Never a crash, a hang, a sanitizer report, or a layout file naming a PNG
// file that was not written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "export/names.h"
#include "front/cli.h"
#include "fuzz/fuzz_body.h"
#include "platform/document.h"
#include "support/png_read.h"
#include "support/process.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

namespace fs = std::filesystem;
using testing::Compression;
using testing::LayerPlacement;
using testing::LayerSpec;
using testing::MaskSpec;
using testing::PsdBuilder;
using Bytes = std::vector<uint8_t>;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Exports `bytes` in-process into `save` (which must not exist yet).
RunResult export_in_process(const Bytes& bytes, const std::string& document, const std::string& save) {
  testing::write_bytes(document, bytes);
  const char* argv[] = {"psdsplit", document.c_str(), "1", save.c_str()};
  std::ostringstream out;
  std::ostringstream err;
  RunResult run;
  run.status = run_program(4, argv, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

bool only_dash_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line != "-" && line != "-\r") return false;
  }
  return true;
}

// Empty when the run ended cleanly, else what was wrong.
std::string problem_with(const Bytes& bytes, const RunResult& run, const std::string& save) {
  if (run.status == kExitFailure) {
    if (run.err.rfind("psdsplit: ", 0) != 0 || run.err.back() != '\n' ||
        std::count(run.err.begin(), run.err.end(), '\n') != 1) {
      return "failure without a one-line message: " + run.err;
    }
    if (fs::exists(save + "/result.txt")) return "a stopped run wrote a layout file";
    if (!only_dash_lines(run.out)) return "unexpected output: " + run.out;
    return {};
  }
  if (run.status != kExitOk) return "exit status " + std::to_string(run.status);
  if (!run.err.empty()) return "diagnostics on success: " + run.err;

  // The run succeeded, so the document opens; give its elements the final
  // names the run gave them and compare with what is on disk.
  std::unique_ptr<Document> document;
  try {
    document = open_document_bytes(bytes);
  } catch (const std::exception& e) {
    return std::string("exported, but does not open: ") + e.what();
  }
  NameRegistry names;
  for (Element* element : document->elements()) element->set_name(names.assign(element->name()));
  std::string problem = fuzzing::check_export(save, *document, run.out);
  if (!problem.empty()) return problem;
  for (const auto& entry : fs::recursive_directory_iterator(save)) {
    if (entry.path().extension() != ".png") continue;
    try {
      testing::read_png_file(entry.path().string());
    } catch (const std::exception& e) {
      return "unreadable PNG " + entry.path().string() + ": " + e.what();
    }
  }
  return {};
}

// Damaged variants of one document, described for messages.
struct Variant {
  std::string what;
  Bytes bytes;
};

std::vector<Variant> truncations(const Bytes& bytes, size_t stride) {
  std::vector<Variant> out;
  for (size_t n = 0; n < bytes.size(); n += stride) {
    out.push_back({"cut at " + std::to_string(n), Bytes(bytes.begin(), bytes.begin() + n)});
  }
  return out;
}

// Three changes per byte: the lowest bit (off-by-one lengths and counts),
// the highest (signs and huge values) and all bits set.
std::vector<Variant> flips(const Bytes& bytes, size_t stride) {
  std::vector<Variant> out;
  for (size_t at = 0; at < bytes.size(); at += stride) {
    for (const auto& [name, change] :
         std::vector<std::pair<const char*, std::function<uint8_t(uint8_t)>>>{
             {"^01", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x01U); }},
             {"^80", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x80U); }},
             {"=ff", [](uint8_t) { return uint8_t{0xFF}; }}}) {
      Bytes changed = bytes;
      changed[at] = change(changed[at]);
      if (changed[at] == bytes[at]) continue;
      out.push_back({std::string("byte ") + std::to_string(at) + " " + name, std::move(changed)});
    }
  }
  return out;
}

// Runs every variant in-process, and every `sample`th one also as a process
// of its own. Reports the first few problems and how many there were.
void sweep(const std::vector<Variant>& variants, size_t sample) {
  // Tens of thousands of small files come and go: keep them in memory when
  // the system offers a folder for that.
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  fuzzing::ScratchFolder dir(shm ? "/dev/shm" : "");
  const std::string document = dir.path() + "/doc.psd";
  size_t problems = 0;
  for (size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    const std::string save = dir.path() + "/save";
    fs::remove_all(save);
    const RunResult run = export_in_process(v.bytes, document, save);
    std::string problem = problem_with(v.bytes, run, save);
    if (problem.empty() && sample != 0 && i % sample == 0) {
      fs::remove_all(save);
      const testing::ProcessResult p = testing::run_psdsplit({document, "1", save});
      if (p.signal != 0 || p.status != run.status) {
        problem = "as a process: status " + std::to_string(p.status) + ", signal " +
                  std::to_string(p.signal) + ", in-process status " +
                  std::to_string(run.status) + ": " + p.err;
      } else {
        problem = problem_with(v.bytes, {p.status, p.out, p.err}, save);
      }
    }
    if (!problem.empty() && ++problems <= 5) ADD_FAILURE() << v.what << ": " << problem;
  }
  EXPECT_EQ(problems, 0U) << "of " << variants.size() << " variants";
}

// Small documents that between them reach every part of the reader.
struct Sample {
  std::string name;
  std::function<Bytes()> build;
};

std::vector<Sample> samples() {
  return {
      {"rgb8_groups_masks",
       [] {
         PsdBuilder b(12, 10);
         b.add_solid_layer("background", 0, 0, 12, 10, 40, Compression::Rle);
         b.begin_group("group");
         LayerSpec& masked = b.add_solid_layer("masked", 2, 1, 6, 5, 180, Compression::Zip);
         masked.mask = MaskSpec{{2, 3, 5, 7}, 255, 0};
         masked.channels.push_back({-2, Bytes(12, 90), std::nullopt});
         b.add_solid_layer("plain \xC3\xA9", -2, 6, 5, 5, 220, Compression::Raw).opacity = 128;
         b.end_group();
         return b.build();
       }},
      {"psb16_lr16",
       [] {
         PsdBuilder b(9, 7, testing::mode::kRgb, 16);
         b.psb().placement(LayerPlacement::Lr16).empty_global_block("Mt16");
         b.add_solid_layer("predicted", 0, 0, 9, 7, 30000, Compression::ZipPredict);
         b.add_solid_layer("rle", 3, 2, 4, 3, 60000, Compression::Rle);
         return b.build();
       }},
      {"grey32_lr32_negative_count",
       [] {
         PsdBuilder b(8, 6, testing::mode::kGrayscale, 32);
         b.placement(LayerPlacement::Lr32).negative_layer_count().composite_channels(2);
         b.add_solid_layer("zip", 0, 0, 8, 6, 20000, Compression::Zip);
         b.add_solid_layer("predicted", 1, 1, 5, 4, 50000, Compression::ZipPredict);
         return b.build();
       }},
      {"cmyk8_unbalanced",
       [] {
         PsdBuilder b(6, 6, testing::mode::kCmyk);
         b.add_divider();
         b.add_solid_layer("inside", 0, 0, 6, 6, 100, Compression::Raw);
         b.add_folder("closed", true);
         b.add_folder("lonely");
         b.add_solid_layer("top", 1, 1, 2, 2, 10, Compression::Rle);
         return b.build();
       }},
  };
}

class DamageSweep : public ::testing::TestWithParam<Sample> {};

TEST_P(DamageSweep, TheUndamagedDocumentExportsWithoutFailedLayers) {
  const Bytes bytes = GetParam().build();
  testing::TempDir dir;
  const RunResult run = export_in_process(bytes, dir.file("doc.psd"), dir.file("save"));
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(problem_with(bytes, run, dir.file("save")), "");
}

TEST_P(DamageSweep, EveryTruncationEndsCleanly) {
  sweep(truncations(GetParam().build(), 1), 97);
}

TEST_P(DamageSweep, EveryByteFlipEndsCleanly) { sweep(flips(GetParam().build(), 1), 211); }

INSTANTIATE_TEST_SUITE_P(Builder, DamageSweep, ::testing::ValuesIn(samples()),
                         [](const auto& info) { return info.param.name; });

// Real documents, read from the corpus at test time.
const std::string kCorpus = PSDSPLIT_CORPUS_DIR;

Bytes read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct ManifestRow {
  std::string path;
  std::string notes;
  uint64_t size = 0;
};

std::vector<ManifestRow> manifest() {
  std::vector<ManifestRow> rows;
  std::ifstream file(kCorpus + "/MANIFEST.tsv");
  std::string line;
  std::getline(file, line);  // column names
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    if (fields.size() < 11) continue;
    rows.push_back({fields[0], fields[10], std::stoull(fields[3])});
  }
  return rows;
}

TEST(CorpusDamage, SmallRealDocumentsSurviveTruncationAndFlips) {
  if (!fs::exists(kCorpus + "/MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
  const char* const documents[] = {
      "files/chinedufn-psd/tests/fixtures/luni.psd",
      "files/chinedufn-psd/tests/fixtures/groups/rle-compressed-empty-channel.psd",
      "files/ag-psd/test/read/fill-opacity/src.psd",
      "files/psd-tools/tests/psd_files/32bit5x5.psb",
      "files/psd-tools/tests/psd_files/colormodes/4x4_16bit_lab.psd",
  };
  for (const char* name : documents) {
    const std::string path = kCorpus + "/" + name;
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(name);
    const Bytes bytes = read_bytes(path);
    // About 600 cuts and 600 flipped bytes per document, whatever its size.
    const size_t stride = std::max<size_t>(1, bytes.size() / 600);
    sweep(truncations(bytes, stride), 0);
    sweep(flips(bytes, stride * 3 + 1), 0);
  }
}

// The corpus's damaged and hostile documents, as its notes describe them.
TEST(CorpusDamage, DamagedDocumentsEndCleanly) {
  if (!fs::exists(kCorpus + "/MANIFEST.tsv")) GTEST_SKIP() << "no corpus at " << kCorpus;
  size_t tried = 0;
  for (const ManifestRow& row : manifest()) {
    const bool damaged = row.notes.find("error=") != std::string::npos ||
                         row.notes.find("rle_bad") != std::string::npos ||
                         row.notes.find("unbalanced") != std::string::npos ||
                         row.path.find("crash") != std::string::npos ||
                         row.path.find("oob") != std::string::npos ||
                         row.path.find("corrupt") != std::string::npos ||
                         row.path.find("/errors/") != std::string::npos ||
                         row.path.find("timeout") != std::string::npos;
    if (!damaged || row.size > (8U << 20)) continue;
    SCOPED_TRACE(row.path);
    const Bytes bytes = read_bytes(kCorpus + "/" + row.path);
    testing::TempDir dir;
    const RunResult run = export_in_process(bytes, dir.file("doc.psd"), dir.file("save"));
    EXPECT_EQ(problem_with(bytes, run, dir.file("save")), "") << run.err;
    ++tried;
  }
  EXPECT_GT(tried, 0U);
}

}  // namespace
}  // namespace psdsplit
