'use strict';
// How every exported function fetches and tests its arguments: what is
// missing, what has the wrong type or handle kind, and what is accepted.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { types } = require('util');
const { isHandle, load, runNode, openDescriptors, fixture, fixtureLines, INTERNAL_PREFIX } = require('./helpers');

const v = load();
const foreign = process.env.VELMOOR_FOREIGN_ADDON ? require(process.env.VELMOOR_FOREIGN_ADDON) : null;

const CAPTURE = fixture('messages', 'build-script-and-warnings.jsonl');
const lines = fixtureLines('messages', 'build-script-and-warnings.jsonl');
const artifactLine = lines.find((l) => l.startsWith('{"reason":"compiler-artifact"') && l.includes('"name":"demo_lib"'));
const MISSING = '/nonexistent/velmoor-argument-test';

const reader = v.createReader(null, null, false);
const kernel = v.readline(reader, artifactLine).kernel; // a CompilerArtifact
const textKernel = v.readline(reader, 'plain text').kernel;
const stream = () => v.fromFile(CAPTURE, null, null, false);
const cargoArtifact = v.findArtifact(stream(), 'demo-lib');

const NOT_ENOUGH = { name: 'TypeError', message: 'not enough arguments' };
const NOT_STRING = { name: 'TypeError', message: 'failed to downcast any to string' };
const downcast = (kind) => ({ name: 'TypeError', message: `failed to downcast any to ${kind}` });
const NOT_READER = downcast('CargoReader');
const NOT_COMPILER_ARTIFACT = downcast('CompilerArtifact');
const NOT_STREAM = downcast('MessageStream');
const NOT_CARGO_ARTIFACT = downcast('CargoArtifact');
// A handle; a reader's is an external, every other an empty object.
const HANDLE = Symbol('a handle');
const READER = Symbol('a reader');
const INTERNAL = Symbol('an internal error');

