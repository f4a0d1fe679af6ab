'use strict';
// The command the build step runs: finding programs on PATH, the message
// format cargo is given, and the words for a command that cannot run. And
// the checks that let --mount fail early and in one line.
const fs = require('fs');
const path = require('path');
const { BuildError, osText, EXIT_CANNOT_RUN } = require('./errors');
const { FLAGS } = require('./words');

const RENDERING_FORMAT = '--message-format=json-render-diagnostics';

const windows = process.platform === 'win32';

// An environment variable by its name, which on Windows is any case (a copy
// of process.env keeps Windows' own "Path").
function envValue(env, name) {
  if (!windows) return env[name];
  const key = Object.keys(env).find((k) => k.toUpperCase() === name);
  return key === undefined ? undefined : env[key];
}

function namesFolder(program) {
  return program.includes('/') || (windows && (program.includes('\\') || /^[A-Za-z]:/.test(program)));
}

// On Windows a program is named without its extension: the ones PATHEXT
// lists are tried in turn (a name with an extension of its own is taken as
// it is).
function candidates(program, env) {
  if (!windows || path.extname(program) !== '') return [program];
  return (envValue(env, 'PATHEXT') || '.COM;.EXE;.BAT;.CMD').split(';').filter(Boolean).map((ext) => program + ext);
}

function findOnPath(program, env) {
  if (namesFolder(program)) return program;
  const names = candidates(program, env);
  for (const dir of (envValue(env, 'PATH') || '').split(path.delimiter)) {
    for (const name of names) {
      const file = path.join(dir || '.', name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// A program's name without its folder (and on Windows without ".exe").
function programName(command) {
  const name = path.basename(command);
  return windows ? name.replace(/\.exe$/i, '') : name;
}

function isCargo(command) {
  const name = programName(command);
  return name === 'cargo' || name === 'cross';
}

// cargo's arguments up to a lone "--" (what follows goes to the program).
function cargoOwnArgs(args) {
  const end = args.indexOf('--');
  return end === -1 ? args : args.slice(0, end);
}

function messageFormats(args) {
  const own = cargoOwnArgs(args);
  const formats = [];
  own.forEach((arg, i) => {
    if (arg === '--message-format' && i + 1 < own.length) formats.push(...own[i + 1].split(','));
    else if (arg.startsWith('--message-format=')) formats.push(...arg.slice(17).split(','));
  });
  return formats;
}

// For cargo: JSON messages on standard output with the diagnostics rendered
// on standard error as usual, unless the caller chose a format.
function withMessageFormat(args) {
  if (cargoOwnArgs(args).some((arg) => arg.startsWith('--message-format'))) return args;
  const end = args.indexOf('--');
  if (end === -1) return [...args, RENDERING_FORMAT];
  return [...args.slice(0, end), RENDERING_FORMAT, ...args.slice(end)];
}

function commandLine(command, args) {
  return [command, ...args].map((w) => (/^[\w@%+=:,./-]+$/.test(w) ? w : `'${w.split("'").join("'\\''")}'`))
    .join(' ');
}

function cannotRun(command, err, words = FLAGS) {
  const name = path.basename(command);
  if (err.code === 'ENOENT' && !namesFolder(command)) {
    const program = programName(command);
    let hint = `add its folder to PATH or ${words.fullPath}`;
    if (program === 'cargo') {
      hint = `install Rust (rustup puts ${name} in ~/.cargo/bin), add its folder to PATH, or ${words.fullPath}`;
    } else if (program === 'cross') {
      // cross is no part of Rust's own installation: it is a program of its
      // own that runs cargo in a container.
      hint = 'cross needs a container engine (Docker or Podman) and the cross program itself, which ' +
        '`cargo install cross` puts in ~/.cargo/bin (see https://github.com/cross-rs/cross); add its folder to ' +
        `PATH, or ${words.fullPath}`;
    }
    return new BuildError('VELMOOR_COMMAND_NOT_FOUND', `cannot run ${command}: not found on PATH; ${hint}`,
      { exitCode: EXIT_CANNOT_RUN });
  }
  // A failed spawn says only "spawn X EACCES"; the system's text says more.
  return new BuildError('VELMOOR_COMMAND_NOT_FOUND', `cannot run ${command}: ${osText(err)}`, { exitCode: EXIT_CANNOT_RUN });
}

// The translation asks `cargo metadata` on this machine: a missing cargo is
// told before anything runs.
function checkCargoForMount(mountPoint, env, words = FLAGS) {
  const cargo = env.CARGO !== undefined ? env.CARGO : 'cargo';
  if (cargo === '' || findOnPath(cargo, env) === null) {
    throw new BuildError('VELMOOR_MOUNT_FAILED', `${words.mount(mountPoint)} translates paths with ` +
      `\`cargo metadata\` on this machine, but ${cargo === '' ? 'CARGO is set to nothing' : `${cargo} is not on PATH`}; ` +
      'install cargo here, or set CARGO to its path');
  }
}

module.exports = {
  isCargo, programName, messageFormats, withMessageFormat, commandLine, cannotRun, checkCargoForMount, findOnPath,
};
