'use strict';
// Makes DIR a copy of this package as it is installed, its command bundled,
// for the suite's runs of the bundled command (VELMOOR_TEST_CLI).
// Usage: node tests/js/bundled-package.js DIR
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const dir = path.resolve(process.argv[2]);
fs.rmSync(dir, { recursive: true, force: true });
for (const part of ['bin', 'lib', 'index.js', 'package.json']) {
  fs.cpSync(path.join(root, part), path.join(dir, part), { recursive: true });
}
execFileSync(process.execPath, [path.join(root, 'scripts', 'bundle.js'), dir]);
