// The Windows build as its callers start it: psdsplit.exe with a wide
// command line, CR LF output, backslash paths, the ANSI code page in the
// layout file and the names Windows cannot hold. The layout tests assume the
// ANSI code page 1252 (wine under an English locale, as scripts/wine-run.sh
// sets it) and say so when it is another.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/fs.h"
#include "platform/os/text.h"
#include "support/png_read.h"
#include "support/process.h"
#include "support/psd_builder.h"

namespace psdsplit::testing {
namespace {

constexpr bool kWindows = kPathSeparator == '\\';

#define SKIP_OFF_WINDOWS() \
  if (!kWindows) GTEST_SKIP() << "Windows behaviour; the Linux build's is checked elsewhere"

bool code_page_1252() { return system_text("\xC3\xA9") == "\xE9" && !fits_system_text("\xE6\x97\xA5"); }

std::string save(const TempDir& dir, const PsdBuilder& doc) {
  save_document(dir.file("doc.psd"), doc.build());
  return dir.file("doc.psd");
}

TEST(WindowsExport, WorkedExampleByteForByte) {
  SKIP_OFF_WINDOWS();
  TempDir dir;
  PsdBuilder doc(200, 100);
  doc.add_solid_layer("sky", 10, -3, 4, 4, 90, Compression::Rle);
  const std::string psd = save(dir, doc);
  std::error_code ec;
  std::filesystem::remove_all("C:\\out", ec);
  ProcessResult r = run_psdsplit({psd, "1.5", "C:\\out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text("C:\\out\\result.txt"),
            "300,150\r\nC:\\out\\result\\sky.png,15,-4,sky,1,this_is_base_group,normal");
  EXPECT_EQ(read_png_file("C:\\out\\result\\sky.png").width, 4U);
  std::filesystem::remove_all("C:\\out", ec);
}

TEST(WindowsExport, SizeQueryAndFailedLayerLinesEndInOneCrLf) {
  SKIP_OFF_WINDOWS();
  TempDir dir;
  PsdBuilder doc(37, 5);
  doc.add_solid_layer("Blocked", 0, 0, 1, 1, 1);
  save(dir, doc);
  ProcessResult size = run_psdsplit({"doc.psd", "2", "readres"}, dir.path());
  EXPECT_EQ(size.status, 0) << size.err;
  EXPECT_EQ(size.out, "37,5\r\n");
  // A folder where the PNG file should go fails that layer alone.
  std::filesystem::create_directories(fs_path(dir.file("out/result/Blocked.png/x")));
  ProcessResult r = run_psdsplit({"doc.psd", "1", "out/"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-\r\n");
  // A save folder given with '/' keeps it; the program joins with '\'.
  EXPECT_EQ(read_text(dir.file("out/result.txt")),
            "37,5\r\nout/result\\Blocked.png,0,0,Blocked,1,this_is_base_group,normal");
}

TEST(WindowsExport, UnicodeNamesAndFolderInCodePage1252) {
  SKIP_OFF_WINDOWS();
  if (!code_page_1252()) GTEST_SKIP() << "the ANSI code page is not 1252";
  TempDir dir;
  PsdBuilder doc(4, 4);
  doc.begin_group("Ébauche");
  doc.add_solid_layer("Café", 0, 0, 1, 1, 10);
  doc.add_solid_layer("日本", 0, 0, 1, 1, 20);
  doc.end_group();
  save(dir, doc);
  const std::string folder = "sortie-été";
  ProcessResult r = run_psdsplit({"doc.psd", "1", folder}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Files carry their Unicode names; the characters 1252 lacks became '#'
  // before the final name was chosen, so file, path and name field agree.
  EXPECT_EQ(list_tree(dir.file(folder + "/result")),
            (std::vector<std::string>{"Ébauche/", "Ébauche/##.png", "Ébauche/Café.png"}));
  EXPECT_EQ(read_text(dir.file(folder + "/result.txt")),
            "4,4\r\n"
            "sortie-\xE9t\xE9\\result\\\xC9" "bauche.png,0,0,\xC9" "bauche,1,this_is_base_group,pass_through\r\n"
            "sortie-\xE9t\xE9\\result\\\xC9" "bauche\\Caf\xE9.png,0,0,Caf\xE9,1,\xC9" "bauche,normal\r\n"
            "sortie-\xE9t\xE9\\result\\\xC9" "bauche\\##.png,0,0,##,1,\xC9" "bauche,normal");
  EXPECT_EQ(read_png_file(dir.file(folder + "/result/Ébauche/##.png")).width, 1U);
}

TEST(WindowsExport, SaveFolderOutsideTheCodePageStopsBeforeWriting) {
  SKIP_OFF_WINDOWS();
  if (!code_page_1252()) GTEST_SKIP() << "the ANSI code page is not 1252";
  TempDir dir;
  PsdBuilder doc(4, 4);
  doc.add_solid_layer("L", 0, 0, 1, 1, 10);
  save(dir, doc);
  ProcessResult r = run_psdsplit({"doc.psd", "1", "出力"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("psdsplit: "), 0U) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"doc.psd"}));
}

TEST(WindowsExport, DeviceNamesTrailingDotsAndCaseGetFilesOfTheirOwn) {
  SKIP_OFF_WINDOWS();
  TempDir dir;
  PsdBuilder doc(4, 4);
  const std::vector<std::string> names = {"CON", "nul.txt", "Sky", "sky", "end.", "lpt1 "};
  for (size_t i = 0; i < names.size(); ++i) {
    doc.add_solid_layer(names[i], 0, 0, 1, 1, static_cast<uint32_t>(10 * (i + 1)));
  }
  save(dir, doc);
  ProcessResult r = run_psdsplit({"doc.psd", "1", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Records in walk order: the bottom layer first.
  EXPECT_EQ(read_text(dir.file("out/result.txt")),
            "4,4\r\n"
            "out\\result\\CON#.png,0,0,CON#,1,this_is_base_group,normal\r\n"
            "out\\result\\nul#.txt.png,0,0,nul#.txt,1,this_is_base_group,normal\r\n"
            "out\\result\\Sky.png,0,0,Sky,1,this_is_base_group,normal\r\n"
            "out\\result\\sky_1.png,0,0,sky_1,1,this_is_base_group,normal\r\n"
            "out\\result\\end#.png,0,0,end#,1,this_is_base_group,normal\r\n"
            "out\\result\\lpt1#.png,0,0,lpt1#,1,this_is_base_group,normal");
  EXPECT_EQ(list_tree(dir.file("out/result")),
            (std::vector<std::string>{"CON#.png", "Sky.png", "end#.png", "lpt1#.png",
                                      "nul#.txt.png", "sky_1.png"}));
  EXPECT_EQ(read_png_file(dir.file("out/result/sky_1.png")).width, 1U);
}

TEST(WindowsExport, SaveFolderPathLongerThan260Characters) {
  SKIP_OFF_WINDOWS();
  TempDir dir;
  PsdBuilder doc(4, 4);
  doc.begin_group(std::string(120, 'g'));
  doc.add_solid_layer(std::string(120, 'l'), 0, 0, 2, 2, 77);
  doc.end_group();
  save(dir, doc);
  const std::string folder = dir.file(std::string(100, 'a') + "/" + std::string(100, 'b'));
  ProcessResult r = run_psdsplit({"doc.psd", "1", folder}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = folder + "\\result\\" + std::string(120, 'g') + "\\" +
                          std::string(120, 'l') + ".png";
  ASSERT_GT(png.size(), 400U);
  const std::string layout = read_text(folder + "\\result.txt");
  EXPECT_NE(layout.find(png + ",0,0,"), std::string::npos) << layout;
  EXPECT_EQ(read_png_file(png).width, 2U);
}

// The document is known by its volume and file index, so another spelling
// of its path (letter case, a hard link) cannot slip past the check.
TEST(WindowsExport, TheDocumentIsNeverReplaced) {
  SKIP_OFF_WINDOWS();
  struct Case {
    const char* name;
    const char* document;   // relative to the test folder
    const char* link;       // a hard link to the document, or nullptr
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"named like the layout file", "RESULT.TXT", nullptr, 1, ""},
      {"at a layer's PNG path", "result\\Sky.png", nullptr, 0, "-\r\n"},
      {"hard link at a layer's PNG path", "doc.psd", "result\\sky.png", 0, "-\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(fs_path(dir.file("result")));
    PsdBuilder doc(6, 4);
    doc.add_solid_layer("sky", 0, 0, 2, 2, 50);
    const std::vector<uint8_t> bytes = doc.build();
    save_document(dir.file(c.document), bytes);
    if (c.link != nullptr) {
      std::filesystem::create_hard_link(fs_path(dir.file(c.document)), fs_path(dir.file(c.link)));
    }
    const ProcessResult r = run_psdsplit({c.document, "1", dir.path()}, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status != 0) {
      EXPECT_NE(r.err.find("psdsplit: "), std::string::npos);
    }
    const std::string kept = read_text(dir.file(c.document));
    EXPECT_EQ(kept, std::string(bytes.begin(), bytes.end()));
  }
}

}  // namespace
}  // namespace psdsplit::testing
