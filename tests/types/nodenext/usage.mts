// The package imported by name from an ES module under `module: nodenext`:
// named imports, the default import and the namespace all type-check.
import velmoor, { findArtifact, findFileByCrateType, fromStdin, type CargoArtifact } from 'velmoor';
import * as namespace from 'velmoor';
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
