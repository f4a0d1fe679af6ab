'use strict';
// Writes to descriptors 1 and 2 directly: a Node stream over a pipe would
// switch the descriptor to non-blocking mode under whoever shares it (the
// native module writes its progress lines to descriptor 2 itself).
const fs = require('fs');

function writeAll(fd, data) {
  const bytes = typeof data === 'string' ? Buffer.from(data) : data;
  let offset = 0;
  while (offset < bytes.length) {
    try {
      offset += fs.writeSync(fd, bytes, offset);
    } catch (err) {
      if (err.code !== 'EAGAIN') throw err;
      // Someone made the descriptor non-blocking; wait for room, briefly.
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 10);
    }
  }
}

// A line on standard error, when there is one to write to.
function report(text) {
  try {
    writeAll(2, text);
  } catch {
    // nowhere left to report to
  }
}

// A value from outside (a path cargo reported, say) as a message shows it:
// as it is when it is short and plain; else quoted, with its control
// characters escaped, and cut to its first `max` characters.
function shown(value, max = 240) {
  const text = String(value);
  // eslint-disable-next-line no-control-regex
  if (text.length <= max && !/[\u0000-\u001f\u007f]/.test(text)) return text;
  if (text.length <= max) return JSON.stringify(text);
  return `${JSON.stringify(text.slice(0, max))}... (${text.length} characters)`;
}

module.exports = { writeAll, report, shown };
