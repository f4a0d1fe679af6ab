'use strict';
// The build step on Windows, from the packed package: cargo.exe named
// without its extension, the .dll of a windows-gnu build picked from beside
// its import library, a copy over a destination that a running Node.js has
// loaded, and cargo's exit status. cargo is a replay of a real capture
// (tests/fixtures/cli/build.jsonl) in the form a windows-gnu build writes it,
// Windows paths and file names. Run under wine by scripts/windows.
//   VELMOOR_PACKAGE     the unpacked package
//   VELMOOR_ADDON       its win32-x64 module, which serves as the built .dll
//   VELMOOR_REPLAY_EXE  tests/windows/replay.c, built
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const pkg = process.env.VELMOOR_PACKAGE;
const { build } = require(path.join(pkg, 'lib', 'build.js'));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-windows-build-'));
process.on('exit', () => {
  // A loaded .dll stays until its process ends; the lane's prefix goes whole.
  try {
    fs.rmSync(work, { recursive: true, force: true });
  } catch {}
});

const target = path.join(work, 'target');
const debug = path.join(target, 'debug');
const dll = path.join(debug, 'hello_velmoor.dll');

// The capture with this machine's paths, and the files windows-gnu lists.
function windowsCapture() {
  const capture = fs.readFileSync(path.join(__dirname, '..', 'fixtures', 'cli', 'build.jsonl'), 'utf8');
  return capture.split('\n').filter(Boolean).map((line) => {
    const m = JSON.parse(line);
    if (m.reason !== 'compiler-artifact') return line;
    const win = (p) => path.join(target, path.relative('/tmp/velmoor-capture/target', p));
    m.manifest_path = path.join(work, 'Cargo.toml');
    m.target.src_path = path.join(work, 'src', 'lib.rs');
    if (m.target.crate_types.includes('cdylib')) {
      m.filenames = [dll, path.join(debug, 'libhello_velmoor.dll.a'), path.join(debug, 'libhello_velmoor.rlib')];
    } else {
      m.filenames = m.filenames.map((f) => `${win(f)}.exe`);
      if (m.executable !== null) m.executable = `${win(m.executable)}.exe`;
    }
    return JSON.stringify(m);
  }).join('\n') + '\n';
}

// A fresh build of the library: the module's own bytes (a real DLL) with
// random ones after them, so that every build differs.
function buildLibrary() {
  fs.mkdirSync(debug, { recursive: true });
  const bytes = Buffer.concat([fs.readFileSync(process.env.VELMOOR_ADDON), crypto.randomBytes(4096)]);
  fs.writeFileSync(dll, bytes);
  fs.writeFileSync(path.join(debug, 'libhello_velmoor.dll.a'), 'import library');
  fs.writeFileSync(path.join(debug, 'libhello_velmoor.rlib'), 'rlib');
  return bytes;
}

function cargo(status = 0) {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.copyFileSync(process.env.VELMOOR_REPLAY_EXE, path.join(bin, 'cargo.exe'));
  fs.writeFileSync(path.join(bin, 'cargo.stdout'), windowsCapture());
  fs.writeFileSync(path.join(bin, 'cargo.stderr'), '   Compiling hello-velmoor v0.1.0\n');
  fs.writeFileSync(path.join(bin, 'cargo.status'), String(status));
  return bin;
}

const asideFiles = (folder) => fs.readdirSync(folder).filter((f) => f.startsWith('.velmoor-old-'));

test('cargo, found on PATH as cargo.exe, builds a .dll that is copied, not its import library', async () => {
  const bin = cargo();
  const bytes = buildLibrary();
  const dest = path.join(work, 'first', 'index.node');
  const saved = process.env.PATH;
  process.env.PATH = `${bin};${saved}`;
  try {
    const result = await build({ command: 'cargo', args: ['build'], quiet: true,
      artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest }] });
    assert.deepStrictEqual(result.copies.map((c) => c.source), [dll]);
  } finally {
    process.env.PATH = saved;
  }
  assert.ok(fs.readFileSync(dest).equals(bytes));
  // cargo was recognised as cargo: it was asked for JSON messages.
  const argv = fs.readFileSync(path.join(bin, 'cargo.argv'), 'utf8').split('\n').slice(0, -1);
  assert.deepStrictEqual(argv, ['build', '--message-format=json-render-diagnostics']);
});

