'use strict';
// What the velmoor command pays for before and after the build: a no-op
// build loads nothing that only a copy, a mount point or another form of
// the command needs, and no compiled code that is kept (Node.js's own
// compile cache on newer lines, the bundle's elsewhere) is ever served for a
// file as it was before it changed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');

const { sharedLibrary, addonPath } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'velmoor.js');
const CAPTURE = path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl');

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-startup-'));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

// A captured build whose library is a real shared library under `work`, in
// a profile's folder as cargo leaves it (with its lock file).
function capturedBuild() {
  const target = path.join(work, 'target');
  fs.mkdirSync(path.join(target, 'debug'), { recursive: true });
  fs.writeFileSync(path.join(target, 'debug', '.cargo-lock'), '');
  fs.writeFileSync(path.join(target, 'debug', 'libhello_velmoor.so'), sharedLibrary());
  const stream = path.join(work, 'build.jsonl');
  fs.writeFileSync(stream, fs.readFileSync(CAPTURE, 'utf8').split('/tmp/velmoor-capture/target').join(target));
  return stream;
}

function copyPackage(name) {
  const copy = path.join(work, name);
  for (const part of ['bin', 'lib', 'index.js', 'package.json']) {
    fs.cpSync(path.join(ROOT, part), path.join(copy, part), { recursive: true });
  }
  return copy;
}

