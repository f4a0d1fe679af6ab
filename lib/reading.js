'use strict';
// What the readers of ELF, PE and Mach-O files share: the file read by
// position, fixed-width fields checked against what holds them, and the
// error every fault of a file ends in.
//
// Every offset, size and count comes from the file and is checked against
// the file before it is used, so a truncated or hostile file ends in a
// BinaryFormatError and nothing else: no other exception, no loop that does
// not end, no allocation larger than the file (and never larger than
// MAX_REGION at once).
const fs = require('fs');

const MAX_REGION = 64 << 20; // the largest table read in one piece
const MAX_NAMES = 1 << 20; // the most symbols, libraries or commands taken from one table
const MAX_NAME = 4096; // the longest symbol or library name
// The start of the file read first: enough for every header and, in most
// shared libraries, the dynamic symbols, their names and versions, which
// are then taken from it; more is read only on demand.
const FIRST_READ = 64 << 10;
const PAGE = 16 << 10; // strings reached by offset are read a window at a time
const MAX_PAGES = 256;

class BinaryFormatError extends Error {
  constructor(file, what, cause) {
    super(`${file}: ${what}`);
    this.name = 'BinaryFormatError';
    this.code = 'VELMOOR_BINARY_FORMAT';
    this.file = file;
    if (cause) this.cause = cause;
  }
}

const NON_ASCII = /[^\x00-\x7f]/;
const hex = (n) => `0x${n.toString(16)}`;

// ------------------------------------------------------------------ the file

// An open file read by position. Every read names what it is for, so that a
// region that does not fit says which table is broken.
class Source {
  constructor(file, fd, size) {
    this.file = file;
    this.fd = fd;
    this.size = size;
    this.pages = new Map();
    this.head = undefined;
  }

  // The first bytes of the file, read once; later reads inside them are
  // served from them.
  readHead(length) {
    this.head = this.read(0, length, 'header');
    return this.head;
  }

  fail(what) {
    return new BinaryFormatError(this.file, what);
  }

  read(offset, length, what) {
    if (!Number.isSafeInteger(offset) || !Number.isSafeInteger(length) || offset < 0 || length < 0 ||
        offset + length > this.size) {
      throw this.fail(`${what} (${length} bytes at offset ${offset}) lies past the end of the file ` +
        `(${this.size} bytes)`);
    }
    if (length > MAX_REGION) throw this.fail(`${what} is ${length} bytes, more than a loadable file holds`);
    if (this.head !== undefined && offset + length <= this.head.length) {
      return this.head.subarray(offset, offset + length);
    }
    const buf = Buffer.allocUnsafe(length);
    let done = 0;
    while (done < length) {
      let n;
      try {
        n = fs.readSync(this.fd, buf, done, length - done, offset + done);
      } catch (err) {
        throw new BinaryFormatError(this.file, `cannot be read: ${String(err.message).split(', ')[0]}`, err);
      }
      if (n === 0) throw this.fail(`ends while its ${what} is read (the file shrank)`);
      done += n;
    }
    return buf;
  }

  // A window of the file around `offset`, kept for the next string nearby.
  page(index) {
    let buf = this.pages.get(index);
    if (!buf) {
      if (this.pages.size >= MAX_PAGES) this.pages.clear();
      const start = index * PAGE;
      buf = this.read(start, Math.min(PAGE, this.size - start), 'string');
      this.pages.set(index, buf);
    }
    return buf;
  }

  // A few bytes at a file offset, from the window that holds them.
  bytes(offset, length, what) {
    const index = Math.floor(offset / PAGE);
    if (Number.isSafeInteger(offset) && offset >= 0 && offset + length <= this.size &&
        Math.floor((offset + length - 1) / PAGE) === index) {
      const from = offset - index * PAGE;
      return this.page(index).subarray(from, from + length);
    }
    return this.read(offset, length, what);
  }

