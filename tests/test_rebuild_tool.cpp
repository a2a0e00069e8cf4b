// tools/rebuild.py, the worked example of a layout consumer, run on the export
// of a small built document: keeps the tool working as the layout evolves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/png_read.h"
#include "support/process.h"
#include "support/psd_builder.h"

namespace psdsplit::testing {
namespace {

std::string python() {
  // Debian's interpreter has the Debian packages, whatever else is on PATH.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

bool tool_can_run() {
  const std::string cmd = python() + " -c \"import numpy, PIL\" >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int run_tool(const std::string& args) {
  const std::string cmd =
      python() + " '" + std::string(PSDSPLIT_SOURCE_DIR) + "/tools/rebuild.py' " + args;
  return std::system(cmd.c_str());
}

LayerSpec& coloured(PsdBuilder& doc, const std::string& name, int32_t left, int32_t top,
                    uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
  LayerSpec& layer = doc.add_solid_layer(name, left, top, w, h, 0);
  for (size_t c = 0; c < 3; ++c) layer.channels[c].samples.assign(size_t{w} * h, rgb[c]);
  return layer;
}

// 4x2 canvas. Names carry commas (and the top-level marker) so that the
// row split has to use the fixed fields from both ends.
std::vector<uint8_t> sample_document() {
  PsdBuilder doc(4, 2);
  coloured(doc, "Back,1,0,x", 0, 0, 4, 2, {200, 100, 50});
  doc.begin_group("Grp,0,this_is_base_group");  // pass through
  coloured(doc, "Top", 2, 0, 2, 2, {128, 128, 128}).blend_key = "mul ";
  doc.end_group();
  doc.begin_group("Iso", false, "norm");  // isolated: multiply sees no backdrop
  coloured(doc, "M", 1, 0, 1, 1, {128, 128, 128}).blend_key = "mul ";
  doc.end_group();
  doc.begin_group("Hidden");
  coloured(doc, "Ghost", 0, 0, 4, 2, {0, 0, 0});
  doc.end_group().set_hidden(true);
  coloured(doc, "Half", 0, 1, 1, 1, {255, 255, 255}).opacity = 128;
  return doc.build();
}

void expect_pixels(const DecodedPng& png, const std::vector<std::vector<int>>& want) {
  ASSERT_EQ(png.width, 4U);
  ASSERT_EQ(png.height, 2U);
  ASSERT_EQ(png.colour_type, 6);
  ASSERT_EQ(png.bit_depth, 8);
  for (size_t i = 0; i < want.size(); ++i) {
    for (size_t c = 0; c < 4; ++c) {
      EXPECT_NEAR(png.pixels[i * 4 + c], want[i][c], 1) << "pixel " << i << " channel " << c;
    }
  }
}

TEST(RebuildTool, CompositesBlendModesGroupsAndVisibilityFromTheLayout) {
  if (!tool_can_run()) GTEST_SKIP() << "python3-numpy or python3-pil missing";
  TempDir dir;
  save_document(dir.file("doc.psd"), sample_document());
  for (const std::string scale : {"1", "2"}) {
    const std::string out = dir.file("out" + scale);
    std::filesystem::create_directories(out);
    ASSERT_EQ(run_psdsplit({dir.file("doc.psd"), scale, out}).status, 0);
    ASSERT_EQ(run_tool("-q --scale " + scale + " '" + out + "' -o '" + out + "/rebuilt.png'"), 0)
        << "scale " << scale;
    // multiply 128 over (200,100,50) gives (100,50,25); the isolated group
    // keeps its multiply layer's own grey; white at half opacity over the
    // background; the hidden group's black never shows.
    expect_pixels(read_png_file(out + "/rebuilt.png"), {{200, 100, 50, 255},
                                                        {128, 128, 128, 255},
                                                        {100, 50, 25, 255},
                                                        {100, 50, 25, 255},
                                                        {228, 178, 153, 255},
                                                        {200, 100, 50, 255},
                                                        {100, 50, 25, 255},
                                                        {100, 50, 25, 255}});
  }
}

TEST(RebuildTool, RefusesAFolderWithoutLayout) {
  if (!tool_can_run()) GTEST_SKIP() << "python3-numpy or python3-pil missing";
  TempDir dir;
  EXPECT_NE(run_tool("-q '" + dir.path() + "' 2>/dev/null"), 0);
}

}  // namespace
}  // namespace psdsplit::testing
