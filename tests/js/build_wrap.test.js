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

const { CLI, findCargo, copyUnderWay, sharedLibrary, openDescriptors } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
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
// src/main.rs, `crateTypes` the library's crate types, `libName` its own
// name when it has one. In `workspace` it is a member, not a workspace.
function makeCrate(name, { lib, bin, crateTypes = ['cdylib'], libName, workspace } = {}) {
  const dir = workspace === undefined ? freshDir(name) : path.join(workspace, name);
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  let toml = `[package]\nname = "${name}"\nversion = "0.1.0"\nedition = "2021"\n`;
  if (workspace === undefined) toml += '\n[workspace]\n';
  if (lib !== undefined) {
    toml += `\n[lib]\ncrate-type = [${crateTypes.map((t) => `"${t}"`).join(', ')}]\n`;
    if (libName !== undefined) toml += `name = "${libName}"\n`;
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
// A Node.js addon (the example's) for the builds whose cdylib becomes a
// .node file, which must be one.
const ADDON = fs.readFileSync(path.join(ROOT, 'examples', 'hello-velmoor', 'src', 'lib.rs'), 'utf8');
const WARNING_ADDON = `${ADDON}\n${WARNING_LIB}`;

describe('running cargo', { skip: noCargo }, () => {
  it("shows cargo's warnings and copies the cdylib", () => {
    const crate = makeCrate('warn-addon', { lib: WARNING_ADDON });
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
    assert.deepStrictEqual(mine, ['velmoor: no compiler artifact for crate warn-addon in the message stream, so no ' +
      'cdylib of it; crates built: lonely_addon', 'velmoor: crate lonely-addon has no file of crate type dylib, only of cdylib']);
    assert.deepStrictEqual(fs.readdirSync(crate).sort(), ['Cargo.lock', 'Cargo.toml', 'src']);
  });

  // Behind another program cargo is not given the message format: the run
  // sees no JSON at all and says how to ask for it, naming that program.
  const wrapped = [
    [['sh', '-c', 'cargo build'], "sh -c 'cargo build' wrote no JSON message at all: cargo was not asked for JSON; sh " +
      "runs cargo, so give --message-format=json-render-diagnostics there: sh -c 'cargo build " +
      "--message-format=json-render-diagnostics'"],
    [['rustup', 'run', 'stable', 'cargo', 'build'], 'rustup run stable cargo build wrote no JSON message at all: cargo ' +
      'was not asked for JSON; rustup runs cargo, so give --message-format=json-render-diagnostics there: rustup run ' +
      'stable cargo build --message-format=json-render-diagnostics'],
    [['env', 'cargo', 'build'], 'env cargo build wrote no JSON message at all: cargo was not asked for JSON; env runs ' +
      'cargo, so give --message-format=json-render-diagnostics there: env cargo build ' +
      '--message-format=json-render-diagnostics'],
  ];
  for (const [command, advice] of wrapped) {
    it(`${command.join(' ')} is told that cargo was not asked for JSON`, (t) => {
      if (command[0] === 'rustup' && spawnSync('rustup', ['run', 'stable', 'cargo', '--version'], { env: { ...process.env, PATH: cargoPath } }).status !== 0) {
        return t.skip('no stable toolchain through rustup');
      }
      const crate = makeCrate('wrapped-addon', { lib: WARNING_LIB });
      const result = velmoor(['-q', '-nc', 'index.node', '--', ...command],
        { cwd: crate, env: { npm_package_name: 'wrapped-addon' } });
      assert.strictEqual(result.status, 1, result.stderr);
      const mine = result.stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
      assert.deepStrictEqual(mine, ['velmoor: no compiler artifact for crate wrapped-addon in the message stream, so ' +
        'no cdylib of it; no crate was built', `velmoor: ${advice}`]);
      return undefined;
    });
  }

  it('npm run build -- --release reaches cargo', () => {
    const crate = makeCrate('npm-addon', { lib: WARNING_ADDON });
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
        lib: ADDON + 'pub fn answer() -> u32 { 42 }\n#[cfg(test)]\nmod tests { #[test] fn answers() { assert_eq!(super::answer(), 42); } }\n',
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
    const crate = makeCrate('noop-addon', { lib: WARNING_ADDON });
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
      ['source changed', () => fs.writeFileSync(path.join(crate, 'src', 'lib.rs'), `${ADDON}pub fn answer() -> u32 { 7 }\n`),
        [], debug],
    ];
    for (const [what, change, extra, copied] of steps) {
      change();
      const before = fs.existsSync(dest) ? stamp() : null;
      const quiet = extra[0] === '-q';
      const args = ['-ac', 'noop-addon', 'index.node', '--', 'cargo', 'build', ...extra.filter((a) => a !== '-q')];
      const result = velmoor(quiet ? ['-q', ...args] : args, { cwd: crate });
      assert.strictEqual(result.status, 0, `${what}: ${result.stderr}`);
      const said = result.stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
      // What velmoor said goes with every failure: an older test runner
      // shows the message alone.
      const told = `${what}: velmoor said ${JSON.stringify(said)}`;
      if (copied === null) {
        assert.strictEqual(stamp(), before, `${told}, and DEST was rewritten`);
        assert.deepStrictEqual(said, quiet ? [] : [`velmoor: index.node is up to date with ${debug}`], told);
      } else {
        assert.notStrictEqual(stamp(), before, `${told}, and DEST was not replaced`);
        assert.deepStrictEqual(said, [`velmoor: copied ${copied} to index.node`], told);
        assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(copied)), `${told}, and DEST differs from ${copied}`);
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

describe('matching by package', { skip: noCargo }, () => {
  it('-nc takes the cdylib of a package whose library has a name of its own', () => {
    const crate = makeCrate('rust-greeting', { lib: ADDON, libName: 'greeting_core' });
    const result = velmoor(['-q', '-nc', 'index.node', '--', 'cargo', 'build'],
      { cwd: crate, env: { npm_package_name: '@acme/rust-greeting' } });
    assert.strictEqual(result.status, 0, result.stderr);
    assert.ok(fs.readFileSync(path.join(crate, 'index.node')).equals(
      fs.readFileSync(path.join(target, 'debug', 'libgreeting_core.so'))));
  });

  it('two packages that answer one request are an error that names both', () => {
    // greeting answers by its package's name, greeting-tools by its library's.
    const ws = freshDir('two-greetings');
    fs.writeFileSync(path.join(ws, 'Cargo.toml'), '[workspace]\nmembers = ["greeting", "greeting-tools"]\nresolver = "2"\n');
    makeCrate('greeting', { lib: WARNING_LIB, libName: 'greeting_impl', workspace: ws });
    makeCrate('greeting-tools', { lib: WARNING_LIB, libName: 'greeting', workspace: ws });
    const result = velmoor(['-q', '-ac', 'greeting', 'out/greeting.so', '--', 'cargo', 'build'], { cwd: ws });
    assert.strictEqual(result.status, 1, result.stderr);
    const mine = result.stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
    assert.strictEqual(mine.length, 1, result.stderr);
    assert.match(mine[0], /^velmoor: crate greeting names two packages, /);
    assert.ok(mine[0].includes(`greeting_impl of package greeting (path+file://${ws}/greeting#0.1.0)`), mine[0]);
    assert.ok(mine[0].includes(`greeting of package greeting-tools (path+file://${ws}/greeting-tools#0.1.0)`), mine[0]);
  });
});

// Each file is checked before it replaces DEST; a refused one leaves DEST as
// it was and ends the run with 1 and the reason.
describe('what may replace DEST', () => {
  const { readBinary } = require('../../lib/binary');

  function refused(result, dest, reason) {
    assert.strictEqual(result.status, 1, result.stderr);
    const mine = result.stderr.split('\n').filter((line) => line.startsWith('velmoor: '));
    assert.strictEqual(mine.length, 1, result.stderr);
    assert.ok(mine[0].startsWith(`velmoor: ${reason}`), mine[0]);
    assert.strictEqual(fs.readFileSync(dest, 'utf8'), 'the last good build');
  }

  it('--glibc refuses an addon that needs a newer glibc, and takes it under its own', { skip: noCargo }, () => {
    const crate = makeCrate('glibc-addon', { lib: ADDON });
    const dest = path.join(crate, 'index.node');
    fs.writeFileSync(dest, 'the last good build');
    const built = path.join(target, 'debug', 'libglibc_addon.so');
    const old = velmoor(['-q', '--glibc', '2.17', '-ac', 'glibc-addon', dest, '--', 'cargo', 'build'], { cwd: crate });
    const { newest } = readBinary(built).glibc;
    refused(old, dest, `${built} needs GLIBC_${newest}, newer than the glibc 2.17 it must load on: `);
    assert.match(old.stderr, /Build it against glibc 2\.17 or older: in an older build image/);
    const own = velmoor(['-q', '--glibc', newest, '-ac', 'glibc-addon', dest, '--', 'cargo', 'build'], { cwd: crate });
    assert.strictEqual(own.status, 0, own.stderr);
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(built)));
  });

  it('a cdylib that is not a Node.js addon is refused for a .node file, and copied to any other', { skip: noCargo }, () => {
    const crate = makeCrate('plain-cdylib', { lib: '#[no_mangle]\npub extern "C" fn plain_answer() -> u32 { 42 }\n' });
    const dest = path.join(crate, 'index.node');
    fs.writeFileSync(dest, 'the last good build');
    const built = path.join(target, 'debug', 'libplain_cdylib.so');
    const result = velmoor(['-q', '-ac', 'plain-cdylib', dest, '--', 'cargo', 'build'], { cwd: crate });
    refused(result, dest, `${built} is not a Node.js addon: it does not export napi_register_module_v1`);
    assert.match(result.stderr, /it exports .*plain_answer/);
    const other = velmoor(['-q', '-ac', 'plain-cdylib', 'libplain.so', '--', 'cargo', 'build'], { cwd: crate });
    assert.strictEqual(other.status, 0, other.stderr);
    assert.ok(fs.readFileSync(path.join(crate, 'libplain.so')).equals(fs.readFileSync(built)));
  });

  // A cargo that reports an x64 addon, from the folder of `triple` (the
  // host's own folder when null).
  function reported(triple) {
    const dir = freshDir('reported');
    const out = path.join(dir, 'target', ...(triple === null ? [] : [triple]), 'debug');
    fs.mkdirSync(out, { recursive: true });
    fs.writeFileSync(path.join(out, 'libhello_velmoor.so'), sharedLibrary());
    const line = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8').split('\n')[0]
      .split('/tmp/velmoor-capture/target/debug').join(out);
    fs.mkdirSync(path.join(dir, 'bin'));
    fs.writeFileSync(path.join(dir, 'bin', 'cargo'), `#!/bin/sh\nprintf '%s\\n' '${line}'\n`, { mode: 0o755 });
    const dest = path.join(dir, 'index.node');
    fs.writeFileSync(dest, 'the last good build');
    return { dir, dest, file: path.join(out, 'libhello_velmoor.so'), PATH: `${dir}/bin:${process.env.PATH}` };
  }

  it("a file of another machine than cargo's --target is refused", () => {
    const { dir, dest, file, PATH } = reported('aarch64-unknown-linux-gnu');
    const result = velmoor(['-q', '-ac', 'hello-velmoor', dest, '--', 'cargo', 'build', '--target',
      'aarch64-unknown-linux-gnu'], { cwd: dir, env: { PATH } });
    refused(result, dest, `${file} is built for linux-x64, but the build is for the target aarch64-unknown-linux-gnu ` +
      '(linux-arm64)');
  });

  // A no-op build meets the file that the last build checked: the record of
  // those checks, beside the file, stands for them while the file and what
  // is asked of it stay the same, and only then.
  it("a file's checks are recalled while it and what is asked of it stay the same", () => {
    const { recordOf } = require('../../lib/verdicts');
    const { dir, file, PATH } = reported(null);
    const record = recordOf(fs.realpathSync(file));
    const lock = path.join(path.dirname(file), '.cargo-lock');
    const run = (...extra) => velmoor(['-q', ...extra, '-ac', 'hello-velmoor', 'out/{arch}/index.node', '--', 'cargo', 'build'],
      { cwd: dir, env: { PATH } });
    const placed = () => fs.readdirSync(path.join(dir, 'out')).sort();
    // What the record says the file is, put in its place: a line of a key
    // and the names, a tab between them.
    const claim = (machine) => {
      const [key] = fs.readFileSync(record, 'utf8').split('\t');
      fs.writeFileSync(record, `${key}\t${JSON.stringify({ platform: 'linux', machine, abi: 'gnu' })}\n`);
    };

    // Outside a folder that cargo builds into (one with its .cargo-lock)
    // nothing is kept.
    assert.deepStrictEqual([run().status, placed()], [0, ['x64']]);
    assert.ok(!fs.existsSync(record), 'a record was kept outside cargo\'s folders');
    fs.writeFileSync(lock, '');
    fs.rmSync(path.join(dir, 'out'), { recursive: true });
    assert.deepStrictEqual([run().status, placed()], [0, ['x64']]);
    assert.ok(fs.existsSync(record), 'no record of the checks was kept');
    claim('arm64');
    assert.deepStrictEqual([run().status, placed()], [0, ['arm64', 'x64']], 'the record was not recalled');
    // The same bytes, touched: its change time tells.
    fs.chmodSync(file, fs.statSync(file).mode);
    fs.rmSync(path.join(dir, 'out'), { recursive: true });
    assert.deepStrictEqual([run().status, placed()], [0, ['x64']], 'a changed file was not read again');
    // Other checks asked of the same file are made.
    claim('arm64');
    const old = run('--glibc', '2.0');
    assert.strictEqual(old.status, 1, old.stderr);
    assert.ok(old.stderr.startsWith(`velmoor: ${file} needs GLIBC_`), old.stderr);
    // A record that is not one is no record.
    for (const text of ['', 'no tab', `${fs.readFileSync(record, 'utf8').split('\t')[0]}\t{"machine": 1}\n`]) {
      fs.writeFileSync(record, text);
      fs.rmSync(path.join(dir, 'out'), { recursive: true, force: true });
      assert.deepStrictEqual([run().status, placed()], [0, ['x64']], JSON.stringify(text));
    }
    // Two DESTs of one file ask for different checks (a .node must be an
    // addon): the record keeps both, and each is recalled.
    const both = () => velmoor(['-q', '-ac', 'hello-velmoor', 'out/{arch}/index.node', '-ac', 'hello-velmoor', 'lib/{arch}/',
      '--', 'cargo', 'build'], { cwd: dir, env: { PATH } });
    fs.rmSync(path.join(dir, 'out'), { recursive: true, force: true });
    assert.strictEqual(both().status, 0);
    const lines = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
    assert.strictEqual(lines.length, 2, lines.join('\n'));
    fs.writeFileSync(record, lines.map((line) => `${line.split('\t')[0]}\t{"platform":"linux","machine":"arm64","abi":"gnu"}\n`)
      .join(''));
    assert.strictEqual(both().status, 0);
    assert.deepStrictEqual([placed(), fs.readdirSync(path.join(dir, 'lib')).sort()], [['arm64', 'x64'], ['arm64', 'x64']]);
    // A stream read from a file names files velmoor did not see built:
    // nothing is recalled for them, and nothing written beside them.
    fs.rmSync(record);
    const line = spawnSync(path.join(dir, 'bin', 'cargo'), { encoding: 'utf8' }).stdout;
    const read = velmoor(['-q', '-ac', 'hello-velmoor', path.join(dir, 'read.node')], { cwd: dir, input: line });
    assert.strictEqual(read.status, 0, read.stderr);
    assert.ok(!fs.existsSync(record), 'a record was kept for a stream read from standard input');
  });

  it('build() takes glibc and refuses as the command does', async () => {
    const { dest, file, PATH } = reported(null);
    const saved = process.env.PATH;
    process.env.PATH = PATH;
    try {
      await assert.rejects(build({ command: 'cargo', args: ['build'], glibc: '2.0', quiet: true,
        artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest }] }), (err) => {
        assert.deepStrictEqual([err.code, err.exitCode], ['VELMOOR_CHECK_FAILED', 1]);
        assert.ok(err.message.startsWith(`${file} needs GLIBC_`), err.message);
        return true;
      });
    } finally {
      process.env.PATH = saved;
    }
    assert.strictEqual(fs.readFileSync(dest, 'utf8'), 'the last good build');
  });
});

describe('platform-named files', () => {
  const ADDON_C = '#include <stdlib.h>\nvoid *napi_register_module_v1(void *env, void *exports) ' +
    '{ (void)env; return getenv("VELMOOR") ? exports : exports; }\n';
  const compilers = { 'x86_64-unknown-linux-gnu': 'x86_64-linux-gnu-gcc', 'aarch64-unknown-linux-gnu': 'aarch64-linux-gnu-gcc' };
  const noCompilers = Object.values(compilers).some((cc) => spawnSync(cc, ['--version']).status !== 0) &&
    'no C compilers for x64 and arm64';

  it('{platform}, {arch} and {abi} are filled from the file cargo built for its --target', { skip: noCargo }, () => {
    const crate = makeCrate('named-addon', { lib: fs.readFileSync(path.join(ROOT, 'examples', 'hello-velmoor', 'src', 'lib.rs'), 'utf8') });
    const result = velmoor(['-q', '-nc', 'prebuilds/{platform}-{arch}/index.node', '-nc', 'index.{platform}-{arch}-{abi}.node',
      '--', 'cargo', 'build', '--target', 'x86_64-unknown-linux-gnu'], { cwd: crate, env: { npm_package_name: 'named-addon' } });
    assert.strictEqual(result.status, 0, result.stderr);
    const built = fs.readFileSync(path.join(target, 'x86_64-unknown-linux-gnu', 'debug', 'libnamed_addon.so'));
    for (const file of ['prebuilds/linux-x64/index.node', 'index.linux-x64-gnu.node']) {
      assert.ok(fs.readFileSync(path.join(crate, file)).equals(built), file);
    }
  });

  // A cargo that reports the addon for two targets, each a real shared
  // object of its machine.
  function twoTargets() {
    const dir = freshDir('two-targets');
    const line = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8').split('\n')[0];
    const lines = Object.entries(compilers).map(([triple, cc]) => {
      const out = path.join(dir, 'target', triple, 'debug');
      fs.mkdirSync(out, { recursive: true });
      fs.writeFileSync(path.join(dir, 'addon.c'), ADDON_C);
      const made = spawnSync(cc, ['-shared', '-fPIC', '-o', path.join(out, 'libhello_velmoor.so'), path.join(dir, 'addon.c')]);
      assert.strictEqual(made.status, 0, String(made.stderr));
      return line.split('/tmp/velmoor-capture/target/debug').join(out);
    });
    fs.writeFileSync(path.join(dir, 'messages.jsonl'), `${lines.join('\n')}\n`);
    fs.mkdirSync(path.join(dir, 'bin'));
    fs.writeFileSync(path.join(dir, 'bin', 'cargo'), `#!/bin/sh\ncat '${dir}/messages.jsonl'\n`, { mode: 0o755 });
    const args = ['build', ...Object.keys(compilers).flatMap((t) => ['--target', t])];
    const file = (triple) => path.join(dir, 'target', triple, 'debug', 'libhello_velmoor.so');
    return { dir, args, file, env: { PATH: `${dir}/bin:${process.env.PATH}` } };
  }

  it('several --targets give one file per target', { skip: noCompilers }, async () => {
    const { dir, args, file, env } = twoTargets();
    const result = velmoor(['-q', '-ac', 'hello-velmoor', 'out/{platform}-{arch}/', '--', 'cargo', ...args], { cwd: dir, env });
    assert.deepStrictEqual([result.status, result.stderr], [0, '']);
    for (const [triple, arch] of [['x86_64-unknown-linux-gnu', 'x64'], ['aarch64-unknown-linux-gnu', 'arm64']]) {
      assert.ok(fs.readFileSync(path.join(dir, 'out', `linux-${arch}`, 'libhello_velmoor.so')).equals(fs.readFileSync(file(triple))));
    }
    // From JavaScript, each file is a copy of its own.
    const cwd = process.cwd();
    const saved = process.env.PATH;
    process.chdir(dir);
    process.env.PATH = env.PATH;
    try {
      const { copies } = await build({ command: 'cargo', args, quiet: true,
        artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest: 'index.{arch}.node' }] });
      assert.deepStrictEqual(copies.map((c) => [c.source, c.dest]), [
        [file('x86_64-unknown-linux-gnu'), 'index.x64.node'], [file('aarch64-unknown-linux-gnu'), 'index.arm64.node']]);
    } finally {
      process.chdir(cwd);
      process.env.PATH = saved;
    }
  });

  it('two targets bound for one DEST are refused, and the placeholders suggested', { skip: noCompilers }, () => {
    const { dir, args, env } = twoTargets();
    const result = velmoor(['-q', '-ac', 'hello-velmoor', 'index.node', '--', 'cargo', ...args], { cwd: dir, env });
    assert.deepStrictEqual([result.status, result.stderr], [1, 'velmoor: the cdylib of hello-velmoor for linux-x64-gnu ' +
      'and the one for linux-arm64-gnu would both be copied to index.node: put {arch} in it, as in index.{arch}.node\n']);
  });

  const mistakes = [
    [['-nc', 'index.{platfrom}.node'], 'DEST index.{platfrom}.node holds {platfrom}, which is not one of {platform}, {arch}, {abi}'],
  ];
  for (const [args, message] of mistakes) {
    it(`refuses ${args.join(' ')} before anything runs`, () => {
      const result = velmoor([...args, '--', 'false'], { env: { npm_package_name: 'x' } });
      assert.deepStrictEqual([result.status, result.stderr], [2, `velmoor: ${message} (see velmoor --help)\n`]);
    });
  }
});

