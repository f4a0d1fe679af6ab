#!/usr/bin/env node
'use strict';
// The velmoor command (lib/cli.js). An installed package also carries its
// modules laid into two files (scripts/bundle.js makes them when the package
// is packed): bin/velmoor-bundle.js, what a build runs before its command
// starts, and bin/velmoor-bundle-run.js, the rest, which the first loads
// once the command runs. A checkout runs the modules themselves.
//
// Most of what the command costs beyond Node.js's own start-up is compiling
// its code. Node.js 22.1 and newer keep what they compile (enableCompileCache,
// checked against each file's contents). Elsewhere each bundle's compiled
// code is kept beside it, one file per engine version, written after the
// first build that found none (so that it holds what a build compiles, not
// only what --help does). The kept file holds the bytes the code was
// compiled from, and the code serves only a bundle of those very bytes; the
// engine checks it against its own version and flags as well. A package
// folder that cannot be written to simply keeps none.
const fs = require('fs');

// The build line as package.json scripts mostly write it: one artifact in
// a letter form (-nc DEST, -ac CRATE DEST), perhaps -q, -v or --glibc X.Y,
// then -- cargo build and cargo's own arguments. A line of that shape whose
// DEST is a file, a folder or not there yet is sound, so its cargo is
// started here, before velmoor's own code is read, and the run that checks
// the line in full takes the command over (lib/build.js); any other line,
// and any doubt, starts the usual way. The arguments for cargo, or null.
function quickLine(argv, env) {
  const shape = quickShape(argv, env);
  return shape !== null && destinationFits(shape.dest) ? shape.args : null;
}

// A line of that shape, by its words alone: { args, dest }, or null.
function quickShape(argv, env) {
  const end = argv.indexOf('--');
  if (end === -1 || argv[end + 1] !== 'cargo' || argv[end + 2] !== 'build') return null;
  const cargoArgs = argv.slice(end + 2);
  if (cargoArgs.some((arg) => arg === '--' || arg.startsWith('--message-format'))) return null;
  if (argv.some((arg) => arg.includes('\uFFFD'))) return null;
  let dest = null;
  let glibc = false;
  for (let i = 0; i < end; i++) {
    const arg = argv[i];
    if (arg === '-q' || arg === '--quiet' || arg === '-v' || arg === '--verbose') continue;
    if (arg === '--glibc' && !glibc && /^\d+\.\d+$/.test(argv[i + 1] || '')) {
      glibc = true;
      i += 1;
      continue;
    }
    const letter = /^-([an])[bcd]$/.exec(arg);
    if (letter === null || dest !== null) return null;
    const values = argv.slice(i + 1, Math.min(end, i + (letter[1] === 'a' ? 3 : 2)));
    if (values.length !== (letter[1] === 'a' ? 2 : 1) || values.includes('')) return null;
    if (letter[1] === 'n' && !env.npm_package_name) return null;
    dest = values[values.length - 1];
    i += values.length;
  }
  if (dest === null || /[{}]/.test(dest)) return null;
  return { args: [...cargoArgs, '--message-format=json-render-diagnostics'], dest };
}

// Whether DEST is a file, a folder or not there yet.
function destinationFits(dest) {
  if (dest.endsWith('/')) return true;
  let stats;
  try {
    stats = fs.lstatSync(dest);
  } catch (err) {
    return err.code === 'ENOENT';
  }
  return stats.isFile() || stats.isDirectory();
}

// Starts the cargo of a quick line; what lib/build.js takes over.
function quickStart() {
  const shape = quickShape(process.argv.slice(2), process.env);
  if (shape === null) return null;
  const { args } = shape;
  const started = { child: null, error: null, command: 'cargo', args, early: [], signals: [], taken: false };
  // Caught from before the start until the run takes them over: passed on
  // (the console hands them to the command itself on Windows) and told to
  // the run.
  started.early = ['SIGINT', 'SIGTERM', 'SIGHUP'].map((signal) => {
    const handler = () => {
      started.signals.push(signal);
      if (started.child !== null && process.platform !== 'win32') started.child.kill(signal);
    };
    process.on(signal, handler);
    return [signal, handler];
  });
  const release = () => {
    for (const [signal, handler] of started.early) process.removeListener(signal, handler);
  };
  try {
    started.child = require('child_process').spawn('cargo', args, { stdio: ['inherit', 'pipe', 'inherit'] });
  } catch {
    // Told where the run starts it the usual way.
    release();
    return null;
  }
  started.child.on('error', (err) => {
    started.error = err;
  });
  // DEST is looked at once the command is on its way: the first look at a
  // file costs a process more than all the rest of the line. A DEST of
  // another kind, which the run may refuse, ends the command at once, and
  // the line starts the usual way.
  if (!destinationFits(shape.dest)) {
    started.child.kill();
    started.child.stdout.destroy();
    release();
    return null;
  }
  return started;
}

