'use strict';
// Line feeds in a byte stream: the line splitter, and reading standard
// input or a message file into it.
const fs = require('fs');
const { BuildError, osText } = require('./errors');

// Splits a byte stream at line feeds. onLine(buf, start, end, newline) gets
// the line's bytes as buf[start, end); with `newline`, buf[end] is the line
// feed that ended it, so the line and its feed are one slice wherever the
// reads cut it. A last line without one is delivered at the end.
class LineSplitter {
  constructor(onLine, onBatch) {
    this.onLine = onLine;
    this.onBatch = onBatch;
    this.pieces = [];
  }

  push(chunk) {
    let start = 0;
    let feed = chunk.indexOf(10);
    if (this.pieces.length > 0) {
      if (feed === -1) {
        this.pieces.push(chunk);
        return;
      }
      this.pieces.push(chunk.subarray(0, feed + 1));
      const line = Buffer.concat(this.pieces);
      this.pieces = [];
      this.onLine(line, 0, line.length - 1, true);
      start = feed + 1;
      feed = chunk.indexOf(10, start);
    }
    while (feed !== -1) {
      this.onLine(chunk, start, feed, true);
      start = feed + 1;
      feed = chunk.indexOf(10, start);
    }
    if (start < chunk.length) this.pieces.push(chunk.subarray(start));
    this.onBatch();
  }

  end() {
    if (this.pieces.length > 0) {
      const line = Buffer.concat(this.pieces);
      this.pieces = [];
      this.onLine(line, 0, line.length, false);
    }
    this.onBatch();
  }
}

const CHUNK = 1 << 16;

// Reads a descriptor to its end into the splitter. The descriptor is used as
// it is: a source made non-blocking by someone else is waited for, briefly
// and repeatedly, instead of being taken for broken; standard input that is
// not open reads as empty.
async function readAll(fd, splitter, isStopped) {
  const read = (buffer) => new Promise((resolve, reject) => {
    fs.read(fd, buffer, 0, buffer.length, null, (err, n) => (err ? reject(err) : resolve(n)));
  });
  let idle = 1;
  while (!isStopped()) {
    const buffer = Buffer.allocUnsafe(CHUNK);
    let n;
    try {
      n = await read(buffer);
    } catch (err) {
      if (err.code === 'EAGAIN') {
        await new Promise((resolve) => setTimeout(resolve, idle));
        idle = Math.min(2 * idle, 50);
        continue;
      }
      if (err.code === 'EBADF' && fd === 0) break;
      throw err;
    }
    idle = 1;
    if (n === 0) break;
    splitter.push(buffer.subarray(0, n));
  }
  if (!isStopped()) splitter.end();
}

function openInput(file) {
  if (file === undefined) return 0;
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    if (fs.fstatSync(fd).isDirectory()) throw new Error('EISDIR: illegal operation on a directory');
  } catch (err) {
    if (fd !== undefined) fs.closeSync(fd);
    throw new BuildError('VELMOOR_INPUT_FAILED', `cannot read the messages in ${file}: ${osText(err)}; ` +
      'check the path given to --file');
  }
  return fd;
}

module.exports = { LineSplitter, readAll, openInput };
