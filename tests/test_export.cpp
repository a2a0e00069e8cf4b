// The export run end to end, through the program as a caller starts it:
// folders, PNG files, "-" lines and the layout file, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/png_read.h"
#include "support/process.h"
#include "support/psd_builder.h"

namespace psdsplit::testing {
namespace {

// Builds small PSD documents in memory, saves them in a temporary folder and runs psdsplit on them
// as a separate process, given the document, a scale and a save folder. The tests then compare
// what a caller can see: exit status, both output streams, the layout file, the folder tree and
// the decoded PNG pixels. In the layout, the first line is the scaled canvas size; a row then
// gives path, x, y, name, a visibility flag, the parent group and the blend mode. The document
// must be saved before the run, and the status is mostly asserted first, because a failed run
// would make the file checks meaningless.
struct Run {
  TempDir dir;
  ProcessResult result;
};

// Returns the full path for tests that pass it as an argument. Tests that run inside the folder
// ignore the result and name the file relatively instead.
std::string save(const TempDir& dir, const PsdBuilder& doc, const std::string& name = "doc.psd") {
  save_document(dir.file(name), doc.build());
  return dir.file(name);
}

// The solid colour a layer added by add_solid_layer carries, as RGBA8 rows.
void expect_solid_png(const std::string& path, uint32_t w, uint32_t h, uint8_t value) {
  DecodedPng png = read_png_file(path);
  EXPECT_EQ(png.width, w) << path;
  EXPECT_EQ(png.height, h) << path;
  // In the PNG format, colour type 6 is RGB with alpha, so a pixel is four bytes at 8 bits per
  // sample.
  EXPECT_EQ(png.colour_type, 6) << path;
  EXPECT_EQ(png.bit_depth, 8) << path;
  std::vector<uint8_t> expected;
  // Grey value in all three colours and full opacity. A 4 by 5 layer gives 20 pixels, hence 80
  // bytes, so the vector comparison also catches missing or extra data.
  for (uint32_t i = 0; i < w * h; ++i) expected.insert(expected.end(), {value, value, value, 255});
  EXPECT_EQ(png.pixels, expected) << path;
}

// Scale 1.5 applies to the canvas and to positions, not to pictures: 200 by 100 becomes 300,150,
// while Hand stays 4 by 5. Hand's position 10,-3 becomes 15,-4, since -4.5 ends up as -4, not -5.
// Both groups report the position of the only layer inside them.
TEST(Export, WalkOfNestedGroupsGivesExactFoldersFilesAndLayout) {
  TempDir dir;
  PsdBuilder doc(200, 100);
  doc.add_solid_layer("Background", 0, 0, 200, 100, 10, Compression::Rle);
  doc.begin_group("Body");
  doc.begin_group("Arm");
  doc.add_solid_layer("Hand", 10, -3, 4, 5, 200, Compression::ZipPredict);
  doc.end_group();
  doc.end_group();
  const std::string psd = save(dir, doc);
  const std::string out = dir.file("out");

  // The save folder is absolute here, and the layout paths must begin with it exactly as passed.
  ProcessResult r = run_psdsplit({psd, "1.5", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(out + "/result.txt"),
            native("300,150\n" +
                   out + "/result/Background.png,0,0,Background,1,this_is_base_group,normal\n" +
                   out + "/result/Body.png,15,-4,Body,1,this_is_base_group,pass_through\n" +
                   out + "/result/Body/Arm.png,15,-4,Arm,1,Body,pass_through\n" +
                   out + "/result/Body/Arm/Hand.png,15,-4,Hand,1,Arm,normal"));
  // Groups have a .png path in the layout but only a folder on disk, so neither Body.png nor
  // Arm.png may appear. The list is in byte order, which puts "result.txt" before "result/".
  EXPECT_EQ(list_tree(out), (std::vector<std::string>{"result.txt", "result/",
                                                      "result/Background.png", "result/Body/",
                                                      "result/Body/Arm/",
                                                      "result/Body/Arm/Hand.png"}));
  expect_solid_png(out + "/result/Background.png", 200, 100, 10);
  expect_solid_png(out + "/result/Body/Arm/Hand.png", 4, 5, 200);
}

// The first group called Root keeps its own row under Outer, but its children are placed as if
// they were at the top: A and G go directly into the image folder with this_is_base_group as
// parent. The second Root is an ordinary duplicate, renamed Root_1, and C stays inside it.
TEST(Export, RootGroupStandsForTheDocumentOnlyTheFirstTime) {
  TempDir dir;
  PsdBuilder doc(10, 10);
  doc.begin_group("Outer");
  doc.begin_group("Root");
  doc.add_solid_layer("A", 0, 0, 1, 1, 1);
  doc.begin_group("G");
  doc.add_solid_layer("B", 0, 0, 1, 1, 2);
  doc.end_group();
  doc.end_group();
  doc.begin_group("Root");
  doc.add_solid_layer("C", 0, 0, 1, 1, 3);
  doc.end_group();
  doc.end_group();
  const std::string psd = save(dir, doc);

  // The run works inside the temporary folder with a relative save folder, so the expected layout
  // paths are relative too.
  ProcessResult r = run_psdsplit({psd, "1", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir.file("out/result.txt")),
            native("10,10\n"
            "out/result/Outer.png,0,0,Outer,1,this_is_base_group,pass_through\n"
            "out/result/Outer/Root.png,0,0,Root,1,Outer,pass_through\n"
            "out/result/A.png,0,0,A,1,this_is_base_group,normal\n"
            "out/result/G.png,0,0,G,1,this_is_base_group,pass_through\n"
            "out/result/G/B.png,0,0,B,1,G,normal\n"
            "out/result/Outer/Root_1.png,0,0,Root_1,1,Outer,pass_through\n"
            "out/result/Outer/Root_1/C.png,0,0,C,1,Root_1,normal"));
  // No Outer/Root/ folder is expected, because nothing is stored beneath the first Root.
  EXPECT_EQ(list_tree(dir.file("out/result")),
            (std::vector<std::string>{"A.png", "G/", "G/B.png", "Outer/", "Outer/Root_1/",
                                      "Outer/Root_1/C.png"}));
  expect_solid_png(dir.file("out/result/G/B.png"), 1, 1, 2);
}

TEST(Export, DuplicatesEmptyGroupsHiddenAndPixelFreeLayers) {
  TempDir dir;
  PsdBuilder doc(20, 20);
  doc.begin_group("G");
  doc.add_solid_layer("X", 0, 0, 2, 2, 50);
  // Hiding a layer changes only its flag in the layout to 0; its PNG is still written. The
  // repeated name becomes X_1 in both the row and the file name.
  doc.add_solid_layer("X", 1, 1, 3, 3, 60).set_hidden(true);
  LayerSpec nothing;  // an adjustment-like layer: no box, no channels
  nothing.name = "Levels";
  nothing.unicode_name = "Levels";
  doc.add_layer(nothing);
  doc.add_solid_layer("After", 5, 5, 1, 1, 70);
  doc.end_group();
  doc.begin_group("Empty");
  doc.end_group();
  const std::string psd = save(dir, doc);

  ProcessResult r = run_psdsplit({psd, "1", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The single "-" line comes from Levels, which has no pixels to write. The empty group prints
  // nothing.
  EXPECT_EQ(r.out, native("-\n"));
  EXPECT_EQ(read_text(dir.file("out/result.txt")),
            native("20,20\n"
            "out/result/G.png,0,0,G,1,this_is_base_group,pass_through\n"
            "out/result/G/X.png,0,0,X,1,G,normal\n"
            "out/result/G/X_1.png,1,1,X_1,0,G,normal\n"
            "out/result/G/Levels.png,0,0,Levels,1,G,normal\n"
            "out/result/G/After.png,5,5,After,1,G,normal\n"
            "out/result/Empty.png,0,0,Empty,1,this_is_base_group,pass_through"));
  // Levels and Empty have layout rows but leave nothing on disk: no PNG for the one, no folder for
  // the other. After.png shows that the walk continues past Levels.
  EXPECT_EQ(list_tree(dir.file("out/result")),
            (std::vector<std::string>{"G/", "G/After.png", "G/X.png", "G/X_1.png"}));
  expect_solid_png(dir.file("out/result/G/X.png"), 2, 2, 50);
  expect_solid_png(dir.file("out/result/G/X_1.png"), 3, 3, 60);
}

TEST(Export, SaveFolderThatCleansToEmptyWritesBesideTheWorkingFolder) {
  TempDir dir;
  PsdBuilder doc(8, 8);
  doc.add_solid_layer("L", -3, 2, 2, 2, 9);
  save(dir, doc);
  // The save folder argument is four characters: quote, space, backslash, quote. Once it is
  // cleaned nothing remains, so the paths start at "result" with no leading slash, which would
  // point at the file system root.
  ProcessResult r = run_psdsplit({"doc.psd", "1.5", "\" \\\""}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // At scale 1.5 the canvas side 8 becomes 12, x goes from -3 through -4.5 to -4, and y from 2 to
  // 3.
  EXPECT_EQ(read_text(dir.file("result.txt")), native("12,12\nresult/L.png,-4,3,L,1,this_is_base_group,normal"));
  expect_solid_png(dir.file("result/L.png"), 2, 2, 9);
}

// Numbering of repeated names looks at the current document, not at files already on disk: the
// second run writes Same.png again rather than Same_1.png. Keep.png survives from the first run
// although the new layout no longer lists it.
TEST(Export, SecondRunReplacesItsOwnFilesAndLeavesOthers) {
  TempDir dir;
  PsdBuilder first(4, 4);
  first.add_solid_layer("Keep", 0, 0, 1, 1, 1);
  first.add_solid_layer("Same", 0, 0, 1, 1, 2);
  save(dir, first, "a.psd");
  PsdBuilder second(4, 4);
  second.add_solid_layer("Same", 0, 0, 2, 2, 3);
  save(dir, second, "b.psd");
  ASSERT_EQ(run_psdsplit({"a.psd", "1", "out"}, dir.path()).status, 0);
  ProcessResult r = run_psdsplit({"b.psd", "1", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Size and value both differ from the first run's 1 by 1 picture of value 2, so a stale file
  // cannot pass.
  expect_solid_png(dir.file("out/result/Same.png"), 2, 2, 3);
  expect_solid_png(dir.file("out/result/Keep.png"), 1, 1, 1);
  EXPECT_EQ(read_text(dir.file("out/result.txt")),
            native("4,4\nout/result/Same.png,0,0,Same,1,this_is_base_group,normal"));
  EXPECT_EQ(list_tree(dir.file("out")), (std::vector<std::string>{"result.txt", "result/",
                                                                  "result/Keep.png",
                                                                  "result/Same.png"}));
}

TEST(Export, FolderBlockedByAFileStopsTheRunWithoutALayoutFile) {
  TempDir dir;
  PsdBuilder doc(4, 4);
  doc.add_solid_layer("Top", 0, 0, 1, 1, 1);
  doc.begin_group("G");
  doc.add_solid_layer("Inner", 0, 0, 1, 1, 2);
  doc.end_group();
  save(dir, doc);
  std::filesystem::create_directories(dir.file("out/result"));
  // A plain file takes the name that group G needs for its folder.
  write_bytes(dir.file("out/result/G"), {'x'});
  write_bytes(dir.file("out/result.txt"), {'o', 'l', 'd'});

  ProcessResult r = run_psdsplit({"doc.psd", "1", "out"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(native("out/result/G")), std::string::npos) << r.err;
  // The earlier layout must survive untouched, since the run stops before replacing it. Top.png,
  // written before the walk reached G, stays as well.
  EXPECT_EQ(read_text(dir.file("out/result.txt")), native("old"));
  EXPECT_EQ(read_text(dir.file("out/result/G")), native("x"));
  expect_solid_png(dir.file("out/result/Top.png"), 1, 1, 1);
  EXPECT_EQ(list_tree(dir.file("out")),
            (std::vector<std::string>{"result.txt", "result/", "result/G", "result/Top.png"}));
}

TEST(Export, APngThatCannotBeWrittenIsReportedAndTheWalkGoesOn) {
  TempDir dir;
  PsdBuilder doc(4, 4);
  doc.add_solid_layer("Blocked", 0, 0, 1, 1, 1);
  doc.add_solid_layer("Fine", 0, 0, 1, 1, 2);
  save(dir, doc);
  // A folder occupies the PNG's name, and having a folder inside keeps it from being removed as an
  // empty one.
  std::filesystem::create_directories(dir.file("out/result/Blocked.png/inside"));

  ProcessResult r = run_psdsplit({"doc.psd", "1", "out"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // A failed write is reported with the same "-" line as a layer without pixels, and the exit
  // status stays 0. The layout still lists Blocked.
  EXPECT_EQ(r.out, native("-\n"));
  EXPECT_EQ(read_text(dir.file("out/result.txt")),
            native("4,4\n"
            "out/result/Blocked.png,0,0,Blocked,1,this_is_base_group,normal\n"
            "out/result/Fine.png,0,0,Fine,1,this_is_base_group,normal"));
  expect_solid_png(dir.file("out/result/Fine.png"), 1, 1, 2);
  EXPECT_EQ(list_tree(dir.file("out/result")),
            (std::vector<std::string>{"Blocked.png/", "Blocked.png/inside/", "Fine.png"}));
}

TEST(Export, BadScaleOrUnscalableCanvasCreatesNothing) {
  TempDir dir;
  PsdBuilder doc(4, 4);
  doc.add_solid_layer("L", 0, 0, 1, 1, 1);
  save(dir, doc);
  // 1e308 is itself a finite double, but 4 times it exceeds the largest double, about 1.8e308, so
  // it is the canvas that cannot be scaled. "1,5" checks that a decimal comma is refused rather
  // than read as 1.
  const std::vector<std::string> scales = {"abc", "", "1,5", "inf", "-nan", "1e308"};
  for (const std::string& scale : scales) {
    ProcessResult r = run_psdsplit({"doc.psd", scale, "out"}, dir.path());
    EXPECT_EQ(r.status, 1) << scale;
    EXPECT_EQ(r.out, "") << scale;
    EXPECT_NE(r.err.find("psdsplit: "), std::string::npos) << scale;
    // Not even the save folder may exist afterwards. The runs share one folder, so anything left
    // by one scale would also fail the ones after it.
    EXPECT_EQ(list_tree(dir.path()), (std::vector<std::string>{"doc.psd"})) << scale;
  }
  // A bad scale stops the run before the document is even opened.
  ProcessResult r = run_psdsplit({"missing.psd", "x", "out"}, dir.path());
  EXPECT_NE(r.err.find("scale"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace psdsplit::testing
