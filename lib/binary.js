'use strict';
// A stand-in for the header reader: ELF files only, and only the fields the
// crate-type check reads (format, bits, kind). The full reader replaces it.
const fs = require('fs');

class BinaryFormatError extends Error {}

function readBinary(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const head = Buffer.alloc(64);
    const n = fs.readSync(fd, head, 0, 64, 0);
    if (n < 52 || head.readUInt32BE(0) !== 0x7f454c46) throw new BinaryFormatError(`${file}: not an ELF file`);
    const bits = head[4] === 2 ? 64 : 32;
    const le = head[5] === 1;
    const u16 = (b, o) => (le ? b.readUInt16LE(o) : b.readUInt16BE(o));
    const u32 = (b, o) => (le ? b.readUInt32LE(o) : b.readUInt32BE(o));
    const type = u16(head, 16);
    const phoff = bits === 64 ? Number(le ? head.readBigUInt64LE(32) : head.readBigUInt64BE(32)) : u32(head, 28);
    const phentsize = u16(head, bits === 64 ? 54 : 42);
    const phnum = u16(head, bits === 64 ? 56 : 44);
    let interp = false;
    const ph = Buffer.alloc(phentsize);
    for (let i = 0; i < phnum && phentsize >= 4; i++) {
      if (fs.readSync(fd, ph, 0, phentsize, phoff + i * phentsize) < phentsize) break;
      if (u32(ph, 0) === 3) interp = true;
    }
    const kind = type === 3 ? (interp ? 'executable' : 'shared') : type === 2 ? 'executable'
      : type === 1 ? 'object' : 'other';
    return { format: 'elf', bits, kind };
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { readBinary, BinaryFormatError };
