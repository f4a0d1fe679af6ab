'use strict';
// Workers that are stopped while they are inside a call of the module:
// terminated in the middle of tight loops of every function, ended by
// process.exit on the main thread, and terminated while findArtifact is
// blocked on a pipe whose writer later sends the match. Once a worker's
// environment is stopping, the host refuses every call that would run
// JavaScript; that is not a failure of the module, and the process, its main
// thread and its other workers must carry on as if nothing had happened.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { addonPath, fixture } = require('./helpers');

const slow = Boolean(process.env.VELMOOR_UNDER_VALGRIND);
const capture = fixture('streams', 'failed-build.jsonl');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-workers-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// Runs `script` in a node process of its own; the module is `v` and the
// fixture's path `capture` in it. Resolves with the status, the signal and
// both outputs; `onStdout` sees the output as it comes.
function runChild(script, { onStdout } = {}) {
  const preamble = `const v = require(${JSON.stringify(addonPath)});\n` +
    `const capture = ${JSON.stringify(capture)};\n` +
    `const addonPath = ${JSON.stringify(addonPath)};\n`;
  const child = spawn(process.execPath, ['-e', preamble + script], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => {
    stdout += d;
    if (onStdout) onStdout(stdout, child);
  });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => {
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

// What the main thread does after its workers are gone: each kind of call
// once, with the results checked by the test.
const AFTERWARDS = `
  function afterwards() {
    // Streams over the capture made in the stopped workers are closed by now.
    const open = require('fs').readdirSync('/proc/self/fd').filter((fd) => {
      try { return require('fs').readlinkSync('/proc/self/fd/' + fd) === capture; } catch { return false; }
    }).length;
    const reader = v.createReader(null, null, false);
    const line = v.readline(reader, require('fs').readFileSync(capture, 'utf8').split('\\n')[0]);
    const found = v.findArtifact(v.fromFile(capture, null, null, false), 'my-crate');
    return { kind: line.kind, file: found && v.findFileByCrateType(found, 'cdylib'), open };
  }
`;
const EXPECTED_FILE = /\/target\/debug\/libmy_crate\.so$/;

// Loops that never return on their own: each keeps the worker inside the
// module nearly all the time, making and boxing values, reading strings and
// opening files, so that a stop lands in the middle of a call.
const LOOPS = {
  readline: `const r = v.createReader('/mnt', null, false);
    const lines = require('fs').readFileSync(capture, 'utf8').split('\\n');
    for (let i = 0; ; i++) v.readline(r, lines[i % lines.length]);`,
  createReader: "for (;;) v.createReader('/mnt', '/mnt/Cargo.toml', true);",
  fromStdin: "for (;;) v.fromStdin('/mnt', null, true);",
  fromFile: 'for (;;) v.fromFile(capture, null, null, true);',
  findArtifact: `for (;;) {
      const found = v.findArtifact(v.fromFile(capture, null, null, false), 'my-crate');
      v.findFileByCrateType(found, 'cdylib');
    }`,
};

function loopWorker(body) {
  return `
    const { parentPort, workerData } = require('worker_threads');
    const v = require(workerData.addonPath);
    const capture = workerData.capture;
    parentPort.postMessage('looping');
    ${body}
  `;
}

test('workers terminated in the middle of calls leave the process running', async () => {
  // One process goes through every loop, stopping a fresh worker in each
  // round at another point of it, while a bystander worker does its own
  // work to the end.
  const rounds = slow ? 1 : 25;
  const calls = slow ? 2000 : 20000;
  // Under valgrind, where a worker takes seconds to start and every busy
  // thread slows the others, the loops that box records and open files
  // stand for the rest (the sanitizer lane runs them all).
  const names = slow ? ['readline', 'fromFile', 'findArtifact'] : Object.keys(LOOPS);
  const r = await runChild(`
    const { Worker } = require('worker_threads');
    ${AFTERWARDS}
    const workerData = { addonPath, capture };
    const bystander = new Promise((resolve, reject) => {
      const w = new Worker(\`
        const { parentPort, workerData } = require('worker_threads');
        const v = require(workerData.addonPath);
        const r = v.createReader(null, null, false);
        let kinds = 0;
        for (let i = 0; i < ${calls}; i++) kinds += v.readline(r, '{"reason":"build-finished","success":true}').kind;
        parentPort.postMessage(kinds);
      \`, { eval: true, workerData });
      w.on('message', resolve);
      w.on('error', reject);
    });
    const loops = ${JSON.stringify(Object.fromEntries(names.map((n) => [n, loopWorker(LOOPS[n])])))};
    (async () => {
      for (const [name, code] of Object.entries(loops)) {
        for (let i = 0; i < ${rounds}; i++) {
          const w = new Worker(code, { eval: true, workerData });
          w.on('error', (e) => { console.error('worker error', e); process.exitCode = 1; });
          await new Promise((resolve) => w.once('message', resolve));
          await new Promise((resolve) => setTimeout(resolve, i % 7));
          await w.terminate();
        }
        process.stdout.write('stopped ' + name + '\\n');
      }
      const kinds = await bystander;
      process.stdout.write(JSON.stringify({ kinds, ...afterwards() }));
    })();
  `);
  // The loops the process got through before anything went wrong.
  const stopped = r.stdout.split('\n').filter((l) => l.startsWith('stopped ')).map((l) => l.slice(8));
  assert.strictEqual(r.signal, null, `after ${stopped.join(', ') || 'no loop'}: ${r.stderr}`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stderr, '');
  assert.deepStrictEqual(stopped, names);
  const result = JSON.parse(r.stdout.split('\n').pop());
  assert.strictEqual(result.kinds, 3 * calls);
  assert.strictEqual(result.kind, 0);
  assert.match(result.file, EXPECTED_FILE);
  assert.strictEqual(result.open, 0, 'no descriptor of the streams made in the terminated workers is left open');
});

test('process.exit on the main thread while a worker is inside calls exits with its status', async () => {
  // The stop races the worker's calls: many runs, each stopped at another
  // point, a few at a time.
  const runs = slow ? 2 : 40;
  const script = `
    const { Worker } = require('worker_threads');
    const w = new Worker(${JSON.stringify(loopWorker(`
      const r = v.createReader(null, null, false);
      for (let i = 0; ; i++) {
        v.readline(r, i % 2 ? '{"reason":"build-finished","success":true}' : 'plain text');
        v.fromFile(capture, '/mnt', null, true);
        v.fromStdin(null, null, true);
      }`))}, { eval: true, workerData: { addonPath, capture } });
    w.once('message', () => setTimeout(() => process.exit(0), Number(process.argv[1])));
  `;
  const outcomes = [];
  const queue = Array.from({ length: runs }, (_, i) => i);
  await Promise.all(Array.from({ length: Math.min(4, os.cpus().length) }, async () => {
    while (queue.length) {
      const i = queue.shift();
      const r = await new Promise((resolve) => {
        const child = spawn(process.execPath, ['-e',
          `const addonPath = ${JSON.stringify(addonPath)}; const capture = ${JSON.stringify(capture)};\n${script}`,
          String(i % 5)]);
        let stderr = '';
        child.stderr.on('data', (d) => { stderr += d; });
        child.on('close', (status, signal) => resolve({ status, signal, stderr }));
      });
      outcomes.push(r);
    }
  }));
  const bad = outcomes.filter((r) => r.status !== 0 || r.signal !== null || r.stderr !== '');
  assert.deepStrictEqual(bad, [], `${bad.length} of ${runs} runs did not exit cleanly`);
});

// The worker opens its source, says so, and blocks in findArtifact on it
// (verbose, so its progress shows how far it got). The main thread
// terminates it while it waits; only then does the source deliver a match
// and end. The search finishes, but the stopping worker can no longer be
// given a handle: the call gives up on it quietly. (Node may still let the
// worker run a statement or two after that; what it posts is not looked at.)
const BLOCKED_WORKER = (source) => `
  const { parentPort, workerData } = require('worker_threads');
  const v = require(workerData.addonPath);
  const stream = ${source};
  parentPort.postMessage('blocked');
  const found = v.findArtifact(stream, 'my-crate');
  parentPort.postMessage(found === null ? 'null' : 'found');
`;
const BLOCKED_WAIT_MS = slow ? 4000 : 300;
const MATCH = fs.readFileSync(capture, 'utf8');
const TRANSCRIPT = fs.readFileSync(fixture('streams', 'failed-build.transcript'), 'utf8');

test('a worker terminated while blocked in findArtifact, whose input later brings a match', async (t) => {
  await t.test('fromFile over a FIFO', async () => {
    const fifo = path.join(work, 'fifo');
    const made = spawnSync('mkfifo', [fifo]);
    assert.strictEqual(made.status, 0, String(made.stderr));
    const r = await runChild(`
      const { Worker } = require('worker_threads');
      const fs = require('fs');
      ${AFTERWARDS}
      const fifo = ${JSON.stringify(fifo)};
      const w = new Worker(${JSON.stringify(BLOCKED_WORKER('v.fromFile(workerData.fifo, null, null, true)'))},
        { eval: true, workerData: { addonPath, fifo } });
      const blocked = new Promise((resolve) => w.once('message', resolve));
      // Opening the write end waits for the worker to open the read end.
      const opened = fs.promises.open(fifo, 'w');
      (async () => {
        const file = await opened;
        await blocked;
        await new Promise((resolve) => setTimeout(resolve, ${BLOCKED_WAIT_MS}));
        const exited = w.terminate();
        fs.writeSync(file.fd, ${JSON.stringify(MATCH)});
        await file.close();
        await exited;
        process.stdout.write(JSON.stringify(afterwards()));
      })();
    `);
    assert.strictEqual(r.signal, null, r.stderr);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stderr, TRANSCRIPT);
    const result = JSON.parse(r.stdout);
    assert.strictEqual(result.kind, 0);
    assert.match(result.file, EXPECTED_FILE);
    assert.strictEqual(result.open, 0);
  });

  await t.test('fromStdin over a pipe', async () => {
    let fed = false;
    const r = await runChild(`
      const { Worker } = require('worker_threads');
      ${AFTERWARDS}
      const w = new Worker(${JSON.stringify(BLOCKED_WORKER('v.fromStdin(null, null, true)'))},
        { eval: true, workerData: { addonPath } });
      w.once('message', () => setTimeout(async () => {
        const exited = w.terminate();
        process.stdout.write('terminating\\n');
        await exited;
        process.stdout.write(JSON.stringify(afterwards()));
      }, ${BLOCKED_WAIT_MS}));
    `, {
      // The match is sent once the worker is being terminated.
      onStdout: (stdout, child) => {
        if (!fed && stdout.startsWith('terminating\n')) {
          fed = true;
          child.stdin.end(MATCH);
        }
      },
    });
    assert.strictEqual(r.signal, null, r.stderr);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stderr, TRANSCRIPT);
    const result = JSON.parse(r.stdout.slice('terminating\n'.length));
    assert.strictEqual(result.kind, 0);
    assert.match(result.file, EXPECTED_FILE);
  });
});
