// The same package required from a CommonJS file under `module: nodenext`.
import velmoor = require('velmoor');

const reader = velmoor.createReader(null, null, false);
const result = velmoor.readline(reader, '{"reason":"build-finished","success":true}');
if (result.kind === 0) velmoor.compilerArtifactCrateName(result.kernel);
// @ts-expect-error: a reader is not a stream
velmoor.findArtifact(reader, 'my-crate');

import velmoorBuild = require('velmoor/build');
velmoorBuild.build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', crate: 'my-addon', dest: null }] });
// @ts-expect-error: every request names its crate
velmoorBuild.build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', dest: null }] });
