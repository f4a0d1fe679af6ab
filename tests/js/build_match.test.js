'use strict';
// Which artifacts a request takes: the package name read out of each form of
// package_id that cargo writes, and the strength of a match.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { packageName, matchStrength, BY_TARGET, BY_PACKAGE } = require('../../lib/match');

describe('the package name in a package_id', () => {
  const cases = [
    ['rust-greeting 0.1.0 (path+file:///src/rust-greeting)', 'rust-greeting'],
    ['serde 1.0.219 (registry+https://github.com/rust-lang/crates.io-index)', 'serde'],
    ['path+file:///src/rust-greeting#0.1.0', 'rust-greeting'],
    ['path+file:///src/checkout#rust-greeting@0.1.0', 'rust-greeting'],
    ['path+file:///x#0.1.0', 'x'],
    ['registry+https://github.com/rust-lang/crates.io-index#serde@1.0.219', 'serde'],
    ['git+https://github.com/acme/tools?branch=main#greeter@0.2.0-beta.1+build.5', 'greeter'],
    ['git+https://github.com/acme/greeter?rev=a1b2c3#0.2.0', 'greeter'],
    ['path+file:///src/greeter#greeter', 'greeter'],
    ['path+file:///#0.1.0', null],
    ['path+file:///src/greeter/#0.1.0', null],
    ['file:#0.1.0', null],
    ['#@0.1.0', null],
    [' 0.1.0 (path+file:///x)', null],
    ['no-hash-no-space', null],
    ['', null],
    [undefined, null],
    [42, null],
  ];
  for (const [id, name] of cases) {
    it(`${JSON.stringify(id)} -> ${name}`, () => assert.strictEqual(packageName(id), name));
  }
});

describe('the strength of a match', () => {
  const cases = [
    // crate, target, package, kinds, strength
    ['greeting-core', 'greeting_core', 'rust-greeting', ['cdylib'], BY_TARGET],
    ['rust_greeting', 'greeting_core', 'rust-greeting', ['cdylib', 'rlib'], BY_PACKAGE],
    ['rust-greeting', 'greeter', 'rust-greeting', ['bin'], BY_PACKAGE],
    ['rust-greeting', 'build-script-build', 'rust-greeting', ['custom-build'], 0],
    ['rust-greeting', 'demo', 'rust-greeting', ['example'], 0],
    ['rust-greeting', 'greeting_core', null, ['cdylib'], 0],
    ['rust-greetings', 'greeting_core', 'rust-greeting', ['cdylib'], 0],
    ['Rust-Greeting', 'greeting_core', 'rust-greeting', ['cdylib'], 0],
  ];
  for (const [crate, target, pkg, kinds, strength] of cases) {
    it(`${crate} against target ${target} of ${pkg} (${kinds})`, () => {
      assert.strictEqual(matchStrength(crate, target, pkg, kinds), strength);
    });
  }
});
