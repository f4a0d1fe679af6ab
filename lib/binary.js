'use strict';
// Reads what a built file says about itself in its own headers: ELF, PE or
// Mach-O, the machine and word size, whether it is a shared library or a
// program, the libraries it needs, the C library it links (ELF), the newest
// GLIBC_x.y symbol version it asks for, the symbols it exports and imports,
// and the oldest system it loads on (Mach-O).
//
// Only the headers and tables that answer this are read, each with one
// positioned read, never the whole file. Every offset, size and count comes
// from the file and is checked against the file before it is used, so a
// truncated or hostile file ends in a BinaryFormatError and nothing else:
// no other exception, no loop that does not end, no allocation larger than
// the file (and never larger than MAX_REGION at once).
//
// The ELF reader is here; those of PE and Mach-O (lib/pe.js, lib/macho.js)
// are loaded on a file that starts as one of them.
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

// ------------------------------------------------------------------ ELF

const ELF_MACHINES = {
  3: 'ia32', 8: 'mips', 20: 'ppc', 21: 'ppc64', 22: 's390', 40: 'arm', 62: 'x64', 183: 'arm64',
  243: 'riscv', 258: 'loong64',
};
const ET_REL = 1;
const ET_EXEC = 2;
const ET_DYN = 3;
const PT_LOAD = 1;
const PT_DYNAMIC = 2;
const PT_INTERP = 3;
const SHT_NOBITS = 8;
const SHT_DYNSYM = 11;
const SHT_STRTAB = 3;
const SHT_GNU_VERNEED = 0x6ffffffe;
const SHT_GNU_VERSYM = 0x6fffffff;
const DT_NEEDED = 1;
const DT_STRTAB = 5;
const DT_STRSZ = 10;
const DT_FLAGS_1 = 0x6ffffffb;
const DT_VERNEED = 0x6ffffffe;
const DT_VERNEEDNUM = 0x6fffffff;
const DF_1_PIE = 0x08000000;
const GLIBC_VERSION = /^GLIBC_(\d+\.\d+(?:\.\d+)?)$/;

function elfMachine(number, bits, little) {
  const name = ELF_MACHINES[number];
  if (name === 'mips') return little ? (bits === 64 ? 'mips64el' : 'mipsel') : (bits === 64 ? 'mips64' : 'mips');
  if (name === 'ppc64' && little) return 'ppc64';
  if (name === 's390') return bits === 64 ? 's390x' : 's390';
  if (name === 'riscv') return bits === 64 ? 'riscv64' : 'riscv32';
  return name || `elf-machine-${number}`;
}

// The C library, from the libraries a file needs and the loader it names:
// glibc is libc.so.6 with an ld-linux loader; musl's libc is libc.so (its
// soname; Alpine also installs it as libc.musl-<arch>.so.1) with an ld-musl
// loader. A file that links neither has none.
function libcOf(needed, interp, versions) {
  const base = (p) => p.slice(p.lastIndexOf('/') + 1);
  if (interp && /^ld-musl-/.test(base(interp))) return 'musl';
  if (needed.some((n) => n === 'libc.so' || /^libc\.musl-/.test(n) || /^ld-musl-/.test(n))) return 'musl';
  if (interp && /^ld-linux/.test(base(interp))) return 'glibc';
  if (needed.some((n) => n === 'libc.so.6' || /^ld-linux/.test(n))) return 'glibc';
  if (versions.size > 0) return 'glibc';
  return null;
}

