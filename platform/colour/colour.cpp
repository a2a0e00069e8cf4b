#include "platform/colour/colour.h"

#include <lcms2.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace psdsplit {

namespace {

// 16-bit samples are big-endian both in the file and in PNG rows; lcms calls
// that "swapped endian" on a little-endian host.
constexpr cmsUInt32Number kBigEndian16 =
    std::endian::native == std::endian::little ? ENDIAN16_SH(1) : 0;

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

Profile open_profile(const std::vector<uint8_t>& icc) {
  if (icc.empty() || icc.size() > UINT32_MAX) return nullptr;
  return Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
}

// A profile is only worth embedding when it describes the image it goes
// with: PNG readers reject a grey profile on RGB data and vice versa, and
// lcms refusing it means no viewer would make sense of it either.
std::vector<uint8_t> matching_profile(const std::vector<uint8_t>& icc, ColourType colour) {
  const Profile profile = open_profile(icc);
  if (!profile) return {};
  const cmsColorSpaceSignature wanted = colour == ColourType::Grey ? cmsSigGrayData : cmsSigRgbData;
  if (cmsGetColorSpace(profile.get()) != wanted) return {};
  return icc;
}

ImageInfo make_format(ColourType colour, unsigned bit_depth) {
  ImageInfo info;
  info.colour = colour;
  info.bit_depth = bit_depth;
  return info;
}

uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void store_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Grey and RGB at 8 or 16 bits are already what the PNG holds: samples are
// moved into place unchanged, so 16-bit precision survives exactly.
class CopyConverter final : public RowConverter {
 public:
  CopyConverter(ColourType colour, unsigned depth, std::vector<uint8_t> icc)
      : format_(make_format(colour, depth)) {
    format_.icc_profile = std::move(icc);
  }
  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return format_.channels() - 1; }
  bool copies_samples() const override { return true; }
  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    const size_t bytes = format_.bit_depth / 8U;
    const size_t stride = size_t{format_.channels()} * bytes;
    if (bytes == 1 && format_.colour == ColourType::Rgb) {
      // The common case in one pass, which the compiler can vectorise.
      const uint8_t* r = planes[0];
      const uint8_t* g = planes[1];
      const uint8_t* b = planes[2];
      for (uint32_t x = 0; x < width; ++x) {
        out[size_t{x} * 4] = r[x];
        out[size_t{x} * 4 + 1] = g[x];
        out[size_t{x} * 4 + 2] = b[x];
      }
      return;
    }
    for (unsigned c = 0; c < format_.channels() - 1; ++c) {
      const uint8_t* src = planes[c];
      uint8_t* dst = out + c * bytes;
      if (bytes == 1) {
        for (uint32_t x = 0; x < width; ++x) dst[x * stride] = src[x];
      } else {
        for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + x * stride, src + x * 2, 2);
      }
    }
  }

 private:
  ImageInfo format_;
};

// Linear light to 16-bit sRGB code values. The curve is steep near black, so
// a table indexed by the linear value itself would need millions of entries;
// instead the straight segment is computed directly and the power segment is
// tabulated per float exponent and top mantissa bits, where linear
// interpolation is far finer than one code value.
class SrgbEncoder {
 public:
  SrgbEncoder() {
    for (int e = kMinExponent; e <= -1; ++e) {
      for (uint32_t m = 0; m < kSegments; ++m) {
        const double x = std::ldexp(1.0 + static_cast<double>(m) / kSegments, e);
        table_[index_of(e, m)] = static_cast<float>(exact(x));
      }
    }
    table_[kTableSize - 1] = 65535.0F;
  }

  // The exact formula, as a (fractional) 16-bit code value.
  static double exact(double x) {
    if (!(x > 0.0)) return 0.0;  // also NaN
    if (x >= 1.0) return 65535.0;
    const double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return v * 65535.0;
  }

