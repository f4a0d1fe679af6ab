'use strict';
// Shared by the JavaScript tests: where the built module is, forced
// collection, and running a script in a node process of its own.
const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const addonPath = process.env.VELMOOR_ADDON || path.join(root, 'build', 'velmoor.node');
// The velmoor command the tests run: this checkout's, or the one
// VELMOOR_TEST_CLI names (a package copy that runs its bundle).
const CLI = process.env.VELMOOR_TEST_CLI || path.join(root, 'bin', 'velmoor.js');

const INTERNAL_PREFIX = 'An internal error occurred in the velmoor native module';

// The export table: each property with the name of its function object.
const EXPORT_TABLE = [
  ['fromStdin', 'velmoor::from_stdin'],
  ['fromFile', 'velmoor::from_file'],
  ['findArtifact', 'velmoor::find_artifact'],
  ['findFileByCrateType', 'velmoor::find_file_by_crate_type'],
  ['createReader', 'velmoor::create_reader'],
  ['compilerArtifactCrateName', 'velmoor::compiler_artifact_crate_name'],
  ['compilerArtifactFindFileByCrateType', 'velmoor::compiler_artifact_find_file_by_crate_type'],
  ['readline', 'velmoor::readline'],
];

// A handle other than a reader is an opaque object: nothing of its record
// shows in JavaScript, and it is no external (the host leaks a little for
// each external that is still alive when a worker ends).
function isHandle(value) {
  return typeof value === 'object' && value !== null && Reflect.ownKeys(value).length === 0 &&
    !require('util').types.isExternal(value);
}

function load() {
  return require(addonPath);
}

// Handle finalizers run after the collection that found the handle dead, on
// a later turn of the event loop; a few rounds of both let them all run.
async function collect(rounds = 4) {
  if (typeof global.gc !== 'function') throw new Error('run node with --expose-gc');
  for (let i = 0; i < rounds; i++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Collects until `ref` (a WeakRef) is empty; fails the test when it never is.
// A deref keeps its target alive to the end of the current turn, so each
// collection waits for the next turn first.
async function collectUntilGone(ref) {
  for (let i = 0; i < 50; i++) {
    await new Promise((resolve) => setImmediate(resolve));
    global.gc();
    if (ref.deref() === undefined) return collect();
  }
  throw new Error('the value was never collected');
}

// Runs `script` in a fresh node process with the module's path in
// VELMOOR_ADDON; returns its status, signal and both outputs as text.
function runNode(script, { input, env, args = [] } = {}) {
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', script, ...args], {
    input,
    encoding: 'utf8',
    env: { ...process.env, VELMOOR_ADDON: addonPath, ...env },
    timeout: process.env.VELMOOR_UNDER_VALGRIND ? 900000 : 60000,
  });
  if (result.error) throw result.error;
  return result;
}

function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}

function fixture(...parts) {
  return path.join(root, 'tests', 'fixtures', ...parts);
}

// Every line of a capture of real build tool output, without line feeds.
function fixtureLines(...parts) {
  return fs.readFileSync(fixture(...parts), 'utf8').split('\n').filter((line) => line !== '');
}

// The npm command-line tool as a script for `node`, so that it runs under
// whichever node a test names.
function npmCli() {
  const { execFileSync } = require('child_process');
  const npm = execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim();
  return fs.realpathSync(npm);
}

// A copy of the checkout as a fresh clone has it, for packing without
// touching the working tree: no builds, installed packages, prebuilts or
// packed files.
function stageCheckout(dest) {
  const skip = new Set(['.git', 'node_modules', 'prebuilds']);
  const example = path.join(root, 'examples', 'hello-velmoor');
  fs.cpSync(root, dest, {
    recursive: true,
    filter: (src) => {
      const rel = path.relative(root, src);
      const top = rel.split(path.sep)[0];
      return !(skip.has(top) || top.startsWith('build') || rel.startsWith(path.join('examples', 'target')) ||
        rel.endsWith('.tgz') || ['index.node', 'node_modules'].includes(path.relative(example, src)));
    },
  });
  return dest;
}

// `npm pack` of a staged checkout into `dest`, with `env`: the tarball's
// path and the files npm put in it.
function packStaged(staging, env, dest, timeout) {
  const pack = spawnSync(process.execPath, [npmCli(), 'pack', '--json', '--pack-destination', dest],
    { cwd: staging, env, encoding: 'utf8', timeout });
  if (pack.status !== 0) throw new Error(`npm pack failed:\n${pack.stdout}${pack.stderr}`);
  const [info] = JSON.parse(pack.stdout.slice(pack.stdout.indexOf('[')));
  return { tarball: path.join(dest, info.filename), files: info.files.map((file) => file.path) };
}

