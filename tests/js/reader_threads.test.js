'use strict';
// Line reading on worker threads: strings with escapes are decoded into the
// memory of each message, so that workers reading side by side share nothing
// and leave nothing behind when they end (the valgrind lane fails on that).
const test = require('node:test');
const assert = require('node:assert');
const { Worker } = require('worker_threads');
const { addonPath, fixtureLines } = require('./helpers');

// A real artifact line whose target name is written with escapes, long
// enough that its decoding needs memory of its own.
const [artifact] = fixtureLines('cli', 'build.jsonl');
assert.ok(artifact.includes('"name":"hello_velmoor"'));
function escapedLine(tag) {
  return artifact.replace('"name":"hello_velmoor"', `"name":"hello\\u00e9\\t${tag}_${'x'.repeat(48)}"`);
}
const decodedName = (tag) => `hello\u00e9\t${tag}_${'x'.repeat(48)}`;

test('workers reading escaped lines side by side each get their own strings, and end cleanly', async () => {
  const code = `
    const { parentPort, workerData } = require('worker_threads');
    const v = require(workerData.addon);
    const reader = v.createReader(null, null, false);
    const names = workerData.lines.map((line) => v.compilerArtifactCrateName(v.readline(reader, line).kernel));
    parentPort.postMessage(names);
  `;
  const runs = [0, 1, 2, 3].map((id) => {
    const tags = Array.from({ length: 200 }, (_, i) => `w${id}l${i}`);
    const worker = new Worker(code, { eval: true, workerData: { addon: addonPath, lines: tags.map(escapedLine) } });
    return new Promise((resolve, reject) => {
      let names;
      worker.on('message', (m) => { names = m; });
      worker.on('error', reject);
      worker.on('exit', (status) => resolve({ status, names, expected: tags.map(decodedName) }));
    });
  });
  for (const { status, names, expected } of await Promise.all(runs)) {
    assert.strictEqual(status, 0);
    assert.deepStrictEqual(names, expected);
  }
  // The main thread's own buffer serves it as before.
  const v = require(addonPath);
  const reader = v.createReader(null, null, false);
  assert.strictEqual(v.compilerArtifactCrateName(v.readline(reader, escapedLine('main')).kernel), decodedName('main'));
});
