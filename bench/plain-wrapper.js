'use strict';
// The yardstick of the wrap benchmark: the way a build wrapper is commonly
// written in plain JavaScript. It spawns the command, reads its standard
// output with Node's readline module, JSON.parses each line, passes text
// lines through and copies the file of a matching compiler artifact.
//
//   node bench/plain-wrapper.js TYPE CRATE DEST -- COMMAND [ARGS...]
const fs = require('fs');
const readline = require('readline');
const { spawn } = require('child_process');

const [type, crate, dest, dashes, command, ...args] = process.argv.slice(2);
if (dashes !== '--' || !command) {
  console.error('usage: node bench/plain-wrapper.js TYPE CRATE DEST -- COMMAND [ARGS...]');
  process.exit(2);
}
const wanted = crate.replace(/-/g, '_');
let copied = false;

const child = spawn(command, args, { stdio: ['inherit', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
lines.on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    process.stdout.write(`${line}\n`);
    return;
  }
  if (message.reason !== 'compiler-artifact') return;
  const { target, filenames, profile } = message;
  if (target.name.replace(/-/g, '_') !== wanted || profile.test) return;
  const i = target.crate_types.indexOf(type);
  if (i === -1) return;
  fs.copyFileSync(filenames[i], dest);
  copied = true;
});
child.on('close', (status) => {
  process.exitCode = status !== 0 ? status : copied ? 0 : 1;
});
