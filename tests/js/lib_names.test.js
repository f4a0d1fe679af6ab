'use strict';
// "-" and "_" in crate names are one character: the build step's matching
// (normalizeName, and the whole run with its short cuts) must answer every
// pair of names as the native search does.
const { describe, it, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { addonPath } = require('./helpers');
const { normalizeName, matchStrength, BY_TARGET } = require('../../lib/match');

const ROOT = path.join(__dirname, '..', '..');
const CAPTURE = path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lib-names-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const TARGETS = ['hello_velmoor', 'hello-velmoor', 'a-b_c', '-_', 'Hello', 'x'];
const WANTED = ['hello-velmoor', 'hello_velmoor', 'hello__velmoor', 'hellovelmoor', 'hello', 'a_b-c', 'a-b-c',
  '__', '--', '_-', 'hello', 'HELLO', 'x', 'x-', '-x'];

// A stream per target name: one artifact of that name from a package whose
// name is like no request's.
const streams = TARGETS.map((name, i) => {
  const message = JSON.parse(fs.readFileSync(CAPTURE, 'utf8').split('\n')[0]);
  message.target.name = name;
  message.package_id = 'path+file:///src/zzz#0.1.0';
  const file = path.join(work, `${i}.jsonl`);
  fs.writeFileSync(file, `${JSON.stringify(message)}\n`);
  return file;
});
const pairs = TARGETS.flatMap((target, i) => WANTED.map((wanted) => ({ target, wanted, stream: streams[i] })));

function node(code) {
  const run = spawnSync(process.execPath, ['-e', code], {
    env: { ...process.env, VELMOOR_ADDON: addonPath }, cwd: ROOT, encoding: 'utf8', maxBuffer: 1 << 24,
  });
  assert.strictEqual(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

describe('the folding of "-" and "_" in crate names', () => {
  // What the native search finds, quiet and verbose.
  const native = node(`const v = require(${JSON.stringify(addonPath)});
    const pairs = ${JSON.stringify(pairs)};
    process.stdout.write(JSON.stringify(pairs.map(({ wanted, stream }) => [false, true].map((verbose) =>
      v.findArtifact(v.fromFile(stream, null, null, verbose), wanted) !== null))));`);

  it('is the native search\'s in normalizeName and matchStrength', () => {
    pairs.forEach(({ target, wanted }, i) => {
      const ours = normalizeName(wanted) === normalizeName(target);
      assert.deepStrictEqual(native[i], [ours, ours], `${wanted} against a target named ${target}`);
      assert.strictEqual(matchStrength(wanted, target, 'zzz', ['cdylib']) === BY_TARGET, ours);
    });
  });

  it('is the native search\'s in a whole run, quiet and verbose', () => {
    const found = node(`const { build } = require('./lib/build');
      const pairs = ${JSON.stringify(pairs)};
      (async () => {
        const out = [];
        for (const { wanted, stream } of pairs) {
          const row = [];
          for (const verbose of [false, true]) {
            row.push(await build({ file: stream, artifacts: [{ type: 'cdylib', crate: wanted, dest: null }],
              verbose, quiet: true, forwardText: false }).then(() => true, (e) => {
              if (e.code !== 'VELMOOR_NOT_BUILT') throw e;
              return false;
            }));
          }
          out.push(row);
        }
        process.stdout.write(JSON.stringify(out));
      })();`);
    pairs.forEach(({ target, wanted }, i) => {
      assert.deepStrictEqual(found[i], native[i], `${wanted} against a target named ${target}`);
    });
  });
});
