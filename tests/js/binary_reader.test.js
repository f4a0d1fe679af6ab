'use strict';
// The header reader over real built files of every format it knows, and over
// the same files broken the ways a bad build or a hostile download breaks
// them: each must come back as a BinaryFormatError naming the file, never
// another exception or a wrong answer.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { readBinary, BinaryFormatError, targetOf, hostTarget } = require('../../lib/binary');
const { unpackBinaries } = require('./binary_fixtures');
const { addonPath } = require('./helpers');

let work;
let bin;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-binary-'));
  bin = unpackBinaries(work);
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

const NAPI = ['helper_export', 'napi_register_module_v1'];

describe('reading built files', () => {
  const cases = [
    ['elf-x64-glibc.so', { format: 'elf', bits: 64, machine: 'x64', kind: 'shared', platform: 'linux', abi: 'gnu',
      libc: 'glibc', exports: ['napi_register_module_v1', 'weak_export'], needed: ['libc.so.6'],
      glibc: { newest: '2.34', symbols: { '2.2.5': ['__cxa_finalize'], '2.14': ['memcpy'], '2.33': ['stat'],
        '2.34': ['dlopen'] } } }],
    ['elf-x64-musl.so', { kind: 'shared', abi: 'musl', libc: 'musl', needed: ['libc.so'],
      glibc: { newest: null, symbols: {} } }],
    ['elf-x64-plain.so', { kind: 'shared', libc: null, abi: '', exports: ['only_c_function'] }],
    ['elf-x64-legacy.node', { kind: 'shared', exports: ['node_register_module_v115'] }],
    ['elf-x64-pie', { kind: 'executable', libc: 'glibc', interpreter: '/lib64/ld-linux-x86-64.so.2',
      glibc: { newest: '2.34', symbols: { '2.2.5': ['__cxa_finalize', 'puts'], '2.34': ['__libc_start_main'] } } }],
    ['elf-x64.o', { kind: 'object', exports: [], needed: [] }],
    ['elf-i686-linux-gnu.so', { bits: 32, machine: 'ia32', kind: 'shared', exports: NAPI, imports: ['puts', 'strchr'] }],
    ['elf-armv7-linux-gnueabihf.so', { bits: 32, machine: 'arm', exports: NAPI }],
    ['elf-aarch64-linux-gnu.so', { bits: 64, machine: 'arm64', exports: NAPI }],
    ['elf-powerpc64-linux-gnu.so', { bits: 64, machine: 'ppc64', exports: NAPI, imports: ['puts', 'strchr'] }],
    ['elf-mips-linux-gnu.so', { bits: 32, machine: 'mips', exports: NAPI }],
    ['pe-x64-gnu.dll', { format: 'pe', bits: 64, machine: 'x64', kind: 'shared', platform: 'win32', abi: 'gnu',
      libc: null, glibc: null, exports: NAPI, needed: ['KERNEL32.dll', 'msvcrt.dll'] }],
    ['pe-x64-gnu.exe', { kind: 'executable', abi: 'gnu', exports: [] }],
    ['pe-x64-gnu-nocrt.dll', { kind: 'shared', abi: 'gnu', needed: [], exports: ['only_c_function'] }],
    ['pe-x64-msvc.dll', { bits: 64, machine: 'x64', abi: 'msvc', exports: NAPI, imports: ['puts', 'strchr'],
      needed: ['vcruntime140.dll', 'api-ms-win-crt-stdio-l1-1-0.dll'] }],
    ['pe-x64-msvc-nocrt.dll', { abi: 'msvc', needed: [], exports: ['only_c_function'] }],
    ['pe-ia32-msvc.dll', { bits: 32, machine: 'ia32', kind: 'shared', abi: 'msvc', exports: NAPI }],
    ['pe-arm64-msvc.dll', { bits: 64, machine: 'arm64', abi: 'msvc', exports: NAPI }],
    ['macho-arm64.dylib', { format: 'macho', bits: 64, machine: 'arm64', kind: 'shared', platform: 'darwin', abi: '',
      libc: null, glibc: null, minOs: '11.0', exports: NAPI, imports: ['dyld_stub_binder', 'puts', 'strchr'],
      arches: ['arm64'] }],
    ['macho-x64.node', { machine: 'x64', kind: 'shared', minOs: '10.13', exports: NAPI }],
    ['macho-x64-plain.dylib', { kind: 'shared', exports: ['only_c_function'], imports: [] }],
    ['macho-universal.node', { machine: 'x64', minOs: '10.13', arches: ['x64', 'arm64'] }],
  ];
  for (const [name, expected] of cases) {
    it(name, () => {
      const info = readBinary(bin[name], { arch: 'x64' });
      for (const [key, value] of Object.entries(expected)) {
        // Symbols come in the file's own order.
        const actual = key === 'exports' || key === 'imports' ? [...info[key]].sort() : info[key];
        assert.deepStrictEqual(actual, value, key);
      }
    });
  }

  it('reads the image of a universal file that is asked for', () => {
    const info = readBinary(bin['macho-universal.node'], { arch: 'arm64' });
    assert.deepStrictEqual([info.machine, info.minOs, info.arches], ['arm64', '11.0', ['x64', 'arm64']]);
  });

  it('reads the module this checkout built: one export, this machine, glibc', { skip: !fs.existsSync(addonPath) }, () => {
    const info = readBinary(addonPath);
    assert.deepStrictEqual([info.kind, info.machine, info.exports], ['shared', process.arch,
      ['napi_register_module_v1']]);
    if (hostTarget().abi === 'gnu') {
      assert.strictEqual(info.libc, 'glibc');
      assert.ok(info.glibc.newest && info.glibc.symbols[info.glibc.newest].length > 0);
    }
  });
});

