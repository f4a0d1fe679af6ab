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
const { spawn, spawnSync } = require('child_process');

const { CLI, findCargo, sharedLibrary } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');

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

// The velmoor command, or `program` with `args` when one is given.
function cli(args, { cwd = work, env = {}, input } = {}, program = null) {
  const result = spawnSync(program || process.execPath, program ? args : [CLI, ...args], {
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

// velmoor as a child process of the test, its standard error collected;
// `line` resolves once a line of standard error matches.
function startCli(args, { env = {}, stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const child = spawn(process.execPath, [CLI, ...args], { stdio, env: { ...process.env, ...env } });
  let stderr = '';
  const watchers = [];
  child.stderr.on('data', (d) => {
    stderr += d;
    for (const w of watchers) if (w.pattern.test(stderr)) w.resolve();
  });
  const ended = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal, stderr })));
  const line = (pattern) => new Promise((resolve) => {
    watchers.push({ pattern, resolve });
    if (pattern.test(stderr)) resolve();
  });
  return { child, ended, line };
}

// Resolves once process `pid` is gone (reaped); the test's time limit
// catches one that never goes.
async function gone(pid) {
  for (;;) {
    try {
      process.kill(pid, 0);
    } catch {
      return true;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until `file` has content, and gives it.
async function readWhenThere(file) {
  for (;;) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (text.endsWith('\n')) return text.trim();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe('signals and ends are honoured', { timeout: 60000 }, () => {
  it('SIGTERM ends velmoor and the command while nobody reads its standard output', async () => {
    const dir = freshDir('stuck');
    const pidFile = path.join(dir, 'pid');
    const { child, ended } = startCli(['-q', '-ac', 'x', 'x.node', '--', 'sh', '-c',
      `echo $$ > '${pidFile}'; exec yes 'text nobody reads'`]);
    const pid = Number(await readWhenThere(pidFile));
    // velmoor's own standard output (a pipe the test never reads) fills up
    // long before this.
    await new Promise((resolve) => setTimeout(resolve, 500));
    child.kill('SIGTERM');
    const { status, signal } = await ended;
    child.stdout.destroy();
    assert.ok(status === 143 || signal === 'SIGTERM', `${status} ${signal}`);
    assert.ok(await gone(pid));
  });

  it('SIGTERM reaches a cargo that was started before velmoor read its own code, and velmoor ends by it', async () => {
    // A build line of the usual shape: its cargo starts first, and the run
    // takes it over.
    const dir = freshDir('early-cargo');
    const told = path.join(dir, 'told');
    fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\ntrap 'echo TERM > "${told}"; exit 0' TERM\n` +
      `echo $$ > '${dir}/pid'\nwhile :; do sleep 0.01; done\n`, { mode: 0o755 });
    const { child, ended } = startCli(['-q', '-ac', 'x', 'x.node', '--', 'cargo', 'build'],
      { env: { PATH: `${dir}${path.delimiter}${process.env.PATH}` } });
    const pid = Number(await readWhenThere(path.join(dir, 'pid')));
    child.kill('SIGTERM');
    const { status, signal } = await ended;
    assert.ok(status === 143 || signal === 'SIGTERM', `${status} ${signal}`);
    assert.strictEqual(await readWhenThere(told), 'TERM');
    assert.ok(await gone(pid));
  });

  it('a cargo started early for a DEST of another kind is ended, and the line runs once the usual way', async () => {
    // A DEST that is a symbolic link: the run follows it, which the early
    // start does not wait to find out.
    const dir = freshDir('linked-dest');
    const built = path.join(dir, 'libx.so');
    fs.writeFileSync(built, sharedLibrary());
    fs.writeFileSync(path.join(dir, 'line'), artifactLine(['cdylib'], [built]));
    const log = path.join(dir, 'log');
    fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\nsleep 0.2\ncat '${dir}/line'\necho done >> '${log}'\n`,
      { mode: 0o755 });
    const real = path.join(dir, 'real.node');
    fs.writeFileSync(real, 'the last good build');
    fs.symlinkSync(real, path.join(dir, 'index.node'));
    const { status, stderr } = cli(['-q', '-ac', 'hello-velmoor', path.join(dir, 'index.node'), '--', 'cargo', 'build'],
      { env: { PATH: `${dir}${path.delimiter}${process.env.PATH}` } });
    assert.deepStrictEqual([status, stderr], [0, '']);
    assert.ok(fs.readFileSync(real).equals(fs.readFileSync(built)), 'the link was not followed');
    // An early cargo left running would end after velmoor.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.strictEqual(fs.readFileSync(log, 'utf8'), 'done\n', 'cargo ran more than once to its end');
  });

  it('the metadata query behind --mount says what it waits for, and a signal ends it', async () => {
    const dir = freshDir('slow-cargo');
    fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\necho $$ > '${dir}/pid'\nexec sleep 600\n`, { mode: 0o755 });
    const { child, ended, line } = startCli(['--mount', '/mnt/target', '-ac', 'hello-velmoor', 'x.node'],
      { env: { CARGO: path.join(dir, 'cargo') }, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.end(artifactLine(['cdylib'], ['/mnt/target/debug/libx.so']));
    await line(/velmoor: waiting for `\S+ metadata`, which --mount needs to find the host's target directory\n/);
    const pid = Number(await readWhenThere(path.join(dir, 'pid')));
    child.kill('SIGTERM');
    assert.strictEqual((await ended).signal, 'SIGTERM');
    assert.ok(await gone(pid));
  });

  it('the metadata query is given up after its time limit, with a clear error', () => {
    const dir = freshDir('slow-cargo');
    fs.writeFileSync(path.join(dir, 'cargo'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
    const { status, stderr } = cli(['--mount', '/mnt/target', '-ac', 'hello-velmoor', 'x.node'],
      { env: { CARGO: path.join(dir, 'cargo'), VELMOOR_METADATA_TIMEOUT: '2' },
        input: artifactLine(['cdylib'], ['/mnt/target/debug/libx.so']) });
    assert.strictEqual(status, 3);
    assert.ok(stderr.endsWith(`velmoor: --mount /mnt/target: \`${dir}/cargo metadata\` failed for the folder ${work}: ` +
      'no answer within 2 s; check that cargo can read the workspace here (a network fetch or a lock held by ' +
      'another cargo can stall it)\n'), stderr);
  });

  it('one metadata query per run, however many artifacts and requests', () => {
    const dir = freshDir('counting-cargo');
    const host = freshDir('host-target');
    fs.mkdirSync(path.join(host, 'debug'));
    fs.writeFileSync(path.join(host, 'debug', 'libx.so'), sharedLibrary());
    const reply = JSON.stringify({ packages: [], workspace_members: [], resolve: null, target_directory: host,
      version: 1, workspace_root: '/ws', metadata: null });
    fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\necho >> '${dir}/calls'\nprintf '%s\\n' '${reply}'\n`,
      { mode: 0o755 });
    const line = artifactLine(['cdylib', 'rlib'], ['/mnt/target/debug/libx.so', '/mnt/target/debug/libx.rlib']);
    const out = freshDir('out');
    const { status, stderr } = cli(['-q', '--mount', '/mnt/target', '-ac', 'hello-velmoor', `${out}/a.node`,
      '-ac', 'hello-velmoor', `${out}/b.node`], { env: { CARGO: path.join(dir, 'cargo') }, input: line + line });
    assert.deepStrictEqual([status, stderr], [0, '']);
    assert.strictEqual(fs.readFileSync(path.join(dir, 'calls'), 'utf8'), '\n');
  });

  it('stops reading soon after the command exits, when a background process holds its output', async () => {
    const dir = freshDir('daemon');
    const { child, ended } = startCli(['-q', '-ac', 'x', 'x.node', '--', 'sh', '-c',
      `sleep 600 2>/dev/null & echo $! > '${dir}/pid'; echo early`]);
    let stdout = '';
    child.stdout.on('data', (d) => { stdout += d; });
    const pid = Number(await readWhenThere(path.join(dir, 'pid')));
    try {
      const { status, stderr } = await ended;
      assert.strictEqual(stdout, 'early\n');
      assert.strictEqual(status, 1);
      assert.match(stderr, /^velmoor: sh -c .* exited, but its standard output is still open \(a process it started in the background holds it\); stopped reading it 1 s after the exit\n/);
    } finally {
      process.kill(pid);
    }
  });
});

describe('many artifacts for one request', () => {
  it('a copy that a later artifact makes stale before it starts is skipped', () => {
    const dir = freshDir('many');
    const files = [0, 1].map((i) => {
      const file = path.join(dir, `lib${i}.so`);
      fs.writeFileSync(file, sharedLibrary());
      return file;
    });
    const stream = Array.from({ length: 2000 }, (_, i) => artifactLine(['cdylib'], [files[i % 2]])).join('');
    const input = path.join(dir, 'build.jsonl');
    fs.writeFileSync(input, stream);
    const { status, stderr } = cli(['--file', input, '-ac', 'hello-velmoor', path.join(dir, 'index.node')]);
    assert.strictEqual(status, 0, stderr);
    // The lines of one read are taken at once: at most a copy per read.
    const copies = stderr.split('\n').filter((line) => line.startsWith('velmoor: copied ')).length;
    assert.ok(copies <= Math.ceil(stream.length / 65536) + 1, `${copies} copies`);
    assert.ok(fs.readFileSync(path.join(dir, 'index.node')).equals(fs.readFileSync(files[1])), 'the last one wins');
  });
});

describe('every failure is told, with its real cause', () => {
  it('a failed copy is told before the failed command', () => {
    const dir = freshDir('both');
    const so = path.join(dir, 'lib.so');
    fs.writeFileSync(so, sharedLibrary());
    const dest = path.join(dir, 'plain', 'index.node');
    const messages = path.join(dir, 'build.jsonl');
    fs.writeFileSync(messages, artifactLine(['cdylib'], [so]));
    // The command puts a file where DEST's folder would be made.
    const { status, stderr } = cli(['-q', '-ac', 'hello-velmoor', dest, '--', 'sh', '-c',
      `touch '${dir}/plain'; cat '${messages}'; exit 2`]);
    assert.deepStrictEqual([status, stderr.split('\n').slice(0, 1), stderr.split('\n').length], [2,
      [`velmoor: cannot copy to ${dest}: ENOTDIR: not a directory`], 3]);
    assert.match(stderr, /\nvelmoor: sh -c .* exited with status 2\n$/);
  });

  it('a folder that a read-only file system cannot take says so', (t) => {
    if (spawnSync('unshare', ['-m', 'true']).status !== 0) return t.skip('unshare -m is not permitted here');
    const dir = freshDir('read-only');
    const so = path.join(work, `ro-${serial}.so`);
    fs.writeFileSync(so, sharedLibrary());
    const dest = path.join(dir, 'sub', 'index.node');
    const { status, stderr } = cli(['-m', 'sh', '-c', 'mount -t tmpfs -o ro none "$1" && shift && exec "$@"', 'sh',
      dir, process.execPath, CLI, '-q', '-ac', 'hello-velmoor', dest],
    { input: artifactLine(['cdylib'], [so]) }, 'unshare');
    assert.deepStrictEqual([status, stderr], [3, `velmoor: cannot create the folder ${path.dirname(dest)} for ` +
      `${dest}: EROFS: read-only file system\n`]);
  });
});

describe('requests that would race for one file', () => {
  const cases = [
    { args: ['-ac', 'a', 'x.node', '-ac', 'b', 'x.node'], clash: 'the cdylib of a and the cdylib of b would both be ' +
      'copied to x.node' },
    { args: ['-ac', 'a', 'out/x.node', '-ab', 'a', './out/../out/x.node'], clash: 'the cdylib of a and the bin of a ' +
      'would both be copied to ./out/../out/x.node' },
    { args: ['-ac', 'a', 'out/', '-ac', 'b', 'out/', '-ac', 'c', 'y.node'], clash: null },
  ];
  for (const { args, clash } of cases) {
    it(`${args.join(' ')}: ${clash === null ? 'taken' : 'refused before anything runs'}`, () => {
      const marker = path.join(freshDir('race'), 'ran');
      const { status, stderr } = cli(['-q', ...args, '--', 'touch', marker]);
      if (clash === null) {
        assert.strictEqual(status, 1, stderr);
        assert.ok(fs.existsSync(marker));
        return;
      }
      assert.deepStrictEqual([status, stderr], [2, `velmoor: ${clash}, and whichever copy ends last would win; give ` +
        'each its own destination (see velmoor --help)\n']);
      assert.ok(!fs.existsSync(marker), 'the command ran');
    });
  }

  it('build() refuses them too', async () => {
    await assert.rejects(require('../../lib/build').build({ command: 'true', artifacts: [
      { type: 'cdylib', crate: 'a', dest: path.join(work, 'same.node') },
      { type: 'cdylib', crate: 'b', dest: path.join(work, 'same.node') }] }), { code: 'VELMOOR_INVALID_OPTIONS' });
  });
});

describe('a DEST that is not UTF-8', () => {
  it('is refused, while a real U+FFFD in a name is taken', () => {
    const dir = freshDir('encoding');
    const run = (dest) => spawnSync('sh', ['-c', `exec "$0" "$1" -q -ac x "$(printf "$2")" -- true`, process.execPath,
      CLI, dest], { cwd: dir, encoding: 'utf8' });
    const bad = run('real\\376/');
    assert.deepStrictEqual([bad.status, bad.stderr], [2, 'velmoor: "real\uFFFD/" is not valid UTF-8, and Node.js ' +
      'would read it as another name; rename the file or folder, or give a path in UTF-8 (see velmoor --help)\n']);
    const good = run('real\\357\\277\\275/');
    assert.strictEqual(good.status, 1, good.stderr);
    assert.doesNotMatch(good.stderr, /UTF-8/);
  });
});

describe('a standard output closed from the start', () => {
  it('drops the text, copies, exits 0, as the help says', () => {
    const dir = freshDir('closed');
    const so = path.join(dir, 'lib.so');
    fs.writeFileSync(so, sharedLibrary());
    const messages = path.join(dir, 'build.jsonl');
    fs.writeFileSync(messages, `some text\n${artifactLine(['cdylib'], [so])}`);
    const result = spawnSync('sh', ['-c', 'exec "$0" "$1" -q -ac hello-velmoor "$2" -- cat "$3" >&-', process.execPath,
      CLI, path.join(dir, 'index.node'), messages], { encoding: 'utf8' });
    assert.deepStrictEqual([result.status, result.stderr], [0, '']);
    assert.ok(fs.readFileSync(path.join(dir, 'index.node')).equals(fs.readFileSync(so)));
    const help = cli(['--help']).stdout.toString().replace(/\s+/g, ' ');
    assert.match(help, /a standard output closed from the start, >&-, is \/dev\/null to Node\.js: text lines are dropped and that alone is no failure/);
  });
});

describe('a line longer than any string', () => {
  it('is one bad line, passed on as text, and the artifact after it is still found', () => {
    const dir = freshDir('long');
    const so = path.join(dir, 'lib.so');
    fs.writeFileSync(so, sharedLibrary());
    const messages = path.join(dir, 'build.jsonl');
    fs.writeFileSync(messages, artifactLine(['cdylib'], [so]));
    const size = require('buffer').constants.MAX_STRING_LENGTH + 1000;
    const out = fs.openSync(path.join(dir, 'stdout'), 'w');
    const result = spawnSync(process.execPath, [CLI, '-q', '-ac', 'hello-velmoor', path.join(dir, 'index.node'), '--',
      'sh', '-c', `head -c ${size} /dev/zero | tr '\\0' x; echo; echo after; cat '${messages}'`],
    { stdio: ['ignore', out, 'pipe'], encoding: 'utf8', timeout: 120000 });
    fs.closeSync(out);
    assert.deepStrictEqual([result.status, result.stderr], [0, `velmoor: a line longer than ` +
      `${require('buffer').constants.MAX_STRING_LENGTH} bytes, the longest text Node.js can hold, is passed on as ` +
      'text, not read as a message\n']);
    assert.strictEqual(fs.statSync(path.join(dir, 'stdout')).size, size + 1 + 'after\n'.length);
    assert.ok(fs.readFileSync(path.join(dir, 'index.node')).equals(fs.readFileSync(so)));
    fs.rmSync(path.join(dir, 'stdout'));
  });
});

describe('a hostile target directory from cargo metadata', () => {
  const configured = "check CARGO_TARGET_DIR and build.target-dir in cargo's configuration";
  const cases = [
    { name: 'a NUL byte', dir: '/host/tar\0get', shown: '"/host/tar\\u0000get"',
      what: 'which no path can be (it holds a NUL byte)', advice: configured },
    { name: 'line feeds', dir: '/host/\n\nno-such-target', shown: '"/host/\\n\\nno-such-target"',
      what: 'which does not exist', advice: 'the build in the container must write to a folder mounted from it' },
    { name: '50 MB', dir: `/${'d'.repeat(50e6)}`, shown: `"/${'d'.repeat(239)}"... (50000001 characters)`,
      what: 'which is longer than a path can be (50000001 characters)', advice: configured },
    { name: 'a relative path', dir: 'target', shown: 'target', what: 'which is not an absolute path', advice: configured },
  ];
  for (const { name, dir, shown, what, advice } of cases) {
    it(`${name}: one short line, quoted, with advice that fits`, () => {
      const cargo = metadataCargo(dir);
      const { status, stderr } = cli(['-q', '--mount', '/mnt/target', '-ac', 'hello-velmoor', 'x.node'],
        { env: { CARGO: cargo }, input: artifactLine(['cdylib'], ['/mnt/target/debug/libx.so']) });
      assert.deepStrictEqual([status, stderr], [3, `velmoor: --mount /mnt/target: \`cargo metadata\` reports the ` +
        `host's target directory as ${shown}, ${what}; ${advice}\n`]);
    });
  }
});

