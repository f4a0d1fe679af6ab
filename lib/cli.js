'use strict';
// The velmoor command: the build step of an npm package that ships a Rust
// addon, and a way to find a crate's output file in cargo's JSON message
// stream. This file parses the arguments; the work is velmoor/build's.
// bin/velmoor.js runs main().

const { writeAll, report, writesInFlight } = require('./output');
const { BuildError, EXIT_FAILURE } = require('./errors');
const { crateTypeMistake } = require('./match');
const { placeholdersOf } = require('./targets');

const EXIT_OK = 0;
const EXIT_USAGE = 2;

const HELP = `Usage: velmoor [options] ARTIFACT... -- COMMAND [ARGS...]
       velmoor [options] ARTIFACT...          (messages on standard input)
       velmoor [options] <crate> <crate-type>

The first form runs COMMAND (usually cargo build), reads cargo's JSON messages
from its standard output as they arrive, and copies the file of each ARTIFACT
into place as soon as cargo reports it. Cargo's diagnostics show on standard
error as usual; text lines of the command's standard output pass through.
For cargo (or cross) --message-format=json-render-diagnostics is added unless
a --message-format is given. The second form reads the same messages from
standard input (or --file). The third prints the path of <crate>'s file of
<crate-type>.

Artifacts:
  -a, --artifact TYPE CRATE DEST
                         copy CRATE's file of crate type TYPE (cdylib, bin,
                         staticlib, ...) to DEST, or into DEST when it is a
                         folder or ends in "/"; missing folders are created;
                         {platform}, {arch} and {abi} in DEST are filled
                         from the built file (linux, x64, gnu, ...)
  -n, --npm TYPE DEST    the same for the crate named like the npm package
                         ($npm_package_name, without an @scope/)
  -ab, -ac, -ad CRATE DEST, -nb, -nc, -nd DEST
                         TYPE as a letter: b bin, c cdylib, d dylib
CRATE is the name of a target or of its package ("-" and "_" taken as the
same character); test builds (cargo test, --all-targets) never match. A later artifact of the same crate
replaces the copy. Copies are atomic: written under a temporary name beside
DEST and renamed, so a failed or interrupted copy leaves DEST as it was.
A copy gives DEST its source's modification time; a DEST of the same size
and time already holds the file and is left alone ("up to date").

Options:
  -m, --mount DIR        the target directory as a build in a container saw it:
                         paths are translated to the host's target directory,
                         which \`cargo metadata\` reports ($CARGO, else cargo on PATH);
                         for cross, /target unless given
      --manifest-path P  the Cargo.toml that metadata query reads (needs --mount)
      --glibc X.Y        refuse a file that needs a glibc newer than X.Y
  -f, --file PATH        read the messages from PATH instead of standard input
  -v, --verbose          a progress line per message on standard error
  -q, --quiet            no line per copy on standard error
  -h, --help             show this help and exit
  -V, --version          print velmoor's version and exit
For the <crate> <crate-type> form:
      --crate NAME       the crate to look for (instead of the first operand)
      --type TYPE        the crate type of the file (instead of the second operand)
  -c, --copy DEST        copy the file to DEST (as -a does) and print the copy's path

Exit status:
  0  every artifact found (and copied)
  1  an artifact was not built, or has no file of that crate type, or its
     file was refused (another machine, not an addon for a .node DEST, a
     newer glibc than --glibc, two packages or platforms for one DEST)
  2  usage error
  3  any other failure: the message file cannot be read, a translation or a
     copy failed, the reader of standard output went away before the end
     (a standard output closed from the start, >&-, is /dev/null to Node.js:
     text lines are dropped and that alone is no failure)
  127  COMMAND could not be started
  N  COMMAND failed with status N (128+S when signal S ended it)

Example (package.json):
  "scripts": { "build": "velmoor -nc index.node -- cargo build" }
  npm run build -- --release     # the extra arguments reach cargo
`;

// A command line that cannot be run as it is.
class UsageError extends BuildError {
  constructor(message) {
    super('VELMOOR_USAGE', message, { exitCode: EXIT_USAGE });
    this.name = 'UsageError';
  }
}

const LETTERS = { b: 'bin', c: 'cdylib', d: 'dylib' };

const VALUE_OPTIONS = new Map([
  ['--crate', 'crate'], ['--type', 'type'],
  ['--file', 'file'], ['-f', 'file'],
  ['--copy', 'copy'], ['-c', 'copy'],
  ['--mount', 'mount'], ['-m', 'mount'],
  ['--manifest-path', 'manifestPath'],
  ['--glibc', 'glibc'],
]);
const FLAG_OPTIONS = new Map([
  ['--verbose', 'verbose'], ['-v', 'verbose'],
  ['--quiet', 'quiet'], ['-q', 'quiet'],
  ['--help', 'help'], ['-h', 'help'],
  ['--version', 'version'], ['-V', 'version'],
]);