test('a destination that this Node.js has loaded is replaced, its old file moved aside and removed later', async () => {
  const bin = cargo();
  const folder = path.join(work, 'loaded');
  const dest = path.join(folder, 'index.node');
  fs.mkdirSync(folder);
  buildLibrary();
  await build({ command: path.join(bin, 'cargo.exe'), args: ['build'], quiet: true,
    artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest }] });
  // Loaded and used in a process of its own, which replaces it while it
  // holds it, then ends.
  const script = `
    const loaded = require(${JSON.stringify(dest)});
    if (typeof loaded.readline !== 'function') throw new Error('not the module');
    require(${JSON.stringify(path.join(pkg, 'lib', 'build.js'))}).build({
      command: ${JSON.stringify(path.join(bin, 'cargo.exe'))}, args: ['build'], quiet: true,
      artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest: ${JSON.stringify(dest)} }],
    }).then(() => process.stdout.write(require('fs').readFileSync(${JSON.stringify(dest)}).toString('hex').slice(-64)),
      (e) => { console.error(e); process.exitCode = 1; });`;
  const newer = buildLibrary();
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, newer.toString('hex').slice(-64));
  assert.match(r.stderr, /index\.node is in use, so the old file was moved aside to .*\.velmoor-old-[0-9a-f]+; it is removed by a later copy/);
  assert.strictEqual(asideFiles(folder).length, 1);
  assert.ok(fs.readFileSync(dest).equals(newer));
  // That process has gone; the next copy into the folder clears the way.
  const newest = buildLibrary();
  await build({ command: path.join(bin, 'cargo.exe'), args: ['build'], quiet: true,
    artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest }] });
  assert.deepStrictEqual(asideFiles(folder), []);
  assert.ok(fs.readFileSync(dest).equals(newest));
});

test("the command line ends with cargo's exit status", () => {
  const bin = cargo(101);
  buildLibrary();
  const dest = path.join(work, 'failed', 'index.node');
  const r = spawnSync(process.execPath, [path.join(pkg, 'bin', 'velmoor.js'), '-nc', dest, '--',
    path.join(bin, 'cargo.exe'), 'build'], { encoding: 'utf8', env: { ...process.env, npm_package_name: 'hello-velmoor' } });
  assert.strictEqual(r.status, 101, r.stderr);
  assert.match(r.stderr, /Compiling hello-velmoor/);
});

test('a real Rust addon, cross-built for windows-gnu, is copied from its own cargo stream and loads', {
  skip: !process.env.VELMOOR_WINDOWS_ADDON_STREAM ? "Debian's Rust for Windows could not be had" : false,
}, async () => {
  // cargo's messages of that build, replayed as a cargo.exe would write them.
  const bin = path.join(work, 'real');
  fs.mkdirSync(bin);
  fs.copyFileSync(process.env.VELMOOR_REPLAY_EXE, path.join(bin, 'cargo.exe'));
  fs.copyFileSync(process.env.VELMOOR_WINDOWS_ADDON_STREAM, path.join(bin, 'cargo.stdout'));
  const dest = path.join(work, 'real-app', 'index.node');
  const { copies } = await build({ command: path.join(bin, 'cargo.exe'), args: ['build'], quiet: true,
    artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest }] });
  assert.match(copies[0].source, /hello_velmoor\.dll$/);
  assert.strictEqual(require(dest).greet(), 'hello from Rust, built by cargo and put in place by velmoor');
});
