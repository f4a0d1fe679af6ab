'use strict';
// The README's JavaScript examples run as written. Each example of the
// native module, of velmoor/build and of a build in a container runs in a
// node process of its own, in a scratch project that stands for the
// README's /home/me/hello-velmoor: build.jsonl and build-in-container.jsonl
// are real captures of examples/hello-velmoor's build, `cargo` on PATH is a
// stand-in that prints the first (and answers `cargo metadata`), standard
// input holds it too, and the library the captures name is a real addon.
// A line `EXPR;  // → VALUE` (or `const NAME = EXPR;  // → VALUE`) must
// give VALUE, and must have run by the time the example ends.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { addonPath } = require('./helpers');

const ROOT = path.join(__dirname, '..', '..');
const FIXTURES = path.join(__dirname, '..', 'fixtures', 'readme');
const PROJECT = '/home/me/hello-velmoor';
const SECTIONS = ['From JavaScript: `velmoor/build`', 'The native module', 'Builds in a container'];

// The ```js blocks of the README's sections named in SECTIONS, with the
// heading of the part each stands under.
function examples() {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const found = [];
  let section = null;
  let heading = null;
  let block = null;
  for (const line of readme.split('\n')) {
    if (block !== null) {
      if (line === '```') {
        found.push({ section, heading, code: block.join('\n') });
        block = null;
      } else {
        block.push(line);
      }
    } else if (line.startsWith('## ')) {
      section = line.slice(3);
      heading = section;
    } else if (line.startsWith('### ')) {
      heading = line.slice(4);
    } else if (line === '```js' && SECTIONS.includes(section)) {
      block = [];
    }
  }
  return found;
}

const SHOWN = /^(\s*)(.*?);\s*\/\/ → (.+)$/;

// The example as a script: every shown result checked where it stands,
// each check counted, the whole in an async function (an example may
// await), and a failure or a missed check ending the process with 1.
function script(code, module = 'velmoor') {
  let checks = 0;
  const body = code.split('\n').map((line) => {
    const m = SHOWN.exec(line);
    if (m === null) return line;
    const [, indent, statement, shown] = m;
    const id = checks++;
    const declared = /^(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=/.exec(statement);
    if (declared !== null) return `${indent}${statement}; __shown(${id}, ${declared[1]}, (${shown}));`;
    return `${indent}__shown(${id}, (${statement}), (${shown}));`;
  });
  const prelude = /require\('velmoor'\)/.test(code) ? '' : `const velmoor = require(${JSON.stringify(module)});\n`;
  return `'use strict';
const __assert = require('assert');
const __seen = new Set();
function __shown(id, actual, expected) {
  __assert.deepStrictEqual(actual, expected, 'shown result ' + id);
  __seen.add(id);
}
process.on('exit', (code) => {
  if (code === 0 && __seen.size !== ${checks}) {
    process.stderr.write('shown results never reached: ' + ${JSON.stringify([...Array(checks).keys()])}.filter((id) => !__seen.has(id)).join(' ') + '\\n');
    process.exitCode = 1;
  }
});
(async () => {
${prelude}${body.join('\n')}
})().catch((err) => { process.stderr.write((err && err.stack) || String(err)); process.exitCode = 1; });
`;
}

describe("the README's examples", () => {
  let project;
  let env;
  let stream;

  before(() => {
    project = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-readme-'));
    const place = (file) => fs.readFileSync(path.join(FIXTURES, file), 'utf8').split(PROJECT).join(project);
    stream = place('build.jsonl');
    fs.writeFileSync(path.join(project, 'build.jsonl'), stream);
    fs.writeFileSync(path.join(project, 'build-in-container.jsonl'), place('build-in-container.jsonl'));
    fs.writeFileSync(path.join(project, '.cargo-output.jsonl'), stream);
    // The library the captures name: the module itself is a Node.js addon
    // for this machine, which is all the checks before a copy ask of it.
    fs.mkdirSync(path.join(project, 'target', 'debug'), { recursive: true });
    fs.copyFileSync(addonPath, path.join(project, 'target', 'debug', 'libhello_velmoor.so'));
    fs.mkdirSync(path.join(project, 'node_modules'));
    fs.symlinkSync(ROOT, path.join(project, 'node_modules', 'velmoor'), 'dir');
    fs.mkdirSync(path.join(project, 'bin'));
    const metadata = JSON.stringify({
      packages: [], workspace_members: [], resolve: null, target_directory: path.join(project, 'target'),
      version: 1, workspace_root: project, metadata: null,
    });
    fs.writeFileSync(path.join(project, 'bin', 'cargo'), `#!/bin/sh
if [ "$1" = metadata ]; then printf '%s\\n' '${metadata}'; exit 0; fi
exec cat '${path.join(project, '.cargo-output.jsonl')}'
`, { mode: 0o755 });
    env = { ...process.env, PATH: `${path.join(project, 'bin')}${path.delimiter}${process.env.PATH}`, VELMOOR_ADDON: addonPath };
    delete env.CARGO;
    delete env.npm_package_name;
  });

  after(() => fs.rmSync(project, { recursive: true, force: true }));

  const found = examples();

  it('are there: every function of the module and velmoor/build, with shown results', () => {
    const headings = new Set(found.map((e) => e.heading));
    for (const name of ['fromStdin', 'fromFile', 'findArtifact', 'findFileByCrateType', 'createReader', 'readline',
      'compilerArtifactCrateName', 'compilerArtifactFindFileByCrateType']) {
      assert.ok([...headings].some((h) => h.startsWith(`\`${name}(`)), `no example for ${name}`);
    }
    for (const section of SECTIONS) assert.ok(found.some((e) => e.section === section), `no example in ${section}`);
    const shown = found.reduce((n, e) => n + e.code.split('\n').filter((l) => SHOWN.test(l)).length, 0);
    assert.ok(shown >= 15, `only ${shown} shown results`);
  });

  found.forEach((example, n) => {
    it(`run: ${example.heading} (${n + 1})`, () => {
      const file = path.join(project, `example-${n + 1}.js`);
      fs.writeFileSync(file, script(example.code.split(PROJECT).join(project)));
      // Each example starts from the project as the README describes it.
      fs.writeFileSync(path.join(project, 'build.jsonl'), stream);
      fs.rmSync(path.join(project, 'index.node'), { force: true });
      const run = spawnSync(process.execPath, [file], { cwd: project, env, input: stream, encoding: 'utf8', timeout: 60000 });
      assert.strictEqual(run.status, 0, `${example.code}\n--- stderr:\n${run.stderr}`);
    });
  });
});

// The check itself: a wrong shown result and a shown result never reached
// both fail an example.
describe('the shown results', () => {
  const run = (code) => spawnSync(process.execPath, ['-e', script(code, path.join(ROOT, 'index.js'))], {
    env: { ...process.env, VELMOOR_ADDON: addonPath }, encoding: 'utf8',
  });
  const cases = [
    ['a right result', "const x = 1 + 1;  // → 2\n[x];  // → [2]", 0, ''],
    ['a wrong result', "'a' + 'b';  // → 'ba'", 1, 'shown result 0'],
    ['a result never reached', "if (false) {\n  1;  // → 1\n}", 1, 'never reached: 0'],
    ['an example that throws', "velmoor.readline(null, 'x');", 1, 'CargoReader'],
  ];
  for (const [name, code, status, text] of cases) {
    it(name, () => {
      const r = run(code);
      assert.strictEqual(r.status, status, r.stderr);
      assert.ok(r.stderr.includes(text), r.stderr);
    });
  }
});
