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
// What DEST names is settled there; the copy itself is here.
const { resolveTarget, CopyError } = require('./destination');

const CHUNK = 1 << 20;

// Creates `folder` and its missing parents one at a time: a recursive mkdir
// reports ENOENT where the system said EROFS or EACCES.
async function makeFolder(folder) {
  const fsp = fs.promises;
  const missing = [];
  for (let dir = folder; ; dir = path.dirname(dir)) {
    try {
      if ((await fsp.stat(dir)).isDirectory()) break;
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    missing.unshift(dir);
    if (path.dirname(dir) === dir) break;
  }
  for (const dir of missing) {
    try {
      await fsp.mkdir(dir);
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
  }
}

// A temporary file's name tells its owner: the process's id and start time,
// and a token of the boot and the process-id namespace it counts in, so
// that a later run can prove the owner dead (a copy killed by SIGKILL
// cannot remove its file) and never takes a live run's file for litter.
// The name ends in .swp, which npm never packs. Where the system does not
// tell these (no /proc), the name holds no owner and is never removed.
const TEMPORARY = /^\.velmoor-(\d+)-(\d+)-([0-9a-f]{8})-[0-9a-f]{8}\.swp$/;
let owner;

function startTime(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
}

function ownerOf() {
  if (owner === undefined) {
    try {
      const token = require('crypto').createHash('sha256').update(fs.readFileSync('/proc/sys/kernel/random/boot_id', 'latin1'))
        .update(fs.readlinkSync('/proc/self/ns/pid')).digest('hex').slice(0, 8);
      owner = { token, tag: `${process.pid}-${startTime('self')}-${token}` };
    } catch {
      owner = null;
    }
  }
  return owner;
}

function temporaryName() {
  // Loaded here, where the first copy needs it.
  const random = require('crypto').randomBytes(4).toString('hex');
  const me = ownerOf();
  return me === null ? `.velmoor-${random}` : `.velmoor-${me.tag}-${random}.swp`;
}

function isDead(pid, started) {
  try {
    return startTime(pid) !== started;
  } catch (err) {
    return err.code === 'ENOENT';
  }
}

// Removes the temporary files in `folder` whose owner is provably gone,
// once per folder and process.
const swept = new Set();
function removeDeadTemporaries(folder) {
  const me = ownerOf();
  if (me === null || swept.has(folder)) return;
  swept.add(folder);
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return;
  }
  for (const name of names) {
    const m = TEMPORARY.exec(name);
    if (m === null || m[3] !== me.token || !isDead(m[1], m[2])) continue;
    try {
      fs.unlinkSync(path.join(folder, name));
    } catch {
      // gone already, or not ours to remove
    }
  }
}

// Temporary files being written. A signal handler removes them (see
// abandonCopies), and the copy that owned one then stops at its next step.
const pending = new Set();

// What a copy rejects with once abandonCopies has removed its temporary
// file: the run is being interrupted, and says so itself.
class Abandoned extends BuildError {
  constructor() {
    super('VELMOOR_INTERRUPTED', 'interrupted');
    this.name = 'Abandoned';
  }
}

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

async function replaceLoaded(fsp, temp, target, folder) {
  try {
    await fsp.rename(temp, target);
    return null;
  } catch (err) {
    if (!windows || !['EPERM', 'EACCES', 'EBUSY'].includes(err.code)) throw err;
    const aside = path.join(folder, `${ASIDE}${require('crypto').randomBytes(4).toString('hex')}`);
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

// The file that this process last put at each destination (or found there
// up to date): two files can have one size and one time stamp, which is
// only as fine as the system clock's tick, so another file is copied over
// it even when it looks the same.
const placed = new Map();
const identity = (stats) => `${stats.dev}:${stats.ino}`;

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
  if (!to.isFile() || from.size !== to.size || apart >= TIME_SLACK_NS || -apart >= TIME_SLACK_NS) return false;
  const was = placed.get(target);
  if (was !== undefined && was !== identity(from)) return false;
  placed.set(target, identity(from));
  return true;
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
    await makeFolder(folder);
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
  removeDeadTemporaries(folder);
  const copy = { temp: path.join(folder, temporaryName()), abandoned: false };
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
    await step('write', () => replaceLoaded(fsp, copy.temp, target, folder));
    renamed = true;
    placed.set(target, identity(stats));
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

module.exports = { copyFile, abandonCopies, Abandoned, CopyError };
