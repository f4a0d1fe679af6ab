'use strict';
// The line reader from JavaScript: what readline returns for each kind of
// line, and how long its handles live.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { isHandle, load, collect, collectUntilGone, fixtureLines, standInProgram } = require('./helpers');

const v = load();
const capture = fixtureLines('messages', 'build-script-and-warnings.jsonl');
const KINDS = { 'compiler-artifact': 0, 'compiler-message': 1, 'build-script-executed': 2, 'build-finished': 3 };
const artifactLine = capture.find((l) => l.startsWith('{"reason":"compiler-artifact"') && l.includes('"name":"demo_lib"'));

test('every line of a real capture gets the kind its reason names, in a fresh result object', () => {
  const reader = v.createReader(null, null, false);
  const seen = new Set();
  for (const line of capture) {
    const result = v.readline(reader, line);
    assert.deepStrictEqual(Object.keys(result), ['kernel', 'kind']);
    assert.strictEqual(Object.getPrototypeOf(result), Object.prototype);
    assert.ok(isHandle(result.kernel));
    assert.ok(!seen.has(result.kernel));
    seen.add(result.kernel);
    assert.strictEqual(result.kind, KINDS[JSON.parse(line).reason]);
  }
  assert.deepStrictEqual([...new Set(capture.map((l) => KINDS[JSON.parse(l).reason]))].sort(), [0, 1, 2, 3]);
});

test('lines that are not one of the four messages are text lines', () => {
  const reader = v.createReader('/mnt', null, false);
  const finished = '{"reason":"build-finished","success":true}';
  const cases = [
    ['', 4],
    [' \t\r\n', 4],
    ['plain prose\n', 4],
    [finished, 3],
    [`${finished}\n`, 3],
    [`${finished}\r\n`, 3],
    [`${finished} trailing {"not":"examined"`, 3],
    ['{"reason":"build-started","success":true}', 4],
    ['{"reason":"Build-Finished","success":true}', 4],
    ['{"success":true}', 4],
    ['{"reason":"build-finished","reason":"build-finished","success":true}', 4],
    ['[{"reason":"build-finished","success":true}]', 4],
    ['null', 4],
    ['42', 4],
    ['"build-finished"', 4],
    ['true', 4],
    [artifactLine, 0],
    [artifactLine.replace(',"fresh":false', ''), 4],
    [artifactLine.replace(',"executable":null', ''), 0],
  ];
  for (const [line, kind] of cases) {
    assert.strictEqual(v.readline(reader, line).kind, kind, JSON.stringify(line));
  }
});

test('lines of every length are read whole, whatever characters they end in', async () => {
  const reader = v.createReader(null, null, false);
  const finished = '{"reason":"build-finished","success":false}';
  // The fewest keys a compiler artifact can have; its file name, last but
  // for two bytes, pads it.
  const artifact = (file) => '{"reason":"compiler-artifact","package_id":"","target":{"kind":["lib"],' +
    `"crate_types":["lib"],"name":"a-b","src_path":""},"profile":{"opt_level":"0","debug_assertions":true,` +
    `"overflow_checks":true,"test":false},"features":[],"fresh":false,"filenames":[${JSON.stringify(file)}]}`;
  const bytes = (text) => Buffer.byteLength(text);
  const files = [];
  const cases = [['', 4], ['x', 4], [' \t', 4], [' x', 4], [`  ${finished}`, 3], ['{"not":"a message"}', 4],
    [artifact('f').replace(',"fresh":false', ''), 4]];
  // Around the lengths where a line stops fitting the first copy, with
  // characters of one to four bytes at the end.
  for (const tail of ['a', '\u00e9', '\u20ac', '\u{1F600}']) {
    for (let total = 4086; total <= 4104; total++) {
      const pad = (line, extra) => line + 'y'.repeat(Math.max(0, total - bytes(line) - bytes(tail) - extra)) + tail;
      cases.push([pad('x', 0), 4], [pad(`${finished} `, 0), 3]);
      const file = pad('f', bytes(artifact('')));
      files.push(file);
      cases.push([artifact(file), 0]);
    }
  }
  const kernels = [];
  for (const [line, kind] of cases) {
    const result = v.readline(reader, line);
    assert.strictEqual(result.kind, kind, `${bytes(line)} bytes: ${line.slice(0, 40)}...${line.slice(-8)}`);
    if (kind === 0) kernels.push(result.kernel);
  }
  // What an artifact's handle holds is its own, not the memory its line was
  // read through.
  for (let i = 0; i < 1000; i++) v.readline(reader, `${'z'.repeat(i % 300)}`);
  await collect();
  assert.strictEqual(kernels.length, files.length);
  kernels.forEach((kernel, i) => {
    assert.strictEqual(v.compilerArtifactCrateName(kernel), 'a-b');
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(kernel, 'lib'), files[i]);
  });
});