function npmCrate() {
  const name = process.env.npm_package_name;
  if (!name) {
    throw new UsageError('-n takes the crate name from npm_package_name, which is not set: ' +
      'run it from an npm script, or name the crate with -a TYPE CRATE DEST');
  }
  return name.replace(/^@[^/]*\//, '');
}

// -a TYPE CRATE DEST, -n TYPE DEST, and their one-letter forms.
function artifactOption(arg) {
  const m = /^(?:-(a|n)([bcd])?|--(artifact|npm))$/.exec(arg);
  if (m === null) return null;
  const npm = m[1] === 'n' || m[3] === 'npm';
  const type = m[2] === undefined ? null : LETTERS[m[2]];
  const wants = [...(type === null ? ['TYPE'] : []), ...(npm ? [] : ['CRATE']), 'DEST'];
  return { npm, type, wants };
}

// The start of --help, for a command line that gives nothing to do.
const USAGE = `${HELP.slice(0, HELP.indexOf('\n\n'))}\nExample: velmoor -nc index.node -- cargo build\n` +
  'Run velmoor --help for the options.\n';

// A command given without the "--" before it: the line that was meant.
function missingSeparator(argv, at) {
  const { commandLine } = require('./command');
  // Without an artifact before it, the command would find nothing to copy.
  const before = at > 0 ? argv.slice(0, at) : ['-nc', 'index.node'];
  const meant = commandLine('velmoor', [...before, '--', ...argv.slice(at)]);
  return new UsageError(`${argv[at]}: the command to run goes after --, as in ${meant}`);
}

function looksLikeCargo(word) {
  return /^(cargo|cross)$/.test(require('path').basename(word));
}

function parseArguments(argv) {
  const options = { artifacts: [], argv };
  if (argv.length === 0) {
    options.usage = true;
    return options;
  }
  const operands = [];
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      if (options.artifacts.length > 0) {
        options.command = argv.slice(i + 1);
        if (options.command.length === 0) throw new UsageError('-- must be followed by the command to run');
        if (options.command.length === 1 && looksLikeCargo(options.command[0])) {
          throw new UsageError(`${options.command[0]} needs its subcommand, as in -- ${options.command[0]} build`);
        }
      } else {
        operands.push(...argv.slice(i + 1));
      }
      break;
    }
    if (!arg.startsWith('-') || arg === '-') {
      if (options.artifacts.length > 0 || (operands.length === 0 && looksLikeCargo(arg))) {
        throw missingSeparator(argv, i);
      }
      operands.push(arg);
      continue;
    }
    const artifact = artifactOption(arg);
    if (artifact !== null) {
      const values = argv.slice(i + 1, i + 1 + artifact.wants.length);
      if (values.length < artifact.wants.length || values.some((v) => v === '' || v === '--')) {
        throw new UsageError(`${arg} needs ${artifact.wants.join(' ')}`);
      }
      i += values.length;
      const type = artifact.type === null ? values.shift() : artifact.type;
      const mistake = crateTypeMistake(type);
      if (mistake !== null) throw new UsageError(mistake);
      const crate = artifact.npm ? npmCrate() : values.shift();
      const dest = values.shift();
      try {
        placeholdersOf(dest, 'DEST');
      } catch (err) {
        throw new UsageError(err.message);
      }
      options.artifacts.push({ type, crate, dest });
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
  if (options.glibc !== undefined && !/^\d+\.\d+$/.test(options.glibc)) {
    throw new UsageError(`--glibc ${options.glibc}: give a version of glibc, as in --glibc 2.17`);
  }
  if (options.manifestPath !== undefined && options.mount === undefined) {
    throw new UsageError('--manifest-path is only used with --mount');
  }

  if (options.artifacts.length > 0) {
    for (const [key, flag] of [['crate', '--crate'], ['type', '--type'], ['copy', '--copy']]) {
      if (options[key] !== undefined) throw new UsageError(`${flag} is for the <crate> <crate-type> form; with -a or -n each artifact names its own`);
    }
    if (operands.length > 0) throw new UsageError(`unexpected operand ${operands[0]}`);
    const clash = require('./destination').sharedDestination(options.artifacts);
    if (clash !== null) throw new UsageError(clash);
    if (options.command !== undefined && options.file !== undefined) {
      throw new UsageError('--file reads messages that a command would otherwise write: give one or the other');
    }
    return options;
  }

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
  const mistake = crateTypeMistake(options.type);
  if (mistake !== null) throw new UsageError(mistake);
  // The old form: one artifact whose path is printed.
  options.single = true;
  options.artifacts.push({ type: options.type, crate: options.crate, dest: options.copy === undefined ? null : options.copy });
  return options;
}

// The command line's own bytes after the script's name, where the system
// tells them (Linux); null elsewhere.
function rawArguments() {
  try {
    const words = require('fs').readFileSync('/proc/self/cmdline').toString('latin1').split('\0').slice(0, -1);
    return words.slice(words.length - (process.argv.length - 2)).map((w) => Buffer.from(w, 'latin1'));
  } catch {
    return null;
  }
}

// Node.js decodes the arguments as UTF-8 and turns bytes that are not into
// U+FFFD, so such a DEST would name another file: it is refused instead.
function checkEncoding(argv) {
  const raw = argv.some((arg) => arg.includes('\uFFFD')) ? rawArguments() : null;
  argv.forEach((arg, i) => {
    if (!arg.includes('\uFFFD')) return;
    if (raw !== null && raw[i] !== undefined && Buffer.from(arg).equals(raw[i])) return;
    throw new UsageError(`${JSON.stringify(arg)} is not valid UTF-8, and Node.js would read it as another name; ` +
      'rename the file or folder, or give a path in UTF-8');
  });
}

function say(text) {
  writeAll(1, `${text}\n`);
}

function complain(text) {
  for (const line of String(text).split('\n')) {
    const clean = line.replace(/\s*\r+\s*/g, ' ');
    if (clean !== '') report(clean.startsWith('velmoor: ') ? `${clean}\n` : `velmoor: ${clean}\n`);
  }
}

async function run(options, onBuild, prestarted) {
  if (options.usage) {
    report(USAGE);
    return EXIT_USAGE;
  }
  if (options.help) {
    writeAll(1, HELP);
    return EXIT_OK;
  }
  if (options.version) {
    say(require('../package.json').version);
    return EXIT_OK;
  }
  if (options.command === undefined && options.file === undefined && require('tty').isatty(0)) {
    // Artifacts with nothing after them most likely lack the build itself.
    const build = options.single ? '' : ', or give the build after --, as in ' +
      `${require('./command').commandLine('velmoor', [...options.argv, '--', 'cargo', 'build'])}`;
    throw new UsageError(`standard input is a terminal: pipe cargo's JSON messages in, or use --file${build}`);
  }

  const { buildForCommandLine } = require('./build');
  onBuild();
  const { copies } = await buildForCommandLine({
    command: options.command === undefined ? undefined : options.command[0],
    args: options.command === undefined ? undefined : options.command.slice(1),
    file: options.file,
    artifacts: options.artifacts,
    mountPoint: options.mount,
    manifestPath: options.manifestPath,
    glibc: options.glibc,
    verbose: options.verbose === true,
    // The old form reports its copy only when asked, and its standard output
    // is the path alone.
    quiet: options.single ? options.verbose !== true : options.quiet === true,
    forwardText: !options.single,
  }, prestarted);
  if (options.single) say(copies[0].dest === null ? copies[0].source : copies[0].dest);
  return EXIT_OK;
}

function exitOnSignal(signal) {
  // Handlers are gone by now: the signal ends the process as it would have.
  process.kill(process.pid, signal);
}

// `onBuild` is called when the run goes on to a build (or a search) rather
// than an answer of the command line's own. `prestarted`: the build's
// command, when the launcher started it already (bin/velmoor.js).
async function main(onBuild = () => {}, prestarted = null) {
  let options = {};
  try {
    checkEncoding(process.argv.slice(2));
    options = parseArguments(process.argv.slice(2));
    process.exitCode = await run(options, onBuild, prestarted);
    // All that the run wrote is written by now, and all that it started has
    // ended: the process ends here, without the engine first taking down
    // everything it built up, which costs a build with nothing to do a few
    // milliseconds.
    process.exit();
  } catch (err) {
    // A line the launcher found sound, and this one did not: its command
    // goes before anything is said.
    if (prestarted !== null && !prestarted.taken) await require('./build').abandonStarted(prestarted);
    if (err instanceof UsageError) {
      complain(`${err.message} (see velmoor --help)`);
      process.exitCode = err.exitCode;
      return;
    }
    if (err && err.code === 'EPIPE') {
      // Standard output was closed before the answer: nobody is left to read it.
      process.exitCode = EXIT_FAILURE;
      return;
    }
    // A write to a reader that stops reading cannot be called back, and
    // would hold the process at its exit: the signal ends it instead.
    if (err && err.code === 'VELMOOR_INTERRUPTED' && (options.command === undefined || writesInFlight())) {
      exitOnSignal(err.signal);
      return;
    }
    if (err && err.code !== 'VELMOOR_OUTPUT_CLOSED' && err.code !== 'VELMOOR_INTERRUPTED') {
      complain(err.failures ? err.failures.map((f) => f.message).join('\n') : err.message || String(err));
    }
    // Every BuildError carries the status that the command line gives it.
    process.exitCode = err && Number.isInteger(err.exitCode) ? err.exitCode : EXIT_FAILURE;
  }
}

module.exports = { main, parseArguments, UsageError };
