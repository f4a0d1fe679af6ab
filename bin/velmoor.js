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

function keep({ cacheFile, stamp, script, data }) {
  const temporary = `${cacheFile}.${process.pid}`;
  try {
    fs.writeFileSync(temporary, Buffer.concat([Buffer.from(`${stamp}\n`, 'latin1'), data || script.createCachedData()]),
      { flag: 'wx', mode: 0o644 });
    fs.renameSync(temporary, cacheFile);
  } catch {
    try {
      fs.unlinkSync(temporary);
    } catch {
      // not made
    }
  }
}

// Called when the run turns out to be a build: its code is kept at its
// end, when it holds the code the build compiled.
function onBuild() {
  if (keeping) return;
  keeping = true;
  process.once('exit', () => unkept.forEach(keep));
}

// Runs one bundle with the compiled code kept for it, if any; its exports.
function loadPart(file) {
  for (const part of unkept) if (part.data === undefined) part.data = part.script.createCachedData();
  const vm = require('vm');
  // Its identity and its text read through one descriptor, so that both are
  // of one file.
  const fd = fs.openSync(file, 'r');
  let source;
  let stamp;
  try {
    stamp = identity(fs.fstatSync(fd));
    source = fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
  const cacheFile = `${file}.${process.versions.v8}.cache`;
  let cachedData;
  try {
    const kept = fs.readFileSync(cacheFile);
    const end = kept.indexOf(10);
    if (end > 0 && kept.toString('latin1', 0, end) === stamp) cachedData = kept.subarray(end + 1);
  } catch {
    // none kept yet
  }
  // Wrapped as Node.js wraps a module. The bundles live in this folder, so
  // this file's require() finds from there what they require.
  const wrapped = `(function (exports, require, module, __filename, __dirname) { ${source}\n});`;
  const script = new vm.Script(wrapped, { filename: file, cachedData });
  if (cachedData === undefined || script.cachedDataRejected) unkept.push({ cacheFile, stamp, script });
  const module = { exports: {}, loadPart };
  script.runInThisContext().call(module.exports, module.exports, require, module, file, __dirname);
  return module.exports;
}

// A checkout runs its sources even when a bundle is there (one that an
// interrupted `npm pack` left behind would hide every later edit).
if (!fs.existsSync(bundle) || fs.existsSync(`${__dirname}/../.git`)) require('../lib/cli.js').main();
else if (nodeCache) require(bundle).main();
else loadPart(bundle).main(onBuild);
