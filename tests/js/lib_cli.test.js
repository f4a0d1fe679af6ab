'use strict';
// The command line's parser on its own: argument vectors and what each
// comes to, the options of a run or the usage error that is told.
const { describe, it } = require('node:test');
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
