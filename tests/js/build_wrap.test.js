'use strict';
// velmoor as the build step: `velmoor ARTIFACT... -- COMMAND` runs the
// command itself. Real cargo builds of small crates made here, and stand-in
// commands where a build cannot show the point (signals, text lines, the
// arguments cargo is given).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const { findCargo, copyUnderWay, sharedLibrary } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'velmoor.js');
const FIXTURES = path.join(ROOT, 'tests', 'fixtures');
const { build } = require('../../lib/build');

const CARGO = findCargo();
const noCargo = !CARGO && 'cargo is not installed';
const cargoPath = CARGO ? `${path.dirname(CARGO)}:${process.env.PATH}` : process.env.PATH;

let work;
let target;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-wrap-'));
  // One target directory for every build here: each crate is compiled once.
  target = path.join(work, 'target');
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

let serial = 0;
function freshDir(name) {
  const dir = path.join(work, `${name}-${++serial}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// A package of its own; `lib` and `bin` are the sources of src/lib.rs and
// src/main.rs, `crateTypes` the library's crate types.
function makeCrate(name, { lib, bin, crateTypes = ['cdylib'] } = {}) {
  const dir = freshDir(name);
  fs.mkdirSync(path.join(dir, 'src'));
  let toml = `[package]\nname = "${name}"\nversion = "0.1.0"\nedition = "2021"\n\n[workspace]\n`;
  if (lib !== undefined) {
    toml += `\n[lib]\ncrate-type = [${crateTypes.map((t) => `"${t}"`).join(', ')}]\n`;
    fs.writeFileSync(path.join(dir, 'src', 'lib.rs'), lib);
  }
  if (bin !== undefined) fs.writeFileSync(path.join(dir, 'src', 'main.rs'), bin);
  fs.writeFileSync(path.join(dir, 'Cargo.toml'), toml);
  return dir;
}

// The velmoor command in `cwd`, as a child process.
function velmoor(args, { cwd = work, env = {}, input } = {}) {
  const result = spawnSync(process.execPath, [CLI, ...args], {
    cwd, input, encoding: 'utf8', timeout: 240000,
    stdio: input === undefined ? ['ignore', 'pipe', 'pipe'] : 'pipe',
    env: { ...process.env, PATH: cargoPath, CARGO_TARGET_DIR: target, ...env },
  });
  assert.strictEqual(result.error, undefined);
  return result;
}

// A stand-in command: a shell script in a folder of its own.
function script(name, body) {
  const dir = freshDir('bin');
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}

const WARNING_LIB = 'pub fn answer() -> u32 {\n    let unused = 1;\n    42\n}\n';

describe('running cargo', { skip: noCargo }, () => {
  it("shows cargo's warnings and copies the cdylib", () => {
    const crate = makeCrate('warn-addon', { lib: WARNING_LIB });
    const result = velmoor(['-ac', 'warn-addon', 'index.node', '--', 'cargo', 'build'], { cwd: crate });
    assert.strictEqual(result.status, 0, result.stderr);
    assert.strictEqual(result.stdout, '');
    assert.match(result.stderr, /warning: unused variable: `unused`/);
    const built = path.join(target, 'debug', 'libwarn_addon.so');
    assert.ok(result.stderr.includes(`velmoor: copied ${built} to index.node\n`), result.stderr);
    assert.ok(fs.readFileSync(path.join(crate, 'index.node')).equals(fs.readFileSync(built)));
  });

  it("a compile error gives cargo's status and error, and leaves DEST as it was", () => {
    const crate = makeCrate('broken-addon', { lib: 'pub fn answer() -> u32 { "forty-two" }\n' });
    fs.writeFileSync(path.join(crate, 'index.node'), 'the last good build');
    const result = velmoor(['-ac', 'broken-addon', 'index.node', '--', 'cargo', 'build'], { cwd: crate });
    assert.strictEqual(result.status, 101);
    assert.match(result.stderr, /error\[E0308\]: mismatched types/);
    assert.ok(result.stderr.endsWith('velmoor: cargo build --message-format=json-render-diagnostics exited with ' +
      'status 101\n'), result.stderr);
    assert.deepStrictEqual(fs.readdirSync(crate).sort(), ['Cargo.lock', 'Cargo.toml', 'index.node', 'src']);
    assert.strictEqual(fs.readFileSync(path.join(crate, 'index.node'), 'utf8'), 'the last good build');
  });

  it('a crate that was never built gives 1 and is named', () => {
    const crate = makeCrate('lonely-addon', { lib: WARNING_LIB });
    const result = velmoor(['-q', '-ac', 'warn-addon', 'a.node', '-nd', 'b.so', '--', 'cargo', 'build'],
      { cwd: crate, env: { npm_package_name: 'lonely-addon' } });
    assert.strictEqual(result.status, 1);
    const mine = result.stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
    assert.deepStrictEqual(mine, ['velmoor: no compiler artifact for crate warn-addon in the message stream',
      'velmoor: crate lonely-addon has no file of crate type dylib']);
    assert.deepStrictEqual(fs.readdirSync(crate).sort(), ['Cargo.lock', 'Cargo.toml', 'src']);
  });

  it('npm run build -- --release reaches cargo', () => {
    const crate = makeCrate('npm-addon', { lib: WARNING_LIB });
    const bin = freshDir('velmoor-bin');
    fs.writeFileSync(path.join(bin, 'velmoor'), `#!/bin/sh\nexec '${process.execPath}' '${CLI}' "$@"\n`,
      { mode: 0o755 });
    fs.writeFileSync(path.join(crate, 'package.json'), JSON.stringify({
      name: '@acme/npm-addon', version: '1.0.0', private: true,
      scripts: { build: 'velmoor -nc index.node -- cargo build' },
    }));
    const result = spawnSync('npm', ['run', 'build', '--', '--release'], {
      cwd: crate, encoding: 'utf8', timeout: 240000,
      env: { ...process.env, PATH: `${bin}:${cargoPath}`, CARGO_TARGET_DIR: target },
    });
    assert.strictEqual(result.status, 0, result.stderr);
    const built = path.join(target, 'release', 'libnpm_addon.so');
    assert.ok(result.stderr.includes(`velmoor: copied ${built} to index.node`), result.stderr);
    assert.ok(fs.readFileSync(path.join(crate, 'index.node')).equals(fs.readFileSync(built)));
  });

  // A library and a binary of one name. Cargo reports them in either order,
  // and --all-targets adds test harnesses that list the library's types.
  for (const extra of [[], ['--all-targets']]) {
    it(`two artifacts of one name in one run: the library and the binary${extra.length ? ', with --all-targets' : ''}`, () => {
      const crate = makeCrate('twin-addon', {
        lib: 'pub fn answer() -> u32 { 42 }\n#[cfg(test)]\nmod tests { #[test] fn answers() { assert_eq!(super::answer(), 42); } }\n',
        bin: 'fn main() { println!("{}", twin_addon::answer()); }\n',
        crateTypes: ['cdylib', 'rlib'],
      });
      const result = velmoor(['-nc', 'index.node', '-nb', 'bin/', '--', 'cargo', 'build', ...extra],
        { cwd: crate, env: { npm_package_name: 'twin-addon' } });
      assert.strictEqual(result.status, 0, result.stderr);
      assert.ok(fs.readFileSync(path.join(crate, 'index.node')).equals(
        fs.readFileSync(path.join(target, 'debug', 'libtwin_addon.so'))));
      assert.ok(fs.readFileSync(path.join(crate, 'bin', 'twin-addon')).equals(
        fs.readFileSync(path.join(target, 'debug', 'twin-addon'))));
    });
  }

  it('a no-op build leaves DEST as it is; a rebuild, a DEST changed by hand and a profile switch copy', () => {
    const crate = makeCrate('noop-addon', { lib: WARNING_LIB });
    const dest = path.join(crate, 'index.node');
    const debug = path.join(target, 'debug', 'libnoop_addon.so');
    const release = path.join(target, 'release', 'libnoop_addon.so');
    const stamp = () => {
      const s = fs.statSync(dest, { bigint: true });
      return `${s.ino}@${s.mtimeNs}`;
    };
    // Each step: what it does before the build, cargo's extra arguments, and
    // the file that the build must copy (null: DEST must stay as it was).
    const steps = [
      ['first build', () => {}, [], debug],
      ['no-op', () => {}, [], null],
      ['no-op, quiet', () => {}, ['-q'], null],
      ['DEST rewritten by hand, same size', () => fs.writeFileSync(dest, Buffer.alloc(fs.statSync(dest).size)), [], debug],
      ['DEST cut short, its time put back', () => {
        const { atime, mtime } = fs.statSync(dest);
        fs.truncateSync(dest, 100);
        fs.utimesSync(dest, atime, mtime);
      }, [], debug],
      ['release build', () => {}, ['--release'], release],
      ['debug build again, nothing rebuilt', () => {}, [], debug],
      ['source changed', () => fs.writeFileSync(path.join(crate, 'src', 'lib.rs'), 'pub fn answer() -> u32 { 7 }\n'), [], debug],
    ];
    for (const [what, change, extra, copied] of steps) {
      change();
      const before = fs.existsSync(dest) ? stamp() : null;
      const quiet = extra[0] === '-q';
      const args = ['-ac', 'noop-addon', 'index.node', '--', 'cargo', 'build', ...extra.filter((a) => a !== '-q')];
      const result = velmoor(quiet ? ['-q', ...args] : args, { cwd: crate });
      assert.strictEqual(result.status, 0, `${what}: ${result.stderr}`);
      const said = result.stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
      if (copied === null) {
        assert.strictEqual(stamp(), before, `${what}: DEST was rewritten`);
        assert.deepStrictEqual(said, quiet ? [] : [`velmoor: index.node is up to date with ${debug}`], what);
      } else {
        assert.notStrictEqual(stamp(), before, `${what}: DEST was not replaced`);
        assert.deepStrictEqual(said, [`velmoor: copied ${copied} to index.node`], what);
        assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(copied)), what);
      }
    }
  });

  it('replaces a .node that a running process has loaded; that process keeps working', async () => {
    const source = fs.readFileSync(path.join(ROOT, 'examples', 'hello-velmoor', 'src', 'lib.rs'), 'utf8');
    const crate = makeCrate('swap-addon', { lib: source.replace(/GREETING: &str = ".*"/, 'GREETING: &str = "first"') });
    const dest = path.join(crate, 'index.node');
    assert.strictEqual(velmoor(['-ac', 'swap-addon', dest, '--', 'cargo', 'build'], { cwd: crate }).status, 0);
    const first = fs.statSync(dest).ino;

    // Loads the addon, then calls it again whenever a line arrives.
    const running = spawn(process.execPath, ['-e', `
      const addon = require(${JSON.stringify(dest)});
      console.log(addon.greet());
      require('readline').createInterface({ input: process.stdin }).on('line', () => console.log(addon.greet()));`],
    { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    let wake = () => {};
    running.stdout.on('data', (d) => {
      lines.push(...String(d).split('\n').filter(Boolean));
      wake();
    });
    const nextLine = (n) => new Promise((resolve) => {
      wake = () => lines.length >= n && resolve(lines[n - 1]);
      wake();
    });
    assert.strictEqual(await nextLine(1), 'first');

    fs.writeFileSync(path.join(crate, 'src', 'lib.rs'),
      source.replace(/GREETING: &str = ".*"/, 'GREETING: &str = "second"'));
    assert.strictEqual(velmoor(['-ac', 'swap-addon', dest, '--', 'cargo', 'build'], { cwd: crate }).status, 0);
    assert.notStrictEqual(fs.statSync(dest).ino, first, 'a new file, not the old one rewritten');
    running.stdin.write('again\n');
    assert.strictEqual(await nextLine(2), 'first');
    running.stdin.end();
    await new Promise((resolve) => running.on('close', resolve));
    const fresh = spawnSync(process.execPath, ['-p', `require(${JSON.stringify(dest)}).greet()`], { encoding: 'utf8' });
    assert.strictEqual(fresh.stdout, 'second\n');
  });
});

