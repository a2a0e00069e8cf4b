// Replays every reproducer kept in tests/crashers through the code of the
// fuzz targets (fuzz/fuzz_body.h) and through the whole program in-process,
// and checks that each one now ends the way its note says.
//
// Each reproducer FILE has a note FILE.note holding one line:
//   fails | FRAGMENT | what it broke
//     opening throws a document error whose message contains FRAGMENT; the
//     program exits with status 1 and says so in one line.
//   opens | FRAGMENT | what it broke
//     the document opens; when FRAGMENT is not "-", some layer fails with a
//     pixel error containing it. The program exits with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "front/cli.h"
#include "fuzz/fuzz_body.h"
#include "support/process.h"

namespace psdsplit {
namespace {

namespace fs = std::filesystem;

const std::string kCrashers = std::string(PSDSPLIT_SOURCE_DIR) + "/tests/crashers";

struct Note {
  bool opens = false;
  std::string fragment;  // empty: nothing particular to look for
  std::string broke;
};

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Throws std::runtime_error when the note is missing or malformed, so that a
// reproducer can never be added without saying what it must give.
Note read_note(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("no note " + path);
  std::string line;
  std::getline(file, line);
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '|')) fields.push_back(trim(field));
  if (fields.size() < 3 || (fields[0] != "opens" && fields[0] != "fails") || fields[1].empty()) {
    throw std::runtime_error("malformed note " + path + ": " + line);
  }
  Note note;
  note.opens = fields[0] == "opens";
  note.fragment = fields[1] == "-" ? std::string() : fields[1];
  note.broke = fields[2];
  return note;
}

std::vector<std::string> reproducers() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kCrashers, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.path().extension() == ".note" || name == "README.md") {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool any_contains(const std::vector<std::string>& texts, const std::string& fragment) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
}

class Crasher : public ::testing::TestWithParam<std::string> {};

TEST_P(Crasher, EndsAsItsNoteSays) {
  const std::string path = kCrashers + "/" + GetParam();
  const Note note = read_note(path + ".note");
  SCOPED_TRACE(GetParam() + ": " + note.broke);
  const std::vector<uint8_t> bytes = read_bytes(path);

  const fuzzing::OpenOutcome opened = fuzzing::open_and_render(bytes.data(), bytes.size());
  EXPECT_EQ(opened.opened, note.opens) << opened.error;
  if (note.opens) {
    if (!note.fragment.empty()) {
      EXPECT_TRUE(any_contains(opened.layer_errors, note.fragment))
          << "no layer error mentions '" << note.fragment << "'";
    }
  } else {
    EXPECT_NE(opened.error.find(note.fragment), std::string::npos) << opened.error;
  }

  const fuzzing::ExportOutcome exported = fuzzing::export_run(bytes.data(), bytes.size());
  EXPECT_EQ(exported.exported, note.opens) << exported.error;
  if (!note.opens) {
    EXPECT_NE(exported.error.find(note.fragment), std::string::npos) << exported.error;
  }

  // The program as a caller sees it.
  testing::TempDir dir;
  const std::string document = dir.file("doc.psd");
  testing::write_bytes(document, bytes);
  const std::string save = dir.file("save");
  const char* argv[] = {"psdsplit", document.c_str(), "1", save.c_str()};
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_program(4, argv, out, err);
  if (note.opens) {
    EXPECT_EQ(status, kExitOk) << err.str();
    EXPECT_TRUE(fs::exists(save + "/result.txt"));
  } else {
    EXPECT_EQ(status, kExitFailure);
    const std::string message = err.str();
    EXPECT_EQ(message.rfind("psdsplit: ", 0), 0U) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(note.fragment), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(save + "/result.txt"));
  }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Replay, Crasher, ::testing::ValuesIn(reproducers()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Crasher);

// Every file in the folder is either a reproducer with a well-formed note or
// a note with its reproducer.
TEST(CrasherFolder, EveryNoteHasItsFileAndEveryFileItsNote) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kCrashers, ec)) {
    const fs::path p = entry.path();
    if (p.filename() == "README.md") continue;
    if (p.extension() == ".note") {
      fs::path file = p;
      file.replace_extension();
      EXPECT_TRUE(fs::exists(file)) << p << " has no reproducer";
    } else {
      EXPECT_NO_THROW(read_note(p.string() + ".note")) << p;
    }
  }
}

}  // namespace
}  // namespace psdsplit
