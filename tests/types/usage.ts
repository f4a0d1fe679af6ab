// What a build script written in TypeScript does with velmoor; it must
// compile without a cast.
import * as velmoor from '../..';
import type {
  CargoArtifact, CompilerArtifact, MessageKind, MessageStream, ReadlineResult,
} from '../..';

declare const env: { [name: string]: string | undefined };

// The main job: search standard input, then take the cdylib.
const stream: MessageStream = velmoor.fromStdin(null, null, true);
const artifact: CargoArtifact | null = velmoor.findArtifact(stream, 'my-crate');
if (artifact !== null) {
  const file: string | null = velmoor.findFileByCrateType(artifact, 'cdylib');
  if (file !== null) file.endsWith('.so');
}

// Mount information: a manifest path may follow a mount point, or be left out.
velmoor.fromFile('build.jsonl', '/mnt/target', '/ws/Cargo.toml', false);
velmoor.fromFile('build.jsonl', '/mnt/target', null, false);
velmoor.fromFile('build.jsonl', undefined, undefined, false);
// Settings that may or may not be there, as they come from the environment.
velmoor.fromStdin(env.MOUNT, env.MANIFEST, env.VERBOSE === '1');

// The line-by-line road: `kind` narrows `kernel`.
const reader = velmoor.createReader(null, undefined, false);
const result: ReadlineResult = velmoor.readline(reader, '{"reason":"build-finished","success":true}');
const kindNumber: MessageKind = result.kind;
if (result.kind === 0) {
  const kernel: CompilerArtifact = result.kernel;
  const name: string = velmoor.compilerArtifactCrateName(kernel);
  const path: string | null = velmoor.compilerArtifactFindFileByCrateType(kernel, 'rlib');
  void name; void path;
}

function describe(line: ReadlineResult): string {
  switch (line.kind) {
    case 0: return velmoor.compilerArtifactCrateName(line.kernel);
    case 1: return 'compiler message';
    case 2: return 'build script';
    case 3: return 'build finished';
    case 4: return 'text';
  }
}
void describe; void kindNumber;