// ------------------------------------------------------------------ corrupt files

const u64 = (buf, at) => Number(buf.readBigUInt64LE(at));
function elfSections(buf) {
  const shoff = u64(buf, 40);
  return Array.from({ length: buf.readUInt16LE(60) }, (_, i) => {
    const at = shoff + i * 64;
    return { at, type: buf.readUInt32LE(at + 4), offset: u64(buf, at + 24), size: u64(buf, at + 32) };
  });
}
function elfDynamic(buf, tag) {
  const dyn = elfSections(buf).find((s) => s.type === 6);
  for (let at = dyn.offset; at < dyn.offset + dyn.size; at += 16) if (u64(buf, at) === tag) return at + 8;
  throw new Error(`no dynamic tag ${tag}`);
}
function peOffset(buf, rva) {
  const pe = buf.readUInt32LE(0x3c);
  const sections = pe + 24 + buf.readUInt16LE(pe + 20);
  for (let i = 0; i < buf.readUInt16LE(pe + 6); i++) {
    const s = sections + 40 * i;
    const va = buf.readUInt32LE(s + 12);
    if (rva >= va && rva < va + buf.readUInt32LE(s + 16)) return buf.readUInt32LE(s + 20) + rva - va;
  }
  throw new Error(`no section holds ${rva}`);
}
const peDirectory = (buf, index) => peOffset(buf, buf.readUInt32LE(buf.readUInt32LE(0x3c) + 24 + 112 + 8 * index));
function machoCommand(buf, cmd, base = 0) {
  let at = base + 32;
  for (let i = 0; i < buf.readUInt32LE(base + 16); i++) {
    if (buf.readUInt32LE(at) === cmd) return at;
    at += buf.readUInt32LE(at + 4);
  }
  throw new Error(`no load command ${cmd}`);
}

