// The psd.js peer (npm package "psd"): every layer of a document to a PNG
// file.
//
//   NODE_PATH=SCRATCH/node_modules node peer_psd_js.js DOCUMENT OUTDIR
//
// Parses the document with PSD.fromFile and saves each layer node with the
// library's own saveAsPng (pngjs underneath), one after another.
'use strict';
const fs = require('fs');
const path = require('path');
const PSD = require('psd');

async function main() {
  const [document, out] = process.argv.slice(2);
  fs.mkdirSync(out, { recursive: true });
  const psd = PSD.fromFile(document);
  psd.parse();
  let written = 0;
  const nodes = psd.tree().descendants();
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    if (node.isGroup() || node.width === 0 || node.height === 0) continue;
    await node.saveAsPng(path.join(out, i + '.png'));
    written++;
  }
  console.log(written);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
