'use strict';
// findArtifact through fromFile over two large cargo streams, against the
// search a build script would write by hand (chunked reads, split on
// newline, JSON.parse, compare names) and against the C++ loop that only
// reads and splits the same file (the I/O limit), all in the same run. Then
// the peak memory of a node process searching a 1 GB stream against an idle
// one.
//
// The two streams: an artifact-heavy one laid together from real captures,
// about two thirds of its bytes compiler-artifact lines, and a message-heavy
// one whose bytes are mostly compiler warnings with their rendered text
// (bench/gen-stream.js writes both). Each is searched through a quiet stream
// and through a verbose one. The timed searches run in a child process whose
// standard error is /dev/null, so that the verbose progress lines are
// written for real and thrown away; inside it the three searches and the
// read-and-split loop alternate round by round, so that drift in the
// machine's speed hits them alike.
//
// VELMOOR_BENCH_ARTIFACT_MB (default 128) sizes the artifact-heavy stream,
// VELMOOR_BENCH_MB (default 200) the message-heavy one, VELMOOR_BENCH_PEAK_MB
// (default 1000) the one for peak memory; VELMOOR_BENCH_ROUNDS (default 7).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { generate, generateArtifactHeavy } = require('./gen-stream');

const addon = process.env.VELMOOR_ADDON || path.join(__dirname, '..', 'build', 'velmoor.node');
const v = require(addon);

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

function moduleSearch(file, crateName, verbose) {
  return v.findArtifact(v.fromFile(file, null, null, verbose), crateName);
}

const seconds = (fn) => {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
};

// The child: times the three searches and the read-and-split loop over one
// file, round by round, and prints the best time of each as one JSON line.
// The loop runs as a process of its own, timing only its pass; it is taken
// in the same rounds as the searches because this machine's speed drifts
// more between minutes than within a round. The best of several rounds is
// what each can do when the machine lets it: other work only ever slows a
// pass down.
function measure(file, targetName, rounds, iolimit) {
  const expected = plainSearch(file, targetName);  // also brings the file into the page cache
  for (const verbose of [false, true]) {
    const handle = moduleSearch(file, targetName, verbose);
    if (expected === null || handle === null ||
        v.findFileByCrateType(handle, expected.target.crate_types[0]) !== expected.filenames[0]) {
      throw new Error(`the plain search and findArtifact (${verbose ? 'verbose' : 'quiet'}) disagree`);
    }
  }
  const passes = {
    plain: () => seconds(() => plainSearch(file, targetName)),
    quiet: () => seconds(() => moduleSearch(file, targetName, false)),
    verbose: () => seconds(() => moduleSearch(file, targetName, true)),
  };
  if (iolimit) {
    passes.split = () => {
      const r = spawnSync(iolimit, ['--pass=split', file], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`${iolimit} --pass=split failed: ${r.stderr}`);
      return JSON.parse(r.stdout).seconds;
    };
  }
  const names = Object.keys(passes);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (let i = 0; i < rounds; i++) {
    for (let j = 0; j < names.length; j++) {
      const name = names[(i + j) % names.length];
      if (global.gc) global.gc();
      times[name].push(passes[name]());
    }
  }
  return Object.fromEntries(names.map((name) => [name, Math.min(...times[name])]));
}

if (process.argv[2] === '--measure') {
  const [file, targetName, rounds, iolimit] = process.argv.slice(3);
  let result;
  try {
    result = measure(file, targetName, Number(rounds), iolimit);
  } catch (e) {
    result = { error: String(e && e.stack || e) };
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
  return;
}

const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 7);
const peakMegabytes = Number(process.env.VELMOOR_BENCH_PEAK_MB || 1000);
const mixes = [
  { name: 'artifact-heavy', megabytes: Number(process.env.VELMOOR_BENCH_ARTIFACT_MB || 128),
    make: generateArtifactHeavy },
  { name: 'message-heavy', megabytes: Number(process.env.VELMOOR_BENCH_MB || 200), make: generate,
    quietTarget: ' (target >= 8x)' },
];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-search-bench-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const build = process.env.VELMOOR_BENCH_BUILD || path.dirname(addon);
const iolimit = [path.join(build, 'stream_iolimit_bench'), path.join(build, 'bench', 'stream_iolimit_bench')]
  .find((f) => fs.existsSync(f));
if (!iolimit) {
  console.log(`I/O limit: stream_iolimit_bench not found in ${build} (configure with -DVELMOOR_BENCH=ON); ` +
    'its ratios are skipped');
}

const rate = (bytes, s) => `${(bytes / s / 1e6).toFixed(0).padStart(5)} MB/s`;
const pad = (text) => text.padEnd(40);

for (const mix of mixes) {
  const file = path.join(work, `${mix.name}.jsonl`);
  const { targetName, stats } = mix.make(file, mix.megabytes * 1e6);
  const size = fs.statSync(file).size;
  const share = (kind) => `${kind} ${(100 * (stats.bytes[kind] || 0) / size).toFixed(0)}%`;
  console.log(`${mix.name} stream: ${(size / 1e6).toFixed(0)} MB, ${stats.lines} lines (${stats.artifact} ` +
    `artifacts, ${stats.message} compiler messages, ${stats.script} build scripts, ${stats.text} text lines); ` +
    `bytes: ${['artifact', 'message', 'script', 'text'].map(share).join(', ')}`);

  const args = ['--expose-gc', __filename, '--measure', file, targetName, String(rounds)];
  if (iolimit) args.push(iolimit);
  const child = spawnSync(process.execPath, args,
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, VELMOOR_ADDON: addon } });
  if (child.status !== 0) throw new Error(`the timing child failed (status ${child.status}, ${child.signal})`);
  const t = JSON.parse(child.stdout);
  if (t.error) throw new Error(t.error);

  if (t.split) console.log(`  ${pad('read-and-split loop (C++, 8 KiB reads)')}${rate(size, t.split)}`);
  console.log(`  ${pad('plain JavaScript search')}${rate(size, t.plain)}`);
  for (const mode of ['quiet', 'verbose']) {
    let line = `  ${pad(`findArtifact, ${mode}`)}${rate(size, t[mode])}   ` +
      `${(t.plain / t[mode]).toFixed(1)}x the plain search${mode === 'quiet' ? mix.quietTarget || '' : ''}`;
    if (t.split) {
      line += `, ${(t.split / t[mode]).toFixed(2)} of read-and-split` + (mode === 'quiet' ? ' (target >= 0.5)' : '');
    }
    console.log(line);
  }
  // The same loops from C++, each the best of five passes in a row.
  if (iolimit) {
    const r = spawnSync(iolimit, [file, targetName], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`${iolimit} failed: ${r.stderr}`);
    const io = JSON.parse(r.stdout);
    if (!io.found) throw new Error(`${iolimit} did not find ${targetName}`);
    const of = (s) => (s ? (io.iolimit_s / s).toFixed(2) : '-');
    console.log(`  from C++ directly, of read-and-split: next_line ${of(io.next_line_s)}, ` +
      `find_artifact quiet ${of(io.find_artifact_s)}, verbose ${of(io.verbose_find_artifact_s)}`);
  }
  fs.rmSync(file);
}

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
