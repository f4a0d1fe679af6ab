'use strict';
// fromStdin, fromFile and findArtifact in real node processes: a cargo
// capture on standard input, a non-blocking standard input fed in pieces,
// files that grow, a directory, descriptor 2 closed or broken, and the
// descriptors of collected streams.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { osErrorText, INTERNAL_PREFIX } = require('./helpers');

const windows = process.platform === 'win32';

const addon = process.env.VELMOOR_ADDON || path.join(__dirname, '..', '..', 'build', 'velmoor.node');
const v = require(addon);
const fixtures = path.join(__dirname, '..', 'fixtures', 'streams');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-stream-js-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function artifactLine(name, packageId = 'pkg 0.1.0') {
  return JSON.stringify({
    reason: 'compiler-artifact', package_id: packageId, manifest_path: '/w/Cargo.toml',
    target: { kind: ['cdylib'], crate_types: ['cdylib'], name, src_path: '/w/src/lib.rs', edition: '2021',
      doc: true, doctest: true, test: true },
    profile: { opt_level: '0', debuginfo: 2, debug_assertions: true, overflow_checks: true, test: false },
    features: [], filenames: [`/w/target/debug/lib${name}-${packageId.replace(/\W/g, '')}.so`],
    executable: null, fresh: false,
  });
}
const finishedLine = JSON.stringify({ reason: 'build-finished', success: true });

// A node child that loads the module and runs `body`; `v` is the module in it.
function childArgs(body) {
  return ['-e', `const v = require(${JSON.stringify(addon)});\n${body}`];
}
const printFound = `
  const found = v.findArtifact(stream, 'my-crate');
  process.stdout.write(found === null ? 'null' : v.findFileByCrateType(found, 'cdylib'));`;

test('a cargo capture piped into node gives the artifact and the transcript', () => {
  for (const [capture, transcript] of [
    ['workspace-build-with-prose.txt', 'workspace-build-with-prose.transcript'],
    ['failed-build.jsonl', 'failed-build.transcript'],
  ]) {
    for (const verbose of [true, false]) {
      const r = spawnSync(process.execPath,
        childArgs(`const stream = v.fromStdin(null, null, ${verbose});${printFound}`),
        { input: fs.readFileSync(path.join(fixtures, capture)), encoding: 'utf8' });
      assert.strictEqual(r.status, 0, r.stderr);
      assert.match(r.stdout, /\/target\/debug\/libmy_crate\.so$/);
      const expected = verbose ? fs.readFileSync(path.join(fixtures, transcript), 'utf8') : '';
      assert.deepStrictEqual(r.stderr.split('\n'), expected.split('\n'), `${capture}, verbose ${verbose}`);
    }
  }
});

test('a non-blocking stdin fed in pieces: the search pauses, and a split line arrives whole', {
  skip: windows && 'Node.js leaves a pipe on standard input blocking on Windows',
}, async () => {
  // Touching process.stdin makes node put descriptor 0 in non-blocking
  // mode; it reads nothing until asked to.
  const child = spawn(process.execPath,
    childArgs(`void process.stdin; const stream = v.fromStdin(null, null, true);
      require('fs').writeSync(1, 'searching\\n');${printFound}`),
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  // The pieces are timed from the moment the search starts, however long
  // the child took to get there (a sanitized node starts slowly).
  const searching = new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      if (stdout.startsWith('searching\n')) resolve();
    });
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const line = `${artifactLine('my_crate')}\n`;
  const half = line.length >> 1;
  await searching;
  await new Promise((resolve) => setTimeout(resolve, 300));
  child.stdin.write(line.slice(0, half));
  await new Promise((resolve) => setTimeout(resolve, 350));
  child.stdin.end(`${line.slice(half)}${finishedLine}\n`);
  const status = await new Promise((resolve) => child.on('close', resolve));

  assert.strictEqual(status, 0, stderr);
  assert.strictEqual(stdout, 'searching\n/w/target/debug/libmy_crate-pkg010.so');
  const lines = stderr.split('\n');
  const wouldBlock = '[velmoor] metadata read error: resource temporarily unavailable';
  const waits = lines.filter((l) => l === wouldBlock);
  // About one per 100 ms of waiting; a search that did not pause would write thousands.
  assert.ok(waits.length >= 3 && waits.length <= 40, `${waits.length} would-block lines`);
  // A wait ends as soon as bytes arrive, so one can also fall after the last
  // line, before the writer has closed its end.
  assert.deepStrictEqual(lines.filter((l) => l !== wouldBlock), [
    '[velmoor] found artifact for my_crate',
    '[velmoor] build finished (succeeded)',
    '[velmoor] no more artifacts',
    '',
  ]);
});

