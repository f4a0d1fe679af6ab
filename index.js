'use strict';
// Loads the native module: the file VELMOOR_ADDON names; else the one built
// from source in build/ (by the install script where no prebuilt fits, or by
// `npm run build` in a checkout); else the prebuilt shipped for this
// platform, processor and C library. A prebuilt that is there but does not
// load is an error of its own: falling through would only hide why.
const path = require('path');
const fs = require('fs');

const fromSource = 'install cmake and a C++20 compiler, then run `VELMOOR_BUILD_FROM_SOURCE=1 npm rebuild velmoor`';

function load() {
  const { SHIPPED, NEEDS, prebuiltName, moduleFile } = require('./lib/prebuilt');
  const { file, built } = moduleFile(__dirname);
  if (built) return require(file);
  const name = prebuiltName();
  if (!fs.existsSync(file)) {
    throw new Error(`velmoor: no native module for ${name} (looked for ${file} and ` +
      `${path.join(__dirname, 'build', 'velmoor.node')}); prebuilt modules are shipped for ${SHIPPED.join(', ')}; ` +
      `elsewhere ${fromSource}`);
  }
  try {
    return require(file);
  } catch (err) {
    const why = String(err && err.message).split('\n')[0];
    const needs = NEEDS[name] ? `it needs ${NEEDS[name]}; ` : '';
    const error = new Error(`velmoor: the prebuilt native module ${file} does not load on ${name} (${why}); ` +
      `${needs}to build the module for this system instead, ${fromSource}`);
    error.cause = err;
    throw error;
  }
}

const native = load();

// Assigned one by one so that ES modules can import them by name: Node.js
// finds a CommonJS module's named exports by reading assignments like these.
exports.fromStdin = native.fromStdin;
exports.fromFile = native.fromFile;
exports.findArtifact = native.findArtifact;
exports.findFileByCrateType = native.findFileByCrateType;
exports.createReader = native.createReader;
exports.compilerArtifactCrateName = native.compilerArtifactCrateName;
exports.compilerArtifactFindFileByCrateType = native.compilerArtifactFindFileByCrateType;
exports.readline = native.readline;
