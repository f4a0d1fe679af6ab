'use strict';
// A mutation fuzzer for the build step's header reader (lib/binary.js):
//   node fuzz/binary_reader_fuzz.js WORK_DIR SECONDS [EXTRA_SEED...]
// Seeds are the built files of tests/fixtures/binary (and any file named
// after the seconds). Each round changes one of them (bytes flipped, header
// fields set to extremes, cut short, pieces spliced from another) and reads
// it. Any exception other than BinaryFormatError, one read that takes longer
// than HANG_MS, or memory past RSS_LIMIT_MB fails the run and leaves the
// input in WORK_DIR/crashes/.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Worker, isMainThread, workerData } = require('worker_threads');

const HANG_MS = 10000;
const RSS_LIMIT_MB = 2048;
const HEAP_LIMIT_MB = 512;

// ------------------------------------------------------------------ the fuzzing thread

function fuzz({ work, seconds, extra, status }) {
  const { readBinary, BinaryFormatError } = require('../lib/binary');
  const { unpackBinaries } = require('../tests/js/binary_fixtures');
  const seedDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-fuzz-seeds-'));
  const seeds = [...Object.values(unpackBinaries(seedDir)), ...extra].map((f) => fs.readFileSync(f));
  fs.rmSync(seedDir, { recursive: true, force: true });
  const input = path.join(work, 'input');
  const clock = new Float64Array(status);

  // Small seeded generator: a failing round can be told by its number.
  let state = (Date.now() ^ 0x9e3779b9) >>> 0;
  const next = () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
  const below = (n) => (n <= 0 ? 0 : next() % n);
  const EXTREMES = [0, 1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff];
  const ARCHES = [undefined, 'x64', 'arm64', 'ia32', 'arm'];

  // Most header fields live in the first few hundred bytes and at the end
  // (ELF section headers); offsets are drawn mostly from there.
  const offsetIn = (buf) => {
    const r = below(4);
    if (r === 0 && buf.length > 512) return buf.length - 1 - below(512);
    if (r <= 1) return below(Math.min(buf.length, 1024));
    return below(buf.length);
  };
  const mutate = (buf) => {
    switch (below(7)) {
      case 0: { // flip bits
        for (let i = below(4) + 1; i > 0 && buf.length; i--) buf[offsetIn(buf)] ^= 1 << below(8);
        return buf;
      }
      case 1: case 2: { // a 2, 4 or 8-byte field set to an extreme, either byte order
        const width = [2, 4, 8][below(3)];
        if (buf.length < width) return buf;
        const at = Math.min(offsetIn(buf) & ~(width > 2 ? 3 : 1), buf.length - width);
        const v = below(3) === 0 ? below(buf.length * 2 + 1) : EXTREMES[below(EXTREMES.length)];
        if (width === 8) {
          const big = below(2) ? BigInt(v) : 0xffffffffffffffffn - BigInt(below(16));
          if (below(2)) buf.writeBigUInt64LE(big, at); else buf.writeBigUInt64BE(big, at);
        } else if (width === 4) {
          if (below(2)) buf.writeUInt32LE(v >>> 0, at); else buf.writeUInt32BE(v >>> 0, at);
        } else if (below(2)) buf.writeUInt16LE(v & 0xffff, at); else buf.writeUInt16BE(v & 0xffff, at);
        return buf;
      }
      case 3: // cut short
        return buf.subarray(0, below(buf.length + 1));
      case 4: { // a piece of another seed written over this one
        const other = seeds[below(seeds.length)];
        const length = below(Math.min(256, other.length)) + 1;
        const from = below(other.length - length + 1);
        const at = below(Math.max(1, buf.length - length + 1));
        other.copy(buf, at, from, from + length);
        return buf;
      }
      case 5: { // bytes taken out or repeated, which moves every offset after them
        const at = below(buf.length);
        const length = below(64) + 1;
        if (below(2)) return Buffer.concat([buf.subarray(0, at), buf.subarray(Math.min(buf.length, at + length))]);
        return Buffer.concat([buf.subarray(0, at + length), buf.subarray(at)]);
      }
      default: { // a byte set to one of its own neighbours' values
        if (buf.length > 1) buf[offsetIn(buf)] = buf[below(buf.length)];
        return buf;
      }
    }
  };

  const end = Date.now() + seconds * 1000;
  let rounds = 0;
  let read = 0;
  while (Date.now() < end) {
    let buf = Buffer.from(seeds[below(seeds.length)]);
    for (let i = below(4) + 1; i > 0; i--) buf = mutate(buf);
    fs.writeFileSync(input, buf);
    clock[0] = Date.now();
    try {
      // Read through a cache half the time, twice: the second read must
      // give what the first did.
      const options = { arch: ARCHES[below(ARCHES.length)], cache: below(2) ? new Map() : undefined };
      let first;
      try {
        first = readBinary(input, options);
      } catch (err) {
        first = err;
      }
      if (options.cache !== undefined) {
        let again;
        try {
          again = readBinary(input, options);
        } catch (err) {
          again = err;
        }
        if (first instanceof Error ? !(again instanceof Error && again.message === first.message) : again !== first) {
          throw new Error(`round ${rounds}: a second read through the cache gave another result`);
        }
      }
      if (first instanceof Error) throw first;
      read++;
    } catch (err) {
      if (!(err instanceof BinaryFormatError)) {
        const saved = path.join(work, 'crashes', `exception-${rounds}`);
        fs.copyFileSync(input, saved);
        throw new Error(`round ${rounds}: ${err && err.stack}\ninput: ${saved}`);
      }
      if (!err.message.startsWith(`${input}: `)) throw new Error(`round ${rounds}: message without the file: ${err.message}`);
    }
    clock[0] = 0;
    rounds++;
  }
  return { rounds, read };
}