// cross runs cargo in a container that sees the target directory at
// /target. The stand-in runs cargo here and shows its paths as the
// container would (`rewrite` is the sed expression that does it).
describe('cross', { skip: noCargo }, () => {
  function fakeCross(rewrite) {
    const dir = freshDir('cross-bin');
    fs.writeFileSync(path.join(dir, 'cross'), '#!/bin/sh\ncargo "$@" > "$0.out"; status=$?\n' +
      `sed "${rewrite}" "$0.out"\nexit $status\n`, { mode: 0o755 });
    return `${dir}:${cargoPath}`;
  }

  const cases = [
    { name: '/target is mapped back to the target directory without --mount', rewrite: 's#$CARGO_TARGET_DIR#/target#g' },
    { name: '--mount still says where the container saw it', rewrite: 's#$CARGO_TARGET_DIR#/mnt/t#g', args: ['--mount', '/mnt/t'] },
  ];
  for (const { name, rewrite, args = [] } of cases) {
    it(name, () => {
      const crate = makeCrate('cross-addon', { lib: ADDON });
      const result = velmoor([...args, '-ac', 'cross-addon', 'index.node', '--', 'cross', 'build'],
        { cwd: crate, env: { PATH: fakeCross(rewrite) } });
      assert.strictEqual(result.status, 0, result.stderr);
      const built = path.join(target, 'debug', 'libcross_addon.so');
      assert.ok(result.stderr.includes(`velmoor: copied ${built} to index.node\n`), result.stderr);
      assert.ok(fs.readFileSync(path.join(crate, 'index.node')).equals(fs.readFileSync(built)));
    });
  }

  it('a path that does not lie under /target is refused, never copied', () => {
    const crate = makeCrate('cross-addon', { lib: ADDON });
    // Beside the target directory, where /target/../elsewhere would lead.
    const outside = path.join(work, 'elsewhere');
    fs.mkdirSync(outside, { recursive: true });
    fs.writeFileSync(path.join(outside, 'libcross_addon.so'), sharedLibrary());
    fs.writeFileSync(path.join(crate, 'index.node'), 'the last good build');
    const result = velmoor(['-q', '-ac', 'cross-addon', 'index.node', '--', 'cross', 'build'],
      { cwd: crate, env: { PATH: fakeCross('s#$CARGO_TARGET_DIR/debug/libcross_addon.so#/elsewhere/libcross_addon.so#') } });
    assert.strictEqual(result.status, 1, result.stderr);
    assert.ok(result.stderr.endsWith(`velmoor: refused to copy ${target}/../elsewhere/libcross_addon.so: it leads to ` +
      `${path.join(outside, 'libcross_addon.so')}, which lies outside the target directory ${target}\n`), result.stderr);
    assert.strictEqual(fs.readFileSync(path.join(crate, 'index.node'), 'utf8'), 'the last good build');
  });
});