function readElf(source, head) {
  const bits = head[4] === 1 ? 32 : head[4] === 2 ? 64 : 0;
  if (!bits) throw source.fail(`is an ELF file of an unknown class (${head[4]})`);
  if (head[5] !== 1 && head[5] !== 2) throw source.fail(`is an ELF file of an unknown byte order (${head[5]})`);
  const little = head[5] === 1;
  const w = bits / 8;
  const eh = new View(source, head, little, 'ELF header');
  const type = eh.u16(16);
  const machine = elfMachine(eh.u16(18), bits, little);
  const phoff = eh.word(bits === 64 ? 32 : 28, bits);
  const shoff = eh.word(bits === 64 ? 40 : 32, bits);
  const o = bits === 64 ? 54 : 42;
  const phentsize = eh.u16(o);
  let phnum = eh.u16(o + 2);
  const shentsize = eh.u16(o + 4);
  let shnum = eh.u16(o + 6);
  const osabi = head[7];

  // Sections (when the file keeps them): the dynamic symbols, their version
  // indexes and the versions they need.
  const shsize = bits === 64 ? 64 : 40;
  const types = [];
  let decode = null;
  if (shoff !== 0) {
    if (shentsize !== shsize) throw source.fail(`has ELF section headers of ${shentsize} bytes, not ${shsize}`);
    const section = (v, at) => ({
      type: v.u32(at + 4),
      offset: v.word(at + (bits === 64 ? 24 : 16), bits),
      size: v.word(at + (bits === 64 ? 32 : 20), bits),
      link: v.u32(at + (bits === 64 ? 40 : 24)),
      info: v.u32(at + (bits === 64 ? 44 : 28)),
      entsize: v.word(at + (bits === 64 ? 56 : 36), bits),
    });
    if (shnum === 0 || phnum === 0xffff) {
      // Extended numbering: the real counts are in the first section header.
      const first = section(new View(source, source.read(shoff, shsize, 'ELF section header'), little,
        'ELF section header'), 0);
      if (shnum === 0) shnum = first.size;
      if (phnum === 0xffff) phnum = first.info;
    }
    checkCount(source, shnum, 'the ELF section header table');
    const v = new View(source, source.read(shoff, shnum * shsize, 'ELF section header table'), little,
      'ELF section header table');
    // Only the few sections looked for are decoded; the rest are a type.
    for (let i = 0; i < shnum; i++) types.push(v.u32(i * shsize + 4));
    decode = (i) => section(v, i * shsize);
  }
  const decoded = new Map();
  const sectionOf = (i) => {
    if (!(i >= 0 && i < types.length)) return undefined;
    let s = decoded.get(i);
    if (!s) decoded.set(i, (s = decode(i)));
    return s;
  };
  const findSection = (type, test = () => true) => {
    for (let i = types.indexOf(type); i >= 0; i = types.indexOf(type, i + 1)) {
      if (test(sectionOf(i))) return sectionOf(i);
    }
    return undefined;
  };

  const phsize = bits === 64 ? 56 : 32;
  const segments = [];
  if (phoff !== 0 && phnum > 0) {
    if (phentsize !== phsize) throw source.fail(`has ELF program headers of ${phentsize} bytes, not ${phsize}`);
    checkCount(source, phnum, 'the ELF program header table');
    const v = new View(source, source.read(phoff, phnum * phsize, 'ELF program header table'), little,
      'ELF program header table');
    for (let i = 0; i < phnum; i++) {
      const at = i * phsize;
      segments.push(bits === 64
        ? { type: v.u32(at), offset: v.u64(at + 8), vaddr: v.u64(at + 16), filesz: v.u64(at + 32) }
        : { type: v.u32(at), offset: v.u32(at + 4), vaddr: v.u32(at + 8), filesz: v.u32(at + 16) });
    }
  }

  let interp = null;
  const interpSegment = segments.find((s) => s.type === PT_INTERP);
  if (interpSegment) {
    const buf = source.read(interpSegment.offset, Math.min(interpSegment.filesz, MAX_NAME), 'ELF interpreter name');
    const end = buf.indexOf(0);
    interp = buf.toString('utf8', 0, end < 0 ? buf.length : end);
  }

  const sectionAt = (index, type, what) => {
    const s = sectionOf(index);
    if (!s || s.type !== type) throw source.fail(`${what} links to section ${index}, which is not its table`);
    return s;
  };
  const tables = new Map();
  const contents = (s, what) => {
    let v = tables.get(s);
    if (!v) {
      v = new View(source, s.type === SHT_NOBITS ? Buffer.alloc(0) : source.read(s.offset, s.size, what), little, what);
      tables.set(s, v);
    }
    return v;
  };

  // The dynamic section, as the loader sees it: through the program headers,
  // its strings found by address.
  const needed = [];
  let flags1 = 0;
  let verneedAt = null;
  let verneedNum = 0;
  const dynamic = segments.find((s) => s.type === PT_DYNAMIC);
  let dynstr = null;
  const fileOffset = (addr, what) => {
    const load = segments.find((s) => s.type === PT_LOAD && addr >= s.vaddr && addr < s.vaddr + s.filesz);
    if (!load) throw source.fail(`${what} (address ${hex(addr)}) lies in no loaded segment`);
    return load.offset + (addr - load.vaddr);
  };
  if (dynamic) {
    const dsize = 2 * w;
    const v = new View(source, source.read(dynamic.offset, dynamic.filesz, 'ELF dynamic section'), little,
      'ELF dynamic section');
    const entries = checkCount(source, Math.floor(v.length / dsize), 'the ELF dynamic section');
    let strtab = null;
    let strsz = null;
    const neededAt = [];
    for (let i = 0; i < entries; i++) {
      const tag = v.word(i * dsize, bits);
      const val = v.word(i * dsize + w, bits);
      if (tag === 0) break;
      if (tag === DT_NEEDED) neededAt.push(val);
      else if (tag === DT_STRTAB) strtab = val;
      else if (tag === DT_STRSZ) strsz = val;
      else if (tag === DT_FLAGS_1) flags1 = val;
      else if (tag === DT_VERNEED) verneedAt = val;
      else if (tag === DT_VERNEEDNUM) verneedNum = val;
    }
    if (neededAt.length > 0 || verneedAt !== null) {
      if (strtab === null || strsz === null) throw source.fail('has a dynamic section without a string table');
      const at = fileOffset(strtab, 'the dynamic string table');
      // The same table as the section the symbols link to, read once.
      const same = findSection(SHT_STRTAB, (s) => s.offset === at && s.size === strsz);
      dynstr = same ? contents(same, 'ELF string table')
        : new View(source, source.read(at, strsz, 'ELF dynamic string table'), little, 'ELF dynamic string table');
      for (const at of neededAt) needed.push(dynstr.string(at, 'a needed library name'));
    }
  }

  // The versions needed, by the index the symbols use: GLIBC_x.y only.
  const versions = new Map();
  const verneedSection = findSection(SHT_GNU_VERNEED);
  let verneed = null;
  let verstr = null;
  let verCount = 0;
  if (verneedSection) {
    verneed = contents(verneedSection, 'ELF version needs');
    verstr = contents(sectionAt(verneedSection.link, SHT_STRTAB, 'the ELF version needs'), 'ELF string table');
    verCount = verneedSection.info || Math.floor(verneed.length / 16);
  } else if (verneedAt !== null && dynstr) {
    const at = fileOffset(verneedAt, 'the version needs');
    verneed = new View(source, source.read(at, Math.min(source.size - at, 1 << 16),
      'ELF version needs'), little, 'ELF version needs');
    verstr = dynstr;
    verCount = verneedNum;
  }
  if (verneed) {
    // Each step goes forward by a non-zero amount inside the table and the
    // number of steps is bounded by the table's size, so this ends.
    const limit = Math.floor(verneed.length / 16);
    let at = 0;
    let steps = 0;
    for (let i = 0; i < verCount; i++) {
      const count = verneed.u16(at + 2);
      let aux = at + verneed.u32(at + 8);
      for (let j = 0; j < count; j++) {
        if (++steps > limit) throw source.fail('has a version needs table that runs in a loop');
        const other = verneed.u16(aux + 6);
        const m = GLIBC_VERSION.exec(verstr.string(verneed.u32(aux + 8), 'a version name'));
        if (m) versions.set(other & 0x7fff, m[1]);
        const next = verneed.u32(aux + 12);
        if (next === 0) break;
        aux += next;
      }
      const next = verneed.u32(at + 12);
      if (next === 0) break;
      if (++steps > limit) throw source.fail('has a version needs table that runs in a loop');
      at += next;
    }
  }

  const exports = [];
  const imports = [];
  const glibcSymbols = {};
  for (const version of versions.values()) glibcSymbols[version] = [];
  const dynsym = findSection(SHT_DYNSYM);
  if (dynsym) {
    const size = bits === 64 ? 24 : 16;
    if (dynsym.entsize !== size && dynsym.entsize !== 0) {
      throw source.fail(`has dynamic symbols of ${dynsym.entsize} bytes, not ${size}`);
    }
    const syms = contents(dynsym, 'ELF dynamic symbol table');
    const strs = contents(sectionAt(dynsym.link, SHT_STRTAB, 'the ELF dynamic symbol table'), 'ELF string table');
    const versymSection = findSection(SHT_GNU_VERSYM);
    const versym = versymSection && versions.size > 0 ? contents(versymSection, 'ELF symbol versions') : null;
    const count = checkCount(source, Math.floor(syms.length / size), 'the ELF dynamic symbol table');
    // Every field read here lies inside the table (count is its size over
    // the entry size), so the loop reads the buffer directly.
    const b = syms.buf;
    const [infoAt, otherAt, shndxAt] = bits === 64 ? [4, 5, 6] : [12, 13, 14];
    // The fields are put together from bytes here rather than through the
    // Buffer methods: a fresh process runs this loop before the engine has
    // compiled them, and a call per field is most of its cost then.
    for (let i = 1; i < count; i++) {
      const at = i * size;
      const name = little
        ? (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 0x1000000
        : b[at] * 0x1000000 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);
      const info = b[at + infoAt];
      const other = b[at + otherAt];
      const shndx = little ? b[at + shndxAt] | (b[at + shndxAt + 1] << 8) : (b[at + shndxAt] << 8) | b[at + shndxAt + 1];
      const bind = info >> 4;
      if (name === 0 || !(bind === 1 || bind === 2 || bind === 10)) continue;
      if (shndx === 0) {
        const symbol = strs.string(name, 'a symbol name');
        imports.push(symbol);
        if (versym && 2 * i + 2 <= versym.length) {
          const vb = versym.buf;
          const index = little ? vb[2 * i] | (vb[2 * i + 1] << 8) : (vb[2 * i] << 8) | vb[2 * i + 1];
          const version = versions.get(index & 0x7fff);
          if (version) glibcSymbols[version].push(symbol);
        }
      } else if (shndx !== 0xfff1) {
        // Absolute symbols are the names of defined versions, not code or data.
        const visibility = other & 3;
        if (visibility === 0 || visibility === 3) exports.push(strs.string(name, 'a symbol name'));
      }
    }
  }

  let kind = 'other';
  if (type === ET_REL) kind = 'object';
  else if (type === ET_EXEC) kind = 'executable';
  else if (type === ET_DYN) kind = interp || (flags1 & DF_1_PIE) ? 'executable' : 'shared';

  const libc = libcOf(needed, interp, versions);
  let newest = null;
  for (const version of versions.values()) {
    if (newest === null || compareVersions(version, newest) > 0) newest = version;
    glibcSymbols[version] = unique(glibcSymbols[version]).sort();
  }
  return {
    format: 'elf',
    bits,
    machine,
    kind,
    platform: osabi === 0 || osabi === 3 ? 'linux' : null,
    abi: libc === 'glibc' ? 'gnu' : libc === 'musl' ? 'musl' : '',
    libc,
    glibc: { newest, symbols: glibcSymbols },
    exports: unique(exports),
    imports: unique(imports),
    needed,
    minOs: null,
    interpreter: interp,
  };
}

