#pragma once
// Rendering one layer: its channels decoded row by row, colour converted,
// transparency, user mask, opacity and fill opacity combined into alpha.
#include <memory>
#include <string>
#include <vector>

#include "platform/colour/colour.h"
#include "platform/draw/style.h"
#include "platform/image.h"
#include "platform/reader/psd_masks.h"
#include "platform/reader/psd_records.h"

namespace psdsplit {

// How many colour channels a layer of this colour mode carries.
unsigned colour_planes(uint16_t mode);

// True when the layer has something to render: a non-empty box and at
// least one colour channel with data.
bool has_pixels(const LayerRecord& layer, uint16_t mode);

// A fill colour as the document's samples would hold it, each 0..1 per
// colour plane; empty when this mode cannot show it.
std::vector<double> fill_units(const FillColour& colour, uint16_t mode);

// A solid-colour fill layer whose colour this document's mode can show.
bool is_fill_layer(const LayerRecord& layer, uint16_t mode);

// A gradient or pattern fill layer drawn from its fill: 8- and 16-bit RGB
// and grey documents, and only where the writer left no pixels (or its
// pixels lack a feathered vector mask), as with solid colours.
bool is_painted_fill(const LayerRecord& layer, const PsdHeader& header);

// How render_layer renders a layer beyond its pixels.
struct RenderOptions {
  // The content a layer's effects are drawn from: without opacity and
  // fill opacity, which apply to the result.
  bool without_opacity = false;
  // Whether the layer's own user and vector masks shape it; a mask that
  // "hides effects" is applied to the result instead.
  bool user_mask = true;
  bool vector_mask = true;
  // The document's patterns, for pattern fill layers.
  const draw::PatternSet* patterns = nullptr;
};

// Whether render_layer makes anything of the layer, and over which box.
bool renders(const LayerRecord& layer, const PsdHeader& header);
Box render_box(const LayerRecord& layer, const PsdHeader& header);

// Returns nullptr when there is nothing to render. Throws PixelError, with
// `label` ("layer 3 'Sky'") in the message, when the pixel data is damaged,
// now or while rows are pulled. The row source keeps what it needs: it may
// outlive the document.
// `converter` turns the document's colour into the image's; one serves every
// layer of a document, since setting one up can cost far more than a small
// layer's pixels.
// `outer` are factors from outside the layer (its clipping base, enclosing
// groups), over render_box(); the layer's own masks are added here.
std::unique_ptr<RowSource> render_layer(std::shared_ptr<const ByteSource> source,
                                        const PsdHeader& header,
                                        std::shared_ptr<RowConverter> converter,
                                        const LayerRecord& layer, const std::string& label,
                                        Coverages outer = {}, const RenderOptions& options = {});

// `rows` with its alpha multiplied by the factors (over its own box, top
// to bottom): a layer's opacity and surroundings applied to the layer with
// its effects. Errors while rows are pulled name `label`.
std::unique_ptr<RowSource> scale_alpha(std::unique_ptr<RowSource> rows, Coverages factors,
                                       const std::string& label);

}  // namespace psdsplit
