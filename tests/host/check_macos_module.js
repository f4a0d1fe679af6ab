'use strict';
// The checks a macOS module passes before it ships, made here without a Mac
// (LLVM's tools read the file): a bundle for the right processor, built for
// a macOS no newer than the oldest that the supported Node.js lines run on,
// exporting the registration entry alone, and needing nothing at load time
// but the system's libraries, each symbol bound to the library it comes
// from (a symbol left to be looked up in the host would be a Node-API
// call made around the module's table). On arm64 macOS runs nothing
// unsigned: the ad-hoc signature must cover the file as it is.
//   node check_macos_module.js MODULE ARCH MINOS [OLD_NODE]
// ARCH is x64 or arm64. OLD_NODE is the official Node.js binary for the
// oldest macOS the module is for: a symbol it imports itself is there on
// that macOS, and so every symbol the module imports must be one of those or
// one of the few listed below.
const crypto = require('crypto');
const fs = require('fs');
const { execFileSync } = require('child_process');

// Imported by the module but not by the Node.js 16 binary for macOS x64,
// each with the macOS release that brought it, all older than 10.13.
const OLDER_THAN_10_13 = {
  _clock_gettime: '10.12', _strerror_r: '10.0',
  _posix_spawnp: '10.5', _posix_spawnattr_init: '10.5', _posix_spawnattr_destroy: '10.5',
  _posix_spawnattr_setflags: '10.5', _posix_spawnattr_setsigdefault: '10.5',
  _posix_spawnattr_setsigmask: '10.5', _posix_spawn_file_actions_init: '10.5',
  _posix_spawn_file_actions_destroy: '10.5', _posix_spawn_file_actions_adddup2: '10.5',
  _posix_spawn_file_actions_addopen: '10.5',
};
const UNWINDER = /^__Unwind_/;  // libunwind, in libSystem since 10.6
const SYSTEM_LIBRARIES = new Set(['/usr/lib/libSystem.B.dylib', '/usr/lib/libc++.1.dylib']);
const CPU = { x64: 'X86_64', arm64: 'ARM64' };

function tool(name, args) {
  return execFileSync(name, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
}

function versionAtMost(version, limit) {
  const [a, b] = [version, limit].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) < (b[i] || 0);
  }
  return true;
}

// Every page hash of the code directory against the file's own pages.
function signatureProblem(file, dataoff) {
  const superBlob = file.subarray(dataoff);
  if (superBlob.readUInt32BE(0) !== 0xfade0cc0) return 'the code signature is no signature blob';
  const count = superBlob.readUInt32BE(8);
  for (let i = 0; i < count; i++) {
    const offset = superBlob.readUInt32BE(12 + 8 * i + 4);
    const cd = superBlob.subarray(offset);
    if (cd.readUInt32BE(0) !== 0xfade0c02) continue;
    const hashOffset = cd.readUInt32BE(16);
    const codeSlots = cd.readUInt32BE(28);
    const codeLimit = cd.readUInt32BE(32);
    const hashSize = cd.readUInt8(36);
    const hashType = cd.readUInt8(37);
    const pageSize = 2 ** cd.readUInt8(39);
    if (hashType !== 2 || hashSize !== 32) return `the code signature uses hash type ${hashType}, not SHA-256`;
    if (codeLimit !== dataoff) return `the code signature covers ${codeLimit} bytes, not the ${dataoff} before it`;
    for (let slot = 0; slot < codeSlots; slot++) {
      const page = file.subarray(slot * pageSize, Math.min((slot + 1) * pageSize, codeLimit));
      const expected = cd.subarray(hashOffset + slot * hashSize, hashOffset + (slot + 1) * hashSize);
      if (!crypto.createHash('sha256').update(page).digest().equals(expected)) {
        return `page ${slot} does not match its hash in the code signature`;
      }
    }
    return codeSlots * pageSize >= codeLimit ? null : 'the code signature does not cover the whole file';
  }
  return 'the code signature has no code directory';
}

