'use strict';
// The codes the build step can fail with are the ones its users are told
// of: the README's table and the types list exactly the codes in the code.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { osText } = require('../../lib/errors');

const ROOT = path.join(__dirname, '..', '..');
const read = (file) => fs.readFileSync(path.join(ROOT, file), 'utf8');
const sources = (dir) => fs.readdirSync(path.join(ROOT, dir)).filter((f) => f.endsWith('.js')).map((f) => `${dir}/${f}`);

// The codes given to BuildError, directly or through a subclass's super().
function thrown(files) {
  const codes = new Set();
  for (const file of files) {
    for (const m of read(file).matchAll(/(?:new BuildError|super)\(\s*'(VELMOOR_[A-Z_]+)'/g)) codes.add(m[1]);
  }
  return codes;
}
const sorted = (set) => [...set].sort();

describe('the error codes', () => {
  // The command line's own module is the velmoor command's, not velmoor/build's.
  const api = thrown(sources('lib').filter((file) => file !== 'lib/cli.js'));
  const all = new Set([...api, ...thrown(['lib/cli.js', ...sources('bin')])]);

  it('are the only codes the code names', () => {
    // The header reader's own error never leaves the build step: every call
    // of it turns that into a BuildError of the caller's.
    const named = new Set();
    for (const file of [...sources('lib'), ...sources('bin')]) {
      for (const m of read(file).matchAll(/'(VELMOOR_[A-Z_]+)'/g)) named.add(m[1]);
    }
    named.delete('VELMOOR_BINARY_FORMAT');
    assert.ok(all.size >= 15, sorted(all).join(' '));
    assert.deepStrictEqual(sorted(named), sorted(all));
  });

  it("are the README's, each with its exit status and meaning", () => {
    const readme = read('README.md');
    const section = readme.slice(readme.indexOf("### The build step's errors"));
    const rows = [...section.matchAll(/^\| `(VELMOOR_[A-Z_]+)` \| ([^|]+) \| ([^|]+) \|$/gm)];
    assert.deepStrictEqual(rows.map((r) => r[1]).sort(), sorted(all));
    for (const [, code, exit, meaning] of rows) {
      assert.match(exit.trim(), /^(\d+|N|128\+S)$/, code);
      assert.ok(meaning.trim().length > 10, code);
    }
  });

  it('are the types of velmoor/build', () => {
    const types = read('lib/build.d.ts');
    const union = types.slice(types.indexOf('export type BuildErrorCode'), types.indexOf(';', types.indexOf('export type BuildErrorCode')));
    assert.deepStrictEqual([...union.matchAll(/'(VELMOOR_[A-Z_]+)'/g)].map((m) => m[1]).sort(), sorted(api));
  });
});

describe('osText', () => {
  const cases = [
    ['a file system error', (() => {
      try {
        fs.openSync('/no/such/file');
      } catch (err) {
        return err;
      }
      return null;
    })(), 'ENOENT: no such file or directory'],
    ['a failed spawn', Object.assign(new Error('spawn /x EACCES'), { code: 'EACCES', errno: -13 }), 'EACCES: permission denied'],
    ['a failed write', Object.assign(new Error('write EPIPE'), { code: 'EPIPE', errno: -32 }), 'EPIPE: broken pipe'],
    ['an error of ours in the same form', new Error('EISDIR: illegal operation on a directory'),
      'EISDIR: illegal operation on a directory'],
    ['a code without its number', Object.assign(new Error('EIO: i/o error, rename'), { code: 'EIO' }), 'EIO: i/o error'],
    ['a spawn without the number', Object.assign(new Error('spawn /x EACCES'), { code: 'EACCES' }), 'EACCES'],
    ['another kind of error', Object.assign(new TypeError('The "path" argument, a string'), { code: 'ERR_INVALID_ARG_TYPE' }),
      'The "path" argument'],
  ];
  for (const [name, err, text] of cases) {
    it(name, () => assert.strictEqual(osText(err), text));
  }
});
