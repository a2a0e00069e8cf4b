/*
 * Turns the effect settings stored with a layer into the draw types, from either the keyed
 * descriptor form or the older binary records, and decodes the patterns those styles name. Small
 * readers fetch one value each with a fallback, the per-effect builders combine them, and
 * style_from_descriptor or style_from_legacy gathers the results into one LayerStyle. Percentages
 * and byte opacities become fractions, while lengths stay in pixels. Patterns come last:
 * add_pattern_ids has to run over the styles first, because read_patterns drops a pattern whose id
 * is not in the set it is given.
 */
#include "platform/reader/psd_style.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace psdsplit {

namespace {

using draw::BlendMode;
using draw::Rgb;

// Throws the DocumentError that read_patterns catches for a single pattern; outside that loop it
// ends the reading of the whole style.
[[noreturn]] void fail(const std::string& message) { throw DocumentError(message); }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Sizes, distances and angles beyond these are no style Photoshop makes
// (its own limits are 250 or 1000 pixels); anything larger, or not a
// number, marks the descriptor as damaged rather than asking the drawing
// code for a window of millions of rows.
constexpr double kMaxLength = 1000.0;

// A missing key gives the fallback, but a value that is present and not finite, or beyond
// kMaxLength either way, throws. The sign is not checked, so -20 comes back as -20.
double length_of(const Descriptor& d, std::string_view key, double fallback) {
  const std::optional<double> v = d.number(key);
  if (!v) return fallback;
  if (!std::isfinite(*v) || std::fabs(*v) > kMaxLength) {
    fail("effect item '" + std::string(key) + "' is out of range");
  }
  return *v;
}

// Percent to fraction: 75 gives 0.75 and 130 is held at 1. Unlike length_of, a value that is not
// finite quietly becomes the fallback, which is already a fraction and is not divided.
double fraction_of(const Descriptor& d, std::string_view key, double fallback) {
  const std::optional<double> v = d.number(key);
  if (!v || !std::isfinite(*v)) return fallback;
  return clamp01(*v / 100.0);
}

// fmod keeps the sign, so 450 becomes 90 but -400 becomes -40; the result lies strictly between
// -360 and 360, not in 0..360.
double angle_of(const Descriptor& d, std::string_view key, double fallback) {
  const std::optional<double> v = d.number(key);
  if (!v || !std::isfinite(*v)) return fallback;
  return std::fmod(*v, 360.0);
}

bool flag_of(const Descriptor& d, std::string_view key, bool fallback) {
  return d.boolean(key).value_or(fallback);
}

// Newer Photoshop versions write every blend mode of a style by its long
// name ("multiply", "colorBurn"), where older ones wrote four-character
// codes for the modes that had them.
std::string_view mode_code(std::string_view name) {
  // The codes are padded with spaces to four characters, and the padding counts: "H   " and "Clr "
  // have to match the keys blend_from_descriptor is asked for.
  static constexpr std::pair<std::string_view, std::string_view> kLong[] = {
      {"normal", "Nrml"},     {"dissolve", "Dslv"},   {"darken", "Drkn"},
      {"multiply", "Mltp"},   {"colorBurn", "CBrn"},  {"lighten", "Lghn"},
      {"screen", "Scrn"},     {"colorDodge", "CDdg"}, {"overlay", "Ovrl"},
      {"softLight", "SftL"},  {"hardLight", "HrdL"},  {"difference", "Dfrn"},
      {"exclusion", "Xclu"},  {"hue", "H   "},        {"saturation", "Strt"},
      {"color", "Clr "},      {"luminosity", "Lmns"},
  };
  for (const auto& [long_name, code] : kLong) {
    if (name == long_name) return code;
  }
  // A name not in the table goes through unchanged, which is how a code that is already four
  // characters long gets past this step.
  return name;
}

// Both a missing mode and one that blend_from_descriptor does not know end in the caller's
// fallback, so an unfamiliar mode never fails the style.
BlendMode mode_of(const Descriptor& d, BlendMode fallback) {
  const std::optional<std::string> key = d.enumeration("Md  ");
  if (!key) return fallback;
  return draw::blend_from_descriptor(mode_code(*key)).value_or(fallback);
}

std::string utf8_of(const std::u16string& text) {
  // Pattern ids and names are ASCII in practice; anything else is kept as
  // a stable placeholder so that ids still compare equal.
  std::string out;
  // Works on UTF-16 units, so a character outside the basic plane, stored as two units, becomes
  // two question marks.
  for (const char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Hue in degrees, saturation and brightness 0..1. Hue 210 with both at 1 becomes sector 3.5, so c
// is 1 and x is 0.5, and case 3 gives (0, 0.5, 1).
Rgb hsb_to_rgb(double h, double s, double b) {
  // The inner fmod can be negative; adding 360 and reducing again brings it into 0..360 before the
  // division into six sectors. A hue of -30 becomes 330 and then 5.5.
  h = std::fmod(std::fmod(h, 360.0) + 360.0, 360.0) / 60.0;
  const double c = b * s;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, bl = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; bl = x; break;
    case 3: g = x; bl = c; break;
    case 4: r = x; bl = c; break;
    default: r = c; bl = x; break;
  }
  // c is only the spread between the largest and smallest component; adding m lifts all three so
  // that the largest equals b.
  const double m = b - c;
  return {static_cast<float>(r + m), static_cast<float>(g + m), static_cast<float>(bl + m)};
}

// Lab (D50) to sRGB, for the rare colour stored as Lab in an RGB document.
Rgb lab_to_rgb(double l, double a, double b) {
  // The inverse of the Lab formulas: f cubes values above 6/29 and follows the straight segment
  // below, and 0.9642 and 0.8249 scale X and Z to the D50 white point. L 100 with a and b at 0
  // gives linear values of about 1 in each channel, so white stays white.
  const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  auto f = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double x = 0.9642 * f(fx), y = f(fy), z = 0.8249 * f(fz);
  const double rl = 3.1339 * x - 1.6169 * y - 0.4906 * z;
  const double gl = -0.9785 * x + 1.9160 * y + 0.0334 * z;
  const double bll = 0.0720 * x - 0.2290 * y + 1.4057 * z;
  auto enc = [](double v) {
    // Lab reaches colours outside sRGB, so the linear value is clamped before encoding; a negative
    // base would make pow return NaN.
    v = clamp01(v);
    return static_cast<float>(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
  };
  return {enc(rl), enc(gl), enc(bll)};
}

// Picks the conversion by the descriptor's class. A null descriptor returns the fallback exactly
// as passed, while an unknown class starts from the fallback and still goes through the grey step
// at the end.
Rgb colour_from(const Descriptor* c, const StyleContext& context, Rgb fallback) {
  if (c == nullptr) return fallback;
  // A component that is missing or not finite counts as 0 rather than as the matching part of the
  // fallback.
  auto get = [&](std::string_view key) {
    const double v = c->number(key).value_or(0.0);
    return std::isfinite(v) ? v : 0.0;
  };
  Rgb rgb = fallback;
  const std::string& cls = c->class_id;
  bool grey_given = false;
  if (cls == "RGBC") {
    // The presence of "redFloat" alone decides the form: those components are already 0..1, while
    // the others are 0..255 and need the division.
    if (c->find("redFloat") != nullptr) {
      rgb = {static_cast<float>(clamp01(get("redFloat"))),
             static_cast<float>(clamp01(get("greenFloat"))),
             static_cast<float>(clamp01(get("blueFloat")))};
    } else {
      rgb = {static_cast<float>(clamp01(get("Rd  ") / 255)),
             static_cast<float>(clamp01(get("Grn ") / 255)),
             static_cast<float>(clamp01(get("Bl  ") / 255))};
    }
  } else if (cls == "Grsc") {
    // Stored as ink, so the value is inverted: 25 percent gives a grey of 0.75.
    const auto g = static_cast<float>(clamp01(1.0 - get("Gry ") / 100));
    rgb = {g, g, g};
    grey_given = true;
  } else if (cls == "HSBC") {
    rgb = hsb_to_rgb(get("H   "), clamp01(get("Strt") / 100), clamp01(get("Brgh") / 100));
  } else if (cls == "CMYC") {
    // k is the light the black ink lets through, and it scales each of the other inks. Cyan 100
    // with black 50 and no other ink gives (0, 0.5, 0.5).
    const double k = 1 - clamp01(get("Blck") / 100);
    rgb = {static_cast<float>((1 - clamp01(get("Cyn ") / 100)) * k),
           static_cast<float>((1 - clamp01(get("Mgnt") / 100)) * k),
           static_cast<float>((1 - clamp01(get("Ylw ") / 100)) * k)};
  } else if (cls == "LbCl") {
    rgb = lab_to_rgb(get("Lmnc"), get("A   "), get("B   "));
  }
  // In a grey document a colour given in another class is reduced to its luma, so pure red becomes
  // 0.299 in all three components. A colour already given as grey skips this and keeps its exact
  // value.
  if (context.mode == 1 && !grey_given) {
    const auto g = static_cast<float>(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
    rgb = {g, g, g};
  }
  return rgb;
}

// An empty contour stands for the identity, so a missing shape, a missing point list and a plain
// diagonal all give the same result. Points keep their stored order.
draw::Contour contour_from(const Descriptor* shape) {
  draw::Contour contour;
  if (shape == nullptr) return contour;
  const auto* points = shape->list("Crv ");
  if (points == nullptr) return contour;
  for (const auto& p : *points) {
    // List entries that are not objects, and points with a coordinate that is not finite, are
    // dropped one by one; the rest of the curve is kept.
    if (!p.object) continue;
    const double x = p.object->number("Hrzn").value_or(0.0);
    const double y = p.object->number("Vrtc").value_or(0.0);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    draw::ContourPoint point;
    point.x = std::clamp(x, 0.0, 255.0);
    point.y = std::clamp(y, 0.0, 255.0);
    // The stored flag says the curve is continuous at the point, the opposite of corner; when it
    // is missing the point is smooth.
    point.corner = !p.object->boolean("Cnty").value_or(true);
    contour.points.push_back(point);
  }
  // A straight line from (0,0) to (255,255) is the identity.
  if (contour.points.size() == 2 && contour.points[0].x == 0 && contour.points[0].y == 0 &&
      contour.points[1].x == 255 && contour.points[1].y == 255) {
    // The test sees clamped points, so a two-point line running past both ends, say (-5,-5) to
    // (300,300), is cleared as well.
    contour.points.clear();
  }
  return contour;
}

// Stop locations and smoothness are stored on a scale of 0..4096, so a stop at 2048 lies at 0.5.
constexpr double kGradientUnits = 4096.0;

draw::Gradient gradient_from(const Descriptor* g, const StyleContext& context) {
  draw::Gradient gradient;
  if (g == nullptr) return gradient;
  gradient.noise = g->enumeration("GrdF").value_or("CstS") == "ClNs";
  gradient.smoothness = clamp01(g->number("Intr").value_or(kGradientUnits) / kGradientUnits);
  if (const auto* stops = g->list("Clrs")) {
    for (const auto& s : *stops) {
      if (!s.object) continue;
      draw::ColourStop stop;
      stop.location = clamp01(s.object->number("Lctn").value_or(0.0) / kGradientUnits);
      stop.midpoint = clamp01(s.object->number("Mdpn").value_or(50.0) / 100.0);
      const std::string type = s.object->enumeration("Type").value_or("UsrS");
      // Foreground and background stops take Photoshop's default colours,
      // the ones the document cannot tell.
      const Rgb fallback = type == "BckC" ? Rgb{1, 1, 1} : Rgb{0, 0, 0};
      // Only a user stop reads its stored colour; for the other types that colour is ignored and
      // the fixed black or white is used.
      stop.colour = type == "UsrS" ? colour_from(s.object->object("Clr "), context, fallback)
                                   : fallback;
      gradient.colours.push_back(stop);
    }
  }
  if (const auto* stops = g->list("Trns")) {
    for (const auto& s : *stops) {
      if (!s.object) continue;
      draw::OpacityStop stop;
      stop.location = clamp01(s.object->number("Lctn").value_or(0.0) / kGradientUnits);
      stop.midpoint = clamp01(s.object->number("Mdpn").value_or(50.0) / 100.0);
      stop.opacity = fraction_of(*s.object, "Opct", 1.0);
      gradient.opacities.push_back(stop);
    }
  }
  // The sort must be stable: two stops at the same location form a hard edge, and swapping them
  // would swap the colours on its two sides.
  auto by_location = [](const auto& a, const auto& b) { return a.location < b.location; };
  std::stable_sort(gradient.colours.begin(), gradient.colours.end(), by_location);
  std::stable_sort(gradient.opacities.begin(), gradient.opacities.end(), by_location);
  // No usable colour stops gives black to white, and no opacity stops gives full opacity
  // throughout, so from here on both lists hold at least one stop.
  if (gradient.colours.empty()) {
    gradient.colours = {draw::ColourStop{0, 0.5, {0, 0, 0}}, draw::ColourStop{1, 0.5, {1, 1, 1}}};
  }
  if (gradient.opacities.empty()) {
    gradient.opacities = {draw::OpacityStop{0, 0.5, 1}, draw::OpacityStop{1, 0.5, 1}};
  }
  return gradient;
}

draw::GradientStyle gradient_style(const std::string& type) {
  if (type == "Rdl ") return draw::GradientStyle::Radial;
  if (type == "Angl") return draw::GradientStyle::Angle;
  if (type == "Rflc") return draw::GradientStyle::Reflected;
  if (type == "Dmnd") return draw::GradientStyle::Diamond;
  return draw::GradientStyle::Linear;
}

// Fills the part most effects share. The opacity already in e is the fallback, so a builder with
// its own default has to set it before this call. A switched-off effect is still returned, with
// enabled false.
void base_from(const Descriptor& d, draw::EffectBase& e, BlendMode mode) {
  // Both flags must hold; either one may be absent and then counts as true.
  e.enabled = flag_of(d, "enab", true) && flag_of(d, "present", true);
  e.mode = mode_of(d, mode);
  e.opacity = fraction_of(d, "Opct", e.opacity);
}

// Serves drop and inner shadows, whose keys are the same apart from the knock-out flag, which is
// read for drop shadows only. The opacity is set before base_from because that takes it as its
// fallback.
draw::Shadow shadow_from(const Descriptor& d, const StyleContext& c, bool inner) {
  draw::Shadow s;
  s.opacity = inner ? 0.75 : 0.75;
  base_from(d, s, BlendMode::Multiply);
  s.colour = colour_from(d.object("Clr "), c, s.colour);
  s.use_global_light = flag_of(d, "uglg", true);
  s.angle = angle_of(d, "lagl", s.angle);
  s.distance = length_of(d, "Dstn", s.distance);
  s.spread = fraction_of(d, "Ckmt", 0.0);
  s.size = length_of(d, "blur", s.size);
  s.noise = fraction_of(d, "Nose", 0.0);
  s.anti_alias = flag_of(d, "AntA", false);
  s.contour = contour_from(d.object("TrnS"));
  if (!inner) s.knocks_out = flag_of(d, "layerConceals", true);
  return s;
}

// Serves outer and inner glows. Keys that are absent leave the type's own defaults for colour and
// size, since each current value is passed as the fallback.
draw::Glow glow_from(const Descriptor& d, const StyleContext& c, bool inner) {
  draw::Glow g;
  g.opacity = 0.75;
  base_from(d, g, BlendMode::Screen);
  g.colour = colour_from(d.object("Clr "), c, g.colour);
  // The mere presence of a gradient switches the fill; the plain colour has still been read and
  // stays in the glow.
  if (const Descriptor* gradient = d.object("Grad")) {
    g.fill = draw::FillKind::Gradient;
    g.gradient = gradient_from(gradient, c);
  }
  g.technique = d.enumeration("GlwT").value_or("SfBL") == "PrBL" ? draw::GlowTechnique::Precise
                                                                   : draw::GlowTechnique::Softer;
  g.spread = fraction_of(d, "Ckmt", 0.0);
  g.size = length_of(d, "blur", g.size);
  g.range = fraction_of(d, "Inpr", 0.5);
  g.jitter = fraction_of(d, "ShdN", 0.0);
  g.noise = fraction_of(d, "Nose", 0.0);
  g.anti_alias = flag_of(d, "AntA", false);
  g.contour = contour_from(d.object("TrnS"));
  // Only an inner glow can start from the centre, so an outer one keeps the type's default source.
  if (inner) {
    g.source = d.enumeration("glwS").value_or("SrcE") == "SrcC" ? draw::GlowSource::Centre
                                                                : draw::GlowSource::Edge;
  }
  return g;
}

// Does not use base_from, since a bevel has no single blend mode: highlight and shadow each carry
// their own mode, colour and opacity, and the overall opacity is fixed at 1.
draw::Bevel bevel_from(const Descriptor& d, const StyleContext& c) {
  draw::Bevel b;
  b.enabled = flag_of(d, "enab", true) && flag_of(d, "present", true);
  b.opacity = 1;
  const std::string style = d.enumeration("bvlS").value_or("InrB");
  b.style = style == "OtrB"           ? draw::BevelStyle::Outer
            : style == "Embs"         ? draw::BevelStyle::Emboss
            : style == "PlEb"         ? draw::BevelStyle::PillowEmboss
            : style == "strokeEmboss" ? draw::BevelStyle::StrokeEmboss
                                      : draw::BevelStyle::Inner;
  const std::string technique = d.enumeration("bvlT").value_or("SfBL");
  b.technique = technique == "PrBL"   ? draw::BevelTechnique::ChiselHard
                : technique == "Slmt" ? draw::BevelTechnique::ChiselSoft
                                      : draw::BevelTechnique::Smooth;
  // Only an explicit "Out " turns the bevel downwards; a missing or unknown direction means up.
  b.up = d.enumeration("bvlD").value_or("In  ") != "Out ";
  b.depth = std::clamp(d.number("srgR").value_or(100.0) / 100.0, 0.0, 10.0);
  // NaN passes through clamp, because its comparisons are all false, so it has to be caught
  // afterwards. An infinite depth has already become the limit, 10.
  if (!std::isfinite(b.depth)) b.depth = 1;
  b.size = length_of(d, "blur", b.size);
  b.soften = length_of(d, "Sftn", 0.0);
  b.use_global_light = flag_of(d, "uglg", true);
  b.angle = angle_of(d, "lagl", b.angle);
  b.altitude = angle_of(d, "Lald", b.altitude);
  // Two separate curves: this one shapes the gloss, while "MpgS" below is the contour of the bevel
  // itself, which use_contour switches.
  b.gloss_contour = contour_from(d.object("TrnS"));
  b.gloss_anti_alias = flag_of(d, "antialiasGloss", false);
  if (const auto m = d.enumeration("hglM")) b.highlight_mode = draw::blend_from_descriptor(*m).value_or(b.highlight_mode);
  b.highlight_colour = colour_from(d.object("hglC"), c, b.highlight_colour);
  b.highlight_opacity = fraction_of(d, "hglO", b.highlight_opacity);
  if (const auto m = d.enumeration("sdwM")) b.shadow_mode = draw::blend_from_descriptor(*m).value_or(b.shadow_mode);
  b.shadow_colour = colour_from(d.object("sdwC"), c, b.shadow_colour);
  b.shadow_opacity = fraction_of(d, "sdwO", b.shadow_opacity);
  b.use_contour = flag_of(d, "useShape", false);
  b.contour = contour_from(d.object("MpgS"));
  b.contour_anti_alias = flag_of(d, "AntA", false);
  b.contour_range = fraction_of(d, "Inpr", 0.5);
  b.use_texture = flag_of(d, "useTexture", false);
  if (b.use_texture) {
    // The texture's pattern, scale and phase lie directly in the bevel's descriptor, so the whole
    // of it is handed on. With the texture off these fields keep their defaults, and
    // add_pattern_ids then skips the bevel.
    b.texture = pattern_fill_from(d);
    // Unlike the bevel's depth this may be negative, from -10 to 10, where 100 percent is 1.
    b.texture_depth = std::clamp(d.number("textureDepth").value_or(100.0) / 100.0, -10.0, 10.0);
    if (!std::isfinite(b.texture_depth)) b.texture_depth = 1;
    b.texture_invert = flag_of(d, "InvT", false);
  }
  return b;
}

// Takes its contour from "MpgS", where shadows and glows use "TrnS". Inversion is on when the key
// is missing.
draw::Satin satin_from(const Descriptor& d, const StyleContext& c) {
  draw::Satin s;
  s.opacity = 0.5;
  base_from(d, s, BlendMode::Multiply);
  s.colour = colour_from(d.object("Clr "), c, s.colour);
  s.angle = angle_of(d, "lagl", s.angle);
  s.distance = length_of(d, "Dstn", s.distance);
  s.size = length_of(d, "blur", s.size);
  s.invert = flag_of(d, "Invr", true);
  s.anti_alias = flag_of(d, "AntA", false);
  s.contour = contour_from(d.object("MpgS"));
  return s;
}

draw::ColourOverlay overlay_from(const Descriptor& d, const StyleContext& c) {
  draw::ColourOverlay o;
  base_from(d, o, BlendMode::Normal);
  o.colour = colour_from(d.object("Clr "), c, o.colour);
  return o;
}

// The fill's keys sit beside the effect's own in one descriptor, so d is passed whole to
// gradient_fill_from.
draw::GradientOverlay gradient_overlay_from(const Descriptor& d, const StyleContext& c) {
  draw::GradientOverlay o;
  base_from(d, o, BlendMode::Normal);
  o.fill = gradient_fill_from(d, c);
  return o;
}

draw::PatternOverlay pattern_overlay_from(const Descriptor& d) {
  draw::PatternOverlay o;
  base_from(d, o, BlendMode::Normal);
  o.fill = pattern_fill_from(d);
  return o;
}

// Unknown positions fall back to Outside and unknown paints to a plain colour.
draw::Stroke stroke_from(const Descriptor& d, const StyleContext& c) {
  draw::Stroke s;
  base_from(d, s, BlendMode::Normal);
  const std::string position = d.enumeration("Styl").value_or("OutF");
  s.position = position == "InsF"   ? draw::StrokePosition::Inside
               : position == "CtrF" ? draw::StrokePosition::Centre
                                    : draw::StrokePosition::Outside;
  s.size = length_of(d, "Sz  ", s.size);
  const std::string paint = d.enumeration("PntT").value_or("SClr");
  s.fill = paint == "GrFl"   ? draw::FillKind::Gradient
           : paint == "Ptrn" ? draw::FillKind::Pattern
                             : draw::FillKind::Colour;
  s.colour = colour_from(d.object("Clr "), c, s.colour);
  // Gradient and pattern are read only for the paint chosen, so settings left over from another
  // paint have no effect and add_pattern_ids does not ask for an unused pattern.
  if (s.fill == draw::FillKind::Gradient) s.gradient = gradient_fill_from(d, c);
  if (s.fill == draw::FillKind::Pattern) s.pattern = pattern_fill_from(d);
  return s;
}

// The instances of one kind: the "...Multi" list of lmfx when there is
// one, else the single item.
template <typename T, typename Make>
void collect(const Descriptor& d, std::string_view single, std::string_view multi,
             std::vector<T>& out, Make make) {
  // An empty multi name means that the kind has no list form, and only the single item is looked
  // up.
  if (!multi.empty()) {
    if (const auto* list = d.list(multi)) {
      for (const auto& item : *list) {
        if (item.object) out.push_back(make(*item.object));
      }
      // A list that exists is final even when it is empty or holds no objects; reading the single
      // item too could add the same effect twice.
      return;
    }
  }
  if (const Descriptor* one = d.object(single)) out.push_back(make(*one));
}

}  // namespace

// Gives a stroke only for a solid, undashed line that is switched on; anything else returns
// nullopt, meaning no stroke is drawn from these settings.
std::optional<draw::Stroke> vector_stroke_from(const Descriptor& d, const StyleContext& context) {
  if (!d.boolean("strokeEnabled").value_or(false)) return std::nullopt;
  const std::vector<DescriptorValue>* dashes = d.list("strokeStyleLineDashSet");
  if (dashes != nullptr && !dashes->empty()) return std::nullopt;
  const Descriptor* content = d.object("strokeStyleContent");
  // A "Clr " object marks the content as a solid colour; content of another kind lacks it.
  if (content == nullptr || content->object("Clr ") == nullptr) return std::nullopt;
  // The width is kept in points at the stroke's resolution.
  double width = length_of(d, "strokeStyleLineWidth", 0.0);
  const double resolution = d.number("strokeStyleResolution").value_or(72.0);
  // A width of 3 points at 144 per inch becomes 6 pixels. A resolution outside 1..10000 or not
  // finite is ignored and the width is taken as pixels.
  if (std::isfinite(resolution) && resolution >= 1 && resolution <= 10000) {
    width *= resolution / 72.0;
  }
  // The limit is tested again because scaling can exceed it: 600 points at 300 per inch is 2500
  // pixels. That drops the stroke, whereas a stored width above the limit has already thrown in
  // length_of.
  if (!(width > 0) || width > kMaxLength) return std::nullopt;
  draw::Stroke s;
  s.along_path = true;
  s.size = width;
  const std::string align = d.enumeration("strokeStyleLineAlignment").value_or("");
  s.position = align == "strokeStyleAlignInside"   ? draw::StrokePosition::Inside
               : align == "strokeStyleAlignOutside" ? draw::StrokePosition::Outside
                                                    : draw::StrokePosition::Centre;
  if (const std::optional<std::string> mode = d.enumeration("strokeStyleBlendMode")) {
    s.mode = draw::blend_from_descriptor(mode_code(*mode)).value_or(BlendMode::Normal);
  }
  s.opacity = fraction_of(d, "strokeStyleOpacity", 1.0);
  s.colour = colour_from(content->object("Clr "), context, Rgb{0, 0, 0});
  return s;
}

// Reads the gradient and how it is laid over the layer. Gradient overlays and strokes both come
// through here, passing their own descriptor.
draw::GradientFill gradient_fill_from(const Descriptor& d, const StyleContext& context) {
  draw::GradientFill f;
  f.gradient = gradient_from(d.object("Grad"), context);
  f.style = gradient_style(d.enumeration("Type").value_or("Lnr "));
  const std::string method = d.enumeration("gs99").value_or("Gcls");
  // Must follow the assignment of f.gradient above, which would otherwise overwrite the method.
  f.gradient.method = method == "Perc"   ? draw::GradientMethod::Perceptual
                      : method == "Lnr " ? draw::GradientMethod::Linear
                                         : draw::GradientMethod::Classic;
  f.angle = angle_of(d, "Angl", f.angle);
  const double scale = d.number("Scl ").value_or(100.0);
  // Percent to factor, held between 0.01 and 100 so that the scale can never be zero or negative;
  // 150 gives 1.5.
  f.scale = std::isfinite(scale) ? std::clamp(scale / 100.0, 0.01, 100.0) : 1.0;
  f.reverse = flag_of(d, "Rvrs", false);
  f.dither = flag_of(d, "Dthr", false);
  f.align_with_layer = flag_of(d, "Algn", true);
  // Offsets are percentages, so 50 becomes 0.5, limited to ten times either way. Without the
  // object the type's default offset stays.
  if (const Descriptor* offset = d.object("Ofst")) {
    const double x = offset->number("Hrzn").value_or(0.0);
    const double y = offset->number("Vrtc").value_or(0.0);
    f.offset_x = std::isfinite(x) ? std::clamp(x / 100.0, -10.0, 10.0) : 0.0;
    f.offset_y = std::isfinite(y) ? std::clamp(y / 100.0, -10.0, 10.0) : 0.0;
  }
  return f;
}

// Stores only the pattern's id; the pixels are found later in the PatternSet under that id. The id
// stays empty when the descriptor names no pattern.
draw::PatternFill pattern_fill_from(const Descriptor& d) {
  draw::PatternFill f;
  if (const Descriptor* pattern = d.object("Ptrn")) {
    if (const std::u16string* id = pattern->text("Idnt")) f.pattern_id = utf8_of(*id);
  }
  const double scale = d.number("Scl ").value_or(100.0);
  f.scale = std::isfinite(scale) ? std::clamp(scale / 100.0, 0.01, 100.0) : 1.0;
  // Two keys can carry this flag: "Algn" wins when present, then "Lnkd", and with neither the
  // pattern is linked.
  f.link_with_layer = flag_of(d, "Algn", flag_of(d, "Lnkd", true));
  if (const Descriptor* phase = d.object("phase")) {
    const double x = phase->number("Hrzn").value_or(0.0);
    const double y = phase->number("Vrtc").value_or(0.0);
    // The phase is taken as stored, without the division by 100 that gradient offsets get; the
    // wide limit only keeps later arithmetic in range.
    f.phase_x = std::isfinite(x) ? std::clamp(x, -1e6, 1e6) : 0.0;
    f.phase_y = std::isfinite(y) ? std::clamp(y, -1e6, 1e6) : 0.0;
  }
  return f;
}

// Each kind is collected on its own and a missing one leaves its list empty. Effects that are
// switched off stay in the lists, so drawing has to look at enabled and at master_switch.
draw::LayerStyle style_from_descriptor(const Descriptor& d, const StyleContext& c) {
  draw::LayerStyle style;
  style.master_switch = flag_of(d, "masterFXSwitch", true);
  // 'Scl ' is left alone: Photoshop writes the document's resolution over
  // 72 ppi there (208% at 150 ppi, 417% at 300) and draws the sizes as
  // stored, in pixels, as the stored composites show.
  style.scale = 1.0;
  collect(d, "DrSh", "dropShadowMulti", style.drop_shadows,
          [&](const Descriptor& e) { return shadow_from(e, c, false); });
  collect(d, "IrSh", "innerShadowMulti", style.inner_shadows,
          [&](const Descriptor& e) { return shadow_from(e, c, true); });
  // Glows, bevels and satin have no list name and so yield at most one instance each.
  collect(d, "OrGl", "", style.outer_glows, [&](const Descriptor& e) { return glow_from(e, c, false); });
  collect(d, "IrGl", "", style.inner_glows, [&](const Descriptor& e) { return glow_from(e, c, true); });
  collect(d, "ebbl", "", style.bevels, [&](const Descriptor& e) { return bevel_from(e, c); });
  collect(d, "ChFX", "", style.satins, [&](const Descriptor& e) { return satin_from(e, c); });
  collect(d, "SoFi", "solidFillMulti", style.colour_overlays,
          [&](const Descriptor& e) { return overlay_from(e, c); });
  collect(d, "GrFl", "gradientFillMulti", style.gradient_overlays,
          [&](const Descriptor& e) { return gradient_overlay_from(e, c); });
  collect(d, "patternFill", "patternFillMulti", style.pattern_overlays,
          [&](const Descriptor& e) { return pattern_overlay_from(e); });
  collect(d, "FrFX", "frameFXMulti", style.strokes,
          [&](const Descriptor& e) { return stroke_from(e, c); });
  return style;
}

namespace {

// The colour of the old effects records: a colour space and four 16-bit
// components.
Rgb legacy_colour(Cursor& data, const StyleContext& c, const std::string& prefix) {
  const uint16_t space = data.u16(prefix + ": effect colour space");
  double v[4];
  // All four components are read whatever the colour space, since the fields that follow depend on
  // the full ten bytes being consumed.
  for (double& x : v) x = data.u16(prefix + ": effect colour") / 65535.0;
  Rgb rgb{0, 0, 0};
  if (space == 0) {
    rgb = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  } else if (space == 8) {
    // Grey is stored as ink from 0 to 10000, so the scaling to 0..1 is undone first: a stored 2500
    // gives 1 - 0.25 = 0.75. Spaces other than this and 0 stay black.
    const auto g = static_cast<float>(1.0 - v[0] * 65535.0 / 10000.0);
    rgb = {g, g, g};
  }
  if (c.mode == 1) {
    const auto g = static_cast<float>(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]);
    rgb = {g, g, g};
  }
  return rgb;
}

// Consumes eight bytes, a signature that is not checked and the key, so the cursor is in the right
// place even when the key is unknown and the fallback is used.
BlendMode legacy_mode(Cursor& data, const std::string& prefix, BlendMode fallback) {
  data.skip(4, prefix + ": effect blend signature");
  return draw::blend_from_key(data.tag(prefix + ": effect blend key")).value_or(fallback);
}

}  // namespace

// Reads a count followed by tagged, sized records. These hold fewer settings than descriptors do,
// so contour, noise and spread keep the defaults of the draw types.
draw::LayerStyle style_from_legacy(Cursor& data, const StyleContext& c, const std::string& prefix) {
  draw::LayerStyle style;
  data.u16(prefix + ": effects version");
  const uint16_t count = data.u16(prefix + ": effects count");
  // The count is not relied on alone: the loop also ends once fewer than 8 bytes remain, and what
  // was read up to then is kept.
  for (uint16_t i = 0; i < count && data.remaining() >= 8; ++i) {
    data.skip(4, prefix + ": effect signature");
    const std::string key = data.tag(prefix + ": effect key");
    const uint32_t size = data.u32(prefix + ": effect size");
    // Each effect is read through its own cursor, so a branch may ignore trailing fields, and an
    // unknown key is passed over by its size.
    Cursor e = data.sub(size, "the '" + key + "' effect", prefix + ": effect");
    if (key == "dsdw" || key == "isdw") {
      draw::Shadow s;
      e.u32(prefix + ": effect version");
      // Blur and distance are 16.16 fixed point, the angle whole degrees.
      s.size = e.u32(prefix + ": shadow blur") / 65536.0;
      // Read and dropped; the call is needed to move on to the angle.
      e.u32(prefix + ": shadow intensity");
      s.angle = e.i32(prefix + ": shadow angle");
      s.distance = e.u32(prefix + ": shadow distance") / 65536.0;
      if (s.size > kMaxLength || s.distance > kMaxLength) fail(prefix + ": shadow out of range");
      s.colour = legacy_colour(e, c, prefix);
      s.mode = legacy_mode(e, prefix, BlendMode::Multiply);
      s.enabled = e.u8(prefix + ": shadow enabled") != 0;
      s.use_global_light = e.u8(prefix + ": shadow global angle") != 0;
      // Opacity is a byte here, not a percentage: 128 gives about 0.5.
      s.opacity = e.u8(prefix + ": shadow opacity") / 255.0;
      (key == "dsdw" ? style.drop_shadows : style.inner_shadows).push_back(s);
    } else if (key == "oglw" || key == "iglw") {
      draw::Glow g;
      e.u32(prefix + ": effect version");
      g.size = e.u32(prefix + ": glow blur") / 65536.0;
      e.u32(prefix + ": glow intensity");
      if (g.size > kMaxLength) fail(prefix + ": glow out of range");
      g.colour = legacy_colour(e, c, prefix);
      g.mode = legacy_mode(e, prefix, BlendMode::Screen);
      g.enabled = e.u8(prefix + ": glow enabled") != 0;
      g.opacity = e.u8(prefix + ": glow opacity") / 255.0;
      (key == "oglw" ? style.outer_glows : style.inner_glows).push_back(g);
    } else if (key == "sofi") {
      draw::ColourOverlay o;
      e.u32(prefix + ": effect version");
      // Order matters: this record has the mode before the colour and the opacity before the
      // enabled byte, the reverse of the shadow and glow records.
      o.mode = legacy_mode(e, prefix, BlendMode::Normal);
      o.colour = legacy_colour(e, c, prefix);
      o.opacity = e.u8(prefix + ": fill opacity") / 255.0;
      o.enabled = e.u8(prefix + ": fill enabled") != 0;
      style.colour_overlays.push_back(o);
    } else if (key == "cmnS") {
      e.u32(prefix + ": effects common version");
      // This record holds no effect of its own, only the switch for the whole style.
      style.master_switch = e.u8(prefix + ": effects visible") != 0;
    }
    // Bevels of this old form are left out: every writer since Photoshop 6
    // also writes the descriptor form, which is read instead.
  }
  return style;
}

namespace {

// Patterns larger than this are left out: their pixels are held as floats,
// 64 MB at this size, and the patterns Photoshop ships are far smaller.
constexpr uint64_t kMaxPatternPixels = uint64_t{2048} * 2048;

// Decodes one channel of a pattern into `plane` (width x height bytes);
// false when it is missing, of another depth or damaged.
bool read_pattern_channel(Cursor& data, uint32_t width, uint32_t height,
                          std::vector<uint8_t>& plane, const std::string& prefix) {
  // An unwritten channel consists of this one field, so returning here leaves data at the next
  // channel.
  const uint32_t written = data.u32(prefix + ": pattern channel written");
  if (written == 0) return false;
  const uint32_t length = data.u32(prefix + ": pattern channel length");
  if (length == 0) return false;
  // From here on data is past the channel, so the false returns below let the caller go on with
  // the next one.
  Cursor body = data.sub(length, "a pattern channel", prefix + ": pattern channel");
  const uint32_t depth = body.u32(prefix + ": pattern channel depth");
  const uint32_t top = body.u32(prefix + ": pattern channel box");
  const uint32_t left = body.u32(prefix + ": pattern channel box");
  const uint32_t bottom = body.u32(prefix + ": pattern channel box");
  const uint32_t right = body.u32(prefix + ": pattern channel box");
  body.u16(prefix + ": pattern pixel depth");
  const uint8_t compression = body.u8(prefix + ": pattern compression");
  // The order of the tests matters: the differences are unsigned and would wrap if bottom were
  // less than top or right less than left. The box must have exactly the pattern's size, since
  // plane is indexed by it.
  if (depth != 8 || bottom < top || right < left || bottom - top != height ||
      right - left != width) {
    return false;
  }
  // Zero-filled first, so a compressed row that ends early leaves its remaining pixels at 0.
  plane.assign(size_t{width} * height, 0);
  if (compression == 0) {
    if (body.remaining() < plane.size()) return false;
    body.read(plane.data(), plane.size(), prefix + ": pattern pixels");
    return true;
  }
  if (compression != 1) return false;
  std::vector<uint16_t> counts(height);
  if (uint64_t{height} * 2 > body.remaining()) return false;
  // The byte counts of all rows come before the first row's data, so they have to be read in full
  // first.
  for (auto& n : counts) n = body.u16(prefix + ": pattern row length");
  for (uint32_t y = 0; y < height; ++y) {
    // Limiting each row to its own count keeps a bad run from eating into the next row.
    Cursor row = body.sub(counts[y], "a pattern row", prefix + ": pattern row");
    uint8_t* out = plane.data() + size_t{y} * width;
    size_t x = 0;
    while (row.remaining() > 0 && x < width) {
      // PackBits: a header of 0..127 is followed by that many plus one literal bytes, so 2 means
      // three bytes. A negative one repeats the next byte 1 - n times, so -3 means four copies,
      // and -128 does nothing.
      const auto n = static_cast<int8_t>(row.u8(prefix + ": pattern run"));
      if (n >= 0) {
        const size_t run = std::min<size_t>(size_t(n) + 1, width - x);
        if (row.remaining() < run) return false;
        row.read(out + x, run, prefix + ": pattern run");
        x += run;
        if (run < size_t(n) + 1) break;
      } else if (n != -128) {
        // Runs are cut at the row's width, so a run that is too long cannot write into the next
        // row or past the plane.
        const size_t run = std::min<size_t>(size_t(1 - n), width - x);
        const uint8_t v = row.u8(prefix + ": pattern run");
        std::fill(out + x, out + x + run, v);
        x += run;
      }
    }
  }
  return true;
}

// Returns nullptr for a pattern that is not wanted or of a kind not handled, and throws when its
// name cannot fit. The header is read in full up to the id, since the variable-length name stands
// before it.
std::shared_ptr<draw::Pattern> read_pattern(Cursor& p, const std::set<std::string>& wanted,
                                            const std::string& prefix) {
  auto pattern = std::make_shared<draw::Pattern>();
  if (p.u32(prefix + ": pattern version") != 1) return nullptr;
  const uint32_t mode = p.u32(prefix + ": pattern mode");
  // Height is stored before width.
  const uint16_t height = p.u16(prefix + ": pattern height");
  const uint16_t width = p.u16(prefix + ": pattern width");
  const uint32_t name_units = p.u32(prefix + ": pattern name length");
  // Tested before the string is allocated, as a damaged length could otherwise ask for gigabytes;
  // the 64-bit product cannot overflow.
  if (uint64_t{name_units} * 2 > p.remaining()) fail(prefix + ": pattern name is longer than its block");
  std::u16string name(name_units, u'\0');
  for (auto& unit : name) unit = static_cast<char16_t>(p.u16(prefix + ": pattern name"));
  while (!name.empty() && name.back() == u'\0') name.pop_back();
  pattern->name = utf8_of(name);
  const uint8_t id_length = p.u8(prefix + ": pattern id length");
  const std::vector<uint8_t> id = p.bytes(id_length, prefix + ": pattern id");
  pattern->id.assign(id.begin(), id.end());
  // The earliest point at which an unused pattern can be told, before any of its pixels are
  // decoded.
  if (wanted.count(pattern->id) == 0) return nullptr;
  // Mode 1 is grey and 3 is RGB, giving one or three colour planes below.
  if (mode != 1 && mode != 3) return nullptr;
  if (width == 0 || height == 0 || uint64_t{width} * height > kMaxPatternPixels) return nullptr;
  if (p.u32(prefix + ": pattern data version") != 3) return nullptr;
  const uint32_t length = p.u32(prefix + ": pattern data length");
  Cursor data = p.sub(length, "the pattern data", prefix + ": pattern data");
  for (int i = 0; i < 4; ++i) data.u32(prefix + ": pattern box");
  const uint32_t channels = data.u32(prefix + ": pattern channel count");
  const unsigned planes = mode == 3 ? 3 : 1;
  if (channels < planes || channels > 56) return nullptr;
  std::vector<std::vector<uint8_t>> stored;
  // The colour channels, then (among the two that follow) the first one
  // written is the transparency.
  for (uint32_t c = 0; c < channels + 2 && data.remaining() >= 4; ++c) {
    std::vector<uint8_t> plane;
    // A failed colour channel ends the pattern, so stored[c] is always colour channel c. Failures
    // after those are merely skipped, which puts the first later success at index planes as the
    // alpha.
    if (read_pattern_channel(data, width, height, plane, prefix)) {
      stored.push_back(std::move(plane));
    } else if (c < planes) {
      return nullptr;
    }
    if (stored.size() > planes) break;
  }
  // Reached with too few planes when the data runs out before every colour channel has been tried.
  if (stored.size() < planes) return nullptr;
  pattern->width = width;
  pattern->height = height;
  pattern->planes = planes;
  const size_t pixels = size_t{width} * height;
  // Pixels are interleaved with alpha last, and alpha has a place even if none was stored. In RGB
  // each pixel takes four floats, so pixel 5 starts at index 20.
  pattern->pixels.resize(pixels * (planes + 1));
  const bool alpha = stored.size() > planes;
  for (size_t i = 0; i < pixels; ++i) {
    float* out = &pattern->pixels[i * (planes + 1)];
    for (unsigned c = 0; c < planes; ++c) out[c] = stored[c][i] / 255.0F;
    // Without a stored transparency channel the pattern is fully opaque.
    out[planes] = alpha ? stored[planes][i] / 255.0F : 1.0F;
  }
  return pattern;
}

}  // namespace

// Adds to ids without clearing it, so the styles of many layers can share one set. Effects that
// are switched off count too.
void add_pattern_ids(const draw::LayerStyle& style, std::set<std::string>& ids) {
  for (const auto& o : style.pattern_overlays) ids.insert(o.fill.pattern_id);
  for (const auto& s : style.strokes) {
    // A stroke or bevel names a pattern only when it uses one; otherwise its id field means
    // nothing.
    if (s.fill == draw::FillKind::Pattern) ids.insert(s.pattern.pattern_id);
  }
  for (const auto& b : style.bevels) {
    if (b.use_texture) ids.insert(b.texture.pattern_id);
  }
}

// Reads patterns until fewer than four bytes remain, adding to whatever patterns already holds, so
// several blocks can be read into one set.
void read_patterns(Cursor& data, const std::set<std::string>& wanted, draw::PatternSet& patterns,
                   const std::string& prefix) {
  while (data.remaining() >= 4) {
    const uint32_t length = data.u32(prefix + ": pattern length");
    // An empty entry has no body or padding; its length field has been consumed, so the loop still
    // advances.
    if (length == 0) continue;
    Cursor one = data.sub(length, "a pattern", prefix + ": pattern");
    // Patterns are padded to a multiple of four.
    const uint32_t pad = (4 - length % 4) % 4;
    // The skip is limited to what is left because the last pattern may lack its padding. It comes
    // before decoding, so data already stands at the next pattern if read_pattern throws.
    data.skip(std::min<uint64_t>(pad, data.remaining()), prefix + ": pattern padding");
    std::shared_ptr<draw::Pattern> pattern;
    try {
      pattern = read_pattern(one, wanted, prefix);
    } catch (const DocumentError&) {
      // One damaged pattern costs the styles that use it, not the others.
      pattern.reset();
    }
    // The first pattern with an id wins and later duplicates are dropped. An empty id is refused,
    // since a fill that names no pattern also has an empty id and would match it.
    if (pattern && !pattern->id.empty() && patterns.count(pattern->id) == 0) {
      patterns.emplace(pattern->id, std::move(pattern));
    }
  }
}

}  // namespace psdsplit