const cases = [
  // fromStdin and createReader: mount point, manifest path (only after a
  // string mount point), verbose.
  ['fromStdin()', () => v.fromStdin(), NOT_ENOUGH],
  ['fromStdin(null)', () => v.fromStdin(null), NOT_ENOUGH],
  ['fromStdin(null, 42, true)', () => v.fromStdin(null, 42, true), HANDLE],
  ['fromStdin(undefined, 5, 1)', () => v.fromStdin(undefined, 5, 1), HANDLE],
  ['fromStdin(undefined, undefined, undefined)', () => v.fromStdin(undefined, undefined, undefined), HANDLE],
  ["fromStdin('/mnt')", () => v.fromStdin('/mnt'), NOT_ENOUGH],
  ["fromStdin('/mnt', null)", () => v.fromStdin('/mnt', null), NOT_ENOUGH],
  ["fromStdin('/mnt', 42, true)", () => v.fromStdin('/mnt', 42, true), NOT_STRING],
  ["fromStdin('/mnt', undefined, true)", () => v.fromStdin('/mnt', undefined, true), HANDLE],
  ["fromStdin('', '', false)", () => v.fromStdin('', '', false), HANDLE],
  ['fromStdin(5, null, true)', () => v.fromStdin(5, null, true), NOT_STRING],
  ["fromStdin(new String('/mnt'), null, true)", () => v.fromStdin(new String('/mnt'), null, true), NOT_STRING],
  ['createReader(null)', () => v.createReader(null), NOT_ENOUGH],
  ["createReader('/mnt', null)", () => v.createReader('/mnt', null), NOT_ENOUGH],
  ["createReader(undefined, undefined, 'x')", () => v.createReader(undefined, undefined, 'x'), READER],
  ["createReader('/mnt', '/w/Cargo.toml', true, 1, 2, 3)", () => v.createReader('/mnt', '/w/Cargo.toml', true, 1, 2, 3), READER],
  ["createReader('/mnt', {}, true)", () => v.createReader('/mnt', {}, true), NOT_STRING],

  // fromFile: path, mount arguments, then the open, then verbose.
  ['fromFile()', () => v.fromFile(), NOT_ENOUGH],
  ['fromFile(5, null, null, true)', () => v.fromFile(5, null, null, true), NOT_STRING],
  ['fromFile(missing)', () => v.fromFile(MISSING), NOT_ENOUGH],
  ['fromFile(missing, 5, null, true): mount point before the open', () => v.fromFile(MISSING, 5, null, true), NOT_STRING],
  ["fromFile(missing, '/mnt'): manifest path before the open", () => v.fromFile(MISSING, '/mnt'), NOT_ENOUGH],
  ['fromFile(missing, null, null): the open before verbose', () => v.fromFile(MISSING, null, null), INTERNAL],
  ['fromFile(capture, null, null)', () => v.fromFile(CAPTURE, null, null), NOT_ENOUGH],
  ['fromFile(capture, null, null, false)', () => v.fromFile(CAPTURE, null, null, false), HANDLE],
  ["fromFile(capture, null, null, false, 'x', 'y'): six arguments", () => v.fromFile(CAPTURE, null, null, false, 'x', 'y'), HANDLE],

  // findArtifact: the stream first, then the crate name.
  ['findArtifact()', () => v.findArtifact(), NOT_ENOUGH],
  ["findArtifact({}, 5)", () => v.findArtifact({}, 5), NOT_STREAM],
  ["findArtifact(undefined, 'x')", () => v.findArtifact(undefined, 'x'), NOT_STREAM],
  ["findArtifact(reader, 'x')", () => v.findArtifact(reader, 'x'), NOT_STREAM],
  ["findArtifact(cargoArtifact, 'x')", () => v.findArtifact(cargoArtifact, 'x'), NOT_STREAM],
  ['findArtifact(stream)', () => v.findArtifact(stream()), NOT_ENOUGH],
  ['findArtifact(stream, 5)', () => v.findArtifact(stream(), 5), NOT_STRING],
  ["findArtifact(stream, 'demo-lib', 1, 2, 3)", () => v.findArtifact(stream(), 'demo-lib', 1, 2, 3), HANDLE],
  ["findArtifact(stream, '')", () => v.findArtifact(stream(), ''), null],

  // findFileByCrateType: a CargoArtifact, then the crate type.
  ['findFileByCrateType()', () => v.findFileByCrateType(), NOT_ENOUGH],
  ["findFileByCrateType(kernel, 'cdylib')", () => v.findFileByCrateType(kernel, 'cdylib'), NOT_CARGO_ARTIFACT],
  ["findFileByCrateType(null, 'cdylib')", () => v.findFileByCrateType(null, 'cdylib'), NOT_CARGO_ARTIFACT],
  ['findFileByCrateType(cargoArtifact)', () => v.findFileByCrateType(cargoArtifact), NOT_ENOUGH],
  ['findFileByCrateType(cargoArtifact, 7)', () => v.findFileByCrateType(cargoArtifact, 7), NOT_STRING],
  ["findFileByCrateType(cargoArtifact, 'rlib', 0)", () => v.findFileByCrateType(cargoArtifact, 'rlib', 0), '/tmp/fx/demo-lib/target/debug/libdemo_lib.rlib'],
  ["findFileByCrateType(cargoArtifact, '')", () => v.findFileByCrateType(cargoArtifact, ''), null],

  // compilerArtifactCrateName and compilerArtifactFindFileByCrateType: a
  // CompilerArtifact, the kernel of a kind-0 line.
  ['compilerArtifactCrateName()', () => v.compilerArtifactCrateName(), NOT_ENOUGH],
  ['compilerArtifactCrateName(cargoArtifact)', () => v.compilerArtifactCrateName(cargoArtifact), NOT_COMPILER_ARTIFACT],
  ['compilerArtifactCrateName(textKernel)', () => v.compilerArtifactCrateName(textKernel), NOT_COMPILER_ARTIFACT],
  ["compilerArtifactCrateName('demo_lib')", () => v.compilerArtifactCrateName('demo_lib'), NOT_COMPILER_ARTIFACT],
  ['compilerArtifactCrateName(kernel, 42)', () => v.compilerArtifactCrateName(kernel, 42), 'demo_lib'],
  ['compilerArtifactFindFileByCrateType(kernel)', () => v.compilerArtifactFindFileByCrateType(kernel), NOT_ENOUGH],
  ['compilerArtifactFindFileByCrateType(kernel, undefined)', () => v.compilerArtifactFindFileByCrateType(kernel, undefined), NOT_STRING],
  ["compilerArtifactFindFileByCrateType(cargoArtifact, 'cdylib')", () => v.compilerArtifactFindFileByCrateType(cargoArtifact, 'cdylib'), NOT_COMPILER_ARTIFACT],
  ["compilerArtifactFindFileByCrateType(kernel, 'cdylib', {})", () => v.compilerArtifactFindFileByCrateType(kernel, 'cdylib', {}), '/tmp/fx/demo-lib/target/debug/libdemo_lib.so'],

  // readline: the reader first (and its use taken), then the line.
  ['readline()', () => v.readline(), NOT_ENOUGH],
  ['readline(reader)', () => v.readline(reader), NOT_ENOUGH],
  ['readline({})', () => v.readline({}), NOT_READER],
  ["readline({}, 'x')", () => v.readline({}, 'x'), NOT_READER],
  ["readline(kernel, 'x')", () => v.readline(kernel, 'x'), NOT_READER],
  ["readline(stream, 'x')", () => v.readline(stream(), 'x'), NOT_READER],
  ["readline(null, 'x')", () => v.readline(null, 'x'), NOT_READER],
  ["readline('reader', 'x')", () => v.readline('reader', 'x'), NOT_READER],
  ['readline(reader, 5)', () => v.readline(reader, 5), NOT_STRING],
  ['readline(reader, undefined)', () => v.readline(reader, undefined), NOT_STRING],
  ["readline(reader, '', 1, 2, 3)", () => v.readline(reader, '', 1, 2, 3).kind, 4],
];

