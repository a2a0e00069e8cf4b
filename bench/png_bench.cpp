// Times the PNG writer at each deflate level and PNG filter, on generated
// layer-like images or on the layers of a document, and checks every output
// with libpng. Results and the choices made from them are in
// bench/results.md (section "PNG compression").
//
//   png_bench [--quick] [--runs N] [--out DIR]
//       the table on generated images: median CPU and wall time of N runs
//       per setting (CPU time is the steadier figure on a shared machine)
//   png_bench --doc DOCUMENT [--runs N] [--out DIR]
//       every layer of DOCUMENT rendered into memory once, then written with
//       every setting: CPU seconds of write_png (median of N) and bytes,
//       summed over the layers
//   png_bench --one KIND DEPTH WIDTH HEIGHT LEVEL FILTER [--out DIR]
//       one encode with rows generated on the fly, for measuring peak memory
//       with /usr/bin/time -v (KIND: illustration or photo; FILTER: none,
//       sub, up or adaptive)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/document.h"
#include "platform/png/png_options.h"
#include "support/png_read.h"

namespace {

using psdsplit::ColourType;
using psdsplit::ImageInfo;
using psdsplit::PngFilter;
using psdsplit::PngOptions;
using psdsplit::RowSource;

// Illustration pixels depend only on their position, while photo pixels also draw on a running
// noise state, so photo rows must be generated in the same order to give the same image.
enum class Kind { Illustration, Photo };

// For a circle, x0 and y0 are the centre, x1 the radius, and y1 goes unused. For a rectangle they
// are the left, top, right and bottom edges in pixels. Colour is not multiplied by alpha. The
// gradient reads x1 as a radius, so it only makes sense on circles.
struct Shape {
  bool circle;
  double x0, y0, x1, y1;  // circle: centre and radius in x1
  double r, g, b, a;
  bool gradient;
};

class Generator {
 public:
  // Positions are fractions of the canvas and radii follow the shorter side, so the composition
  // survives a change of size. At 6000 by 4000 the first circle is centred at (1800, 1400) with
  // radius 880. Later shapes are painted over earlier ones.
  Generator(Kind kind, unsigned depth, uint32_t width, uint32_t height)
      : kind_(kind), depth_(depth), width_(width), height_(height) {
    const double w = width;
    const double h = height;
    // Flat shapes covering roughly 40% of the canvas, with soft edges.
    shapes_ = {
        {true, 0.30 * w, 0.35 * h, 0.22 * std::min(w, h), 0, 0.93, 0.80, 0.70, 1.0, false},
        {true, 0.55 * w, 0.60 * h, 0.18 * std::min(w, h), 0, 0.20, 0.35, 0.80, 1.0, true},
        {false, 0.60 * w, 0.10 * h, 0.90 * w, 0.45 * h, 0.95, 0.95, 0.20, 1.0, false},
        {false, 0.05 * w, 0.70 * h, 0.40 * w, 0.95 * h, 0.10, 0.10, 0.10, 1.0, false},
        {true, 0.80 * w, 0.75 * h, 0.10 * std::min(w, h), 0, 0.80, 0.10, 0.10, 0.6, false},
        {false, 0.20 * w, 0.05 * h, 0.22 * w, 0.60 * h, 0.30, 0.20, 0.10, 1.0, false},
    };
  }

  // Callers size their row buffers from row_bytes() of this description, so it has to agree with
  // the four samples per pixel, alpha included, that row() writes.
  ImageInfo info() const {
    ImageInfo info;
    info.width = width_;
    info.height = height_;
    info.bit_depth = depth_;
    info.colour = ColourType::Rgb;
    return info;
  }

