'use strict';
// The command line's parser on its own: argument vectors and what each
// comes to, the options of a run or the usage error that is told.
const { describe, it, after } = require('node:test');
const assert = require('node:assert');
const { parseArguments, UsageError } = require('../../lib/cli.js');
const { BuildError } = require('../../lib/errors');

const cdylib = (crate, dest) => ({ type: 'cdylib', crate, dest });

// [argv, what the options hold (a part of them), or the usage error's text]
const CASES = [
  [[], { usage: true }],
  [['--help'], { help: true }],
  [['-V'], { version: true }],
  [['-h', '--bogus-after-help'], /^unknown option --bogus-after-help$/],
  [['-nc', 'index.node', '--', 'cargo', 'build'],
    { artifacts: [cdylib('my-addon', 'index.node')], command: ['cargo', 'build'] }],
  [['-a', 'cdylib', 'x', 'out/', '-ab', 'y', 'bin/y', '--', 'cargo', 'build', '--', '-v'],
    { artifacts: [cdylib('x', 'out/'), { type: 'bin', crate: 'y', dest: 'bin/y' }],
      command: ['cargo', 'build', '--', '-v'] }],
  [['--artifact', 'staticlib', 'x', 'libx.a', '-f', 'stream.jsonl'],
    { artifacts: [{ type: 'staticlib', crate: 'x', dest: 'libx.a' }], file: 'stream.jsonl' }],
  [['--npm', 'dylib', 'lib.so', '--verbose', '-q', '--glibc=2.17', '--', 'cross', 'build'],
    { artifacts: [{ type: 'dylib', crate: 'my-addon', dest: 'lib.so' }], verbose: true, quiet: true, glibc: '2.17',
      command: ['cross', 'build'] }],
  [['-ac', 'x', 'a.node', '-m', '/target', '--manifest-path', 'Cargo.toml', '--', 'cargo', 'build'],
    { mount: '/target', manifestPath: 'Cargo.toml', command: ['cargo', 'build'] }],
  [['hello', 'cdylib'], { single: true, artifacts: [cdylib('hello', null)] }],
  [['--crate', 'hello', '--type=cdylib', '-c', 'out.so'], { single: true, artifacts: [cdylib('hello', 'out.so')] }],
  [['--', 'hello', 'bin'], { single: true, artifacts: [{ type: 'bin', crate: 'hello', dest: null }] }],

  [['-ac', 'x'], /^-ac needs CRATE DEST$/],
  [['-a', 'cdylib', 'x', '--'], /^-a needs TYPE CRATE DEST$/],
  [['-a', 'cdylb', 'x', 'a.node'], /^unknown crate type cdylb; did you mean cdylib\?/],
  [['-ac', 'x', 'a.node', '--'], /^-- must be followed by the command to run$/],
  [['-ac', 'x', 'a.node', '--', 'cargo'], /^cargo needs its subcommand, as in -- cargo build$/],
  [['-ac', 'x', 'a.node', 'cargo', 'build'], /^cargo: the command to run goes after --, as in velmoor -ac x a.node -- cargo build$/],
  [['cargo', 'build'], /^cargo: the command to run goes after --, as in velmoor -nc index.node -- cargo build$/],
  [['--file'], /^--file needs a value$/],
  [['--file='], /^--file needs a non-empty value$/],
  [['-f', 'a', '-f', 'b', 'x', 'bin'], /^-f is given more than once$/],
  [['--verbose=yes'], /^--verbose takes no value$/],
  [['--bogus'], /^unknown option --bogus$/],
  [['x', 'bin', '--glibc', '2'], /^--glibc 2: give a version of glibc, as in --glibc 2.17$/],
  [['x', 'bin', '--manifest-path', 'Cargo.toml'], /^--manifest-path is only used with --mount$/],
  [['-ac', 'x', 'a.node', '--crate', 'y'], /^--crate is for the <crate> <crate-type> form/],
  [['-ac', 'x', 'a.node', '-f', 's', '--', 'cargo', 'build'], /^--file reads messages that a command would/],
  [['-ac', 'x', 'same.node', '-ac', 'y', 'same.node'], /would both be copied to same.node/],
  [['-ac', 'x', 'a/{bogus}.node'], /\{bogus\}/],
  [['x'], /^missing the crate type$/],
  [['--type', 'bin'], /^missing the crate name$/],
  [['x', 'bin', 'extra'], /^unexpected operand extra$/],
  [['', 'bin'], /^the crate must not be empty$/],
];

