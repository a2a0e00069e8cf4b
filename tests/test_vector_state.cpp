// ISA-L can leave the upper halves of the vector registers in use, which
// slows every SSE instruction after it several times over. The processor
// says whether they are in use (XGETBV with ECX = 1, bit 2): after a
// compression, a decompression and a checksum they must not be.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/png/png_writer.h"
#include "platform/reader/psd_channels.h"
#include "support/process.h"
#include "support/psd_builder.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define PSDSPLIT_CAN_PROBE 1
#endif

namespace psdsplit {
namespace {

#if defined(PSDSPLIT_CAN_PROBE)
// Whether the processor reports which register states are in use, and
// has the upper halves at all.
bool can_probe() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(1, 0, &a, &b, &c, &d) == 0) return false;
  const bool osxsave = (c & (1U << 27)) != 0;
  const bool avx = (c & (1U << 28)) != 0;
  if (!osxsave || !avx) return false;
  if (__get_cpuid_count(0xD, 1, &a, &b, &c, &d) == 0) return false;
  return (a & (1U << 2)) != 0;
}

__attribute__((target("xsave"))) bool upper_halves_in_use() {
  return (_xgetbv(1) & 4U) != 0;
}
#endif

class MemoryRows : public RowSource {
 public:
  MemoryRows(ImageInfo info, std::vector<uint8_t> pixels)
      : info_(std::move(info)), pixels_(std::move(pixels)) {}
  const ImageInfo& info() const override { return info_; }
  const uint8_t* next_row() override { return pixels_.data() + info_.row_bytes() * row_++; }

 private:
  ImageInfo info_;
  std::vector<uint8_t> pixels_;
  uint32_t row_ = 0;
};

// Noise and runs, wide enough that the compressor's widest code runs.
std::vector<uint8_t> busy_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t state = 99;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525U + 1013904223U;
    out[i] = (i / 300) % 2 == 0 ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i / 300);
  }
  return out;
}

TEST(VectorState, NoUpperHalvesLeftInUseByCompressionOrDecompression) {
#if !defined(PSDSPLIT_CAN_PROBE)
  GTEST_SKIP() << "no way to ask this processor";
#else
  if (!can_probe()) GTEST_SKIP() << "this processor does not say which registers are in use";
  const uint32_t w = 1500;
  const uint32_t h = 200;

  ImageInfo info;
  info.colour = ColourType::Rgb;
  info.bit_depth = 8;
  info.width = w;
  info.height = h;
  testing::TempDir dir;
  MemoryRows rows(info, busy_bytes(info.row_bytes() * h));
  write_png(dir.file("busy.png"), rows);
  EXPECT_FALSE(upper_halves_in_use()) << "after writing a PNG";

  const std::vector<uint8_t> samples = busy_bytes(size_t{w} * h);
  for (const auto c : {testing::Compression::Zip, testing::Compression::ZipPredict}) {
    const std::vector<uint8_t> data = testing::PsdBuilder::encode_channel(samples, w, h, 8, c, false);
    ChannelRows channel(memory_source(data), ChannelRecord{0, 0, data.size()}, w, h, 8, false);
    for (uint32_t y = 0; y < h; ++y) channel.next();
    EXPECT_FALSE(upper_halves_in_use()) << "after inflating a channel";
  }
#endif
}

}  // namespace
}  // namespace psdsplit