describe('start-up', () => {
  it('a no-op build loads no copying, no terminal check, no promise-based file system, no metadata query, ' +
    'and opens no built file', () => {
    const stream = capturedBuild();
    const loaded = path.join(work, 'loaded.txt');
    const opened = path.join(work, 'opened.txt');
    const preload = path.join(work, 'preload.js');
    fs.writeFileSync(preload, `const fs = require('fs');
const openSync = fs.openSync;
const files = [];
fs.openSync = (file, ...rest) => { files.push(String(file)); return openSync(file, ...rest); };
process.on('exit', () => {
  fs.writeFileSync(${JSON.stringify(loaded)}, [...process.moduleLoadList, ...Object.keys(require.cache)].join('\\n'));
  fs.writeFileSync(${JSON.stringify(opened)}, files.join('\\n'));
});
`);
    const dest = path.join(work, 'index.node');
    const run = () => spawnSync(process.execPath, ['-r', preload, CLI, '-ac', 'hello-velmoor', dest, '--', 'cat', stream],
      { encoding: 'utf8' });
    assert.strictEqual(run().status, 0);
    const again = run();
    assert.strictEqual(again.status, 0, again.stderr);
    assert.match(again.stderr, /is up to date with/);
    const modules = fs.readFileSync(loaded, 'utf8').split('\n');
    // Some Node.js lines load one of these for child processes already.
    assert.strictEqual(spawnSync(process.execPath, ['-r', preload, '-e', "require('child_process')"]).status, 0);
    const anyway = fs.readFileSync(loaded, 'utf8').split('\n');
    for (const name of ['NativeModule crypto', 'NativeModule tty', 'NativeModule internal/fs/promises']) {
      assert.ok(anyway.includes(name) || !modules.includes(name), `${name} was loaded`);
    }
    assert.ok(modules.includes(path.join(ROOT, 'lib', 'build.js')), 'the list names no file of the build step');
    assert.ok(!modules.includes(path.join(ROOT, 'lib', 'metadata.js')), 'the metadata query was loaded');
    // The first build checked the library; the second recalls that.
    const built = path.join(work, 'target', 'debug', 'libhello_velmoor.so');
    assert.ok(!fs.readFileSync(opened, 'utf8').split('\n').includes(built), 'the no-op build read the built file');
  });

  // The running Node.js when it has a compile cache, else a newer one that
  // the node matrix has already fetched.
  function nodeWithCompileCache() {
    if (typeof require('module').enableCompileCache === 'function') return process.execPath;
    for (const line of ['24', '22']) {
      try {
        return execFileSync('bash', [path.join(ROOT, 'scripts', 'node-cache'), '--cached', process.arch, line],
          { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
      } catch {
        // not in the cache
      }
    }
    return null;
  }
  const node = nodeWithCompileCache();

  it('the compile cache gives a changed file its new code', { skip: node === null && 'no Node.js with a compile cache' }, () => {
    const copy = copyPackage('package');
    const tmp = path.join(work, 'tmp');
    fs.mkdirSync(tmp);
    const help = () => spawnSync(node, [path.join(copy, 'bin', 'velmoor.js'), '--help'],
      { encoding: 'utf8', env: { ...process.env, TMPDIR: tmp, NODE_COMPILE_CACHE: '' } }).stdout.split('\n')[0];
    assert.match(help(), /^Usage: velmoor /);
    const cached = fs.readdirSync(tmp, { recursive: true }).length;
    assert.ok(cached > 0, 'nothing was cached');
    const file = path.join(copy, 'lib', 'cli.js');
    fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('`Usage: velmoor ', '`Changed: velmoor '));
    assert.match(help(), /^Changed: velmoor /);
    assert.strictEqual(fs.readdirSync(tmp, { recursive: true }).length, cached, 'the old entry stayed beside the new');
  });

  it('an installed package starts the command having read only the first of its two bundles', () => {
    const stream = capturedBuild();
    const copy = copyPackage('started');
    execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'bundle.js'), copy]);
    const rest = path.join(copy, 'bin', 'velmoor-bundle-run.js');
    const seen = path.join(work, 'seen.json');
    // Whether the rest was opened (read by bin/velmoor.js) or required
    // (under Node.js's compile cache) by the time the command is spawned.
    const preload = path.join(work, 'spawn-watch.js');
    fs.writeFileSync(preload, `const fs = require('fs');
const rest = ${JSON.stringify(rest)};
let opened = false;
for (const name of ['openSync', 'readFileSync']) {
  const read = fs[name];
  fs[name] = function (file, ...more) { if (file === rest) opened = true; return read.call(this, file, ...more); };
}
const cp = require('child_process');
const spawn = cp.spawn;
const at = [];
cp.spawn = function (...args) { at.push({ opened, required: rest in require.cache }); return spawn.apply(this, args); };
process.on('exit', () => fs.writeFileSync(${JSON.stringify(seen)}, JSON.stringify({ at, opened, required: rest in require.cache })));
`);
    const run = spawnSync(process.execPath, ['-r', preload, path.join(copy, 'bin', 'velmoor.js'), '-ac', 'hello-velmoor',
      path.join(work, 'started.node'), '--', 'cat', stream], { encoding: 'utf8', env: { ...process.env, VELMOOR_ADDON: addonPath } });
    assert.strictEqual(run.status, 0, run.stderr);
    const { at, opened, required } = JSON.parse(fs.readFileSync(seen, 'utf8'));
    assert.deepStrictEqual(at, [{ opened: false, required: false }]);
    assert.ok(opened || required, 'the rest was never loaded: the watch sees nothing');
  });

  it('an installed package starts the cargo of a build line of the usual shape before it reads a bundle', () => {
    const stream = capturedBuild();
    const copy = copyPackage('quick');
    execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'bundle.js'), copy]);
    const bundles = ['velmoor-bundle.js', 'velmoor-bundle-run.js'].map((name) => path.join(copy, 'bin', name));
    const bin = path.join(work, 'quick-bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'cargo'), `#!/bin/sh\n[ "$*" = 'build --release --message-format=json-render-diagnostics' ] || exit 9\nexec cat '${stream}'\n`,
      { mode: 0o755 });
    const seen = path.join(work, 'quick-seen.json');
    const preload = path.join(work, 'quick-watch.js');
    fs.writeFileSync(preload, `const fs = require('fs');
const bundles = ${JSON.stringify(bundles)};
const read = new Set();
for (const name of ['openSync', 'readFileSync']) {
  const was = fs[name];
  fs[name] = function (file, ...more) { if (bundles.includes(file)) read.add(file); return was.call(this, file, ...more); };
}
const cp = require('child_process');
const spawn = cp.spawn;
const at = [];
cp.spawn = function (...args) { at.push({ command: args[0], read: [...read] }); return spawn.apply(this, args); };
process.on('exit', () => fs.writeFileSync(${JSON.stringify(seen)}, JSON.stringify({ at, read: [...read] })));
`);
    const dest = path.join(work, 'quick.node');
    const run = spawnSync(process.execPath, ['-r', preload, path.join(copy, 'bin', 'velmoor.js'), '-q', '-ac',
      'hello-velmoor', dest, '--', 'cargo', 'build', '--release'], {
      encoding: 'utf8', env: { ...process.env, VELMOOR_ADDON: addonPath, PATH: `${bin}${path.delimiter}${process.env.PATH}` },
    });
    assert.strictEqual(run.status, 0, run.stderr);
    assert.strictEqual(run.stderr, '');
    const { at, read } = JSON.parse(fs.readFileSync(seen, 'utf8'));
    assert.deepStrictEqual(at, [{ command: 'cargo', read: [] }]);
    assert.ok(read.length > 0, 'no bundle was read: the watch sees nothing');
    assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(path.join(work, 'target', 'debug', 'libhello_velmoor.so'))));
  });

  const keepsItsOwn = typeof require('module').enableCompileCache !== 'function';
  it("the bundle's kept code is made by a build and never serves a changed bundle",
    { skip: !keepsItsOwn && 'this Node.js keeps compiled code itself' }, () => {
      const stream = capturedBuild();
      const copy = copyPackage('bundled');
      execFileSync(process.execPath, [path.join(ROOT, 'scripts', 'bundle.js'), copy]);
      const bin = path.join(copy, 'bin');
      const env = { ...process.env, VELMOOR_ADDON: addonPath };
      const cli = (...args) => spawnSync(process.execPath, [path.join(bin, 'velmoor.js'), ...args], { encoding: 'utf8', env });
      const kept = () => fs.readdirSync(bin).filter((name) => name.endsWith('.cache'));
      const build = () => {
        const run = cli('-ac', 'hello-velmoor', path.join(work, 'bundled.node'), '--', 'cat', stream);
        assert.strictEqual(run.status, 0, run.stderr);
        return run.stderr;
      };

      assert.match(cli('--help').stdout, /^Usage: velmoor /);
      assert.deepStrictEqual(kept(), [], 'kept after --help');
      assert.match(build(), /^velmoor: copied /);
      // One for each bundle: what runs before the command starts, and the rest.
      const caches = kept();
      assert.deepStrictEqual(caches.map((name) => name.split('.js.')[0]).sort(),
        ['velmoor-bundle', 'velmoor-bundle-run']);
      const made = caches.map((name) => fs.statSync(path.join(bin, name)).mtimeMs);
      assert.match(build(), /is up to date with/);
      assert.deepStrictEqual(caches.map((name) => fs.statSync(path.join(bin, name)).mtimeMs), made,
        'kept code that was used is made again');

      // The same length: only the text itself tells it apart.
      const file = path.join(bin, 'velmoor-bundle.js');
      fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('`Usage: velmoor ', '`Ch-nge: velmoor '));
      assert.match(cli('--help').stdout, /^Ch-nge: velmoor /);
      assert.match(build(), /is up to date with/);
      assert.deepStrictEqual(kept(), caches);
      assert.match(cli('--help').stdout, /^Ch-nge: velmoor /);

      // Kept code whose copy of the bundle was cut short is never run: the
      // bundle itself is, and the kept code is made anew.
      const keptFile = path.join(bin, caches.find((name) => name.startsWith('velmoor-bundle.js.')));
      const bytes = fs.readFileSync(keptFile);
      fs.writeFileSync(keptFile, bytes.subarray(0, bytes.length - 40));
      assert.match(cli('--help').stdout, /^Ch-nge: velmoor /);
      assert.match(build(), /is up to date with/);
      assert.strictEqual(fs.readFileSync(keptFile).length, bytes.length);
    });
});
