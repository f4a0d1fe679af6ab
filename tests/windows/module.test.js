'use strict';
// The module on Windows, where it meets the system differently: the metadata
// child started with a quoted command line and found through PATH and
// PATHEXT, file names in UTF-16, and Windows paths in the translation and the
// file lookup. Run under wine by scripts/windows, with the module of the
// packed package.
//   VELMOOR_ADDON       the win32-x64 module
//   VELMOOR_REPLAY_EXE  tests/windows/replay.c, built
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { INTERNAL_PREFIX } = require('../js/helpers');

const v = require(process.env.VELMOOR_ADDON);
const replay = process.env.VELMOOR_REPLAY_EXE;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-windows-'));
process.on('exit', () => {
  // A file that a stream not yet collected holds stays until then on
  // Windows, and its folder with it; the lane's wine prefix goes as a whole.
  try {
    fs.rmSync(work, { recursive: true, force: true });
  } catch {}
});

const reply = (targetDirectory) => `${JSON.stringify({ packages: [], workspace_members: [], resolve: null,
  target_directory: targetDirectory, version: 1, workspace_root: 'C:\\w', metadata: null })}\n`;

// cargo.exe in `dir` (made), answering with `stdout`, `stderr` and `status`.
function cargoIn(dir, { stdout = '', stderr = '', status = 0 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, 'cargo.exe');
  fs.copyFileSync(replay, exe);
  fs.writeFileSync(path.join(dir, 'cargo.stdout'), stdout);
  fs.writeFileSync(path.join(dir, 'cargo.stderr'), stderr);
  fs.writeFileSync(path.join(dir, 'cargo.status'), String(status));
  return exe;
}

function argvOf(exe) {
  return fs.readFileSync(exe.replace(/\.exe$/, '.argv'), 'utf8').split('\n').slice(0, -1);
}

// A kind-0 kernel of an artifact with these crate types and files.
function kernel(crateTypes, filenames, mountPoint = null, manifestPath = null) {
  const line = JSON.stringify({
    reason: 'compiler-artifact', package_id: 'x 0.1.0', manifest_path: 'C:\\w\\Cargo.toml',
    target: { kind: crateTypes, crate_types: crateTypes, name: 'x', src_path: 'C:\\w\\src\\lib.rs',
      edition: '2021', doc: true, doctest: true, test: true },
    profile: { opt_level: '0', debuginfo: 2, debug_assertions: true, overflow_checks: true, test: false },
    features: [], filenames, executable: null, fresh: false,
  });
  const result = v.readline(v.createReader(mountPoint, manifestPath, false), line);
  assert.strictEqual(result.kind, 0);
  return result.kernel;
}

function withEnv(vars, body) {
  const saved = Object.fromEntries(Object.keys(vars).map((k) => [k, process.env[k]]));
  for (const [k, value] of Object.entries(vars)) {
    if (value === undefined) delete process.env[k]; else process.env[k] = value;
  }
  try {
    return body();
  } finally {
    for (const [k, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[k]; else process.env[k] = value;
    }
  }
}

test('a container build for a Windows host: /target paths land in the C:\\ target directory, by file kind', () => {
  const cargo = cargoIn(path.join(work, 'tool dir'), { stdout: `warning: x\n${reply('C:\\host\\target')}` });
  const files = ['/target/x86_64-pc-windows-gnu/debug/x.dll', '/target/x86_64-pc-windows-gnu/debug/libx.dll.a',
    '/target/x86_64-pc-windows-gnu/debug/libx.rlib'];
  // Each argument comes back to the child as it was given: spaces, quotes
  // and backslashes, a trailing one included.
  const manifest = 'C:\\my "quoted" dir\\sub dir\\';
  const k = kernel(['cdylib', 'rlib'], files, '/target', manifest);
  withEnv({ CARGO: cargo }, () => {
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(k, 'cdylib'),
      'C:\\host\\target\\x86_64-pc-windows-gnu\\debug\\x.dll');
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(k, 'rlib'),
      'C:\\host\\target\\x86_64-pc-windows-gnu\\debug\\libx.rlib');
  });
  assert.deepStrictEqual(argvOf(cargo), ['metadata', '--format-version', '1', '--no-deps', '--manifest-path', manifest]);
});

test('cargo is found through PATH with the extensions of PATHEXT, and batch files are never started', () => {
  const batchDir = path.join(work, 'batch');
  fs.mkdirSync(batchDir);
  fs.writeFileSync(path.join(batchDir, 'cargo.cmd'), '@echo {}\r\n');
  const cargo = cargoIn(path.join(work, 'on path'), { stdout: reply('D:\\t') });
  const k = kernel(['cdylib'], ['/m/x.dll'], '/m');
  withEnv({ CARGO: undefined, PATH: `${batchDir};${path.dirname(cargo)};${process.env.PATH}`, PATHEXT: '.CMD;.EXE' }, () => {
    assert.strictEqual(v.compilerArtifactFindFileByCrateType(k, 'cdylib'), 'D:\\t\\x.dll');
  });
  withEnv({ CARGO: path.join(batchDir, 'cargo.cmd') }, () => {
    assert.throws(() => v.compilerArtifactFindFileByCrateType(k, 'cdylib'),
      (e) => /ProcessIo \{ code: 193, kind: Other, message: "[^"]+" \}$/.test(e.message));
  });
  withEnv({ CARGO: path.join(work, 'absent', 'cargo.exe') }, () => {
    assert.throws(() => v.compilerArtifactFindFileByCrateType(k, 'cdylib'),
      (e) => /ProcessIo \{ code: 2, kind: NotFound, message: "[^"]+" \}$/.test(e.message));
  });
});

test("the child's failure reaches the caller with its standard error", () => {
  const cargo = cargoIn(path.join(work, 'failing'), { stderr: 'error: no manifest\n', status: 101 });
  const k = kernel(['cdylib'], ['/m/x.dll'], '/m');
  withEnv({ CARGO: cargo }, () => {
    assert.throws(() => v.compilerArtifactFindFileByCrateType(k, 'cdylib'), {
      message: `${INTERNAL_PREFIX}: failed to read the workspace metadata: ToolExitFailure { stderr: "error: no manifest\\n" }`,
    });
  });
});

test('a message file with a name beyond ASCII is opened, and its artifact found', () => {
  const file = path.join(work, 'bâtir-ü-日本.jsonl');
  const k = JSON.stringify({
    reason: 'compiler-artifact', package_id: 'x 0.1.0', manifest_path: 'C:\\w\\Cargo.toml',
    target: { kind: ['cdylib'], crate_types: ['cdylib'], name: 'my-crate', src_path: 'C:\\w\\src\\lib.rs',
      edition: '2021', doc: true, doctest: true, test: true },
    profile: { opt_level: '0', debuginfo: 2, debug_assertions: true, overflow_checks: true, test: false },
    features: [], filenames: ['C:\\w\\target\\debug\\my_crate.dll', 'C:\\w\\target\\debug\\my_crate.pdb'],
    executable: null, fresh: false,
  });
  fs.writeFileSync(file, `${k}\n`);
  const found = v.findArtifact(v.fromFile(file, null, null, false), 'my_crate');
  assert.notStrictEqual(found, null);
  assert.strictEqual(v.findFileByCrateType(found, 'cdylib'), 'C:\\w\\target\\debug\\my_crate.dll');
});
