'use strict';
// The build step reads each line once, and takes short cuts on the raw
// bytes only where they are certain: a line that opens no object is text,
// a line that does not hold a requested crate's name (and has no escape
// that could spell it) is no artifact of that crate. Lines made to sit on
// the edges of those rules must come out as the full reading has them.
const { describe, it, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const { CLI, sharedLibrary } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CAPTURE = path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl');

// A folder whose name does not hold the crate's name either; made before
// the cases, which name files in it.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lines-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

// hello-velmoor's artifact, its files at `so` (and an rlib beside it), and
// "velmoor" in no other place than where `name` puts it.
function artifact(name, so, packageId = 'path+file:///src/addon#0.1.0') {
  const line = fs.readFileSync(CAPTURE, 'utf8').split('\n')[0];
  const message = JSON.parse(line);
  message.package_id = packageId;
  message.manifest_path = '/src/addon/Cargo.toml';
  message.target.src_path = '/src/addon/src/lib.rs';
  message.filenames = [so, so.replace(/\.so$/, '.rlib')];
  fs.mkdirSync(path.dirname(so), { recursive: true });
  fs.writeFileSync(so, sharedLibrary());
  return JSON.stringify(message).replace('"name":"hello_velmoor"', `"name":"${name}"`);
}

describe('lines at the edges of the short cuts', () => {
  const so = (dir) => path.join(work, dir, 'libaddon.so');
  const notUtf8 = Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d, 0x0a]);
  const text = Buffer.concat([Buffer.from('Compiling\n {"reason":\n'), notUtf8]);
  // Each case: the stream, the file that must be copied (null: none), and
  // what must reach standard output.
  const cases = [
    ['a message after white space', () => ` \t\r${artifact('hello_velmoor', so('plain'))}\n`, so('plain'), ''],
    ['the name spelt with an escape, nowhere else in the line',
      () => `${artifact('hello_\\u0076elmoor', so('escaped'))}\n`, so('escaped'), ''],
    ['the name with "-" for "_"', () => `${artifact('hello-velmoor', so('dashed'))}\n`, so('dashed'), ''],
    ['a path that is not ASCII', () => `${artifact('hello_velmoor', so('d\u00e9j\u00e0'))}\n`,
      so('d\u00e9j\u00e0'), ''],
    ['text lines around it, one of them not UTF-8',
      () => Buffer.concat([text, Buffer.from(`${artifact('hello_velmoor', so('texts'))}\n\u00e9t\u00e9`)]),
      so('texts'), Buffer.concat([text, Buffer.from('\u00e9t\u00e9')])],
    ['another crate only', () => `${artifact('hello_world', so('other'))}\n`, null, ''],
    ['a crate whose name holds the one asked for', () => `${artifact('hello_velmoor_x', so('longer'))}\n`, null, ''],
    ['the package\'s name only, with "_" for "-"',
      () => `${artifact('core', so('package'), 'path+file:///src/addon#hello_velmoor@0.1.0')}\n`, so('package'), ''],
  ];
  for (const [what, stream, source, stdout] of cases) {
    it(what, () => {
      const file = path.join(work, `${what.replace(/\W+/g, '-')}.jsonl`);
      fs.writeFileSync(file, stream());
      const dest = path.join(work, 'dest', 'index.node');
      fs.rmSync(dest, { force: true });
      const result = spawnSync(process.execPath, [CLI, '-a', 'cdylib', 'hello-velmoor', dest, '--file', file]);
      assert.ok(result.stdout.equals(Buffer.from(stdout)), `stdout: ${JSON.stringify(String(result.stdout))}`);
      if (source === null) {
        assert.strictEqual(result.status, 1, String(result.stderr));
        assert.ok(!fs.existsSync(dest));
      } else {
        assert.strictEqual(String(result.stderr), `velmoor: copied ${source} to ${dest}\n`);
        assert.strictEqual(result.status, 0);
        assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(source)));
      }
    });
  }
});

