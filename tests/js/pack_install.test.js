'use strict';
// The packed package as a user gets it: `npm pack` of a copy of the project,
// installed into an empty folder with no compiler or cmake on PATH, then
// required and run. And the install script's choice between the prebuilt
// module and a build from source, with a stand-in for cmake.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { npmCli, stageCheckout, packStaged, elfNaming } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const addon = process.env.VELMOOR_ADDON || path.join(ROOT, 'build', 'velmoor.node');
const PLATFORM = `${process.platform}-${process.arch}`;

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-pack-'));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));


// Only node and sh: npm runs lifecycle scripts through sh.
function bareBin() {
  const bin = path.join(work, 'bare-bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  return bin;
}

// A user's environment, nothing of the developer's; only a sanitizer runtime
// that this run preloads is kept, since the module under test needs it.
function cleanEnv(extra) {
  const env = { HOME: path.join(work, 'home'), npm_config_cache: path.join(work, 'npm-cache'),
    npm_config_update_notifier: 'false', ...extra };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

describe('npm pack, then install without a compiler', () => {
  let tarball;
  let files;

  before(() => {
    const staging = stageCheckout(path.join(work, 'staging'));
    const env = { ...process.env };
    delete env.VELMOOR_ADDON;
    // Ship the module this run tested, rather than compiling it again, and
    // only that one: the arm64 lane packs both platforms.
    if (fs.existsSync(addon)) env.VELMOOR_PREBUILT = addon;
    env.VELMOOR_PACK_PLATFORMS = PLATFORM;
    ({ tarball, files } = packStaged(staging, env, work, 300000));
    files.sort();
    assert.ok(!fs.existsSync(path.join(staging, 'prebuilds')), 'postpack leaves no prebuilds/ behind');
  });

  it('ships the prebuilt module, the loader, the types, the tool and the sources, and nothing else', () => {
    for (const file of ['package.json', 'index.js', 'index.d.ts', 'bin/velmoor.js', 'bin/velmoor-bundle.js',
      'bin/velmoor-bundle-run.js', 'scripts/install.js',
      'lib/build.js', 'lib/build.mjs', 'lib/build.d.ts', 'lib/copy.js',
      `prebuilds/${PLATFORM}/velmoor.node`, 'CMakeLists.txt', 'src/base/failure.h']) {
      assert.ok(files.includes(file), `the package lacks ${file}`);
    }
    const allowed = /^(package\.json|index\.js|index\.d\.ts|lib\/[a-z]+\.(js|mjs|d\.ts)|bin\/velmoor(-bundle|-bundle-run)?\.js|scripts\/install\.js|CMakeLists\.txt|README\.md|LICENSE|prebuilds\/[^/]+\/velmoor\.node|src\/.+)$/;
    assert.deepStrictEqual(files.filter((file) => !allowed.test(file)), []);
  });

  it('ships what a build from source needs', () => {
    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
    const configure = spawnSync('cmake', ['-S', path.join(unpacked, 'package'), '-B', path.join(unpacked, 'build'),
      '-DCMAKE_BUILD_TYPE=Release', '-DVELMOOR_TESTS=OFF'], { encoding: 'utf8', timeout: 120000 });
    assert.strictEqual(configure.status, 0, `cmake cannot configure the packed sources:\n${configure.stdout}${configure.stderr}`);
  });

  it('installs offline with only node and sh on PATH, loads the prebuilt and runs', () => {
    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
    const bin = bareBin();
    for (const tool of ['cmake', 'c++', 'g++', 'cc', 'gcc', 'clang++', 'make']) {
      assert.ok(!fs.existsSync(path.join(bin, tool)), `${tool} must not be reachable`);
    }
    const env = cleanEnv({ PATH: bin });
    const install = spawnSync(process.execPath,
      [npmCli(), 'install', tarball, '--offline', '--no-audit', '--no-fund', '--foreground-scripts'],
      { cwd: app, env, encoding: 'utf8', timeout: 120000 });
    assert.strictEqual(install.status, 0, `npm install failed:\n${install.stdout}${install.stderr}`);
    const installed = path.join(app, 'node_modules', 'velmoor');
    assert.ok(!fs.existsSync(path.join(installed, 'build')), 'nothing was built at install');

    const use = spawnSync(process.execPath, ['-e', `
      const velmoor = require('velmoor');
      const loaded = require.resolve('velmoor');
      const reader = velmoor.createReader(null, null, false);
      const line = velmoor.readline(reader, '{"reason":"build-finished","success":true}');
      const { build } = require('velmoor/build');
      console.log(JSON.stringify({ loaded, kind: line.kind, keys: Object.keys(velmoor).length, build: typeof build }));
    `], { cwd: app, env, encoding: 'utf8' });
    assert.strictEqual(use.status, 0, use.stderr);
    assert.deepStrictEqual(JSON.parse(use.stdout),
      { loaded: path.join(fs.realpathSync(installed), 'index.js'), kind: 3, keys: 8, build: 'function' });

    // The package's bin, through the link npm made.
    const cli = spawnSync(path.join(app, 'node_modules', '.bin', 'velmoor'),
      ['--file', path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl'), 'hello-velmoor', 'cdylib'],
      { cwd: app, env, encoding: 'utf8' });
    assert.deepStrictEqual([cli.status, cli.stdout, cli.stderr],
      [0, '/tmp/velmoor-capture/target/debug/libhello_velmoor.so\n', '']);
    // It ran the bundles (the search loads both), which keep their compiled
    // code beside them where Node.js keeps none of its own.
    const kept = fs.readdirSync(path.join(installed, 'bin')).filter((name) => name.endsWith('.cache'));
    assert.strictEqual(kept.length, typeof require('module').enableCompileCache === 'function' ? 0 : 2, kept.join());
  });
});

describe('the install script', () => {
  // A package folder as installed: the script, and what each case adds.
  function packageDir(name, { prebuilt = false, tests = false } = {}) {
    const dir = path.join(work, 'install', name);
    fs.mkdirSync(path.join(dir, 'scripts'), { recursive: true });
    fs.copyFileSync(path.join(ROOT, 'scripts', 'install.js'), path.join(dir, 'scripts', 'install.js'));
    fs.mkdirSync(path.join(dir, 'lib'));
    fs.copyFileSync(path.join(ROOT, 'lib', 'prebuilt.js'), path.join(dir, 'lib', 'prebuilt.js'));
    if (prebuilt) {
      fs.mkdirSync(path.join(dir, 'prebuilds', PLATFORM), { recursive: true });
      fs.writeFileSync(path.join(dir, 'prebuilds', PLATFORM, 'velmoor.node'), 'prebuilt');
    }
    if (tests) fs.mkdirSync(path.join(dir, 'tests'));
    return dir;
  }

  // A cmake that records its arguments and, when asked to build, leaves a
  // module behind (or fails, for `status`).
  function fakeCmake(name, { status = 0 } = {}) {
    const bin = path.join(work, 'install', `${name}-bin`);
    fs.mkdirSync(bin, { recursive: true });
    const log = path.join(bin, 'calls');
    fs.writeFileSync(path.join(bin, 'cmake'), `#!/bin/sh
echo "$*" >> '${log}'
if [ "$1" = --build ]; then /bin/mkdir -p "$2" && echo module > "$2/velmoor.node"; fi
exit ${status}
`, { mode: 0o755 });
    return { bin, calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []) };
  }

  function install(dir, bin, { env = {}, args = [] } = {}) {
    return spawnSync(process.execPath, [...args, path.join(dir, 'scripts', 'install.js')],
      { cwd: dir, env: { PATH: bin, ...env }, encoding: 'utf8' });
  }

  const PLATFORMS_LINE = 'velmoor: prebuilt modules are shipped for linux-x64, linux-arm64, linux-x64-musl, ' +
    'linux-arm64-musl, darwin-x64, darwin-arm64, win32-x64; ' +
    'any other system builds from source, which needs cmake and a C++20 compiler\n';

  it('builds nothing when a prebuilt module is there, or in a development checkout', () => {
    for (const [name, options] of [['prebuilt', { prebuilt: true }], ['checkout', { tests: true }]]) {
      const dir = packageDir(name, options);
      const cmake = fakeCmake(name);
      const result = install(dir, cmake.bin);
      assert.deepStrictEqual([result.status, result.stderr, cmake.calls()], [0, '', []], name);
    }
  });

  it('builds the module alone from source when no prebuilt matches', () => {
    const dir = packageDir('source');
    const cmake = fakeCmake('source');
    const result = install(dir, cmake.bin);
    assert.strictEqual(result.status, 0, result.stderr);
    const calls = cmake.calls();
    assert.strictEqual(calls[0], `-S ${dir} -B ${dir}/build -DCMAKE_BUILD_TYPE=Release -DVELMOOR_TESTS=OFF`);
    assert.match(calls[1], new RegExp(`^--build ${dir}/build --target velmoor --parallel \\d+$`));
    assert.strictEqual(calls.length, 2);
    assert.ok(fs.existsSync(path.join(dir, 'build', 'velmoor.node')));
  });

  it('configures a build from source as the release preset does', () => {
    // The package builds without the presets, so the install script spells
    // the release preset out: every setting of the preset is either passed
    // or is the default that CMakeLists.txt gives.
    const dir = packageDir('preset');
    const cmake = fakeCmake('preset');
    assert.strictEqual(install(dir, cmake.bin).status, 0);
    const passed = Object.fromEntries(cmake.calls()[0].split(' ').filter((arg) => arg.startsWith('-D'))
      .map((arg) => arg.slice(2).split('=')));
    const lists = fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
    const defaults = Object.fromEntries([
      ...[...lists.matchAll(/^option\((\w+) "[^"]*" (ON|OFF)\)/gm)].map((m) => [m[1], m[2]]),
      ...[...lists.matchAll(/^set\((\w+) "([^"]*)" CACHE /gm)].map((m) => [m[1], m[2]]),
    ]);
    const { configurePresets } = JSON.parse(fs.readFileSync(path.join(ROOT, 'CMakePresets.json'), 'utf8'));
    const release = configurePresets.find((preset) => preset.name === 'release');
    assert.ok(release && !release.inherits && !release.toolchainFile, 'a release preset of its own');
    for (const [name, value] of Object.entries(release.cacheVariables)) {
      assert.strictEqual(name in passed ? passed[name] : defaults[name], value, name);
    }
    for (const name of Object.keys(passed)) assert.ok(name in release.cacheVariables, name);
  });

  it('builds from source beside a prebuilt when asked to, or when this Node.js is on another C library', () => {
    // A node whose executable names musl's loader as its interpreter (the
    // install script only reads it); the package has the glibc prebuilt.
    const execPath = path.join(work, 'install', 'node-on-musl');
    fs.mkdirSync(path.dirname(execPath), { recursive: true });
    fs.writeFileSync(execPath, elfNaming('/lib/ld-musl-x86_64.so.1'));
    const musl = path.join(work, 'install', 'musl.js');
    fs.writeFileSync(musl, `process.execPath = ${JSON.stringify(execPath)};\n`);
    const cases = [
      ['forced', { env: { VELMOOR_BUILD_FROM_SOURCE: '1' } }, 'VELMOOR_BUILD_FROM_SOURCE=1: building the module from source'],
    ];
    if (process.platform === 'linux') {
      cases.push(['musl', { args: ['--require', musl] }, `no prebuilt module for ${PLATFORM}-musl: building it from source`]);
    }
    for (const [name, options, first] of cases) {
      const dir = packageDir(name, { prebuilt: true });
      const cmake = fakeCmake(name);
      const result = install(dir, cmake.bin, options);
      assert.deepStrictEqual([result.status, result.stderr, cmake.calls().length], [0, `velmoor: ${first}\n`, 2], name);
      assert.ok(fs.existsSync(path.join(dir, 'build', 'velmoor.node')), name);
    }
  });

  it('fails the install with one clear line when it cannot build, and says where prebuilts exist', () => {
    const noCmake = install(packageDir('no-cmake'), path.join(work, 'install', 'empty-bin'));
    assert.strictEqual(noCmake.status, 1);
    assert.strictEqual(noCmake.stderr, `velmoor: no prebuilt module for ${PLATFORM}: building it from source\n` +
      'velmoor: building the native module from source needs cmake, which is not installed ' +
      '(install cmake and a C++20 compiler, then reinstall)\n' + PLATFORMS_LINE);

    const cmake = fakeCmake('broken', { status: 2 });
    const broken = install(packageDir('broken'), cmake.bin);
    assert.strictEqual(broken.status, 1);
    assert.match(broken.stderr, /velmoor: building the native module from source failed \(cmake -S .* exited with status 2\)\n/);
    assert.ok(broken.stderr.endsWith(PLATFORMS_LINE), broken.stderr);
  });
});
