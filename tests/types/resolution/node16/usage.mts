// velmoor/build imported by name from an ES module under node16.
import { build, BuildError } from 'velmoor/build';
import type { BuildResult } from 'velmoor/build';

const result: Promise<BuildResult> = build({ file: 'build.jsonl', artifacts: [{ type: 'bin', crate: 'tool', dest: null }] });
result.catch((err: unknown) => err instanceof BuildError && err.exitCode);
// @ts-expect-error: a command and a file are two sources
build({ command: 'cargo', file: 'build.jsonl', artifacts: [] });
