// velmoor/build imported from an ES module by a bundler's resolution.
import { build } from 'velmoor/build';

build({ command: 'cargo', args: ['build', '--release'], artifacts: [{ type: 'cdylib', crate: 'my-addon', dest: 'index.node' }] });
// @ts-expect-error: a manifest path is only read for a mount point
build({ command: 'cargo', args: ['build'], artifacts: [], manifestPath: '/ws/Cargo.toml' });
