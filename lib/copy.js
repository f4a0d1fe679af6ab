'use strict';
// Copies a built file into place atomically: the bytes go to a temporary
// file in the destination's folder, which is then renamed over the
// destination. A process that has the old file loaded keeps its inode, a new
// load never sees half a file, and a failed or interrupted copy leaves the
// destination as it was.
//
// Every copy gives the destination its source's modification time, so a
// destination of the same size and modification time as the source already
// holds that file, and is left as it is.
const fs = require('fs');
const path = require('path');
const { BuildError, osText } = require('./errors');
const { report } = require('./output');

const CHUNK = 1 << 20;

class CopyError extends BuildError {
  constructor(message) {
    super('VELMOOR_COPY_FAILED', message);
  }
}

function lstatOrNull(file) {
  try {
    return fs.lstatSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw new CopyError(`cannot copy to ${file}: ${osText(err)}`);
  }
}

function kindOf(stats) {
  if (stats.isFIFO()) return 'a named pipe';
  if (stats.isCharacterDevice()) return 'a character device';
  if (stats.isBlockDevice()) return 'a block device';
  if (stats.isSocket()) return 'a socket';
  return 'not a regular file';
}

function refuse(file, what) {
  return new CopyError(`cannot copy to ${file}: it is ${what}, not a regular file or a folder; ` +
    'name a file or a folder instead');
}

// Where a symbolic link finally leads, or a refusal when it leads nowhere.
function followLink(file) {
  try {
    return fs.realpathSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') {
      throw new CopyError(`cannot copy to ${file}: it is a symbolic link to ${fs.readlinkSync(file)}, ` +
        'which does not exist');
    }
    throw new CopyError(`cannot copy to ${file}: ${osText(err)}`);
  }
}

// What `dest` names as it stands now: a folder (the copy keeps the file's
// own name inside it), a file to replace or create, or something refused.
// A symbolic link is followed, so the file it leads to is replaced and the
// link stays.
function examine(dest) {
  if (dest.endsWith('/')) return { folder: dest };
  let file = dest;
  let stats = lstatOrNull(file);
  if (stats === null) return { file };
  if (stats.isSymbolicLink()) {
    file = followLink(file);
    stats = fs.statSync(file);
  }
  if (stats.isDirectory()) return { folder: file };
  if (stats.isFile()) return { file };
  throw refuse(dest, kindOf(stats));
}

// Refuses a destination that can never take a copy, before any work that
// would be wasted on it (a whole build, say).
function checkDestination(dest) {
  examine(dest);
}

// The file that a copy of `source` to `dest` replaces or creates.
function resolveTarget(dest, source) {
  const place = examine(dest);
  if (place.file !== undefined) return place.file;
  const inside = path.join(place.folder, path.basename(source));
  const stats = lstatOrNull(inside);
  if (stats === null || stats.isFile()) return inside;
  if (stats.isDirectory()) throw new CopyError(`cannot copy to ${inside}: EISDIR: a folder stands there`);
  if (stats.isSymbolicLink()) {
    const real = followLink(inside);
    const target = fs.statSync(real);
    if (target.isFile()) return real;
    if (target.isDirectory()) throw new CopyError(`cannot copy to ${inside}: EISDIR: it leads to a folder`);
    throw refuse(inside, kindOf(target));
  }
  throw refuse(inside, kindOf(stats));
}

// Temporary files being written. A signal handler removes them (see
// abandonCopies), and the copy that owned one then stops at its next step.
const pending = new Set();

class Abandoned extends Error {}

function abandonCopies() {
  for (const copy of pending) {
    copy.abandoned = true;
    try {
      fs.unlinkSync(copy.temp);
    } catch {
      // not created yet, or already renamed
    }
  }
  pending.clear();
}

// Windows refuses to replace a file that a process has loaded (a module
// that a running Node.js required), but lets it be renamed. There the old
// file is moved aside under a name of its own, the new one put in its
// place, and the aside file removed as soon as nothing holds it: at once,
// or by a later copy into the same folder. Should the new file not go in,
// the old one goes back: the destination is never left missing.
const ASIDE = '.velmoor-old-';
const windows = process.platform === 'win32';

async function replaceLoaded(fsp, temp, target, folder, random) {
  try {
    await fsp.rename(temp, target);
    return null;
  } catch (err) {
    if (!windows || !['EPERM', 'EACCES', 'EBUSY'].includes(err.code)) throw err;
    const aside = path.join(folder, `${ASIDE}${random}`);
    try {
      await fsp.rename(target, aside);
    } catch {
      throw err;
    }
    try {
      await fsp.rename(temp, target);
    } catch (again) {
      await fsp.rename(aside, target).catch(() => {});
      throw again;
    }
    try {
      await fsp.unlink(aside);
      return null;
    } catch {
      report(`velmoor: ${target} is in use, so the old file was moved aside to ${aside}; ` +
        'it is removed by a later copy into that folder once nothing holds it\n');
      return aside;
    }
  }
}