  // Writes width * 4 samples, so out needs 4000 bytes for 1000 pixels at depth 8 and twice that at
  // 16.
  void row(uint32_t y, uint8_t* out) {
    for (uint32_t x = 0; x < width_; ++x) {
      double px[4];
      if (kind_ == Kind::Illustration) {
        // Adding 0.5 samples the shapes at the pixel's centre, which keeps the soft edges
        // symmetric.
        illustration(x + 0.5, y + 0.5, px);
      } else {
        photo(x, y, px);
      }
      for (int c = 0; c < 4; ++c) put(out, x * 4 + c, px[c]);
    }
  }

 private:
  static double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

  // The index counts samples, not bytes, hence the doubling in the 16-bit branch. That branch
  // stores the high byte first, as PNG requires: 0.5 becomes 32768 and is written as 0x80, 0x00.
  // At depth 8 the same value rounds to 128.
  void put(uint8_t* out, size_t sample, double v) const {
    v = clamp01(v);
    if (depth_ == 8) {
      out[sample] = static_cast<uint8_t>(std::lround(v * 255));
    } else {
      const auto s = static_cast<uint16_t>(std::lround(v * 65535));
      out[2 * sample] = static_cast<uint8_t>(s >> 8);
      out[2 * sample + 1] = static_cast<uint8_t>(s);
    }
  }

  // Paints the shapes in list order with the usual "over" blend, keeping the running colour
  // unmultiplied by alpha.
  void illustration(double x, double y, double* px) const {
    double r = 0, g = 0, b = 0, a = 0;
    for (const Shape& s : shapes_) {
      double cover;
      if (s.circle) {
        // Coverage falls from 1 to 0 across one pixel centred on the rim. With radius 100, a
        // distance of 99.5 gives 1, 100 gives 0.5 and 100.5 gives 0.
        cover = clamp01(s.x1 - std::hypot(x - s.x0, y - s.y0) + 0.5);
      } else {
        // Each axis uses the distance to its nearer edge, negative outside the rectangle. The
        // product softens corners too: a point exactly on a corner gets 0.5 * 0.5 = 0.25.
        cover = clamp01(std::min({x - s.x0, s.x1 - x}) + 0.5) *
                clamp01(std::min({y - s.y0, s.y1 - y}) + 0.5);
      }
      if (cover == 0) continue;
      double sr = s.r, sg = s.g, sb = s.b;
      if (s.gradient) {  // soft shading across the shape
        // t runs from 0 at the top of the circle to 1 at the bottom, so brightness rises from 60%
        // to 100%, with 80% at the centre.
        const double t = clamp01((y - (s.y0 - s.x1)) / (2 * s.x1));
        sr *= 0.6 + 0.4 * t;
        sg *= 0.6 + 0.4 * t;
        sb *= 0.6 + 0.4 * t;
      }
      const double sa = s.a * cover;
      // Combined alpha of the shape over what is already there. A shape alpha of 0.6 over 0.5
      // gives 0.6 + 0.5 * 0.4 = 0.8. Dividing the weighted colours by it below returns them to
      // unmultiplied form, here three quarters shape and one quarter backdrop.
      const double na = sa + a * (1 - sa);
      if (na > 0) {
        r = (sr * sa + r * a * (1 - sa)) / na;
        g = (sg * sa + g * a * (1 - sa)) / na;
        b = (sb * sa + b * a * (1 - sa)) / na;
      }
      a = na;
    }
    if (a == 0) r = g = b = 0;  // fully transparent pixels carry no colour
    px[0] = r;
    px[1] = g;
    px[2] = b;
    px[3] = a;
  }

  // An xorshift step. The top 53 bits fill a double's precision exactly, and dividing by 2^53 and
  // subtracting 0.5 gives a value from -0.5 up to but not including 0.5.
  double noise() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return (static_cast<double>(state_ >> 11) / 9007199254740992.0 - 0.5);
  }

