'use strict';
// Loading the module into hosts that real Node.js cannot imitate: too old a
// Node-API version, missing functions, registration that is cut short.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { EXPORT_TABLE } = require('../js/helpers');

const addon = process.env.VELMOOR_ADDON || path.join(__dirname, '..', '..', 'build', 'velmoor.node');
const hosts = {
  full: process.env.VELMOOR_FAKE_HOST,
  withoutFinalizer: process.env.VELMOOR_FAKE_HOST_WITHOUT_FINALIZER,
  withoutVersion: process.env.VELMOOR_FAKE_HOST_WITHOUT_VERSION,
};
const skip = hosts.full ? false : 'VELMOOR_FAKE_HOST is not set (run through ctest)';

// Names the module looks up in the four version groups, and how many of
// them the fake host defines (napi_get_version is looked up on its own).
const LOOKED_UP = 65 + 5 + 4 + 9;
const DEFINED = ['napi_create_function', 'napi_add_finalizer', 'napi_create_string_utf8',
  'napi_set_property', 'napi_get_cb_info', 'napi_typeof', 'napi_get_value_string_utf8'];

const EXPORTS = EXPORT_TABLE.map(([property, name]) => `property ${property} ${name}`);

// A sanitized build preloads the shared sanitizer runtime for node; the fake
// hosts carry their own.
const env = { ...process.env };
delete env.LD_PRELOAD;

function run(host, version, ...options) {
  const result = spawnSync(host, [addon, String(version), ...options], { encoding: 'utf8', timeout: 60000, env });
  if (result.error) throw result.error;
  const warnings = result.stderr.split('\n').filter((line) => line.startsWith('WARN: '));
  const properties = result.stdout.split('\n').filter((line) => line.startsWith('property '));
  return { ...result, warnings, properties };
}

function missingNames(warnings) {
  return warnings.map((line) => {
    const match = /undefined symbol: (\S+)$/.exec(line);
    assert.ok(match, `a WARN line names the loader's error: ${line}`);
    return match[1];
  });
}

test('a host without some names: one WARN line per missing name, and all eight rows registered', { skip }, () => {
  const result = run(hosts.full, 9);
  assert.strictEqual(result.status, 0, result.stderr);
  assert.deepStrictEqual(result.properties, EXPORTS);
  assert.match(result.stdout, /^returned exports$/m);
  const missing = missingNames(result.warnings);
  assert.strictEqual(missing.length, LOOKED_UP - DEFINED.length);
  assert.strictEqual(new Set(missing).size, missing.length);
  for (const name of DEFINED) assert.ok(!missing.includes(name), name);
  for (const line of result.warnings) assert.ok(line.startsWith(`WARN: ${hosts.full}: `), line);
});

test('two environments loading at once share one lookup', { skip }, () => {
  const result = run(hosts.full, 9, 'threads');
  assert.strictEqual(result.status, 0, result.stderr);
  assert.strictEqual(result.warnings.length, LOOKED_UP - DEFINED.length);
  assert.strictEqual(result.properties.length, 2 * EXPORTS.length);
  assert.deepStrictEqual([...new Set(result.properties)], EXPORTS);
});

test('fatal load failures end the process before anything is registered', { skip }, async (t) => {
  const cases = [
    ['version 5 is below the version-6 group', hosts.full, 5, 'Minimum required Node-API version 6, found 5.'],
    ['version 3 fails at the first group it does not meet', hosts.full, 3, 'Minimum required Node-API version 4, found 3.'],
    ['napi_get_version not napi_ok', hosts.full, 'fail', 'napi_get_version returned napi_generic_failure instead of napi_ok'],
    ['no napi_get_version at all', hosts.withoutVersion, 9, 'Failed to find N-API version'],
    ['a missing function called while registering', hosts.withoutFinalizer, 9, 'Node-API symbol has not been loaded'],
  ];
  for (const [name, host, version, text] of cases) {
    await t.test(name, () => {
      const result = run(host, version);
      assert.strictEqual(result.signal, 'SIGABRT', result.stderr);
      assert.ok(result.stderr.includes(`: ${text}\n`), result.stderr);
      assert.deepStrictEqual(result.properties, []);
      assert.doesNotMatch(result.stdout, /returned/);
    });
  }
});

test('version 3 looks up the first group only before it stops', { skip }, () => {
  const result = run(hosts.full, 3);
  const missing = missingNames(result.warnings);
  assert.strictEqual(missing.length, 65 - (DEFINED.length - 1));
  assert.ok(!missing.includes('napi_create_threadsafe_function'));
});

test('registration cut short keeps the rows before the cut and writes nothing', { skip }, async (t) => {
  const cases = [
    ['napi_create_function reports a pending exception at row 3', 'pending-at=3', 2],
    ['napi_set_property fails at row 5', 'set-fails-at=5', 4],
  ];
  for (const [name, option, rows] of cases) {
    await t.test(name, () => {
      const result = run(hosts.full, 9, option);
      assert.strictEqual(result.status, 0, result.stderr);
      assert.deepStrictEqual(result.properties, EXPORTS.slice(0, rows));
      assert.match(result.stdout, /^returned exports$/m);
      assert.deepStrictEqual(result.stderr.split('\n').filter((l) => l && !l.startsWith('WARN: ')), []);
    });
  }
});

test('running out of memory names the size and aborts',
  { skip: skip || (process.env.VELMOOR_SANITIZED ? 'the sanitizer owns allocation failures' : false) }, () => {
    // The host claims a string argument of 2^45 bytes.
    const result = run(hosts.full, 9, 'call=fromFile:huge');
    assert.strictEqual(result.signal, 'SIGABRT', result.stderr);
    assert.ok(result.stderr.endsWith('memory allocation of 35184372088833 bytes failed\n'), result.stderr);
    assert.doesNotMatch(result.stdout, /called/);
  });

test('a failure while an internal error is being thrown ends the process', { skip }, () => {
  // readline's type error needs napi_create_type_error, and the internal
  // error that replaces it needs napi_is_exception_pending: this host has
  // neither.
  const result = run(hosts.full, 9, 'call=readline:x');
  assert.strictEqual(result.signal, 'SIGABRT', result.stderr);
  assert.match(result.stderr, /internal failure .*: Node-API symbol has not been loaded\n/);
  assert.match(result.stderr, /fatal error .*: Node-API symbol has not been loaded\n/);
  assert.doesNotMatch(result.stdout, /called/);
});
