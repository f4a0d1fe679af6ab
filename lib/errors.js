'use strict';
// The one error type of velmoor/build: a code to tell failures apart and the
// exit status the velmoor command gives each; and the words of a system error.

const EXIT_NOT_BUILT = 1;
const EXIT_FAILURE = 3;
const EXIT_CANNOT_RUN = 127;

class BuildError extends Error {
  constructor(code, message, details = {}) {
    super(message);
    this.name = 'BuildError';
    this.code = code;
    this.exitCode = EXIT_FAILURE;
    Object.assign(this, details);
  }
}

// "ENOENT: no such file or directory, open '/x'" -> "ENOENT: no such file or directory"
function osText(err) {
  return String(err.message).split(', ')[0];
}

module.exports = { BuildError, osText, EXIT_NOT_BUILT, EXIT_FAILURE, EXIT_CANNOT_RUN };