// cargo inside a mount namespace, as in a container: its target directory is
// a bind mount that exists only inside, so the messages carry paths that
// mean nothing outside. --mount (and mountPoint) must bring them back to the
// host folder behind the mount.
describe('a build in a container', { skip: noCargo }, () => {
  const unshareWorks = spawnSync('unshare', ['-m', 'true']).status === 0;

  function containerBuild(name) {
    const crate = makeCrate(name, { lib: WARNING_LIB });
    const host = freshDir('host-target');
    const inside = freshDir('container-target');
    const args = ['-m', 'sh', '-c', 'mount --bind "$1" "$2" && CARGO_TARGET_DIR="$2" exec cargo build ' +
      '--message-format=json-render-diagnostics', 'sh', host, inside];
    return { crate, host, inside, args };
  }

  it('--mount gives the file cargo built, at its host path', (t) => {
    if (!unshareWorks) return t.skip('unshare -m is not permitted here');
    const { crate, host, inside, args } = containerBuild('boxed-addon');
    const result = velmoor(['--mount', inside, '-ac', 'boxed-addon', 'index.node', '--', 'unshare', ...args],
      { cwd: crate, env: { CARGO_TARGET_DIR: host } });
    assert.strictEqual(result.status, 0, result.stderr);
    const built = path.join(host, 'debug', 'libboxed_addon.so');
    assert.ok(result.stderr.includes(`velmoor: copied ${built} to index.node\n`), result.stderr);
    assert.ok(fs.readFileSync(path.join(crate, 'index.node')).equals(fs.readFileSync(built)));
    assert.deepStrictEqual(fs.readdirSync(inside), [], 'the mount was only inside');
  });

  it('build() with a mount point resolves to the host path', (t) => {
    if (!unshareWorks) return t.skip('unshare -m is not permitted here');
    const { crate, host, inside, args } = containerBuild('boxed-api');
    // The translation asks cargo metadata in the process's own folder and
    // environment, so the API runs in a process of its own.
    const script = `require(${JSON.stringify(path.join(ROOT, 'lib', 'build.js'))}).build({ command: 'unshare', ` +
      `args: ${JSON.stringify(args)}, mountPoint: ${JSON.stringify(inside)}, ` +
      "artifacts: [{ type: 'cdylib', crate: 'boxed-api', dest: null }] })" +
      '.then((r) => console.log(JSON.stringify(r)), (e) => { console.error(e.message); process.exit(9); });';
    const result = spawnSync(process.execPath, ['-e', script], { cwd: crate, encoding: 'utf8', timeout: 240000,
      env: { ...process.env, PATH: cargoPath, CARGO_TARGET_DIR: host } });
    assert.strictEqual(result.status, 0, result.stderr);
    const built = path.join(host, 'debug', 'libboxed_api.so');
    assert.deepStrictEqual(JSON.parse(result.stdout),
      { copies: [{ type: 'cdylib', crate: 'boxed-api', source: built, dest: null }] });
    assert.ok(fs.statSync(built).size > 0);
  });
});

