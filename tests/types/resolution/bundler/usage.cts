// velmoor/build required from a CommonJS file by a bundler's resolution.
import velmoorBuild = require('velmoor/build');

velmoorBuild.build({ command: 'cargo', args: ['build'], artifacts: [] });
// @ts-expect-error: every request says where its file goes
velmoorBuild.build({ command: 'cargo', args: ['build'], artifacts: [{ type: 'cdylib', crate: 'x' }] });
