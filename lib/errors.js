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

// A built file that must not replace its destination (the wrong machine, not
// an addon, too new a glibc): the build gave nothing usable, so the exit
// status is that of a file not built.
class CheckError extends BuildError {
  constructor(message, details = {}) {
    super('VELMOOR_CHECK_FAILED', message, details);
    this.exitCode = EXIT_NOT_BUILT;
  }
}

// "ENOENT: no such file or directory, open '/x'" -> "ENOENT: no such file or directory"
function osText(err) {
  return String(err.message).split(', ')[0];
}

module.exports = { BuildError, CheckError, osText, EXIT_NOT_BUILT, EXIT_FAILURE, EXIT_CANNOT_RUN };
