'use strict';
// Line feeds in a byte stream: the line splitter, and reading standard
// input or a message file into it.
const fs = require('fs');
const { BuildError, osText } = require('./errors');
const { FLAGS } = require('./words');

// Splits a byte stream at line feeds. onLine(buf, start, end, newline) gets
// the line's bytes as buf[start, end); with `newline`, buf[end] is the line
// feed that ended it, so the line and its feed are one slice wherever the
// reads cut it. A last line without one is delivered at the end.
//
// A line longer than `limit` bytes is never assembled (no string could
// hold it): its bytes go to onLong(bytes, first) as they come, its line
// feed with them.
//
// With `onLines` set, the lines that a read holds whole go to
// onLines(buf, start, end) together instead: buf[start, end) is one or
// more lines, each with its line feed, the last at end - 1.
class LineSplitter {
  constructor(onLine, onBatch, onLong = () => {}, limit = require('buffer').constants.MAX_STRING_LENGTH) {
    this.onLine = onLine;
    this.onLines = null;
    this.onBatch = onBatch;
    this.onLong = onLong;
    this.limit = limit;
    this.pieces = [];
    this.length = 0;
    this.long = false;
  }

  push(chunk) {
    let start = 0;
    let feed = chunk.indexOf(10);
    if (this.long || this.pieces.length > 0) {
      const head = feed === -1 ? chunk : chunk.subarray(0, feed + 1);
      if (!this.long && this.length + head.length - (feed === -1 ? 0 : 1) > this.limit) {
        this.long = true;
        this.onLong(Buffer.alloc(0), true);
        for (const piece of this.pieces) this.onLong(piece, false);
        this.pieces = [];
        this.length = 0;
      }
      if (this.long) {
        this.onLong(head, false);
        if (feed !== -1) this.long = false;
      } else if (feed === -1) {
        this.pieces.push(chunk);
        this.length += chunk.length;
        return;
      } else {
        this.pieces.push(head);
        const line = Buffer.concat(this.pieces);
        this.pieces = [];
        this.length = 0;
        this.onLine(line, 0, line.length - 1, true);
      }
      if (feed === -1) {
        this.onBatch();
        return;
      }
      start = feed + 1;
      feed = chunk.indexOf(10, start);
    }
    if (this.onLines !== null && feed !== -1) {
      const last = chunk.lastIndexOf(10);
      this.onLines(chunk, start, last + 1);
      start = last + 1;
      feed = -1;
    }
    while (feed !== -1) {
      this.onLine(chunk, start, feed, true);
      start = feed + 1;
      feed = chunk.indexOf(10, start);
    }
    if (start < chunk.length) {
      this.pieces.push(chunk.subarray(start));
      this.length = chunk.length - start;
    }
    this.onBatch();
  }

  end() {
    if (this.pieces.length > 0) {
      const line = Buffer.concat(this.pieces);
      this.pieces = [];
      this.length = 0;
      this.onLine(line, 0, line.length, false);
    }
    this.long = false;
    this.onBatch();
  }
}

const CHUNK = 1 << 16;

// Reads a descriptor to its end into the splitter. The descriptor is used as
// it is: a source made non-blocking by someone else is waited for, briefly
// and repeatedly, instead of being taken for broken; standard input that is
// not open reads as empty.
// `room` resolves when the lines read so far are out of the way.
async function readAll(fd, splitter, isStopped, room = () => undefined) {
  const read = (buffer) => new Promise((resolve, reject) => {
    fs.read(fd, buffer, 0, buffer.length, null, (err, n) => (err ? reject(err) : resolve(n)));
  });
  let idle = 1;
  while (!isStopped()) {
    await room();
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

function openInput(file, words = FLAGS) {
  if (file === undefined) return 0;
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    if (fs.fstatSync(fd).isDirectory()) throw new Error('EISDIR: illegal operation on a directory');
  } catch (err) {
    if (fd !== undefined) fs.closeSync(fd);
    throw new BuildError('VELMOOR_INPUT_FAILED', `cannot read the messages in ${file}: ${osText(err)}; ` +
      words.checkFile);
  }
  return fd;
}

module.exports = { LineSplitter, readAll, openInput };
