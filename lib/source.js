'use strict';
// The file an artifact message names, before anything is copied from it.
// Any line on cargo's standard output can name any path, so the file must
// be a regular file (never a pipe or a device), inside the host's target
// directory when the build ran in a container, and of the kind its crate
// type is (a cdylib is a shared library, not the metadata `cargo check`
// writes in its place).
const fs = require('fs');
const path = require('path');
const { BuildError, osText, EXIT_NOT_BUILT } = require('./errors');
const { kindOf } = require('./destination');

// What the file of each crate type is; other types are taken as they come.
const KINDS = {
  cdylib: 'shared', dylib: 'shared', 'proc-macro': 'shared', bin: 'executable',
  staticlib: 'archive', rlib: 'archive', lib: 'archive',
};
const WANTED = { shared: 'a shared library', executable: 'a program', archive: 'a static archive' };
const FOUND = { shared: 'a shared library', executable: 'a program', object: 'an object file' };

// Opened without following a last symbolic link and without waiting on a
// pipe that someone put in the file's place.
const OPEN_FLAGS = fs.constants.O_RDONLY | (fs.constants.O_NOFOLLOW || 0) | (fs.constants.O_NONBLOCK || 0);

// A path with its links resolved, in one call to the system's realpath
// rather than a look at each of its components, where the two agree.
// Windows keeps Node.js's own (the system's forms of a path there, drive
// letters and all, differ from what Node.js makes of it).
const realPath = process.platform === 'win32' ? fs.realpathSync : fs.realpathSync.native;

class SourceRefused extends BuildError {
  constructor(message) {
    super('VELMOOR_SOURCE_REFUSED', message, { exitCode: EXIT_NOT_BUILT });
  }
}

function isInside(file, folder) {
  return file === folder || file.startsWith(folder.endsWith(path.sep) ? folder : folder + path.sep);
}

// Where `file` really is and what stands there, or a refusal. `within` is
// the real path of the folder the file must lie in, or null.
function locate(file, within) {
  let real;
  try {
    real = realPath(file);
  } catch (err) {
    throw new BuildError('VELMOOR_COPY_FAILED', `cannot read ${file}: ${osText(err)}`);
  }
  if (within !== null && !isInside(real, within)) {
    throw new SourceRefused(`refused to copy ${file}: it ${real === file ? 'lies' : `leads to ${real}, which lies`} ` +
      `outside the target directory ${within}`);
  }
  const stats = fs.statSync(real);
  if (stats.isDirectory()) {
    throw new BuildError('VELMOOR_COPY_FAILED', `cannot read ${file}: EISDIR: illegal operation on a directory`);
  }
  if (!stats.isFile()) throw new SourceRefused(`refused to copy ${file}: it is ${kindOf(stats)}, not a regular file`);
  return { file, real, stats };
}

function readHead(real, length) {
  const fd = fs.openSync(real, OPEN_FLAGS);
  try {
    const head = Buffer.alloc(length);
    return head.subarray(0, fs.readSync(fd, head, 0, length, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// What the file is, in words, when it is not `wanted`; null when it is.
function misfit(real, wanted, headers) {
  const head = readHead(real, 16);
  const magic = head.toString('latin1', 0, 8);
  if (magic === '!<arch>\n' || magic === '!<thin>\n') return wanted === 'archive' ? null : 'a static archive';
  const binary = require('./binary');
  try {
    const { kind } = binary.readBinary(real, { cache: headers });
    if (kind === wanted) return null;
    if (FOUND[kind] !== undefined) return FOUND[kind];
  } catch (err) {
    if (!(err instanceof binary.BinaryFormatError)) throw err;
  }
  if (magic.startsWith('rust\0\0\0')) return "the crate's metadata";
  if (/^\s*<(!doctype html|html)/i.test(head.toString('latin1'))) return 'documentation';
  if (head.length === 0) return 'an empty file';
  return 'a file of another kind';
}

// Checks the file reported for a crate type. Resolves to the file's place
// when it may be used; throws a SourceRefused or a copy error when it may
// not; returns { misfit } when it is not that crate type's kind of file.
// `verdicts` keeps what the headers said, per file and version of it, and
// `headers` the headers themselves (readBinary's cache), for the checks
// made before the copy. `vouched(place)`, when given, says whether an
// earlier check of this very file stands for reading it again.
function examineSource(file, type, within, verdicts, headers, vouched) {
  const place = locate(file, within);
  const wanted = KINDS[type];
  if (wanted === undefined || (vouched !== undefined && vouched(place))) return place;
  const { dev, ino, size, mtimeMs } = place.stats;
  const key = `${dev}:${ino}:${size}:${mtimeMs}:${wanted}`;
  if (!verdicts.has(key)) {
    try {
      verdicts.set(key, misfit(place.real, wanted, headers));
    } catch (err) {
      throw new BuildError('VELMOOR_COPY_FAILED', `cannot read ${file}: ${osText(err)}`);
    }
  }
  const found = verdicts.get(key);
  return found === null ? place : { misfit: `${found}, not ${WANTED[wanted]}` };
}

// Opens a place that examineSource accepted, as a file handle for reading,
// and makes sure it is still the file that was examined.
async function openExamined(place) {
  const handle = await fs.promises.open(place.real, OPEN_FLAGS);
  try {
    const now = await handle.stat();
    if (!now.isFile() || now.dev !== place.stats.dev || now.ino !== place.stats.ino) {
      throw new SourceRefused(`refused to copy ${place.file}: it was replaced after it was checked`);
    }
  } catch (err) {
    await handle.close();
    throw err;
  }
  return handle;
}

module.exports = { examineSource, openExamined, SourceRefused, isInside, realPath };
