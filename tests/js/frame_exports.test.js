'use strict';
// What loading the module gives JavaScript: the export table, the functions'
// own names, a second environment, and the shape of internal errors.
const test = require('node:test');
const assert = require('node:assert');
const { load, runNode, osErrorText, INTERNAL_PREFIX, EXPORT_TABLE } = require('./helpers');

const velmoor = load();


test('the exports are the eight functions in table order, each with its own name', () => {
  assert.deepStrictEqual(Object.keys(velmoor), EXPORT_TABLE.map(([property]) => property));
  for (const [property, name] of EXPORT_TABLE) {
    assert.strictEqual(typeof velmoor[property], 'function', property);
    assert.strictEqual(velmoor[property].name, name);
  }
});

test('worker threads get their own eight functions and no new WARN line', () => {
  // Each worker leaves handles behind for its environment's teardown to
  // finalize, while the main thread goes on using its own.
  const script = `
    const { Worker } = require('worker_threads');
    const main = require(process.env.VELMOOR_ADDON);
    const mainReader = main.createReader('/mnt', null, false);
    const code = \`
      const { parentPort } = require('worker_threads');
      const v = require(process.env.VELMOOR_ADDON);
      const reader = v.createReader(null, null, false);
      const kept = [];
      for (let i = 0; i < 2000; i++) kept.push(v.readline(reader, 'line ' + i));
      parentPort.postMessage({
        names: Object.values(v).map((f) => f.name),
        kind: v.readline(reader, '{"reason":"build-finished","success":false}').kind,
      });\`;
    const replies = [];
    let running = 4;
    for (let i = 0; i < 4; i++) {
      const worker = new Worker(code, { eval: true });
      worker.on('message', (m) => replies.push(m));
      worker.on('error', (e) => { console.error(e); process.exitCode = 1; });
      worker.on('exit', () => {
        if (--running > 0) return;
        const after = main.readline(mainReader, 'after the workers').kind;
        process.stdout.write(JSON.stringify({ replies, after, mainNames: Object.values(main).map((f) => f.name) }));
      });
    }`;
  const result = runNode(script);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.doesNotMatch(result.stderr, /WARN: /);
  const { replies, after, mainNames } = JSON.parse(result.stdout);
  assert.strictEqual(replies.length, 4);
  for (const reply of replies) {
    assert.deepStrictEqual(reply.names, EXPORT_TABLE.map(([, name]) => name));
    assert.strictEqual(reply.kind, 3);
  }
  assert.deepStrictEqual(mainNames, EXPORT_TABLE.map(([, name]) => name));
  assert.strictEqual(after, 4);
});

test('an internal error is an Error with the fixed prefix, the failure text and no code', () => {
  let error;
  try {
    velmoor.fromFile('/nonexistent/velmoor-test-file', null, null, false);
  } catch (e) {
    error = e;
  }
  assert.ok(error instanceof Error);
  assert.ok(!(error instanceof TypeError));
  const head = `${INTERNAL_PREFIX}: failed to open message file \`/nonexistent/velmoor-test-file\`: `;
  assert.ok(error.message.startsWith(head), error.message);
  // A missing folder on the way: ENOENT on unix, ERROR_PATH_NOT_FOUND on Windows.
  assert.match(error.message.slice(head.length), osErrorText('No such file or directory', 2, 3, 'NotFound'));
  assert.ok(!('code' in error));
});

test('argument errors are TypeErrors without a code', () => {
  assert.throws(() => velmoor.fromStdin(), (e) => e instanceof TypeError && !('code' in e));
});

test('an internal failure is reported on standard error when it arises', () => {
  const result = runNode(`
    const v = require(process.env.VELMOOR_ADDON);
    try { v.fromFile('/nonexistent/velmoor-test-file', null, null, false); } catch (e) {}`);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.match(result.stderr, /\/nonexistent\/velmoor-test-file/);
});

test("a worker's handles are released when its environment goes away", {
  skip: process.platform === 'win32' && 'it counts the descriptors in /proc/self/fd, which Windows has not',
}, () => {
  // Streams over a file hold a descriptor until their handle is finalized;
  // the worker never collects them, so only its teardown can.
  const script = `
    const fs = require('fs');
    const { Worker } = require('worker_threads');
    const count = () => fs.readdirSync('/proc/self/fd').length;
    // A first worker settles what node itself keeps open for workers.
    new Worker('', { eval: true }).on('exit', () => setTimeout(measure, 50));
    function measure() {
      const before = count();
      const worker = new Worker(\`
        const { parentPort, workerData } = require('worker_threads');
        const v = require(process.env.VELMOOR_ADDON);
        globalThis.kept = [];
        for (let i = 0; i < 50; i++) kept.push(v.fromFile(workerData, null, null, false));
        parentPort.postMessage(require('fs').readdirSync('/proc/self/fd').length);\`,
        { eval: true, workerData: process.argv[1] });
      let during;
      worker.on('message', (m) => { during = m; });
      worker.on('exit', () => setTimeout(() => process.stdout.write(JSON.stringify({ before, during, after: count() })), 50));
    }`;
  const result = runNode(script, { args: [__filename] });
  assert.strictEqual(result.status, 0, result.stderr);
  const { before, during, after } = JSON.parse(result.stdout);
  assert.ok(during >= before + 50, result.stdout);
  assert.strictEqual(after, before);
});