describe('reading with a cache', () => {
  it('reads a file once per version of it, and tells a fault under the name it is read by', () => {
    const cache = new Map();
    const file = path.join(work, 'cached.so');
    fs.copyFileSync(bin['elf-x64-glibc.so'], file);
    const first = readBinary(file, { cache });
    assert.deepStrictEqual(first, readBinary(file));
    // Another name of the same file, another machine asked for: one image,
    // one answer.
    const link = path.join(work, 'cached-link.so');
    fs.symlinkSync(file, link);
    assert.strictEqual(readBinary(link, { cache, arch: 'arm64' }), first);
    // Rewritten, it is read again.
    fs.copyFileSync(bin['elf-x64-musl.so'], file);
    assert.strictEqual(readBinary(file, { cache }).libc, 'musl');
    fs.writeFileSync(file, 'not a binary at all');
    assert.throws(() => readBinary(file, { cache }), { name: 'BinaryFormatError', file });
    assert.throws(() => readBinary(link, { cache }), (err) => err instanceof BinaryFormatError && err.file === link &&
      err.message === `${link}: is not an ELF, PE or Mach-O file (it starts with the text "not a binary at ")`);
  });

  it('reads a universal file again for another image', () => {
    const cache = new Map();
    const file = bin['macho-universal.node'];
    const arm = readBinary(file, { cache, arch: 'arm64' });
    const x64 = readBinary(file, { cache, arch: 'x64' });
    assert.deepStrictEqual([arm.machine, x64.machine], ['arm64', 'x64']);
    assert.strictEqual(readBinary(file, { cache, arch: 'arm64' }).machine, 'arm64');
  });
});