  uint16_t encode(uint32_t bits) const {
    const float x = std::bit_cast<float>(bits);
    if (!(x > kLinearEnd)) {
      if (!(x > 0.0F)) return 0;  // negatives, zero and NaN
      return static_cast<uint16_t>(x * (12.92F * 65535.0F) + 0.5F);
    }
    if (x >= 1.0F) return 65535;  // also +inf
    const int e = static_cast<int>((bits >> 23) & 0xFF) - 127;
    const size_t i = index_of(e, (bits >> kFractionBits) & (kSegments - 1));
    const float frac = static_cast<float>(bits & ((1U << kFractionBits) - 1)) *
                       (1.0F / static_cast<float>(1U << kFractionBits));
    return static_cast<uint16_t>(table_[i] + (table_[i + 1] - table_[i]) * frac + 0.5F);
  }

 private:
  static constexpr float kLinearEnd = 0.0031308F;
  static constexpr int kMinExponent = -9;  // 2^-9 is below kLinearEnd
  static constexpr uint32_t kSegmentBits = 9;
  static constexpr uint32_t kSegments = 1U << kSegmentBits;
  static constexpr uint32_t kFractionBits = 23 - kSegmentBits;
  static constexpr size_t kTableSize = size_t{-kMinExponent} * kSegments + 1;

  static size_t index_of(int exponent, uint32_t segment) {
    return static_cast<size_t>(exponent - kMinExponent) * kSegments + segment;
  }

  std::array<float, kTableSize> table_{};
};

const SrgbEncoder& srgb_encoder() {
  static const SrgbEncoder encoder;
  return encoder;
}

// 32-bit documents hold linear floats. The PNG gets them re-encoded with the
// sRGB curve and is tagged sRGB rather than carrying the document's profile:
// that profile describes the linear values, not the re-encoded ones, and the
// 32-bit working spaces are sRGB primaries with linear gamma in practice.
class FloatConverter final : public RowConverter {
 public:
  explicit FloatConverter(ColourType colour)
      : format_(make_format(colour, 16)), encoder_(srgb_encoder()) {
    format_.srgb = true;
  }
  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return format_.channels() - 1; }
  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    const size_t stride = size_t{format_.channels()} * 2;
    for (unsigned c = 0; c < format_.channels() - 1; ++c) {
      const uint8_t* src = planes[c];
      uint8_t* dst = out + size_t{c} * 2;
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* s = src + size_t{x} * 4;
        const uint32_t bits = (uint32_t{s[0]} << 24) | (uint32_t{s[1]} << 16) |
                              (uint32_t{s[2]} << 8) | uint32_t{s[3]};
        store_be16(dst + x * stride, encoder_.encode(bits));
      }
    }
  }

 private:
  ImageInfo format_;
  const SrgbEncoder& encoder_;
};

// CMYK without a usable profile. lcms ships no CMYK profile and a guessed
// press profile would be no more right than any other, so the inks are
// taken as ideal: red = (1 - c)(1 - k) and so on. Stored samples are already
// 1 - ink, which makes each output a product of two stored samples.
class NaiveCmykConverter final : public RowConverter {
 public:
  explicit NaiveCmykConverter(unsigned depth) : format_(make_format(ColourType::Rgb, depth)) {
    format_.srgb = true;
  }
  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return 4; }
  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    const uint8_t* k = planes[3];
    if (format_.bit_depth == 8) {
      for (unsigned c = 0; c < 3; ++c) {
        const uint8_t* s = planes[c];
        for (uint32_t x = 0; x < width; ++x) {
          out[size_t{x} * 4 + c] = static_cast<uint8_t>((unsigned{s[x]} * k[x] + 127) / 255);
        }
      }
      return;
    }
    for (unsigned c = 0; c < 3; ++c) {
      const uint8_t* s = planes[c];
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t product = uint32_t{load_be16(s + size_t{x} * 2)} * load_be16(k + size_t{x} * 2);
        store_be16(out + size_t{x} * 8 + size_t{c} * 2, (product + 32767) / 65535);
      }
    }
  }

 private:
  ImageInfo format_;
};

