// Every real document of the shared corpus through the whole export run:
// no crash, one record per element, and every PNG written decodes to its
// layer's size. Skips when the corpus is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "front/cli.h"
#include "platform/document.h"
#include "platform/os/text.h"
#include "support/png_read.h"
#include "support/process.h"

namespace psdsplit::testing {
namespace {

std::vector<std::string> corpus_documents() {
  std::vector<std::string> paths;
  std::ifstream manifest(std::string(PSDSPLIT_CORPUS_DIR) + "/MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);  // column names
  while (std::getline(manifest, line)) {
    std::string path = line.substr(0, line.find('\t'));
    if (!path.empty()) paths.push_back(std::string(PSDSPLIT_CORPUS_DIR) + "/" + path);
  }
  return paths;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The PNG path of a record. Names and paths may hold commas of their own, so
// the path ends at the first ".png," (no corpus name holds that).
std::string png_path_of(const std::string& row) {
  const size_t end = row.find(".png,");
  return end == std::string::npos ? "" : row.substr(0, end + 4);
}

TEST(CorpusExport, EveryDocumentExportsOrFailsCleanly) {
  if (!std::filesystem::exists(std::string(PSDSPLIT_CORPUS_DIR) + "/MANIFEST.tsv")) {
    GTEST_SKIP() << "corpus not present";
  }
  const std::vector<std::string> documents = corpus_documents();
  size_t exported = 0;
  size_t refused = 0;
  size_t layers = 0;
  size_t failed_layers = 0;
  double slowest = 0;
  std::string slowest_name;
  for (const std::string& path : documents) {
    TempDir out;
    std::ostringstream stdout_text;
    std::ostringstream stderr_text;
    // The save folder exists, so that documents without layers (which write
    // only the layout file) export too.
    const std::string save = out.path() + "/save";
    std::filesystem::create_directories(save);
    const char* argv[] = {"psdsplit", path.c_str(), "2", save.c_str()};
    const auto start = std::chrono::steady_clock::now();
    const int status = run_program(4, argv, stdout_text, stderr_text);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > slowest) {
      slowest = seconds;
      slowest_name = path;
    }
    if (status != 0) {
      ++refused;
      EXPECT_EQ(status, 1) << path;
      EXPECT_EQ(stdout_text.str(), "") << path;
      const std::string diagnostic = stderr_text.str();
      EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << path;
      EXPECT_FALSE(std::filesystem::exists(save + "/result.txt")) << path;
      continue;
    }
    ++exported;
    std::unique_ptr<Document> doc = open_document(path);
    const std::vector<std::string> rows =
        split_lines(text_from_system(read_text(save + "/result.txt")));
    ASSERT_EQ(rows.size(), doc->elements().size() + 1) << path;
    const std::string dashes = stdout_text.str();
    size_t missing = 0;
    for (size_t i = 0; i < doc->elements().size(); ++i) {
      const Element& element = *doc->elements()[i];
      if (element.is_group()) continue;
      ++layers;
      const std::string png = png_path_of(rows[i + 1]);
      std::error_code ec;
      if (!std::filesystem::exists(fs_path(png), ec)) {
        ++missing;
        continue;
      }
      DecodedPng decoded;
      ASSERT_NO_THROW(decoded = read_png_file(png)) << path << ": " << png;
      std::unique_ptr<RowSource> rendering = element.render();
      ASSERT_TRUE(rendering) << png;
      EXPECT_EQ(decoded.width, rendering->info().width) << png;
      EXPECT_EQ(decoded.height, rendering->info().height) << png;
    }
    std::string expected_dashes;
    for (size_t k = 0; k < missing; ++k) expected_dashes += native("-\n");
    EXPECT_EQ(dashes, expected_dashes) << path;
    failed_layers += missing;
  }
  std::cout << "corpus: " << documents.size() << " documents, " << exported << " exported, "
            << refused << " refused; " << layers << " layers, " << failed_layers
            << " reported with '-'; slowest " << slowest << " s: " << slowest_name << "\n";
}

}  // namespace
}  // namespace psdsplit::testing
