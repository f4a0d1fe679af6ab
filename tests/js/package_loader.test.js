'use strict';
// The package's entry, index.js: which module file it loads on which
// platform, the one clear error of a prebuilt that does not load, and the
// same eight functions whether the package is required or imported from an
// ES module (by name or as the default).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { EXPORT_TABLE, addonPath, load, elfNaming } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const PLATFORM = `${process.platform}-${process.arch}`;
const OTHER_ARCH = process.arch === 'arm64' ? 'x64' : 'arm64';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-loader-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// A package folder holding index.js and, at each relative path, either the
// real module or a file that is no module at all.
function packageWith(name, files) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(ROOT, 'index.js'), path.join(dir, 'index.js'));
  fs.mkdirSync(path.join(dir, 'lib'));
  fs.copyFileSync(path.join(ROOT, 'lib', 'prebuilt.js'), path.join(dir, 'lib', 'prebuilt.js'));
  for (const [file, real] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    if (real) fs.copyFileSync(addonPath, path.join(dir, file));
    else fs.writeFileSync(path.join(dir, file), 'not a shared object\n');
  }
  return dir;
}

function fileOf(name, bytes) {
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// Loads the package in a node process of its own, without VELMOOR_ADDON;
// `arch` pretends to run on another processor, `execPath` to be another
// node executable (whose interpreter tells the C library).
function loadPackage(dir, { arch, execPath } = {}) {
  const env = { ...process.env };
  delete env.VELMOOR_ADDON;
  const args = [];
  if (arch) {
    const fake = path.join(work, `arch-${arch}.js`);
    fs.writeFileSync(fake, `Object.defineProperty(process, 'arch', { value: ${JSON.stringify(arch)} });\n`);
    args.push('--require', fake);
  }
  if (execPath) {
    const fake = path.join(work, `exec-path-${path.basename(execPath)}.js`);
    fs.writeFileSync(fake, `process.execPath = ${JSON.stringify(execPath)};\n`);
    args.push('--require', fake);
  }
  args.push('-e', `try {
      console.log(JSON.stringify({ keys: Object.keys(require(${JSON.stringify(dir)})) }));
    } catch (err) {
      console.log(JSON.stringify({ error: err.message }));
    }`);
  const result = spawnSync(process.execPath, args, { env, encoding: 'utf8' });
  assert.strictEqual(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

const names = EXPORT_TABLE.map(([name]) => name);
const rebuild = 'install cmake and a C++20 compiler, then run `VELMOOR_BUILD_FROM_SOURCE=1 npm rebuild velmoor`';

test('the prebuilt of the running platform is loaded, and a module built from source before it', () => {
  const cases = [
    ['prebuilt', { [`prebuilds/${PLATFORM}/velmoor.node`]: true }, undefined],
    ['other processor', { [`prebuilds/linux-${OTHER_ARCH}/velmoor.node`]: true, [`prebuilds/${PLATFORM}/velmoor.node`]: false },
      `linux-${OTHER_ARCH}`],
    ['built from source', { 'build/velmoor.node': true, [`prebuilds/${PLATFORM}/velmoor.node`]: false }, undefined],
  ];
  for (const [name, files, arch] of cases) {
    const result = loadPackage(packageWith(name.replace(/ /g, '-'), files), { arch: arch && arch.slice(6) });
    assert.deepStrictEqual(result, { keys: names }, name);
  }
});

test('the C library is told by the interpreter the node executable names', () => {
  const { interpreterOf } = require('../../lib/prebuilt');
  const cases = [
    ['musl', elfNaming('/lib/ld-musl-x86_64.so.1'), '/lib/ld-musl-x86_64.so.1'],
    ['glibc', elfNaming('/lib64/ld-linux-x86-64.so.2'), '/lib64/ld-linux-x86-64.so.2'],
    ['32-bit musl', elfNaming('/lib/ld-musl-armhf.so.1', { wide: false }), '/lib/ld-musl-armhf.so.1'],
    ['linked statically', elfNaming(null), null],
    ['not an ELF file', Buffer.from('#!/bin/sh\nexec node "$@"\n'), null],
    ['cut short', elfNaming('/lib/ld-musl-x86_64.so.1').subarray(0, 40), null],
  ];
  for (const [name, bytes, expected] of cases) {
    assert.strictEqual(interpreterOf(fileOf(`interp-${name.replace(/ /g, '-')}`, bytes)), expected, name);
  }
  if (process.platform === 'linux') assert.match(interpreterOf(process.execPath), /\/ld-(linux|musl)-/);
});

test('on Linux the prebuilt for the C library of the running node is loaded', { skip: process.platform !== 'linux' }, () => {
  const musl = fileOf('node-on-musl', elfNaming(`/lib/ld-musl-${process.arch === 'x64' ? 'x86_64' : 'aarch64'}.so.1`));
  const glibc = fileOf('node-on-glibc', elfNaming('/lib64/ld-linux-x86-64.so.2'));
  const both = (good) => ({ [`prebuilds/${PLATFORM}-musl/velmoor.node`]: good === 'musl',
    [`prebuilds/${PLATFORM}/velmoor.node`]: good === 'glibc' });
  assert.deepStrictEqual(loadPackage(packageWith('on-musl', both('musl')), { execPath: musl }), { keys: names });
  assert.deepStrictEqual(loadPackage(packageWith('on-glibc', both('glibc')), { execPath: glibc }), { keys: names });
  const dir = packageWith('musl-missing', { [`prebuilds/${PLATFORM}/velmoor.node`]: true });
  const { error } = loadPackage(dir, { execPath: musl });
  assert.ok(error.startsWith(`velmoor: no native module for ${PLATFORM}-musl (looked for ` +
    `${path.join(dir, 'prebuilds', `${PLATFORM}-musl`, 'velmoor.node')} and `), error);
});

test('a prebuilt that does not load is one error naming the file, the platform and what to do', () => {
  for (const [name, arch] of [['broken', undefined], ['broken-other', OTHER_ARCH]]) {
    const platform = `${process.platform}-${arch || process.arch}`;
    const dir = packageWith(name, { [`prebuilds/${platform}/velmoor.node`]: false,
      [`prebuilds/linux-${arch ? process.arch : OTHER_ARCH}/velmoor.node`]: true });
    const file = path.join(dir, 'prebuilds', platform, 'velmoor.node');
    const { error } = loadPackage(dir, { arch });
    assert.ok(error.startsWith(`velmoor: the prebuilt native module ${file} does not load on ${platform} (`), error);
    const needs = process.platform === 'linux' ? 'it needs glibc 2.17 or newer; ' : '';
    assert.ok(error.endsWith(`); ${needs}to build the module for this system instead, ${rebuild}`), error);
    assert.ok(!error.includes('\n'), error);
  }
});

test('without any module the error says where prebuilts exist and how to build one', () => {
  const dir = packageWith('empty', {});
  assert.deepStrictEqual(loadPackage(dir), {
    error: `velmoor: no native module for ${PLATFORM} (looked for ${path.join(dir, 'prebuilds', PLATFORM, 'velmoor.node')} ` +
      `and ${path.join(dir, 'build', 'velmoor.node')}); prebuilt modules are shipped for linux-x64, linux-arm64, ` +
      `linux-x64-musl, linux-arm64-musl, darwin-x64, darwin-arm64, win32-x64; elsewhere ${rebuild}`,
  });
});

test('require gives the module\'s own eight functions, in order', () => {
  // The folder itself, never a file of its name plus .js beside it.
  const velmoor = require(`${ROOT}${path.sep}`);
  const native = load();
  assert.deepStrictEqual(Object.keys(velmoor), Object.keys(native));
  assert.deepStrictEqual(Object.keys(velmoor), names);
  for (const name of names) assert.strictEqual(velmoor[name], native[name], name);
});

test('an ES module imports the package by name, each function on its own and as the default', () => {
  // An application in which `velmoor` is this checkout.
  const app = path.join(work, 'app');
  fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
  fs.symlinkSync(ROOT, path.join(app, 'node_modules', 'velmoor'));
  fs.copyFileSync(path.join(ROOT, 'tests', 'smoke', 'smoke.mjs'), path.join(app, 'imports.mjs'));
  const result = spawnSync(process.execPath, [path.join(app, 'imports.mjs')],
    { cwd: app, env: { ...process.env, VELMOOR_ADDON: addonPath }, encoding: 'utf8' });
  assert.deepStrictEqual([result.status, result.stderr, result.stdout],
    [0, '', `smoke: ES module imports work on Node.js ${process.version}\n`]);
});