// Anything lcms converts: the planes are gathered into one planar scratch
// row (reused from row to row) and the whole row goes through in one call.
class LcmsConverter final : public RowConverter {
 public:
  LcmsConverter(Transform transform, unsigned planes, unsigned depth)
      : format_(make_format(ColourType::Rgb, depth)), transform_(std::move(transform)),
        planes_(planes) {
    format_.srgb = true;
  }
  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return planes_; }
  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    if (width == 0) return;
    if (format_.bit_depth == 8 && planes_ == 4) {
      // Rows where the table hardly helps (photographs, grain) go straight
      // to lcms, with a look at the table again every few rows.
      if (direct_rows_ == 0) {
        const uint32_t misses = convert_cached(planes, width, out);
        if (misses > width / 2) direct_rows_ = kDirectRows;
        return;
      }
      --direct_rows_;
    }
    const size_t bytes = format_.bit_depth / 8U;
    const size_t plane_bytes = size_t{width} * bytes;
    if (scratch_.size() < plane_bytes * planes_) scratch_.resize(plane_bytes * planes_);
    for (unsigned c = 0; c < planes_; ++c) {
      std::memcpy(scratch_.data() + c * plane_bytes, planes[c], plane_bytes);
    }
    const uint64_t out_bytes = uint64_t{width} * format_.channels() * bytes;
    if (plane_bytes * planes_ > UINT32_MAX || out_bytes > UINT32_MAX) {
      throw PixelError("a row of " + std::to_string(width) + " pixels is too wide to convert");
    }
    cmsDoTransformLineStride(transform_.get(), scratch_.data(), out, width, 1,
                             static_cast<cmsUInt32Number>(plane_bytes * planes_),
                             static_cast<cmsUInt32Number>(out_bytes),
                             static_cast<cmsUInt32Number>(plane_bytes), 0);
  }

 private:
  // Flat content repeats a handful of colours over and over, and lcms costs
  // tens of nanoseconds a pixel. Each 8-bit CMYK value goes through lcms
  // once and is remembered in a direct-mapped table; only the row's new
  // colours are converted, in one call. A colour's result does not depend
  // on its neighbours, so the pixels are exactly what lcms alone gives.
  static constexpr unsigned kCacheBits = 14;
  static constexpr uint32_t kMissed = 0x80000000U;  // ref_: an index into the misses
  static constexpr unsigned kDirectRows = 8;

  struct CacheEntry {
    uint32_t key = 0;
    uint32_t rgb = 0;  // 0xFF000000 set when the entry holds a colour
  };

  static uint32_t slot(uint32_t key) { return (key * 0x9E3779B1U) >> (32 - kCacheBits); }

  // Returns how many of the row's pixels missed the table.
  uint32_t convert_cached(const uint8_t* const* planes, uint32_t width, uint8_t* out) {
    if (cache_.empty()) cache_.resize(size_t{1} << kCacheBits);
    if (ref_.size() < width) {
      ref_.resize(width);
      scratch_.resize(size_t{width} * 4);
      missed_rgb_.resize(size_t{width} * 4);
    }
    const uint8_t* c = planes[0];
    const uint8_t* m = planes[1];
    const uint8_t* y = planes[2];
    const uint8_t* k = planes[3];
    uint8_t* miss_planes = scratch_.data();
    uint32_t misses = 0;
    uint32_t last_key = 0;
    uint32_t last_ref = 0;
    bool have_last = false;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t key = uint32_t{c[x]} | (uint32_t{m[x]} << 8) | (uint32_t{y[x]} << 16) |
                           (uint32_t{k[x]} << 24);
      if (have_last && key == last_key) {
        ref_[x] = last_ref;
        continue;
      }
      const CacheEntry& e = cache_[slot(key)];
      uint32_t ref;
      if (e.key == key && (e.rgb & 0xFF000000U) != 0) {
        ref = e.rgb & 0x00FFFFFFU;
      } else {
        miss_planes[misses] = c[x];
        miss_planes[width + misses] = m[x];
        miss_planes[2 * size_t{width} + misses] = y[x];
        miss_planes[3 * size_t{width} + misses] = k[x];
        ref = kMissed | misses++;
      }
      ref_[x] = ref;
      last_key = key;
      last_ref = ref;
      have_last = true;
    }
    if (misses > 0) {
      cmsDoTransformLineStride(transform_.get(), miss_planes, missed_rgb_.data(), misses, 1,
                               width * 4U, misses * 4U, width, 0);
    }
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t rgb = ref_[x];
      if ((rgb & kMissed) != 0) {
        const uint8_t* p = missed_rgb_.data() + size_t{rgb & ~kMissed} * 4;
        rgb = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
        const uint32_t key = uint32_t{c[x]} | (uint32_t{m[x]} << 8) |
                             (uint32_t{y[x]} << 16) | (uint32_t{k[x]} << 24);
        cache_[slot(key)] = CacheEntry{key, rgb | 0xFF000000U};
      }
      out[size_t{x} * 4] = static_cast<uint8_t>(rgb);
      out[size_t{x} * 4 + 1] = static_cast<uint8_t>(rgb >> 8);
      out[size_t{x} * 4 + 2] = static_cast<uint8_t>(rgb >> 16);
    }
    return misses;
  }

  ImageInfo format_;
  Transform transform_;
  unsigned planes_;
  std::vector<uint8_t> scratch_;
  std::vector<CacheEntry> cache_;
  std::vector<uint32_t> ref_;         // per pixel: a cached colour, or kMissed | miss index
  std::vector<uint8_t> missed_rgb_;   // lcms's output for the row's misses, RGBA
  unsigned direct_rows_ = 0;          // rows left to convert without the table
};

