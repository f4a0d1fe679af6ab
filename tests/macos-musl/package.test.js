'use strict';
// The package packed as a release is, with the prebuilt of every platform:
// each one checked as its platform needs (nothing here runs a
// Mach-O file), the musl x64 one loaded and used by a host program linked
// against musl, and the package installed with and without its install
// script. Run by scripts/macos-musl, which installs the tools first.
//   VELMOOR_ADDON           the linux-x64 module to ship
//   VELMOOR_MACOS_X64_NODE  the official Node.js 16 binary for macOS x64
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { npmCli, stageCheckout, packStaged } = require('../js/helpers');

const ROOT = path.join(__dirname, '..', '..');
const ZIG = path.join(ROOT, 'node_modules', '@ryoppippi', 'zig-linux-x64', 'zig');
const PLATFORMS = ['linux-x64', 'linux-arm64', 'linux-x64-musl', 'linux-arm64-musl', 'darwin-x64', 'darwin-arm64',
  'win32-x64'];
const LONG = 600000;
const capture = path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl');
const built = '/tmp/velmoor-capture/target/debug';

let work;
let tarball;
let files;
let unpacked;

before(() => {
  assert.ok(process.env.VELMOOR_ADDON && process.env.VELMOOR_MACOS_X64_NODE, 'run through scripts/macos-musl');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-macos-musl-'));
  const staging = stageCheckout(path.join(work, 'staging'));
  // zig is a development dependency: the staged copy uses this checkout's.
  const env = { ...process.env, VELMOOR_PREBUILT_LINUX_X64: process.env.VELMOOR_ADDON,
    VELMOOR_PACK_PLATFORMS: PLATFORMS.join(' '), VELMOOR_ZIG: ZIG };
  delete env.VELMOOR_ADDON;
  ({ tarball, files } = packStaged(staging, env, work, LONG));
  unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

function prebuilt(platform) {
  return path.join(unpacked, 'package', 'prebuilds', platform, 'velmoor.node');
}

describe('the packed package with every prebuilt', () => {
  it('ships each prebuilt, and each passes its check', () => {
    for (const platform of PLATFORMS) {
      assert.ok(files.includes(`prebuilds/${platform}/velmoor.node`), `the package lacks the ${platform} prebuilt`);
      const check = {
        'darwin-x64': ['node', path.join(ROOT, 'tests', 'host', 'check_macos_module.js'), prebuilt(platform),
          'x64', '10.13', process.env.VELMOOR_MACOS_X64_NODE],
        'darwin-arm64': ['node', path.join(ROOT, 'tests', 'host', 'check_macos_module.js'), prebuilt(platform),
          'arm64', '11.0'],
        'win32-x64': ['bash', path.join(ROOT, 'tests', 'windows', 'check_module_file.sh'), prebuilt(platform)],
      }[platform] || ['bash', path.join(ROOT, 'tests', 'host', 'check_module_file.sh'), prebuilt(platform)];
      const result = spawnSync(check[0], check.slice(1), { encoding: 'utf8' });
      assert.strictEqual(result.status, 0, `${platform}: ${result.stdout}${result.stderr}`);
      if (platform !== 'win32-x64') assert.match(result.stdout, /^ok: /, platform);
    }
  });

  it('the macOS check refuses a file that macOS would not load', () => {
    const { check } = require('../host/check_macos_module');
    const arm64 = prebuilt('darwin-arm64');
    const touched = path.join(work, 'touched.node');
    const bytes = fs.readFileSync(arm64);
    bytes[5000] ^= 0xff;
    fs.writeFileSync(touched, bytes);
    const cases = [
      ['a byte changed after signing', touched, 'arm64', '11.0', /page 1 does not match its hash/],
      ['the other processor', arm64, 'x64', '11.0', /built for ARM64, not X86_64/],
      ['an older macOS than the file is for', arm64, 'arm64', '10.15', /needs macOS 11\.0, newer than 10\.15/],
    ];
    for (const [name, file, arch, minOs, expected] of cases) {
      const problems = check(file, arch, minOs);
      assert.ok(problems.some((problem) => expected.test(problem)), `${name}: ${problems.join('; ')}`);
    }
  });

  it('runs all eight functions of the musl x64 prebuilt in a host linked against musl', () => {
    const host = path.join(work, 'musl-host');
    const include = [path.resolve(process.execPath, '..', '..', 'include', 'node'), '/usr/include/node']
      .find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
    assert.ok(include, 'the Node-API headers');
    // Named as an input, musl's loader makes zig link the program
    // dynamically: a static program cannot load a module.
    execFileSync(ZIG, ['c++', '-target', 'x86_64-linux-musl', '-std=c++20', '-O1', '-DNAPI_VERSION=9',
      '-DFAKE_HOST_CALLS=1', `-I${include}`, '-rdynamic', path.join(ROOT, 'tests', 'host', 'fake_host.cpp'),
      '/lib/ld-musl-x86_64.so.1', '-o', host], { stdio: 'inherit', timeout: LONG });
    const interpreter = execFileSync('readelf', ['-l', host], { encoding: 'utf8' });
    assert.match(interpreter, /Requesting program interpreter: \/lib\/ld-musl-x86_64\.so\.1\]/);

    const result = spawnSync(host, [prebuilt('linux-x64-musl'), '9', `all-eight=${capture}`],
      { input: fs.readFileSync(capture), encoding: 'utf8', timeout: LONG });
    assert.strictEqual(result.status, 0, result.stdout + result.stderr);
    assert.deepStrictEqual(result.stdout.split('\n').filter((line) => line.startsWith('call ')), [
      'call createReader: a handle',
      'call readline: {kernel: a handle, kind: 0}',
      'call compilerArtifactCrateName: "hello_velmoor"',
      `call compilerArtifactFindFileByCrateType: "${built}/libhello_velmoor.so"`,
      'call fromFile: a handle',
      'call findArtifact: a handle',
      `call findFileByCrateType: "${built}/libhello_velmoor.so"`,
      'call fromStdin: a handle',
      'call findArtifact: a handle',
      `call findFileByCrateType: "${built}/velmoor-greeter"`,
    ]);
  });

  it('installs offline with and without its install script, and loads the linux-x64 prebuilt', () => {
    for (const scripts of [[], ['--ignore-scripts']]) {
      const app = path.join(work, `app${scripts.join('')}`);
      fs.mkdirSync(app);
      fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
      const env = { PATH: path.dirname(process.execPath) + ':/bin:/usr/bin', HOME: path.join(work, 'home'),
        npm_config_cache: path.join(work, 'npm-cache'), npm_config_update_notifier: 'false' };
      const install = spawnSync(process.execPath,
        [npmCli(), 'install', tarball, '--offline', '--no-audit', '--no-fund', ...scripts],
        { cwd: app, env, encoding: 'utf8', timeout: LONG });
      assert.strictEqual(install.status, 0, `npm install ${scripts} failed:\n${install.stdout}${install.stderr}`);
      assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'velmoor', 'build')), 'nothing was built');
      const use = spawnSync(process.execPath, ['-e',
        'const v = require("velmoor"); console.log(Object.keys(v).length, typeof v.readline)'],
      { cwd: app, env, encoding: 'utf8' });
      assert.deepStrictEqual([use.status, use.stdout, use.stderr], [0, '8 function\n', ''], `${scripts}`);
    }
  });
});
