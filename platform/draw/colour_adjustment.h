#pragma once
// An adjustment that works on a whole colour at once. Grey documents are
// run through it as the neutral colour of their grey, and the grey of the
// result is kept.
#include "platform/draw/adjustments.h"

namespace psdsplit::draw::adjust {

class ColourAdjustment : public Adjustment {
 public:
  void apply(float* pixels, size_t n, unsigned planes) const override;
  // Adjusts one colour, red, green, blue 0..1; may leave it out of range.
  virtual void colour(double c[3]) const = 0;
  // The grey a grey document keeps of an adjusted colour.
  virtual double grey_of(const double c[3]) const;
};

bool read_colour(uint16_t space, const uint16_t v[4], double rgb[3]);

}  // namespace psdsplit::draw::adjust
