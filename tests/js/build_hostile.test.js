'use strict';
// The build step against careless and hostile input: text that arrives in
// odd pieces, files that are not what cargo's messages claim, paths that
// lead out of the target directory, signals while output is stuck, and the
// like. Stand-in commands wherever a real build cannot show the point.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const { findCargo, sharedLibrary } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'velmoor.js');

const CARGO = findCargo();
const noCargo = !CARGO && 'cargo is not installed';
const cargoPath = CARGO ? `${path.dirname(CARGO)}:${process.env.PATH}` : process.env.PATH;

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-hostile-'));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

let serial = 0;
function freshDir(name) {
  const dir = path.join(work, `${name}-${++serial}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function cli(args, { cwd = work, env = {}, input } = {}) {
  const result = spawnSync(process.execPath, [CLI, ...args], {
    cwd, input, timeout: 240000, maxBuffer: 64 << 20,
    stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
    env: { ...process.env, PATH: cargoPath, CARGO_TARGET_DIR: path.join(work, 'target'), ...env },
  });
  assert.strictEqual(result.error, undefined);
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr.toString() };
}

// A node program as the command: `body` runs with `out(text)` writing to
// its standard output at once and `pause(ms)` sleeping.
function nodeCommand(body) {
  return [process.execPath, '-e', `const fs = require('fs');
    const out = (t) => fs.writeSync(1, t);
    const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
    ${body}`];
}

describe('text lines pass byte for byte', () => {
  // Each case: the pieces the command writes, a pause after each; a piece
  // is a text, or [text, times] for a long one.
  const cases = [
    { name: 'a line written in small pieces', pieces: ['a', 'b', 'c\n', 'd', 'e\nf', '\n', 'last'] },
    { name: 'lines far longer than a read', pieces: [['x', 200000], '\n', ['y', 65535], '\n', ['z', 65536], '\n',
      ['w', 65537], '\n', ['v', 300001]] },
    { name: 'carriage returns and empty lines split around the feed', pieces: ['one\r', '\n', '\n', '\r\n\ttwo', '\n'] },
  ];
  for (const { name, pieces } of cases) {
    it(name, () => {
      const { stdout, status } = cli(['-q', '-ac', 'x', 'x.node', '--',
        ...nodeCommand(`for (const p of ${JSON.stringify(pieces)}) {
          out(typeof p === 'string' ? p : p[0].repeat(p[1]));
          pause(30);
        }`)]);
      assert.strictEqual(status, 1);
      const expected = Buffer.from(pieces.map((p) => (typeof p === 'string' ? p : p[0].repeat(p[1]))).join(''));
      assert.strictEqual(stdout.length, expected.length);
      assert.ok(stdout.equals(expected), 'the output differs from what the command wrote');
    });
  }

  it('a captured stream with long lines, read from a file', () => {
    const lines = [`${'x'.repeat(70000)}\n`, 'short\n', `${'y'.repeat(140000)}\n`, 'end'];
    const file = path.join(freshDir('capture'), 'build.jsonl');
    fs.writeFileSync(file, lines.join(''));
    const { stdout } = cli(['-q', '--file', file, '-ac', 'x', 'x.node']);
    assert.ok(stdout.equals(Buffer.from(lines.join(''))), 'the output differs from the file');
  });

  it('cargo run: a line the program ends after a pause stays one line', { skip: noCargo }, () => {
    const crate = freshDir('stepper');
    fs.mkdirSync(path.join(crate, 'src'));
    fs.writeFileSync(path.join(crate, 'Cargo.toml'),
      '[package]\nname = "stepper"\nversion = "0.1.0"\nedition = "2021"\n\n[workspace]\n');
    fs.writeFileSync(path.join(crate, 'src', 'main.rs'), `use std::io::Write;
fn main() {
    print!("step 1...");
    std::io::stdout().flush().unwrap();
    std::thread::sleep(std::time::Duration::from_millis(200));
    println!(" done");
    println!("step 2");
}
`);
    const { status, stdout, stderr } = cli(['-q', '-ab', 'stepper', 'bin/', '--', 'cargo', 'run'], { cwd: crate });
    assert.strictEqual(status, 0, stderr);
    assert.strictEqual(stdout.toString(), 'step 1... done\nstep 2\n');
  });
});

// An artifact message of the capture's example crate, with its crate types
// and files replaced.
const CAPTURED = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl'), 'utf8')
  .split('\n')[0]);
function artifactLine(crateTypes, filenames) {
  const message = JSON.parse(JSON.stringify(CAPTURED));
  message.target.crate_types = crateTypes;
  message.target.kind = crateTypes;
  message.filenames = filenames;
  return `${JSON.stringify(message)}\n`;
}

describe('a file is copied for a crate type only when it is that kind of file', () => {
  const cases = [
    { type: 'cdylib', content: Buffer.from('rust\0\0\0\x0ametadata'), why: "the crate's metadata, not a shared library" },
    { type: 'cdylib', content: '<!DOCTYPE html><html></html>', why: 'documentation, not a shared library' },
    { type: 'cdylib', content: '', why: 'an empty file, not a shared library' },
    { type: 'bin', content: sharedLibrary(), why: 'a shared library, not a program' },
    { type: 'staticlib', content: sharedLibrary(), why: 'a shared library, not a static archive' },
  ];
  for (const { type, content, why } of cases) {
    it(`${type}: ${why}`, () => {
      const dir = freshDir('kinds');
      const file = path.join(dir, 'built');
      fs.writeFileSync(file, content);
      fs.writeFileSync(path.join(dir, 'index.node'), 'the last good build');
      const { status, stderr } = cli(['-q', '-a', type, 'hello-velmoor', path.join(dir, 'index.node')],
        { input: artifactLine([type], [file]) });
      assert.deepStrictEqual([status, stderr], [1, `velmoor: the ${type} of crate hello-velmoor was not built in ` +
        `this build: cargo reported ${file}, ${why}\n`]);
      assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['built', 'index.node']);
      assert.strictEqual(fs.readFileSync(path.join(dir, 'index.node'), 'utf8'), 'the last good build');
    });
  }

  it('an earlier artifact with the right file still counts', () => {
    const dir = freshDir('kinds');
    const good = path.join(dir, 'good.so');
    fs.writeFileSync(good, sharedLibrary());
    fs.writeFileSync(path.join(dir, 'meta.rmeta'), 'rust\0\0\0\x0a');
    const { status } = cli(['-q', '-ac', 'hello-velmoor', path.join(dir, 'index.node')],
      { input: artifactLine(['cdylib'], [good]) + artifactLine(['cdylib'], [path.join(dir, 'meta.rmeta')]) });
    assert.strictEqual(status, 0);
    assert.ok(fs.readFileSync(path.join(dir, 'index.node')).equals(fs.readFileSync(good)));
  });

  it('cargo check builds no library: DEST stays, exit 1, and says why', { skip: noCargo }, () => {
    const crate = freshDir('checked');
    fs.mkdirSync(path.join(crate, 'src'));
    fs.writeFileSync(path.join(crate, 'Cargo.toml'), '[package]\nname = "checked"\nversion = "0.1.0"\n' +
      'edition = "2021"\n\n[lib]\ncrate-type = ["cdylib", "rlib"]\n\n[workspace]\n');
    fs.writeFileSync(path.join(crate, 'src', 'lib.rs'), 'pub fn answer() -> u32 { 42 }\n');
    fs.writeFileSync(path.join(crate, 'index.node'), 'the last good build');
    const { status, stdout, stderr } = cli(['-ac', 'checked', 'index.node', '-a', 'rlib', 'checked', 'lib.rlib',
      '--', 'cargo', 'check'], { cwd: crate });
    assert.strictEqual(status, 1, stderr);
    assert.strictEqual(stdout.toString(), '');
    const lines = stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
    const hint = '`cargo check` builds no libraries or programs, `cargo build` does';
    assert.strictEqual(lines.length, 2, stderr);
    assert.match(lines[0], new RegExp(`^velmoor: the cdylib of crate checked was not built in this build: cargo ` +
      `reported ${work}/target/debug/deps/libchecked-[0-9a-f]+\\.rmeta, the crate's metadata, not a shared library; ${hint}$`));
    assert.strictEqual(lines[1], `velmoor: the rlib of crate checked was not built in this build: cargo reported no ` +
      `file for it; ${hint}`);
    assert.deepStrictEqual(fs.readdirSync(crate).sort(), ['Cargo.lock', 'Cargo.toml', 'index.node', 'src']);
    assert.strictEqual(fs.readFileSync(path.join(crate, 'index.node'), 'utf8'), 'the last good build');
  });
});

