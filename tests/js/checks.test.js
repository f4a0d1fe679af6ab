'use strict';
// What may replace DEST: each built file of tests/fixtures/binary against the
// destination, crate type, glibc version and target of a build, and the
// message of every refusal.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { checkArtifact } = require('../../lib/checks');
const { BuildError } = require('../../lib/errors');
const { hostTarget } = require('../../lib/binary');
const { unpackBinaries } = require('./binary_fixtures');

let work;
let bin;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-checks-'));
  bin = unpackBinaries(work);
  fs.writeFileSync(path.join(work, 'empty.rmeta'), '');
  fs.writeFileSync(path.join(work, 'libx.rlib'), '!<arch>\n');
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const LINUX = 'x86_64-unknown-linux-gnu';
const onLinuxX64 = hostTarget().platform === 'linux' && hostTarget().arch === 'x64' && hostTarget().abi === 'gnu';

describe('checkArtifact', () => {
  // [fixture, options, null (accepted, fields of the result to compare) or the refusal after "FILE "]
  const cases = [
    ['elf-x64-glibc.so', { dest: 'index.node', crateType: 'cdylib', target: LINUX }, { machine: 'x64' }],
    ['elf-x64-legacy.node', { dest: 'index.node', target: LINUX }, { exports: ['node_register_module_v115'] }],
    ['elf-x64-glibc.so', { dest: 'index.node', glibc: '2.34', target: LINUX }, { glibc: { newest: '2.34',
      symbols: { '2.2.5': ['__cxa_finalize'], '2.14': ['memcpy'], '2.33': ['stat'], '2.34': ['dlopen'] } } }],
    ['elf-x64-glibc.so', { dest: 'index.node', glibc: '2.17', target: LINUX },
      'needs GLIBC_2.34, newer than the glibc 2.17 it must load on: dlopen needs it; also newer than 2.17: ' +
      'GLIBC_2.33 (stat). Build it against glibc 2.17 or older: in an older build image (a distribution with ' +
      'glibc 2.17), or with a cargo target that pins the glibc version where the toolchain offers one, e.g. ' +
      'cargo zigbuild --target x86_64-unknown-linux-gnu.2.17'],
    ['elf-x64-glibc.so', { dest: 'index.node', glibc: '2.33', target: 'x86_64-unknown-linux-gnu.2.28' },
      /^needs GLIBC_2\.34, .*: dlopen needs it\. .* e\.g\. cargo zigbuild --target x86_64-unknown-linux-gnu\.2\.33$/],
    ['elf-x64-musl.so', { dest: 'index.node', glibc: '2.17', target: 'x86_64-unknown-linux-musl' }, { libc: 'musl' }],
    ['elf-x64-musl.so', { dest: 'index.node', glibc: '2.17', target: LINUX }, { libc: 'musl' }],
    ['elf-x64-glibc.so', { dest: 'index.node', target: 'x86_64-unknown-linux-musl' },
      'links glibc, but the build is for the target x86_64-unknown-linux-musl, which has musl: it would not load there'],
    ['elf-aarch64-linux-gnu.so', { dest: 'index.node', target: LINUX },
      'is built for linux-arm64, but the build is for the target x86_64-unknown-linux-gnu (linux-x64)'],
    ['elf-aarch64-linux-gnu.so', { dest: 'index.node', target: 'aarch64-unknown-linux-gnu' }, { machine: 'arm64' }],
    ['pe-x64-gnu.dll', { dest: 'index.node', target: LINUX },
      'is built for win32-x64, but the build is for the target x86_64-unknown-linux-gnu (linux-x64)'],
    ['pe-x64-gnu.dll', { dest: 'index.node', glibc: '2.17', target: 'x86_64-pc-windows-gnu' }, { abi: 'gnu' }],
    ['pe-x64-msvc.dll', { dest: 'index.node', target: 'x86_64-pc-windows-msvc' }, { abi: 'msvc' }],
    ['macho-universal.node', { dest: 'index.node', target: 'aarch64-apple-darwin' }, { machine: 'arm64' }],
    ['macho-x64-plain.dylib', { dest: 'index.node', target: 'x86_64-apple-darwin' },
      'is not a Node.js addon: it does not export napi_register_module_v1 (nor a node_register_module_v... ' +
      'entry); it exports only_c_function'],
    ['elf-x64-plain.so', { dest: 'index.node', crateType: 'cdylib', target: LINUX },
      'is not a Node.js addon: it does not export napi_register_module_v1 (nor a node_register_module_v... ' +
      'entry); it exports only_c_function'],
    ['elf-x64-plain.so', { dest: 'libplain.so', crateType: 'cdylib', target: LINUX }, { exports: ['only_c_function'] }],
    ['elf-x64-pie', { dest: 'index.node', crateType: 'bin', target: LINUX },
      'is not a Node.js addon: it is a program, not a shared library'],
    ['elf-x64.o', { dest: 'x.node', target: LINUX }, 'is not a Node.js addon: it is an object file, not a shared library'],
    ['elf-x64-pie', { dest: 'tool', crateType: 'bin', target: LINUX }, { kind: 'executable' }],
    ['libx.rlib', { dest: 'out/libx.rlib', crateType: 'rlib', target: LINUX }, null],
    ['libx.rlib', { dest: 'index.node', crateType: 'staticlib', target: LINUX },
      /^cannot check .*libx\.rlib: it is an ar archive \(a static library or an rlib\), not a loadable file$/],
    ['empty.rmeta', { dest: 'index.node', target: LINUX }, /^cannot check .*empty\.rmeta: it is empty$/],
    ['elf-x64-glibc.so', { dest: 'x.wasm', target: 'wasm32-unknown-unknown' }, null],
  ];
  for (const [name, options, expected] of cases) {
    it(`${name} ${JSON.stringify(options)}`, () => {
      const file = bin[name] || path.join(work, name);
      if (expected === null || (typeof expected === 'object' && !(expected instanceof RegExp))) {
        const info = checkArtifact(file, options);
        if (expected === null) assert.strictEqual(info, null);
        else for (const [key, value] of Object.entries(expected)) assert.deepStrictEqual(info[key], value, key);
        return;
      }
      assert.throws(() => checkArtifact(file, options), (err) => {
        assert.ok(err instanceof BuildError, err.stack);
        assert.deepStrictEqual([err.code, err.exitCode], ['VELMOOR_CHECK_FAILED', 1]);
        if (expected instanceof RegExp) {
          assert.match(err.message.startsWith(`${file} `) ? err.message.slice(file.length + 1) : err.message, expected);
        } else {
          assert.strictEqual(err.message, `${file} ${expected}`);
        }
        return true;
      });
    });
  }

  it('checks against this machine when no target is given', { skip: !onLinuxX64 && 'not a linux-x64 glibc host' }, () => {
    assert.strictEqual(checkArtifact(bin['elf-x64-glibc.so'], { dest: 'index.node' }).machine, 'x64');
    assert.throws(() => checkArtifact(bin['elf-aarch64-linux-gnu.so'], { dest: 'index.node' }),
      /is built for linux-arm64, but the build is for this machine \(linux-x64\)$/);
    // A procedural macro is for the compiler's machine whatever the target.
    assert.strictEqual(checkArtifact(bin['elf-x64-glibc.so'], { crateType: 'proc-macro',
      target: 'aarch64-unknown-linux-gnu' }).machine, 'x64');
  });

  it('refuses a glibc that is not a version', () => {
    for (const glibc of ['2', '2.17.1', 'latest', 217]) {
      assert.throws(() => checkArtifact(bin['elf-x64-glibc.so'], { glibc, target: LINUX }),
        (err) => err.code === 'VELMOOR_INVALID_OPTIONS' && err.message.startsWith('glibc must be a version such as 2.17'));
    }
  });
});

