// The package imported by name from an ES module under `module: nodenext`:
// named imports, the default import and the namespace all type-check.
import velmoor, { findArtifact, findFileByCrateType, fromStdin, type CargoArtifact } from 'velmoor';
import * as namespace from 'velmoor';
import { build, BuildError, type Copy } from 'velmoor/build';
// @ts-expect-error: the package has no such export
import { findArtifacts } from 'velmoor';

const artifact: CargoArtifact | null = findArtifact(fromStdin(null, null, false), 'my-crate');
if (artifact !== null) {
  const file: string | null = findFileByCrateType(artifact, 'cdylib');
  void file;
}
const kind: number = velmoor.readline(velmoor.createReader(null, null, false), '').kind;
namespace.fromFile('build.jsonl', null, null, false);
void [kind, findArtifacts];

build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', crate: 'my-addon', dest: 'index.node' }] })
  .then(({ copies }) => copies.map((c: Copy) => c.dest), (err) => err instanceof BuildError && err.code);
// @ts-expect-error: a request's crate is a string
build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', crate: 1, dest: null }] });