describe('the command', () => {
  it('text lines of its standard output reach velmoor\'s, its messages do not', () => {
    const capture = path.join(FIXTURES, 'cli', 'build.jsonl');
    const cmd = script('noisy', `printf 'before the build\\n'; cat '${capture}'; printf '\\tindented\\r\\n\\nlast, no line feed'`);
    const result = velmoor(['-q', '-ac', 'no-such-crate', 'x.node', '--', cmd]);
    assert.strictEqual(result.status, 1);
    assert.strictEqual(result.stdout, 'before the build\n\tindented\r\n\nlast, no line feed');
  });

  it('runs with its arguments as given, never through a shell', () => {
    const out = path.join(freshDir('args'), 'argv');
    const cmd = script('record', `for a in "$@"; do printf '%s\\n' "$a"; done > '${out}'`);
    const args = ['$(touch pwned)', '; rm -rf /', 'a b', '*', ''];
    const result = velmoor(['-q', '-ac', 'x', 'x.node', '--', cmd, ...args]);
    assert.strictEqual(result.status, 1);
    assert.deepStrictEqual(fs.readFileSync(out, 'utf8').split('\n').slice(0, -1), args);
    assert.ok(!fs.existsSync(path.join(work, 'pwned')));
  });

  // A cargo that records how it was called: velmoor adds the message format
  // only where cargo itself reads it, and only when none was chosen.
  const formats = [
    [['build'], ['build', '--message-format=json-render-diagnostics']],
    [['build', '--release'], ['build', '--release', '--message-format=json-render-diagnostics']],
    [['run', '--', '--message-format=x'], ['run', '--message-format=json-render-diagnostics', '--', '--message-format=x']],
    [['build', '--message-format=json-diagnostic-short'], ['build', '--message-format=json-diagnostic-short']],
    [['build', '--message-format', 'json'], ['build', '--message-format', 'json']],
  ];
  for (const [given, passed] of formats) {
    it(`cargo ${given.join(' ')} runs as cargo ${passed.join(' ')}`, () => {
      const dir = freshDir('fake-cargo');
      const cargo = path.join(dir, 'cargo');
      fs.writeFileSync(cargo, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${dir}/argv'\n`, { mode: 0o755 });
      const result = velmoor(['-q', '-ac', 'x', 'x.node', '--', 'cargo', ...given], { env: { PATH: `${dir}:${process.env.PATH}` } });
      assert.strictEqual(result.status, 1);
      assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'argv'), 'utf8').split('\n').slice(0, -1), passed);
    });
  }

  it('shows the diagnostics itself when the chosen format leaves them in the messages', () => {
    const dir = freshDir('fake-cargo');
    const messages = path.join(FIXTURES, 'messages', 'failing-build-errors.jsonl');
    fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\ncat '${messages}'\nexit 101\n`, { mode: 0o755 });
    const expected = fs.readFileSync(messages, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((m) => m.reason === 'compiler-message').map((m) => m.message.rendered);
    assert.ok(expected.length > 0);
    const result = velmoor(['-q', '-ac', 'x', 'x.node', '--', 'cargo', 'build', '--message-format=json'],
      { env: { PATH: `${dir}:${process.env.PATH}` } });
    assert.strictEqual(result.status, 101);
    assert.strictEqual(result.stderr, `${expected.join('')}velmoor: cargo build --message-format=json exited with status 101\n`);
  });

  it('says once that a format without JSON messages cannot show artifacts', () => {
    const cmd = script('cargo', 'exit 0');
    const result = velmoor(['-q', '-ac', 'x', 'x.node', '--', cmd, 'build', '--message-format=short']);
    assert.strictEqual(result.status, 1);
    assert.deepStrictEqual(result.stderr.split('\n'), [
      'velmoor: with --message-format=short cargo writes no JSON messages, so no artifact can be found; leave ' +
        '--message-format out, or use json-render-diagnostics',
      'velmoor: no compiler artifact for crate x in the message stream', '']);
  });

  const unstartable = [
    { command: 'velmoor-no-such-command', message: 'cannot run velmoor-no-such-command: not found on PATH; add its ' +
      'folder to PATH or give its full path after --' },
    { command: 'cargo', path: '/nonexistent', message: 'cannot run cargo: not found on PATH; install Rust (rustup ' +
      'puts cargo in ~/.cargo/bin), add its folder to PATH, or give its full path after --' },
    { command: FIXTURES, message: `cannot run ${FIXTURES}: EACCES: permission denied` },
  ];
  for (const { command, path: searched, message } of unstartable) {
    it(`exits 127 with one line when ${path.basename(command)} cannot be started`, () => {
      const result = velmoor(['-ac', 'x', 'x.node', '--', command], { env: searched ? { PATH: searched } : {} });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [127, '', `velmoor: ${message}\n`]);
    });
  }

  it('exits with the command\'s status, or 128+N when signal N ended it', () => {
    for (const [body, status, line] of [['exit 7', 7, 'exited with status 7'],
      ['kill -TERM $$', 143, 'was ended by SIGTERM']]) {
      const cmd = script('ends', body);
      const result = velmoor(['-ac', 'x', 'x.node', '--', cmd]);
      assert.deepStrictEqual([result.status, result.stderr], [status, `velmoor: ${cmd} ${line}\n`]);
    }
  });

  it('passes SIGINT on to the command, removes the unfinished copy and exits 130', async () => {
    // The command reports an artifact with a large file, so that a copy is
    // under way when the signal comes, then waits for the signal.
    const dir = freshDir('interrupt');
    const big = path.join(dir, 'libbig.so');
    fs.writeFileSync(big, sharedLibrary());
    fs.truncateSync(big, 2 ** 31);
    const line = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8').split('\n')[0]
      .split('/tmp/velmoor-capture/target/debug/libhello_velmoor.so').join(big);
    fs.writeFileSync(path.join(dir, 'message.jsonl'), `${line}\n`);
    const marker = path.join(dir, 'got-sigint');
    const cmd = script('waits', `trap 'touch ${marker}; trap - INT; kill -INT $$' INT\ncat '${dir}/message.jsonl'\n` +
      'while :; do sleep 0.05; done');
    const out = path.join(dir, 'out');
    fs.mkdirSync(out);
    fs.writeFileSync(path.join(out, 'index.node'), 'the old build');
    const child = spawn(process.execPath, [CLI, '-ac', 'hello-velmoor', path.join(out, 'index.node'), '--', cmd],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
    await copyUnderWay(out);
    child.kill('SIGINT');
    assert.deepStrictEqual(await exited, { status: 130, signal: null });
    assert.ok(fs.existsSync(marker), 'the command never saw SIGINT');
    assert.deepStrictEqual(fs.readdirSync(out), ['index.node']);
    assert.strictEqual(fs.readFileSync(path.join(out, 'index.node'), 'utf8'), 'the old build');
    assert.strictEqual(stderr, '');
  });

  it('with standard output closed, still copies, drops the text and exits 3 quietly', async () => {
    const { target: t, so } = fakeTarget();
    const capture = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8')
      .split('/tmp/velmoor-capture/target').join(t);
    const file = path.join(t, 'capture.jsonl');
    fs.writeFileSync(file, capture);
    const cmd = script('chatty', `i=0; while [ $i -lt 2000 ]; do echo "text line $i"; i=$((i+1)); done; cat '${file}'`);
    const dest = path.join(t, 'index.node');
    const child = spawn(process.execPath, [CLI, '-q', '-ac', 'hello-velmoor', dest, '--', cmd],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.destroy();
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const [status] = await new Promise((resolve) => child.on('close', (...r) => resolve(r)));
    assert.deepStrictEqual([status, stderr], [3, '']);
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(so)));
  });
});

// A target directory with the example's cdylib in it, where the capture
// says it is once its prefix is replaced.
function fakeTarget() {
  const t = freshDir('target');
  fs.mkdirSync(path.join(t, 'debug'));
  const so = path.join(t, 'debug', 'libhello_velmoor.so');
  fs.writeFileSync(so, sharedLibrary(), { mode: 0o755 });
  return { target: t, so };
}

describe('mistakes get one clear line', () => {
  const capture = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8');

  it('--mount without a cargo on this machine', () => {
    const result = velmoor(['--mount', '/mnt/target', '-ac', 'hello-velmoor', 'x.node'],
      { input: capture, env: { PATH: path.dirname(process.execPath) } });
    assert.deepStrictEqual([result.status, result.stderr], [3, 'velmoor: --mount /mnt/target translates paths with ' +
      '`cargo metadata` on this machine, but cargo is not on PATH; install cargo here, or set CARGO to its path\n']);
  });

  it('--mount that is not where the build saw its target directory', () => {
    const host = freshDir('host-target');
    const dir = freshDir('fake-cargo');
    const reply = JSON.stringify({ packages: [], workspace_members: [], resolve: null, target_directory: host,
      version: 1, workspace_root: '/ws', metadata: null });
    fs.writeFileSync(path.join(dir, 'cargo'), `#!/bin/sh\nprintf '%s\\n' '${reply}'\n`, { mode: 0o755 });
    const result = velmoor(['--mount', '/tmp/velmoor-capture/target/debug', '-ac', 'hello-velmoor', 'x.node'],
      { input: capture, env: { PATH: `${dir}:${process.env.PATH}` } });
    assert.deepStrictEqual([result.status, result.stderr], [3, `velmoor: the cdylib of hello-velmoor should be at ` +
      `${host}/libhello_velmoor.so (cargo reported /tmp/velmoor-capture/target/debug/libhello_velmoor.so), but ` +
      'nothing is there; --mount must be the target directory as the build saw it (/tmp/velmoor-capture/target/debug)\n']);
  });

  it('--mount outside a workspace that cargo can read', () => {
    const dir = freshDir('fake-cargo');
    fs.writeFileSync(path.join(dir, 'cargo'), '#!/bin/sh\necho "warning: something"; echo "error: could not find Cargo.toml in /ws or any parent directory" >&2\nexit 101\n', { mode: 0o755 });
    const result = velmoor(['--mount', '/tmp/velmoor-capture/target', '-ac', 'hello-velmoor', 'x.node'],
      { input: capture, env: { PATH: `${dir}:${process.env.PATH}` } });
    assert.deepStrictEqual([result.status, result.stderr], [3, 'velmoor: --mount /tmp/velmoor-capture/target: ' +
      `\`cargo metadata\` failed for the folder ${work}: error: could not find Cargo.toml in /ws or any parent ` +
      'directory; run velmoor in the workspace, or point --manifest-path at its Cargo.toml\n']);
  });
});

