// velmoor/build from a project that still resolves modules the old way
// (moduleResolution node), which never reads the package's exports.
import { build, BuildError } from 'velmoor/build';
import type { Copy } from 'velmoor/build';
import { readline, createReader } from 'velmoor';

build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', crate: 'my-addon', dest: 'index.node' }] })
  .then(({ copies }) => copies.map((c: Copy) => c.dest), (err) => err instanceof BuildError && err.code);
readline(createReader(null, null, false), '');
// @ts-expect-error: every request names its crate
build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', dest: null }] });