describe('temporary files of earlier runs', () => {
  // What a run's temporary files are named by, as lib/copy.js names them.
  const crypto = require('crypto');
  const token = crypto.createHash('sha256').update(fs.readFileSync('/proc/sys/kernel/random/boot_id', 'latin1'))
    .update(fs.readlinkSync('/proc/self/ns/pid')).digest('hex').slice(0, 8);
  const startOf = (pid) => {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  };

  it('are removed when their owner is provably dead, and never packed', () => {
    const dir = freshDir('litter');
    const dead = spawnSync('sh', ['-c', 'echo $$']).stdout.toString().trim();
    const names = {
      dead: `.velmoor-${dead}-12345-${token}-00000001.swp`,
      reused: `.velmoor-${process.pid}-1-${token}-00000002.swp`,
      live: `.velmoor-${process.pid}-${startOf(process.pid)}-${token}-00000003.swp`,
      elsewhere: `.velmoor-${dead}-12345-0badc0de-00000004.swp`,
      old: '.velmoor-0a1b2c3d',
    };
    for (const name of Object.values(names)) fs.writeFileSync(path.join(dir, name), 'a part of a file');
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'litter', version: '1.0.0' }));
    const so = path.join(work, `litter-${serial}.so`);
    fs.writeFileSync(so, sharedLibrary());
    const { status, stderr } = cli(['-q', '-ac', 'hello-velmoor', path.join(dir, 'index.node')],
      { input: artifactLine(['cdylib'], [so]) });
    assert.deepStrictEqual([status, stderr], [0, '']);
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), [names.live, names.old, names.elsewhere, 'index.node',
      'package.json'].sort());

    const packed = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: dir, encoding: 'utf8' });
    assert.strictEqual(packed.status, 0, packed.stderr);
    const files = JSON.parse(packed.stdout)[0].files.map((f) => f.path);
    assert.deepStrictEqual(files.filter((f) => f.startsWith('.velmoor-') && f.endsWith('.swp')), []);
  });
});
