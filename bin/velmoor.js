#!/usr/bin/env node
'use strict';
// The velmoor command (lib/cli.js). An installed package also carries its
// modules laid into one file, bin/velmoor-bundle.js (scripts/bundle.js makes
// it when the package is packed); a checkout runs the modules themselves.
//
// Most of what the command costs beyond Node.js's own start-up is compiling
// its code. Node.js 22.1 and newer keep what they compile (enableCompileCache,
// checked against each file's contents). Elsewhere the bundle's compiled code
// is kept beside it, one file per engine version, written after the first
// build that found none (so that it holds what a build compiles, not only
// what --help does): it is used only while the bundle is the very file it
// was made from (same inode, size and times), and the engine checks it
// against the source, its own version and its flags as well. A package
// folder that cannot be written to simply keeps none.
const Module = require('module');
const fs = require('fs');

const nodeCache = typeof Module.enableCompileCache === 'function';
if (nodeCache) Module.enableCompileCache();

const bundle = `${__dirname}/velmoor-bundle.js`;

// The bundle's identity as the cached code records it.
function identity(stats) {
  return `${stats.dev}:${stats.ino}:${stats.size}:${stats.mtimeMs}:${stats.ctimeMs}`;
}

// The cli module, and what to call when the run turns out to be a build.
function loadCached() {
  const vm = require('vm');
  // Its identity and its text read through one descriptor, so that both are
  // of one file.
  const fd = fs.openSync(bundle, 'r');
  let source;
  let stamp;
  try {
    stamp = identity(fs.fstatSync(fd));
    source = fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
  const cacheFile = `${bundle}.${process.versions.v8}.cache`;
  let cachedData;
  try {
    const kept = fs.readFileSync(cacheFile);
    const end = kept.indexOf(10);
    if (end > 0 && kept.toString('latin1', 0, end) === stamp) cachedData = kept.subarray(end + 1);
  } catch {
    // none kept yet
  }
  const script = new vm.Script(Module.wrap(source), { filename: bundle, cachedData });
  let keep = () => {};
  if (cachedData === undefined || script.cachedDataRejected) {
    // Kept at the end of the run, when it holds the code the run compiled.
    keep = () => process.once('exit', () => {
      const temporary = `${cacheFile}.${process.pid}`;
      try {
        fs.writeFileSync(temporary, Buffer.concat([Buffer.from(`${stamp}\n`, 'latin1'), script.createCachedData()]),
          { flag: 'wx', mode: 0o644 });
        fs.renameSync(temporary, cacheFile);
      } catch {
        try {
          fs.unlinkSync(temporary);
        } catch {
          // not made
        }
      }
    });
  }
  const module = { exports: {} };
  script.runInThisContext().call(module.exports, module.exports, Module.createRequire(bundle), module, bundle,
    __dirname);
  return { cli: module.exports, onBuild: keep };
}

// A checkout runs its sources even when a bundle is there (one that an
// interrupted `npm pack` left behind would hide every later edit).
if (!fs.existsSync(bundle) || fs.existsSync(`${__dirname}/../.git`)) require('../lib/cli.js').main();
else if (nodeCache) require(bundle).main();
else {
  const { cli, onBuild } = loadCached();
  cli.main(onBuild);
}
