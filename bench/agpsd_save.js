// ag-psd's side of the save row of bench/peers.sh: reads a PNG with pngjs and
// writes its pixels as a document with ag-psd (composite only, no thumbnail),
// as a Node program would.
//
//   node bench/agpsd_save.js IN.png OUT.psd
//
// The packages come from bench/node_modules (`npm install --prefix bench`,
// from bench/package.json) or from the directory AGPSD_DIR names.
'use strict';
const fs = require('fs');
const paths = [process.env.AGPSD_DIR || __dirname];
const { PNG } = require(require.resolve('pngjs', { paths }));
const { writePsdBuffer } = require(require.resolve('ag-psd', { paths }));

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node bench/agpsd_save.js IN.png OUT.psd');
  process.exit(2);
}
const png = PNG.sync.read(fs.readFileSync(input));
const data = new Uint8ClampedArray(png.data.buffer, png.data.byteOffset, png.data.length);
const psd = { width: png.width, height: png.height, imageData: { width: png.width, height: png.height, data } };
fs.writeFileSync(output, writePsdBuffer(psd, { generateThumbnail: false }));
