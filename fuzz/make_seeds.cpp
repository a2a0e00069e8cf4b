// Writes a folder of small documents covering what the reader understands:
// both versions, every depth and compression, the colour modes, groups
// (balanced and not), masks, odd boxes and the places layer records live.
// Fuzzing starts from these so that it reaches deep structure quickly.
//
// Usage: fuzz_seeds FOLDER
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "support/psd_builder.h"

namespace {

using psdsplit::testing::Compression;
using psdsplit::testing::LayerPlacement;
using psdsplit::testing::LayerSpec;
using psdsplit::testing::MaskSpec;
using psdsplit::testing::PsdBuilder;
namespace mode = psdsplit::testing::mode;

const char* compression_name(Compression c) {
  switch (c) {
    case Compression::Raw: return "raw";
    case Compression::Rle: return "rle";
    case Compression::Zip: return "zip";
    case Compression::ZipPredict: return "zippred";
  }
  return "?";
}

// A layer whose samples vary, so that every compression has real work.
LayerSpec& add_gradient_layer(PsdBuilder& b, const std::string& name, int32_t left, int32_t top,
                              uint32_t w, uint32_t h, Compression c) {
  LayerSpec& layer = b.add_solid_layer(name, left, top, w, h, 0, c);
  const unsigned bytes = b.bytes_per_sample();
  for (auto& channel : layer.channels) {
    for (size_t i = 0; i < channel.samples.size(); ++i) {
      // Leave float exponents alone so that 32-bit samples stay sane.
      if (bytes == 4 && i % 4 < 2) continue;
      channel.samples[i] = static_cast<uint8_t>(i * 37U + static_cast<unsigned>(channel.id) * 11U);
    }
  }
  return layer;
}

struct Seed {
  std::string name;
  std::function<PsdBuilder()> make;
};

std::vector<Seed> seeds() {
  std::vector<Seed> all;
  const Compression compressions[] = {Compression::Raw, Compression::Rle, Compression::Zip,
                                      Compression::ZipPredict};
  for (uint16_t version : {uint16_t{1}, uint16_t{2}}) {
    for (uint16_t depth : {uint16_t{8}, uint16_t{16}, uint16_t{32}}) {
      for (Compression c : compressions) {
        all.push_back({std::string(version == 1 ? "psd" : "psb") + "-rgb" + std::to_string(depth) +
                           "-" + compression_name(c),
                       [=] {
                         PsdBuilder b(8, 6, mode::kRgb, depth);
                         b.version(version);
                         if (depth == 16) b.placement(LayerPlacement::Lr16);
                         if (depth == 32) b.placement(LayerPlacement::Lr32);
                         b.add_solid_layer("back", 0, 0, 8, 6, depth == 8 ? 200 : 50000, c);
                         add_gradient_layer(b, "grad", 1, 1, 5, 4, c);
                         return b;
                       }});
      }
    }
  }
  struct ModeCase {
    const char* name;
    uint16_t mode;
    uint16_t depth;
  };
  const ModeCase modes[] = {{"grey8", mode::kGrayscale, 8},   {"grey16", mode::kGrayscale, 16},
                            {"cmyk8", mode::kCmyk, 8},        {"cmyk16", mode::kCmyk, 16},
                            {"lab8", mode::kLab, 8},          {"lab16", mode::kLab, 16},
                            {"multi8", mode::kMultichannel, 8}, {"duotone8", mode::kDuotone, 8},
                            {"indexed8", mode::kIndexed, 8},  {"bitmap1", mode::kBitmap, 1},
                            {"grey32", mode::kGrayscale, 32}};
  for (const ModeCase& m : modes) {
    all.push_back({std::string("mode-") + m.name, [=] {
                     PsdBuilder b(7, 5, m.mode, m.depth);
                     add_gradient_layer(b, "a", 0, 0, 7, 5, Compression::Rle);
                     add_gradient_layer(b, "b", 2, 1, 3, 3, Compression::ZipPredict);
                     return b;
                   }});
  }
  all.push_back({"groups-nested", [] {
                   PsdBuilder b(8, 8);
                   b.add_solid_layer("bottom", 0, 0, 8, 8, 10, Compression::Rle);
                   b.begin_group("outer");
                   b.add_solid_layer("in outer", 1, 1, 3, 3, 90, Compression::Raw);
                   b.begin_group("inner", true, "norm");
                   b.add_solid_layer("in inner", 2, 2, 2, 2, 150, Compression::Zip);
                   b.end_group();
                   b.end_group();
                   b.begin_group("empty");
                   b.end_group();
                   return b;
                 }});
  all.push_back({"groups-unbalanced", [] {
                   PsdBuilder b(6, 6);
                   b.add_divider();
                   b.add_solid_layer("loose", 0, 0, 6, 6, 10, Compression::Rle);
                   b.add_folder("no divider");
                   b.add_folder("another", true);
                   b.add_divider();
                   return b;
                 }});
  all.push_back({"groups-root-and-dups", [] {
                   PsdBuilder b(6, 6);
                   b.begin_group("Root");
                   b.add_solid_layer("same", 0, 0, 2, 2, 10, Compression::Raw);
                   b.add_solid_layer("same", 1, 1, 2, 2, 20, Compression::Raw);
                   b.end_group();
                   b.add_solid_layer("..", 0, 0, 1, 1, 30, Compression::Raw);
                   b.add_solid_layer("a/b:c*?", 0, 0, 1, 1, 30, Compression::Raw);
                   return b;
                 }});
  all.push_back({"masks", [] {
                   PsdBuilder b(8, 8);
                   LayerSpec& l = b.add_solid_layer("masked", 0, 0, 6, 6, 120, Compression::Rle);
                   l.mask = MaskSpec{{1, 1, 5, 5}, 255, 0};
                   l.channels.push_back({-2, std::vector<uint8_t>(16, 128), std::nullopt});
                   LayerSpec& r = b.add_solid_layer("real", 1, 1, 4, 4, 60, Compression::Zip);
                   r.mask = MaskSpec{{0, 0, 2, 2}, 0, 0x01};
                   r.real_mask = MaskSpec{{0, 0, 3, 3}, 255, 0};
                   r.channels.push_back({-2, std::vector<uint8_t>(4, 200), std::nullopt});
                   r.channels.push_back({-3, std::vector<uint8_t>(9, 100), std::nullopt});
                   LayerSpec& d = b.add_solid_layer("disabled", 0, 0, 2, 2, 60, Compression::Raw);
                   d.mask = MaskSpec{{0, 0, 2, 2}, 0, 0x02};
                   d.mask_record_length = 36;
                   d.channels.push_back({-2, std::vector<uint8_t>(4, 0), std::nullopt});
                   return b;
                 }});
  all.push_back({"rendering-rules", [] {
                   PsdBuilder b(12, 10);
                   b.add_solid_layer("base", 1, 1, 6, 6, 90, Compression::Rle);
                   b.add_solid_layer("clipped", 0, 0, 12, 10, 30, Compression::Raw).clipping = 1;
                   b.begin_group("half");
                   LayerSpec& v = b.add_solid_layer("vector", 2, 2, 8, 6, 200, Compression::Zip);
                   v.extra_blocks = psdsplit::testing::vector_mask_block(
                       {{{{2, 2}, {10, 3}, {4, 9}}, 1}, {{{3, 3}, {6, 3}, {6, 6}}, 2}}, 12, 10);
                   v.mask = MaskSpec{{0, 0, 2, 2}, 255, 0x10};
                   v.channels.push_back({-2, std::vector<uint8_t>(4, 10), std::nullopt});
                   v.mask_parameters = psdsplit::testing::mask_parameters(100, 2.5, 128, 1.5);
                   LayerSpec fill;
                   fill.name = "fill";
                   fill.extra_blocks = psdsplit::testing::solid_colour_block(10, 200, 30);
                   b.add_layer(fill);
                   LayerSpec& g = b.end_group();
                   g.opacity = 128;
                   return b;
                 }});
  all.push_back({"odd-boxes", [] {
                   PsdBuilder b(5, 5);
                   b.add_solid_layer("outside", -4, -3, 3, 2, 100, Compression::Rle);
                   b.add_solid_layer("overhang", 3, 3, 6, 6, 100, Compression::Raw);
                   LayerSpec empty;
                   empty.name = "adjustment";
                   empty.extra_blocks = {'8', 'B', 'I', 'M', 'l', 'e', 'v', 'l', 0, 0, 0, 4, 0, 2, 0, 0};
                   b.add_layer(empty);
                   LayerSpec& hidden = b.add_solid_layer("hidden", 0, 0, 1, 1, 1, Compression::Raw);
                   hidden.set_hidden(true);
                   hidden.fill_opacity = 128;
                   hidden.opacity = 77;
                   hidden.clipping = 1;
                   hidden.blend_key = "mul ";
                   return b;
                 }});
  all.push_back({"negative-count-icc", [] {
                   PsdBuilder b(4, 4);
                   b.negative_layer_count();
                   b.composite_channels(4);
                   b.icc_profile(std::vector<uint8_t>(132, 0));
                   b.add_solid_layer("n\xC3\xA4me \xE2\x9C\x93", 0, 0, 4, 4, 7, Compression::Rle);
                   return b;
                 }});
  for (LayerPlacement p : {LayerPlacement::Lr16, LayerPlacement::Layr}) {
    all.push_back({std::string("placement-") + (p == LayerPlacement::Lr16 ? "lr16" : "layr") +
                       "-mt16",
                   [p] {
                     PsdBuilder b(4, 4, mode::kRgb, 16);
                     b.placement(p);
                     b.empty_global_block("Mt16");
                     b.add_solid_layer("x", 0, 0, 4, 4, 30000, Compression::ZipPredict);
                     return b;
                   }});
  }
  all.push_back({"effects-and-fills", [] {
    using namespace psdsplit::testing;
    PsdBuilder b(16, 12);
    LayerSpec& l = b.add_solid_layer("styled", 3, 3, 6, 5, 180);
    const DescValue stroke = d_obj("FrFX", {{"enab", d_bool(true)}, {"Styl", d_enum("FStl", "CtrF")},
                                            {"PntT", d_enum("FrFl", "Ptrn")}, {"Sz  ", d_unit("#Pxl", 2)},
                                            {"Ptrn", d_obj("Ptrn", {{"Idnt", d_text("p")}})}});
    const DescValue shadow = d_obj("DrSh", {{"enab", d_bool(true)}, {"Dstn", d_unit("#Pxl", 2)},
                                            {"blur", d_unit("#Pxl", 2)}, {"Clr ", d_rgb(0, 0, 0)}});
    l.extra_blocks = effects_block("lfx2", d_obj("null", {{"DrSh", shadow}, {"FrFX", stroke}}));
    const std::vector<uint8_t> hides = tagged_block_bytes("lmgm", {1, 0, 0, 0});
    l.extra_blocks.insert(l.extra_blocks.end(), hides.begin(), hides.end());
    LayerSpec fill;
    fill.name = "gradient";
    fill.extra_blocks = fill_block("GdFl", d_obj("null", {{"Type", d_enum("GrdT", "Rdl ")}}));
    b.add_layer(fill);
    b.global_block("Patt", pattern_data("p", 2, 2, std::vector<uint8_t>(16, 200)));
    return b;
  }});
  all.push_back({"flat", [] { return PsdBuilder(3, 3); }});
  all.push_back({"long-name", [] {
                   PsdBuilder b(2, 2);
                   LayerSpec& l = b.add_solid_layer(std::string(300, 'n'), 0, 0, 2, 2, 1,
                                                    Compression::Raw);
                   l.name = std::string(255, 'p');
                   return b;
                 }});
  return all;
}

}  // namespace

