'use strict';
// Loads the native module: a prebuilt one shipped with the package, or the
// one built from source in build/.
const path = require('path');
const fs = require('fs');

const candidates = [
  process.env.VELMOOR_ADDON,
  path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`, 'velmoor.node'),
  path.join(__dirname, 'build', 'velmoor.node'),
].filter(Boolean);

const found = candidates.find((file) => fs.existsSync(file));
if (!found) {
  throw new Error(`velmoor: no native module found (looked for ${candidates.join(', ')}); run \`npm run build\``);
}
module.exports = require(found);
