'use strict';
// What a DEST names before anything is copied to it: a file to replace or
// create, or a folder to copy into, and the DESTs that can never take a
// copy. Checked before the build runs, so nothing is built for nothing.
const fs = require('fs');
const path = require('path');
const { BuildError, osText } = require('./errors');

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

// Two requests whose copies would land on one file race: the copy that ends
// last wins. Gives the words for the first such pair, or null. A folder
// DEST keeps each file's own name, and a DEST with placeholders is filled
// per file, so neither is judged here.
function sharedDestination(artifacts) {
  if (artifacts.length < 2) return null;
  const seen = new Map();
  for (const a of artifacts) {
    if (a.dest === null || a.dest.endsWith('/') || a.dest.includes('{')) continue;
    const file = path.resolve(a.dest);
    const stats = lstatOrNull(file);
    if (stats !== null && stats.isDirectory()) continue;
    const other = seen.get(file);
    if (other !== undefined) {
      return `the ${other.type} of ${other.crate} and the ${a.type} of ${a.crate} would both be copied to ` +
        `${a.dest}, and whichever copy ends last would win; give each its own destination`;
    }
    seen.set(file, a);
  }
  return null;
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

module.exports = { checkDestination, sharedDestination, resolveTarget, kindOf, CopyError };
