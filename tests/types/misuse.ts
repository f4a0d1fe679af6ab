// Each marked line is a mistake the declarations must reject: if one of them
// compiled, tsc would report the unused @ts-expect-error.
import * as velmoor from '../..';

const stream = velmoor.fromStdin(null, null, false);
const reader = velmoor.createReader(null, null, false);
const artifact = velmoor.findArtifact(stream, 'my-crate');
const line = velmoor.readline(reader, 'text');

// Handles of one kind are not handles of another.
// @ts-expect-error a reader is not a stream
velmoor.findArtifact(reader, 'my-crate');
if (artifact !== null) {
  // @ts-expect-error a CargoArtifact is not a CompilerArtifact
  velmoor.compilerArtifactCrateName(artifact);
  // @ts-expect-error a CargoArtifact is not a CompilerArtifact
  velmoor.compilerArtifactFindFileByCrateType(artifact, 'cdylib');
  // @ts-expect-error a CargoArtifact is not a stream
  velmoor.findArtifact(artifact, 'my-crate');
}
if (line.kind === 0) {
  // @ts-expect-error a CompilerArtifact is not a CargoArtifact
  velmoor.findFileByCrateType(line.kernel, 'cdylib');
}
// @ts-expect-error a stream is not a reader
velmoor.readline(stream, 'text');
// @ts-expect-error the kernel of an unnarrowed result may be any message
velmoor.compilerArtifactCrateName(line.kernel);
if (line.kind === 4) {
  // @ts-expect-error a text line is not a compiler artifact
  velmoor.compilerArtifactCrateName(line.kernel);
}
// @ts-expect-error handles are not plain objects
velmoor.findArtifact({}, 'my-crate');

// @ts-expect-error findArtifact may find nothing
const found: velmoor.CargoArtifact = velmoor.findArtifact(stream, 'my-crate');
// @ts-expect-error there is no sixth kind
const six: velmoor.MessageKind = 5;

// Arguments.
// @ts-expect-error a manifest path without a mount point is never read
velmoor.fromStdin(null, '/ws/Cargo.toml', false);
// @ts-expect-error the same for fromFile
velmoor.fromFile('build.jsonl', undefined, '/ws/Cargo.toml', false);
// @ts-expect-error the same for createReader
velmoor.createReader(null, '/ws/Cargo.toml', false);
// @ts-expect-error verbose must be given
velmoor.fromStdin(null, null);
// @ts-expect-error verbose is on only for the boolean true
velmoor.fromStdin(null, null, 1);
// @ts-expect-error a mount point is a string
velmoor.fromStdin(42, null, false);
// @ts-expect-error the crate name is a string
velmoor.findArtifact(stream, 7);
// @ts-expect-error readline needs a line
velmoor.readline(reader);

// @ts-expect-error the brand symbol is private to the declarations
import { kind } from '../..';
void found; void six; void kind;