if (foreign) {
  // Values of other native code, both the kind a handle is (a wrapped
  // object) and the kind it could have been (an external).
  for (const [made, make] of [['external', foreign.makeExternal], ['wrapped object', foreign.makeWrapped]]) {
    for (const which of ['null', 'bogus', 'decoy']) {
      const value = make(which);
      const name = `foreign ${which} ${made}`;
      cases.push(
        [`readline(${name}, 'x')`, () => v.readline(value, 'x'), NOT_READER],
        [`findArtifact(${name}, 'x')`, () => v.findArtifact(value, 'x'), NOT_STREAM],
        [`findFileByCrateType(${name}, 'x')`, () => v.findFileByCrateType(value, 'x'), NOT_CARGO_ARTIFACT],
        [`compilerArtifactCrateName(${name})`, () => v.compilerArtifactCrateName(value), NOT_COMPILER_ARTIFACT],
      );
    }
  }
}

test('arguments are fetched and tested in each function\'s order', async (t) => {
  for (const [name, call, expected] of cases) {
    await t.test(name, () => {
      if (expected === HANDLE) {
        assert.ok(isHandle(call()));
      } else if (expected === READER) {
        assert.ok(types.isExternal(call()));
      } else if (expected === INTERNAL) {
        assert.throws(call, (e) => e.constructor === Error && e.message.startsWith(`${INTERNAL_PREFIX}: `));
      } else if (expected !== null && typeof expected === 'object') {
        assert.throws(call, (e) => e.constructor === TypeError && e.message === expected.message);
      } else {
        assert.strictEqual(call(), expected);
      }
    });
  }
});

test('the foreign test addon is there to be rejected', { skip: foreign ? false : 'VELMOOR_FOREIGN_ADDON is not set (run through ctest)' }, () => {
  assert.ok(types.isExternal(foreign.makeExternal('bogus')));
  // Shaped like a handle, so that only its data can tell it apart.
  assert.ok(isHandle(foreign.makeWrapped('bogus')));
});

test('fromFile closes the file again when its last argument is missing', () => {
  if (process.platform === 'win32') {
    // No /proc/self/fd to count; but a folder whose file is still open
    // cannot be removed there.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-args-'));
    const copy = path.join(dir, 'capture.jsonl');
    fs.copyFileSync(CAPTURE, copy);
    for (let i = 0; i < 20; i++) assert.throws(() => v.fromFile(copy, null, null), { message: 'not enough arguments' });
    fs.rmSync(dir, { recursive: true });
    return;
  }
  const before = openDescriptors();
  for (let i = 0; i < 20; i++) assert.throws(() => v.fromFile(CAPTURE, null, null), { message: 'not enough arguments' });
  assert.strictEqual(openDescriptors(), before);
});

test('only the value true turns verbose on', () => {
  // Each stream is searched with one verbose value; only the search whose
  // value is `true` may write progress lines.
  const script = `
    const v = require(process.env.VELMOOR_ADDON);
    const values = { 'true': true, "'true'": 'true', '1': 1, 'new Boolean(true)': new Boolean(true), '{}': {}, 'false': false };
    for (const [label, value] of Object.entries(values)) {
      process.stderr.write('== ' + label + '\\n');
      v.findArtifact(v.fromFile(process.argv[1], null, null, value), 'demo-lib');
      v.findArtifact(v.fromFile(process.argv[1], '/mnt', null, value), 'demo-lib');
    }`;
  const result = runNode(script, { args: [CAPTURE] });
  assert.strictEqual(result.status, 0, result.stderr);
  const sections = {};
  let current;
  for (const line of result.stderr.split('\n')) {
    if (line.startsWith('== ')) sections[(current = line.slice(3))] = [];
    else if (line) sections[current].push(line);
  }
  assert.strictEqual(sections.true.length, 2 * (lines.length + 1));
  assert.ok(sections.true.every((line) => line.startsWith('[velmoor] ')));
  for (const label of ["'true'", '1', 'new Boolean(true)', '{}', 'false']) {
    assert.deepStrictEqual(sections[label], [], label);
  }
});

test('strings are read whole, empty and non-ASCII ones included', () => {
  const name = 'crate-é-𝄞-名';
  const line = artifactLine.replace('"name":"demo_lib"', `"name":"${name}"`);
  const { kind, kernel: k } = v.readline(reader, line);
  assert.strictEqual(kind, 0);
  assert.strictEqual(v.compilerArtifactCrateName(k), name);
  assert.strictEqual(v.readline(reader, '').kind, 4);
});
