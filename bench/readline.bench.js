'use strict';
// readline's cost in two runs of one process, contenders interleaved:
//  - on a one-character text line, against the floor (bench/floor_addon.cpp:
//    an ordinary addon that copies the line and returns a handle with a
//    finalizer, and does nothing else), which shows the fixed cost of a call;
//  - over the real captures (tests/fixtures/messages and tests/fixtures/cli),
//    against JSON.parse of the same lines. JSON.parse only builds objects;
//    readline also checks every key the message format lists and boxes the
//    result.
//
// Lines are fed in rounds of 64 with a turn of the event loop between, as a
// stream feeds a reader. That matters: Node-API runs the finalizers of
// collected handles from the event loop, so one long synchronous loop would
// hold every message it made until it ends and measure a heap that no real
// reader has. The turns are part of every timed block, and each block ends
// with a young-generation collection and a turn, so that the finalizers and
// collections that a contender causes are all counted against it; the cost
// of the rounds themselves (a block of empty rounds, timed alongside) is
// taken off every figure.
//
// Each block times every contender once, one after the other, so the
// blocks see the machine as it was at that moment. A one-character call
// costs well under a microsecond, and a collection or a stall of the machine
// that lands in one contender's turn moves that block's ratio by half: the
// ratio reported is the median of the blocks' ratios, and each contender's
// cost its median block. (The best block of each contender, taken apart
// from the others, ranged from 0.98 to 1.51 on the text line over six runs.)
// VELMOOR_BENCH_BLOCKS (default 30) sets how many blocks run.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const v = require(process.env.VELMOOR_ADDON || path.join(root, 'build', 'velmoor.node'));
const floorPath = process.env.VELMOOR_FLOOR_ADDON ||
  path.join(process.env.VELMOOR_BENCH_BUILD || path.join(root, 'build-bench'), 'bench', 'velmoor_floor.node');
if (!fs.existsSync(floorPath)) {
  console.error(`readline.bench: the floor addon ${floorPath} is not built (npm run bench builds it)`);
  process.exit(1);
}
const floor = require(floorPath);

const captures = ['messages', 'cli'].flatMap((folder) => {
  const dir = path.join(root, 'tests', 'fixtures', folder);
  return fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl')).sort()
    .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n'))
    .filter((line) => line.length > 0);
});
const captureBytes = captures.reduce((n, line) => n + Buffer.byteLength(line), 0);

const ROUND = 64;
const blocks = Number(process.env.VELMOOR_BENCH_BLOCKS || 30);
const reader = v.createReader(null, null, false);
const turn = () => new Promise((resolve) => setImmediate(resolve));
const collectYoung = global.gc ? () => global.gc({ type: 'minor', execution: 'sync' }) : () => {};

let sink = 0;
const contenders = {
  idle: () => {},
  floor: (line) => { sink += floor.readline(reader, line).kind; },
  readline: (line) => { sink += v.readline(reader, line).kind; },
  parse: (line) => {
    try {
      sink += JSON.parse(line).reason ? 1 : 0;
    } catch {
      sink += 4;  // the prose lines of the captures
    }
  },
};

// Seconds for `calls` calls of `step`, cycling through `lines`, in rounds.
async function feed(step, lines, calls) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  for (let done = 0; done < calls; done += ROUND) {
    for (let i = 0; i < ROUND; i++) {
      step(lines[next]);
      next = next + 1 === lines.length ? 0 : next + 1;
    }
    await turn();
  }
  collectYoung();
  await turn();
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Seconds per call of each contender (its median block, the idle rounds'
// cost taken off) and, for the pair `names`, the median over the blocks of
// the second's cost over the first's. Every block starts from a collected
// heap; the order of the contenders turns from block to block.
async function measure(names, lines, calls) {
  const all = ['idle', ...names];
  for (const name of all) await feed(contenders[name], lines, calls);  // warm-up
  const blocksTimed = [];
  for (let block = 0; block < blocks; block++) {
    const order = block % 2 === 0 ? all : [...all].reverse();
    const timed = {};
    for (const name of order) {
      if (global.gc) global.gc();
      await turn();
      timed[name] = (await feed(contenders[name], lines, calls)) / calls;
    }
    blocksTimed.push(timed);
  }
  const above = (timed, name) => Math.max(timed[name] - timed.idle, 1e-12);
  const cost = {};
  for (const name of names) cost[name] = median(blocksTimed.map((timed) => above(timed, name)));
  const ratio = median(blocksTimed.map((timed) => above(timed, names[1]) / above(timed, names[0])));
  return { cost, ratio, idle: median(blocksTimed.map((timed) => timed.idle)) };
}

const ns = (seconds) => `${(seconds * 1e9).toFixed(0)} ns`;

async function main() {
  const text = await measure(['floor', 'readline'], ['x'], ROUND * 1000);
  console.log(`one-character text line, ${ROUND} calls a round:`);
  console.log(`  floor       ${ns(text.cost.floor)} per call`);
  console.log(`  readline    ${ns(text.cost.readline)} per call`);
  console.log(`  ratio readline cost / floor cost: ${text.ratio.toFixed(2)} (target <= 1.2)`);

  const real = await measure(['parse', 'readline'], captures, ROUND * 160);
  console.log(`real captures, ${captures.length} lines of ${(captureBytes / captures.length).toFixed(0)} bytes ` +
    `on average, ${ROUND} lines a round:`);
  console.log(`  JSON.parse  ${ns(real.cost.parse)} per line`);
  console.log(`  readline    ${ns(real.cost.readline)} per line`);
  console.log(`  ratio readline speed / JSON.parse speed: ${(1 / real.ratio).toFixed(2)} (target >= 0.9)`);
  console.log(`(taken off each figure: the rounds' own cost, ${ns(text.idle)} and ${ns(real.idle)} per call)`);
  if (sink === 0) console.log('');
}

main();
