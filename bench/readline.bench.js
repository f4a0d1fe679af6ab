'use strict';
// readline over the real captures against JSON.parse of the same lines, in
// one process, rounds interleaved. JSON.parse only builds objects; readline
// also checks every key the message format lists and boxes the result.
const fs = require('fs');
const path = require('path');

const v = require(process.env.VELMOOR_ADDON || path.join(__dirname, '..', 'build', 'velmoor.node'));
const dir = path.join(__dirname, '..', 'tests', 'fixtures', 'messages');
const lines = fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl'))
  .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n'))
  .filter((line) => line.length > 0);
const bytes = lines.reduce((n, line) => n + Buffer.byteLength(line), 0);
const reader = v.createReader(null, null, false);

let sink = 0;
function viaReadline() {
  for (const line of lines) sink += v.readline(reader, line).kind;
}
function viaJsonParse() {
  for (const line of lines) {
    try {
      sink += JSON.parse(line).reason ? 1 : 0;
    } catch {
      sink += 4;  // the prose lines of the captures
    }
  }
}

function time(fn, repeat) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < repeat; i++) fn();
  return Number(process.hrtime.bigint() - t0) / 1e9 / repeat;
}

// Node-API runs the finalizers of collected handles from the event loop, so
// a long synchronous loop would hold every message it made until it ends.
// A real reader is driven by the event loop (a line arrives, it is read), so
// each round here is short and is followed by a turn of the loop.
const turn = () => new Promise((resolve) => setImmediate(resolve));
async function bestOf(fn, rounds, repeat) {
  let best = Infinity;
  for (let round = 0; round < rounds; round++) {
    if (global.gc) global.gc();
    await turn();
    best = Math.min(best, time(fn, repeat));
  }
  return best;
}

async function main() {
  const repeat = 20;
  for (let i = 0; i < 5; i++) { time(viaReadline, repeat); time(viaJsonParse, repeat); await turn(); }
  const best = { readline: Infinity, parse: Infinity };
  for (let round = 0; round < 10; round++) {
    best.readline = Math.min(best.readline, await bestOf(viaReadline, 10, repeat));
    best.parse = Math.min(best.parse, await bestOf(viaJsonParse, 10, repeat));
  }
  report(best);
}

function report(best) {
  const perLine = (s) => (s / lines.length * 1e9).toFixed(0);
  console.log(`${lines.length} lines, ${(bytes / lines.length).toFixed(0)} bytes per line on average`);
  console.log(`JSON.parse  ${perLine(best.parse)} ns per line`);
  console.log(`readline    ${perLine(best.readline)} ns per line`);
  console.log(`ratio readline speed / JSON.parse speed: ${(best.parse / best.readline).toFixed(2)} (target >= 1.0)`);
  if (sink === 0) console.log('');
}

main();