// Node.js's own compile cache, on the lines that have one. The module that
// offers it is loaded only there: elsewhere nothing here needs it.
const major = Number(process.versions.node.split('.')[0]);
const nodeCache = major >= 22 && typeof require('module').enableCompileCache === 'function';

const bundle = `${__dirname}/velmoor-bundle.js`;

// The compiled code to keep at the end of a build, of the bundles that had
// none that could be used. A bundle's code is taken as it stands when the
// next one is loaded: the first one's then holds what runs before the
// command starts, which is what every build waits for, and not what runs
// later, while the command does its work.
const unkept = [];
let keeping = false;

// A bundle's kept code is a file of bytes: the length of the compiled code
// in decimal and a line feed, the code, and the bytes of the bundle it was
// compiled from. It serves only a bundle of those very bytes; reading both
// as bytes, never as text, keeps them out of the engine's heap.
function keep({ cacheFile, script, data, bytes }) {
  const temporary = `${cacheFile}.${process.pid}`;
  try {
    const code = data || script.createCachedData();
    fs.writeFileSync(temporary, Buffer.concat([Buffer.from(`${code.length}\n`), code, bytes]), { flag: 'wx', mode: 0o644 });
    fs.renameSync(temporary, cacheFile);
  } catch {
    try {
      fs.unlinkSync(temporary);
    } catch {
      // not made
    }
  }
}

// The compiled code kept for a bundle of the bytes `bytes`, or undefined.
function readKept(cacheFile, bytes) {
  let kept;
  try {
    kept = fs.readFileSync(cacheFile);
  } catch {
    return undefined;
  }
  const end = kept.indexOf(10);
  const length = end > 0 && end < 16 ? kept.toString('latin1', 0, end) : '';
  // Kept for other bytes, cut short, or not a kept file at all: never run.
  if (!/^\d+$/.test(length)) return undefined;
  const start = end + 1 + Number(length);
  if (kept.length !== start + bytes.length || kept.compare(bytes, 0, bytes.length, start) !== 0) return undefined;
  return kept.subarray(end + 1, start);
}

// Called when the run turns out to be a build: its code is kept at its
// end, when it holds the code the build compiled.
function onBuild() {
  if (keeping) return;
  keeping = true;
  process.once('exit', () => unkept.forEach(keep));
}

// Runs one bundle with the compiled code kept for it, if any; its exports.
// `bytes`: the bundle's bytes, when the caller has read them.
function loadPart(file, bytes = fs.readFileSync(file)) {
  for (const part of unkept) if (part.data === undefined) part.data = part.script.createCachedData();
  const vm = require('vm');
  const cacheFile = `${file}.${process.versions.v8}.cache`;
  const cachedData = readKept(cacheFile, bytes);
  // Wrapped as Node.js wraps a module. The bundles live in this folder, so
  // this file's require() finds from there what they require.
  const wrapped = `(function (exports, require, module, __filename, __dirname) { ${bytes.toString('utf8')}\n});`;
  const script = new vm.Script(wrapped, { filename: file, cachedData });
  if (cachedData === undefined || script.cachedDataRejected) unkept.push({ cacheFile, script, bytes });
  const module = { exports: {}, loadPart };
  script.runInThisContext().call(module.exports, module.exports, require, module, file, __dirname);
  return module.exports;
}

// A file's bytes, or null when there is none to read.
function bytesOf(file) {
  try {
    return fs.readFileSync(file);
  } catch {
    return null;
  }
}

if (require.main !== module) {
  module.exports = { quickLine };
} else {
  const started = quickStart();
  if (nodeCache) require('module').enableCompileCache();
  // A checkout runs its sources even when a bundle is there (one that an
  // interrupted `npm pack` left behind would hide every later edit).
  let bytes = null;
  const bundled = nodeCache ? fs.existsSync(bundle) : (bytes = bytesOf(bundle)) !== null;
  if (!bundled || fs.existsSync(`${__dirname}/../.git`)) require('../lib/cli.js').main(undefined, started);
  else if (nodeCache) require(bundle).main(undefined, started);
  else loadPart(bundle, bytes).main(onBuild, started);
}
