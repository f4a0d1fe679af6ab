'use strict';
// `npm run demo` end to end with the real cargo, in a copy of the checkout:
// the example addon is built through its own package.json build line
// (velmoor -nc index.node -- cargo build), loaded and called. Skipped where
// cargo is not installed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const { findCargo, stageCheckout } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const addon = process.env.VELMOOR_ADDON || path.join(ROOT, 'build', 'velmoor.node');

test('npm run demo builds the Rust addon through its build line, loads it and calls it', { skip: !findCargo() && 'cargo is not installed' }, () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-demo-'));
  try {
    // What a clone holds, without builds, dependencies or earlier demo runs.
    const checkout = stageCheckout(path.join(work, 'checkout'));
    const target = path.join(work, 'target');
    const result = spawnSync('npm', ['run', '--silent', 'demo'], {
      cwd: checkout,
      env: { ...process.env, VELMOOR_ADDON: addon, CARGO_TARGET_DIR: target },
      encoding: 'utf8',
      timeout: 240000,
    });
    assert.strictEqual(result.status, 0, `demo failed:\n${result.stdout}${result.stderr}`);
    assert.strictEqual(result.stdout, 'demo: examples/hello-velmoor/index.node loaded; greet() returns: ' +
      'hello from Rust, built by cargo and put in place by velmoor\n');
    const built = path.join(target, 'debug', 'libhello_velmoor.so');
    const copy = path.join(checkout, 'examples', 'hello-velmoor', 'index.node');
    assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(built)), 'the copy differs from the build');
    // Cargo's own progress shows, and velmoor names what it copied.
    assert.match(result.stderr, /Compiling hello-velmoor v0\.1\.0/);
    assert.ok(result.stderr.includes(`velmoor: copied ${built} to index.node\n`), result.stderr);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
