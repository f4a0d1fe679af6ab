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

// Text for a descriptor, written in order without blocking the thread that
// runs the event loop (and so the signal handlers): the writes wait in the
// thread pool when the reader is slow. `full` says when the backlog is large
// enough for the source to pause; room() and idle() resolve once it is
// small again, or empty. A reader that went away (EPIPE) ends the output.
const BACKLOG = 1 << 20;
let inFlight = 0;

class TextOutput {
  constructor(fd) {
    this.fd = fd;
    this.queue = [];
    this.queued = 0;
    this.busy = false;
    this.closed = false;
    this.error = null;
    this.waiters = [];
  }

  get full() {
    return this.queued >= BACKLOG && !this.closed;
  }

  write(bytes) {
    if (this.closed) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    if (!this.busy) this.next();
  }

  next() {
    this.busy = true;
    // What waits goes in one write.
    if (this.queue.length > 1) this.queue = [Buffer.concat(this.queue)];
    const bytes = this.queue[0];
    inFlight++;
    fs.write(this.fd, bytes, 0, bytes.length, null, (err, n) => {
      inFlight--;
      if (this.closed) return;
      if (err && err.code === 'EAGAIN') {
        // Someone made the descriptor non-blocking; wait for room, briefly.
        setTimeout(() => this.next(), 10);
        return;
      }
      if (err) {
        if (err.code !== 'EPIPE') this.error = err;
        this.abandon();
        return;
      }
      this.queued -= n;
      if (n < bytes.length) this.queue[0] = bytes.subarray(n);
      else this.queue.shift();
      if (this.queue.length > 0) this.next();
      else this.busy = false;
      this.wake();
    });
  }

  wake() {
    const waiting = this.waiters;
    this.waiters = [];
    for (const waiter of waiting) {
      if (!waiter.check()) this.waiters.push(waiter);
    }
  }

  until(ready) {
    return new Promise((resolve) => {
      const waiter = { check: () => (ready() ? (resolve(), true) : false) };
      if (!waiter.check()) this.waiters.push(waiter);
    });
  }

  room() {
    return this.until(() => this.closed || this.queued < BACKLOG);
  }

  idle() {
    return this.until(() => this.closed || this.queue.length === 0);
  }

  // Drops what is not written yet; a write under way is left to the thread
  // pool.
  abandon() {
    this.closed = true;
    this.queue = [];
    this.queued = 0;
    this.wake();
  }
}

// Whether a write is still under way (blocked on a reader that does not
// read), which would keep the process from exiting.
function writesInFlight() {
  return inFlight > 0;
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

module.exports = { writeAll, report, shown, TextOutput, writesInFlight };