// ------------------------------------------------------------------ entry

function describe(head) {
  if (head.length >= 8 && head.toString('latin1', 0, 8) === '!<arch>\n') {
    return 'is an ar archive (a static library or an rlib), not a loadable file';
  }
  const text = head.toString('latin1', 0, Math.min(head.length, 16));
  if (/^[\x20-\x7e\t\r\n]+$/.test(text)) {
    return `is not an ELF, PE or Mach-O file (it starts with the text ${JSON.stringify(text)})`;
  }
  return `is not an ELF, PE or Mach-O file (it starts with the bytes ${head.subarray(0, 8).toString('hex')})`;
}

// readBinary(file, { arch }) -> { format, bits, machine, kind, platform, abi,
// libc, glibc: { newest, symbols }, exports, imports, needed, minOs, arches }
// in Node.js's names (machine 'x64', platform 'linux', ...). `exports` and
// `imports` are symbol names in the file's order (Mach-O's leading
// underscore taken off; a PE import by number is 'DLL#n'); `needed` the
// libraries loaded with it; `glibc` is null outside ELF; `arches` lists
// every image of a universal Mach-O file, of which `options.arch` picks the
// one described (this machine's, else the first, by default). ELF results
// also carry `interpreter`.
//
// `options.cache`, a Map a caller keeps, holds what was read per file and
// version of it (device, inode, size and times, from the descriptor the
// headers are read through), so that the checks a run makes on one file
// read its headers once: a file read again gives the same result object,
// or the same fault told under the name it is read by now.
// Opened without waiting on a pipe (or a device) that stands at the path:
// it is refused once it is seen not to be a regular file.
const OPEN_FLAGS = fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0);

