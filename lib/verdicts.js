'use strict';
// What the checks of a built file found, kept beside the file for the next
// build. A build with nothing to do meets the very file that the last one
// checked, since cargo leaves a fresh file as it is. The record written
// when that file passed stands for the checks as long as it names the same
// file, unchanged (device, inode, size, modification and change times: any
// write or replacement changes one of them), checked for the same things
// (the crate type, a DEST that is a .node or not, the glibc asked for, the
// target and the host) by the same velmoor. A record that says anything
// else is not used, and a folder that cannot be written to keeps none.
//
// A message on cargo's standard output can name any path, so records are
// kept only in the folders cargo builds into: a profile's folder, which
// holds cargo's .cargo-lock, or one of the folders inside it (deps/,
// examples/).
const fs = require('fs');
const path = require('path');

// Raised whenever what the checks look at, or what a record holds, changes.
const FORMAT = 1;

let version;
function velmoorVersion() {
  if (version === undefined) {
    try {
      version = require('../package.json').version;
    } catch {
      version = null;
    }
  }
  return version;
}

// The record of `real` (a real path) sits in its folder, hidden.
function recordOf(real) {
  return path.join(path.dirname(real), `.${path.basename(real)}.velmoor-checked`);
}

// Whether `real` lies in a folder cargo builds into.
function keepsRecords(real) {
  const folder = path.dirname(real);
  return [folder, path.dirname(folder)].some((dir) => fs.existsSync(path.join(dir, '.cargo-lock')));
}

// A record holds a line for each way the file was last checked (two DESTs
// of one file may ask for different checks), the newest last: the key of
// the check, a tab, and what the checks named the file.
const KEPT_CHECKS = 8;

// The key of a check of the file at `place` (examineSource's) for `inputs`:
// JSON, so it holds no tab and no line feed.
function verdictKey(place, inputs) {
  return `${identity(place)},${JSON.stringify(inputs)}]`;
}

// What every key of the file as it is now begins with.
function identity(place) {
  const { dev, ino, size, mtimeMs, ctimeMs } = place.stats;
  return JSON.stringify([FORMAT, velmoorVersion(), place.real, dev, ino, size, mtimeMs, ctimeMs]).slice(0, -1);
}

function recordLines(place) {
  try {
    return fs.readFileSync(recordOf(place.real), 'utf8').split('\n');
  } catch {
    return [];
  }
}

// The names the checks gave the file ({ platform, machine, abi }, or null
// for a file they do not read), when its record holds this very check;
// otherwise undefined.
function recall(place, key) {
  const line = recordLines(place).find((l) => l.startsWith(`${key}\t`));
  if (line === undefined) return undefined;
  let names;
  try {
    names = JSON.parse(line.slice(key.length + 1));
  } catch {
    return undefined;
  }
  if (names === null) return null;
  if (typeof names !== 'object' || Array.isArray(names) ||
      !['platform', 'machine', 'abi'].every((name) => names[name] === undefined || typeof names[name] === 'string')) {
    return undefined;
  }
  return { platform: names.platform, machine: names.machine, abi: names.abi };
}

// Adds a check the file passed to its record, which is written whole under
// a name of this process's and then renamed into place. The record keeps
// the checks of the file as it is now, the newest few.
function keepVerdict(place, key, info) {
  const file = recordOf(place.real);
  const temporary = `${file}.${process.pid}`;
  const names = info === null ? null : { platform: info.platform, machine: info.machine, abi: info.abi };
  const now = `${identity(place)},`;
  const others = recordLines(place).filter((l) => l.startsWith(now) && !l.startsWith(`${key}\t`));
  const lines = [...others.slice(-(KEPT_CHECKS - 1)), `${key}\t${JSON.stringify(names)}`];
  try {
    fs.writeFileSync(temporary, `${lines.join('\n')}\n`, { flag: 'wx', mode: 0o644 });
    fs.renameSync(temporary, file);
  } catch {
    try {
      fs.unlinkSync(temporary);
    } catch {
      // not made
    }
  }
}

module.exports = { verdictKey, recall, keepVerdict, recordOf, keepsRecords };
