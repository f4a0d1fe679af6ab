'use strict';
// findArtifact through fromFile over a large generated cargo stream, against
// the search a build script would write by hand (chunked reads, split on
// newline, JSON.parse, compare names), in the same run and alternating so
// that drift in the machine's speed hits both alike. Then the same file
// through the C++ loop that only reads and splits it (the I/O limit), and the
// peak memory of a node process searching a 1 GB stream against an idle one.
//
// VELMOOR_BENCH_MB (default 200) sizes the timed stream, VELMOOR_BENCH_PEAK_MB
// (default 1000) the one for peak memory; VELMOOR_BENCH_ROUNDS (default 5).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { generate } = require('./gen-stream');

const addon = process.env.VELMOOR_ADDON || path.join(__dirname, '..', 'build', 'velmoor.node');
const v = require(addon);

const megabytes = Number(process.env.VELMOOR_BENCH_MB || 200);
const peakMegabytes = Number(process.env.VELMOOR_BENCH_PEAK_MB || 1000);
const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 5);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-search-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function plainSearch(file, crateName) {
  const wanted = crateName.replace(/-/g, '_');
  let found = null;
  const consider = (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (found === null && message !== null && message.reason === 'compiler-artifact' &&
        message.target && typeof message.target.name === 'string' &&
        message.target.name.replace(/-/g, '_') === wanted) {
      found = message;
    }
  };
  const fd = fs.openSync(file, 'r');
  const chunk = Buffer.allocUnsafe(1 << 16);
  let carry = null;
  for (;;) {
    const n = fs.readSync(fd, chunk, 0, chunk.length, null);
    if (n === 0) break;
    const bytes = carry === null ? chunk.subarray(0, n) : Buffer.concat([carry, chunk.subarray(0, n)]);
    let start = 0;
    for (let feed; (feed = bytes.indexOf(10, start)) !== -1; start = feed + 1) {
      consider(bytes.toString('utf8', start, feed));
    }
    carry = start < bytes.length ? Buffer.from(bytes.subarray(start)) : null;
  }
  if (carry !== null) consider(carry.toString('utf8'));
  fs.closeSync(fd);
  return found;
}

function moduleSearch(file, crateName) {
  return v.findArtifact(v.fromFile(file, null, null, false), crateName);
}

const seconds = (fn) => {
  const start = process.hrtime.bigint();
  const result = fn();
  return [Number(process.hrtime.bigint() - start) / 1e9, result];
};
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const rate = (bytes, s) => `${(bytes / s / 1e6).toFixed(0)} MB/s`;

// ------------------------------------------------------------ throughput
const file = path.join(work, 'stream.jsonl');
const { targetName, stats } = generate(file, megabytes * 1e6);
const size = fs.statSync(file).size;
const share = (kind) => `${kind} ${(100 * (stats.bytes[kind] || 0) / size).toFixed(0)}%`;
console.log(`stream: ${(size / 1e6).toFixed(0)} MB, ${stats.lines} lines (${stats.artifact} artifacts, ` +
  `${stats.message} compiler messages, ${stats.script} build scripts, ${stats.text} text lines); bytes: ` +
  `${['message', 'artifact', 'script', 'text'].map(share).join(', ')}`);

const expected = plainSearch(file, targetName);  // also brings the file into the page cache
const handle = moduleSearch(file, targetName);
if (expected === null || handle === null ||
    v.findFileByCrateType(handle, 'lib') !== expected.filenames[0]) {
  throw new Error('the two searches disagree');
}

const times = { plain: [], module: [] };
for (let i = 0; i < rounds; i++) {
  const order = i % 2 ? ['plain', 'module'] : ['module', 'plain'];
  for (const name of order) {
    const [s] = seconds(() => (name === 'plain' ? plainSearch : moduleSearch)(file, targetName));
    times[name].push(s);
  }
}
const plain = median(times.plain);
const native = median(times.module);
console.log(`plain JavaScript search        median ${plain.toFixed(3)} s  ${rate(size, plain)}`);
console.log(`findArtifact through fromFile  median ${native.toFixed(3)} s  ${rate(size, native)}`);
console.log(`ratio findArtifact/plain: ${(plain / native).toFixed(1)}x faster (target >= 8x)`);

const build = process.env.VELMOOR_BENCH_BUILD || path.dirname(addon);
const iolimit = [path.join(build, 'stream_iolimit_bench'), path.join(build, 'bench', 'stream_iolimit_bench')]
  .find((f) => fs.existsSync(f));
if (iolimit) {
  const r = spawnSync(iolimit, [file, targetName], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${iolimit} failed: ${r.stderr}`);
  const m = JSON.parse(r.stdout);
  console.log(`I/O limit (8 KiB reads, split on newline, C++)   ${rate(m.bytes, m.iolimit_s)}`);
  console.log(`findArtifact at ${(m.iolimit_s / native).toFixed(2)} of the I/O limit ` +
    `(from C++ directly: next_line ${(m.iolimit_s / m.next_line_s).toFixed(2)}, ` +
    `find_artifact ${(m.iolimit_s / m.find_artifact_s).toFixed(2)})`);
} else {
  console.log(`I/O limit: stream_iolimit_bench not found in ${build} (configure with -DVELMOOR_BENCH=ON); skipped`);
}
fs.rmSync(file);

// ------------------------------------------------------------ peak memory
const big = path.join(work, 'big.jsonl');
const bigTarget = generate(big, peakMegabytes * 1e6).targetName;
const bigSize = fs.statSync(big).size;
function peakKilobytes(body) {
  const script = `const v = require(${JSON.stringify(addon)});\n${body}\n` +
    "process.stdout.write(/VmHWM:\\s*(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]);";
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`child failed: ${r.stderr}`);
  return Number(r.stdout);
}
const idle = peakKilobytes('');
const searching = peakKilobytes(
  `if (v.findArtifact(v.fromFile(${JSON.stringify(big)}, null, null, false), ${JSON.stringify(bigTarget)}) === null) ` +
  "throw new Error('not found');");
const grown = (searching - idle) / 1024;
console.log(`peak memory searching ${(bigSize / 1e9).toFixed(2)} GB: ${(searching / 1024).toFixed(1)} MB, ` +
  `idle node with the module loaded: ${(idle / 1024).toFixed(1)} MB, difference ${grown.toFixed(1)} MB ` +
  '(target within 32 MB)');
