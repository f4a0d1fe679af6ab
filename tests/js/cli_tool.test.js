'use strict';
// The velmoor command-line tool, run as a user runs it: a child process fed
// real cargo captures of examples/ on standard input or through --file.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'velmoor.js');
const FIXTURES = path.join(ROOT, 'tests', 'fixtures', 'cli');
// The target directory the captures were made with (see capture.sh).
const CAPTURE_TARGET = '/tmp/velmoor-capture/target';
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

// A target directory holding the example's debug outputs, with contents
// larger than one copy chunk.
function makeTarget() {
  const target = freshDir('target');
  fs.mkdirSync(path.join(target, 'debug'));
  const so = path.join(target, 'debug', 'libhello_velmoor.so');
  fs.writeFileSync(so, crypto.randomBytes(300 * 1024), { mode: 0o755 });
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

  const misses = [
    { args: ['no-such-crate', 'cdylib'], message: 'no compiler artifact for crate no-such-crate in the message stream' },
    { args: ['Hello-velmoor', 'cdylib'], message: 'no compiler artifact for crate Hello-velmoor in the message stream' },
    { args: ['hello-velmoor', 'cdylib'], input: '', message: 'no compiler artifact for crate hello-velmoor in the message stream' },
    { args: ['hello-velmoor', 'staticlib'], message: 'crate hello-velmoor has no file of crate type staticlib' },
    { args: ['hello-velmoor', 'CDYLIB'], message: 'crate hello-velmoor has no file of crate type CDYLIB' },
  ];
  for (const { args, input = BUILD, message } of misses) {
    it(`exits 1 for ${args.join(' ')}${input ? '' : ' on an empty stream'}`, () => {
      const result = velmoor(args, { input });
      assert.deepStrictEqual([result.status, result.stdout, result.stderr], [1, '', `velmoor: ${message}\n`]);
    });
  }

  it('exits 3 with one line when the message file cannot be opened', () => {
    const missing = path.join(work, 'missing.jsonl');
    const result = velmoor(['--file', missing, 'hello-velmoor', 'cdylib']);
    assert.strictEqual(result.status, 3);
    assert.strictEqual(result.stdout, '');
    // The module may report the failure on its own first; the tool's own
    // word is the last line.
    assert.match(lastLine(result.stderr), /^velmoor: .*missing\.jsonl/);
    assert.match(lastLine(result.stderr), /os error 2|no such file/i);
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
      name: "the destination's folder does not exist",
      setup: (target, dest) => path.join(dest, 'absent', 'lib.so'),
      message: /^velmoor: cannot copy to .*absent\/lib\.so: ENOENT/,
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
    [[], 'missing the crate name'],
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
  it('exits 2 instead of waiting when standard input is a terminal', { skip: !script && 'no script(1)' }, () => {
    const command = `'${process.execPath}' '${CLI}' hello-velmoor cdylib`;
    const result = spawnSync(script, ['-qec', command, '/dev/null'], { encoding: 'utf8', timeout: 30000 });
    assert.strictEqual(result.status, 2);
    assert.match(result.stdout, /velmoor: standard input is a terminal: pipe cargo's JSON messages in, or use --file/);
  });

  it('--help lists every option and the exit statuses, without needing the module', () => {
    const result = velmoor(['--help'], { env: { VELMOOR_ADDON: path.join(work, 'none.node') } });
    assert.strictEqual(result.status, 0);
    assert.strictEqual(result.stderr, '');
    for (const option of ['--crate', '--type', '-f, --file', '-c, --copy', '-m, --mount', '--manifest-path',
      '-v, --verbose', '-h, --help', '-V, --version']) {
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
      [1, 'velmoor: crate hello-velmoor has no file of crate type staticlib\n']);
  });
});
