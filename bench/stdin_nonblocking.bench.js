'use strict';
// findArtifact over standard input in non-blocking mode against the same
// search over a blocking standard input. A script that so much as reads
// process.stdin.isTTY leaves descriptor 0 non-blocking, and every read that
// finds the pipe empty would block: the search then has to wait for the
// writer, and how soon it notices new bytes decides its speed. Both searches
// read the same generated stream from `cat` through a pipe, in separate node
// processes, rounds alternating; each child times its own search.
//
// VELMOOR_BENCH_STDIN_MB (default 50) sizes the stream, VELMOOR_BENCH_ROUNDS
// (default 5) the rounds.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { generate } = require('./gen-stream');

const addon = process.env.VELMOOR_ADDON || path.join(__dirname, '..', 'build', 'velmoor.node');
const megabytes = Number(process.env.VELMOOR_BENCH_STDIN_MB || 50);
const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 5);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-stdin-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const file = path.join(work, 'stream.jsonl');
const { targetName } = generate(file, megabytes * 1e6);
const size = fs.statSync(file).size;

// The child reports its search time and whether descriptor 0 really was in
// the mode asked for (O_NONBLOCK is octal 04000 in the fdinfo flags).
const child = `
  const v = require(${JSON.stringify(addon)});
  if (process.argv[1] === 'non-blocking') void process.stdin.isTTY;
  const flags = parseInt(/flags:\\s*(\\d+)/.exec(require('fs').readFileSync('/proc/self/fdinfo/0', 'utf8'))[1], 8);
  const start = process.hrtime.bigint();
  const found = v.findArtifact(v.fromStdin(null, null, false), ${JSON.stringify(targetName)});
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ seconds, found: found !== null, nonBlocking: (flags & 0o4000) !== 0 }));
`;

function search(mode) {
  const r = spawnSync('sh', ['-c', 'cat "$1" | "$2" -e "$3" "$4"', 'sh', file, process.execPath, child, mode],
    { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`the ${mode} search failed: ${r.stderr}`);
  const m = JSON.parse(r.stdout);
  if (!m.found) throw new Error(`the ${mode} search found nothing`);
  if (m.nonBlocking !== (mode === 'non-blocking')) throw new Error(`standard input was not ${mode}`);
  return m.seconds;
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const rate = (s) => `${(size / s / 1e6).toFixed(0)} MB/s`;

search('blocking');  // brings the file into the page cache
const times = { blocking: [], 'non-blocking': [] };
for (let i = 0; i < rounds; i++) {
  for (const mode of i % 2 ? ['blocking', 'non-blocking'] : ['non-blocking', 'blocking']) {
    times[mode].push(search(mode));
  }
}
const blocking = median(times.blocking);
const nonBlocking = median(times['non-blocking']);
console.log(`stream: ${(size / 1e6).toFixed(0)} MB through a pipe from cat`);
console.log(`findArtifact, blocking stdin      median ${blocking.toFixed(3)} s  ${rate(blocking)}`);
console.log(`findArtifact, non-blocking stdin  median ${nonBlocking.toFixed(3)} s  ${rate(nonBlocking)}`);
console.log(`ratio non-blocking/blocking: ${(nonBlocking / blocking).toFixed(2)} (1.00 is as fast)`);