describe('the command-line parser', () => {
  const saved = process.env.npm_package_name;
  for (const [argv, outcome] of CASES) {
    it(JSON.stringify(argv), () => {
      process.env.npm_package_name = '@scope/my-addon';
      try {
        if (outcome instanceof RegExp) {
          assert.throws(() => parseArguments(argv), (err) => err instanceof UsageError && err instanceof BuildError &&
            err.code === 'VELMOOR_USAGE' && err.exitCode === 2 && outcome.test(err.message));
          return;
        }
        const options = parseArguments(argv);
        for (const [key, value] of Object.entries(outcome)) assert.deepStrictEqual(options[key], value, key);
        if (outcome.command === undefined) assert.strictEqual(options.command, undefined);
      } finally {
        if (saved === undefined) delete process.env.npm_package_name;
        else process.env.npm_package_name = saved;
      }
    });
  }

  it('takes -n to need npm_package_name', () => {
    const saved = process.env.npm_package_name;
    delete process.env.npm_package_name;
    try {
      assert.throws(() => parseArguments(['-nc', 'index.node']), /^UsageError: -n takes the crate name from npm_package_name/);
    } finally {
      if (saved !== undefined) process.env.npm_package_name = saved;
    }
  });
});

// The launcher starts cargo itself for the build lines it can tell are
// sound (bin/velmoor.js); the run then checks the line in full and takes
// the command over only if it would have started that very command.
describe("the launcher's quick start", () => {
  const fs = require('fs');
  const os = require('os');
  const path = require('path');
  const { quickLine } = require('../../bin/velmoor.js');
  const { withMessageFormat } = require('../../lib/command');
  const { checkDestination } = require('../../lib/destination');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-quick-'));
  const file = path.join(work, 'index.node');
  const folder = path.join(work, 'out');
  const link = path.join(work, 'link.node');
  const fifo = path.join(work, 'fifo.node');
  after(() => fs.rmSync(work, { recursive: true, force: true }));
  fs.writeFileSync(file, 'addon');
  fs.mkdirSync(folder);
  fs.symlinkSync(file, link);
  require('child_process').execFileSync('mkfifo', [fifo]);
  const env = { npm_package_name: '@scope/my-addon' };
  const json = '--message-format=json-render-diagnostics';

  // What the full parser and the run make of a line the launcher starts:
  // the same cargo arguments, and a DEST the run takes.
  function agrees(argv) {
    const saved = process.env.npm_package_name;
    process.env.npm_package_name = env.npm_package_name;
    try {
      const options = parseArguments(argv);
      assert.strictEqual(options.artifacts.length, 1);
      assert.strictEqual(options.command[0], 'cargo');
      checkDestination(options.artifacts[0].dest);
      return withMessageFormat(options.command.slice(1));
    } finally {
      if (saved === undefined) delete process.env.npm_package_name;
      else process.env.npm_package_name = saved;
    }
  }

  // [argv, the cargo arguments started, or null: started the usual way]
  const lines = [
    [['-nc', 'index.node', '--', 'cargo', 'build'], ['build', json]],
    [['-q', '-ac', 'hello-velmoor', file, '-v', '--glibc', '2.17', '--', 'cargo', 'build', '--release', '-p', 'x'],
      ['build', '--release', '-p', 'x', json]],
    [['-nb', `${folder}/`, '--', 'cargo', 'build'], ['build', json]],
    [['-nc', folder, '--', 'cargo', 'build'], ['build', json]],
    [['-nc', path.join(work, 'missing', 'index.node'), '--', 'cargo', 'build'], ['build', json]],
    // Lines of other shapes, or with a doubt about them.
    [['-nc', 'index.node', '-nb', 'bin/', '--', 'cargo', 'build'], null],
    [['-n', 'cdylib', 'index.node', '--', 'cargo', 'build'], null],
    [['-nc', 'index.node', '--', 'cargo', 'check'], null],
    [['-nc', 'index.node', '--', 'cross', 'build'], null],
    [['-nc', 'index.node', '--', 'cargo', 'build', '--message-format=json'], null],
    [['-nc', 'index.node', '--', 'cargo', 'build', '--', 'x'], null],
    [['-nc', '{platform}.node', '--', 'cargo', 'build'], null],
    [['-nc', link, '--', 'cargo', 'build'], null],
    [['-nc', fifo, '--', 'cargo', 'build'], null],
    [['-nc', path.join(file, 'inside.node'), '--', 'cargo', 'build'], null],
    [['-nc', '', '--', 'cargo', 'build'], null],
    [['-ac', 'x', '--', 'cargo', 'build'], null],
    [['--glibc', '2', '-nc', 'index.node', '--', 'cargo', 'build'], null],
    [['--glibc', '2.17', '--glibc', '2.17', '-nc', 'index.node', '--', 'cargo', 'build'], null],
    [['-m', '/target', '-nc', 'index.node', '--', 'cargo', 'build'], null],
    [['-nc', 'caf\uFFFD.node', '--', 'cargo', 'build'], null],
    [['-nc', 'index.node', 'extra', '--', 'cargo', 'build'], null],
    [['-nc', 'index.node', '--', 'cargo'], null],
  ];
  for (const [argv, started] of lines) {
    it(JSON.stringify(argv), () => {
      const args = quickLine(argv, env);
      assert.deepStrictEqual(args, started);
      if (args !== null) assert.deepStrictEqual(args, agrees(argv));
    });
  }

  it('needs npm_package_name for -n', () => {
    assert.strictEqual(quickLine(['-nc', 'index.node', '--', 'cargo', 'build'], {}), null);
    assert.strictEqual(quickLine(['-nc', 'index.node', '--', 'cargo', 'build'], { npm_package_name: '' }), null);
  });

  it('starts nothing that the full parser and the run would not start the same way', () => {
    // Every line of up to six of these words: each one the launcher starts
    // must be one the run accepts, with the same cargo arguments.
    const words = ['-nc', '-ab', '-q', '--glibc', '2.17', 'index.node', '', '--', 'cargo', 'build', '--release',
      `${folder}/`, link];
    let quick = 0;
    const grow = (argv) => {
      const args = quickLine(argv, env);
      if (args !== null) {
        quick += 1;
        assert.deepStrictEqual(args, agrees(argv), JSON.stringify(argv));
      }
      if (argv.length < 6) for (const word of words) grow([...argv, word]);
    };
    grow([]);
    assert.ok(quick > 100, `only ${quick} lines started quickly`);
  });

  it('hands over a command that turns out not to be the run\'s, and ends it', async () => {
    const { buildForCommandLine } = require('../../lib/build');
    const child = require('child_process').spawn('sleep', ['30'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const prestarted = { child, error: null, command: 'cargo', args: ['build'], early: [], signals: [], taken: false };
    const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)));
    await assert.rejects(buildForCommandLine({ command: 'cargo', args: ['build', '--release'],
      artifacts: [{ type: 'cdylib', crate: 'x', dest: file }], quiet: true }, prestarted),
    { code: 'VELMOOR_INTERNAL', message: /started cargo build, but the build line asks for cargo build --release/ });
    assert.strictEqual(await ended, 'SIGTERM');
  });
});
