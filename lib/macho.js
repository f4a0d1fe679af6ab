'use strict';
// The Mach-O reader (macOS libraries and programs, universal files
// included), loaded only for a file that starts as one.
const { View, checkCount, unique, hex, MAX_NAMES, MAX_NAME } = require('./binary');

const MACHO_CPUS = {
  7: 'ia32', 0x01000007: 'x64', 12: 'arm', 0x0100000c: 'arm64', 0x0200000c: 'arm64_32', 18: 'ppc',
  0x01000012: 'ppc64',
};
const MH_OBJECT = 1;
const MH_EXECUTE = 2;
const MH_DYLIB = 6;
const MH_BUNDLE = 8;
const LC_SYMTAB = 0x2;
const LC_DYSYMTAB = 0xb;
const LC_LOAD_DYLIB = 0xc;
const LC_LOAD_WEAK_DYLIB = 0x80000018;
const LC_REEXPORT_DYLIB = 0x8000001f;
const LC_LAZY_LOAD_DYLIB = 0x20;
const LC_LOAD_UPWARD_DYLIB = 0x80000023;
const LC_DYLD_INFO = 0x22;
const LC_DYLD_INFO_ONLY = 0x80000022;
const LC_DYLD_EXPORTS_TRIE = 0x80000033;
const LC_VERSION_MIN_MACOSX = 0x24;
const LC_BUILD_VERSION = 0x32;
const PLATFORM_MACOS = 1;
const DYLIB_COMMANDS = new Set([LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
  LC_LOAD_UPWARD_DYLIB]);

const machoCpu = (cpu) => MACHO_CPUS[cpu] || `macho-cpu-${hex(cpu)}`;
const unprefixed = (name) => (name.startsWith('_') ? name.slice(1) : name);

function machoVersion(v) {
  const patch = v & 0xff;
  return `${v >>> 16}.${(v >> 8) & 0xff}${patch ? `.${patch}` : ''}`;
}

// The export trie: each node may end a name and has edges, each a piece of
// a name and the offset of the node it leads to. Offsets can point
// anywhere, back up included, so every node is visited at most once and the
// work spent on names is bounded by the trie's size.
function readExportTrie(source, trie) {
  const names = [];
  const seen = new Set();
  const stack = [[0, '']];
  let budget = Math.max(1 << 20, 64 * trie.length);
  const uleb = (state) => {
    let value = 0;
    let scale = 1;
    for (;;) {
      const byte = trie.u8(state.at++);
      value += (byte & 0x7f) * scale;
      if (!(byte & 0x80)) break;
      scale *= 128;
      if (scale > 2 ** 49) throw source.fail('has an export trie with a number too large');
    }
    return value;
  };
  while (stack.length > 0) {
    const [node, prefix] = stack.pop();
    if (seen.has(node)) throw source.fail('has an export trie that runs in a loop');
    seen.add(node);
    const state = { at: node };
    const terminal = uleb(state);
    if (terminal > 0) {
      if (names.length >= MAX_NAMES) throw source.fail(`exports more than ${MAX_NAMES} names`);
      names.push(unprefixed(prefix));
    }
    state.at += terminal;
    const children = trie.u8(state.at++);
    for (let i = 0; i < children; i++) {
      const end = trie.buf.indexOf(0, state.at);
      if (end < 0) throw source.fail('has an export trie with an edge that is not terminated');
      const edge = trie.buf.toString('utf8', state.at, end);
      state.at = end + 1;
      const child = uleb(state);
      budget -= prefix.length + edge.length;
      if (budget < 0 || prefix.length + edge.length > MAX_NAME) {
        throw source.fail('has an export trie with names longer than its size allows');
      }
      stack.push([child, prefix + edge]);
    }
  }
  return names;
}