  // Smooth waves plus independent noise of at most 0.025 either way per channel. The base stays
  // between 0.20 and 0.70, so no channel reaches the clamp in put(); red, for example, stays
  // within 0.175 and 0.925.
  void photo(uint32_t x, uint32_t y, double* px) {
    const double u = static_cast<double>(x) / width_;
    const double v = static_cast<double>(y) / height_;
    const double base = 0.45 + 0.25 * std::sin(6.0 * u + 2.0 * v) * std::cos(4.0 * v);
    px[0] = base + 0.20 * u + 0.05 * noise();
    px[1] = base * 0.9 + 0.15 * v + 0.05 * noise();
    px[2] = base * 0.7 + 0.10 * (1 - u) + 0.05 * noise();
    px[3] = 1.0;
  }

  Kind kind_;
  unsigned depth_;
  uint32_t width_;
  uint32_t height_;
  std::vector<Shape> shapes_;
  // The fixed seed makes every new Generator repeat the same noise. It must not be zero, because
  // the shifts and xors would then yield zero forever.
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// A whole image in memory, so that timing sees only the encoder.
class MemoryRows : public RowSource {
 public:
  // Keeps references only, so both arguments must outlive this object.
  MemoryRows(const ImageInfo& info, const std::vector<uint8_t>& pixels)
      : info_(info), pixels_(pixels) {}
  const ImageInfo& info() const override { return info_; }
  // The position only moves forward, so each encode needs a new MemoryRows.
  const uint8_t* next_row() override { return pixels_.data() + info_.row_bytes() * row_++; }

 private:
  const ImageInfo& info_;
  const std::vector<uint8_t>& pixels_;
  size_t row_ = 0;
};

// Rows made on demand, so that memory measurements see only the encoder.
class GeneratedRows : public RowSource {
 public:
  // info_ is declared before row_ and is therefore initialised first, which the buffer size relies
  // on.
  explicit GeneratedRows(Generator& gen) : gen_(gen), info_(gen.info()), row_(info_.row_bytes()) {}
  const ImageInfo& info() const override { return info_; }
  // Each call overwrites the same buffer, so a returned row is valid only until the next call.
  const uint8_t* next_row() override {
    gen_.row(y_++, row_.data());
    return row_.data();
  }