describe('a real cargo build', () => {
  const { findCargo } = require('./helpers');
  const { spawnSync } = require('child_process');
  const cargo = findCargo();
  const glibcHere = process.report.getReport().header.glibcVersionRuntime;
  let built;
  before(() => {
    if (!cargo || !glibcHere) return;
    const crate = path.join(work, 'crate');
    fs.mkdirSync(path.join(crate, 'src'), { recursive: true });
    fs.writeFileSync(path.join(crate, 'Cargo.toml'),
      '[package]\nname = "checked-addon"\nversion = "0.1.0"\nedition = "2021"\n\n[lib]\ncrate-type = ["cdylib"]\n');
    // Threads and files of the standard library tie the file to the glibc it
    // was linked against.
    fs.writeFileSync(path.join(crate, 'src', 'lib.rs'),
      '#[no_mangle]\npub extern "C" fn napi_register_module_v1(_env: *mut u8, exports: *mut u8) -> *mut u8 {\n' +
      '    let _ = std::thread::spawn(|| std::fs::metadata("/").is_ok()).join();\n    exports\n}\n');
    const run = spawnSync(cargo, ['build', '--quiet', '--release', '--manifest-path', path.join(crate, 'Cargo.toml')],
      { env: { ...process.env, CARGO_TARGET_DIR: path.join(work, 'target') }, encoding: 'utf8' });
    assert.strictEqual(run.status, 0, run.stderr);
    built = path.join(work, 'target', 'release', 'libchecked_addon.so');
  });

  it('is an addon for this machine, refused under an old glibc and taken under this one',
    { skip: (!cargo && 'cargo is not installed') || (!glibcHere && 'not a glibc system') }, () => {
      const info = checkArtifact(built, { dest: 'index.node', crateType: 'cdylib', glibc: glibcHere.split('.').slice(0, 2).join('.') });
      assert.ok(info.exports.includes('napi_register_module_v1'));
      assert.ok(info.glibc.newest && info.glibc.symbols[info.glibc.newest].length > 0, JSON.stringify(info.glibc));
      assert.throws(() => checkArtifact(built, { dest: 'index.node', glibc: '2.17' }), (err) =>
        err.code === 'VELMOOR_CHECK_FAILED' &&
        err.message.startsWith(`${built} needs GLIBC_${info.glibc.newest}, newer than the glibc 2.17 it must load on: ` +
          `${info.glibc.symbols[info.glibc.newest][0]}`) &&
        /e\.g\. cargo zigbuild --target \S+-linux-gnu\w*\.2\.17$/.test(err.message));
    });
});
