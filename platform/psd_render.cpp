/*
 * Judges from a layer's box and channel list alone, without reading pixel data, whether the layer
 * has any colour to draw.
 */
#include "platform/psd_render.h"

namespace psdsplit {

unsigned colour_planes(uint16_t mode) {
  switch (mode) {
    case 3:  // RGB
    case 9:  // Lab
      return 3;
    case 4:  // CMYK
      return 4;
    default:
      return 1;
  }
}

bool has_pixels(const LayerRecord& layer, uint16_t mode) {
  if (layer.box.empty()) return false;
  const unsigned planes = colour_planes(mode);
  for (const auto& channel : layer.channels) {
    // In mode 3 only ids 0 to 2 count, in mode 4 also id 3; a negative id or a length of 2 or less
    // does not make a layer drawable.
    if (channel.id >= 0 && static_cast<unsigned>(channel.id) < planes && channel.length > 2) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<RowSource> render_layer(std::shared_ptr<const ByteSource> /*source*/,
                                        const PsdHeader& /*header*/,
                                        const std::vector<uint8_t>& /*icc_profile*/,
                                        const LayerRecord& /*layer*/, const std::string& /*label*/) {
  return nullptr;
}

}  // namespace psdsplit
