/*
 * Builds a small layered picture in memory and returns it as the bytes of a document. Each layer
 * is painted by a lambda that gives colour and alpha for a point; a helper samples it into 8-bit
 * planes and adds the layer to the builder. The helper returns a reference, through which blend
 * key, opacity, mask or visibility are set afterwards, before the final build. Between them the
 * layers use four compression kinds, nested groups, a non-ASCII name, a name with a slash and a
 * hidden layer.
 */
#include "support/demo_document.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "support/psd_builder.h"

namespace psdsplit::testing {

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 200;

// Components run from 0 to 1, with colour not multiplied by alpha; values outside are clamped when
// sampled.
struct Rgba {
  double r, g, b, a;
};

// A layer drawn by a function of the pixel centre (canvas coordinates).
LayerSpec& add_drawn_layer(PsdBuilder& doc, const std::string& name, int32_t left, int32_t top,
                           uint32_t w, uint32_t h, Compression compression,
                           const std::function<Rgba(double, double)>& paint) {
  // Widening w first makes the product size_t arithmetic rather than 32-bit.
  const size_t count = size_t{w} * h;
  std::vector<uint8_t> planes[4];
  for (auto& p : planes) p.resize(count);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      Rgba c = paint(left + x + 0.5, top + y + 0.5);
      const double v[4] = {c.r, c.g, c.b, c.a};
      for (int i = 0; i < 4; ++i) {
        // Planes are stored row by row. Rounding rather than truncating turns 0.5 into 128, as
        // 127.5 rounds up.
        planes[i][size_t{y} * w + x] =
            static_cast<uint8_t>(std::lround(std::clamp(v[i], 0.0, 1.0) * 255.0));
      }
    }
  }
  LayerSpec layer;
  layer.name = name;
  layer.unicode_name = name;
  // The box order is top, left, bottom, right, with the last two exclusive: Hills gets {110, 0,
  // 200, 320}.
  layer.box = {top, left, top + static_cast<int32_t>(h), left + static_cast<int32_t>(w)};
  layer.compression = compression;
  // Channels 0 to 2 are red, green and blue; -1 is transparency.
  for (int16_t id = 0; id < 3; ++id) layer.channels.push_back({id, planes[id], std::nullopt});
  layer.channels.push_back({-1, planes[3], std::nullopt});
  return doc.add_layer(std::move(layer));
}

// Coverage of a disc with a one-pixel soft edge.
double disc(double x, double y, double cx, double cy, double radius) {
  // With radius 20, coverage is 1 up to distance 19.5, 0.5 at 20 and 0 from 20.5.
  return std::clamp(radius - std::hypot(x - cx, y - cy) + 0.5, 0.0, 1.0);
}

}  // namespace

std::vector<uint8_t> build_demo_document() {
  PsdBuilder doc(kWidth, kHeight);

  add_drawn_layer(doc, "Background", 0, 0, kWidth, kHeight, Compression::Rle,
                  [](double, double y) {
                    const double t = y / kHeight;
                    return Rgba{0.35 + 0.4 * t, 0.6 + 0.25 * t, 0.95 - 0.1 * t, 1.0};
                  });
  // Partly off the canvas, so its offset is negative.
  add_drawn_layer(doc, "Sun", -30, -30, 100, 100, Compression::ZipPredict,
                  [](double x, double y) {
                    return Rgba{1.0, 0.85, 0.3, disc(x, y, 20, 20, 45)};
                  });

  // This group stays open until the second end_group below, so it also encloses Characters and
  // Sketch.
  doc.begin_group("Scene");
  add_drawn_layer(doc, "Hills", 0, 110, kWidth, 90, Compression::Zip, [](double x, double y) {
    // The two waves add up to at most 27, so the ridge lies between y = 113 and 167, inside a
    // layer that starts at 110.
    const double ridge = 140 + 18 * std::sin(x / 37.0) + 9 * std::sin(x / 13.0);
    return Rgba{0.25, 0.55 + 0.1 * std::sin(x / 50.0), 0.3, std::clamp(y - ridge, 0.0, 1.0)};
  });
  add_drawn_layer(doc, "Sky/Clouds", 150, 20, 140, 60, Compression::Rle,
                  [](double x, double y) {
                    // Taking the maximum merges overlapping discs without adding their alphas; the
                    // factor below caps the cloud at 0.9.
                    const double a = std::max({disc(x, y, 190, 55, 22), disc(x, y, 220, 45, 28),
                                               disc(x, y, 255, 55, 20)});
                    return Rgba{1.0, 1.0, 1.0, a * 0.9};
                  })
      .blend_key = "scrn";

  doc.begin_group("Characters");
  LayerSpec& cat = add_drawn_layer(doc, "猫 (ねこ)", 60, 120, 60, 60, Compression::Raw,
                                   [](double x, double y) {
                                     const double body = disc(x, y, 90, 160, 20);
                                     const double ear = std::max(disc(x, y, 78, 138, 7),
                                                                 disc(x, y, 102, 138, 7));
                                     return Rgba{0.15, 0.12, 0.1, std::max(body, ear)};
                                   });
  // A soft mask fading the cat's right side away.
  cat.mask = MaskSpec{{120, 60, 180, 120}, 0, 0};
  // The mask has one byte for each pixel of its 60 by 60 box, which matches the layer's own.
  std::vector<uint8_t> mask(60 * 60);
  for (size_t i = 0; i < mask.size(); ++i) {
    // i % 60 is the column, so each row falls from 255 at the left to 255 - 118 = 137 at the
    // right: dimmed, not fully hidden.
    mask[i] = static_cast<uint8_t>(255 - (i % 60) * 2);
  }
  // Channel -2 carries the layer mask's pixels.
  cat.channels.push_back({-2, mask, std::nullopt});
  add_drawn_layer(doc, "Shadow", 60, 170, 70, 20, Compression::Rle, [](double x, double y) {
    // Dividing by 32 and 6 makes an ellipse: alpha is 1 at (92, 181) and falls linearly to 0 at
    // its rim.
    const double a = std::clamp(1.0 - std::hypot((x - 92) / 32, (y - 181) / 6), 0.0, 1.0);
    return Rgba{0.0, 0.0, 0.2, a};
  }).blend_key = "mul";
  doc.end_group();

  LayerSpec& sketch =
      add_drawn_layer(doc, "Sketch", 0, 0, kWidth, kHeight, Compression::Rle,
                      [](double x, double y) {
                        // At pixel centres x + y is a whole number, so the test holds only for
                        // multiples of 40, giving diagonals one pixel wide. Pixel (39, 0) gives
                        // 39.5 + 0.5 = 40 and is drawn.
                        const bool line = std::fmod(x + y, 40.0) < 1.0;
                        return Rgba{0.9, 0.1, 0.1, line ? 1.0 : 0.0};
                      });
  sketch.set_hidden(true);
  doc.end_group();

  add_drawn_layer(doc, "Vignette", 0, 0, kWidth, kHeight, Compression::ZipPredict,
                  [](double x, double y) {
                    // Distance is scaled to the half-width and half-height, so it is 1 at the
                    // middle of each edge, where alpha is 0.3. The corners reach about 1.41 and
                    // are held at 0.6.
                    const double d = std::hypot((x - 160) / 160, (y - 100) / 100);
                    return Rgba{0.1, 0.05, 0.2, std::clamp(d - 0.7, 0.0, 0.6)};
                  })
      .opacity = 160;
  return doc.build();
}

}  // namespace psdsplit::testing