  // A NUL-terminated name at a file offset, at most MAX_NAME bytes long.
  stringAt(offset, what) {
    if (!Number.isSafeInteger(offset) || offset < 0 || offset >= this.size) {
      throw this.fail(`${what} lies past the end of the file (offset ${offset}, file size ${this.size})`);
    }
    const parts = [];
    let length = 0;
    for (let at = offset; ;) {
      if (at >= this.size) throw this.fail(`${what} at offset ${offset} is not terminated`);
      const buf = this.page(Math.floor(at / PAGE));
      const from = at % PAGE;
      const end = buf.indexOf(0, from);
      const stop = end < 0 ? buf.length : end;
      length += stop - from;
      if (length > MAX_NAME) throw this.fail(`${what} at offset ${offset} is longer than ${MAX_NAME} bytes`);
      parts.push(buf.subarray(from, stop));
      if (end >= 0) break;
      at += stop - from;
    }
    return (parts.length === 1 ? parts[0] : Buffer.concat(parts)).toString('utf8');
  }
}

// Fixed-width fields of a buffer in one byte order; a field outside the
// buffer is a fault of the file, reported with what was being read.
class View {
  constructor(source, buf, little, what) {
    this.source = source;
    this.buf = buf;
    this.little = little;
    this.what = what;
  }

  get length() {
    return this.buf.length;
  }

  need(offset, width) {
    if (!(offset >= 0 && offset + width <= this.buf.length)) {
      throw this.source.fail(`${this.what} is truncated (${this.buf.length} bytes, a field at ${offset} ` +
        `needs ${width})`);
    }
  }

  u8(offset) {
    this.need(offset, 1);
    return this.buf[offset];
  }

  u16(offset) {
    this.need(offset, 2);
    return this.little ? this.buf.readUInt16LE(offset) : this.buf.readUInt16BE(offset);
  }

  u32(offset) {
    this.need(offset, 4);
    return this.little ? this.buf.readUInt32LE(offset) : this.buf.readUInt32BE(offset);
  }

  // Past 2^53 the value is not exact, but it is then far past any file's end
  // and every use of it fails the bounds check, which is all that matters.
  u64(offset) {
    this.need(offset, 8);
    const hi = this.little ? this.buf.readUInt32LE(offset + 4) : this.buf.readUInt32BE(offset);
    const lo = this.little ? this.buf.readUInt32LE(offset) : this.buf.readUInt32BE(offset + 4);
    return hi * 0x100000000 + lo;
  }

  word(offset, bits) {
    return bits === 64 ? this.u64(offset) : this.u32(offset);
  }

  // A NUL-terminated name inside this buffer (a string table). The table is
  // decoded once, a byte to a character, and each name is a slice of that;
  // the rare name with bytes past ASCII is decoded again as UTF-8.
  string(offset, what) {
    if (!(offset >= 0 && offset < this.buf.length)) {
      throw this.source.fail(`${what} points outside its string table (offset ${offset}, ` +
        `table size ${this.buf.length})`);
    }
    if (this.text === undefined) {
      this.text = this.buf.toString('latin1');
      this.ascii = !NON_ASCII.test(this.text);
    }
    const end = this.text.indexOf('\0', offset);
    if (end < 0) throw this.source.fail(`${what} at offset ${offset} of its string table is not terminated`);
    if (end - offset > MAX_NAME) throw this.source.fail(`${what} is longer than ${MAX_NAME} bytes`);
    const name = this.text.slice(offset, end);
    return this.ascii || !NON_ASCII.test(name) ? name : this.buf.toString('utf8', offset, end);
  }
}

function checkCount(source, count, what) {
  if (count > MAX_NAMES) throw source.fail(`${what} has ${count} entries, more than a loadable file holds`);
  return count;
}

function compareVersions(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

const unique = (names) => [...new Set(names)];

module.exports = {
  BinaryFormatError, Source, View, checkCount, compareVersions, unique, hex, MAX_NAMES, MAX_NAME, FIRST_READ,
};
