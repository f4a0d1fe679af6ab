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

// The system's words for a failed call, whatever call and path the message
// names: "ENOENT: no such file or directory". Node.js 14.17 and newer tell
// them by errno; before, they are the head of the message, or the code alone
// where the message is another's ("spawn X EACCES").
function osText(err) {
  const { getSystemErrorMap } = require('util');
  const known = typeof getSystemErrorMap === 'function' && Number.isInteger(err.errno)
    ? getSystemErrorMap().get(err.errno) : undefined;
  if (known !== undefined && known[0] === err.code) return `${known[0]}: ${known[1]}`;
  const message = String(err.message);
  if (typeof err.code === 'string' && /^E[A-Z0-9]+$/.test(err.code) && !message.startsWith(`${err.code}: `)) return err.code;
  return message.split(', ')[0];
}

module.exports = { BuildError, CheckError, osText, EXIT_NOT_BUILT, EXIT_FAILURE, EXIT_CANNOT_RUN };
