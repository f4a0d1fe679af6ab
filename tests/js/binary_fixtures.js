'use strict';
// The small built files of tests/fixtures/binary, unpacked into a folder:
// { 'elf-x64-glibc.so': '/tmp/.../elf-x64-glibc.so', ... }.
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const FIXTURES = path.join(__dirname, '..', 'fixtures', 'binary');

function unpackBinaries(dir) {
  const files = {};
  for (const name of fs.readdirSync(FIXTURES).sort()) {
    if (!name.endsWith('.gz')) continue;
    const file = path.join(dir, name.slice(0, -3));
    fs.writeFileSync(file, zlib.gunzipSync(fs.readFileSync(path.join(FIXTURES, name))));
    files[name.slice(0, -3)] = file;
  }
  return files;
}

module.exports = { unpackBinaries, FIXTURES };
