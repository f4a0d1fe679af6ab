'use strict';
// Memory under worker churn: the main thread reads lines, opens streams and
// searches them without pause, while worker threads that do the same come
// and go, four at a time, half of them ending on their own and half
// terminated. The process's resident size is sampled as it runs.
//
//   node tests/soak/worker_churn.js [--seconds N] [--every S] [--bound MB]
//
// Prints one line per sample (seconds, workers started so far, RSS in MB).
// With --bound it then fits a line through the second half of the samples,
// RSS against the number of workers started, and exits with status 1 when
// the RSS grew by more than MB for every hundred workers. Measured against
// workers rather than time, the figure does not depend on how fast a busy
// machine lets the workers come and go; the first half is left out, as
// the process grows to its working size there. The main thread's handles
// hold native memory that the garbage collector does not see, so how much
// of it waits for a collection follows the size of the young generation,
// which grows for a minute or two; run with --min-semi-space-size=16 (as
// the reliability lane and the bench do) and it starts at its full size.
const fs = require('fs');
const path = require('path');
const { Worker } = require('worker_threads');

const root = path.join(__dirname, '..', '..');
const addon = path.resolve(process.env.VELMOOR_ADDON || path.join(root, 'build', 'velmoor.node'));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
}
const seconds = option('seconds', 60);
const every = option('every', 2);
const bound = option('bound', null);
const CONCURRENT = 4;
const CALLS_PER_WORKER = 5000;

const capture = path.join(root, 'tests', 'fixtures', 'streams', 'failed-build.jsonl');
const lines = ['messages', 'cli'].flatMap((folder) => {
  const dir = path.join(root, 'tests', 'fixtures', folder);
  return fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl')).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n'))
    .filter((line) => line.length > 0);
});

// A worker reads its lines in one go, keeping a handle now and then, with a
// search over the capture every few hundred lines; then it either ends or
// waits to be terminated. What it holds at the end goes with it.
const WORKER = `
  const { parentPort, workerData } = require('worker_threads');
  const v = require(workerData.addon);
  const { lines, capture, calls, wait } = workerData;
  const reader = v.createReader(null, null, false);
  const kept = [];
  for (let i = 0; i < calls; i++) {
    const line = v.readline(reader, lines[i % lines.length]);
    if (i % 16 === 0) kept.push(line.kernel);
    if (i % 500 === 0) {
      kept.push(v.findArtifact(v.fromFile(capture, null, null, false), 'my-crate'));
      kept.push(v.createReader('/mnt', null, false));
    }
  }
  parentPort.postMessage(kept.length);
  if (wait) setInterval(() => {}, 1000);
`;

const v = require(addon);
let started = 0;
let stopping = false;
let alive = 0;

function startWorker() {
  const wait = started % 2 === 0;
  started++;
  alive++;
  const worker = new Worker(WORKER, {
    eval: true,
    workerData: { addon, lines, capture, calls: CALLS_PER_WORKER, wait },
  });
  worker.on('message', () => { if (wait) worker.terminate(); });
  worker.on('error', (error) => {
    console.error('worker_churn: a worker failed:', error);
    process.exit(2);
  });
  worker.on('exit', () => {
    alive--;
    if (!stopping) startWorker();
  });
}

const turn = () => new Promise((resolve) => setImmediate(resolve));

// The main thread's share: lines in rounds, with a turn of the event loop
// between them as a stream would give, so that its handles are collected
// and finalized as it goes.
async function mainThread() {
  const reader = v.createReader(null, null, false);
  for (let i = 0; !stopping;) {
    for (let k = 0; k < 64; k++, i++) {
      v.readline(reader, lines[i % lines.length]);
      if (i % 1000 === 0) {
        v.findArtifact(v.fromFile(capture, null, null, false), 'my-crate');
        v.createReader(null, null, false);
      }
    }
    await turn();
  }
}

// Least-squares slope of ys over xs.
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

async function main() {
  const samples = [];
  const t0 = Date.now();
  const mb = () => process.memoryUsage().rss / 1048576;
  for (let i = 0; i < CONCURRENT; i++) startWorker();
  const reading = mainThread();
  for (let n = 1; n * every <= seconds; n++) {
    await new Promise((resolve) => setTimeout(resolve, t0 + n * every * 1000 - Date.now()));
    const sample = { seconds: n * every, workers: started, rss: mb() };
    samples.push(sample);
    console.log(`${sample.seconds} s  ${sample.workers} workers  ${sample.rss.toFixed(0)} MB`);
  }
  stopping = true;
  await reading;
  while (alive > 0) await new Promise((resolve) => setTimeout(resolve, 50));

  console.log(`RSS series (MB, every ${every} s): ${samples.map((s) => s.rss.toFixed(0)).join(' ')}`);
  const half = samples.slice(Math.floor(samples.length / 2));
  const growth = 100 * slope(half.map((s) => s.workers), half.map((s) => s.rss));
  console.log(`growth over the second half: ${growth.toFixed(1)} MB per 100 workers` +
    (bound === null ? '' : ` (bound ${bound})`));
  if (bound !== null && !(growth <= bound)) {
    console.error(`worker_churn: the resident size grows with the workers: ${growth.toFixed(1)} MB ` +
      `per 100 workers, more than ${bound}`);
    process.exitCode = 1;
  }
}

main();
