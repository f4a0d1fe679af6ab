'use strict';
// The build step against careless and hostile input: text that arrives in
// odd pieces, files that are not what cargo's messages claim, paths that
// lead out of the target directory, signals while output is stuck, and the
// like. Stand-in commands wherever a real build cannot show the point.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const { findCargo } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'velmoor.js');

const CARGO = findCargo();
const noCargo = !CARGO && 'cargo is not installed';
const cargoPath = CARGO ? `${path.dirname(CARGO)}:${process.env.PATH}` : process.env.PATH;

let work;
before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-hostile-'));
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

let serial = 0;
function freshDir(name) {
  const dir = path.join(work, `${name}-${++serial}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function cli(args, { cwd = work, env = {}, input } = {}) {
  const result = spawnSync(process.execPath, [CLI, ...args], {
    cwd, input, timeout: 240000, maxBuffer: 64 << 20,
    stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
    env: { ...process.env, PATH: cargoPath, CARGO_TARGET_DIR: path.join(work, 'target'), ...env },
  });
  assert.strictEqual(result.error, undefined);
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr.toString() };
}

// A node program as the command: `body` runs with `out(text)` writing to
// its standard output at once and `pause(ms)` sleeping.
function nodeCommand(body) {
  return [process.execPath, '-e', `const fs = require('fs');
    const out = (t) => fs.writeSync(1, t);
    const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
    ${body}`];
}

describe('text lines pass byte for byte', () => {
  // Each case: the pieces the command writes, a pause after each; a piece
  // is a text, or [text, times] for a long one.
  const cases = [
    { name: 'a line written in small pieces', pieces: ['a', 'b', 'c\n', 'd', 'e\nf', '\n', 'last'] },
    { name: 'lines far longer than a read', pieces: [['x', 200000], '\n', ['y', 65535], '\n', ['z', 65536], '\n',
      ['w', 65537], '\n', ['v', 300001]] },
    { name: 'carriage returns and empty lines split around the feed', pieces: ['one\r', '\n', '\n', '\r\n\ttwo', '\n'] },
  ];
  for (const { name, pieces } of cases) {
    it(name, () => {
      const { stdout, status } = cli(['-q', '-ac', 'x', 'x.node', '--',
        ...nodeCommand(`for (const p of ${JSON.stringify(pieces)}) {
          out(typeof p === 'string' ? p : p[0].repeat(p[1]));
          pause(30);
        }`)]);
      assert.strictEqual(status, 1);
      const expected = Buffer.from(pieces.map((p) => (typeof p === 'string' ? p : p[0].repeat(p[1]))).join(''));
      assert.strictEqual(stdout.length, expected.length);
      assert.ok(stdout.equals(expected), 'the output differs from what the command wrote');
    });
  }

  it('a captured stream with long lines, read from a file', () => {
    const lines = [`${'x'.repeat(70000)}\n`, 'short\n', `${'y'.repeat(140000)}\n`, 'end'];
    const file = path.join(freshDir('capture'), 'build.jsonl');
    fs.writeFileSync(file, lines.join(''));
    const { stdout } = cli(['-q', '--file', file, '-ac', 'x', 'x.node']);
    assert.ok(stdout.equals(Buffer.from(lines.join(''))), 'the output differs from the file');
  });

  it('cargo run: a line the program ends after a pause stays one line', { skip: noCargo }, () => {
    const crate = freshDir('stepper');
    fs.mkdirSync(path.join(crate, 'src'));
    fs.writeFileSync(path.join(crate, 'Cargo.toml'),
      '[package]\nname = "stepper"\nversion = "0.1.0"\nedition = "2021"\n\n[workspace]\n');
    fs.writeFileSync(path.join(crate, 'src', 'main.rs'), `use std::io::Write;
fn main() {
    print!("step 1...");
    std::io::stdout().flush().unwrap();
    std::thread::sleep(std::time::Duration::from_millis(200));
    println!(" done");
    println!("step 2");
}
`);
    const { status, stdout, stderr } = cli(['-q', '-ab', 'stepper', 'bin/', '--', 'cargo', 'run'], { cwd: crate });
    assert.strictEqual(status, 0, stderr);
    assert.strictEqual(stdout.toString(), 'step 1... done\nstep 2\n');
  });
});
