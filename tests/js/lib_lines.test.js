'use strict';
// The line splitter on its own: whatever way the reads cut a stream, the
// lines it hands on, each with its own line feed, add up to the stream.
const { describe, it } = require('node:test');
const assert = require('node:assert');
const { LineSplitter } = require('../../lib/lines');

// Feeds `chunks` through a splitter and gives what came out: each line as
// the bytes it was handed over as (with its line feed where it had one),
// the long lines' bytes, and the batch ends. With `together`, the lines a
// read holds whole come in one range, cut here into lines.
function split(chunks, limit, together = false) {
  const out = { lines: [], long: [], batches: 0 };
  const splitter = new LineSplitter(
    (buf, start, end, newline) => {
      if (newline) assert.strictEqual(buf[end], 10, 'buf[end] is the line feed that ended the line');
      out.lines.push(buf.subarray(start, newline ? end + 1 : end).toString('latin1'));
    },
    () => {
      out.batches++;
    },
    (bytes, first) => {
      if (first) out.long.push('');
      out.long[out.long.length - 1] += bytes.toString('latin1');
    },
    limit,
  );
  if (together) {
    splitter.onLines = (buf, start, end) => {
      assert.ok(start < end && buf[end - 1] === 10, 'a range of whole lines, the last byte a line feed');
      for (let feed = buf.indexOf(10, start); feed !== -1 && feed < end; feed = buf.indexOf(10, start)) {
        out.lines.push(buf.subarray(start, feed + 1).toString('latin1'));
        start = feed + 1;
      }
    };
  }
  for (const chunk of chunks) splitter.push(Buffer.from(chunk, 'latin1'));
  splitter.end();
  return out;
}

describe('LineSplitter', () => {
  const cases = [
    { name: 'one chunk of whole lines', chunks: ['a\nbb\n'], lines: ['a\n', 'bb\n'] },
    { name: 'a last line without a line feed', chunks: ['a\nb'], lines: ['a\n', 'b'] },
    { name: 'empty lines', chunks: ['\n\n'], lines: ['\n', '\n'] },
    { name: 'a line cut in two', chunks: ['ab', 'c\nd\n'], lines: ['abc\n', 'd\n'] },
    { name: 'a line cut in three', chunks: ['a', 'b', 'c\n'], lines: ['abc\n'] },
    { name: 'a cut just before the line feed', chunks: ['abc', '\n'], lines: ['abc\n'] },
    { name: 'a cut just after the line feed', chunks: ['abc\n', 'd'], lines: ['abc\n', 'd'] },
    { name: 'a carriage return is part of the line', chunks: ['a\r\n', '\r'], lines: ['a\r\n', '\r'] },
    { name: 'bytes that are not UTF-8 pass as they are', chunks: ['\xff\xfe', '\x80\n'], lines: ['\xff\xfe\x80\n'] },
    { name: 'nothing at all', chunks: [], lines: [] },
    { name: 'empty reads', chunks: ['', 'a', '', '\n'], lines: ['a\n'] },
  ];
  for (const c of cases) {
    for (const together of [false, true]) {
      it(`${c.name}${together ? ', whole lines of a read together' : ''}`, () => {
        const out = split(c.chunks, undefined, together);
        assert.deepStrictEqual(out.lines, c.lines);
        assert.strictEqual(out.lines.join(''), c.chunks.join(''));
        assert.deepStrictEqual(out.long, []);
      });
    }
  }

  it('hands every byte on whichever way a stream is cut, the whole lines of a read apart or together', () => {
    const stream = 'first\n{"x":1}\n\nlast line, no feed';
    for (const together of [false, true]) {
      for (let a = 0; a <= stream.length; a++) {
        for (let b = a; b <= stream.length; b++) {
          const out = split([stream.slice(0, a), stream.slice(a, b), stream.slice(b)], undefined, together);
          assert.deepStrictEqual(out.lines, ['first\n', '{"x":1}\n', '\n', 'last line, no feed'],
            `cut at ${a}, ${b}${together ? ', together' : ''}`);
        }
      }
    }
  });

  it('ends a batch after every read and at the end', () => {
    assert.strictEqual(split(['a\nb', 'c\n', 'd']).batches, 4);
  });

  describe('a line longer than the limit', () => {
    const cases = [
      // A line seen whole in one read is not assembled: the limit is for the
      // bytes kept across reads.
      { name: 'in one read', chunks: ['ok\n0123456789\nafter\n'], lines: ['ok\n', '0123456789\n', 'after\n'], long: [] },
      { name: 'over several reads', chunks: ['ok\n0123', '456789', 'ab\nafter\n'], lines: ['ok\n', 'after\n'],
        long: ['0123456789ab\n'] },
      { name: 'without a line feed at the end', chunks: ['0123', '456789'], lines: [], long: ['0123456789'] },
      { name: 'one byte too long', chunks: ['0123', '45\n'], lines: [], long: ['012345\n'] },
      { name: 'just at the limit', chunks: ['0123', '4\n'], lines: ['01234\n'], long: [] },
    ];
    for (const c of cases) {
      for (const together of [false, true]) {
        it(`${c.name}${together ? ', whole lines of a read together' : ''}`, () => {
          const out = split(c.chunks, 5, together);
          assert.deepStrictEqual(out.long, c.long);
          assert.deepStrictEqual(out.lines, c.lines);
        });
      }
    }
  });
});