// ------------------------------------------------------------------ the watch

function watch() {
  const [work, secondsText, ...extra] = process.argv.slice(2);
  if (!work || !(Number(secondsText) > 0)) {
    console.error('usage: node fuzz/binary_reader_fuzz.js WORK_DIR SECONDS [EXTRA_SEED...]');
    process.exit(2);
  }
  fs.mkdirSync(path.join(work, 'crashes'), { recursive: true });
  const status = new SharedArrayBuffer(8);
  const clock = new Float64Array(status);
  const worker = new Worker(__filename, {
    workerData: { work, seconds: Number(secondsText), extra: extra.filter((f) => fs.existsSync(f)), status },
    resourceLimits: { maxOldGenerationSizeMb: HEAP_LIMIT_MB },
  });
  const fail = (why) => {
    const saved = path.join(work, 'crashes', `${why.split(/[^a-z]/)[0]}-${Date.now()}`);
    try { fs.copyFileSync(path.join(work, 'input'), saved); } catch { /* no input written yet */ }
    console.error(`binary_reader_fuzz: ${why}\ninput: ${saved}`);
    process.exit(1);
  };
  const timer = setInterval(() => {
    const started = clock[0];
    if (started && Date.now() - started > HANG_MS) fail(`hang: one read took more than ${HANG_MS} ms`);
    const rss = process.memoryUsage().rss / (1 << 20);
    if (rss > RSS_LIMIT_MB) fail(`memory: ${Math.round(rss)} MB resident, more than ${RSS_LIMIT_MB}`);
  }, 200);
  worker.on('message', ({ rounds, read }) => {
    console.log(`binary_reader_fuzz: ${rounds} inputs, ${read} read as binaries, the rest refused; no fault`);
  });
  worker.on('error', (err) => fail(err && err.code === 'ERR_WORKER_OUT_OF_MEMORY'
    ? `memory: the fuzzing thread ran out of its ${HEAP_LIMIT_MB} MB heap` : `exception ${err && err.stack}`));
  worker.on('exit', (code) => {
    clearInterval(timer);
    if (code !== 0) fail(`exit: the fuzzing thread stopped with ${code}`);
  });
}

if (isMainThread) {
  watch();
} else {
  require('worker_threads').parentPort.postMessage(fuzz(workerData));
}
