'use strict';
// Whole-process timing for the build-step benchmarks: each contender is a
// node process started the way a user starts it, timed from spawn to exit.
// Contenders take turns within a round, in an order that rotates from round
// to round, and every figure is a ratio taken within one round, so that a
// drift in the machine's speed moves both sides of a ratio alike.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

// The yardsticks live beside the project, in shared/bench/.
function yardstick(name) {
  const dir = process.env.VELMOOR_YARDSTICKS || path.join(__dirname, '..', '..', 'shared', 'bench');
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) {
    console.log(`skipped: no yardstick ${file} (set VELMOOR_YARDSTICKS to the folder that has it)`);
    process.exit(0);
  }
  return file;
}

// VELMOOR_BENCH_BEFORE names another checkout (say, of main) whose velmoor
// command runs as one more contender, "before", so that a change is
// measured against what it changes in the same run.
function before() {
  const dir = process.env.VELMOOR_BENCH_BEFORE;
  return dir ? path.join(path.resolve(dir), 'bin', 'velmoor.js') : null;
}

const devNull = fs.openSync('/dev/null', 'w');

// Every contender runs without NODE_EXTRA_CA_CERTS: where it is set (as on
// some CI machines), each Node.js start-up reads and parses that bundle of
// certificates first, tens of milliseconds that every contender pays alike
// and that would only hide what the build steps cost.
function contenderEnv(env) {
  const clean = { ...(env || process.env) };
  delete clean.NODE_EXTRA_CA_CERTS;
  return clean;
}

// One run of a contender: { argv, cwd, env, status, before }. `before` runs
// untimed ahead of each run (to set the files up as the case needs them).
function timeOnce(name, c) {
  if (c.before) c.before();
  const start = process.hrtime.bigint();
  const r = spawnSync(process.execPath, c.argv, {
    cwd: c.cwd, env: contenderEnv(c.env), stdio: ['ignore', devNull, 'pipe'], encoding: 'utf8',
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const status = c.status === undefined ? 0 : c.status;
  if (r.status !== status) throw new Error(`${name} exited with ${r.status} (expected ${status}): ${r.stderr}`);
  return seconds;
}

// Runs every contender once untimed, then `rounds` rounds; returns each
// contender's times in round order.
function interleave(contenders, rounds) {
  const names = Object.keys(contenders);
  for (const name of names) timeOnce(name, contenders[name]);
  const times = Object.fromEntries(names.map((n) => [n, []]));
  for (let i = 0; i < rounds; i++) {
    const shift = i % names.length;
    const order = [...names.slice(shift), ...names.slice(0, shift)];
    if ((i / names.length | 0) % 2) order.reverse();
    for (const name of order) times[name].push(timeOnce(name, contenders[name]));
  }
  return times;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];

// min/median/max of a/b taken round by round.
function ratios(a, b) {
  const r = a.map((x, i) => x / b[i]).sort((x, y) => x - y);
  return { min: r[0], median: median(r), max: r[r.length - 1] };
}

function showRatio(label, r, target) {
  const f = (x) => x.toFixed(3);
  console.log(`${label.padEnd(52)} median ${f(r.median)}x  (min ${f(r.min)}, max ${f(r.max)})` +
    `${target ? `  target ${target}` : ''}`);
}

function showTimes(times) {
  for (const [name, xs] of Object.entries(times)) {
    console.log(`  ${name.padEnd(50)} median ${(median(xs) * 1000).toFixed(1)} ms`);
  }
}

module.exports = { yardstick, before, interleave, ratios, showRatio, showTimes, median };
