'use strict';
// The linux-arm64 prebuilt for real: the package packed as a release is
// (linux-x64 from this build, linux-arm64 cross-compiled by prepack),
// installed and used by the official arm64 Node.js binary under
// qemu-aarch64-static. Run by scripts/arm64, which installs the cross
// compiler, the emulator and that binary first.
//   VELMOOR_ARM64_NODE  the arm64 node binary
//   VELMOOR_ADDON       the linux-x64 module to ship beside it
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { npmCli, stageCheckout, packStaged } = require('../js/helpers');

const ROOT = path.join(__dirname, '..', '..');
const arm64Node = process.env.VELMOOR_ARM64_NODE;
const x64Addon = process.env.VELMOOR_ADDON;
const qemu = execFileSync('sh', ['-c', 'command -v qemu-aarch64-static'], { encoding: 'utf8' }).trim();
const LONG = 600000;

let work;
let bin;
let tarball;
let files;
let installed;

// A `node` that is the arm64 binary under the emulator, its C library from
// Debian's cross packages; beside it only sh, as a slim image has.
function emulatedBin() {
  const dir = path.join(work, 'bin');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'node'), `#!/bin/sh
QEMU_LD_PREFIX=/usr/aarch64-linux-gnu exec '${qemu}' '${arm64Node}' "$@"
`, { mode: 0o755 });
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
  return dir;
}

function userEnv(extra) {
  return { HOME: path.join(work, 'home'), npm_config_cache: path.join(work, 'npm-cache'),
    npm_config_update_notifier: 'false', ...extra };
}

before(() => {
  assert.ok(arm64Node && x64Addon, 'run through scripts/arm64');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-arm64-'));
  bin = emulatedBin();
  const staging = stageCheckout(path.join(work, 'staging'));
  const env = { ...process.env, VELMOOR_PREBUILT_LINUX_X64: x64Addon };
  delete env.VELMOOR_ADDON;
  // The two glibc prebuilts; the musl and macOS ones have a lane of their own.
  env.VELMOOR_PACK_PLATFORMS = 'linux-x64 linux-arm64';
  ({ tarball, files } = packStaged(staging, env, work, LONG));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

describe('the packed package on linux-arm64', () => {
  it('ships both prebuilts, and the arm64 one passes the module file check', () => {
    for (const platform of ['linux-x64', 'linux-arm64']) {
      assert.ok(files.includes(`prebuilds/${platform}/velmoor.node`), `the package lacks the ${platform} prebuilt`);
    }
    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
    const check = spawnSync('bash', [path.join(ROOT, 'tests', 'host', 'check_module_file.sh'),
      path.join(unpacked, 'package', 'prebuilds', 'linux-arm64', 'velmoor.node')], { encoding: 'utf8' });
    assert.strictEqual(check.status, 0, check.stdout + check.stderr);
  });

  it('installs with the arm64 node and npm, with no compiler on PATH, building nothing', () => {
    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
    const install = spawnSync(path.join(bin, 'node'),
      [npmCli(), 'install', tarball, '--offline', '--no-audit', '--no-fund', '--foreground-scripts'],
      { cwd: app, env: userEnv({ PATH: bin }), encoding: 'utf8', timeout: LONG });
    assert.strictEqual(install.status, 0, `npm install failed:\n${install.stdout}${install.stderr}`);
    installed = path.join(app, 'node_modules', 'velmoor');
    assert.ok(!fs.existsSync(path.join(installed, 'build')), 'nothing was built at install');
  });

  it('runs all eight functions, required and imported, on the arm64 node', () => {
    assert.ok(installed, 'the install ran');
    const app = path.dirname(path.dirname(installed));
    for (const script of ['smoke.js', 'smoke.mjs']) {
      fs.copyFileSync(path.join(ROOT, 'tests', 'smoke', script), path.join(app, script));
    }
    const fixtures = path.join(ROOT, 'tests', 'fixtures');
    // The system's tools stay on PATH here: the metadata command's stand-in
    // is a shell script.
    const env = userEnv({ PATH: `${bin}:${process.env.PATH}` });
    const cjs = spawnSync(path.join(bin, 'node'), ['smoke.js', fixtures], {
      cwd: app, env, encoding: 'utf8', timeout: LONG,
      input: fs.readFileSync(path.join(fixtures, 'cli', 'build.jsonl')),
    });
    assert.strictEqual(cjs.status, 0, cjs.stdout + cjs.stderr);
    assert.match(cjs.stdout, /^smoke: all eight functions and the build step work on Node\.js v[\d.]+ linux-arm64\n$/);
    const esm = spawnSync(path.join(bin, 'node'), ['smoke.mjs'], { cwd: app, env, encoding: 'utf8', timeout: LONG });
    assert.strictEqual(esm.status, 0, esm.stdout + esm.stderr);
  });

  it('passes the stream, search, line reader and frame tests on the arm64 node', () => {
    assert.ok(installed, 'the install ran');
    const picked = fs.readdirSync(path.join(ROOT, 'tests', 'js'))
      .filter((file) => /^(stream|reader|lookup|frame)_.*\.test\.js$/.test(file))
      .map((file) => path.join('tests', 'js', file));
    const env = {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      NODE_OPTIONS: `--require ${path.join(__dirname, 'exec-path.js')}`,
      VELMOOR_EXEC_PATH: path.join(bin, 'node'),
      VELMOOR_ADDON: path.join(installed, 'prebuilds', 'linux-arm64', 'velmoor.node'),
    };
    // That addon is built for this machine; and the runner started here is
    // a runner of its own, not a child of this one.
    delete env.VELMOOR_FOREIGN_ADDON;
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync(path.join(bin, 'node'), ['--expose-gc', '--test', ...picked],
      { cwd: ROOT, env, encoding: 'utf8', timeout: LONG });
    assert.strictEqual(run.status, 0, `${run.stdout.split('\n').slice(-80).join('\n')}${run.stderr}`);
    const passed = /^(?:#|ℹ) pass (\d+)$/m.exec(run.stdout);
    assert.ok(passed && Number(passed[1]) > 0, `no test ran:\n${run.stdout}${run.stderr}`);
    console.log(`arm64: ${passed[1]} tests of ${picked.join(', ')} passed under qemu`);
  });
});