// Relative colorimetric with black point compensation is what Photoshop
// itself uses by default when converting between profiles. A finer
// precalculated grid than lcms's default would double the cost of every
// pixel for no visible gain: a CMYK profile is itself a coarse table.
constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;

// 8-bit CMYK through a profile, without a call into lcms per row.
//
// lcms turns such a transform into a 17x17x17x17 grid of 16-bit RGB
// values, sampled from the profiles' full pipeline, and evaluates each
// pixel by tetrahedral interpolation in the last three inks and linear
// interpolation in the first, in fixed point. The same grid is sampled
// here from the same pipeline and evaluated with the same integer
// arithmetic, so the pixels are those lcms gives, bit for bit (make()
// checks this against lcms itself on a spread of colours and declines when
// any differs, e.g. with an lcms whose arithmetic has changed). What is
// saved is lcms's per-call and per-pixel overhead: the 8-bit inputs index
// precomputed grid offsets and fractions directly.
class ClutCmykConverter final : public RowConverter {
 public:
  static std::unique_ptr<RowConverter> make(cmsHPROFILE cmyk, cmsHTRANSFORM reference) {
    std::unique_ptr<ClutCmykConverter> converter(new ClutCmykConverter);
    if (!converter->sample(cmyk) || !converter->agrees_with(reference)) return nullptr;
    return converter;
  }

  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return 4; }

  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    const uint8_t* c = planes[0];
    const uint8_t* m = planes[1];
    const uint8_t* y = planes[2];
    const uint8_t* k = planes[3];
    uint32_t last_key = 0;
    uint32_t last_rgb = 0;
    bool have_last = false;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t key = uint32_t{c[x]} | (uint32_t{m[x]} << 8) | (uint32_t{y[x]} << 16) |
                           (uint32_t{k[x]} << 24);
      uint32_t rgb;
      if (have_last && key == last_key) {
        rgb = last_rgb;
      } else {
        CacheEntry& e = cache_[slot(key)];
        if (e.key == key && (e.rgb & kFilled) != 0) {
          rgb = e.rgb;
        } else {
          rgb = evaluate(c[x], m[x], y[x], k[x]) | kFilled;
          e = CacheEntry{key, rgb};
        }
        last_key = key;
        last_rgb = rgb;
        have_last = true;
      }
      uint8_t* p = out + size_t{x} * 4;
      p[0] = static_cast<uint8_t>(rgb);
      p[1] = static_cast<uint8_t>(rgb >> 8);
      p[2] = static_cast<uint8_t>(rgb >> 16);
    }
  }

 private:
  static constexpr uint32_t kGrid = 17;  // lcms's grid for CMYK input
  static constexpr uint32_t kNodes = kGrid * kGrid * kGrid * kGrid;
  // Each node holds R, G, B and one unused slot: 8-byte nodes.
  static constexpr uint32_t kStride = 4;
  static constexpr unsigned kCacheBits = 14;
  static constexpr uint32_t kFilled = 0xFF000000U;

  struct Axis {
    uint32_t offset;  // node below, times the axis's stride in the table
    uint32_t step;    // to the node above (0 at the top of the range)
    int32_t rest;     // position between the two, 0..65535
  };
  struct CacheEntry {
    uint32_t key = 0;
    uint32_t rgb = 0;  // kFilled set when the entry holds a colour
  };

  ClutCmykConverter() : format_(make_format(ColourType::Rgb, 8)) {
    format_.srgb = true;
    cache_.resize(size_t{1} << kCacheBits);
  }

  static uint32_t slot(uint32_t key) { return (key * 0x9E3779B1U) >> (32 - kCacheBits); }

  // lcms's conversion of a 0..65535 fraction to 16.16 fixed point, in the
  // 32-bit two's-complement arithmetic it runs in.
  static int32_t to_fixed(int32_t a) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) +
                                static_cast<uint32_t>(static_cast<int32_t>(
                                    static_cast<uint32_t>(a) + 0x7FFFU) / 0xFFFF));
  }
  static int32_t round_fixed(int32_t a) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + 0x8000U) >> 16;
  }

  // Samples the grid from the transform's unoptimised pipeline at lcms's
  // node positions, as lcms does when it optimises the 8-bit transform.
  bool sample(cmsHPROFILE cmyk) {
    // lcms hands the pipeline each node as a float computed in double
    // precision; a 16-bit transform converts in single precision. For the
    // 17 node positions both must agree, or the grid could differ.
    uint16_t positions[kGrid];
    for (uint32_t i = 0; i < kGrid; ++i) {
      const double x = std::floor(i * 65535.0 / (kGrid - 1) + 0.5);
      positions[i] = static_cast<uint16_t>(x);
      if (static_cast<float>(positions[i] / 65535.0) !=
          static_cast<float>(positions[i]) / 65535.0F) {
        return false;
      }
    }
    const Profile srgb(cmsCreate_sRGBProfile());
    const Transform exact(cmsCreateTransform(cmyk, TYPE_CMYK_16, srgb.get(), TYPE_RGB_16, kIntent,
                                             kFlags | cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
    if (!exact) return false;
    std::vector<uint16_t> in(size_t{kNodes} * 4);
    for (uint32_t n = 0; n < kNodes; ++n) {
      uint32_t rest = n;
      for (int t = 3; t >= 0; --t) {
        in[size_t{n} * 4 + static_cast<size_t>(t)] = positions[rest % kGrid];
        rest /= kGrid;
      }
    }
    std::vector<uint16_t> rgb(size_t{kNodes} * 3);
    cmsDoTransform(exact.get(), in.data(), rgb.data(), kNodes);
    table_.assign(size_t{kNodes} * kStride, 0);
    for (uint32_t n = 0; n < kNodes; ++n) {
      for (uint32_t o = 0; o < 3; ++o) table_[size_t{n} * kStride + o] = rgb[size_t{n} * 3 + o];
    }
    // Paper white comes out exactly white unless the profile says
    // something very different, as lcms's white fix-up makes it.
    for (uint32_t o = 0; o < 3; ++o) {
      const int white = table_[o];
      if (std::abs(65535 - white) > 0xF000) break;
      if (white != 65535) {
        for (uint32_t p = 0; p < 3; ++p) table_[p] = 65535;
        break;
      }
    }
    // Stored sample s is 1 - ink; lcms reads it as (255 - s) * 257.
    const uint32_t strides[4] = {kStride * kGrid * kGrid * kGrid, kStride * kGrid * kGrid,
                                 kStride * kGrid, kStride};
    for (uint32_t a = 0; a < 4; ++a) {
      for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t v = (255 - s) * 257;
        const int32_t fixed = to_fixed(static_cast<int32_t>(v * (kGrid - 1)));
        axes_[a][s] = Axis{static_cast<uint32_t>(fixed >> 16) * strides[a],
                           v == 0xFFFF ? 0 : strides[a], fixed & 0xFFFF};
      }
    }
    return true;
  }

  // RGB of one pixel from its stored samples: R in the low byte.
  //
  // lcms picks one of six tetrahedra by the order of the three fractions
  // and sums the differences along its edges, each times its fraction, in
  // 32-bit wrap-around arithmetic. The sum does not depend on which
  // tetrahedron a tie picks, so the edges are taken here in the order of
  // the fractions, largest first, and the same tetrahedron serves both K
  // slices.
  uint32_t evaluate(uint8_t c, uint8_t m, uint8_t y, uint8_t k) const {
    const Axis& ac = axes_[0][c];
    const Axis* e0 = &axes_[1][m];
    const Axis* e1 = &axes_[2][y];
    const Axis* e2 = &axes_[3][k];
    if (e0->rest < e1->rest) std::swap(e0, e1);
    if (e1->rest < e2->rest) std::swap(e1, e2);
    if (e0->rest < e1->rest) std::swap(e0, e1);
    const uint32_t p0 = axes_[1][m].offset + axes_[2][y].offset + axes_[3][k].offset;
    const uint32_t p1 = p0 + e0->step;
    const uint32_t p2 = p1 + e1->step;
    const uint32_t p3 = p2 + e2->step;
    const auto r0 = static_cast<uint32_t>(e0->rest);
    const auto r1 = static_cast<uint32_t>(e1->rest);
    const auto r2 = static_cast<uint32_t>(e2->rest);
    const uint16_t* low = table_.data() + ac.offset;
    const uint16_t* high = low + ac.step;
    const auto rk = static_cast<uint32_t>(ac.rest);
    uint32_t rgb = 0;
    for (uint32_t o = 0; o < 3; ++o) {
      const uint32_t a = slice(low + o, p0, p1, p2, p3, r0, r1, r2);
      const uint32_t b = slice(high + o, p0, p1, p2, p3, r0, r1, r2);
      // lcms's linear interpolation between the slices, then its 16 to 8
      // bit reduction.
      const uint32_t v = ((((b - a) * rk + 0x8000U) >> 16) + a) & 0xFFFFU;
      rgb |= (((v * 65281U + 8388608U) >> 24) & 0xFFU) << (8 * o);
    }
    return rgb;
  }

  static uint32_t slice(const uint16_t* t, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                        uint32_t r0, uint32_t r1, uint32_t r2) {
    const uint32_t c0 = t[p0];
    const uint32_t rest = (t[p1] - c0) * r0 + (t[p2] - t[p1]) * r1 + (t[p3] - t[p2]) * r2;
    return static_cast<uint16_t>(c0 + static_cast<uint32_t>(round_fixed(
                                          to_fixed(static_cast<int32_t>(rest)))));
  }

  // Compares with lcms's own 8-bit transform on every grid position of
  // each ink against a fixed spread of the others, and on pseudo-random
  // colours.
  bool agrees_with(cmsHTRANSFORM reference) const {
    std::vector<uint8_t> planes;
    auto add = [&planes](uint8_t c, uint8_t m, uint8_t y, uint8_t k) {
      planes.insert(planes.end(), {c, m, y, k});
    };
    for (uint32_t a = 0; a < 256; ++a) {
      const auto v = static_cast<uint8_t>(a);
      add(v, v, v, v);
      add(v, 0, 255, static_cast<uint8_t>(a * 7));
      add(static_cast<uint8_t>(a * 13), v, static_cast<uint8_t>(255 - a), 128);
      add(64, static_cast<uint8_t>(a * 5), v, static_cast<uint8_t>(a * 3));
    }
    uint32_t state = 0x12345678U;
    for (int i = 0; i < 4096; ++i) {
      state = state * 1664525U + 1013904223U;
      add(static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16),
          static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state));
    }
    const auto count = static_cast<uint32_t>(planes.size() / 4);
    // Chunky here; the reference takes the planar layout the rows have.
    std::vector<uint8_t> planar(planes.size());
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t a = 0; a < 4; ++a) planar[a * size_t{count} + i] = planes[size_t{i} * 4 + a];
    }
    std::vector<uint8_t> expected(size_t{count} * 4);
    cmsDoTransformLineStride(reference, planar.data(), expected.data(), count, 1, count * 4U,
                             count * 4U, count, 0);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = planes.data() + size_t{i} * 4;
      const uint32_t rgb = evaluate(p[0], p[1], p[2], p[3]);
      for (uint32_t o = 0; o < 3; ++o) {
        if (static_cast<uint8_t>(rgb >> (8 * o)) != expected[size_t{i} * 4 + o]) return false;
      }
    }
    return true;
  }

  ImageInfo format_;
  std::vector<uint16_t> table_;
  std::array<std::array<Axis, 256>, 4> axes_{};
  std::vector<CacheEntry> cache_;
};

