'use strict';
// A few lines for each failed test of a TAP log from `node --test`: its
// name, where it is, and the start of its error. The lanes append them to a
// file that the test command shows last, so that the end of a failed run
// (all that a CI page may keep) says what failed and how.
//   node tap-digest.js LABEL LOG
const fs = require('fs');

const [label, file] = process.argv.slice(2);
const lines = fs.readFileSync(file, 'utf8').split('\n');
const ERROR_LINES = 6;

const unquote = (text) => (/^'.*'$/.test(text) ? text.slice(1, -1).replace(/''/g, "'") : text);

for (let i = 0; i < lines.length; i++) {
  const failed = /^(\s*)not ok \d+ - (.*)$/.exec(lines[i]);
  if (failed === null) continue;
  const indent = failed[1].length + 2;
  const fields = {};
  let error = [];
  let j = i + 1;
  if ((lines[j] || '').trim() === '---') {
    for (j++; j < lines.length && lines[j].trim() !== '...'; j++) {
      const field = new RegExp(`^ {${indent}}(\\w+): ?(.*)$`).exec(lines[j]);
      if (field === null) continue;
      fields[field[1]] = field[2];
      if (field[1] === 'error') {
        if (field[2] === '|-' || field[2] === '|') {
          for (let k = j + 1; k < lines.length && (lines[k].startsWith(' '.repeat(indent + 2)) || lines[k].trim() === ''); k++) {
            error.push(lines[k].slice(indent + 2));
          }
        } else {
          error = [unquote(field[2])];
        }
      }
    }
  }
  // A suite fails with its tests, which are told themselves.
  if (unquote(fields.failureType || '') === 'subtestsFailed' || unquote(fields.type || '') === 'suite') continue;
  const where = fields.location ? ` (${unquote(fields.location)})` : '';
  console.log(`${label}: not ok: ${failed[2]}${where}`);
  for (const line of error.filter((l) => l.trim() !== '').slice(0, ERROR_LINES)) console.log(`${label}:   ${line}`);
}
