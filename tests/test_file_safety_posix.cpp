// What a run leaves behind when its outputs collide with the document, when
// a layer's file cannot be written, and when it is interrupted: the document
// is never replaced, a layout path names this run's picture or nothing, and
// no temporary file outlives the run.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/fs.h"
#include "support/png_read.h"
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

// A layer whose samples do not compress, so that its PNG file is about as
// large as its pixels and takes a while to write.
void add_noisy_layer(PsdBuilder& b, const std::string& name, uint32_t side) {
  testing::LayerSpec& layer = b.add_solid_layer(name, 0, 0, side, side, 0, Compression::Raw);
  uint32_t seed = 12345;
  for (testing::ChannelSpec& channel : layer.channels) {
    if (channel.id < 0) continue;
    for (uint8_t& sample : channel.samples) {
      seed = seed * 1103515245U + 12345U;
      sample = static_cast<uint8_t>(seed >> 16);
    }
  }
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
    {"full_disk_over_an_earlier_png",
     // x no longer fits, y still does: x's old picture goes, y is written.
     [](const std::string& dir) {
       auto disk = std::make_shared<SmallFileSystem>(dir + "/disk", "256k");
       if (!disk->mounted()) {
         return Arrangement{{}, "", "", {}, "cannot mount a small file system: " + disk->refusal()};
       }
       PsdBuilder before(4, 4);
       before.add_solid_layer("x", 0, 0, 4, 4, 10, Compression::Raw);
       before.add_solid_layer("y", 0, 0, 4, 4, 20, Compression::Raw);
       save(dir + "/old.psd", before.build());
       const testing::ProcessResult first = run_psdsplit({dir + "/old.psd", "1", dir + "/disk"});
       EXPECT_EQ(first.status, 0) << first.err;
       EXPECT_TRUE(fs::is_regular_file(dir + "/disk/result/x.png"));
       PsdBuilder after(512, 512);
       add_noisy_layer(after, "x", 512);
       after.add_solid_layer("y", 0, 0, 4, 4, 30, Compression::Raw);
       save(dir + "/doc.psd", after.build());
       return Arrangement{{dir + "/doc.psd", "1", dir + "/disk"}, "", dir + "/doc.psd", disk, ""};
     },
     0, "-\n", "",
     [](const std::string& dir) {
       EXPECT_EQ(testing::list_tree(dir + "/disk"),
                 (std::vector<std::string>{"result.txt", "result/", "result/y.png"}));
       EXPECT_NE(read_text(dir + "/disk/result.txt").find(dir + "/disk/result/x.png,"),
                 std::string::npos);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutputSafety, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Whether process `pid` has a file open below `folder` other than `done`: a
// file being written, with or without a name yet.
bool writing_below(int pid, const std::string& folder, const std::string& done) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(folder, 0) == 0 && target != done) return true;
  }
  return false;
}

// Holds run `pid` still whenever `condition` is looked at, and sends it
// `sig` at the first look where the condition holds, so that the signal
// arrives in exactly the state that was seen. False when the run ended
// first.
bool signal_when(int pid, const std::function<bool()>& condition, int sig) {
  for (;;) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    siginfo_t info{};
    // WNOWAIT: an ended run stays for RunningPsdsplit::wait() to collect.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) return false;
    if (info.si_code != CLD_STOPPED) return false;
    const bool now = condition();
    if (now) ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    if (now) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Every file below the image folder is a complete PNG file.
void expect_only_complete_pngs(const std::string& save) {
  for (const std::string& entry : testing::list_tree(save)) {
    if (entry.back() == '/' || entry == "result.txt") continue;
    ASSERT_EQ(fs::path(entry).extension(), ".png") << entry;
    EXPECT_NO_THROW(testing::read_png_file(save + "/" + entry)) << entry;
  }
}

TEST(Interrupted, SigtermWhileWritingALargePngLeavesNoTemporaryFile) {
  // A run can write the large layer whole between two looks on a busy
  // machine; each further attempt gives it a larger one.
  bool caught = false;
  for (const uint32_t side : {1500U, 2500U, 4000U}) {
    TempDir dir;
    PsdBuilder b(side, side);
    b.add_solid_layer("first", 0, 0, 8, 8, 40, Compression::Raw);
    add_noisy_layer(b, "large", side);
    b.add_solid_layer("last", 0, 0, 8, 8, 80, Compression::Raw);
    save(dir.file("doc.psd"), b.build());
    const std::string save_folder = dir.file("save");
    const std::vector<std::string> args = {dir.file("doc.psd"), "1", save_folder};

    testing::RunningPsdsplit run(args);
    // Once the first layer's file is complete, another file open in the
    // image folder is the large layer's.
    caught = signal_when(
        run.pid(),
        [&] {
          return fs::exists(save_folder + "/result/first.png") &&
                 writing_below(run.pid(), save_folder + "/result/", save_folder + "/result/first.png");
        },
        SIGTERM);
    const testing::ProcessResult r = run.wait();
    if (!caught) {
      EXPECT_EQ(r.status, 0) << r.err;
      std::printf("the run of side %u ended before it was seen writing; once more, larger\n", side);
      continue;
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "psdsplit: interrupted (SIGTERM)\n");
    EXPECT_EQ(testing::list_tree(save_folder),
              (std::vector<std::string>{"result/", "result/first.png"}));
    expect_only_complete_pngs(save_folder);

    const testing::ProcessResult again = run_psdsplit(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testing::list_tree(save_folder),
              (std::vector<std::string>{"result.txt", "result/", "result/first.png",
                                        "result/large.png", "result/last.png"}));
    expect_only_complete_pngs(save_folder);
    break;
  }
  EXPECT_TRUE(caught) << "no run was seen writing its large layer";
}

// A new file takes its name whole, with the permissions any new file gets;
// a name already taken, even by a link, is replaced as a name: what a link
// points to stays as it was.
TEST(AtomicFile, NewNamesAreTakenWholeAndTakenNamesReplaced) {
  TempDir dir;
  const mode_t previous = ::umask(022);
  write_file_atomic(dir.file("new.txt"), "fresh");
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  EXPECT_EQ(read_text(dir.file("new.txt")), "fresh");

  write_file_atomic(dir.file("elsewhere.txt"), "keep");
  ASSERT_EQ(::symlink("elsewhere.txt", dir.file("link.txt").c_str()), 0);
  write_file_atomic(dir.file("link.txt"), "replaced");
  write_file_atomic(dir.file("new.txt"), "again");
  EXPECT_EQ(read_text(dir.file("elsewhere.txt")), "keep");
  EXPECT_EQ(read_text(dir.file("link.txt")), "replaced");
  ASSERT_EQ(::lstat(dir.file("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_text(dir.file("new.txt")), "again");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace psdsplit
