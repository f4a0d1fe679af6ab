// velmoor/build required from a CommonJS file under node16.
import velmoorBuild = require('velmoor/build');

velmoorBuild.build({ command: 'cargo', args: ['build'], artifacts: [] });
// @ts-expect-error: arguments are strings
velmoorBuild.build({ command: 'cargo', args: [1], artifacts: [] });