// cargo inside a mount namespace, as in a container: its target directory is
// a bind mount that exists only inside, so the messages carry paths that
// mean nothing outside. --mount (and mountPoint) must bring them back to the
// host folder behind the mount.
describe('a build in a container', { skip: noCargo }, () => {
  const unshareWorks = spawnSync('unshare', ['-m', 'true']).status === 0;

  function containerBuild(name) {
    const crate = makeCrate(name, { lib: WARNING_ADDON });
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

  // Cargo writes some of its lines to the standard error it shares with
  // velmoor in pieces, the word "warning" first.
  it('tells what it copied once the command has ended, never inside a line of the command\'s', () => {
    const dir = freshDir('pieces');
    const built = path.join(dir, 'libhello_velmoor.so');
    fs.writeFileSync(built, sharedLibrary());
    const line = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8').split('\n')[0]
      .split('/tmp/velmoor-capture/target/debug/libhello_velmoor.so').join(built);
    fs.writeFileSync(path.join(dir, 'message.jsonl'), `${line}\n`);
    const cmd = script('pieces', `cat '${dir}/message.jsonl'\nprintf warning >&2\nsleep 0.3\n` +
      "printf ': `hello-velmoor` (lib) generated 1 warning\\n' >&2");
    const dest = path.join(dir, 'libcopy.so');
    const result = velmoor(['-ac', 'hello-velmoor', dest, '--', cmd]);
    assert.strictEqual(result.status, 0, result.stderr);
    assert.strictEqual(result.stderr, 'warning: `hello-velmoor` (lib) generated 1 warning\n' +
      `velmoor: copied ${built} to ${dest}\n`);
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
      'velmoor: no compiler artifact for crate x in the message stream, so no cdylib of it; no crate was built', '']);
  });

  const unstartable = [
    { command: 'velmoor-no-such-command', message: 'cannot run velmoor-no-such-command: not found on PATH; add its ' +
      'folder to PATH or give its full path after --' },
    { command: 'cargo', path: '/nonexistent', message: 'cannot run cargo: not found on PATH; install Rust (rustup ' +
      'puts cargo in ~/.cargo/bin), add its folder to PATH, or give its full path after --' },
    { command: 'cross', path: '/nonexistent', message: 'cannot run cross: not found on PATH; cross needs a container ' +
      'engine (Docker or Podman) and the cross program itself, which `cargo install cross` puts in ~/.cargo/bin ' +
      '(see https://github.com/cross-rs/cross); add its folder to PATH, or give its full path after --' },
    { command: FIXTURES, message: `cannot run ${FIXTURES}: EACCES: permission denied` },
  ];
  for (const { command, path: searched, message } of unstartable) {
    it(`exits 127 with one line when ${path.basename(command)} cannot be started`, () => {
      const result = velmoor(['-ac', 'x', 'x.node', '--', command, 'build'], { env: searched ? { PATH: searched } : {} });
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
// says it is once its prefix is replaced: a Node.js addon (velmoor's own
// module) with bytes of its own after it.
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
  it('copies another file of the same size and time stamp over the one it copied before', async () => {
    const { target: t } = fakeTarget();
    const line = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8').split('\n')[0];
    const dest = path.join(t, 'index.node');
    const when = new Date('2026-01-02T03:04:05Z');
    for (const name of ['first', 'second']) {
      const so = path.join(t, name, 'libhello_velmoor.so');
      fs.mkdirSync(path.dirname(so));
      fs.writeFileSync(so, sharedLibrary());
      fs.utimesSync(so, when, when);
      const file = path.join(t, `${name}.jsonl`);
      fs.writeFileSync(file, `${line.split('/tmp/velmoor-capture/target/debug/libhello_velmoor.so').join(so)}\n`);
      await build({ file, artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest }], quiet: true });
      assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(so)), name);
    }
  });

  it('resolves to what was copied, one entry per request, with the command\'s pipe closed', async () => {
    const { target: t, so } = fakeTarget();
    const capture = fs.readFileSync(path.join(FIXTURES, 'cli', 'build.jsonl'), 'utf8')
      .split('/tmp/velmoor-capture/target').join(t);
    const cmd = script('replay', `cat <<'EOF'\n${capture}EOF`);
    const dest = path.join(t, 'out', 'index.node');
    const open = process.platform === 'win32' ? () => 0 : openDescriptors;
    const before = open();
    const result = await build({ command: cmd, artifacts: [{ type: 'cdylib', crate: 'hello-velmoor', dest },
      { type: 'rlib', crate: 'hello_velmoor', dest: null }], quiet: true });
    assert.deepStrictEqual(result, { copies: [
      { type: 'cdylib', crate: 'hello-velmoor', source: so, dest },
      { type: 'rlib', crate: 'hello_velmoor', source: path.join(t, 'debug', 'libhello_velmoor.rlib'), dest: null },
    ] });
    assert.strictEqual(open(), before);
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(so)));
  });

  const rejections = [
    [{ command: 'sh', args: ['-c', 'exit 4'], artifacts: [] }, { code: 'VELMOOR_COMMAND_FAILED', status: 4, exitCode: 4 }],
    [{ command: 'velmoor-no-such-command', artifacts: [] }, { code: 'VELMOOR_COMMAND_NOT_FOUND', exitCode: 127 }],
    [{ command: 'true', artifacts: [{ type: 'cdylib', crate: 'x', dest: null }] },
      { code: 'VELMOOR_NOT_BUILT', exitCode: 1,
        missing: ['no compiler artifact for crate x in the message stream, so no cdylib of it; no crate was built'] }],
    [{ command: 'true', glibc: '2', artifacts: [] }, { code: 'VELMOOR_INVALID_OPTIONS',
      message: "glibc must be a version of glibc, as in '2.17'" }],
    [{ command: 'true', artifacts: [{ type: 'cdylib', crate: 'x', dest: 'index.{os}.node' }] }, { code: 'VELMOOR_INVALID_OPTIONS',
      message: 'artifacts[0].dest index.{os}.node holds {os}, which is not one of {platform}, {arch}, {abi}' }],
    [{ command: 'cargo', artifacts: [] }, { code: 'VELMOOR_INVALID_OPTIONS',
      message: "args is missing: cargo needs at least its subcommand, as in args: ['build']" }],
    [{ command: 'true', artifacts: [{ type: 'cdylib', crate: 'x' }] }, { code: 'VELMOOR_INVALID_OPTIONS',
      message: 'artifacts[0].dest is missing: give the file or folder to copy to, or null to find the file and copy nothing' }],
    [{ command: 'true', artifacts: [{ type: 'cdylb', crate: 'x', dest: null }] }, { code: 'VELMOOR_INVALID_OPTIONS',
      message: 'artifacts[0].type: unknown crate type cdylb; did you mean cdylib? The crate types are bin, lib, rlib, ' +
        'dylib, cdylib, staticlib, proc-macro' }],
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

  // Each text as build() gives it, beside the command line's flag it
  // would otherwise name.
  const worded = [
    [{ file: '/nonexistent/build.jsonl', artifacts: [] }, {}, 'check the file option', '--file'],
    [{ command: 'velmoor-no-such-command', artifacts: [] }, {}, 'give its full path as command', 'after --'],
    [{ file: path.join(FIXTURES, 'cli', 'build.jsonl'), mountPoint: '/mnt/target', artifacts: [] }, { CARGO: '' },
      'mountPoint /mnt/target translates paths with `cargo metadata`', '--mount'],
    [{ command: 'cross', args: ['build'], artifacts: [] }, { PATH: '/nonexistent' },
      'cargo install cross', 'after --'],
  ];
  for (const [options, env, says, flag] of worded) {
    it(`says "${says}", not ${flag}`, async () => {
      const saved = { ...process.env };
      Object.assign(process.env, env);
      try {
        await assert.rejects(build(options), (err) => {
          assert.ok(err.message.includes(says), err.message);
          assert.ok(!err.message.includes(flag), err.message);
          return true;
        });
      } finally {
        for (const key of Object.keys(env)) {
          if (saved[key] === undefined) delete process.env[key];
          else process.env[key] = saved[key];
        }
      }
    });
  }

  it('is an ES module too', async () => {
    const esm = await import(require('url').pathToFileURL(path.join(ROOT, 'lib', 'build.mjs')));
    assert.strictEqual(esm.build, build);
    assert.strictEqual(esm.default.build, build);
  });
});
