// The ag-psd peer: every layer of a document to a PNG file.
//
//   NODE_PATH=SCRATCH/node_modules node peer_ag_psd.js DOCUMENT OUTDIR
//
// Reads the layer tree with ag-psd's readPsd (useRawData: no bitmap decoded
// up front, as its README advises), decodes each pixel layer on demand into
// plain RGBA image data with getLayerImageData and writes it with pngjs's
// defaults, one layer at a time. There is no canvas in Node: image data
// comes from a plain array, which is all the decoder needs.
'use strict';
const fs = require('fs');
const path = require('path');
const { readPsd, getLayerImageData, initializeCanvas } = require('ag-psd');
const { PNG } = require('pngjs');

initializeCanvas(
  () => { throw new Error('no canvas here'); },
  (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }));

const [document, out] = process.argv.slice(2);
fs.mkdirSync(out, { recursive: true });
const psd = readPsd(fs.readFileSync(document), {
  useImageData: true,
  useRawData: true,
  useRawThumbnail: true,
  skipCompositeImageData: true,
  skipThumbnail: true,
  skipLinkedFilesData: true,
});
let index = 0;
let written = 0;
function walk(layers) {
  for (const layer of layers || []) {
    const i = index++;
    if (layer.children) {
      walk(layer.children);
      continue;
    }
    const image = getLayerImageData(layer);
    if (!image || image.width === 0 || image.height === 0) continue;
    const data = Buffer.from(image.data.buffer, image.data.byteOffset, image.data.byteLength);
    fs.writeFileSync(path.join(out, i + '.png'),
                     PNG.sync.write({ width: image.width, height: image.height, data }));
    delete layer.rawData;  // the encoded channels are not needed any more
    written++;
  }
}
walk(psd.children);
console.log(written);
