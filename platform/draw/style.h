#pragma once
// A layer style as the document describes it: plain values, read by the
// document reader from the effects blocks and drawn by the effects code.
// Colours are straight RGB, 0..1, in the document's own RGB space (grey
// documents get grey in all three); angles in degrees, counter-clockwise
// from the positive x axis as Photoshop gives them; sizes and distances in
// document pixels before the effects scale is applied; percentages 0..1.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/draw/blend.h"

namespace psdsplit::draw {

using Rgb = std::array<float, 3>;

// A contour (transfer curve) as its points: x and y on 0..255, and whether
// the point is a corner (straight segments meet there) or smooth.
struct ContourPoint {
  double x = 0;
  double y = 0;
  bool corner = false;
};
struct Contour {
  std::vector<ContourPoint> points;  // empty: linear
};

struct ColourStop {
  double location = 0;  // 0..1 along the gradient
  // 0..1 between the previous stop and this one: documents keep the first
  // stop's at 50% and often another value on the last.
  double midpoint = 0.5;
  Rgb colour{};
};
struct OpacityStop {
  double location = 0;
  double midpoint = 0.5;
  double opacity = 1;
};

// How the colours between two stops are mixed ("gs99" of newer
// documents): classic mixes the stored values, perceptual mixes in a
// perceptually even space (Oklab), linear mixes light (the values with the
// sRGB curve undone).
enum class GradientMethod { Classic, Perceptual, Linear };

struct Gradient {
  std::vector<ColourStop> colours;   // sorted by location
  std::vector<OpacityStop> opacities;
  double smoothness = 1;  // 'Intr', 0..1
  bool noise = false;     // a noise gradient, drawn approximately
  GradientMethod method = GradientMethod::Classic;
};

enum class GradientStyle { Linear, Radial, Angle, Reflected, Diamond };

// A gradient as a fill or overlay places it.
struct GradientFill {
  Gradient gradient;
  GradientStyle style = GradientStyle::Linear;
  double angle = 90;
  double scale = 1;
  bool reverse = false;
  bool dither = false;
  bool align_with_layer = true;
  double offset_x = 0;  // fraction of the reference box's width
  double offset_y = 0;
};

// A pattern from the document's pattern blocks, by its id.
struct Pattern {
  std::string id;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned planes = 3;          // 3 RGB, 1 grey
  std::vector<float> pixels;    // width * height * (planes + 1): colour then alpha
};
using PatternSet = std::map<std::string, std::shared_ptr<const Pattern>>;

struct PatternFill {
  std::string pattern_id;
  double scale = 1;
  bool link_with_layer = true;
  double phase_x = 0;  // pixels
  double phase_y = 0;
};

enum class FillKind { Colour, Gradient, Pattern };

struct EffectBase {
  bool enabled = true;
  BlendMode mode = BlendMode::Normal;
  double opacity = 1;
};

// Drop shadow and inner shadow.
struct Shadow : EffectBase {
  Rgb colour{0, 0, 0};
  bool use_global_light = true;
  double angle = 120;
  double distance = 5;
  double spread = 0;  // choke for the inner shadow
  double size = 5;
  double noise = 0;
  bool anti_alias = false;
  Contour contour;
  bool knocks_out = true;  // drop shadow only: the layer knocks out its shadow
};

enum class GlowTechnique { Softer, Precise };
enum class GlowSource { Edge, Centre };

// Outer glow and inner glow.
struct Glow : EffectBase {
  FillKind fill = FillKind::Colour;  // a colour or a gradient
  Rgb colour{1, 1, 0.75F};
  Gradient gradient;
  GlowTechnique technique = GlowTechnique::Softer;
  double spread = 0;  // choke for the inner glow
  double size = 5;
  double range = 0.5;
  double jitter = 0;
  double noise = 0;
  bool anti_alias = false;
  Contour contour;
  GlowSource source = GlowSource::Edge;  // inner glow only
};

enum class BevelStyle { Outer, Inner, Emboss, PillowEmboss, StrokeEmboss };
enum class BevelTechnique { Smooth, ChiselHard, ChiselSoft };

struct Bevel : EffectBase {
  BevelStyle style = BevelStyle::Inner;
  BevelTechnique technique = BevelTechnique::Smooth;
  bool up = true;
  double depth = 1;  // 'srgR', 1 = 100%
  double size = 5;
  double soften = 0;
  bool use_global_light = true;
  double angle = 120;
  double altitude = 30;
  Contour gloss_contour;
  bool gloss_anti_alias = false;
  BlendMode highlight_mode = BlendMode::Screen;
  Rgb highlight_colour{1, 1, 1};
  double highlight_opacity = 0.75;
  BlendMode shadow_mode = BlendMode::Multiply;
  Rgb shadow_colour{0, 0, 0};
  double shadow_opacity = 0.75;
  // The contour sub-effect.
  bool use_contour = false;
  Contour contour;
  bool contour_anti_alias = false;
  double contour_range = 0.5;
  // The texture sub-effect.
  bool use_texture = false;
  PatternFill texture;
  double texture_depth = 1;
  bool texture_invert = false;
};

struct Satin : EffectBase {
  Rgb colour{0, 0, 0};
  double angle = 19;
  double distance = 11;
  double size = 14;
  bool invert = true;
  bool anti_alias = false;
  Contour contour;
};

struct ColourOverlay : EffectBase {
  Rgb colour{1, 0, 0};
};

struct GradientOverlay : EffectBase {
  GradientFill fill;
};

struct PatternOverlay : EffectBase {
  PatternFill fill;
};

enum class StrokePosition { Outside, Inside, Centre };

struct Stroke : EffectBase {
  // A shape's own stroke, drawn as an effect: it follows the shape's path,
  // not its masked pixels.
  bool along_path = false;
  StrokePosition position = StrokePosition::Outside;
  double size = 3;
  FillKind fill = FillKind::Colour;
  Rgb colour{0, 0, 0};
  GradientFill gradient;
  PatternFill pattern;
};

struct LayerStyle {
  bool master_switch = true;  // 'masterFXSwitch'
  double scale = 1;           // the effects scale, 'Scl '
  // Several instances of one kind come from lmfx; Photoshop stacks them in
  // list order within their kind.
  std::vector<Shadow> drop_shadows;
  std::vector<Shadow> inner_shadows;
  std::vector<Glow> outer_glows;
  std::vector<Glow> inner_glows;
  std::vector<Bevel> bevels;
  std::vector<Satin> satins;
  std::vector<ColourOverlay> colour_overlays;
  std::vector<GradientOverlay> gradient_overlays;
  std::vector<PatternOverlay> pattern_overlays;
  std::vector<Stroke> strokes;
  // Layer flags that change how effects meet the masks.
  bool layer_mask_hides_effects = false;
  bool vector_mask_hides_effects = false;

  // Whether anything would be drawn: the master switch and at least one
  // enabled effect.
  bool draws() const;
};

// The document's global light (image resources 1037 and 1049).
struct GlobalLight {
  double angle = 30;
  double altitude = 30;
};

inline bool LayerStyle::draws() const {
  if (!master_switch) return false;
  auto any = [](const auto& list) {
    for (const auto& e : list) {
      if (e.enabled) return true;
    }
    return false;
  };
  return any(drop_shadows) || any(inner_shadows) || any(outer_glows) || any(inner_glows) ||
         any(bevels) || any(satins) || any(colour_overlays) || any(gradient_overlays) ||
         any(pattern_overlays) || any(strokes);
}

}  // namespace psdsplit::draw
