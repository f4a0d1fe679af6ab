'use strict';
// Which compiler artifacts a request takes. A request names a crate; an
// artifact answers to the name of the target cargo built and to the name of
// its package, "-" and "_" being the same character in both.

function normalizeName(name) {
  return name.includes('-') ? name.split('-').join('_') : name;
}

// The package's name in a package_id, in either form cargo writes:
//   hello-velmoor 0.1.0 (path+file:///src/hello-velmoor)
//   registry+https://github.com/rust-lang/crates.io-index#serde@1.0.219
//   path+file:///src/hello-velmoor#0.1.0   (the name is the path's last segment)
// null for anything else.
function packageName(id) {
  if (typeof id !== 'string') return null;
  const space = id.indexOf(' ');
  if (space !== -1) return space > 0 ? id.slice(0, space) : null;
  const hash = id.lastIndexOf('#');
  if (hash === -1) return null;
  const fragment = id.slice(hash + 1);
  const at = fragment.indexOf('@');
  if (at !== -1) return at > 0 ? fragment.slice(0, at) : null;
  if (fragment !== '' && !/^\d/.test(fragment)) return fragment;
  const source = id.slice(0, hash);
  const query = source.indexOf('?');
  const url = query === -1 ? source : source.slice(0, query);
  const name = url.slice(url.lastIndexOf('/') + 1);
  return name === '' || name.includes(':') ? null : name;
}

// A package answers by its name only through the targets it is known by:
// its library and its binaries, never its build script, examples, tests or
// benchmarks.
const PACKAGE_KINDS = new Set(['lib', 'rlib', 'dylib', 'cdylib', 'staticlib', 'proc-macro', 'bin']);

const BY_TARGET = 2;
const BY_PACKAGE = 1;

// How strongly an artifact answers a request: by its target's name, by its
// package's name, or (0) not at all.
function matchStrength(crate, targetName, pkg, kinds) {
  const wanted = normalizeName(crate);
  if (normalizeName(targetName) === wanted) return BY_TARGET;
  if (pkg !== null && normalizeName(pkg) === wanted && Array.isArray(kinds) &&
      kinds.some((kind) => PACKAGE_KINDS.has(kind))) {
    return BY_PACKAGE;
  }
  return 0;
}

// The crate types a request may name, and the nearest of them to a
// misspelt one (the fewest letters added, dropped, changed or swapped).
const CRATE_TYPES = ['bin', 'lib', 'rlib', 'dylib', 'cdylib', 'staticlib', 'proc-macro'];

function distance(a, b) {
  const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...new Array(b.length).fill(0)]);
  for (let j = 1; j <= b.length; j++) d[0][j] = j;
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) {
        d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.length][b.length];
}

// null for a known crate type, else the text that says what is wrong.
function crateTypeMistake(type) {
  if (CRATE_TYPES.includes(type)) return null;
  const folded = type.toLowerCase().split('_').join('-');
  let nearest = CRATE_TYPES[0];
  for (const known of CRATE_TYPES) if (distance(folded, known) < distance(folded, nearest)) nearest = known;
  return `unknown crate type ${type}; did you mean ${nearest}? The crate types are ${CRATE_TYPES.join(', ')}`;
}

module.exports = {
  normalizeName, packageName, matchStrength, crateTypeMistake, BY_TARGET, BY_PACKAGE, CRATE_TYPES,
};
