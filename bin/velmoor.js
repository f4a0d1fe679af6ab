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
// only what --help does): it is used only while the bundle is the very file
// it was made from (same inode, size and times), and the engine checks it
// against the source, its own version and its flags as well. A package
// folder that cannot be written to simply keeps none.
const fs = require('fs');

// Node.js's own compile cache, on the lines that have one. The module that
// offers it is loaded only there: elsewhere nothing here needs it.
const major = Number(process.versions.node.split('.')[0]);
const nodeCache = major >= 22 && typeof require('module').enableCompileCache === 'function';
if (nodeCache) require('module').enableCompileCache();

const bundle = `${__dirname}/velmoor-bundle.js`;

// The bundle's identity as the cached code records it.
function identity(stats) {
  return `${stats.dev}:${stats.ino}:${stats.size}:${stats.mtimeMs}:${stats.ctimeMs}`;
}

// The compiled code to keep at the end of a build, of the bundles that had
// none that could be used. A bundle's code is taken as it stands when the
// next one is loaded: the first one's then holds what runs before the
// command starts, which is what every build waits for, and not what runs
// later, while the command does its work.
const unkept = [];
let keeping = false;

// A bundle's kept code is a text: the bundle's identity, the compiled code
// in base64, and the bundle's own text, one line feed after each of the
// first two. Node.js reads a text in one native call, and a start reads
// this one file while the bundle is still the file it was made from.
function keep({ cacheFile, stamp, script, data, source }) {
  const temporary = `${cacheFile}.${process.pid}`;
  try {
    const code = (data || script.createCachedData()).toString('base64');
    fs.writeFileSync(temporary, `${stamp}\n${code}\n${source}`, { flag: 'wx', mode: 0o644 });
    fs.renameSync(temporary, cacheFile);
  } catch {
    try {
      fs.unlinkSync(temporary);
    } catch {
      // not made
    }
  }
}

// The bundle's text and compiled code from its kept code, when that was
// made from the bundle as it is now (`stats`, when they are known); null
// otherwise.
function readKept(file, cacheFile, stats) {
  let kept;
  try {
    if (stats === undefined) stats = fs.statSync(file);
    kept = fs.readFileSync(cacheFile, 'utf8');
  } catch {
    return null;
  }
  const stamp = identity(stats);
  const first = kept.indexOf('\n');
  const second = kept.indexOf('\n', first + 1);
  if (first <= 0 || second === -1 || kept.slice(0, first) !== stamp) return null;
  const source = kept.slice(second + 1);
  // A text cut short is never run. The bundles are ASCII, a byte a
  // character (a bundle that is not merely goes without kept code).
  if (source.length !== stats.size) return null;
  return { stamp, source, cachedData: Buffer.from(kept.slice(first + 1, second), 'base64') };
}

// Called when the run turns out to be a build: its code is kept at its
// end, when it holds the code the build compiled.
function onBuild() {
  if (keeping) return;
  keeping = true;
  process.once('exit', () => unkept.forEach(keep));
}

// Runs one bundle with the compiled code kept for it, if any; its exports.
// `stats`: the bundle's, when the caller has them.
function loadPart(file, stats) {
  for (const part of unkept) if (part.data === undefined) part.data = part.script.createCachedData();
  const vm = require('vm');
  const cacheFile = `${file}.${process.versions.v8}.cache`;
  let { stamp, source, cachedData } = readKept(file, cacheFile, stats) || {};
  if (source === undefined) {
    // Its identity and its text read through one descriptor, so that both
    // are of one file.
    const fd = fs.openSync(file, 'r');
    try {
      stamp = identity(fs.fstatSync(fd));
      source = fs.readFileSync(fd, 'utf8');
    } finally {
      fs.closeSync(fd);
    }
  }
  // Wrapped as Node.js wraps a module. The bundles live in this folder, so
  // this file's require() finds from there what they require.
  const wrapped = `(function (exports, require, module, __filename, __dirname) { ${source}\n});`;
  const script = new vm.Script(wrapped, { filename: file, cachedData });
  if (cachedData === undefined || script.cachedDataRejected) unkept.push({ cacheFile, stamp, script, source });
  const module = { exports: {}, loadPart };
  script.runInThisContext().call(module.exports, module.exports, require, module, file, __dirname);
  return module.exports;
}

// A checkout runs its sources even when a bundle is there (one that an
// interrupted `npm pack` left behind would hide every later edit).
let bundleStats = null;
try {
  bundleStats = fs.statSync(bundle);
} catch {
  // no bundle: a checkout
}
if (bundleStats === null || fs.existsSync(`${__dirname}/../.git`)) require('../lib/cli.js').main();
else if (nodeCache) require(bundle).main();
else loadPart(bundle, bundleStats).main(onBuild);