describe('lines that reads hold together', () => {
  // Lines of every kind, each with what a verbose run says of it and
  // whether it is text (passed on as its bytes). A read of ASCII alone is
  // read at once, any other read line by line.
  const skipping = '[velmoor] skipping non-artifact message';
  const lines = (so, notAscii) => [
    ['Compiling a\r\n', skipping, true],
    ['  {not a message\n', skipping, true],
    ['\n', skipping, true],
    [`${artifact('hello_world', path.join(work, 'other.so'))}\n`, '[velmoor] found artifact for hello_world', false],
    ...(notAscii ? [
      ['\u00e9t\u00e9 \u{1F600}\n', skipping, true],
      [Buffer.from('{"reason":"build-finished","success":true,"x":"\xff"}\n', 'latin1'),
        '[velmoor] metadata read error: stream did not contain valid UTF-8', true],
    ] : []),
    [` \t${artifact('hello_velmoor', so)}\r\n`, '[velmoor] found artifact for hello_velmoor', false],
    ['{"reason":"build-finished","success":true}\r\n', '[velmoor] build finished (succeeded)', false],
    ['last', skipping, true],
  ].map(([bytes, said, text]) => ({ bytes: Buffer.from(bytes), said, text }));
  const cases = [
    ['in one read, all of them ASCII', false, false],
    ['in one read, with a line that is not ASCII and one that is not UTF-8', true, false],
    ['in reads that cut characters in two', true, true],
  ];
  for (const [what, notAscii, cut] of cases) {
    it(what, () => {
      const so = path.join(work, what.replace(/\W+/g, '-'), 'libaddon.so');
      const all = lines(so, notAscii);
      const stream = Buffer.concat(all.map((l) => l.bytes));
      const file = path.join(work, `${what.replace(/\W+/g, '-')}.jsonl`);
      fs.writeFileSync(file, stream);
      // Written in pieces cut inside the characters of two and four bytes.
      const cuts = [stream.indexOf(0xc3) + 1, stream.indexOf(0xf0) + 2, stream.length];
      const source = cut ? ['--', process.execPath, '-e', `const fs = require('fs');
        const bytes = fs.readFileSync(${JSON.stringify(file)});
        let at = 0;
        for (const to of ${JSON.stringify(cuts)}) {
          fs.writeSync(1, bytes.subarray(at, to));
          at = to;
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
        }`] : ['--file', file];
      const dest = path.join(work, `${what.replace(/\W+/g, '-')}.node`);
      const texts = Buffer.concat(all.filter((l) => l.text).map((l) => l.bytes));
      const result = spawnSync(process.execPath, [CLI, '-a', 'cdylib', 'hello-velmoor', dest, ...source]);
      assert.ok(result.stdout.equals(texts), `stdout: ${JSON.stringify(String(result.stdout))}`);
      assert.match(String(result.stderr), new RegExp(`velmoor: copied ${so} to ${dest}\\n$`));
      assert.strictEqual(result.status, 0);
      const verbose = spawnSync(process.execPath, [CLI, '-v', '-a', 'cdylib', 'hello-velmoor', dest, ...source]);
      assert.ok(verbose.stdout.equals(texts));
      assert.deepStrictEqual(String(verbose.stderr).split('\n').filter((l) => l.startsWith('[velmoor]')),
        [...all.map((l) => l.said), '[velmoor] no more artifacts']);
    });
  }
});

