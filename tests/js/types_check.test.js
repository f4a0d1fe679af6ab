'use strict';
// index.d.ts, checked with the TypeScript compiler: the usage that must
// compile does, each misuse marked @ts-expect-error is rejected, and the
// declared functions are the module's exports, in the module's order.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '..', '..');
const addon = process.env.VELMOOR_ADDON || path.join(ROOT, 'build', 'velmoor.node');

function typescript() {
  try {
    return require.resolve('typescript', { paths: [ROOT] });
  } catch {
    assert.fail('typescript is not installed: run `npm ci` in the project folder');
  }
}

test('tsc accepts the usage and rejects every marked misuse', () => {
  const tsc = path.join(path.dirname(typescript()), '..', 'bin', 'tsc');
  const result = spawnSync(process.execPath, [tsc, '-p', path.join(ROOT, 'tests', 'types', 'tsconfig.json')],
    { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(result.status, 0, `tsc failed:\n${result.stdout}${result.stderr}`);
});

// Resolved as an application resolves the package: through node_modules,
// under each moduleResolution, from CommonJS and from ES modules.
const RESOLUTIONS = [
  ['node', 'tsconfig.json'], ['node', 'tsconfig.esm.json'], ['node16', 'tsconfig.json'],
  ['nodenext', 'tsconfig.json'], ['bundler', 'tsconfig.json'],
];
for (const [mode, config] of RESOLUTIONS) {
  test(`velmoor and velmoor/build type-check under moduleResolution ${mode} (${config})`, () => {
    const fs = require('fs');
    const os = require('os');
    const app = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-types-'));
    try {
      fs.cpSync(path.join(ROOT, 'tests', 'types', 'resolution', mode), app, { recursive: true });
      fs.mkdirSync(path.join(app, 'node_modules'));
      fs.symlinkSync(ROOT, path.join(app, 'node_modules', 'velmoor'));
      const tsc = path.join(path.dirname(typescript()), '..', 'bin', 'tsc');
      const result = spawnSync(process.execPath, [tsc, '-p', path.join(app, config)],
        { encoding: 'utf8', timeout: 120000 });
      assert.strictEqual(result.status, 0, `tsc failed:\n${result.stdout}${result.stderr}`);
    } finally {
      fs.rmSync(app, { recursive: true, force: true });
    }
  });
}

test('the declared functions are the exports of the module, in order', () => {
  const ts = require(typescript());
  const file = path.join(ROOT, 'index.d.ts');
  const source = ts.createSourceFile(file, require('fs').readFileSync(file, 'utf8'), ts.ScriptTarget.Latest);
  const declared = source.statements
    .filter((node) => ts.isFunctionDeclaration(node) &&
      node.modifiers?.some((modifier) => modifier.kind === ts.SyntaxKind.ExportKeyword))
    .map((node) => node.name.text);
  assert.deepStrictEqual(Object.keys(require(addon)), declared);
});