// Output RGB with the alpha slot skipped: without cmsFLAGS_COPY_ALPHA lcms
// leaves extra channels alone, so the caller's alpha survives.
cmsUInt32Number rgb_out_format(unsigned depth) {
  return depth == 8 ? TYPE_RGBA_8 : (TYPE_RGBA_16 | kBigEndian16);
}


std::unique_ptr<RowConverter> cmyk_converter(unsigned depth, const std::vector<uint8_t>& icc) {
  const Profile cmyk = open_profile(icc);
  if (cmyk && cmsGetColorSpace(cmyk.get()) == cmsSigCmykData) {
    const Profile srgb(cmsCreate_sRGBProfile());
    // FLAVOR_SH(1): stored samples are 1 - ink, as the file keeps them.
    const cmsUInt32Number in_format =
        depth == 8 ? (TYPE_CMYK_8_REV | PLANAR_SH(1))
                   : (TYPE_CMYK_16_REV | PLANAR_SH(1) | kBigEndian16);
    Transform transform(cmsCreateTransform(cmyk.get(), in_format, srgb.get(),
                                           rgb_out_format(depth), kIntent, kFlags));
    if (transform && depth == 8) {
      if (auto table = ClutCmykConverter::make(cmyk.get(), transform.get())) return table;
    }
    if (transform) return std::make_unique<LcmsConverter>(std::move(transform), 4, depth);
  }
  return std::make_unique<NaiveCmykConverter>(depth);
}

