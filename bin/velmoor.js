#!/usr/bin/env node
'use strict';
// velmoor: find a crate's output file in cargo's JSON message stream, from a
// shell or an npm script. Everything it knows about the stream comes from the
// native module's eight functions.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const tty = require('tty');

const EXIT_FOUND = 0;
const EXIT_NOT_FOUND = 1;
const EXIT_USAGE = 2;
const EXIT_FAILURE = 3;

const HELP = `Usage: velmoor [options] <crate> <crate-type>
       velmoor [options] --crate <crate> --type <crate-type>

Reads cargo's JSON message stream (cargo build --message-format=json) from
standard input or a file, finds the compiler artifact of <crate> and prints
the path of its output file of <crate-type> (cdylib, staticlib, rlib, bin, ...).
Crate names match with "-" and "_" taken as the same character.

Options:
  --crate NAME           the crate to look for (instead of the first operand)
  --type TYPE            the crate type of the file (instead of the second operand)
  -f, --file PATH        read the messages from PATH instead of standard input
  -c, --copy DEST        copy the file to DEST, or into DEST when it is a directory
                         (or ends in "/"), and print the copy's path; the copy is
                         written under a temporary name and renamed, so DEST is
                         never left holding part of a file
  -m, --mount DIR        the target directory as a build in a container saw it:
                         the path is translated to the host's target directory,
                         which \`cargo metadata\` reports ($CARGO, else cargo on PATH)
      --manifest-path P  the Cargo.toml that metadata query reads (needs --mount)
  -v, --verbose          a progress line per message on standard error
  -h, --help             show this help and exit
  -V, --version          print velmoor's version and exit

The whole stream is read before the answer is printed: velmoor returns once
the build has closed its output.

Exit status:
  0  found (and copied, with --copy)
  1  no artifact of the crate in the stream, or none of its files has that crate type
  2  usage error
  3  any other failure: the message file cannot be opened, the translation or the
     copy failed, or the native module reported an internal error

Example:
  cargo build --message-format=json | velmoor my-crate cdylib --copy dist/
`;

class UsageError extends Error {}
class Failure extends Error {}

// fd 1 and 2 are written directly: a Node stream over a pipe would switch the
// descriptor to non-blocking mode, and fd 2 (often the same pipe as fd 1) is
// where the native module writes its progress lines.
function writeAll(fd, text) {
  const bytes = Buffer.from(text);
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

function say(text) {
  writeAll(1, `${text}\n`);
}

function complain(text) {
  try {
    const line = text.replace(/\s*[\r\n]+\s*/g, ' ');
    writeAll(2, line.startsWith('velmoor: ') ? `${line}\n` : `velmoor: ${line}\n`);
  } catch {
    // nowhere left to report to
  }
}

const VALUE_OPTIONS = new Map([
  ['--crate', 'crate'], ['--type', 'type'],
  ['--file', 'file'], ['-f', 'file'],
  ['--copy', 'copy'], ['-c', 'copy'],
  ['--mount', 'mount'], ['-m', 'mount'],
  ['--manifest-path', 'manifestPath'],
]);
const FLAG_OPTIONS = new Map([
  ['--verbose', 'verbose'], ['-v', 'verbose'],
  ['--help', 'help'], ['-h', 'help'],
  ['--version', 'version'], ['-V', 'version'],
]);

function parseArguments(argv) {
  const options = {};
  const operands = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      operands.push(...argv.slice(i + 1));
      break;
    }
    if (!arg.startsWith('-') || arg === '-') {
      operands.push(arg);
      continue;
    }
    const eq = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const name = eq === -1 ? arg : arg.slice(0, eq);
    if (FLAG_OPTIONS.has(name)) {
      if (eq !== -1) throw new UsageError(`${name} takes no value`);
      options[FLAG_OPTIONS.get(name)] = true;
      continue;
    }
    if (!VALUE_OPTIONS.has(name)) throw new UsageError(`unknown option ${name}`);
    let value;
    if (eq !== -1) {
      value = arg.slice(eq + 1);
    } else {
      if (i + 1 >= argv.length) throw new UsageError(`${name} needs a value`);
      value = argv[++i];
    }
    const key = VALUE_OPTIONS.get(name);
    if (value === '') throw new UsageError(`${name} needs a non-empty value`);
    if (options[key] !== undefined) throw new UsageError(`${name} is given more than once`);
    options[key] = value;
  }
  if (options.help || options.version) return options;

  for (const [key, flag] of [['crate', '--crate'], ['type', '--type']]) {
    if (options[key] !== undefined) continue;
    if (operands.length === 0) {
      throw new UsageError(key === 'crate' ? 'missing the crate name' : 'missing the crate type');
    }
    const operand = operands.shift();
    if (operand === '') throw new UsageError(`the ${flag.slice(2)} must not be empty`);
    options[key] = operand;
  }
  if (operands.length > 0) throw new UsageError(`unexpected operand ${operands[0]}`);
  if (options.manifestPath !== undefined && options.mount === undefined) {
    throw new UsageError('--manifest-path is only used with --mount');
  }
  return options;
}

