'use strict';
// The build step over a large message stream: `velmoor -a ... -- cat FILE`
// against a plain JavaScript wrapper that does the same job the common way
// (bench/plain-wrapper.js: Node's readline module and JSON.parse per line).
// Both run as whole processes, rounds interleaved, standard output to
// /dev/null; the crate asked for is absent, so every line is read and
// nothing is copied.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { generate } = require('./gen-stream');

const root = path.join(__dirname, '..');
const megabytes = Number(process.env.VELMOOR_BENCH_WRAP_MB || 128);
const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 5);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-wrap-bench-'));
const file = path.join(work, 'stream.jsonl');
const dest = path.join(work, 'out.node');
const { stats } = generate(file, megabytes * 1e6);
const size = fs.statSync(file).size;
console.log(`stream: ${(size / 1e6).toFixed(0)} MB, ${stats.lines} lines (${stats.artifact} artifacts, ` +
  `${stats.message} compiler messages, ${stats.script} build scripts, ${stats.text} text lines)`);

const commands = {
  plain: [path.join(__dirname, 'plain-wrapper.js'), 'cdylib', 'absent-crate', dest, '--', 'cat', file],
  velmoor: [path.join(root, 'bin', 'velmoor.js'), '-q', '-a', 'cdylib', 'absent-crate', dest, '--', 'cat', file],
};
const out = fs.openSync('/dev/null', 'w');
function time(name) {
  const start = process.hrtime.bigint();
  const r = spawnSync(process.execPath, commands[name], { stdio: ['ignore', out, 'pipe'], encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.status !== 1) throw new Error(`${name} exited with ${r.status}: ${r.stderr}`);
  return seconds;
}

const times = { plain: [], velmoor: [] };
time('plain');  // the file into the page cache
for (let i = 0; i < rounds; i++) {
  for (const name of i % 2 ? ['plain', 'velmoor'] : ['velmoor', 'plain']) times[name].push(time(name));
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const plain = median(times.plain);
const velmoor = median(times.velmoor);
const rate = (s) => `${(size / s / 1e6).toFixed(0)} MB/s`;
console.log(`plain JavaScript wrapper          median ${plain.toFixed(3)} s  ${rate(plain)}`);
console.log(`velmoor -a ... -- cat FILE        median ${velmoor.toFixed(3)} s  ${rate(velmoor)}`);
console.log(`ratio velmoor/plain: ${(plain / velmoor).toFixed(2)}x faster (target >= 1.5x)`);
fs.rmSync(work, { recursive: true, force: true });
