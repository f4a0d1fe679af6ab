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
// only what --help does). The kept file holds the text the code was
// compiled from, and the code serves only a bundle of that very text; the
// engine checks it against its own version and flags as well. A package
// folder that cannot be written to simply keeps none.
const fs = require('fs');

// Node.js's own compile cache, on the lines that have one. The module that
// offers it is loaded only there: elsewhere nothing here needs it.
const major = Number(process.versions.node.split('.')[0]);
const nodeCache = major >= 22 && typeof require('module').enableCompileCache === 'function';
if (nodeCache) require('module').enableCompileCache();

const bundle = `${__dirname}/velmoor-bundle.js`;

// The compiled code to keep at the end of a build, of the bundles that had
// none that could be used. A bundle's code is taken as it stands when the
// next one is loaded: the first one's then holds what runs before the
// command starts, which is what every build waits for, and not what runs
// later, while the command does its work.
const unkept = [];
let keeping = false;

// A bundle's kept code is a text: the compiled code in base64, a line feed,
// and the text of the bundle it was compiled from. Node.js reads a text in
// one native call, and telling two texts apart is one comparison.
function keep({ cacheFile, script, data, source }) {
  const temporary = `${cacheFile}.${process.pid}`;
  try {
    const code = (data || script.createCachedData()).toString('base64');
    fs.writeFileSync(temporary, `${code}\n${source}`, { flag: 'wx', mode: 0o644 });
    fs.renameSync(temporary, cacheFile);
  } catch {
    try {
      fs.unlinkSync(temporary);
    } catch {
      // not made
    }
  }
}

// The compiled code kept for a bundle of the text `source`, or undefined.
function readKept(cacheFile, source) {
  let kept;
  try {
    kept = fs.readFileSync(cacheFile, 'utf8');
  } catch {
    return undefined;
  }
  const end = kept.indexOf('\n');
  // Kept for another text, or cut short: never run.
  if (end <= 0 || kept.length - end - 1 !== source.length || kept.slice(end + 1) !== source) return undefined;
  return Buffer.from(kept.slice(0, end), 'base64');
}

// Called when the run turns out to be a build: its code is kept at its
// end, when it holds the code the build compiled.
function onBuild() {
  if (keeping) return;
  keeping = true;
  process.once('exit', () => unkept.forEach(keep));
}

// Runs one bundle with the compiled code kept for it, if any; its exports.
// `source`: the bundle's text, when the caller has read it.
function loadPart(file, source = fs.readFileSync(file, 'utf8')) {
  for (const part of unkept) if (part.data === undefined) part.data = part.script.createCachedData();
  const vm = require('vm');
  const cacheFile = `${file}.${process.versions.v8}.cache`;
  const cachedData = readKept(cacheFile, source);
  // Wrapped as Node.js wraps a module. The bundles live in this folder, so
  // this file's require() finds from there what they require.
  const wrapped = `(function (exports, require, module, __filename, __dirname) { ${source}\n});`;
  const script = new vm.Script(wrapped, { filename: file, cachedData });
  if (cachedData === undefined || script.cachedDataRejected) unkept.push({ cacheFile, script, source });
  const module = { exports: {}, loadPart };
  script.runInThisContext().call(module.exports, module.exports, require, module, file, __dirname);
  return module.exports;
}

// A checkout runs its sources even when a bundle is there (one that an
// interrupted `npm pack` left behind would hide every later edit).
function textOf(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}
let text = null;
const bundled = nodeCache ? fs.existsSync(bundle) : (text = textOf(bundle)) !== null;
if (!bundled || fs.existsSync(`${__dirname}/../.git`)) require('../lib/cli.js').main();
else if (nodeCache) require(bundle).main();
else loadPart(bundle, text).main(onBuild);
