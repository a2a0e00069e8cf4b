#include "support/drawn_effects.h"

#include "platform/error.h"
#include "platform/reader/psd_records.h"
#include "platform/reader/psd_render.h"
#include "platform/reader/psd_text.h"

namespace psdsplit::testing {

std::set<std::string> layers_with_drawn_effects(const std::string& path) {
  std::set<std::string> names;
  try {
    const RawDocument doc = read_document(open_file_source(path));
    const PsdHeader& h = doc.header;
    if ((h.mode != 1 && h.mode != 3) || (h.depth != 8 && h.depth != 16)) return names;
    for (const LayerRecord& layer : doc.layers) {
      if (!layer.style || !layer.style->draws() || !renders(layer, h)) continue;
      const bool unicode = layer.unicode_name && !layer.unicode_name->empty();
      names.insert(unicode ? utf16_to_utf8(*layer.unicode_name)
                           : decode_pascal_name(layer.pascal_name));
    }
  } catch (const DocumentError&) {
    names.clear();
  }
  return names;
}

}  // namespace psdsplit::testing