function check(module, arch, minOs, oldNode) {
  const problems = [];
  const headers = tool('llvm-objdump', ['--macho', '--private-headers', module]);
  const header = /^MH_MAGIC_64\s+(\S+)\s+\S+\s+\S+\s+(\S+)/m.exec(headers);
  if (!header) return [`${module} is not a 64-bit Mach-O file`];
  if (header[1] !== CPU[arch]) problems.push(`built for ${header[1]}, not ${CPU[arch]}`);
  if (header[2] !== 'BUNDLE') problems.push(`a ${header[2]}, not a BUNDLE`);
  const built = /^\s+(?:minos|version) (\d+\.\d+(?:\.\d+)?)$/m.exec(headers);
  if (!built) problems.push('no minimum macOS version');
  else if (!versionAtMost(built[1], minOs)) problems.push(`needs macOS ${built[1]}, newer than ${minOs}`);

  const exported = tool('llvm-nm', ['-gU', '--format=just-symbols', module]).split('\n').filter(Boolean);
  if (exported.join() !== '_napi_register_module_v1') {
    problems.push(`exports other than _napi_register_module_v1: ${exported.join(' ')}`);
  }

  const libraries = tool('llvm-objdump', ['--macho', '--dylibs-used', module]).split('\n').slice(1)
    .map((line) => line.trim().replace(/ \(compatibility.*$/, '')).filter(Boolean);
  for (const library of libraries) {
    if (!SYSTEM_LIBRARIES.has(library)) problems.push(`needs ${library}, which is not a system library`);
  }

  // Each bound symbol with the library it is bound to: "flat-namespace" is a
  // symbol that the host would have to provide.
  const binds = tool('llvm-objdump', ['--macho', '--bind', '--lazy-bind', '--weak-bind', module]);
  const imported = new Set();
  for (const line of binds.split('\n')) {
    const row = /^__\S+\s+__\S+\s+0x[0-9A-F]+\s+(?:\S+\s+-?\d+\s+)?(\S+)\s+(\S+)$/.exec(line);
    if (!row) continue;
    const [, library, symbol] = row;
    if (library === 'flat-namespace' || library === 'dynamic-lookup') {
      problems.push(/^_(napi|node_api)_/.test(symbol)
        ? `${symbol} is left for the host to resolve: a Node-API call around the module's table`
        : `${symbol} is looked up in the host, not in a system library`);
    } else if (symbol !== 'dyld_stub_binder') {
      imported.add(symbol);
    }
  }

  if (oldNode) {
    const known = new Set(tool('llvm-nm', ['-u', '--format=just-symbols', oldNode]).split('\n'));
    for (const symbol of imported) {
      if (!known.has(symbol) && !(symbol in OLDER_THAN_10_13) && !UNWINDER.test(symbol)) {
        problems.push(`${symbol} may not be there on macOS ${minOs}: the Node.js built for it does not use it`);
      }
    }
  }

  if (arch === 'arm64') {
    const signature = /cmd LC_CODE_SIGNATURE\n\s+cmdsize \d+\n\s+dataoff (\d+)/.exec(headers);
    const problem = signature ? signatureProblem(fs.readFileSync(module), Number(signature[1])) : 'not signed';
    if (problem) problems.push(`${problem} (arm64 macOS loads no such file)`);
  }
  return problems;
}

if (require.main === module) {
  const [file, arch, minOs, oldNode] = process.argv.slice(2);
  if (!file || !CPU[arch] || !/^\d+\.\d+$/.test(minOs || '')) {
    console.error('usage: node check_macos_module.js MODULE x64|arm64 MINOS [OLD_NODE]');
    process.exit(2);
  }
  const problems = check(file, arch, minOs, oldNode);
  if (problems.length > 0) {
    for (const problem of problems) console.log(`${file}: ${problem}`);
    process.exit(1);
  }
  console.log(`ok: a ${arch} bundle for macOS ${minOs} and later, one exported symbol, ` +
    `nothing but the system's libraries${oldNode ? ', every import there on that macOS' : ''}`);
}

module.exports = { check };
