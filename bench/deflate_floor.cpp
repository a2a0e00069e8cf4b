// The floor of a run: the CPU time ISA-L alone needs to deflate exactly the
// filtered rows psdsplit wrote, at the level and with the level buffer the
// writer uses. Every PNG under the given folders is read back, its IDAT
// stream inflated (zlib) block by block, and each block handed to one ISA-L
// stream per file; only the time inside isal_deflate is counted, so reading,
// inflating and the file system stay out of the figure.
//
//   deflate_floor [--level N] [--runs N] FOLDER...
//
// Prints "floor_cpu_s FILES RAW_BYTES DEFLATED_BYTES" with the median CPU
// seconds of N runs (default 1).
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{128} << 10;  // the writer's input block

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The concatenated IDAT data of one PNG file.
std::vector<uint8_t> idat_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 8) throw std::runtime_error(path.string() + ": not a PNG file");
  std::vector<uint8_t> idat;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t length = be32(&file[at]);
    if (at + 12 + length > file.size()) throw std::runtime_error(path.string() + ": cut short");
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
      idat.insert(idat.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += 12 + length;
  }
  return idat;
}

struct Totals {
  double cpu = 0;
  uint64_t files = 0;
  uint64_t raw = 0;
  uint64_t deflated = 0;
};

class Deflater {
 public:
  explicit Deflater(int level) : level_(level) {
    switch (level) {
      case 1: level_buffer_.resize(ISAL_DEF_LVL1_DEFAULT); break;
      case 2: level_buffer_.resize(ISAL_DEF_LVL2_DEFAULT); break;
      case 3: level_buffer_.resize(ISAL_DEF_LVL3_DEFAULT); break;
      default: break;
    }
    output_.resize(kBlock * 2 + 1024);
  }

  void start() {
    isal_deflate_init(&z_);
    z_.gzip_flag = IGZIP_ZLIB;
    z_.level = static_cast<uint32_t>(level_);
    z_.level_buf = level_buffer_.empty() ? nullptr : level_buffer_.data();
    z_.level_buf_size = static_cast<uint32_t>(level_buffer_.size());
    z_.flush = NO_FLUSH;
  }

  // Compresses `size` bytes; returns the CPU seconds spent in ISA-L.
  double feed(const uint8_t* data, size_t size, bool last, uint64_t& out_bytes) {
    z_.next_in = const_cast<uint8_t*>(data);
    z_.avail_in = static_cast<uint32_t>(size);
    z_.end_of_stream = last ? 1 : 0;
    double spent = 0;
    for (;;) {
      z_.next_out = output_.data();
      z_.avail_out = static_cast<uint32_t>(output_.size());
      const double t0 = thread_cpu();
      const int rc = isal_deflate(&z_);
      spent += thread_cpu() - t0;
      if (rc != COMP_OK) throw std::runtime_error("isal_deflate failed");
      out_bytes += output_.size() - z_.avail_out;
      const bool done = z_.avail_in == 0 && (!last || z_.internal_state.state == ZSTATE_END);
      if (done) break;
    }
    return spent;
  }

 private:
  int level_;
  isal_zstream z_{};
  std::vector<uint8_t> level_buffer_;
  std::vector<uint8_t> output_;
};

void run_file(const std::filesystem::path& path, Deflater& deflater, Totals& totals) {
  std::vector<uint8_t> idat = idat_of(path);
  z_stream inflater{};
  if (inflateInit(&inflater) != Z_OK) throw std::runtime_error("inflateInit failed");
  inflater.next_in = idat.data();
  inflater.avail_in = static_cast<uInt>(idat.size());
  std::vector<uint8_t> block(kBlock);
  deflater.start();
  for (;;) {
    inflater.next_out = block.data();
    inflater.avail_out = static_cast<uInt>(block.size());
    const int rc = inflate(&inflater, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&inflater);
      throw std::runtime_error(path.string() + ": IDAT does not inflate");
    }
    const size_t got = block.size() - inflater.avail_out;
    const bool last = rc == Z_STREAM_END;
    totals.raw += got;
    totals.cpu += deflater.feed(block.data(), got, last, totals.deflated);
    if (last) break;
  }
  inflateEnd(&inflater);
  ++totals.files;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 2;
  int runs = 1;
  std::vector<std::filesystem::path> folders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--level" && i + 1 < argc) {
      level = std::stoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else {
      folders.emplace_back(arg);
    }
  }
  if (folders.empty()) {
    std::fprintf(stderr, "usage: deflate_floor [--level N] [--runs N] FOLDER...\n");
    return 2;
  }
  try {
    std::vector<std::filesystem::path> files;
    for (const auto& folder : folders) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") {
          files.push_back(entry.path());
        }
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<double> cpu;
    Totals totals;
    Deflater deflater(level);
    for (int r = 0; r < runs; ++r) {
      totals = Totals{};
      for (const auto& file : files) run_file(file, deflater, totals);
      cpu.push_back(totals.cpu);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("%.3f %llu %llu %llu\n", cpu[cpu.size() / 2],
                static_cast<unsigned long long>(totals.files),
                static_cast<unsigned long long>(totals.raw),
                static_cast<unsigned long long>(totals.deflated));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "deflate_floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
