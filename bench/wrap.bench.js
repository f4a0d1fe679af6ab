'use strict';
// The build step over large message streams, `velmoor -a ... -- cat FILE`,
// as whole processes against the plain JavaScript build step, rounds
// interleaved, standard output to /dev/null. Two streams:
//
// - messages only, artifact-heavy: real captures laid end to end (about two
//   thirds of the bytes compiler artifacts), the crate asked for near the
//   end; against plain-build-step.js from shared/bench (readline and
//   JSON.parse of every line).
// - generated, with text lines and large compiler messages: here JSON.parse
//   throws on the text lines, so the yardstick is the same plain build step
//   passing text lines through (bench/plain-wrapper.js); the crate asked for
//   is absent, so every line is read and nothing is copied.
//
// VELMOOR_BENCH_WRAP_MB (default 128) sizes each stream, VELMOOR_BENCH_ROUNDS
// (default 11) the rounds.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { generate, generateArtifactHeavy } = require('./gen-stream');
const { yardstick, interleave, ratios, showRatio, showTimes, median } = require('./processes');

const root = path.join(__dirname, '..');
const megabytes = Number(process.env.VELMOOR_BENCH_WRAP_MB || 128);
const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 11);
const plainStep = yardstick('plain-build-step.js');
const velmoor = path.join(root, 'bin', 'velmoor.js');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-wrap-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function run(title, file, contenders) {
  const size = fs.statSync(file).size;
  const times = interleave(contenders, rounds);
  console.log(`${title}, ${(size / 1e6).toFixed(0)} MB, ${rounds} rounds`);
  showTimes(times);
  const rate = (s) => `${(size / s / 1e6).toFixed(0)} MB/s`;
  console.log(`  velmoor ${rate(median(times.velmoor))}, plain ${rate(median(times.plain))}`);
  return times;
}

{
  const target = path.join(work, 'target');
  const file = path.join(work, 'heavy.jsonl');
  const { targetName, stats } = generateArtifactHeavy(file, megabytes * 1e6, { messagesOnly: true, targetDir: target });
  fs.mkdirSync(path.join(target, 'debug'), { recursive: true });
  // A real shared library in the place of the crate's: the module itself.
  fs.copyFileSync(process.env.VELMOOR_ADDON || path.join(root, 'build', 'velmoor.node'),
    path.join(target, 'debug', 'libfleet_app.so'));
  const dest = (who) => path.join(work, `${who}.node`);
  const times = run(`messages only, artifact-heavy (${stats.artifact} artifacts of ${stats.lines} lines)`, file, {
    velmoor: { argv: [velmoor, '-a', 'cdylib', targetName, dest('velmoor'), '--', 'cat', file] },
    plain: { argv: [plainStep, 'cdylib', targetName.replace(/-/g, '_'), dest('plain'), '--', 'cat', file] },
  });
  showRatio('speed velmoor / plain build step', ratios(times.plain, times.velmoor), '>= 1.3');
  fs.rmSync(file);
}

{
  const file = path.join(work, 'generated.jsonl');
  const { stats } = generate(file, megabytes * 1e6);
  const dest = path.join(work, 'absent.node');
  const times = run(`generated (${stats.artifact} artifacts, ${stats.message} compiler messages, ` +
    `${stats.text} text lines)`, file, {
    velmoor: { argv: [velmoor, '-a', 'cdylib', 'absent-crate', dest, '--', 'cat', file], status: 1 },
    plain: { argv: [path.join(__dirname, 'plain-wrapper.js'), 'cdylib', 'absent-crate', dest, '--', 'cat', file],
      status: 1 },
  });
  showRatio('speed velmoor / plain build step, text lines passed', ratios(times.plain, times.velmoor));
}
