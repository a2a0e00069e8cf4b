// What a run leaves behind when its outputs collide with the document, when
// a layer's file cannot be written, and when it is interrupted: the document
// is never replaced, a layout path names this run's picture or nothing, and
// no temporary file outlives the run.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/psd_builder.h"

namespace psdsplit {
namespace {

namespace fs = std::filesystem;
using testing::Compression;
using testing::PsdBuilder;
using testing::read_text;
using testing::run_psdsplit;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// One small layer named `name`, solid `value`.
Bytes small_document(const std::string& name, uint8_t value = 10) {
  PsdBuilder b(4, 4);
  b.add_solid_layer(name, 0, 0, 4, 4, value, Compression::Raw);
  return b.build();
}

void save(const std::string& path, const Bytes& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  testing::save_document(path, bytes);
}

// Temporary files of a run, wherever below `root` they are.
std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& entry : testing::list_tree(root)) {
    if (entry.find(".psdsplit-") != std::string::npos) found.push_back(entry);
  }
  return found;
}

// A size-limited file system at `path` for as long as it lives; mounting
// needs root, so a test without it skips.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const char* size) : path_(path) {
    fs::create_directories(path);
    const std::string options = std::string("size=") + size;
    if (::mount("psdsplit-test", path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      refusal_ = std::strerror(errno);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string refusal_;
};

struct Arrangement {
  std::vector<std::string> args;       // document, scale, save folder
  std::string cwd;                     // empty: inherit
  std::string document;                // the file that must stay byte-identical
  std::shared_ptr<void> keep;          // what must live as long as the run
  std::string skip;                    // set: the case cannot run here
};

struct SafetyCase {
  const char* label;
  std::function<Arrangement(const std::string& dir)> arrange;
  int status;
  std::string out;
  std::string err_contains;  // empty: nothing on standard error
  // Further checks on the folder after the run.
  std::function<void(const std::string& dir)> check;
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.label; }

class OutputSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(OutputSafety, LeavesOnlyWhatTheLayoutNames) {
  const SafetyCase& c = GetParam();
  TempDir dir;
  Arrangement s = c.arrange(dir.path());
  if (!s.skip.empty()) GTEST_SKIP() << s.skip;
  const std::string before = s.document.empty() ? "" : read_text(s.document);

  const testing::ProcessResult r = run_psdsplit(s.args, s.cwd);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.err_contains.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
  }
  if (!s.document.empty()) {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(s.document))) << s.document;
    EXPECT_TRUE(read_text(s.document) == before) << "the document changed";
  }
  EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  if (c.check) c.check(dir.path());
}

const std::vector<SafetyCase> kCases = {
    {"layout_file_is_the_document",
     [](const std::string& dir) {
       save(dir + "/result.txt", small_document("x"));
       return Arrangement{{dir + "/result.txt", "1", dir}, "", dir + "/result.txt", {}, ""};
     },
     1, "", "it is the document being read",
     [](const std::string& dir) {
       // The layer before the layout file was written, as in any stopped run.
       EXPECT_TRUE(fs::is_regular_file(dir + "/result/x.png"));
     }},
    {"layer_png_is_the_document",
     [](const std::string& dir) {
       save(dir + "/result/x.png", small_document("x"));
       return Arrangement{{dir + "/result/x.png", "1", dir}, "", dir + "/result/x.png", {}, ""};
     },
     0, "-\n", "",
     [](const std::string& dir) {
       EXPECT_EQ(read_text(dir + "/result.txt"), "4,4\n" + dir + "/result/x.png,0,0,x,1,this_is_base_group,normal");
     }},
    {"hard_link_to_the_document",
     [](const std::string& dir) {
       save(dir + "/doc.psd", small_document("x"));
       fs::create_directories(dir + "/save");
       fs::create_hard_link(dir + "/doc.psd", dir + "/save/result.txt");
       return Arrangement{{"doc.psd", "1", "save"}, dir, dir + "/doc.psd", {}, ""};
     },
     1, "", "it is the document being read",
     [](const std::string& dir) { EXPECT_EQ(fs::hard_link_count(dir + "/doc.psd"), 2U); }},
    {"document_spelled_otherwise",
     [](const std::string& dir) {
       save(dir + "/result.txt", small_document("x"));
       fs::create_directories(dir + "/sub");
       return Arrangement{{"./sub/../result.txt", "1", dir + "/sub/.."}, dir, dir + "/result.txt", {}, ""};
     },
     1, "", "it is the document being read", nullptr},
    {"symbolic_link_to_the_document",
     // The link is replaced, not what it points to.
     [](const std::string& dir) {
       save(dir + "/doc.psd", small_document("x"));
       fs::create_directories(dir + "/save");
       fs::create_symlink("../doc.psd", dir + "/save/result.txt");
       return Arrangement{{dir + "/doc.psd", "1", dir + "/save"}, "", dir + "/doc.psd", {}, ""};
     },
     0, "", "",
     [](const std::string& dir) {
       EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/save/result.txt")));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutputSafety, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace psdsplit