// Lab samples are stored as the ICC v4 encoding has them: L 0..100 over the
// full range, a and b with 128 (8-bit) or 0x8080 (16-bit, the 8-bit value
// times 257) as zero.
//
// lcms's own Lab to sRGB transform goes through a precalculated grid, and
// near the edge of the sRGB gamut (saturated colours, where one channel
// clips at 0) its interpolation is off by up to 30 or 40 8-bit code values;
// its exact, unoptimised path costs over half a microsecond a pixel. So the
// conversion is evaluated here, per pixel, with lcms supplying the
// colorimetry: cmsLab2XYZ against D50, then the inverse of the primaries
// matrix of lcms's sRGB profile (already adapted to D50, as relative
// colorimetric intent wants), then the sRGB curve.
class LabConverter final : public RowConverter {
 public:
  LabConverter(unsigned depth, const std::array<double, 9>& xyz_to_rgb)
      : format_(make_format(ColourType::Rgb, depth)), matrix_(xyz_to_rgb), encoder_(srgb_encoder()) {
    format_.srgb = true;
  }
  const ImageInfo& format() const override { return format_; }
  unsigned planes() const override { return 3; }
  void convert(const uint8_t* const* planes, uint32_t width, uint8_t* out) override {
    const bool wide = format_.bit_depth == 16;
    for (uint32_t x = 0; x < width; ++x) {
      cmsCIELab lab;
      if (wide) {
        lab.L = load_be16(planes[0] + size_t{x} * 2) * (100.0 / 65535.0);
        lab.a = load_be16(planes[1] + size_t{x} * 2) / 257.0 - 128.0;
        lab.b = load_be16(planes[2] + size_t{x} * 2) / 257.0 - 128.0;
      } else {
        lab.L = planes[0][x] * (100.0 / 255.0);
        lab.a = planes[1][x] - 128.0;
        lab.b = planes[2][x] - 128.0;
      }
      cmsCIEXYZ xyz;
      cmsLab2XYZ(nullptr, &xyz, &lab);
      const double linear[3] = {
          matrix_[0] * xyz.X + matrix_[1] * xyz.Y + matrix_[2] * xyz.Z,
          matrix_[3] * xyz.X + matrix_[4] * xyz.Y + matrix_[5] * xyz.Z,
          matrix_[6] * xyz.X + matrix_[7] * xyz.Y + matrix_[8] * xyz.Z};
      for (int c = 0; c < 3; ++c) {
        const uint16_t code =
            encoder_.encode(std::bit_cast<uint32_t>(static_cast<float>(linear[c])));
        if (wide) {
          store_be16(out + size_t{x} * 8 + size_t(c) * 2, code);
        } else {
          out[size_t{x} * 4 + size_t(c)] = static_cast<uint8_t>((uint32_t{code} * 255 + 32767) / 65535);
        }
      }
    }
  }