// A cargo that answers the metadata query with `targetDirectory`.
function metadataCargo(targetDirectory) {
  const dir = freshDir('fake-cargo');
  fs.writeFileSync(path.join(dir, 'reply.json'), `${JSON.stringify({ packages: [], workspace_members: [],
    resolve: null, target_directory: targetDirectory, version: 1, workspace_root: '/ws', metadata: null })}\n`);
  fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\ncat '${dir}/reply.json'\n`, { mode: 0o755 });
  return path.join(dir, 'cargo');
}

describe('--mount: the translation', () => {
  // [reported, mount point, host target directory]
  const cases = [
    ['/mnt/target/debug/libx.so', '/mnt/target', '/host/target'],
    ['/mnt/target/debug/libx.so', '/mnt/target/', '/host/target/'],
    ['/mnt/target', '/mnt/target', '/host/target'],
    ['/home/u/lib.so', '/mnt/target', '/host/target'],
    ['/abs/x', 'target', '/host/target'],
    ['/mnt/./target//debug/x', '/mnt/target/.', '/host'],
    ['./debug/x', './', '/host'],
    ['debug/x', 'target', '/host'],
    ['a/b/x', 'a/c', '/host'],
    ['/a/b', '/a/../b', '/host'],
    ['debug/x', '/mnt/target', '/host'],
    // A Linux container's build for a Windows host.
    ['/target/x86_64-pc-windows-gnu/debug/x.dll', '/target', 'C:\\proj\\target'],
    ['/target/debug/x.dll', '/target', '\\\\srv\\share\\t\\'],
  ];
  it("gives the native module's answer for the same inputs", () => {
    const { translatePath } = require('../../lib/metadata');
    const velmoor = require('./helpers').load();
    const saved = process.env.CARGO;
    try {
      for (const [reported, mount, host] of cases) {
        process.env.CARGO = metadataCargo(host);
        let native;
        try {
          const reader = velmoor.createReader(mount, null, false);
          const { kernel } = velmoor.readline(reader, artifactLine(['cdylib'], [reported]).trim());
          native = velmoor.compilerArtifactFindFileByCrateType(kernel, 'cdylib');
        } catch {
          native = null;
        }
        assert.strictEqual(translatePath(reported, mount, host), native, `${reported} under ${mount}`);
      }
    } finally {
      if (saved === undefined) delete process.env.CARGO;
      else process.env.CARGO = saved;
    }
  });
});

describe('copies are confined', () => {
  // A host target directory behind the mount point /mnt/target, and a
  // secret beside it that a forged message tries to have copied.
  function setUp() {
    const top = freshDir('confined');
    const host = path.join(top, 'target');
    fs.mkdirSync(path.join(host, 'debug'), { recursive: true });
    const secret = path.join(top, 'secret.so');
    fs.writeFileSync(secret, sharedLibrary());
    fs.writeFileSync(path.join(top, 'index.node'), 'the last good build');
    return { top, host, secret, cargo: metadataCargo(host) };
  }
  const cases = [
    { name: '".." segments climb out', reported: '/mnt/target/debug/../../secret.so', setup: () => {},
      why: (s) => `leads to ${s.secret}, which lies outside the target directory ${s.host}` },
    { name: 'a symbolic link inside the target directory leads out', reported: '/mnt/target/debug/libx.so',
      setup: (s) => fs.symlinkSync('../../secret.so', path.join(s.host, 'debug', 'libx.so')),
      why: (s) => `leads to ${s.secret}, which lies outside the target directory ${s.host}` },
    { name: 'a linked folder inside the target directory leads out', reported: '/mnt/target/out/secret.so',
      setup: (s) => fs.symlinkSync(s.top, path.join(s.host, 'out')),
      why: (s) => `leads to ${s.secret}, which lies outside the target directory ${s.host}` },
  ];
  for (const { name, reported, setup, why } of cases) {
    it(`with --mount, refused when ${name}`, () => {
      const s = setUp();
      setup(s);
      const { status, stderr } = cli(['-q', '--mount', '/mnt/target', '-ac', 'hello-velmoor',
        path.join(s.top, 'index.node')], { input: artifactLine(['cdylib'], [reported]), env: { CARGO: s.cargo } });
      const file = reported.replace('/mnt/target', s.host);
      assert.deepStrictEqual([status, stderr], [1, `velmoor: refused to copy ${file}: it ${why(s)}\n`]);
      assert.strictEqual(fs.readFileSync(path.join(s.top, 'index.node'), 'utf8'), 'the last good build');
    });
  }

  it('with --mount, a file inside the target directory is copied', () => {
    const s = setUp();
    fs.copyFileSync(s.secret, path.join(s.host, 'debug', 'libx.so'));
    const { status, stderr } = cli(['-q', '--mount', '/mnt/target', '-ac', 'hello-velmoor',
      path.join(s.top, 'index.node')], { input: artifactLine(['cdylib'], ['/mnt/target/debug/libx.so']),
      env: { CARGO: s.cargo } });
    assert.deepStrictEqual([status, stderr], [0, '']);
    assert.ok(fs.readFileSync(path.join(s.top, 'index.node')).equals(fs.readFileSync(s.secret)));
  });

  const specials = [
    { name: 'a character device', file: () => '/dev/zero' },
    { name: 'a named pipe', file: () => {
      const fifo = path.join(freshDir('fifo'), 'libx.so');
      assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
      return fifo;
    } },
  ];
  for (const { name, file } of specials) {
    it(`everywhere, a source that is ${name} is refused without being read`, () => {
      const source = file();
      const dir = freshDir('special');
      const { status, stderr } = cli(['-q', '-ac', 'hello-velmoor', path.join(dir, 'index.node')],
        { input: artifactLine(['cdylib'], [source]) });
      assert.deepStrictEqual([status, stderr], [1, `velmoor: refused to copy ${source}: it is ${name}, not a ` +
        'regular file\n']);
      assert.deepStrictEqual(fs.readdirSync(dir), []);
    });
  }
});
