'use strict';
// The velmoor command-line tool, run as a user runs it: a child process fed
// real cargo captures of examples/ on standard input or through --file.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawn, spawnSync } = require('child_process');
const { CLI, copyUnderWay, sharedLibrary } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const FIXTURES = path.join(ROOT, 'tests', 'fixtures', 'cli');
// The target directory the captures were made with (see capture.sh).
const CAPTURE_TARGET = '/tmp/velmoor-capture/target';
const TWIN_TARGET = '/tmp/velmoor-capture/twin-target';
const BUILD = fs.readFileSync(path.join(FIXTURES, 'build.jsonl'), 'utf8');

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-cli-'));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

function velmoor(args, { input = '', env = {} } = {}) {
  // No input is an empty standard input. A child that rejects its arguments
  // exits without reading any input it was given, which may leave the
  // writer with EPIPE: that is the child's right, not a failure.
  const result = spawnSync(process.execPath, [CLI, ...args], {
    ...(input === '' ? { stdio: ['ignore', 'pipe', 'pipe'] } : { input }),
    env: { ...process.env, ...env }, encoding: 'utf8', timeout: 30000,
  });
  if (!(result.error && result.error.code === 'EPIPE' && result.status !== null)) {
    assert.strictEqual(result.error, undefined);
  }
  return result;
}