 private:
  ImageInfo format_;
  std::array<double, 9> matrix_;
  const SrgbEncoder& encoder_;
};

// XYZ (D50) to linear sRGB: the inverse of the matrix whose columns are the
// colorants lcms's sRGB profile records.
std::array<double, 9> xyz_to_linear_srgb() {
  const Profile srgb(cmsCreate_sRGBProfile());
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                   cmsSigBlueColorantTag};
  std::array<double, 9> m{};  // row-major, columns are R, G, B
  for (int c = 0; c < 3; ++c) {
    const auto* colorant = srgb ? static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), tags[c])) : nullptr;
    if (colorant == nullptr) throw DocumentError("the Lab to sRGB conversion could not be set up");
    m[0 + c] = colorant->X;
    m[3 + c] = colorant->Y;
    m[6 + c] = colorant->Z;
  }
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
          (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
          (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
          (m[0] * m[4] - m[1] * m[3]) / det};
}

std::unique_ptr<RowConverter> lab_converter(unsigned depth) {
  static const std::array<double, 9> matrix = xyz_to_linear_srgb();
  return std::make_unique<LabConverter>(depth, matrix);
}

}  // namespace

std::unique_ptr<RowConverter> make_row_converter(ColourMode mode, unsigned depth,
                                                 const std::vector<uint8_t>& icc_profile) {
  switch (mode) {
    case ColourMode::Bitmap:
      throw DocumentError("bitmap (1-bit) documents have no layers to export");
    case ColourMode::Indexed:
      throw DocumentError("indexed-colour documents have no layers to export");
    default:
      break;
  }
  if (depth != 8 && depth != 16 && depth != 32) {
    throw DocumentError("layers at " + std::to_string(depth) + " bits per sample are not supported");
  }
  switch (mode) {
    case ColourMode::Grayscale:
    case ColourMode::Rgb: {
      const ColourType colour = mode == ColourMode::Rgb ? ColourType::Rgb : ColourType::Grey;
      if (depth == 32) return std::make_unique<FloatConverter>(colour);
      return std::make_unique<CopyConverter>(colour, depth, matching_profile(icc_profile, colour));
    }
    // A duotone's channel is the grey ramp its inks are laid over, and a
    // multichannel document's channels are inks stored like CMYK's (1 - ink,
    // so white paper is 255): either way the stored samples already read as
    // grey. What the reader sees is the inks, which no grey profile
    // describes, so none is embedded.
    case ColourMode::Duotone:
    case ColourMode::Multichannel:
      if (depth == 32) return std::make_unique<FloatConverter>(ColourType::Grey);
      return std::make_unique<CopyConverter>(ColourType::Grey, depth, std::vector<uint8_t>{});
    case ColourMode::Cmyk:
      if (depth == 32) throw DocumentError("32-bit CMYK documents are not supported");
      return cmyk_converter(depth, icc_profile);
    case ColourMode::Lab:
      if (depth == 32) throw DocumentError("32-bit Lab documents are not supported");
      return lab_converter(depth);
    default:
      break;
  }
  throw DocumentError("colour mode " + std::to_string(static_cast<unsigned>(mode)) +
                      " is not a known colour mode");
}

}  // namespace psdsplit