 private:
  Generator& gen_;
  ImageInfo info_;
  std::vector<uint8_t> row_;
  uint32_t y_ = 0;
};

struct Case {
  const char* name;
  Kind kind;
  unsigned depth;
  uint32_t width;
  uint32_t height;
};

// Share of pixels whose alpha is zero. At depth 16 both alpha bytes must be zero; for the first
// pixel these are bytes 6 and 7.
double transparent_share(const ImageInfo& info, const std::vector<uint8_t>& px) {
  const size_t bytes = info.bit_depth / 8;
  size_t zero = 0;
  // Widening before the multiplication keeps the product from wrapping at 32 bits.
  const size_t n = uint64_t{info.width} * info.height;
  for (size_t i = 0; i < n; ++i) {
    bool clear = true;
    for (size_t b = 0; b < bytes; ++b) clear = clear && px[(i * 4 + 3) * bytes + b] == 0;
    zero += clear ? 1 : 0;
  }
  return static_cast<double>(zero) / static_cast<double>(n);
}

struct Setting {
  const char* name;
  PngFilter filter;
};

// Supplies both the filter order in the tables and the names that --one accepts.
constexpr Setting kFilters[] = {{"none", PngFilter::None},
                                {"sub", PngFilter::Sub},
                                {"up", PngFilter::Up},
                                {"adaptive", PngFilter::Adaptive}};

PngFilter parse_filter(const std::string& name) {
  for (const Setting& f : kFilters) {
    if (name == f.name) return f.filter;
  }
  throw std::runtime_error("unknown filter " + name);
}

double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Layer {
  ImageInfo info;
  std::vector<uint8_t> pixels;
};

int run_document(const std::string& document, int runs, const std::string& dir) {
  auto doc = psdsplit::open_document(document);
  std::vector<Layer> layers;
  double raw = 0;
  for (psdsplit::Element* element : doc->elements()) {
    if (element->is_group()) continue;
    std::unique_ptr<RowSource> rows;
    try {
      rows = element->render();
    } catch (const std::exception&) {
      // A layer that cannot be rendered is left out of the layer count and of every total.
      continue;
    }
    if (!rows) continue;
    Layer layer{rows->info(), {}};
    layer.pixels.resize(layer.info.row_bytes() * layer.info.height);
    for (uint32_t y = 0; y < layer.info.height; ++y) {
      // The row is copied at once because a source may reuse its buffer, as GeneratedRows does.
      std::memcpy(layer.pixels.data() + layer.info.row_bytes() * y, rows->next_row(),
                  layer.info.row_bytes());
    }
    raw += static_cast<double>(layer.pixels.size());
    layers.push_back(std::move(layer));
  }
  const std::string path = dir + "/png_bench_doc.png";
  std::printf("%s: %zu layers, %.1f MB of pixels\n\n", document.c_str(), layers.size(), raw / 1e6);
  std::printf("| level | filter | CPU s | MB/s CPU | bytes | size |\n");
  std::printf("|---:|---|---:|---:|---:|---:|\n");
  for (int level = 1; level <= 3; ++level) {
    for (const Setting& f : kFilters) {
      PngOptions options;
      options.level = level;
      options.filter = f.filter;
      std::vector<double> cpu;
      uintmax_t bytes = 0;
      for (int run = 0; run < runs; ++run) {
        double spent = 0;
        // Reset for each run, so the printed size is the total of one run rather than of all runs.
        bytes = 0;
        for (const Layer& layer : layers) {
          MemoryRows rows(layer.info, layer.pixels);
          const double start = cpu_now();
          psdsplit::write_png(path, rows, options);
          spent += cpu_now() - start;
          bytes += std::filesystem::file_size(path);
          // Every layer goes to the same path, so it has to be checked before the next one
          // overwrites it. The check sits outside the timed span, and the first run alone does it.
          if (run == 0 && psdsplit::testing::read_png_file(path).pixels != layer.pixels) {
            std::fprintf(stderr, "decoded pixels differ\n");
            return 1;
          }
        }
        cpu.push_back(spent);
      }
      std::sort(cpu.begin(), cpu.end());
      // With an even number of runs this takes the upper of the two middle values. The floor
      // avoids dividing by zero when the work is shorter than a clock tick.
      const double median = std::max(cpu[cpu.size() / 2], 1e-6);
      std::printf("| %d | %s | %.2f | %.0f | %ju | %.4f |\n", level, f.name, median,
                  raw / median / 1e6, bytes, static_cast<double>(bytes) / raw);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove(path);
  return 0;
}

int run_table(bool quick, int runs, const std::string& dir) {
  std::vector<Case> cases = {
      {"illustration", Kind::Illustration, 8, 6000, 4000},
      {"photo", Kind::Photo, 8, 6000, 4000},
      {"illustration", Kind::Illustration, 16, 6000, 4000},
      {"photo", Kind::Photo, 16, 6000, 4000},
      {"illustration", Kind::Illustration, 8, 1000, 1000},
      {"photo", Kind::Photo, 8, 1000, 1000},
      {"illustration", Kind::Illustration, 16, 1000, 1000},
      {"photo", Kind::Photo, 16, 1000, 1000},
  };
  if (quick) {
    for (Case& c : cases) {
      // Quartering both sides leaves a sixteenth of the pixels: 6000 by 4000 becomes 1500 by 1000.
      c.width /= 4;
      c.height /= 4;
    }
  }
  const std::string path = dir + "/png_bench_out.png";
  std::printf("| image | level | filter | MB/s CPU | MB/s wall | size |\n");
  std::printf("|---|---:|---|---:|---:|---:|\n");
  for (const Case& c : cases) {
    Generator gen(c.kind, c.depth, c.width, c.height);
    const ImageInfo info = gen.info();
    std::vector<uint8_t> pixels(info.row_bytes() * info.height);
    for (uint32_t y = 0; y < info.height; ++y) gen.row(y, pixels.data() + info.row_bytes() * y);
    const double raw = static_cast<double>(pixels.size());
    // Goes to stderr so that stdout holds nothing but the table.
    std::fprintf(stderr, "%s RGBA%u %ux%u: %.0f%% transparent\n", c.name, c.depth, c.width,
                 c.height, 100 * transparent_share(info, pixels));
    for (int level = 1; level <= 3; ++level) {
      for (const Setting& f : kFilters) {
        PngOptions options;
        options.level = level;
        options.filter = f.filter;
        std::vector<double> seconds;
        std::vector<double> cpu_seconds;
        for (int run = 0; run < runs; ++run) {
          MemoryRows rows(info, pixels);
          const auto start = std::chrono::steady_clock::now();
          const std::clock_t cpu_start = std::clock();
          psdsplit::write_png(path, rows, options);
          const std::clock_t cpu_stop = std::clock();
          const auto stop = std::chrono::steady_clock::now();
          seconds.push_back(std::chrono::duration<double>(stop - start).count());
          cpu_seconds.push_back(static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC);
        }
        // Runs overwrite one another, so this decodes the file of the last run, after all timing
        // is done.
        const auto png = psdsplit::testing::read_png_file(path);
        if (png.pixels != pixels) {
          std::fprintf(stderr, "decoded pixels differ\n");
          return 1;
        }
        std::sort(seconds.begin(), seconds.end());
        std::sort(cpu_seconds.begin(), cpu_seconds.end());
        const double median = seconds[seconds.size() / 2];
        const double cpu_median = std::max(cpu_seconds[cpu_seconds.size() / 2], 1e-6);
        const double size = static_cast<double>(std::filesystem::file_size(path));
        std::printf("| %s RGBA%u %ux%u | %d | %s | %.0f | %.0f | %.4f |\n", c.name, c.depth,
                    c.width, c.height, level, f.name, raw / cpu_median / 1e6,
                    raw / median / 1e6, size / raw);
        std::fflush(stdout);
      }
    }
  }
  std::filesystem::remove(path);
  return 0;
}

// Here argv already points at KIND, and main has made sure that six values follow.
int run_one(char** argv, const std::string& dir) {
  const Kind kind = std::strcmp(argv[0], "photo") == 0 ? Kind::Photo : Kind::Illustration;
  Generator gen(kind, static_cast<unsigned>(std::atoi(argv[1])),
                static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  PngOptions options;
  options.level = std::atoi(argv[4]);
  options.filter = parse_filter(argv[5]);
  GeneratedRows rows(gen);
  const std::string path = dir + "/png_bench_one.png";
  const auto start = std::chrono::steady_clock::now();
  psdsplit::write_png(path, rows, options);
  const auto stop = std::chrono::steady_clock::now();
  std::printf("%.2f s (with row generation), %ju bytes\n",
              std::chrono::duration<double>(stop - start).count(),
              static_cast<uintmax_t>(std::filesystem::file_size(path)));
  std::filesystem::remove(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 5;
  std::string dir = std::filesystem::temp_directory_path().string();
  // Index of KIND in argv. Zero can mean "not given" because argv[0] is never an option.
  int one = 0;
  std::string document;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      // At least one run, also for text that is not a number, so the median always has a value to
      // pick.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--out" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--one" && i + 6 < argc) {
      one = i + 1;
      i += 6;
    } else if (arg == "--doc" && i + 1 < argc) {
      document = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: png_bench [--quick] [--runs N] [--out DIR]\n"
                   "       png_bench --doc DOCUMENT [--runs N] [--out DIR]\n"
                   "       png_bench --one KIND DEPTH WIDTH HEIGHT LEVEL FILTER [--out DIR]\n");
      return 2;
    }
  }
  try {
    // --doc takes precedence when --one is given as well.
    if (!document.empty()) return run_document(document, runs, dir);
    return one != 0 ? run_one(argv + one, dir) : run_table(quick, runs, dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "png_bench: %s\n", e.what());
    return 1;
  }
}
