#pragma once
// A layer with its effects, as Photoshop's "rasterize layer style" would
// give it: every enabled effect drawn and composited with the layer's own
// pixels over transparency, in Photoshop's stacking order, over a box grown
// to hold them. Rows are produced top to bottom and only a window of rows
// as tall as the effects' reach is held.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/draw/style.h"
#include "platform/image.h"
#include "platform/reader/psd_records.h"

namespace psdsplit::draw {

struct EffectsJob {
  // The layer's colour and shape alpha over content_box (transparency and
  // masks, without opacity, fill opacity or outer factors); nullptr when
  // the layer has no pixels.
  std::unique_ptr<RowSource> content;
  Box content_box;  // document coordinates
  // The layer's bounds as Photoshop sees them, which gradients aligned
  // with the layer span: a shape's path bounds rather than its pixel box,
  // which holds a transparent margin. Empty: content_box.
  Box bounds;
  // A shape layer's vector outline over content_box, written a row at a
  // time from the top: strokes follow the path, as Photoshop draws them,
  // rather than the rendered pixels (which hold the shape's own stroke and
  // the fill's transparency). Empty: strokes follow the content's alpha.
  std::function<void(float* row)> outline;
  // Whether the style's strokes follow `outline`; when false only those
  // marked along_path do (a shape's own stroke among effects that follow
  // its masked pixels).
  bool strokes_follow_outline = true;
  LayerStyle style;
  // Scales the layer's own pixels; with interior_as_group (the layer's
  // "blend interior effects as group", 'infx') also the interior effects:
  // inner glow, satin and the three overlays.
  double fill_opacity = 1;
  bool interior_as_group = false;
  GlobalLight light;  // for the effects that use the global light
  PatternSet patterns;
  // Where patterns linked with the layer start tiling (document
  // coordinates, the layer's "fxrp").
  double reference_x = 0;
  double reference_y = 0;
  uint32_t canvas_width = 0;
  uint32_t canvas_height = 0;
  // The picture beneath the layer (premultiplied, planes + 1 floats a
  // pixel, canvas_width wide) on document row y, asked for every row of the
  // box from the top; nullptr where there is none. When set, the drop
  // shadows, outer glows, strokes and bevels are blended with it as
  // Photoshop blends them, and each pixel over an opaque part of it gets
  // the colour that, laid over it in normal mode at the layer's own alpha,
  // shows that result.
  std::function<const float*(int64_t y)> backdrop;
};

// Whether the style has a drop shadow, outer glow, stroke or bevel whose
// blend mode makes its look depend on the picture beneath (a screen glow,
// a hard-light shadow), which only a pass over that picture can say. A
// multiply or darken in black and a screen or lighten in white look the
// same over anything as in normal mode.
bool effects_need_backdrop(const LayerStyle& style);

// The box that holds the layer and every enabled effect (document
// coordinates); content_box itself when nothing is drawn. The light places
// the shadows that use the global light.
Box effects_box(const Box& content_box, const LayerStyle& style, const GlobalLight& light);

// How far from a pixel the content may lie and still change what the
// style draws there: beyond it the pixel would come out the same with the
// content cut away.
int64_t influence_reach(const LayerStyle& style, const GlobalLight& light);

// The layer with its effects over effects_box(job.content_box, job.style),
// in the content's format (bit depth and colour type, ICC profile kept).
// nullptr when the job has no content. Throws what the content throws.
std::unique_ptr<RowSource> render_effects(EffectsJob job);

}  // namespace psdsplit::draw