function readMachoSlice(source, base, limit, what) {
  const hv = source.read(base, Math.min(32, limit), what);
  if (hv.length < 28) throw source.fail(`${what} is truncated (${hv.length} bytes)`);
  const magic = hv.readUInt32LE(0);
  const little = magic === 0xfeedface || magic === 0xfeedfacf;
  if (!little && magic !== 0xcefaedfe && magic !== 0xcffaedfe) {
    throw source.fail(`${what} is not a Mach-O file (magic ${hex(hv.readUInt32BE(0))})`);
  }
  const bits = magic === 0xfeedfacf || magic === 0xcffaedfe ? 64 : 32;
  const h = new View(source, hv, little, what);
  const machine = machoCpu(h.u32(4));
  const filetype = h.u32(12);
  const ncmds = h.u32(16);
  const sizeofcmds = h.u32(20);
  const headerSize = bits === 64 ? 32 : 28;
  if (headerSize + sizeofcmds > limit) {
    throw source.fail(`has Mach-O load commands (${sizeofcmds} bytes) that run past the end of the file`);
  }
  const cmds = new View(source, source.read(base + headerSize, sizeofcmds, 'Mach-O load commands'), little,
    'Mach-O load commands');

  const needed = [];
  let symtab = null;
  let dysymtab = null;
  let trie = null;
  let minOs = null;
  let platform = 'darwin';
  let at = 0;
  for (let i = 0; i < ncmds; i++) {
    const cmd = cmds.u32(at);
    const size = cmds.u32(at + 4);
    if (size < 8 || at + size > cmds.length) {
      throw source.fail(`has a Mach-O load command of ${size} bytes at offset ${at} of ${cmds.length}`);
    }
    const c = new View(source, cmds.buf.subarray(at, at + size), little, 'Mach-O load command');
    if (DYLIB_COMMANDS.has(cmd)) {
      needed.push(c.string(c.u32(8), 'a library name'));
    } else if (cmd === LC_SYMTAB) {
      symtab = { symoff: c.u32(8), nsyms: c.u32(12), stroff: c.u32(16), strsize: c.u32(20) };
    } else if (cmd === LC_DYSYMTAB) {
      dysymtab = { iext: c.u32(16), next: c.u32(20), iundef: c.u32(24), nundef: c.u32(28) };
    } else if (cmd === LC_DYLD_INFO || cmd === LC_DYLD_INFO_ONLY) {
      if (c.u32(44) > 0) trie = { offset: c.u32(40), size: c.u32(44) };
    } else if (cmd === LC_DYLD_EXPORTS_TRIE) {
      if (c.u32(12) > 0) trie = { offset: c.u32(8), size: c.u32(12) };
    } else if (cmd === LC_BUILD_VERSION) {
      if (c.u32(8) !== PLATFORM_MACOS) platform = null;
      minOs = machoVersion(c.u32(12));
    } else if (cmd === LC_VERSION_MIN_MACOSX) {
      minOs = machoVersion(c.u32(8));
    }
    at += size;
  }

  const region = (offset, length, name) => {
    if (offset + length > limit) throw source.fail(`has its ${name} past the end of its Mach-O image`);
    return new View(source, source.read(base + offset, length, name), little, name);
  };
  let exports = trie ? readExportTrie(source, region(trie.offset, trie.size, 'Mach-O export trie')) : null;
  const imports = [];
  if (symtab && symtab.nsyms > 0) {
    checkCount(source, symtab.nsyms, 'the Mach-O symbol table');
    const size = bits === 64 ? 16 : 12;
    // Only the external and undefined runs of the table are read when the
    // dynamic symbol table says where they are.
    const runs = dysymtab
      ? [[dysymtab.iext, dysymtab.next], [dysymtab.iundef, dysymtab.nundef]]
      : [[0, symtab.nsyms]];
    const picked = [];
    for (const [first, count] of runs) {
      if (count === 0) continue;
      if (first + count > symtab.nsyms) throw source.fail('has a dynamic symbol range outside its symbol table');
      const syms = region(symtab.symoff + first * size, count * size, 'Mach-O symbol table');
      for (let i = 0; i < count; i++) {
        const type = syms.u8(i * size + 4);
        const value = syms.word(i * size + 8, bits);
        picked.push({ strx: syms.u32(i * size), type, value });
      }
    }
    const wanted = picked.filter((s) => !(s.type & 0xe0) && (s.type & 0x01));
    if (wanted.length > 0) {
      let lo = Infinity;
      let hi = 0;
      for (const s of wanted) {
        if (s.strx >= symtab.strsize) throw source.fail('has a symbol name outside its string table');
        lo = Math.min(lo, s.strx);
        hi = Math.max(hi, s.strx);
      }
      const end = Math.min(symtab.strsize, hi + MAX_NAME + 1);
      const strs = region(symtab.stroff + lo, end - lo, 'Mach-O string table');
      const own = [];
      for (const s of wanted) {
        const name = unprefixed(strs.string(s.strx - lo, 'a symbol name'));
        const kind = s.type & 0x0e;
        if (kind === 0 && s.value === 0) imports.push(name);
        else if (kind !== 0 && !(s.type & 0x10)) own.push(name);
      }
      if (!exports) exports = own;
    }
  }

  let kind = 'other';
  if (filetype === MH_DYLIB || filetype === MH_BUNDLE) kind = 'shared';
  else if (filetype === MH_EXECUTE) kind = 'executable';
  else if (filetype === MH_OBJECT) kind = 'object';
  return {
    format: 'macho',
    bits,
    machine,
    kind,
    platform,
    abi: '',
    libc: null,
    glibc: null,
    exports: unique(exports || []),
    imports: unique(imports),
    needed,
    minOs,
  };
}

// A universal file holds one image per architecture: the one for `arch`
// (or for this machine, or the first) is read, and all are listed.
function readFat(source, head, arch) {
  const is64 = head.readUInt32BE(0) === 0xcafebabf;
  const v = new View(source, head, false, 'Mach-O universal header');
  const count = v.u32(4);
  const size = is64 ? 32 : 20;
  const table = new View(source, source.read(8, count * size, 'Mach-O universal architecture table'), false,
    'Mach-O universal architecture table');
  const slices = [];
  for (let i = 0; i < count; i++) {
    const at = i * size;
    slices.push({
      machine: machoCpu(table.u32(at)),
      offset: is64 ? table.u64(at + 8) : table.u32(at + 8),
      size: is64 ? table.u64(at + 16) : table.u32(at + 12),
    });
  }
  if (slices.length === 0) throw source.fail('is a Mach-O universal file with no architectures');
  const pick = slices.find((s) => s.machine === arch) || slices.find((s) => s.machine === process.arch) || slices[0];
  if (pick.offset + pick.size > source.size) {
    throw source.fail(`has its ${pick.machine} image past the end of the file`);
  }
  const info = readMachoSlice(source, pick.offset, pick.size, `Mach-O ${pick.machine} image`);
  info.arches = slices.map((s) => s.machine);
  return info;
}

module.exports = { readMachoSlice, readFat };
