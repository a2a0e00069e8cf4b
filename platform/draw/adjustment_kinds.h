/*
 * Declares the step between choosing an adjustment by its key and running it on pixels. A factory
 * that takes a cursor reads fields from it in stored order, so the cursor must stand at the start
 * of the block. Those that take plain numbers or only a depth need no block.
 */
#pragma once
// The factories of each adjustment kind, each reading its block from a
// cursor. They throw DocumentError (or return nullptr) for data they cannot
// use; make_adjustment turns either into nullptr.
#include <array>
#include <cstring>
#include <memory>

#include "platform/draw/adjustment_maths.h"
#include "platform/draw/adjustments.h"
#include "platform/error.h"
#include "platform/reader/cursor.h"

namespace psdsplit::draw::adjust {

std::unique_ptr<Adjustment> make_levels(Cursor& c, bool grey, uint16_t depth);
std::unique_ptr<Adjustment> make_curves(Cursor& c, bool grey, uint16_t depth);
std::unique_ptr<Adjustment> make_invert(uint16_t depth);
std::unique_ptr<Adjustment> make_posterize(Cursor& c, uint16_t depth);
std::unique_ptr<Adjustment> make_exposure(Cursor& c, uint16_t depth);
std::unique_ptr<Adjustment> make_brightness_legacy(Cursor& c, uint16_t depth);
std::unique_ptr<Adjustment> brightness_contrast_legacy(double brightness, double contrast,
                                                       uint16_t depth);
std::unique_ptr<Adjustment> brightness_contrast_current(double brightness, double contrast,
                                                        double mean, uint16_t depth);

// A level outside 1..255 gives nullptr. The depth decides whether a pixel's grey is rounded to a
// whole level before the comparison.
std::unique_ptr<Adjustment> make_threshold(Cursor& c, uint16_t depth);
// `legacy` scales the stored hues by 1.8, so 100 becomes 180 degrees. With `grey` the six colour
// ranges are still read, then cleared.
std::unique_ptr<Adjustment> make_hue_saturation(Cursor& c, bool legacy, bool grey,
                                                uint16_t depth);
// The closing luminosity byte may be absent, which counts as off.
std::unique_ptr<Adjustment> make_colour_balance(Cursor& c);
std::unique_ptr<Adjustment> make_selective_colour(Cursor& c);
std::unique_ptr<Adjustment> make_channel_mixer(Cursor& c, bool grey);
std::unique_ptr<Adjustment> make_photo_filter(Cursor& c);
std::unique_ptr<Adjustment> make_gradient_map(Cursor& c, bool grey);

std::unique_ptr<Adjustment> make_brightness_current(Cursor& c, uint16_t depth);
std::unique_ptr<Adjustment> make_vibrance(Cursor& c);
std::unique_ptr<Adjustment> make_black_and_white(Cursor& c);
std::unique_ptr<Adjustment> make_colour_lookup(Cursor& c);

}  // namespace psdsplit::draw::adjust