function readBinary(file, options = {}) {
  const name = String(file);
  const { arch, cache } = options;
  let fd;
  try {
    fd = fs.openSync(file, OPEN_FLAGS);
  } catch (err) {
    throw new BinaryFormatError(name, `cannot be read: ${String(err.message).split(', ')[0]}`, err);
  }
  try {
    let stats;
    try {
      stats = fs.fstatSync(fd);
    } catch (err) {
      throw new BinaryFormatError(name, `cannot be read: ${String(err.message).split(', ')[0]}`, err);
    }
    if (stats.isDirectory()) throw new BinaryFormatError(name, 'is a folder, not a file');
    if (!stats.isFile()) throw new BinaryFormatError(name, 'is not a regular file');
    if (cache === undefined) return readOpen(name, fd, stats.size, arch);
    const key = `${stats.dev}:${stats.ino}:${stats.size}:${stats.mtimeMs}:${stats.ctimeMs}`;
    const known = cache.get(key);
    // The image a universal file is read for depends on the machine asked
    // for; a file of one image is the same whatever is asked.
    if (known !== undefined && (known.arch === arch || (known.info !== undefined && known.info.arches.length <= 1))) {
      if (known.info !== undefined) return known.info;
      throw new BinaryFormatError(name, known.what, known.cause);
    }
    try {
      const info = readOpen(name, fd, stats.size, arch);
      cache.set(key, { arch, info });
      return info;
    } catch (err) {
      if (err instanceof BinaryFormatError) {
        cache.set(key, { arch, what: err.message.slice(err.file.length + 2), cause: err.cause });
      }
      throw err;
    }
  } finally {
    fs.closeSync(fd);
  }
}