describe('refusing broken files', () => {
  it('refuses a pipe at once, without waiting for a writer', { skip: process.platform === 'win32' }, () => {
    const fifo = path.join(work, 'pipe.so');
    require('child_process').execFileSync('mkfifo', [fifo]);
    assert.throws(() => readBinary(fifo), { name: 'BinaryFormatError', message: `${fifo}: is not a regular file` });
  });

  // [what, fixture, change (buffer -> buffer), the error's text after "FILE: "]
  const cases = [
    ['an empty file (an .rmeta cargo left empty)', null, () => Buffer.alloc(0), /^is empty$/],
    ['a web page saved under the addon\'s name', null, () => Buffer.from('<!DOCTYPE html>\n<html>'),
      /^is not an ELF, PE or Mach-O file \(it starts with the text "<!DOCTYPE html>\\n"\)$/],
    ['a static library', null, () => Buffer.from('!<arch>\n/               0'), /ar archive/],
    ['a wrong magic', 'elf-x64-glibc.so', (b) => { b[3] = 0x47; return b; }, /starts with the bytes 7f454c47/],
    ['an unknown ELF class', 'elf-x64-glibc.so', (b) => { b[4] = 3; return b; }, /unknown class/],
    ['an unknown byte order', 'elf-x64-glibc.so', (b) => { b[5] = 0; return b; }, /unknown byte order/],
    ['a section table past the end', 'elf-x64-glibc.so', (b) => { b.writeBigUInt64LE(0xffffffffffff0000n, 40); return b; },
      /^ELF section header table \(\d+ bytes at offset \d+\) lies past the end of the file/],
    ['a program header table past the end', 'elf-x64-glibc.so', (b) => { b.writeBigUInt64LE(1n << 40n, 32); return b; },
      /^ELF program header table .* lies past the end/],
    ['section headers of the wrong size', 'elf-x64-glibc.so', (b) => { b.writeUInt16LE(12, 58); return b; },
      /section headers of 12 bytes, not 64/],
    ['a huge extended section count', 'elf-x64-glibc.so', (b) => {
      b.writeUInt16LE(0, 60);
      b.writeBigUInt64LE(0xffffffffn, u64(b, 40) + 32);
      return b;
    }, /section header table has 4294967295 entries/],
    ['a symbol table larger than the file', 'elf-x64-glibc.so', (b) => {
      b.writeBigUInt64LE(1n << 40n, elfSections(b).find((s) => s.type === 11).at + 32);
      return b;
    }, /^ELF dynamic symbol table .* lies past the end/],
    ['a symbol table linked to no string table', 'elf-x64-glibc.so', (b) => {
      b.writeUInt32LE(0, elfSections(b).find((s) => s.type === 11).at + 40);
      return b;
    }, /links to section 0, which is not its table/],
    ['a needed library name out of range', 'elf-x64-glibc.so', (b) => {
      b.writeBigUInt64LE(0x7fffffffn, elfDynamic(b, 1));
      return b;
    }, /^a needed library name points outside its string table/],
    ['a string table cut inside a name', 'elf-x64-glibc.so', (b) => {
      b.writeBigUInt64LE(BigInt(u64(b, elfDynamic(b, 1)) + 3), elfDynamic(b, 10));
      return b;
    }, /^a needed library name at offset \d+ of its string table is not terminated/],
    ['a string table at no loaded address', 'elf-x64-glibc.so', (b) => {
      b.writeBigUInt64LE(1n << 44n, elfDynamic(b, 5));
      return b;
    }, /the dynamic string table \(address 0x100000000000\) lies in no loaded segment/],
    ['a symbol name out of range', 'elf-x64-glibc.so', (b) => {
      const dynsym = elfSections(b).find((s) => s.type === 11);
      b.writeUInt32LE(0xfffffff0, dynsym.offset + 24);
      return b;
    }, /^a symbol name points outside its string table/],
    ['a version entry pointing out of its table', 'elf-x64-glibc.so', (b) => {
      b.writeUInt32LE(0x7fffffff, elfSections(b).find((s) => s.type === 0x6ffffffe).offset + 8);
      return b;
    }, /^ELF version needs is truncated/],
    ['a PE header past the end', 'pe-x64-gnu.dll', (b) => { b.writeUInt32LE(0x7ffffff0, 0x3c); return b; },
      /^PE header .* lies past the end/],
    ['an MZ file without PE', 'pe-x64-gnu.dll', (b) => { b[b.readUInt32LE(0x3c)] = 0; return b; },
      /without a PE header/],
    ['an unknown optional header', 'pe-x64-gnu.dll', (b) => { b.writeUInt16LE(0x107, b.readUInt32LE(0x3c) + 24); return b; },
      /PE optional header of unknown kind \(0x107\)/],
    ['a huge export count', 'pe-x64-gnu.dll', (b) => { b.writeUInt32LE(0xffffffff, peDirectory(b, 0) + 24); return b; },
      /PE export name table has 4294967295 entries/],
    ['an export name out of range', 'pe-x64-gnu.dll', (b) => {
      b.writeUInt32LE(0x7ffffff0, peOffset(b, b.readUInt32LE(peDirectory(b, 0) + 32)));
      return b;
    }, /^an export name \(address 0x7ffffff0\) lies in no section of the file/],
    ['an imported DLL name out of range', 'pe-x64-gnu.dll', (b) => { b.writeUInt32LE(0x7ffffff0, peDirectory(b, 1) + 12); return b; },
      /^an imported DLL name \(address 0x7ffffff0\) lies in no section/],
    ['load commands past the end', 'macho-arm64.dylib', (b) => { b.writeUInt32LE(0x7fffffff, 20); return b; },
      /Mach-O load commands \(2147483647 bytes\) that run past the end/],
    ['a load command of no size', 'macho-arm64.dylib', (b) => { b.writeUInt32LE(0, 36); return b; },
      /Mach-O load command of 0 bytes at offset 0/],
    ['a huge symbol count', 'macho-arm64.dylib', (b) => { b.writeUInt32LE(0x7fffffff, machoCommand(b, 2) + 12); return b; },
      /Mach-O symbol table has 2147483647 entries/],
    ['a string table past the end', 'macho-arm64.dylib', (b) => { b.writeUInt32LE(0x7fffff00, machoCommand(b, 2) + 16); return b; },
      /Mach-O string table/],
    ['an export trie that loops', 'macho-arm64.dylib', (b) => {
      const trie = b.readUInt32LE(machoCommand(b, 0x80000022) + 40);
      b[b.indexOf(0, trie + 2) + 1] = 0;
      return b;
    }, /export trie that runs in a loop/],
    ['a universal image past the end', 'macho-universal.node', (b) => { b.writeUInt32BE(0x7fffff00, 16); return b; },
      /x64 image past the end of the file/],
  ];
  for (const [what, fixture, change, text] of cases) {
    it(what, () => {
      const file = path.join(work, 'broken');
      fs.writeFileSync(file, change(fixture ? fs.readFileSync(bin[fixture]) : Buffer.alloc(0)));
      assert.throws(() => readBinary(file, { arch: 'x64' }), (err) => {
        assert.ok(err instanceof BinaryFormatError, err.stack);
        assert.ok(err.message.startsWith(`${file}: `), err.message);
        assert.match(err.message.slice(file.length + 2), text);
        return true;
      });
    });
  }

  it('a folder, and a file that is not there', () => {
    for (const [file, text] of [[work, 'is a folder, not a file'],
      [path.join(work, 'missing.node'), 'cannot be read: ENOENT: no such file or directory']]) {
      assert.throws(() => readBinary(file), (err) => err instanceof BinaryFormatError && err.message === `${file}: ${text}`);
    }
  });

  // A file cut short anywhere reads the same as the whole one or is refused;
  // the ELF files keep their section headers at the end, so every cut of
  // those is refused.
  it('every fixture cut short', () => {
    const file = path.join(work, 'cut');
    for (const [name, whole] of Object.entries(bin)) {
      const size = fs.statSync(whole).size;
      const expected = readBinary(whole, { arch: 'x64' });
      // Every length within the first headers and the last tables, a few
      // hundred between; cut from the longest down.
      const step = Math.max(1, Math.floor(size / 300));
      const lengths = new Set();
      for (let n = 0; n < size; n += n < 256 ? 1 : step) lengths.add(n);
      for (let n = Math.max(0, size - 128); n < size; n++) lengths.add(n);
      fs.copyFileSync(whole, file);
      for (const length of [...lengths].sort((a, b) => b - a)) {
        fs.truncateSync(file, length);
        let info;
        try {
          info = readBinary(file, { arch: 'x64' });
        } catch (err) {
          assert.ok(err instanceof BinaryFormatError, `${name} cut at ${length}: ${err.stack}`);
          continue;
        }
        assert.ok(!name.startsWith('elf-'), `${name} cut at ${length} was read`);
        assert.deepStrictEqual(info, expected, `${name} cut at ${length}`);
      }
    }
  });
});

