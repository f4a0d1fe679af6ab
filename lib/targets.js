'use strict';
// What a built file was built for, and DEST templates filled from the file
// itself: `{platform}`, `{arch}` and `{abi}` in Node.js's names.
const path = require('path');
const { BuildError, EXIT_NOT_BUILT } = require('./errors');

const PLACEHOLDERS = ['platform', 'arch', 'abi'];
const PLACEHOLDER = /\{([^{}/]*)\}/g;

// The placeholders DEST holds, in order, once each; a name in braces that is
// not one of them is a mistake, told in `words` (the option's name).
function placeholdersOf(dest, what) {
  const found = [];
  for (const [, name] of dest.matchAll(PLACEHOLDER)) {
    if (!PLACEHOLDERS.includes(name)) {
      throw new BuildError('VELMOOR_INVALID_OPTIONS', `${what} ${dest} holds {${name}}, which is not one of ` +
        `${PLACEHOLDERS.map((p) => `{${p}}`).join(', ')}`);
    }
    if (!found.includes(name)) found.push(name);
  }
  return found;
}

// The names a file fills the placeholders with.
function namesOf(info) {
  return { platform: info.platform, arch: info.machine, abi: info.abi };
}

function fillDest(dest, info, file) {
  return dest.replace(PLACEHOLDER, (_, name) => {
    const value = info === null ? null : namesOf(info)[name];
    if (typeof value !== 'string') {
      throw new BuildError('VELMOOR_COPY_FAILED', `cannot fill {${name}} of ${dest} for ${file}: ` +
        `${info === null ? 'it is not a file whose headers tell it' : `its ${name} is not known`}`);
    }
    return value;
  });
}

// Files of two different platforms bound for one DEST: the words that say
// so, with the DEST that would keep them apart.
function clash(request, dest, held, info) {
  const was = namesOf(held);
  const now = namesOf(info);
  const differ = PLACEHOLDERS.filter((name) => was[name] !== now[name]);
  const tag = differ.map((name) => `{${name}}`).join('-');
  const ext = path.extname(request.dest);
  const suggestion = request.dest.endsWith('/') ? `${request.dest}${tag}/`
    : `${request.dest.slice(0, request.dest.length - ext.length)}.${tag}${ext}`;
  const label = (n) => [n.platform, n.arch, n.abi].filter(Boolean).join('-');
  return new BuildError('VELMOOR_DEST_CONFLICT', `the ${request.type} of ${request.crate} for ${label(was)} and ` +
    `the one for ${label(now)} would both be copied to ${dest}: put ${differ.map((n) => `{${n}}`).join(', ')} ` +
    `in it, as in ${suggestion}`, { exitCode: EXIT_NOT_BUILT });
}

// The --target values among cargo's own arguments.
function cargoTargets(args) {
  const end = args.indexOf('--');
  const own = end === -1 ? args : args.slice(0, end);
  const targets = [];
  own.forEach((arg, i) => {
    if (arg === '--target' && i + 1 < own.length) targets.push(own[i + 1]);
    else if (arg.startsWith('--target=')) targets.push(arg.slice(9));
  });
  return targets;
}

// The target a file was built for: the triple whose folder cargo put it in
// (target/<triple>/<profile>/...), one of the `--target`s given when there
// are any; null for the host's own folder.
function builtFor(file, triples, targetOf) {
  const names = triples.map((t) => path.basename(t).replace(/\.json$/, ''));
  // The profile's folder and, at most, deps/, build/<unit>/ or examples/.
  const folders = file.split('/').slice(-6, -2).reverse();
  for (const folder of folders) {
    if (names.length > 0 ? names.includes(folder) : targetOf(folder) !== null) return folder;
  }
  return null;
}

module.exports = { placeholdersOf, fillDest, namesOf, clash, cargoTargets, builtFor, PLACEHOLDERS };
