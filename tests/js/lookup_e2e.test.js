'use strict';
// End to end through the real build tool: a live `cargo build` piped into a
// node process that finds the artifact and its cdylib, with and without a
// mount point to translate.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');

const { findCargo } = require('./helpers');

const addon = process.env.VELMOOR_ADDON || path.join(__dirname, '..', '..', 'build', 'velmoor.node');

const cargo = findCargo();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-e2e-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function makeCrate() {
  const dir = path.join(work, 'crate');
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'Cargo.toml'),
    '[package]\nname = "e2e-lib"\nversion = "0.1.0"\nedition = "2021"\n\n' +
    '[lib]\ncrate-type = ["cdylib", "rlib"]\n\n[workspace]\n');
  fs.writeFileSync(path.join(dir, 'src', 'lib.rs'),
    '#[no_mangle]\npub extern "C" fn answer() -> u32 { 42 }\n');
  return dir;
}

// The consumer side: reads the stream on its standard input and prints what
// it found as JSON.
const consumer = `
const v = require(${JSON.stringify(addon)});
const [mount, manifest] = JSON.parse(process.argv[2]);
const stream = v.fromStdin(mount, manifest, false);
const artifact = v.findArtifact(stream, 'e2e-lib');
process.stdout.write(JSON.stringify(artifact && {
  cdylib: v.findFileByCrateType(artifact, 'cdylib'),
  rlib: v.findFileByCrateType(artifact, 'rlib'),
  bin: v.findFileByCrateType(artifact, 'bin'),
}));
`;

function buildInto(crate, mountArgs, env = {}) {
  const script = path.join(work, 'consumer.js');
  fs.writeFileSync(script, consumer);
  const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;
  const command = `${quote(cargo)} build --quiet --message-format=json --manifest-path ${quote(path.join(crate, 'Cargo.toml'))}` +
    ` | ${quote(process.execPath)} ${quote(script)} ${quote(JSON.stringify(mountArgs))}`;
  const result = spawnSync('bash', ['-o', 'pipefail', '-c', command], {
    encoding: 'utf8', env: { ...process.env, ...env, CARGO_TERM_COLOR: 'never' },
  });
  assert.strictEqual(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

test('a live cargo build piped into fromStdin', { skip: !cargo && 'cargo is not installed' }, async (t) => {
  const crate = makeCrate();
  const target = path.join(crate, 'target');

  await t.test('finds the real cdylib and rlib', () => {
    const found = buildInto(crate, [null, null]);
    assert.strictEqual(found.cdylib, path.join(target, 'debug', 'libe2e_lib.so'));
    assert.strictEqual(found.rlib, path.join(target, 'debug', 'libe2e_lib.rlib'));
    assert.strictEqual(found.bin, null);
    assert.ok(fs.statSync(found.cdylib).isFile());
  });

  await t.test('translates through a mount point with the metadata the tool reports', () => {
    const fake = path.join(work, 'fake-cargo');
    fs.writeFileSync(fake, '#!/bin/sh\necho \'{"packages":[],"workspace_members":[],"resolve":null,' +
      '"target_directory":"/host/target","version":1,"workspace_root":"/w","metadata":null}\'\n');
    fs.chmodSync(fake, 0o755);
    const found = buildInto(crate, [target, null], { CARGO: fake });
    assert.strictEqual(found.cdylib, '/host/target/debug/libe2e_lib.so');
    assert.strictEqual(found.bin, null);
  });

  await t.test('the real metadata command brings the real target directory back', () => {
    // As if the container had mounted the target directory at the same path:
    // the translation must land on the very file the build wrote.
    const found = buildInto(crate, [target, path.join(crate, 'Cargo.toml')], { CARGO: cargo });
    assert.strictEqual(found.cdylib, path.join(target, 'debug', 'libe2e_lib.so'));
  });
});
