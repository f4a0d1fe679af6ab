'use strict';
// All eight functions once, and a failure thrown across the module, through
// the package as an application loads it: `require('velmoor')` from the
// folder this file is copied into. Plain assert, no test runner, so that it
// runs on every Node.js line the package supports (the runner came in 18).
// Reads the capture tests/fixtures/cli/build.jsonl on its standard input.
//   node smoke.js FIXTURES_DIR < FIXTURES_DIR/cli/build.jsonl
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const velmoor = require('velmoor');

const fixtures = path.resolve(process.argv[2]);
const capture = path.join(fixtures, 'cli', 'build.jsonl');
const built = '/tmp/velmoor-capture/target/debug/libhello_velmoor.so';

assert.deepStrictEqual(Object.keys(velmoor), ['fromStdin', 'fromFile', 'findArtifact', 'findFileByCrateType',
  'createReader', 'compilerArtifactCrateName', 'compilerArtifactFindFileByCrateType', 'readline']);

// The line reader over every line of the capture.
const reader = velmoor.createReader(null, null, false);
const kinds = [];
const names = [];
for (const line of fs.readFileSync(capture, 'utf8').split('\n').filter((l) => l !== '')) {
  const { kernel, kind } = velmoor.readline(reader, line);
  kinds.push(kind);
  if (kind === 0) {
    names.push(velmoor.compilerArtifactCrateName(kernel));
    if (names.length === 1) {
      assert.strictEqual(velmoor.compilerArtifactFindFileByCrateType(kernel, 'cdylib'), built);
      assert.strictEqual(velmoor.compilerArtifactFindFileByCrateType(kernel, 'staticlib'), null);
    }
  }
}
assert.deepStrictEqual(kinds, [0, 0, 2, 0, 3]);
assert.deepStrictEqual(names, ['hello_velmoor', 'build-script-build', 'velmoor-greeter']);

// The search over standard input, then over the file with a mount point to
// translate (the metadata command is a stand-in that names /host/target).
const fromStdin = velmoor.findArtifact(velmoor.fromStdin(null, null, false), 'hello-velmoor');
assert.strictEqual(velmoor.findFileByCrateType(fromStdin, 'cdylib'), built);
// On Windows, where no shell script runs, a replaying stand-in for it
// (scripts/windows puts one beside it).
const windows = process.platform === 'win32';
process.env.CARGO = path.join(fixtures, 'metadata', windows ? 'warnings-then-json.exe' : 'warnings-then-json.sh');
const stream = velmoor.fromFile(capture, '/tmp/velmoor-capture/target', '/w/Cargo.toml', false);
const mounted = velmoor.findArtifact(stream, 'hello_velmoor');
assert.strictEqual(velmoor.findFileByCrateType(mounted, 'cdylib'), '/host/target/debug/libhello_velmoor.so');
assert.strictEqual(velmoor.findArtifact(velmoor.fromFile(capture, null, null, false), 'absent'), null);

// Failures: an argument error, and an internal one thrown as a C++ exception
// inside the module and caught at its edge.
assert.throws(() => velmoor.readline(reader), { name: 'TypeError', message: 'not enough arguments' });
assert.throws(() => velmoor.fromFile(path.join(fixtures, 'absent.jsonl'), null, null, false),
  (err) => err instanceof Error && /^An internal error occurred in the velmoor native module: failed to open message file/.test(err.message));

// The build step over the same capture, written by a command it runs: the
// library beside the tool, and the tool itself.
const { build } = require('velmoor/build');
// cat, or a node that does what it does where there is none.
const cat = windows
  ? { command: process.execPath, args: ['-e', 'process.stdout.write(require("fs").readFileSync(process.argv[1]))', capture] }
  : { command: 'cat', args: [capture] };
build({
  ...cat, forwardText: false,
  artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest: null }, { type: 'bin', crate: 'velmoor_greeter', dest: null }],
}).then(({ copies }) => {
  assert.deepStrictEqual(copies.map((c) => c.source), [built, '/tmp/velmoor-capture/target/debug/velmoor-greeter']);
  return build({ ...cat, artifacts: [{ type: 'cdylib', crate: 'absent', dest: null }] })
    .then(() => assert.fail('an absent crate was found'), (err) => assert.strictEqual(err.code, 'VELMOOR_NOT_BUILT'));
}).then(() => {
  console.log(`smoke: all eight functions and the build step work on Node.js ${process.version} ` +
    `${process.platform}-${process.arch}`);
}, (err) => {
  console.error(err);
  process.exitCode = 1;
});