test('a file that grows between two searches yields only its new lines', () => {
  const file = path.join(work, 'growing.jsonl');
  fs.writeFileSync(file, `${artifactLine('other')}\n`);
  const stream = v.fromFile(file, null, null, false);
  assert.strictEqual(v.findArtifact(stream, 'my-crate'), null);
  assert.strictEqual(v.findArtifact(stream, 'my-crate'), null);
  fs.appendFileSync(file, `${artifactLine('my-crate', 'second')}\n${artifactLine('my_crate', 'third')}\n`);
  const found = v.findArtifact(stream, 'my_crate');
  assert.notStrictEqual(found, null);
  assert.strictEqual(v.findFileByCrateType(found, 'cdylib'), '/w/target/debug/libmy-crate-second.so');
  assert.strictEqual(v.findArtifact(stream, 'my_crate'), null);
});

test('a directory as the file: one read error line, then the search ends', () => {
  if (windows) {
    // Windows opens no folder as a file.
    assert.throws(() => v.fromFile(work, null, null, true), (e) => osErrorText('', 0, 5, 'PermissionDenied').test(e.message));
    return;
  }
  const r = spawnSync(process.execPath,
    childArgs(`const stream = v.fromFile(${JSON.stringify(work)}, null, null, true);${printFound}`),
    { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, 'null');
  assert.strictEqual(r.stderr,
    '[velmoor] metadata read error: Is a directory (os error 21)\n[velmoor] no artifacts\n');
});

test('opening a message file that cannot be opened throws with the error', () => {
  const missing = path.join(work, 'missing');
  const head = `${INTERNAL_PREFIX}: failed to open message file \`${missing}\`: `;
  assert.throws(() => v.fromFile(missing, null, null, false), (e) => e.constructor === Error &&
    e.message.startsWith(head) && osErrorText('No such file or directory', 2, 2, 'NotFound').test(e.message.slice(head.length)));
  assert.throws(() => v.fromFile('a\0b', null, null, false), {
    constructor: Error,
    message: `${INTERNAL_PREFIX}: failed to open message file \`a\\0b\`: ` +
      'file name contained an unexpected NUL byte (kind InvalidInput)',
  });
});

test('with descriptor 2 closed the progress lines are dropped and the search succeeds', () => {
  const file = path.join(work, 'closed-stderr.jsonl');
  fs.writeFileSync(file, `${artifactLine('my_crate')}\n${finishedLine}\n`);
  // Node reopens a descriptor 2 that is closed at its start, so the child
  // closes it itself.
  const body = `require('fs').closeSync(2);
    const stream = v.fromFile(${JSON.stringify(file)}, null, null, true);${printFound}`;
  const r = spawnSync(process.execPath, childArgs(body), { encoding: 'utf8' });
  assert.strictEqual(r.status, 0);
  assert.strictEqual(r.stdout, '/w/target/debug/libmy_crate-pkg010.so');
});

test('with descriptor 2 a pipe whose reader has gone the search throws the write error', {
  skip: windows && "closing descriptor 2 leaves Windows' standard error handle open",
}, async () => {
  const file = path.join(work, 'broken-stderr.jsonl');
  fs.writeFileSync(file, `${artifactLine('a')}\n${artifactLine('my_crate')}\n`);
  // The child waits for a byte on stdin, so that the reader is gone before
  // the first progress line is written.
  const child = spawn(process.execPath, childArgs(`
    const fs = require('fs');
    fs.readSync(0, Buffer.alloc(1));
    const stream = v.fromFile(${JSON.stringify(file)}, null, null, true);
    try { v.findArtifact(stream, 'my-crate'); process.stdout.write('no error'); }
    catch (e) { process.stdout.write(e.message); }
    // The failed line was consumed; the next search goes on from there.
    fs.closeSync(2);
    const found = v.findArtifact(stream, 'my-crate');
    process.stdout.write(found === null ? '|null' : '|' + v.findFileByCrateType(found, 'cdylib'));`),
  { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.destroy();
  let stdout = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stdin.end('x');
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.strictEqual(status, 0);
  const [message, after] = stdout.split('|');
  assert.strictEqual(message, `${INTERNAL_PREFIX}: failed printing to stderr: Broken pipe (os error 32)`);
  assert.strictEqual(after, '/w/target/debug/libmy_crate-pkg010.so');
});

test('collected file streams close their descriptors', () => {
  const file = path.join(work, 'many.jsonl');
  fs.writeFileSync(file, `${artifactLine('my_crate')}\n`);
  // In a child run with --expose-gc, whatever flags this runner was given.
  const r = spawnSync(process.execPath, ['--expose-gc', ...childArgs(`
    const fs = require('fs');
    const count = () => fs.readdirSync('/proc/self/fd').length;
    (async () => {
      const before = count();
      (() => {
        for (let i = 0; i < 300; i++) {
          const stream = v.fromFile(${JSON.stringify(file)}, '/mnt', null, i % 2 === 0);
          if (i % 3 === 0) v.findArtifact(stream, 'my-crate');
        }
      })();
      const opened = count();
      let after = opened;
      for (let round = 0; round < 50 && after > before; round++) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
        after = count();
      }
      process.stdout.write(JSON.stringify({ before, opened, after }));
    })();`)], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  const { before, opened, after } = JSON.parse(r.stdout);
  assert.ok(opened > before, 'no stream was open before the collection');
  assert.strictEqual(after, before);
});
