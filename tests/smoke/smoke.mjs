// The package from an ES module: named imports, the default import and
// require all give the same eight functions, and velmoor/build its build().
import { createRequire } from 'module';
import velmoor, { fromStdin, fromFile, findArtifact, findFileByCrateType, createReader,
  compilerArtifactCrateName, compilerArtifactFindFileByCrateType, readline } from 'velmoor';
import * as namespace from 'velmoor';
import assert from 'assert';
import buildDefault, { build } from 'velmoor/build';

const required = createRequire(import.meta.url)('velmoor');
assert.strictEqual(velmoor, required);
assert.deepStrictEqual([fromStdin, fromFile, findArtifact, findFileByCrateType, createReader,
  compilerArtifactCrateName, compilerArtifactFindFileByCrateType, readline], Object.values(required));
for (const name of Object.keys(required)) assert.strictEqual(namespace[name], required[name], name);
assert.strictEqual(readline(createReader(null, null, false), '{"reason":"build-finished","success":true}').kind, 3);
assert.strictEqual(build, createRequire(import.meta.url)('velmoor/build').build);
assert.strictEqual(buildDefault.build, build);
console.log(`smoke: ES module imports work on Node.js ${process.version}`);
