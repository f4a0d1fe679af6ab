// The same package required from a CommonJS file under `module: nodenext`.
import velmoor = require('velmoor');

const reader = velmoor.createReader(null, null, false);
const result = velmoor.readline(reader, '{"reason":"build-finished","success":true}');
if (result.kind === 0) velmoor.compilerArtifactCrateName(result.kernel);
// @ts-expect-error: a reader is not a stream
velmoor.findArtifact(reader, 'my-crate');
