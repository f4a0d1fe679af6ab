'use strict';
// How the build step names its own settings in what it says: the velmoor
// command by its flags, build() by its option names, so that neither tells
// its user about the other's.

const FLAGS = {
  mountName: '--mount',
  mount: (dir) => `--mount ${dir}`,
  manifestPath: (file) => `--manifest-path ${file}`,
  pointManifest: 'point --manifest-path at its Cargo.toml',
  checkFile: 'check the path given to --file',
  fullPath: 'give its full path after --',
  wrongMount: (dir) => `--mount must be the target directory as the build saw it (${dir})`,
};

const OPTIONS = {
  mountName: 'mountPoint',
  mount: (dir) => `mountPoint ${dir}`,
  manifestPath: (file) => `manifestPath ${file}`,
  pointManifest: 'point manifestPath at its Cargo.toml',
  checkFile: 'check the file option',
  fullPath: 'give its full path as command',
  wrongMount: (dir) => `mountPoint must be the target directory as the build saw it (${dir})`,
};

// A build run by cross, whose container sees the target directory at
// /target, when no mount point was given.
function forCross(words) {
  return {
    ...words,
    mountName: "cross's /target",
    mount: (dir) => `cross (its container's ${dir})`,
    wrongMount: (dir) => `cross's container was taken to see the target directory at ${dir}; ` +
      `${words.mountName} names another`,
  };
}

module.exports = { FLAGS, OPTIONS, forCross };
