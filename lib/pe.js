'use strict';
// The PE reader (Windows DLLs and programs), loaded only for a file that
// starts as one.
const { View, checkCount, unique, hex, MAX_NAMES } = require('./binary');

const PE_MACHINES = { 0x14c: 'ia32', 0x8664: 'x64', 0xaa64: 'arm64', 0x1c0: 'arm', 0x1c4: 'arm' };
const IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
const IMAGE_FILE_DLL = 0x2000;

// Which C runtime a Windows file was built against. vcruntime, msvcp and the
// numbered msvcr DLLs come with Microsoft's compiler alone; the system's
// msvcrt.dll and the GCC runtime DLLs with MinGW. A file that imports
// neither (a static CRT, or the UCRT alone, which MinGW can use too) is told
// by its linker version: GNU ld writes its own, 2.x, Microsoft's linker and
// lld-link 6 and up.
function windowsAbi(needed, linkerMajor) {
  const dlls = needed.map((n) => n.toLowerCase());
  if (dlls.some((n) => /^(vcruntime\d+|msvcp\d+|msvcr\d+)(_\w+)?\.dll$/.test(n))) return 'msvc';
  if (dlls.some((n) => n === 'msvcrt.dll' || /^lib(gcc_s|winpthread|stdc\+\+)[-\w]*\.dll$/.test(n))) return 'gnu';
  return linkerMajor < 6 ? 'gnu' : 'msvc';
}

function readPe(source, head) {
  const mz = new View(source, head, true, 'DOS header');
  const lfanew = mz.u32(0x3c);
  const coff = new View(source, source.read(lfanew, 24, 'PE header'), true, 'PE header');
  if (coff.u32(0) !== 0x00004550) throw source.fail('is an MZ file without a PE header (an old DOS program?)');
  const machineNumber = coff.u16(4);
  const nsections = coff.u16(6);
  const optSize = coff.u16(20);
  const characteristics = coff.u16(22);
  const opt = new View(source, source.read(lfanew + 24, optSize, 'PE optional header'), true, 'PE optional header');
  const magic = opt.u16(0);
  if (magic !== 0x10b && magic !== 0x20b) throw source.fail(`has a PE optional header of unknown kind (${hex(magic)})`);
  const bits = magic === 0x20b ? 64 : 32;
  const linkerMajor = opt.u8(2);
  const headersSize = opt.u32(60);
  const dirStart = bits === 64 ? 112 : 96;
  const ndirs = Math.min(opt.u32(dirStart - 4), 16, Math.max(0, Math.floor((optSize - dirStart) / 8)));
  const directory = (i) => (i < ndirs ? { rva: opt.u32(dirStart + 8 * i), size: opt.u32(dirStart + 8 * i + 4) } : null);

  const sv = new View(source, source.read(lfanew + 24 + optSize, nsections * 40, 'PE section table'), true,
    'PE section table');
  const sections = [];
  for (let i = 0; i < nsections; i++) {
    sections.push({ va: sv.u32(i * 40 + 12), vsize: sv.u32(i * 40 + 8), rawSize: sv.u32(i * 40 + 16),
      raw: sv.u32(i * 40 + 20) });
  }
  const offsetOf = (rva, what) => {
    for (const s of sections) {
      const span = Math.min(s.rawSize, s.vsize || s.rawSize);
      if (rva >= s.va && rva < s.va + span) return s.raw + (rva - s.va);
    }
    if (rva < headersSize && rva < source.size) return rva;
    throw source.fail(`${what} (address ${hex(rva)}) lies in no section of the file`);
  };
  const regionAt = (rva, length, what) => new View(source, source.read(offsetOf(rva, what), length, what), true, what);
  const nameAt = (rva, what) => source.stringAt(offsetOf(rva, what), what);

  const exports = [];
  const exp = directory(0);
  if (exp && exp.rva !== 0) {
    const dir = regionAt(exp.rva, 40, 'PE export directory');
    const count = checkCount(source, dir.u32(24), 'the PE export name table');
    if (count > 0) {
      const names = regionAt(dir.u32(32), count * 4, 'PE export name table');
      for (let i = 0; i < count; i++) exports.push(nameAt(names.u32(i * 4), 'an export name'));
    }
  }

  // Imports: each descriptor names a DLL and a table of what is taken from
  // it, by name or by number, both ending in a zero entry. The delay-loaded
  // DLLs are needed as much as the others.
  const needed = [];
  const imports = [];
  const ptr = bits / 8;
  let total = 0;
  const thunks = (rva, dll) => {
    if (rva === 0) return;
    const start = offsetOf(rva, 'a PE import name table');
    for (let at = start; ; at += ptr) {
      if (++total > MAX_NAMES) throw source.fail(`imports more than ${MAX_NAMES} names`);
      const entry = new View(source, source.bytes(at, ptr, 'PE import name table'), true, 'PE import name table');
      const lo = entry.u32(0);
      const hi = bits === 64 ? entry.u32(4) : 0;
      if (lo === 0 && hi === 0) break;
      const byOrdinal = bits === 64 ? hi >= 0x80000000 : lo >= 0x80000000;
      imports.push(byOrdinal ? `${dll}#${lo & 0xffff}` : nameAt((lo & 0x7fffffff) + 2, 'an import name'));
    }
  };
  const descriptors = (index, size, nameOffset, tableOffset, what) => {
    const dir = directory(index);
    if (!dir || dir.rva === 0) return;
    const start = offsetOf(dir.rva, what);
    for (let at = start; ; at += size) {
      if (needed.length >= MAX_NAMES) throw source.fail(`${what} has more than ${MAX_NAMES} entries`);
      const d = new View(source, source.bytes(at, size, what), true, what);
      const nameRva = d.u32(nameOffset);
      if (nameRva === 0) break;
      const dll = nameAt(nameRva, 'an imported DLL name');
      needed.push(dll);
      thunks(d.u32(tableOffset) || d.u32(16), dll);
    }
  };
  descriptors(1, 20, 12, 0, 'PE import directory');
  descriptors(13, 32, 4, 16, 'PE delay import directory');

  let kind = 'other';
  if (characteristics & IMAGE_FILE_DLL) kind = 'shared';
  else if (characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) kind = 'executable';
  return {
    format: 'pe',
    bits,
    machine: PE_MACHINES[machineNumber] || `pe-machine-${hex(machineNumber)}`,
    kind,
    platform: 'win32',
    abi: windowsAbi(needed, linkerMajor),
    libc: null,
    glibc: null,
    exports: unique(exports),
    imports: unique(imports),
    needed,
    minOs: null,
  };
}

module.exports = { readPe };
