'use strict';
// The build step as `npm run build` runs it, as whole processes, against two
// yardsticks: the plain JavaScript build step that addon packages commonly
// use (plain-build-step.js: readline, JSON.parse of every line, unlink and
// copy when DEST is missing or older) and the floor of any build step on
// Node.js (node-floor-build.js: node runs cargo with its output piped, reads
// it and exits).
//
// - A no-op `cargo build` of examples/hello-velmoor, built once first:
//   `velmoor -nc DEST -- cargo build --offline` against both.
// - A replay of a real full build (the capture in tests/fixtures/streams,
//   written by a `cargo` on PATH that prints it), whose library artifact is
//   new on every run, so that each build step copies it.
//
// velmoor runs as a user's installed package does: a copy of the package
// with its command bundled (scripts/bundle.js), whose compiled code the
// untimed first run keeps.
//
// VELMOOR_BENCH_PAIRS (default 21) rounds; VELMOOR_YARDSTICKS the folder of
// the yardsticks (default: shared/bench beside the project);
// VELMOOR_BENCH_BEFORE another checkout to measure alongside (as it is).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { yardstick, before, interleave, ratios, showRatio, showTimes } = require('./processes');

const root = path.join(__dirname, '..');
const rounds = Number(process.env.VELMOOR_BENCH_PAIRS || 21);
const plainStep = yardstick('plain-build-step.js');
const floor = yardstick('node-floor-build.js');
const cargoArgs = ['build', '--offline'];
const jsonArgs = [...cargoArgs, '--message-format=json-render-diagnostics'];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-build-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const earlier = before();

// The package as installed: its files, its native module, its bundle.
function packaged() {
  const dir = path.join(work, 'package');
  for (const part of ['bin', 'lib', 'index.js', 'package.json']) {
    fs.cpSync(path.join(root, part), path.join(dir, part), { recursive: true });
  }
  fs.mkdirSync(path.join(dir, 'build'));
  fs.copyFileSync(process.env.VELMOOR_ADDON || path.join(root, 'build', 'velmoor.node'),
    path.join(dir, 'build', 'velmoor.node'));
  spawnSync(process.execPath, [path.join(root, 'scripts', 'bundle.js'), dir], { stdio: 'inherit' });
  return path.join(dir, 'bin', 'velmoor.js');
}
const velmoor = packaged();

function contenders(cwd, env, crate, setUp) {
  const step = (bin, who) => ({ argv: [bin, '-nc', path.join(work, who, 'index.node'), '--', 'cargo', ...cargoArgs],
    cwd, env: { ...env, npm_package_name: crate }, before: setUp });
  return {
    velmoor: step(velmoor, 'velmoor'),
    ...(earlier ? { before: step(earlier, 'before') } : {}),
    plain: { argv: [plainStep, 'cdylib', crate.replace(/-/g, '_'), path.join(work, 'plain', 'index.node'), '--',
      'cargo', ...jsonArgs], cwd, env, before: setUp },
    floor: { argv: [floor], cwd, env, before: setUp },
  };
}

function report(title, times, targets = {}) {
  console.log(title);
  showTimes(times);
  for (const who of earlier ? ['velmoor', 'before'] : ['velmoor']) {
    showRatio(`${who} / plain build step (time)`, ratios(times[who], times.plain), targets.plain);
    showRatio(`${who} / floor (time)`, ratios(times[who], times.floor), targets.floor);
  }
  showRatio('floor / plain build step (time)', ratios(times.floor, times.plain));
}

for (const who of ['velmoor', 'before', 'plain']) fs.mkdirSync(path.join(work, who));

// ---------------------------------------------------------------- no-op build
{
  const crateDir = path.join(root, 'examples', 'hello-velmoor');
  const env = { ...process.env, CARGO_TARGET_DIR: path.join(work, 'target') };
  const first = spawnSync('cargo', cargoArgs, { cwd: crateDir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  if (first.status !== 0) {
    console.log(`skipped: cargo cannot build examples/hello-velmoor: ${first.stderr || first.error}`);
    process.exit(0);
  }
  const times = interleave(contenders(crateDir, env, 'hello-velmoor'), rounds);
  report(`no-op cargo build of examples/hello-velmoor, ${rounds} rounds`, times, { plain: '<= 1.0', floor: '<= 1.08' });
}

// ---------------------------------------------------------------- replay
{
  const capture = path.join(root, 'tests', 'fixtures', 'streams', 'registry-dependencies.jsonl');
  const target = path.join(work, 'replay-target');
  const stream = path.join(work, 'replay.jsonl');
  fs.writeFileSync(stream, fs.readFileSync(capture, 'utf8').split('/tmp/deps-cap/target').join(target));
  // The library the capture built, as large as a real addon's file.
  const library = path.join(target, 'debug', 'libfleet_app.so');
  fs.mkdirSync(path.dirname(library), { recursive: true });
  fs.copyFileSync(path.join(work, 'target', 'debug', 'libhello_velmoor.so'), library);
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'cargo'), `#!/bin/sh\nexec cat '${stream}'\n`, { mode: 0o755 });
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}` };
  let tick = Date.now() / 1000;
  const rebuilt = () => {
    tick += 1;
    fs.utimesSync(library, tick, tick);
  };
  const times = interleave(contenders(work, env, 'fleet-app', rebuilt), rounds);
  const size = fs.statSync(stream).size;
  report(`replay of a full build (${(size / 1e3).toFixed(0)} kB of messages, the library copied), ` +
    `${rounds} rounds`, times);
}
