'use strict';
// An internal error whose text is longer than the host's longest string
// (Node's is 2^29-24 units) still reaches the caller as a thrown Error, cut
// at a character boundary and marked with "...".
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const { addonPath, INTERNAL_PREFIX } = require('./helpers');

// Node's longest string on 64-bit hosts.
const LONGEST = 2 ** 29 - 24;
// A path this long makes the message just longer than that: the open fails
// (the name is far too long for the system), and the message carries it.
const PATH_LENGTH = 536870746;

const skip = process.env.VELMOOR_UNDER_VALGRIND || process.env.VELMOOR_SANITIZED
  ? 'copies of a half-gigabyte path take too long under valgrind and the sanitizers'
  : process.platform === 'win32' && "the path's length is measured against Linux's error text";

test('a failure text past the longest string is cut until the host can make it', { skip }, () => {
  // The child checks the message itself, so that only a summary crosses the
  // pipe; its standard error (the failure report, as long as the path) is
  // not kept.
  const script = `
    const v = require(${JSON.stringify(addonPath)});
    const path = 'a'.repeat(${PATH_LENGTH});
    let error;
    try {
      v.fromFile(path, null, null, false);
    } catch (e) {
      error = e;
    }
    const head = ${JSON.stringify(`${INTERNAL_PREFIX}: failed to open message file \``)};
    const m = error && error.message;
    process.stdout.write(JSON.stringify(error === undefined ? { returned: true } : {
      constructor: error.constructor.name,
      code: error.code,
      length: m.length,
      head: m.startsWith(head),
      onlyPath: /^a+$/.test(m.slice(head.length, -3)),
      tail: m.slice(-6),
    }));
  `;
  const r = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 300000,
  });
  assert.strictEqual(r.signal, null, 'the process was not ended');
  assert.strictEqual(r.status, 0);
  const result = JSON.parse(r.stdout);
  assert.strictEqual(result.constructor, 'Error');
  assert.strictEqual(result.code, undefined);
  assert.ok(result.length <= LONGEST, `${result.length} units`);
  assert.ok(result.head && result.onlyPath, 'the message is the start of the full text');
  assert.strictEqual(result.tail, 'aaa...');
});