describe('the JavaScript API', () => {
  it('resolves to what was copied, one entry per request', async () => {
    const { target: t, so } = fakeTarget();
    const capture = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8')
      .split('/tmp/velmoor-capture/target').join(t);
    const cmd = script('replay', `cat <<'EOF'\n${capture}EOF`);
    const dest = path.join(t, 'out', 'index.node');
    const result = await build({ command: cmd, artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest },
      { type: 'rlib', crate: 'hello_velmoor', dest: null }], quiet: true });
    assert.deepStrictEqual(result, { copies: [
      { type: 'cdylib', crate: 'hello-velmoor', source: so, dest },
      { type: 'rlib', crate: 'hello_velmoor', source: path.join(t, 'debug', 'libhello_velmoor.rlib'), dest: null },
    ] });
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(so)));
  });

  const rejections = [
    [{ command: 'sh', args: ['-c', 'exit 4'], artifacts: [] }, { code: 'VELMOOR_COMMAND_FAILED', status: 4, exitCode: 4 }],
    [{ command: 'velmoor-no-such-command', artifacts: [] }, { code: 'VELMOOR_COMMAND_NOT_FOUND', exitCode: 127 }],
    [{ command: 'true', artifacts: [{ type: 'cdylib', crate: 'x', dest: null }] },
      { code: 'VELMOOR_NOT_BUILT', exitCode: 1, missing: ['no compiler artifact for crate x in the message stream'] }],
    [{ command: 'true', file: 'x', artifacts: [] }, { code: 'VELMOOR_INVALID_OPTIONS', message: 'give either command or file, not both' }],
    [{ command: 'true', artifacts: [{ type: 'cdylib', crate: '', dest: null }] },
      { code: 'VELMOOR_INVALID_OPTIONS', message: 'artifacts[0].crate must be a non-empty string' }],
    [{ file: '/nonexistent/build.jsonl', artifacts: [] }, { code: 'VELMOOR_INPUT_FAILED', exitCode: 3 }],
  ];
  for (const [options, expected] of rejections) {
    it(`rejects with ${expected.code}${expected.message ? ` (${expected.message})` : ''}`, async () => {
      await assert.rejects(build(options), (err) => {
        assert.ok(err instanceof Error);
        for (const [key, value] of Object.entries(expected)) assert.deepStrictEqual(err[key], value, key);
        return true;
      });
    });
  }

  it('is an ES module too', async () => {
    const esm = await import(require('url').pathToFileURL(path.join(ROOT, 'lib', 'build.mjs')));
    assert.strictEqual(esm.build, build);
    assert.strictEqual(esm.default.build, build);
  });
});