function readOpen(name, fd, size, arch) {
  const source = new Source(name, fd, size);
  if (size === 0) throw source.fail('is empty');
  const head = source.readHead(Math.min(FIRST_READ, size));
  const info = readHead(source, head, arch);
  if (!info.arches) info.arches = [info.machine];
  return info;
}

function readHead(source, head, arch) {
  if (head.length >= 4) {
    if (head[0] === 0x7f && head[1] === 0x45 && head[2] === 0x4c && head[3] === 0x46) {
      if (head.length < 16) throw source.fail(`is a truncated ELF file (${head.length} bytes)`);
      return readElf(source, head);
    }
    const be = head.readUInt32BE(0);
    if (be === 0xcafebabe || be === 0xcafebabf) {
      // Java class files share this magic; their second word is a version,
      // never a small count of architectures.
      if (head.length >= 8 && head.readUInt32BE(4) > 0 && head.readUInt32BE(4) < 64) {
        return require('./macho').readFat(source, head, arch);
      }
    }
    const le = head.readUInt32LE(0);
    if (le === 0xfeedface || le === 0xfeedfacf || be === 0xfeedface || be === 0xfeedfacf) {
      return require('./macho').readMachoSlice(source, 0, source.size, 'Mach-O header');
    }
  }
  if (head.length >= 2 && head[0] === 0x4d && head[1] === 0x5a) {
    if (head.length < 0x40) throw source.fail(`is a truncated MZ file (${head.length} bytes)`);
    return require('./pe').readPe(source, head);
  }
  throw source.fail(describe(head));
}

