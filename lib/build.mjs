// velmoor/build for ES modules: the same function as the CommonJS entry.
import buildModule from './build.js';

export const { build, BuildError } = buildModule;
export default buildModule;