describe('the crates a build made, told when a request met none', () => {
  // One artifact of another crate, as `edit` writes it on the text of the
  // line, and the words that name what was built.
  const line = (edit) => edit(artifact('hello_velmoor', path.join(work, 'built', 'libaddon.so')));
  const registry = (text) => text.replace('path+file:///src/addon#0.1.0',
    'registry+https://github.com/rust-lang/crates.io-index#serde@1.0.219');
  const cases = [
    ['as cargo writes it', (t) => t, 'hello_velmoor (package addon)'],
    ['its name spelt with an escape', (t) => t.replace('"name":"hello_velmoor"', '"name":"hello_\\u0076elmoor"'),
      'hello_velmoor (package addon)'],
    ['its keys spelt with escapes',
      (t) => t.replace('"target":', '"t\\u0061rget":').replace('"name":', '"n\\u0061me":'),
      'hello_velmoor (package addon)'],
    ['braces in a path before its name', (t) => {
      const message = JSON.parse(t);
      const { name, ...rest } = message.target;
      message.target = { ...rest, src_path: '/src/{a}/lib.rs', name };
      return JSON.stringify(message);
    }, 'hello_velmoor (package addon)'],
    ['its package id spelt with escapes',
      (t) => t.replace('"package_id":"path+file:', '"package_\\u0069d":"p\\u0061th+file:'),
      'hello_velmoor (package addon)'],
    ['from a registry', registry, '1 other crate'],
  ];
  for (const [what, edit, built] of cases) {
    it(what, () => {
      const file = path.join(work, `built-${what.replace(/\W+/g, '-')}.jsonl`);
      fs.writeFileSync(file, `${line(edit)}\n`);
      const result = spawnSync(process.execPath, [CLI, '-a', 'cdylib', 'no-such-crate', path.join(work, 'x.node'),
        '--file', file], { encoding: 'utf8' });
      assert.deepStrictEqual([result.status, result.stderr], [1, 'velmoor: no compiler artifact for crate ' +
        `no-such-crate in the message stream, so no cdylib of it; crates built: ${built}\n`]);
    });
  }

  it('from a stream that repeats lines: each name where it first came, its package from the last line', () => {
    // Two packages build a target of the same name, and their lines come
    // again in different orders.
    const first = line((t) => t);
    const other = line((t) => t.replace('path+file:///src/addon#0.1.0', 'path+file:///src/other#0.1.0'));
    const zeta = line((t) => t.replace('"name":"hello_velmoor"', '"name":"zeta"'));
    const cases = [
      [[first, zeta, other, zeta, first], 'hello_velmoor (package addon), zeta (package addon)'],
      [[other, zeta, other, first], 'hello_velmoor (package addon), zeta (package addon)'],
      [[zeta, first, other, first, other], 'zeta (package addon), hello_velmoor (package other)'],
    ];
    for (const [i, [lines, built]] of cases.entries()) {
      const file = path.join(work, `built-repeated-${i}.jsonl`);
      fs.writeFileSync(file, `${lines.join('\n')}\n`);
      const result = spawnSync(process.execPath, [CLI, '-a', 'cdylib', 'no-such-crate', path.join(work, 'x.node'),
        '--file', file], { encoding: 'utf8' });
      assert.deepStrictEqual([result.status, result.stderr], [1, 'velmoor: no compiler artifact for crate ' +
        `no-such-crate in the message stream, so no cdylib of it; crates built: ${built}\n`], `case ${i}`);
    }
  });
});

describe('the headers of a file', () => {
  it('are read once, for its kind and for the checks before it is copied', () => {
    // Counts the reads of the file's start through a descriptor of it, past
    // the few bytes that tell an archive.
    const preload = path.join(work, 'count-reads.js');
    fs.writeFileSync(preload, `const fs = require('fs');
const { openSync, readSync, closeSync } = fs;
const fds = new Set();
let reads = 0;
fs.openSync = (file, ...rest) => {
  const fd = openSync(file, ...rest);
  if (String(file).endsWith('libaddon.so')) fds.add(fd);
  return fd;
};
fs.readSync = (fd, buf, offset, length, position, ...rest) => {
  if (fds.has(fd) && position === 0 && length > 16) reads++;
  return readSync(fd, buf, offset, length, position, ...rest);
};
fs.closeSync = (fd) => {
  fds.delete(fd);
  return closeSync(fd);
};
process.on('exit', () => process.stderr.write(\`header reads: \${reads}\\n\`));
`);
    const so = path.join(work, 'once', 'libaddon.so');
    const file = path.join(work, 'once.jsonl');
    fs.writeFileSync(file, `${artifact('hello_velmoor', so)}\n`);
    const dest = path.join(work, 'once', 'index.node');
    for (const run of ['copied', 'up to date']) {
      const result = spawnSync(process.execPath, ['-r', preload, CLI, '-a', 'cdylib', 'hello-velmoor', dest, '--file',
        file], { encoding: 'utf8' });
      assert.strictEqual(result.status, 0, `${run}: ${result.stderr}`);
      assert.match(result.stderr, /\nheader reads: 1\n$/, run);
    }
  });
});