// The cargo a user would find: on PATH, or where rustup puts it.
function findCargo() {
  const dirs = (process.env.PATH || '').split(':').concat(path.join(require('os').homedir(), '.cargo', 'bin'));
  return dirs.map((dir) => path.join(dir, 'cargo')).find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Resolves once a copy into `dir` is under way: its temporary file has
// bytes. Rejects when none shows within 15 seconds.
async function copyUnderWay(dir) {
  for (let i = 0; i < 3000; i++) {
    await new Promise((resolve) => setTimeout(resolve, 5));
    const temp = fs.readdirSync(dir).find((f) => f.startsWith('.velmoor-') && fs.statSync(path.join(dir, f)).size > 0);
    if (temp) return temp;
  }
  throw new Error(`no copy into ${dir} started`);
}

// The start of an ELF executable: its header and one program header, the
// interpreter it names (none for `interpreter` null).
function elfNaming(interpreter, { wide = true } = {}) {
  const header = Buffer.alloc(wide ? 64 + 56 : 52 + 32);
  header.writeUInt32BE(0x7f454c46, 0);
  header[4] = wide ? 2 : 1;
  header[5] = 1;
  const text = Buffer.from(`${interpreter || ''}\0`, 'latin1');
  if (wide) {
    header.writeBigUInt64LE(64n, 32);
    header.writeUInt16LE(56, 54);
    header.writeUInt16LE(1, 56);
    header.writeUInt32LE(interpreter === null ? 1 : 3, 64);
    header.writeBigUInt64LE(BigInt(header.length), 64 + 8);
    header.writeBigUInt64LE(BigInt(text.length), 64 + 32);
  } else {
    header.writeUInt32LE(52, 28);
    header.writeUInt16LE(32, 42);
    header.writeUInt16LE(1, 44);
    header.writeUInt32LE(interpreter === null ? 1 : 3, 52);
    header.writeUInt32LE(header.length, 52 + 4);
    header.writeUInt32LE(text.length, 52 + 16);
  }
  return Buffer.concat([header, text]);
}

// A stand-in program in `dir` that writes `stdout` and exits with status 0:
// a shell script, or on Windows (where none can be run) a copy of the replay
// program that VELMOOR_REPLAY_EXE names, with its output in a file beside it.
function standInProgram(dir, name, stdout) {
  if (process.platform === 'win32') {
    const replay = process.env.VELMOOR_REPLAY_EXE;
    if (!replay) throw new Error('VELMOOR_REPLAY_EXE names no replay program (run through scripts/windows)');
    fs.copyFileSync(replay, path.join(dir, `${name}.exe`));
    fs.writeFileSync(path.join(dir, `${name}.stdout`), stdout);
    return path.join(dir, `${name}.exe`);
  }
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\nprintf '%s' '${stdout.replace(/'/g, "'\\''")}'\n`, { mode: 0o755 });
  return file;
}

// What the module says of an operating-system error, as a pattern: Linux's
// text, or on Windows any text (the system's own, which differs between
// Windows and wine) with the Windows error number.
function osErrorText(linuxText, linuxCode, windowsCode, kind) {
  const tail = (code) => ` \\(os error ${code}${kind ? `, kind ${kind}` : ''}\\)`;
  if (process.platform === 'win32') return new RegExp(`[^:]+${tail(windowsCode)}$`);
  return new RegExp(`${linuxText}${tail(linuxCode)}$`);
}

// The bytes of a real shared library (the module itself) and `extra`
// random bytes after them, as a stand-in for a built cdylib: the build
// step copies a cdylib only when it is a shared library.
function sharedLibrary(extra = 4096) {
  return Buffer.concat([fs.readFileSync(addonPath), require('crypto').randomBytes(extra)]);
}

module.exports = {
  CLI,
  elfNaming,
  isHandle,
  findCargo,
  standInProgram,
  osErrorText,
  sharedLibrary,
  copyUnderWay,
  npmCli,
  stageCheckout,
  packStaged,
  EXPORT_TABLE,
  addonPath,
  INTERNAL_PREFIX,
  load,
  collect,
  collectUntilGone,
  runNode,
  openDescriptors,
  fixture,
  fixtureLines,
};
