'use strict';
// What to tell a user whose build wrote no JSON message at all: cargo was
// not asked for it. velmoor asks only when it runs cargo (or cross) itself;
// behind another program, the option has to be given where cargo is run.
const path = require('path');
const { isCargo, withMessageFormat, commandLine } = require('./command');

const FORMAT = '--message-format=json-render-diagnostics';
const SHELLS = new Set(['sh', 'bash', 'dash', 'zsh', 'ksh', 'ash', 'fish']);

// The script of `sh -c SCRIPT` with the option after cargo's subcommand,
// or null when no cargo command can be seen in it.
function scriptWithFormat(script) {
  const m = /(^|[\s;&|(])((?:\S*\/)?(?:cargo|cross)(?:\s+\+\S+)?\s+[a-z][\w-]*)/.exec(script);
  if (m === null || script.includes('--message-format')) return null;
  const end = m.index + m[0].length;
  return `${script.slice(0, end)} ${FORMAT}${script.slice(end)}`;
}

// The command line as it should have been, or null when it cannot be told.
function commandWithFormat(command, args) {
  const at = args.findIndex((word) => isCargo(word));
  if (at !== -1) {
    return commandLine(command, [...args.slice(0, at + 1), ...withMessageFormat(args.slice(at + 1))]);
  }
  const script = args.indexOf('-c');
  if (SHELLS.has(path.basename(command)) && script !== -1 && script + 1 < args.length) {
    const fixed = scriptWithFormat(args[script + 1]);
    if (fixed !== null) return commandLine(command, [...args.slice(0, script + 1), fixed, ...args.slice(script + 2)]);
  }
  return null;
}

// `source` is the command run, or null for a message stream (`file`, else
// standard input).
function noJsonAdvice(command, args, file) {
  if (command === undefined) {
    return `${file === undefined ? 'standard input' : file} held no JSON message at all: cargo was not asked for ` +
      `JSON; run it as cargo build ${FORMAT}`;
  }
  const said = `${commandLine(command, args)} wrote no JSON message at all: cargo was not asked for JSON`;
  const fixed = commandWithFormat(command, args);
  const name = path.basename(command);
  if (fixed !== null) return `${said}; ${name} runs cargo, so give ${FORMAT} there: ${fixed}`;
  return `${said}; velmoor gives cargo ${FORMAT} only when it runs cargo itself, so give it to the cargo ` +
    `that ${name} runs`;
}

module.exports = { noJsonAdvice };