// The files moved aside by earlier copies that nothing holds any more.
async function removeAsideFiles(fsp, folder) {
  let names;
  try {
    names = await fsp.readdir(folder);
  } catch {
    return;
  }
  for (const name of names) {
    if (name.startsWith(ASIDE)) await fsp.unlink(path.join(folder, name)).catch(() => {});
  }
}

// A time stamp is set as a fraction of seconds, which loses a little of
// the nanoseconds a file system keeps; times closer than this are the same.
const TIME_SLACK_NS = 5000n;

function holdsCopyOf(target, source) {
  let from;
  let to;
  try {
    from = fs.statSync(source, { bigint: true });
    to = fs.statSync(target, { bigint: true });
  } catch {
    // a missing destination is copied; a missing source is told by the copy
    return false;
  }
  const apart = from.mtimeNs - to.mtimeNs;
  return to.isFile() && from.size === to.size && apart < TIME_SLACK_NS && -apart < TIME_SLACK_NS;
}

// Copies `source` to `dest` unless the file there already is a copy of it;
// `open` gives the source's file handle. Resolves to { target, copied }: the
// path written (or left as it was), and whether it was written. Rejects with
// a CopyError naming what failed; rejects with `Abandoned` when
// abandonCopies ran in the middle.
async function copyFile(source, dest, open = () => fs.promises.open(source, 'r')) {
  const target = resolveTarget(dest, source);
  if (holdsCopyOf(target, source)) return { target, copied: false };
  // Loaded here, where the first copy needs them.
  const fsp = fs.promises;
  const folder = path.dirname(target);
  try {
    await fsp.mkdir(folder, { recursive: true });
  } catch (err) {
    throw new CopyError(`cannot create the folder ${folder} for ${target}: ${osText(err)}`);
  }
  if (windows) await removeAsideFiles(fsp, folder);

  let input;
  try {
    input = await open();
  } catch (err) {
    if (err instanceof BuildError) throw err;
    throw new CopyError(`cannot read ${source}: ${osText(err)}`);
  }
  // A short name: the destination's own may already be as long as a name
  // can be.
  const random = require('crypto').randomBytes(4).toString('hex');
  const copy = { temp: path.join(folder, `.velmoor-${random}`), abandoned: false };
  const step = async (what, fn) => {
    if (copy.abandoned) throw new Abandoned();
    try {
      return await fn();
    } catch (err) {
      if (copy.abandoned) throw new Abandoned();
      throw new CopyError(what === 'read' ? `cannot read ${source}: ${osText(err)}`
        : `cannot copy to ${target}: ${osText(err)}`);
    }
  };
  let output;
  let created = false;
  let renamed = false;
  try {
    const stats = await step('read', () => input.stat({ bigint: true }));
    pending.add(copy);
    output = await step('write', () => fsp.open(copy.temp, 'wx', 0o600));
    created = true;
    const buffer = Buffer.allocUnsafe(CHUNK);
    for (;;) {
      const { bytesRead } = await step('read', () => input.read(buffer, 0, CHUNK, null));
      if (bytesRead === 0) break;
      for (let done = 0; done < bytesRead;) {
        const { bytesWritten } = await step('write', () => output.write(buffer, done, bytesRead - done));
        done += bytesWritten;
      }
    }
    await step('write', () => output.chmod(Number(stats.mode) & 0o777));
    await step('write', () => output.utimes(Number(stats.atimeNs) / 1e9, Number(stats.mtimeNs) / 1e9));
    await step('write', () => output.sync());
    const closing = output;
    output = undefined;
    await step('write', () => closing.close());
    await step('write', () => replaceLoaded(fsp, copy.temp, target, folder, random));
    renamed = true;
  } finally {
    pending.delete(copy);
    for (const handle of [output, input]) {
      if (handle !== undefined) await handle.close().catch(() => {});
    }
    if (created && !renamed) await fsp.unlink(copy.temp).catch(() => {});
  }
  // The rename is durable once the folder is synced; some file systems
  // cannot sync a folder, and the copy is complete regardless.
  try {
    const dir = await fsp.open(folder, 'r');
    await dir.sync().catch(() => {});
    await dir.close();
  } catch {
    // see above
  }
  return { target, copied: true };
}

module.exports = { copyFile, checkDestination, abandonCopies, Abandoned, CopyError };
