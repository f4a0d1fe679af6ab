'use strict';
// Runs when the package is installed. A prebuilt module for this platform is
// used as it is; only without one that fits (or with
// VELMOOR_BUILD_FROM_SOURCE=1) is the module built from the shipped sources,
// which needs cmake and a C++20 compiler. In a development checkout it does
// nothing: `npm run build` is the way to build there.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.resolve(__dirname, '..');
const { SHIPPED, prebuiltName } = require('../lib/prebuilt');

const PREBUILT_PLATFORMS = `prebuilt modules are shipped for ${SHIPPED.join(', ')}; ` +
  'any other system builds from source, which needs cmake and a C++20 compiler';

function log(text) {
  process.stderr.write(`velmoor: ${text}\n`);
}

function isDevelopmentTree() {
  // Neither is ever shipped in the package.
  return fs.existsSync(path.join(root, '.git')) || fs.existsSync(path.join(root, 'tests'));
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    if (result.error.code === 'ENOENT') {
      throw new Error(`building the native module from source needs ${command}, which is not installed ` +
        '(install cmake and a C++20 compiler, then reinstall)');
    }
    throw result.error;
  }
  if (result.status !== 0) {
    throw new Error(`building the native module from source failed (${command} ${args.join(' ')} ` +
      `exited with ${result.status === null ? `signal ${result.signal}` : `status ${result.status}`})`);
  }
}

function main() {
  if (isDevelopmentTree()) return;
  const forced = process.env.VELMOOR_BUILD_FROM_SOURCE === '1';
  const name = prebuiltName();
  if (!forced && fs.existsSync(path.join(root, 'prebuilds', name, 'velmoor.node'))) return;
  if (forced) {
    log('VELMOOR_BUILD_FROM_SOURCE=1: building the module from source');
  } else {
    log(`no prebuilt module for ${name}: building it from source`);
  }
  const cmake = 'cmake';
  const jobs = String(os.cpus().length || 1);
  const buildDir = path.join(root, 'build');
  // The release preset's settings, spelled out: CMakePresets.json is not
  // shipped, and the CMake that CMakeLists.txt asks for (3.20) cannot read
  // its schema.
  run(cmake, ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DVELMOOR_TESTS=OFF']);
  run(cmake, ['--build', buildDir, '--target', 'velmoor', '--parallel', jobs]);
  if (!fs.existsSync(path.join(buildDir, 'velmoor.node'))) {
    throw new Error('the build finished but left no build/velmoor.node');
  }
}

try {
  main();
} catch (err) {
  log(err.message);
  log(PREBUILT_PLATFORMS);
  process.exitCode = 1;
}