test('each kind of handle is its own kind', () => {
  const reader = v.createReader(null, null, false);
  const kernels = capture.map((line) => v.readline(reader, line)).concat(v.readline(reader, 'text'));
  for (const { kernel, kind } of kernels) {
    assert.throws(() => v.readline(kernel, 'x'), { message: 'failed to downcast any to CargoReader' });
    assert.throws(() => v.findFileByCrateType(kernel, 'x'), { message: 'failed to downcast any to CargoArtifact' });
    if (kind === 0) {
      assert.strictEqual(typeof v.compilerArtifactCrateName(kernel), 'string');
    } else {
      assert.throws(() => v.compilerArtifactCrateName(kernel), { message: 'failed to downcast any to CompilerArtifact' });
    }
  }
});

test('nothing made from an artifact\'s kernel is one, and nothing it holds shows', () => {
  const reader = v.createReader(null, null, false);
  const { kernel } = v.readline(reader, artifactLine);
  const made = {
    'an object inheriting from it': Object.create(kernel),
    'a proxy of it': new Proxy(kernel, {}),
    'a copy of its properties': { ...kernel },
    'a structured clone': structuredClone(kernel),
    'the line it was read from': artifactLine,
  };
  for (const [name, value] of Object.entries(made)) {
    assert.throws(() => v.compilerArtifactCrateName(value), { message: 'failed to downcast any to CompilerArtifact' },
      name);
    assert.throws(() => v.compilerArtifactFindFileByCrateType(value, 'lib'),
      { message: 'failed to downcast any to CompilerArtifact' }, name);
  }
  assert.deepStrictEqual([Reflect.ownKeys(kernel), JSON.stringify(kernel), Object.getPrototypeOf(kernel)],
    [[], '{}', Object.prototype]);
  assert.strictEqual(require('util').inspect(kernel).includes('demo_lib'), false);
  assert.strictEqual(v.compilerArtifactCrateName(kernel), 'demo_lib');
});

test('a throwing setter on the result object comes back to the caller, and the reader stays usable', () => {
  const reader = v.createReader(null, null, false);
  for (const key of ['kernel', 'kind']) {
    Object.defineProperty(Object.prototype, key, {
      configurable: true,
      set() { throw new RangeError(`no ${key} here`); },
    });
    try {
      assert.throws(() => v.readline(reader, 'text'), { name: 'RangeError', message: `no ${key} here` });
    } finally {
      delete Object.prototype[key];
    }
    // The reader's shared use was given back on the way out.
    assert.strictEqual(v.readline(reader, 'text').kind, 4);
  }
});

test('a CompilerArtifact keeps its own copy of the mount information after its reader is collected', async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-reader-'));
  const tool = standInProgram(work, 'cargo', '{"packages":[],"workspace_members":[],"resolve":null,' +
    '"target_directory":"/host/target","version":1,"workspace_root":"/w","metadata":null}\n');
  const saved = process.env.CARGO;
  process.env.CARGO = tool;
  try {
    let reader = v.createReader('/tmp/fx/demo-lib/target', null, false);
    const { kernel } = v.readline(reader, artifactLine);
    const plain = v.readline(v.createReader(null, null, false), artifactLine).kernel;
    const gone = new WeakRef(reader);
    reader = null;
    await collectUntilGone(gone);
    assert.strictEqual(v.compilerArtifactCrateName(kernel), 'demo_lib');
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(kernel, 'cdylib'), '/host/target/debug/libdemo_lib.so');
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(plain, 'cdylib'), '/tmp/fx/demo-lib/target/debug/libdemo_lib.so');
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(kernel, 'staticlib'), null);
  } finally {
    if (saved === undefined) delete process.env.CARGO; else process.env.CARGO = saved;
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('handles collected by the thousand leave the others working', async () => {
  const reader = v.createReader('/mnt', '/w/Cargo.toml', false);
  let kept = null;
  for (let round = 0; round < 3; round++) {
    for (let i = 0; i < 5000; i++) {
      const result = v.readline(reader, capture[i % capture.length]);
      if (kept === null && i > 2500 && result.kind === 0) kept = result.kernel;
    }
    await collect();
  }
  assert.ok(kept !== null);
  assert.strictEqual(v.compilerArtifactFindFileByCrateType(kept, 'lib'), null);
  assert.strictEqual(v.readline(reader, capture[0]).kind, 0);
});
