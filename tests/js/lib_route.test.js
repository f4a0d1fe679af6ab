'use strict';
// Where the build step sends each line of a stream, read from a file (no
// cargo): text lines to standard output as the bytes they were, messages
// nowhere, the requested artifact to its copy, and a line that is not UTF-8
// on as text even when it would read as an artifact. A verbose run tells
// each line as the native search does.
const { describe, it, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { sharedLibrary, addonPath } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CAPTURE = path.join(ROOT, 'tests', 'fixtures', 'cli', 'build.jsonl');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lib-route-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

const good = path.join(work, 'built', 'libaddon.so');
const other = path.join(work, 'other', 'libaddon.so');
for (const file of [good, other]) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, sharedLibrary());
}

function artifact(file) {
  const message = JSON.parse(fs.readFileSync(CAPTURE, 'utf8').split('\n')[0]);
  message.target.name = 'addon';
  message.filenames = [file, file.replace(/\.so$/, '.rlib')];
  return Buffer.from(JSON.stringify(message));
}

// An artifact of the requested crate but for one byte that is not UTF-8:
// read as a message it would replace the copy of `good` with `other`.
const notUtf8 = (() => {
  const line = artifact(other);
  const at = line.indexOf('src/lib.rs') + 'src/'.length;
  return Buffer.concat([line.subarray(0, at), Buffer.from([0xff]), line.subarray(at)]);
})();
const message = Buffer.from(JSON.stringify({
  reason: 'compiler-message', package_id: 'path+file:///src/addon#0.1.0', manifest_path: '/src/addon/Cargo.toml',
  target: { kind: ['cdylib'], crate_types: ['cdylib'], name: 'addon', src_path: '/src/addon/src/lib.rs' },
  message: { rendered: 'warning: unused\n', message: 'unused', code: null, level: 'warning', spans: [], children: [] },
}));
const finished = Buffer.from('{"reason":"build-finished","success":true}');
const lines = [
  ['text', Buffer.from('   Compiling addon v0.1.0\r')],
  ['artifact', artifact(good)],
  ['text', Buffer.from('{ not a message')],
  ['message', message],
  ['not UTF-8', notUtf8],
  ['not UTF-8', Buffer.from([0xc3, 0x28, 0x20, 0x61])],
  ['finished', finished],
  ['text', Buffer.from('last line, no line feed')],
];
const stream = path.join(work, 'stream.jsonl');
fs.writeFileSync(stream, Buffer.concat(lines.flatMap(([, bytes], i) =>
  (i === lines.length - 1 ? [bytes] : [bytes, Buffer.from('\n')]))));
const textOut = Buffer.concat(lines.flatMap(([kind, bytes], i) =>
  (kind !== 'text' && kind !== 'not UTF-8' ? [] : i === lines.length - 1 ? [bytes] : [bytes, Buffer.from('\n')])));

// Runs `code` in a node of its own with the module that helpers name; its
// standard output and error as bytes.
function node(code) {
  const result = spawnSync(process.execPath, ['-e', code], {
    env: { ...process.env, VELMOOR_ADDON: addonPath }, cwd: ROOT, maxBuffer: 1 << 26,
  });
  assert.strictEqual(result.error, undefined);
  return result;
}

function build(options) {
  return node(`require('./lib/build').build(${JSON.stringify(options)}).then(
    (r) => process.stderr.write('RESULT ' + JSON.stringify(r) + '\\n'),
    (e) => process.stderr.write('RESULT ' + JSON.stringify({ code: e.code, message: e.message }) + '\\n'));`);
}
const resultOf = (run) => JSON.parse(/^RESULT (.*)$/m.exec(run.stderr.toString())[1]);
const progressOf = (text) => text.toString().split('\n').filter((l) => l.startsWith('[velmoor]'));

describe('the routing of lines', () => {
  for (const verbose of [false, true]) {
    it(`sends text on as its bytes and copies the artifact${verbose ? ', verbose' : ''}`, () => {
      const dest = path.join(work, `dest-${verbose}`, 'libaddon.so');
      const run = build({ file: stream, artifacts: [{ type: 'cdylib', crate: 'addon', dest }], verbose, quiet: true });
      assert.deepStrictEqual(resultOf(run), { copies: [{ type: 'cdylib', crate: 'addon', source: good, dest }] });
      assert.strictEqual(run.stdout.toString('latin1'), textOut.toString('latin1'));
      assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(good)), 'the copy is not of the artifact');
      assert.deepStrictEqual(progressOf(run.stderr), verbose ? [
        '[velmoor] skipping non-artifact message',
        '[velmoor] found artifact for addon',
        '[velmoor] skipping non-artifact message',
        '[velmoor] skipping non-artifact message',
        '[velmoor] metadata read error: stream did not contain valid UTF-8',
        '[velmoor] metadata read error: stream did not contain valid UTF-8',
        '[velmoor] build finished (succeeded)',
        '[velmoor] skipping non-artifact message',
        '[velmoor] no more artifacts',
      ] : []);
    });
  }

  it('drops the text with forwardText: false, and still copies', () => {
    const dest = path.join(work, 'dest-quiet', 'libaddon.so');
    const run = build({ file: stream, artifacts: [{ type: 'cdylib', crate: 'addon', dest }], forwardText: false });
    assert.strictEqual(resultOf(run).copies[0].dest, dest);
    assert.strictEqual(run.stdout.length, 0);
    assert.match(run.stderr.toString(), new RegExp(`^velmoor: copied ${good} to ${dest}$`, 'm'));
  });
});

describe('the progress lines', () => {
  // Two streams: the one above, and one of no artifacts at all.
  const empty = path.join(work, 'empty.jsonl');
  fs.writeFileSync(empty, 'text\n{"reason":"build-finished","success":false}\n');
  for (const file of [stream, empty]) {
    it(`are the native search's, over ${path.basename(file)}`, () => {
      const native = node(`const v = require(${JSON.stringify(addonPath)});
        v.findArtifact(v.fromFile(${JSON.stringify(file)}, null, null, true), 'no-such-crate');`);
      const ours = build({ file, artifacts: [{ type: 'cdylib', crate: 'no-such-crate', dest: null }], verbose: true });
      assert.strictEqual(resultOf(ours).code, 'VELMOOR_NOT_BUILT');
      assert.ok(progressOf(native.stderr).length >= 3, native.stderr.toString());
      assert.deepStrictEqual(progressOf(ours.stderr), progressOf(native.stderr));
    });
  }
});