function freshDir(name) {
  const dir = path.join(work, `${name}-${crypto.randomBytes(4).toString('hex')}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The capture, with its target directory moved to `target`, where real
// files can be put.
function buildStreamAt(target) {
  return BUILD.split(CAPTURE_TARGET).join(target);
}

// A target directory holding the example's debug outputs: a Node.js addon
// (velmoor's own module) with bytes of its own after it, so that every copy
// is told apart.
function makeTarget() {
  const target = freshDir('target');
  fs.mkdirSync(path.join(target, 'debug'));
  const so = path.join(target, 'debug', 'libhello_velmoor.so');
  fs.writeFileSync(so, sharedLibrary(300 * 1024), { mode: 0o755 });
  fs.chmodSync(so, 0o755);
  return { target, so };
}

function lastLine(text) {
  const lines = text.split('\n').filter((line) => line !== '');
  return lines[lines.length - 1];
}

describe('finding a file', () => {
  const cases = [
    { args: ['hello-velmoor', 'cdylib'], out: `${CAPTURE_TARGET}/debug/libhello_velmoor.so` },
    { args: ['--crate', 'hello_velmoor', '--type', 'rlib'], out: `${CAPTURE_TARGET}/debug/libhello_velmoor.rlib` },
    { args: ['--type=cdylib', '--crate=hello-velmoor'], out: `${CAPTURE_TARGET}/debug/libhello_velmoor.so` },
    // The tool's target keeps its "-"; an "_" in the query still matches it.
    { args: ['velmoor_greeter', 'bin'], out: `${CAPTURE_TARGET}/debug/velmoor-greeter` },
    { args: ['--', 'hello-velmoor', 'cdylib'], out: `${CAPTURE_TARGET}/debug/libhello_velmoor.so` },
    {
      args: ['--file', path.join(FIXTURES, 'release-with-stderr.txt'), 'hello-velmoor', 'cdylib'],
      input: '',
      out: `${CAPTURE_TARGET}/release/libhello_velmoor.so`,
    },
    // A library and a binary of one name: the binary's artifact comes first
    // and has no cdylib; with --all-targets the test harnesses, which list
    // the library's crate types, come first too.
    ...[['twin-bin-first.jsonl', 'cdylib', 'libtwin_addon.so'], ['twin-bin-first.jsonl', 'bin', 'twin-addon'],
      ['twin-all-targets.jsonl', 'cdylib', 'libtwin_addon.so'], ['twin-all-targets.jsonl', 'rlib', 'libtwin_addon.rlib'],
      ['twin-all-targets.jsonl', 'bin', 'twin-addon']].map(([capture, type, file]) => ({
      args: ['--file', path.join(FIXTURES, capture), 'twin_addon', type],
      input: '',
      out: `${TWIN_TARGET}/debug/${file}`,
    })),
  ];
  for (const { args, input = BUILD, out } of cases) {
    it(`velmoor ${args.join(' ')}`, () => {
      const result = velmoor(args, { input });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [0, `${out}\n`, '']);
    });
  }

  it('--verbose passes the progress lines through, and nothing else', () => {
    const result = velmoor(['hello-velmoor', 'cdylib', '--verbose'], { input: BUILD });
    assert.strictEqual(result.status, 0);
    assert.strictEqual(result.stdout, `${CAPTURE_TARGET}/debug/libhello_velmoor.so\n`);
    assert.deepStrictEqual(result.stderr.split('\n'), [
      '[velmoor] found artifact for hello_velmoor',
      '[velmoor] found artifact for build-script-build',
      '[velmoor] skipping non-artifact message',
      '[velmoor] found artifact for velmoor-greeter',
      '[velmoor] build finished (succeeded)',
      '[velmoor] no more artifacts',
      '',
    ]);
  });

  // What was built is named with what was wanted; a stream of no JSON at
  // all says how cargo is asked for it.
  const built = 'crates built: hello_velmoor, velmoor-greeter';
  const misses = [
    { args: ['no-such-crate', 'cdylib'], message: `no compiler artifact for crate no-such-crate in the message stream, so no cdylib of it; ${built}` },
    { args: ['Hello-velmoor', 'bin'], message: `no compiler artifact for crate Hello-velmoor in the message stream, so no bin of it; ${built}` },
    { args: ['hello-velmoor', 'cdylib'], input: '', message: 'no compiler artifact for crate hello-velmoor in the message stream, so no cdylib of it; ' +
      'no crate was built\nvelmoor: standard input held no JSON message at all: cargo was not asked for JSON; run it as cargo build ' +
      '--message-format=json-render-diagnostics' },
    { args: ['hello-velmoor', 'staticlib'], message: 'crate hello-velmoor has no file of crate type staticlib, only of cdylib, rlib' },
  ];
  for (const { args, input = BUILD, message } of misses) {
    it(`exits 1 for ${args.join(' ')}${input ? '' : ' on an empty stream'}`, () => {
      const result = velmoor(args, { input });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [1, '', `velmoor: ${message}\n`]);
    });
  }

  it('exits 3 with one line saying what to check when the message file cannot be read', () => {
    const missing = path.join(work, 'missing.jsonl');
    for (const [file, why] of [[missing, 'ENOENT: no such file or directory'],
      [work, 'EISDIR: illegal operation on a directory']]) {
      const result = velmoor(['--file', file, 'hello-velmoor', 'cdylib']);
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [3, '',
        `velmoor: cannot read the messages in ${file}: ${why}; check the path given to --file\n`]);
    }
  });
});

describe('--copy', () => {
  it('writes the whole file with its mode, to a file name or into a directory', () => {
    const { target, so } = makeTarget();
    const dest = freshDir('dest');
    const named = path.join(dest, 'renamed.so');
    fs.writeFileSync(named, 'an older copy');
    for (const [copy, expected] of [[named, named], [dest, path.join(dest, 'libhello_velmoor.so')],
      [`${dest}/sub/`, null]]) {
      if (expected === null) fs.mkdirSync(copy);
      const want = expected ?? path.join(copy, 'libhello_velmoor.so');
      const result = velmoor(['hello-velmoor', 'cdylib', '--copy', copy], { input: buildStreamAt(target) });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [0, `${want}\n`, '']);
      assert.ok(fs.readFileSync(want).equals(fs.readFileSync(so)), `${want} differs from the source`);
      assert.strictEqual(fs.statSync(want).mode & 0o777, 0o755);
    }
    assert.deepStrictEqual(fs.readdirSync(dest).sort(), ['libhello_velmoor.so', 'renamed.so', 'sub']);
    assert.deepStrictEqual(fs.readdirSync(path.join(dest, 'sub')), ['libhello_velmoor.so']);
  });

  it("creates the destination's missing folders, for a file name and for a folder", () => {
    const { target, so } = makeTarget();
    const dest = freshDir('dest');
    for (const [copy, want] of [[path.join(dest, 'a', 'b', 'index.node'), path.join(dest, 'a', 'b', 'index.node')],
      [`${dest}/dist/`, path.join(dest, 'dist', 'libhello_velmoor.so')]]) {
      const result = velmoor(['hello-velmoor', 'cdylib', '--copy', copy], { input: buildStreamAt(target) });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [0, `${want}\n`, '']);
      assert.ok(fs.readFileSync(want).equals(fs.readFileSync(so)));
    }
  });

  it('--verbose names the source and the copy', () => {
    const { target, so } = makeTarget();
    const dest = freshDir('dest');
    const result = velmoor(['hello-velmoor', 'cdylib', '-c', dest, '-v'], { input: buildStreamAt(target) });
    assert.strictEqual(result.status, 0);
    assert.strictEqual(lastLine(result.stderr), `velmoor: copied ${so} to ${path.join(dest, 'libhello_velmoor.so')}`);
  });

  // Each failure leaves the destination's folder exactly as it was: no
  // temporary file, no partial copy.
  const failures = [
    {
      name: 'the reported file is missing',
      setup: (target, dest) => { fs.rmSync(path.join(target, 'debug', 'libhello_velmoor.so')); return dest; },
      message: /^velmoor: cannot read .*libhello_velmoor\.so: ENOENT/,
    },
    {
      name: 'the reported file cannot be read (a directory)',
      setup: (target, dest) => {
        const so = path.join(target, 'debug', 'libhello_velmoor.so');
        fs.rmSync(so);
        fs.mkdirSync(so);
        return dest;
      },
      message: /^velmoor: cannot read .*libhello_velmoor\.so: EISDIR/,
    },
    {
      name: 'the final name is taken by a directory (the rename fails)',
      setup: (target, dest) => { fs.mkdirSync(path.join(dest, 'libhello_velmoor.so', 'keep'), { recursive: true }); return `${dest}/`; },
      message: /^velmoor: cannot copy to .*libhello_velmoor\.so: E(ISDIR|EXIST|NOTEMPTY)/,
    },
    {
      name: "a folder on the destination's path is a file",
      setup: (target, dest) => { fs.writeFileSync(path.join(dest, 'plain'), ''); return path.join(dest, 'plain', 'lib.so'); },
      message: /^velmoor: cannot copy to .*plain\/lib\.so: ENOTDIR/,
    },
  ];
  for (const { name, setup, message } of failures) {
    it(`exits 3 and leaves nothing behind when ${name}`, () => {
      const { target } = makeTarget();
      const dest = freshDir('dest');
      const copy = setup(target, dest);
      const before = listTree(dest);
      const result = velmoor(['hello-velmoor', 'cdylib', '--copy', copy], { input: buildStreamAt(target) });
      assert.strictEqual(result.status, 3);
      assert.strictEqual(result.stdout, '');
      assert.match(result.stderr, message);
      assert.strictEqual(result.stderr.split('\n').length, 2, 'one line');
      assert.deepStrictEqual(listTree(dest), before);
    });
  }
});

function listTree(dir) {
  return fs.readdirSync(dir, { recursive: true }).sort();
}

describe('usage', () => {
  const errors = [
    [['--verbose'], 'missing the crate name'],
    [['hello-velmoor', 'CDYLIB'], 'unknown crate type CDYLIB; did you mean cdylib? The crate types are bin, lib, rlib, dylib, cdylib, staticlib, proc-macro'],
    [['cargo', 'build'], 'cargo: the command to run goes after --, as in velmoor -nc index.node -- cargo build'],
    [['a', 'cdylib', '--glibc', '2'], '--glibc 2: give a version of glibc, as in --glibc 2.17'],
    [['hello-velmoor'], 'missing the crate type'],
    [['--crate', 'x'], 'missing the crate type'],
    [['a', 'b', 'c'], 'unexpected operand c'],
    [['--bogus', 'a', 'b'], 'unknown option --bogus'],
    [['-x', 'a', 'b'], 'unknown option -x'],
    [['a', 'b', '--file'], '--file needs a value'],
    [['a', 'b', '--copy='], '--copy needs a non-empty value'],
    [['a', 'b', '--verbose=yes'], '--verbose takes no value'],
    [['a', 'b', '-f', 'x', '--file', 'y'], '--file is given more than once'],
    [['a', 'b', '--manifest-path', '/ws/Cargo.toml'], '--manifest-path is only used with --mount'],
    [['', 'cdylib'], 'the crate must not be empty'],
  ];
  for (const [args, message] of errors) {
    it(`exits 2 for velmoor ${args.join(' ')}`, () => {
      const result = velmoor(args, { input: BUILD });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr],
        [2, '', `velmoor: ${message} (see velmoor --help)\n`]);
    });
  }

  // Waiting on a terminal for a stream that never comes would look like a
  // hang; `script` gives the tool a terminal as its standard input.
  const script = ['/usr/bin/script', '/bin/script'].find((file) => fs.existsSync(file));
  const terminal = [
    [['hello-velmoor', 'cdylib'], "standard input is a terminal: pipe cargo's JSON messages in, or use --file"],
    [['-ac', 'hello-velmoor', 'index.node'], "standard input is a terminal: pipe cargo's JSON messages in, or use " +
      '--file, or give the build after --, as in velmoor -ac hello-velmoor index.node -- cargo build'],
  ];
  for (const [args, message] of terminal) {
    it(`exits 2 instead of waiting when standard input is a terminal: ${args.join(' ')}`, { skip: !script && 'no script(1)' }, () => {
      const command = `'${process.execPath}' '${CLI}' ${args.join(' ')}`;
      const result = spawnSync(script, ['-qec', command, '/dev/null'], { encoding: 'utf8', timeout: 30000 });
      assert.strictEqual(result.status, 2);
      assert.ok(result.stdout.includes(`velmoor: ${message} (see velmoor --help)`), result.stdout);
    });
  }

  it('without any argument prints how it is used and exits 2', () => {
    const result = velmoor([]);
    assert.deepStrictEqual([result.status, result.stdout], [2, '']);
    assert.ok(result.stderr.startsWith('Usage: velmoor [options] ARTIFACT... -- COMMAND [ARGS...]\n'), result.stderr);
    assert.ok(result.stderr.endsWith('\nExample: velmoor -nc index.node -- cargo build\nRun velmoor --help for the options.\n'));
  });

  it('--help lists every option and the exit statuses, without needing the module', () => {
    const result = velmoor(['--help'], { env: { VELMOOR_ADDON: path.join(work, 'none.node') } });
    assert.strictEqual(result.status, 0);
    assert.strictEqual(result.stderr, '');
    for (const option of ['--crate', '--type', '-f, --file', '-c, --copy', '-m, --mount', '--manifest-path',
      '--glibc', '-v, --verbose', '-h, --help', '-V, --version']) {
      assert.ok(result.stdout.includes(`  ${option} `), `--help lacks ${option}`);
    }
    for (const status of ['0', '1', '2', '3']) assert.match(result.stdout, new RegExp(`^  ${status}  `, 'm'));
    assert.strictEqual(velmoor(['-h']).stdout, result.stdout);
  });

  it('--version prints the package version', () => {
    const result = velmoor(['--version']);
    assert.deepStrictEqual([result.status, result.stdout], [0, `${require('../../package.json').version}\n`]);
  });
});

describe('--mount', () => {
  // A stand-in for cargo that answers the metadata command with a host
  // target directory and records the arguments it was given.
  function fakeCargo(hostTarget, { fail = false } = {}) {
    const dir = freshDir('cargo');
    const script = path.join(dir, 'cargo');
    const argsFile = path.join(dir, 'args');
    const reply = JSON.stringify({
      packages: [], workspace_members: [], resolve: null, target_directory: hostTarget,
      version: 1, workspace_root: '/ws', metadata: null,
    });
    fs.writeFileSync(script, fail
      ? '#!/bin/sh\necho "error: could not find `Cargo.toml` in `/ws`" >&2\nexit 101\n'
      : `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\nprintf '%s\\n' '${reply}'\n`, { mode: 0o755 });
    return { script, args: () => fs.readFileSync(argsFile, 'utf8').split('\n').slice(0, -1) };
  }

  it('translates the path to the host target directory that cargo metadata reports', () => {
    const { target: host, so } = makeTarget();
    const cargo = fakeCargo(host);
    const result = velmoor(['--mount', CAPTURE_TARGET, '--manifest-path', '/ws/Cargo.toml', 'hello-velmoor', 'cdylib'],
      { input: BUILD, env: { CARGO: cargo.script } });
    assert.deepStrictEqual([result.status, result.stdout, result.stderr], [0, `${so}\n`, '']);
    assert.deepStrictEqual(cargo.args(),
      ['metadata', '--format-version', '1', '--no-deps', '--manifest-path', '/ws/Cargo.toml']);
  });

  it('copies the translated file', () => {
    const { target: host, so } = makeTarget();
    const cargo = fakeCargo(`${host}/`);
    const dest = freshDir('dest');
    const result = velmoor(['-m', `${CAPTURE_TARGET}/`, 'hello-velmoor', 'cdylib', '--copy', dest],
      { input: BUILD, env: { CARGO: cargo.script } });
    assert.strictEqual(result.status, 0, result.stderr);
    assert.ok(fs.readFileSync(path.join(dest, 'libhello_velmoor.so')).equals(fs.readFileSync(so)));
    assert.deepStrictEqual(cargo.args(), ['metadata', '--format-version', '1', '--no-deps']);
  });

  it('exits 3 with one line when the metadata command fails', () => {
    const cargo = fakeCargo('/unused', { fail: true });
    const result = velmoor(['--mount', CAPTURE_TARGET, 'hello-velmoor', 'cdylib'],
      { input: BUILD, env: { CARGO: cargo.script } });
    assert.strictEqual(result.status, 3);
    assert.strictEqual(result.stdout, '');
    assert.match(lastLine(result.stderr), /^velmoor: .*could not find/);
  });

  it('runs no metadata command when the crate type is absent', () => {
    const cargo = fakeCargo('/unused', { fail: true });
    const result = velmoor(['--mount', CAPTURE_TARGET, 'hello-velmoor', 'staticlib'],
      { input: BUILD, env: { CARGO: cargo.script } });
    assert.deepStrictEqual([result.status, result.stderr],
      [1, 'velmoor: crate hello-velmoor has no file of crate type staticlib, only of cdylib, rlib\n']);
  });
});

describe('copy destinations', () => {
  function copyTo(dest) {
    const { target, so } = makeTarget();
    return { so, result: velmoor(['hello-velmoor', 'cdylib', '--copy', dest], { input: buildStreamAt(target) }) };
  }

  it('follows a symbolic link: the file it leads to is replaced, the link stays', () => {
    const dir = freshDir('links');
    const real = path.join(dir, 'real', 'addon.node');
    fs.mkdirSync(path.dirname(real));
    fs.writeFileSync(real, 'the old build');
    const link = path.join(dir, 'index.node');
    fs.symlinkSync(path.join('real', 'addon.node'), link);
    const { so, result } = copyTo(link);
    assert.deepStrictEqual([result.status, result.stdout, result.stderr], [0, `${real}\n`, '']);
    assert.strictEqual(fs.readlinkSync(link), path.join('real', 'addon.node'));
    assert.ok(fs.readFileSync(real).equals(fs.readFileSync(so)));
    assert.deepStrictEqual(fs.readdirSync(path.dirname(real)), ['addon.node']);

    const folderLink = path.join(dir, 'out');
    fs.symlinkSync('real', folderLink);
    const into = copyTo(folderLink);
    assert.strictEqual(into.result.stdout, `${path.join(dir, 'real', 'libhello_velmoor.so')}\n`);
  });

  it('accepts a destination name as long as the file system allows', () => {
    const dest = path.join(freshDir('long'), `${'x'.repeat(235)}.node`);
    const { so, result } = copyTo(dest);
    assert.deepStrictEqual([result.status, result.stderr], [0, '']);
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(so)));
  });

  // Neither a pipe nor a device may be replaced by a regular file (as root
  // in a build container, /dev/null would be), nor may a link be followed
  // into nothing.
  const refusals = [
    { name: 'a named pipe', make: (file) => spawnSync('mkfifo', [file]), what: 'a named pipe' },
    { name: 'a device node', make: (file) => spawnSync('mknod', [file, 'c', '1', '3']), what: 'a character device' },
  ];
  for (const { name, make, what } of refusals) {
    it(`refuses ${name}, leaving it as it was`, (t) => {
      const dir = freshDir('special');
      const dest = path.join(dir, 'index.node');
      if (make(dest).status !== 0) {
        t.skip(`cannot make ${name} here`);
        return;
      }
      const before = fs.lstatSync(dest);
      const { result } = copyTo(dest);
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [3, '',
        `velmoor: cannot copy to ${dest}: it is ${what}, not a regular file or a folder; name a file or a folder instead\n`]);
      const after = fs.lstatSync(dest);
      assert.deepStrictEqual([after.ino, after.mode, after.rdev], [before.ino, before.mode, before.rdev]);
      assert.deepStrictEqual(fs.readdirSync(dir), ['index.node']);
    });
  }

  it('refuses a symbolic link that leads nowhere', () => {
    const dir = freshDir('dangling');
    const dest = path.join(dir, 'index.node');
    fs.symlinkSync('missing/addon.node', dest);
    const { result } = copyTo(dest);
    assert.deepStrictEqual([result.status, result.stdout, result.stderr], [3, '',
      `velmoor: cannot copy to ${dest}: it is a symbolic link to missing/addon.node, which does not exist\n`]);
    assert.deepStrictEqual(fs.readdirSync(dir), ['index.node']);
  });

  // A copy large enough to be caught in the middle: the signal removes the
  // temporary file, the destination keeps its old content, and the tool
  // ends as the signal would have ended it.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    it(`${signal} in the middle of a copy leaves no part of a file`, async () => {
      const { target } = makeTarget();
      const so = path.join(target, 'debug', 'libhello_velmoor.so');
      fs.truncateSync(so, 2 ** 31);
      const dir = freshDir('signal');
      const dest = path.join(dir, 'index.node');
      fs.writeFileSync(dest, 'the old build');
      const child = spawn(process.execPath, [CLI, 'hello-velmoor', 'cdylib', '--copy', dest],
        { stdio: ['pipe', 'pipe', 'pipe'] });
      child.stdin.end(buildStreamAt(target));
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const exited = new Promise((resolve) => child.on('close', (status, sig) => resolve({ status, sig })));
      await copyUnderWay(dir);
      child.kill(signal);
      assert.deepStrictEqual(await exited, { status: null, sig: signal });
      assert.strictEqual(stderr, '');
      assert.deepStrictEqual(fs.readdirSync(dir), ['index.node']);
      assert.strictEqual(fs.readFileSync(dest, 'utf8'), 'the old build');
    });
  }
});

describe('closed standard output', () => {
  it('exits 3 without a word when nobody reads the answer', async () => {
    const child = spawn(process.execPath, [CLI, 'hello-velmoor', 'cdylib'], { stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdout.destroy();
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdin.end(BUILD);
    const [status] = await new Promise((resolve) => child.on('close', (...r) => resolve(r)));
    assert.deepStrictEqual([status, stderr], [3, '']);
  });
});

describe('-a and -n on a message stream', () => {
  it('copies each artifact asked for, crate names from the options or from npm', () => {
    const { target, so } = makeTarget();
    const tool = fs.readFileSync('/bin/true');
    fs.writeFileSync(path.join(target, 'debug', 'velmoor-greeter'), tool, { mode: 0o755 });
    fs.writeFileSync(path.join(target, 'debug', 'libhello_velmoor.rlib'), '!<arch>\na library');
    const dest = freshDir('dest');
    const result = velmoor(['-nc', path.join(dest, 'index.node'), '-ab', 'velmoor_greeter', `${dest}/bin/`,
      '--artifact', 'rlib', 'hello-velmoor', path.join(dest, 'lib.rlib'), '--quiet'],
    { input: buildStreamAt(target), env: { npm_package_name: '@acme/hello-velmoor' } });
    assert.deepStrictEqual([result.status, result.stdout, result.stderr], [0, '', '']);
    assert.ok(fs.readFileSync(path.join(dest, 'index.node')).equals(fs.readFileSync(so)));
    assert.strictEqual(fs.readFileSync(path.join(dest, 'lib.rlib'), 'utf8'), '!<arch>\na library');
    assert.ok(fs.readFileSync(path.join(dest, 'bin', 'velmoor-greeter')).equals(tool));
  });

  it('names every artifact that was not built, one line each, and exits 1', () => {
    const dest = freshDir('dest');
    const result = velmoor(['-ac', 'no-such-crate', path.join(dest, 'a.node'), '-a', 'staticlib', 'hello-velmoor',
      path.join(dest, 'b.a')], { input: BUILD });
    assert.deepStrictEqual([result.status, result.stdout, result.stderr], [1, '',
      'velmoor: no compiler artifact for crate no-such-crate in the message stream, so no cdylib of it; crates built: ' +
        'hello_velmoor, velmoor-greeter\n' +
      'velmoor: crate hello-velmoor has no file of crate type staticlib, only of cdylib, rlib\n']);
    assert.deepStrictEqual(fs.readdirSync(dest), []);
  });

  const errors = [
    [['-a', 'cdylib', 'x'], '-a needs TYPE CRATE DEST'],
    [['-ac', 'x'], '-ac needs CRATE DEST'],
    [['--npm', 'cdylib'], '--npm needs TYPE DEST'],
    [['-nc'], '-nc needs DEST'],
    [['-ac', 'x', 'y', '--copy', 'z'], '--copy is for the <crate> <crate-type> form; with -a or -n each artifact names its own'],
    [['-ac', 'x', 'y', 'extra'], 'extra: the command to run goes after --, as in velmoor -ac x y -- extra'],
    [['-ac', 'x', 'index.node', 'cargo', 'build', '--release'],
      'cargo: the command to run goes after --, as in velmoor -ac x index.node -- cargo build --release'],
    [['-a', 'cdylb', 'x', 'y', '--', 'cargo', 'build'],
      'unknown crate type cdylb; did you mean cdylib? The crate types are bin, lib, rlib, dylib, cdylib, staticlib, proc-macro'],
    [['-ac', 'x', 'y', '--'], '-- must be followed by the command to run'],
    [['-ac', 'x', 'y', '--file', 'f', '--', 'cargo', 'build'],
      '--file reads messages that a command would otherwise write: give one or the other'],
    [['-ae', 'x', 'y'], 'unknown option -ae'],
  ];
  for (const [args, message] of errors) {
    it(`exits 2 for velmoor ${args.join(' ')}`, () => {
      const result = velmoor(args, { input: BUILD });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr],
        [2, '', `velmoor: ${message} (see velmoor --help)\n`]);
    });
  }

  it('-n outside an npm script says where the crate name comes from', () => {
    const env = { ...process.env };
    delete env.npm_package_name;
    const result = spawnSync(process.execPath, [CLI, '-nc', 'index.node'], { env, input: BUILD, encoding: 'utf8' });
    assert.deepStrictEqual([result.status, result.stderr], [2, 'velmoor: -n takes the crate name from ' +
      'npm_package_name, which is not set: run it from an npm script, or name the crate with -a TYPE CRATE DEST ' +
      '(see velmoor --help)\n']);
  });
});
