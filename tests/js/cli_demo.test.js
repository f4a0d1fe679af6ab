'use strict';
// `npm run demo` end to end with the real cargo: the example workspace is
// built with JSON messages, piped through the velmoor tool, and its cdylib
// copied. Skipped where cargo is not installed.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..', '..');
const addon = process.env.VELMOOR_ADDON || path.join(ROOT, 'build', 'velmoor.node');

function findCargo() {
  const dirs = (process.env.PATH || '').split(':').concat(path.join(os.homedir(), '.cargo', 'bin'));
  return dirs.map((dir) => path.join(dir, 'cargo')).find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

test('npm run demo builds the example, finds its cdylib and copies it', { skip: !findCargo() && 'cargo is not installed' }, () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-demo-'));
  try {
    const target = path.join(work, 'target');
    const dest = path.join(work, 'out') + path.sep;
    const result = spawnSync('bash', [path.join(ROOT, 'scripts', 'demo'), dest], {
      env: { ...process.env, VELMOOR_ADDON: addon, CARGO_TARGET_DIR: target },
      encoding: 'utf8',
      timeout: 240000,
    });
    assert.strictEqual(result.status, 0, `demo failed:\n${result.stdout}${result.stderr}`);
    const copy = path.join(dest, 'libhello_velmoor.so');
    const built = path.join(target, 'debug', 'libhello_velmoor.so');
    assert.strictEqual(result.stdout, `demo: the cdylib of hello-velmoor is now at ${copy}\n`);
    assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(built)), 'the copy differs from the build');
    // The progress lines show, and the tool names what it copied. Cargo's
    // own lines share the pipe and may be cut by them, but each of these is
    // written whole.
    for (const line of ['[velmoor] found artifact for hello_velmoor', '[velmoor] found artifact for velmoor-greeter',
      '[velmoor] build finished (succeeded)', '[velmoor] no more artifacts', `velmoor: copied ${built} to ${copy}`]) {
      assert.ok(result.stderr.includes(`${line}\n`), `missing progress line: ${line}\n${result.stderr}`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
