/*
 * Turns a block's key and bytes into an adjustment ready to apply. make_adjustment checks mode and
 * depth, wraps the bytes in a cursor and passes it to build, which picks the factory by key. An
 * unknown key, refused data and a failed allocation all end as nullptr, so the caller has one case
 * to handle.
 */
#include "platform/draw/adjustments.h"

#include <new>

#include "platform/draw/adjustment_kinds.h"

namespace psdsplit::draw {

namespace {

constexpr uint16_t kGreyMode = 1;
constexpr uint16_t kRgbMode = 3;

// The order matters: kinds tested before the grey check work in both modes, those after it in RGB
// only.
std::unique_ptr<Adjustment> build(const std::string& key, Cursor& c, bool grey, uint16_t depth) {
  using namespace adjust;
  if (key == "levl") return make_levels(c, grey, depth);
  if (key == "curv") return make_curves(c, grey, depth);
  if (key == "brit") return make_brightness_legacy(c, depth);
  if (key == "CgEd") return make_brightness_current(c, depth);
  if (key == "expA") return make_exposure(c, depth);
  if (key == "nvrt") return make_invert(depth);
  if (key == "post") return make_posterize(c, depth);
  if (key == "thrs") return make_threshold(c, depth);
  // The key ending in a space marks the older record, whose hues use another unit.
  if (key == "hue2" || key == "hue ") return make_hue_saturation(c, key == "hue ", grey, depth);
  if (key == "mixr") return make_channel_mixer(c, grey);
  if (key == "grdm") return make_gradient_map(c, grey);
  // Kinds that only make sense on colour.
  if (grey) return nullptr;
  if (key == "blnc") return make_colour_balance(c);
  if (key == "selc") return make_selective_colour(c);
  if (key == "phfl") return make_photo_filter(c);
  if (key == "vibA") return make_vibrance(c);
  if (key == "blwh") return make_black_and_white(c);
  if (key == "clrL") return make_colour_lookup(c);
  return nullptr;
}

}  // namespace

std::unique_ptr<Adjustment> make_adjustment(const std::string& key,
                                            const std::vector<uint8_t>& block, uint16_t mode,
                                            uint16_t depth) {
  // Past this test a mode that is not grey is RGB, which build relies on.
  if ((mode != kGreyMode && mode != kRgbMode) || (depth != 8 && depth != 16)) return nullptr;
  try {
    Cursor cursor(memory_source(block));
    return build(key, cursor, mode == kGreyMode, depth);
  } catch (const DocumentError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace psdsplit::draw