// ------------------------------------------------------------------ targets

const TRIPLE_ARCHES = [
  [/^x86_64h?$/, 'x64'], [/^i[3-6]86$/, 'ia32'], [/^(aarch64|arm64)(_be)?$/, 'arm64'],
  [/^(arm|armv\d.*|thumbv\d.*)$/, 'arm'], [/^riscv64/, 'riscv64'], [/^powerpc64(le)?$/, 'ppc64'],
  [/^powerpc$/, 'ppc'], [/^s390x$/, 's390x'], [/^loongarch64$/, 'loong64'], [/^mips64el$/, 'mips64el'],
  [/^mipsel$/, 'mipsel'], [/^mips$/, 'mips'], [/^mips64$/, 'mips64'],
];

// A Rust target triple in Node.js's names, or null for one that Node.js has
// no name for. cargo-zigbuild's glibc suffix (`x86_64-unknown-linux-gnu.2.17`)
// is part of the triple it accepts and is ignored here.
function targetOf(triple) {
  // A triple has a dash; the folder names asked about mostly have none.
  if (typeof triple !== 'string' || !triple.includes('-')) return null;
  const parts = triple.trim().replace(/\.\d+(\.\d+)*$/, '').split('-');
  if (parts.length < 2) return null;
  const rest = parts.slice(1);
  // Most words that are asked about are folder names, not triples: the
  // system is looked for before the machine.
  if (!rest.includes('linux') && !rest.includes('darwin') && !rest.includes('windows') &&
      !(rest[0] === 'apple' && rest[1] === 'macosx')) {
    return null;
  }
  const entry = TRIPLE_ARCHES.find(([re]) => re.test(parts[0]));
  if (!entry) return null;
  const env = rest[rest.length - 1];
  if (rest.includes('linux') && !rest.some((p) => p.startsWith('android'))) {
    if (/^musl/.test(env)) return { platform: 'linux', arch: entry[1], abi: 'musl' };
    if (/^gnu/.test(env)) return { platform: 'linux', arch: entry[1], abi: 'gnu' };
    return null;
  }
  if (rest.includes('darwin') || (rest[0] === 'apple' && rest[1] === 'macosx')) {
    return { platform: 'darwin', arch: entry[1], abi: '' };
  }
  if (rest.includes('windows')) {
    if (/^msvc/.test(env)) return { platform: 'win32', arch: entry[1], abi: 'msvc' };
    if (/^gnu/.test(env)) return { platform: 'win32', arch: entry[1], abi: 'gnu' };
  }
  return null;
}

// The running Node.js in Node.js's names; its C library is the one the
// loader chooses prebuilt modules by (the program interpreter its
// executable names).
let host = null;
function hostTarget() {
  if (!host) {
    let abi = '';
    if (process.platform === 'win32') abi = 'msvc';
    else if (process.platform === 'linux') abi = require('./prebuilt').libc() === 'musl' ? 'musl' : 'gnu';
    host = { platform: process.platform, arch: process.arch, abi };
  }
  return { ...host };
}

module.exports = {
  readBinary, BinaryFormatError, targetOf, hostTarget, compareVersions,
  // For the readers of PE and Mach-O files.
  View, checkCount, unique, hex, MAX_NAMES, MAX_NAME,
};