describe('targets', () => {
  const cases = [
    ['x86_64-unknown-linux-gnu', { platform: 'linux', arch: 'x64', abi: 'gnu' }],
    ['x86_64-unknown-linux-gnu.2.17', { platform: 'linux', arch: 'x64', abi: 'gnu' }],
    ['aarch64-unknown-linux-musl', { platform: 'linux', arch: 'arm64', abi: 'musl' }],
    ['armv7-unknown-linux-gnueabihf', { platform: 'linux', arch: 'arm', abi: 'gnu' }],
    ['arm-unknown-linux-musleabi', { platform: 'linux', arch: 'arm', abi: 'musl' }],
    ['i686-unknown-linux-gnu', { platform: 'linux', arch: 'ia32', abi: 'gnu' }],
    ['powerpc64le-unknown-linux-gnu', { platform: 'linux', arch: 'ppc64', abi: 'gnu' }],
    ['riscv64gc-unknown-linux-gnu', { platform: 'linux', arch: 'riscv64', abi: 'gnu' }],
    ['s390x-unknown-linux-gnu', { platform: 'linux', arch: 's390x', abi: 'gnu' }],
    ['x86_64-apple-darwin', { platform: 'darwin', arch: 'x64', abi: '' }],
    ['aarch64-apple-darwin', { platform: 'darwin', arch: 'arm64', abi: '' }],
    ['x86_64-pc-windows-msvc', { platform: 'win32', arch: 'x64', abi: 'msvc' }],
    ['x86_64-pc-windows-gnu', { platform: 'win32', arch: 'x64', abi: 'gnu' }],
    ['i686-pc-windows-msvc', { platform: 'win32', arch: 'ia32', abi: 'msvc' }],
    ['aarch64-pc-windows-msvc', { platform: 'win32', arch: 'arm64', abi: 'msvc' }],
    ['aarch64-linux-android', null],
    ['wasm32-unknown-unknown', null],
    ['x86_64-unknown-freebsd', null],
    ['not a triple', null],
  ];
  for (const [triple, expected] of cases) {
    it(triple, () => assert.deepStrictEqual(targetOf(triple), expected));
  }

  it('this Node.js', () => {
    const header = process.report.getReport().header;
    const abi = process.platform === 'linux' ? (header.glibcVersionRuntime ? 'gnu' : 'musl')
      : process.platform === 'win32' ? 'msvc' : '';
    assert.deepStrictEqual(hostTarget(), { platform: process.platform, arch: process.arch, abi });
  });
});
