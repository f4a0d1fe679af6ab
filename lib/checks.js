'use strict';
// What a built file must be before it replaces its destination: made for the
// machine the build was for, a Node.js addon when the destination is a
// `.node` file, and asking for no newer glibc than the one it must load on.
// Each refusal names the file and what it lacks, so that a broken package
// is stopped where it is built instead of at a user's `require`.
const { readBinary, BinaryFormatError, targetOf, hostTarget, compareVersions } = require('./binary');
const { BuildError, CheckError } = require('./errors');

// Crate types whose files are archives for the Rust compiler or a C
// linker, never loaded: only a `.node` destination makes them wrong.
const ARCHIVE_TYPES = new Set(['rlib', 'lib', 'staticlib']);
const ADDON_ENTRY = /^node_register_module_v\d+$/;
const SHOWN = 8;

const KIND_TEXT = { executable: 'a program', object: 'an object file', other: 'neither a library nor a program' };

// The cargo target of a Linux glibc build for a machine, for the advice
// about pinning a glibc version.
const GNU_TRIPLES = {
  x64: 'x86_64-unknown-linux-gnu', arm64: 'aarch64-unknown-linux-gnu', ia32: 'i686-unknown-linux-gnu',
  arm: 'armv7-unknown-linux-gnueabihf', ppc64: 'powerpc64le-unknown-linux-gnu', s390x: 's390x-unknown-linux-gnu',
  riscv64: 'riscv64gc-unknown-linux-gnu',
};

function list(names) {
  if (names.length === 0) return 'nothing';
  const shown = names.slice(0, SHOWN).join(', ');
  return names.length > SHOWN ? `${shown} and ${names.length - SHOWN} more` : shown;
}

const nameOf = (platform, arch) => `${platform || 'an unknown platform'}-${arch}`;

function checkMachine(file, info, want, target) {
  const what = target ? `the target ${target}` : 'this machine';
  if (info.platform !== want.platform || info.machine !== want.arch) {
    throw new CheckError(`${file} is built for ${nameOf(info.platform, info.machine)}, but the build is for ` +
      `${what} (${nameOf(want.platform, want.arch)})`);
  }
  if (want.abi === 'musl' && info.libc === 'glibc') {
    throw new CheckError(`${file} links glibc, but the build is for ${what}, which has musl: ` +
      'it would not load there');
  }
}

function checkAddon(file, info) {
  if (info.kind !== 'shared') {
    throw new CheckError(`${file} is not a Node.js addon: it is ${KIND_TEXT[info.kind]}, not a shared library`);
  }
  // The usual entry is looked for first, by plain comparison, so that a
  // file of thousands of exports is not matched name by name against the
  // older entry's pattern.
  if (!info.exports.includes('napi_register_module_v1') && !info.exports.some((name) => ADDON_ENTRY.test(name))) {
    throw new CheckError(`${file} is not a Node.js addon: it does not export napi_register_module_v1 ` +
      `(nor a node_register_module_v... entry); it exports ${list(info.exports)}`);
  }
}

function checkGlibc(file, info, glibc, target) {
  if (info.libc !== 'glibc' || !info.glibc.newest || compareVersions(info.glibc.newest, glibc) <= 0) return;
  const newer = Object.keys(info.glibc.symbols)
    .filter((v) => compareVersions(v, glibc) > 0)
    .sort((a, b) => compareVersions(b, a));
  const [newest, ...others] = newer;
  const symbols = info.glibc.symbols[newest];
  const older = others.slice(0, 3).map((v) => `GLIBC_${v} (${list(info.glibc.symbols[v])})`);
  if (others.length > 3) older.push(`${others.length - 3} older`);
  const also = older.length > 0 ? `; also newer than ${glibc}: ${older.join(', ')}` : '';
  const base = target ? target.replace(/\.\d+(\.\d+)*$/, '') : GNU_TRIPLES[info.machine];
  const pinned = base ? `, e.g. cargo zigbuild --target ${base}.${glibc}` : '';
  const which = symbols.length > 0 ? `: ${list(symbols)} ${symbols.length === 1 ? 'needs' : 'need'} it` : '';
  throw new CheckError(`${file} needs GLIBC_${newest}, newer than the glibc ${glibc} it must load on` +
    `${which}${also}. ` +
    `Build it against glibc ${glibc} or older: in an older build image (a distribution with glibc ${glibc}), ` +
    `or with a cargo target that pins the glibc version where the toolchain offers one${pinned}`,
  { glibc: { newest, symbols } });
}

// Whether a file copied to `dest` must be a Node.js addon.
function isAddon(dest) {
  return typeof dest === 'string' && dest.toLowerCase().endsWith('.node');
}

// checkArtifact(file, { dest, crateType, glibc, target, headers }) -> the file's
// headers as readBinary gives them, or null when nothing about the file can
// be checked (an archive copied as such, a target Node.js has no name for);
// throws a CheckError (code VELMOOR_CHECK_FAILED, exit status 1) naming the
// file and what is wrong with it. `headers` is readBinary's cache, shared
// with the other checks of a run.
function checkArtifact(file, options = {}) {
  const { dest = null, crateType = null, glibc = null, target = null, headers } = options;
  if (glibc !== null && !(typeof glibc === 'string' && /^\d+\.\d+$/.test(glibc))) {
    throw new BuildError('VELMOOR_INVALID_OPTIONS', `glibc must be a version such as 2.17, not ${JSON.stringify(glibc)}`);
  }
  const addon = isAddon(dest);
  // A procedural macro runs inside the compiler, on the machine that builds.
  const want = crateType === 'proc-macro' || !target ? hostTarget() : targetOf(target);
  if (!addon && (ARCHIVE_TYPES.has(crateType) || !want)) return null;

  let info;
  try {
    info = readBinary(file, { arch: want ? want.arch : undefined, cache: headers });
  } catch (err) {
    if (!(err instanceof BinaryFormatError)) throw err;
    const what = err.message.slice(err.file.length + 2);
    throw new CheckError(`cannot check ${file}: ${/^(is|ends|has|imports|exports|cannot) /.test(what) ? 'it ' : ''}${what}`,
      { cause: err });
  }
  if (want) checkMachine(file, info, want, crateType === 'proc-macro' ? null : target);
  if (addon) checkAddon(file, info);
  if (glibc !== null) checkGlibc(file, info, glibc, crateType === 'proc-macro' ? null : target);
  return info;
}

// The checks run for the first time when cargo reports a file, and the build
// waits on them then. Run once before, while the command starts up, on a
// file of the same kind that is always at hand (this package's own native
// module, a shared library of this system), they take a fraction of that
// time when it counts. What they find here is dropped.
function rehearseChecks(glibc = null) {
  try {
    const { file } = require('./prebuilt').moduleFile(require('path').join(__dirname, '..'));
    require('./source').examineSource(file, 'cdylib', null, new Map(), new Map());
    checkArtifact(file, { dest: 'index.node', crateType: 'cdylib', glibc, headers: new Map() });
  } catch {
    // nothing the build needs
  }
}

module.exports = { checkArtifact, rehearseChecks, isAddon };
