'use strict';
// Which prebuilt module fits the running Node.js: its platform and
// processor, and on Linux its C library. The C library is read from the
// program interpreter that the node executable names (musl's is
// ld-musl-ARCH.so.1): one small read, where a diagnostic report would take
// milliseconds of every start-up.
const fs = require('fs');
const path = require('path');

const SHIPPED = ['linux-x64', 'linux-arm64', 'linux-x64-musl', 'linux-arm64-musl',
  'darwin-x64', 'darwin-arm64', 'win32-x64'];

// What a prebuilt needs of the system, where the loader can name it.
const NEEDS = {
  'linux-x64': 'glibc 2.17 or newer', 'linux-arm64': 'glibc 2.17 or newer',
  'linux-x64-musl': 'musl', 'linux-arm64-musl': 'musl',
  'darwin-x64': 'macOS 10.13 or newer', 'darwin-arm64': 'macOS 11 or newer',
};

const PT_INTERP = 3;

// The program interpreter an ELF executable names, or null when the file
// names none (or is no ELF file at all).
function interpreterOf(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const read = (length, position) => {
      const buffer = Buffer.alloc(length);
      return buffer.subarray(0, fs.readSync(fd, buffer, 0, length, position));
    };
    const head = read(4096, 0);
    if (head.length < 64 || head.readUInt32BE(0) !== 0x7f454c46) return null;
    const wide = head[4] === 2;
    const little = head[5] === 1;
    const u16 = (b, at) => (little ? b.readUInt16LE(at) : b.readUInt16BE(at));
    const u32 = (b, at) => (little ? b.readUInt32LE(at) : b.readUInt32BE(at));
    const word = (b, at) => (wide ? Number(little ? b.readBigUInt64LE(at) : b.readBigUInt64BE(at)) : u32(b, at));
    const phoff = word(head, wide ? 32 : 28);
    const phentsize = u16(head, wide ? 54 : 42);
    const phnum = u16(head, wide ? 56 : 44);
    if (phentsize < (wide ? 56 : 32) || phnum === 0) return null;
    const table = phoff + phentsize * phnum <= head.length ? head.subarray(phoff) : read(phentsize * phnum, phoff);
    for (let i = 0; i < phnum && (i + 1) * phentsize <= table.length; i++) {
      const entry = table.subarray(i * phentsize);
      if (u32(entry, 0) !== PT_INTERP) continue;
      const offset = word(entry, wide ? 8 : 4);
      const size = Math.min(word(entry, wide ? 32 : 16), 4096);
      const bytes = offset + size <= head.length ? head.subarray(offset, offset + size) : read(size, offset);
      const end = bytes.indexOf(0);
      return bytes.subarray(0, end < 0 ? bytes.length : end).toString('latin1');
    }
    return null;
  } finally {
    fs.closeSync(fd);
  }
}

// 'glibc' or 'musl' on Linux, '' elsewhere; told once per process.
let known = null;
function libc() {
  if (known === null) known = findLibc();
  return known;
}

function findLibc() {
  if (process.platform !== 'linux') return '';
  let interpreter = null;
  try {
    interpreter = interpreterOf(process.execPath);
  } catch {
    // unreadable: the report below answers instead
  }
  if (interpreter !== null) return /(^|\/)ld-musl-/.test(interpreter) ? 'musl' : 'glibc';
  // A node linked statically names no interpreter; its report says whether
  // glibc runs it.
  const report = process.report && typeof process.report.getReport === 'function' ? process.report.getReport() : null;
  return report && report.header && report.header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The name of the prebuilt for the running Node.js, e.g. linux-x64-musl.
function prebuiltName() {
  return `${process.platform}-${process.arch}${libc() === 'musl' ? '-musl' : ''}`;
}

// The native module file that index.js loads, from the package's folder:
// the one VELMOOR_ADDON names, else build/velmoor.node when a build from
// source made it, else the prebuilt for this system (which may be missing).
function moduleFile(root) {
  if (process.env.VELMOOR_ADDON) return { file: process.env.VELMOOR_ADDON, built: true };
  const built = path.join(root, 'build', 'velmoor.node');
  if (fs.existsSync(built)) return { file: built, built: true };
  return { file: path.join(root, 'prebuilds', prebuiltName(), 'velmoor.node'), built: false };
}

module.exports = { SHIPPED, NEEDS, interpreterOf, libc, prebuiltName, moduleFile };
