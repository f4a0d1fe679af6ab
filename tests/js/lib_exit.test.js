'use strict';
// The velmoor command's exit status for each way a run can end, without
// cargo: streams read from files, and small commands in its place.
const { describe, it, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { CLI, sharedLibrary, addonPath } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CAPTURE = path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lib-exit-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));
const at = (name) => path.join(work, name);

const so = at('libaddon.so');
fs.writeFileSync(so, sharedLibrary());
const message = JSON.parse(fs.readFileSync(CAPTURE, 'utf8').split('\n')[0]);
message.target.name = 'addon';
message.filenames = [so, at('libaddon.rlib')];
fs.writeFileSync(at('stream.jsonl'), `${JSON.stringify(message)}\n`);
require('child_process').execFileSync('mkfifo', [at('fifo')]);

// [what, argv, status, what standard error says]
const CASES = [
  ['every artifact copied', ['-ac', 'addon', at('out/a.so'), '-f', at('stream.jsonl')], 0, /copied/],
  ['the path printed', ['addon', 'cdylib', '-f', at('stream.jsonl')], 0, /^$/],
  ['help', ['--help'], 0, /^$/],
  ['no artifact of the crate', ['-ac', 'other', at('out/b.so'), '-f', at('stream.jsonl')], 1,
    /no compiler artifact for crate other/],
  ['no file of the crate type', ['-ab', 'addon', at('out/c'), '-f', at('stream.jsonl')], 1,
    /crate addon has no file of crate type bin, only of cdylib, rlib/],
  ['the old form, not found', ['other', 'cdylib', '-f', at('stream.jsonl')], 1, /no compiler artifact/],
  ['nothing to do', [], 2, /^Usage: velmoor/],
  ['an unknown option', ['--bogus'], 2, /unknown option --bogus \(see velmoor --help\)/],
  ['the messages cannot be read', ['-ac', 'addon', at('out/d.so'), '-f', at('missing.jsonl')], 3,
    /cannot read the messages in .*missing\.jsonl: ENOENT: no such file or directory/],
  ['a destination that takes no copy', ['-ac', 'addon', at('fifo'), '-f', at('stream.jsonl')], 3,
    /it is a named pipe/],
  ['a command that cannot start', ['-ac', 'addon', at('out/e.so'), '--', at('no-such-command')], 127,
    /cannot run/],
  ['a command that fails', ['-ac', 'addon', at('out/f.so'), '--', process.execPath, '-e', 'process.exit(5)'], 5,
    /exited with status 5/],
  ['a command ended by a signal', ['-ac', 'addon', at('out/g.so'), '--', 'sh', '-c', 'kill -TERM $$'],
    128 + os.constants.signals.SIGTERM, /was ended by SIGTERM/],
];

describe('exit status', () => {
  for (const [what, argv, status, stderr] of CASES) {
    it(`${status}: ${what}`, () => {
      const run = spawnSync(process.execPath, [CLI, ...argv], {
        input: '', env: { ...process.env, VELMOOR_ADDON: addonPath }, encoding: 'utf8',
      });
      assert.strictEqual(run.status, status, run.stderr);
      assert.match(run.stderr, stderr);
    });
  }
});

describe('a native module that does not load', () => {
  // The command starts before the module loads; a run that cannot go on
  // ends it rather than leaving it to run on.
  it('3, and the command that was started is ended', () => {
    const pidFile = at('command.pid');
    const command = `require('fs').writeFileSync(${JSON.stringify(pidFile)}, String(process.pid)); ` +
      'setTimeout(() => {}, 60000);';
    const started = Date.now();
    const run = spawnSync(process.execPath, [CLI, '-ac', 'addon', at('out/h.so'), '--', process.execPath, '-e', command], {
      input: '', env: { ...process.env, VELMOOR_ADDON: at('libaddon.rlib') }, encoding: 'utf8', timeout: 30000,
    });
    assert.strictEqual(run.status, 3, run.stderr);
    assert.match(run.stderr, /libaddon\.rlib/);
    assert.ok(Date.now() - started < 30000, 'velmoor waited for the command');
    if (fs.existsSync(pidFile)) {
      assert.throws(() => process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 0), { code: 'ESRCH' });
    }
  });
});