function osText(err) {
  // "ENOENT: no such file or directory, open '/x'" -> "ENOENT: no such file or directory"
  return String(err.message).split(', ')[0];
}

// Copies src to dest through a temporary file in the destination's folder:
// the final name appears only once the whole file is on disk.
function copyFile(src, dest) {
  let target = dest;
  let destIsDir = dest.endsWith('/');
  if (!destIsDir) {
    try {
      destIsDir = fs.statSync(dest).isDirectory();
    } catch (err) {
      if (err.code !== 'ENOENT') throw new Failure(`cannot copy to ${dest}: ${osText(err)}`);
    }
  }
  if (destIsDir) target = path.join(dest, path.basename(src));
  const temp = path.join(path.dirname(target),
    `.${path.basename(target)}.${process.pid}-${crypto.randomBytes(6).toString('hex')}.tmp`);

  let input;
  try {
    input = fs.openSync(src, 'r');
  } catch (err) {
    throw new Failure(`cannot read ${src}: ${osText(err)}`);
  }
  let output;
  let created = false;
  let renamed = false;
  try {
    try {
      output = fs.openSync(temp, 'wx', 0o600);
      created = true;
    } catch (err) {
      throw new Failure(`cannot copy to ${target}: ${osText(err)}`);
    }
    let step = 'read';
    try {
      const buffer = Buffer.allocUnsafe(1 << 16);
      for (;;) {
        step = 'read';
        const n = fs.readSync(input, buffer, 0, buffer.length, null);
        if (n === 0) break;
        step = 'write';
        for (let done = 0; done < n;) done += fs.writeSync(output, buffer, done, n - done);
      }
      step = 'write';
      fs.fchmodSync(output, fs.fstatSync(input).mode & 0o777);
      fs.fsyncSync(output);
      fs.closeSync(output);
      output = undefined;
      step = 'rename';
      fs.renameSync(temp, target);
      renamed = true;
    } catch (err) {
      const what = step === 'read' ? `cannot read ${src}` : `cannot copy to ${target}`;
      throw new Failure(`${what}: ${osText(err)}`);
    }
  } finally {
    for (const fd of [output, input]) {
      if (fd === undefined) continue;
      try {
        fs.closeSync(fd);
      } catch {
        // only the source, or a temporary file about to be removed, is closed here
      }
    }
    if (created && !renamed) {
      try {
        fs.unlinkSync(temp);
      } catch {
        // already gone
      }
    }
  }
  // The rename itself is durable only once the folder is synced.
  try {
    const dir = fs.openSync(path.dirname(target), 'r');
    try {
      fs.fsyncSync(dir);
    } finally {
      fs.closeSync(dir);
    }
  } catch {
    // some file systems cannot sync a folder; the copy is complete regardless
  }
  return target;
}

function loadModule() {
  try {
    return require('../index.js');
  } catch (err) {
    throw new Failure(err.message);
  }
}

function run(argv) {
  const options = parseArguments(argv);
  if (options.help) {
    writeAll(1, HELP);
    return EXIT_FOUND;
  }
  if (options.version) {
    say(require('../package.json').version);
    return EXIT_FOUND;
  }
  if (options.file === undefined && tty.isatty(0)) {
    throw new UsageError('standard input is a terminal: pipe cargo\'s JSON messages in, or use --file');
  }

  const velmoor = loadModule();
  const mount = options.mount ?? null;
  const manifest = options.manifestPath ?? null;
  const verbose = options.verbose === true;
  let file;
  try {
    const stream = options.file === undefined
      ? velmoor.fromStdin(mount, manifest, verbose)
      : velmoor.fromFile(options.file, mount, manifest, verbose);
    const artifact = velmoor.findArtifact(stream, options.crate);
    if (artifact === null) {
      complain(`no compiler artifact for crate ${options.crate} in the message stream`);
      return EXIT_NOT_FOUND;
    }
    file = velmoor.findFileByCrateType(artifact, options.type);
    if (file === null) {
      complain(`crate ${options.crate} has no file of crate type ${options.type}`);
      return EXIT_NOT_FOUND;
    }
  } catch (err) {
    throw new Failure(err.message);
  }

  if (options.copy === undefined) {
    say(file);
    return EXIT_FOUND;
  }
  const copy = copyFile(file, options.copy);
  if (verbose) writeAll(2, `velmoor: copied ${file} to ${copy}\n`);
  say(copy);
  return EXIT_FOUND;
}

function main() {
  try {
    process.exitCode = run(process.argv.slice(2));
  } catch (err) {
    if (err instanceof UsageError) {
      complain(`${err.message} (see velmoor --help)`);
      process.exitCode = EXIT_USAGE;
    } else {
      complain(err instanceof Failure ? err.message : String(err && err.stack || err));
      process.exitCode = EXIT_FAILURE;
    }
  }
}

main();
