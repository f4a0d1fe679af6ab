'use strict';
// The copy on its own: atomic replacement through a temporary file of its
// own, flushed before it is renamed over the destination, with the source's
// mode and time; the folders it needs; the destinations it refuses. Where
// the order of system calls is the point, the test watches them.
const { describe, it, after, afterEach } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { copyFile, CopyError } = require('../../lib/copy');
const { checkDestination } = require('../../lib/destination');
const { BuildError } = require('../../lib/errors');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lib-copy-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));
let count = 0;
const fresh = () => {
  const dir = path.join(work, String(count++));
  fs.mkdirSync(dir);
  return dir;
};
const temporaries = (dir) => fs.readdirSync(dir).filter((name) => name.startsWith('.velmoor-'));

function source(dir, bytes = 'new contents', mode = 0o751) {
  const file = path.join(dir, 'libaddon.so');
  fs.writeFileSync(file, bytes);
  fs.chmodSync(file, mode);
  fs.utimesSync(file, new Date('2020-01-02T03:04:05Z'), new Date('2021-02-03T04:05:06Z'));
  return file;
}

// Wraps fs.promises.open and rename and the file handles' methods, telling
// `watch` of each call before it is made: { call, file, flags } with the
// path a handle was opened with.
let restore = [];
afterEach(() => {
  for (const undo of restore.reverse()) undo();
  restore = [];
});
async function spy(watch) {
  const fsp = fs.promises;
  const probe = await fsp.open(__filename, 'r');
  const proto = Object.getPrototypeOf(probe);
  await probe.close();
  const opened = new WeakMap();
  const wrap = (object, name, wrapper) => {
    const real = object[name];
    object[name] = wrapper(real);
    restore.push(() => {
      object[name] = real;
    });
  };
  wrap(fsp, 'open', (real) => async function open(file, flags, ...rest) {
    await watch({ call: 'open', file: String(file), flags });
    const handle = await real.call(this, file, flags, ...rest);
    opened.set(handle, String(file));
    return handle;
  });
  // A copy of the whole file names the temporary file it creates.
  wrap(fsp, 'copyFile', (real) => async function copy(from, to, ...rest) {
    await watch({ call: 'open', file: String(to) });
    await watch({ call: 'write', file: String(to) });
    return real.call(this, from, to, ...rest);
  });
  wrap(fsp, 'rename', (real) => async function rename(from, to) {
    await watch({ call: 'rename', file: String(from), to: String(to) });
    return real.call(this, from, to);
  });
  for (const name of ['sync', 'datasync', 'close', 'write', 'writeFile', 'chmod']) {
    wrap(proto, name, (real) => async function method(...args) {
      await watch({ call: name, file: opened.get(this) });
      return real.apply(this, args);
    });
  }
}