// Descriptors as layer styles and fill layers hold them, for the descriptor
// target.
int write_descriptor_seeds(const std::string& folder) {
  using namespace psdsplit::testing;
  const DescValue shadow = d_obj("DrSh", {{"enab", d_bool(true)},
                                          {"Md  ", d_enum("BlnM", "Mltp")},
                                          {"Clr ", d_rgb(0, 0, 0)},
                                          {"Opct", d_unit("#Prc", 75)},
                                          {"uglg", d_bool(true)},
                                          {"lagl", d_unit("#Ang", 120)},
                                          {"Dstn", d_unit("#Pxl", 5)},
                                          {"Ckmt", d_unit("#Pxl", 0)},
                                          {"blur", d_unit("#Pxl", 5)},
                                          {"TrnS", d_obj("ShpC", {{"Nm  ", d_text("Linear")},
                                                                  {"Crv ", d_list({d_obj("CrPt", {{"Hrzn", d_double(0)}, {"Vrtc", d_double(0)}}),
                                                                                   d_obj("CrPt", {{"Hrzn", d_double(255)}, {"Vrtc", d_double(255)}})})}})}});
  const DescValue gradient = d_obj("Grdn", {{"Nm  ", d_text("g")},
                                            {"GrdF", d_enum("GrdF", "CstS")},
                                            {"Intr", d_double(4096)},
                                            {"Clrs", d_list({d_obj("Clrt", {{"Clr ", d_rgb(255, 0, 0)}, {"Type", d_enum("Clry", "UsrS")}, {"Lctn", d_long(0)}, {"Mdpn", d_long(50)}})})},
                                            {"Trns", d_list({d_obj("TrnS", {{"Opct", d_unit("#Prc", 100)}, {"Lctn", d_long(4096)}, {"Mdpn", d_long(50)}})})}});
  const std::vector<std::pair<std::string, DescValue>> seeds = {
      {"style", d_obj("null", {{"Scl ", d_unit("#Prc", 100)}, {"masterFXSwitch", d_bool(true)}, {"DrSh", shadow}})},
      {"gradient", d_obj("null", {{"Grad", gradient}, {"Type", d_enum("GrdT", "Lnr ")}, {"Angl", d_unit("#Ang", 90)}})},
      {"colour", d_obj("null", {{"Clr ", d_rgb(1, 2, 3)}})},
  };
  int written = 0;
  for (const auto& [name, value] : seeds) {
    save_document(folder + "/" + name + ".desc", descriptor_bytes(value));
    ++written;
  }
  return written;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER [DESCRIPTOR_FOLDER]\n");
    return 2;
  }
  const std::string folder = argv[1];
  if (argc == 3) std::printf("%d descriptor seeds in %s\n", write_descriptor_seeds(argv[2]), argv[2]);
  int written = 0;
  for (const Seed& seed : seeds()) {
    try {
      psdsplit::testing::save_document(folder + "/" + seed.name + ".psd", seed.make().build());
      ++written;
    } catch (const std::exception& e) {
      // A combination the builder does not support is simply not a seed.
      std::fprintf(stderr, "skipped %s: %s\n", seed.name.c_str(), e.what());
    }
  }
  std::printf("%d seeds in %s\n", written, folder.c_str());
  return written > 0 ? 0 : 1;
}