describe('copyFile', () => {
  it('replaces the destination with a new file, so a holder of the old one keeps it', async () => {
    const dir = fresh();
    const from = source(dir);
    const dest = path.join(dir, 'index.node');
    fs.writeFileSync(dest, 'old contents');
    // A second name for the old file stands for a process that has it loaded.
    fs.linkSync(dest, path.join(dir, 'loaded'));
    const { target, copied } = await copyFile(from, dest);
    assert.deepStrictEqual({ target, copied }, { target: dest, copied: true });
    assert.strictEqual(fs.readFileSync(dest, 'utf8'), 'new contents');
    assert.strictEqual(fs.readFileSync(path.join(dir, 'loaded'), 'utf8'), 'old contents');
    assert.deepStrictEqual(temporaries(dir), []);
  });

  it('keeps the mode and the modification time, and leaves a copy that is up to date alone', async () => {
    const dir = fresh();
    const from = source(dir, 'bytes', 0o751);
    const dest = path.join(dir, 'index.node');
    await copyFile(from, dest);
    const [a, b] = [fs.statSync(from), fs.statSync(dest)];
    assert.strictEqual((b.mode & 0o777).toString(8), '751');
    assert.strictEqual(b.mtime.toISOString(), a.mtime.toISOString());
    assert.strictEqual((await copyFile(from, dest)).copied, false);
  });

  it('flushes the temporary file before renaming it over the destination', async () => {
    const dir = fresh();
    const from = source(dir);
    const dest = path.join(dir, 'index.node');
    const calls = [];
    await spy(({ call, file, to }) => {
      if (file !== undefined && path.basename(file).startsWith('.velmoor-')) calls.push(call === 'rename' ? `rename to ${to}` : call);
    });
    await copyFile(from, dest);
    const renamed = calls.indexOf(`rename to ${dest}`);
    assert.notStrictEqual(renamed, -1, calls.join(', '));
    const written = calls.lastIndexOf('write');
    assert.ok(calls.slice(written + 1, renamed).some((c) => c === 'sync' || c === 'datasync'),
      `no flush between the last write and the rename: ${calls.join(', ')}`);
  });

  it("never writes over a temporary file that another run made under the same name", async () => {
    const dir = fresh();
    const from = source(dir);
    const dest = path.join(dir, 'index.node');
    fs.writeFileSync(dest, 'old contents');
    let theirs = null;
    await spy(({ call, file }) => {
      // Another run creates the very name just before this one opens it.
      if (call === 'open' && theirs === null && path.basename(file).startsWith('.velmoor-')) {
        theirs = file;
        fs.writeFileSync(file, "another run's copy");
      }
    });
    await copyFile(from, dest).catch((err) => assert.ok(err instanceof CopyError, err.stack));
    assert.notStrictEqual(theirs, null, 'the copy opened no temporary file');
    assert.strictEqual(fs.readFileSync(theirs, 'utf8'), "another run's copy");
    assert.ok(['old contents', 'new contents'].includes(fs.readFileSync(dest, 'utf8')));
  });

  it('creates the folders a destination needs', async () => {
    const dir = fresh();
    const from = source(dir);
    const cases = [
      [path.join(dir, 'a', 'b', 'index.node'), path.join(dir, 'a', 'b', 'index.node')],
      [`${path.join(dir, 'c', 'd')}/`, path.join(dir, 'c', 'd', 'libaddon.so')],
    ];
    for (const [dest, written] of cases) {
      assert.strictEqual((await copyFile(from, dest)).target, written);
      assert.strictEqual(fs.readFileSync(written, 'utf8'), 'new contents');
    }
  });

  it('leaves the destination as it was, and no temporary file, when a step fails', async () => {
    const dir = fresh();
    const from = source(dir);
    const dest = path.join(dir, 'index.node');
    fs.writeFileSync(dest, 'old contents');
    await spy(({ call }) => {
      if (call === 'rename') throw Object.assign(new Error('EIO: i/o error, rename'), { code: 'EIO' });
    });
    await assert.rejects(copyFile(from, dest), (err) => err instanceof BuildError &&
      err.code === 'VELMOOR_COPY_FAILED' && err.message === `cannot copy to ${dest}: EIO: i/o error`);
    assert.strictEqual(fs.readFileSync(dest, 'utf8'), 'old contents');
    assert.deepStrictEqual(temporaries(dir), []);
  });

  it('names the source it cannot read', async () => {
    const dir = fresh();
    const missing = path.join(dir, 'missing.so');
    await assert.rejects(copyFile(missing, path.join(dir, 'index.node')), (err) => err instanceof CopyError &&
      err.message === `cannot read ${missing}: ENOENT: no such file or directory`);
    assert.deepStrictEqual(fs.readdirSync(dir), []);
  });

  describe('refuses a destination that cannot take a copy', () => {
    const dir = fresh();
    const from = source(dir);
    const fifo = path.join(dir, 'fifo');
    require('child_process').execFileSync('mkfifo', [fifo]);
    fs.symlinkSync(path.join(dir, 'nowhere'), path.join(dir, 'dangling'));
    fs.symlinkSync(fifo, path.join(dir, 'to-fifo'));
    fs.mkdirSync(path.join(dir, 'folder', 'libaddon.so'), { recursive: true });
    const cases = [
      ['a named pipe', fifo, `cannot copy to ${fifo}: it is a named pipe, not a regular file or a folder; ` +
        'name a file or a folder instead'],
      ['a link to a named pipe', path.join(dir, 'to-fifo'), `cannot copy to ${path.join(dir, 'to-fifo')}: it is a ` +
        'named pipe, not a regular file or a folder; name a file or a folder instead'],
      ['a link that leads nowhere', path.join(dir, 'dangling'), `cannot copy to ${path.join(dir, 'dangling')}: it ` +
        `is a symbolic link to ${path.join(dir, 'nowhere')}, which does not exist`],
      ['a folder where the file would go', path.join(dir, 'folder'), `cannot copy to ` +
        `${path.join(dir, 'folder', 'libaddon.so')}: EISDIR: a folder stands there`],
    ];
    for (const [name, dest, message] of cases) {
      it(name, async () => {
        await assert.rejects(copyFile(from, dest), (err) => err instanceof CopyError &&
          err.code === 'VELMOOR_COPY_FAILED' && err.message === message);
        assert.deepStrictEqual(temporaries(dir), []);
      });
    }
    it('before any work, where the destination alone tells', () => {
      assert.throws(() => checkDestination(fifo), /it is a named pipe/);
      assert.throws(() => checkDestination(path.join(dir, 'dangling')), /which does not exist/);
      checkDestination(path.join(dir, 'folder'));
      checkDestination(path.join(dir, 'not-yet', 'index.node'));
    });
  });
});
