'use strict';
// The build step: runs the build command (or reads a message stream that
// one wrote), classifies each line of its standard output with velmoor's
// line reader, passes text lines through, and copies the file of every
// requested artifact into place as soon as its message arrives.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { TextOutput, report, shown } = require('./output');
const { checkDestination, sharedDestination } = require('./destination');
const { BuildError, osText, EXIT_NOT_BUILT } = require('./errors');
const { placeholdersOf, fillDest, namesOf, clash, cargoTargets, builtFor, PLACEHOLDERS } = require('./targets');
const { FLAGS, OPTIONS, forCross } = require('./words');
const { normalizeName, packageName, matchStrength, crateTypeMistake } = require('./match');
const {
  isCargo, programName, messageFormats, withMessageFormat, commandLine, cannotRun, checkCargoForMount, findOnPath,
} = require('./command');

// What only the reading of the output and the copies need is loaded once
// the command runs, while it starts up: the native module, the line
// splitter, the checks of a built file and the copy. The metadata query is
// loaded only by a run with a mount point.
let copyFile;
let abandonCopies = () => {};
let Abandoned;
let examineSource;
let openExamined;
let LineSplitter;
let readAll;
let openInput;
let targetOf;
let readBinary;
let BinaryFormatError;
let checkArtifact;
let rehearseChecks;
function loadRest() {
  let velmoor;
  try {
    velmoor = require('../index.js');
  } catch (err) {
    throw new BuildError('VELMOOR_MODULE', String(err.message).split('\n')[0]);
  }
  ({ copyFile, abandonCopies, Abandoned } = require('./copy'));
  ({ examineSource, openExamined } = require('./source'));
  ({ LineSplitter, readAll, openInput } = require('./lines'));
  ({ targetOf, readBinary, BinaryFormatError } = require('./binary'));
  ({ checkArtifact, rehearseChecks } = require('./checks'));
  return velmoor;
}
const metadata = () => require('./metadata');

// The progress lines of a verbose run, as the native search writes them.
const PROGRESS = {
  artifact: '[velmoor] found artifact for ',
  succeeded: '[velmoor] build finished (succeeded)\n',
  failed: '[velmoor] build finished (failed)\n',
  skipping: '[velmoor] skipping non-artifact message\n',
  notUtf8: '[velmoor] metadata read error: stream did not contain valid UTF-8\n',
  noArtifacts: '[velmoor] no artifacts\n',
  noMoreArtifacts: '[velmoor] no more artifacts\n',
};

const KIND_ARTIFACT = 0;
const KIND_MESSAGE = 1;
const KIND_FINISHED = 3;
const KIND_TEXT = 4;

const MAX_NAMED = 8;
// How many kept artifact lines that look alike a new one is compared with.
const KEPT_COMPARED = 8;
// Where cross's container sees the target directory.
const CROSS_TARGET = '/target';

const FORWARDED_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// ------------------------------------------------------------------ options

// The first byte of a line that is not JSON white space must be "{" for the
// line to be a message at all.
function opensObject(buf, start, end) {
  for (let i = start; i < end; i++) {
    const c = buf[i];
    if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) return c === 0x7b;
  }
  return false;
}

// The line as a string, or null when its bytes are not UTF-8 (decoding
// replaced some).
function decode(buf, start, end) {
  const text = buf.toString('utf8', start, end);
  if (text.includes('\uFFFD') && !Buffer.from(text).equals(buf.subarray(start, end))) return null;
  return text;
}

// What the text of an artifact of one of these crates must contain, read as
// it stands: a crate's name, each "-" or "_" in it either of the two, since
// an artifact answers to its target's name and its package's, and both are
// spelt out in its line (unless an escape spells them).
function namesPattern(crates) {
  const names = crates.map((crate) => normalizeName(crate).replace(/[\\^$.*+?()[\]{}|]/g, '\\$&').replace(/_/g, '[-_]'));
  return new RegExp(names.join('|'));
}

function invalid(message) {
  return new BuildError('VELMOOR_INVALID_OPTIONS', message);
}

function nonEmptyString(value, what) {
  if (typeof value !== 'string' || value === '') throw invalid(`${what} must be a non-empty string`);
  return value;
}

function readOptions(options) {
  if (options === null || typeof options !== 'object') throw invalid('build() takes an options object');
  const o = { ...options };
  if (o.command !== undefined) nonEmptyString(o.command, 'command');
  if (o.command !== undefined && isCargo(o.command) && (o.args === undefined || o.args.length === 0)) {
    throw invalid(`args is ${o.args === undefined ? 'missing' : 'empty'}: ${path.basename(o.command)} needs at ` +
      "least its subcommand, as in args: ['build']");
  }
  o.args = o.args === undefined ? [] : o.args;
  if (!Array.isArray(o.args) || o.args.some((a) => typeof a !== 'string')) {
    throw invalid('args must be an array of strings');
  }
  if (o.command !== undefined && o.file !== undefined) throw invalid('give either command or file, not both');
  if (o.file !== undefined) nonEmptyString(o.file, 'file');
  if (!Array.isArray(o.artifacts)) throw invalid('artifacts must be an array');
  o.artifacts = o.artifacts.map((a, i) => {
    if (a === null || typeof a !== 'object') throw invalid(`artifacts[${i}] must be an object`);
    const type = nonEmptyString(a.type, `artifacts[${i}].type`);
    const mistake = crateTypeMistake(type);
    if (mistake !== null) throw invalid(`artifacts[${i}].type: ${mistake}`);
    if (a.dest === undefined) {
      throw invalid(`artifacts[${i}].dest is missing: give the file or folder to copy to, or null to find the ` +
        'file and copy nothing');
    }
    const dest = a.dest === null ? null : nonEmptyString(a.dest, `artifacts[${i}].dest`);
    if (dest !== null) placeholdersOf(dest, `artifacts[${i}].dest`);
    return { type, crate: nonEmptyString(a.crate, `artifacts[${i}].crate`), dest };
  });
  const clash = sharedDestination(o.artifacts);
  if (clash !== null) throw invalid(clash);
  if (o.mountPoint !== undefined && o.mountPoint !== null) nonEmptyString(o.mountPoint, 'mountPoint');
  if (o.manifestPath !== undefined && o.manifestPath !== null) {
    nonEmptyString(o.manifestPath, 'manifestPath');
    if (o.mountPoint === undefined || o.mountPoint === null) throw invalid('manifestPath needs a mountPoint');
  }
  o.mountPoint = o.mountPoint == null ? null : o.mountPoint;
  o.manifestPath = o.manifestPath == null ? null : o.manifestPath;
  if (o.glibc !== undefined && o.glibc !== null && (typeof o.glibc !== 'string' || !/^\d+\.\d+$/.test(o.glibc))) {
    throw invalid("glibc must be a version of glibc, as in '2.17'");
  }
  o.glibc = o.glibc == null ? null : o.glibc;
  o.verbose = o.verbose === true;
  o.quiet = o.quiet === true;
  o.forwardText = o.forwardText !== false;
  return o;
}

// ------------------------------------------------------------------ the run

class Run {
  constructor(o, velmoor) {
    this.o = o;
    this.v = velmoor;
    this.reader = velmoor.createReader(null, null, false);
    this.requests = o.artifacts.map((a) => ({
      ...a, seen: false, typesSeen: new Set(), origin: null, ambiguous: false, refused: null, results: new Map(),
      jobs: new Map(),
      placed: new Map(), placeholders: a.dest === null ? [] : placeholdersOf(a.dest, 'DEST'), chain: Promise.resolve(),
    }));
    this.names = namesPattern(this.requests.map((r) => r.crate));
    this.artifacts = 0;
    this.messages = 0;
    // The artifact lines, for the words about a request never met, kept
    // while some request has met none and read only if the run ends so:
    // each distinct text once, in the order of first occurrences, with the
    // numbers of its first and last occurrences (see keep).
    this.kept = { order: [], byLook: new Map() };
    this.failures = [];
    // Where text lines go. When nobody reads on (EPIPE), the rest of the
    // text has nowhere to go, but the build and its copies still matter.
    this.output = new TextOutput(1);
    this.renderDiagnostics = false;
    this.diagnosticsNotice = null;
    // With a mount point: the one metadata query, made before the first
    // translation, and the artifacts in order behind it.
    this.query = null;
    this.host = null;
    this.intake = Promise.resolve();
    // What the files' headers said, and why the command builds no files
    // when it is one that writes metadata only (null otherwise).
    this.verdicts = new Map();
    this.headers = new Map();
    this.buildsNothing = null;
    this.stopped = false;
    this.broken = false;
    this.targets = [];
    this.words = OPTIONS;
    this.textOut = [];
  }

  fail(err) {
    if (!this.failures.includes(err)) this.failures.push(err);
  }

  // Text lines are written a read at a time, in one write.
  text(buf, start, end, newline) {
    if (this.o.forwardText && !this.output.closed) this.textOut.push(buf.subarray(start, newline ? end + 1 : end));
  }

  flushText() {
    if (this.textOut.length === 0) return;
    const out = this.textOut.length === 1 ? this.textOut[0] : Buffer.concat(this.textOut);
    this.textOut = [];
    this.output.write(out);
  }

  // A line longer than any string is one bad line: its bytes are passed on
  // (or dropped) as they come, and the run goes on after its line feed.
  longLine(bytes, first) {
    if (first) {
      report(`velmoor: a line longer than ${require('buffer').constants.MAX_STRING_LENGTH} bytes, the longest text ` +
        `Node.js can hold, is ${this.o.forwardText ? 'passed on as text' : 'dropped'}, not read as a message\n`);
    }
    if (this.o.forwardText && !this.output.closed && bytes.length > 0) this.textOut.push(bytes);
  }

  progress(text) {
    if (this.o.verbose) report(text);
  }

  line(buf, start, end, newline) {
    if (this.broken) {
      this.text(buf, start, end, newline);
      return;
    }
    try {
      this.classify(buf, start, end, newline);
    } catch (err) {
      // Not a property of the input: the run cannot be trusted from here on.
      this.broken = true;
      this.fail(new BuildError('VELMOOR_INTERNAL', err.message));
    }
  }

  classify(buf, start, end, newline) {
    // A verbose run tells a line that is not UTF-8 apart; otherwise it is a
    // text line like any other that opens no object.
    if (!this.o.verbose && !opensObject(buf, start, end)) {
      this.text(buf, start, end, newline);
      return;
    }
    const text = decode(buf, start, end);
    // A line that is not UTF-8 is passed on as the bytes it was, never read
    // as a message.
    if (text === null) {
      this.progress(PROGRESS.notUtf8);
      this.text(buf, start, end, newline);
      return;
    }
    const { kernel, kind } = this.v.readline(this.reader, text);
    if (kind !== KIND_TEXT) this.messages++;
    switch (kind) {
      case KIND_ARTIFACT:
        this.artifact(kernel, text);
        break;
      case KIND_MESSAGE:
        this.progress(PROGRESS.skipping);
        this.diagnostic(text);
        break;
      case KIND_FINISHED:
        if (this.o.verbose) this.progress(JSON.parse(text).success === true ? PROGRESS.succeeded : PROGRESS.failed);
        break;
      case KIND_TEXT:
        this.progress(PROGRESS.skipping);
        this.text(buf, start, end, newline);
        break;
      default:
        this.progress(PROGRESS.skipping);
    }
  }

  diagnostic(text) {
    if (this.renderDiagnostics) {
      const { rendered } = JSON.parse(text).message;
      if (typeof rendered === 'string') report(rendered.endsWith('\n') ? rendered : `${rendered}\n`);
    } else if (this.diagnosticsNotice !== null) {
      report(this.diagnosticsNotice);
      this.diagnosticsNotice = null;
    }
  }

  // True when the line's own text shows that it is no requested crate's
  // artifact: no requested name is in it, and it has no escape that could
  // spell one.
  cannotMatch(text) {
    if (this.stopped) return true;
    return !text.includes('\\') && !this.names.test(text);
  }

  artifact(kernel, text) {
    this.artifacts++;
    if (this.kept !== null) this.keep(text);
    if (!this.o.verbose && this.cannotMatch(text)) return;
    const name = this.v.compilerArtifactCrateName(kernel);
    this.progress(`${PROGRESS.artifact}${name}\n`);
    if (this.stopped) return;
    const message = JSON.parse(text);
    // A test harness is built from the same target and names the crate's
    // types, but its file is the test executable.
    if (message.profile.test !== false) return;
    const pkg = packageName(message.package_id);
    for (const request of this.requests) {
      const strength = matchStrength(request.crate, name, pkg, message.target.kind);
      if (strength === 0) continue;
      request.seen = true;
      for (const type of message.target.crate_types) request.typesSeen.add(type);
      // cargo check, clippy and doc list the crate types but write fewer
      // files than there are types (metadata, documentation).
      const position = message.target.crate_types.indexOf(request.type);
      if (position === -1) continue;
      if (!this.claim(request, { id: message.package_id, pkg, target: name, strength })) continue;
      if (position >= message.filenames.length) {
        this.refuse(request, 'cargo reported no file for it');
        continue;
      }
      const reported = this.v.compilerArtifactFindFileByCrateType(kernel, request.type);
      if (this.o.mountPoint === null) {
        this.deliver(request, reported, null);
      } else {
        this.intake = this.intake.then(() => this.hostTarget()).then((host) => {
          if (host === null || this.stopped) return;
          const file = this.translate(host, request, reported);
          if (file !== null) this.deliver(request, file, host.within);
        });
      }
    }
    if (this.kept !== null && this.requests.every((r) => r.seen)) this.kept = null;
  }

  // A stream that repeats its lines would otherwise keep every copy alive
  // to the end of the run. A text is looked up by its length and some
  // thirty of its characters, far cheaper than hashing the whole of it, and
  // compared in full with the last few kept texts that share them; past
  // those few it is kept once more, which costs memory but changes no words.
  keep(text) {
    const n = this.artifacts;
    const length = text.length;
    let look = length;
    for (let i = 1; i < 32; i++) look = (look * 31 + text.charCodeAt((i * length) >> 5)) | 0;
    const { order, byLook } = this.kept;
    const alike = byLook.get(look);
    let compared = 0;
    for (let k = alike; k !== undefined && compared < KEPT_COMPARED; k = k.alike, compared++) {
      if (k.text === text) {
        k.last = n;
        return;
      }
    }
    const kept = { text, first: n, last: n, alike };
    byLook.set(look, kept);
    order.push(kept);
  }

  // The kept lines in an order that says what all the lines said: each
  // where it first came, then again, in the order they last came, those
  // that last came after a line that came more than once. Every name so
  // comes first where it first came, and last from the line that named it
  // last; a stream without repeats reads each line once.
  keptTexts() {
    if (this.kept === null) return [];
    const { order } = this.kept;
    let from = Infinity;
    for (const k of order) if (k.last !== k.first && k.last < from) from = k.last;
    const again = order.filter((k) => k.last >= from).sort((a, b) => a.last - b.last);
    return [...order.map((k) => k.text), ...again.map((k) => k.text)];
  }

  // Whether an artifact that answers a request may take it. Within one
  // package a target's own name beats the package's; two packages, or two
  // targets answering alike, are a question only the user can settle.
  claim(request, origin) {
    const held = request.origin;
    if (request.ambiguous) return false;
    if (held === null || (held.id === origin.id && held.target === origin.target) ||
        (held.id === origin.id && origin.strength > held.strength)) {
      request.origin = origin;
      return true;
    }
    if (held.id === origin.id && origin.strength < held.strength) return false;
    request.ambiguous = true;
    const describe = (o) => (o.pkg !== null && normalizeName(o.pkg) !== normalizeName(o.target)
      ? `${o.target} of package ${o.pkg}` : o.target);
    const what = held.id === origin.id
      ? `two targets of package ${origin.pkg === null ? origin.id : origin.pkg}, ${held.target} and ${origin.target}`
      : `two packages, ${describe(held)} (${held.id}) and ${describe(origin)} (${origin.id})`;
    this.fail(new BuildError('VELMOOR_AMBIGUOUS', `crate ${request.crate} names ${what}, which both have a ` +
      `${request.type}; ask for it by a name only one of them has (its target's name or its package's)`,
    { exitCode: EXIT_NOT_BUILT }));
    return false;
  }

  // The request's file in this artifact is not of its crate type's kind.
  // An earlier artifact that had one still counts.
  refuse(request, why) {
    if (request.results.size > 0) return;
    const hint = this.buildsNothing === null ? '' : `; ${this.buildsNothing}`;
    request.refused = `the ${request.type} of crate ${request.crate} was not built in this build: ${why}${hint}`;
  }

  // The host's target directory as reported and as its real path, asked
  // once; null when the query failed (the failure is the run's).
  hostTarget() {
    if (this.host === null) {
      this.query = metadata().queryTargetDirectory(this.o.mountPoint, this.o.manifestPath, process.env, report,
        this.words);
      this.host = this.query.promise.then((dir) => ({ dir, within: realTargetDirectory(this.o.mountPoint, dir) }))
        .catch((err) => {
          if (!this.stopped) this.fail(err);
          return null;
        }).finally(() => {
          this.query = null;
        });
    }
    return this.host;
  }

  // Ends the metadata query, when one runs.
  stopQuery() {
    if (this.query !== null) this.query.stop(new BuildError('VELMOOR_INTERRUPTED', 'interrupted'));
  }

  translate(host, request, reported) {
    const mount = this.o.mountPoint;
    const file = metadata().translatePath(reported, mount, host.dir);
    if (file === null) {
      this.fail(new BuildError('VELMOOR_MOUNT_FAILED', path.isAbsolute(reported)
        ? `cannot translate ${shown(reported)} out of ${this.words.mount(mount)}: it has no form relative to the ` +
          'mount point'
        : `cargo reported ${shown(reported)} for the ${request.type} of ${request.crate}, a relative path, which ` +
          `cannot lie under ${this.words.mount(mount)}`));
      return null;
    }
    if (!fs.existsSync(file)) {
      this.fail(new BuildError('VELMOOR_MOUNT_FAILED', `the ${request.type} of ${request.crate} should be at ` +
        `${shown(file)} (cargo reported ${shown(reported)}), but nothing is there; ${this.words.wrongMount(mount)}`));
      return null;
    }
    return file;
  }

  // Copies run one after another per request, so a later artifact for the
  // same request replaces the copy of an earlier one, never the other way.
  // Each file is checked before it may replace DEST, and fills DEST's
  // placeholders. A request meets one file per target it was built for;
  // files of two targets bound for one DEST are refused.
  deliver(request, file, within) {
    // A request without a destination reads nothing but the file's header,
    // and a captured stream may name files of another machine.
    const readsNothing = request.dest === null && !isRegularFile(file);
    let place;
    try {
      place = readsNothing ? {} : examineSource(file, request.type, within, this.verdicts, this.headers);
    } catch (err) {
      this.fail(err);
      return;
    }
    if (place.misfit !== undefined) {
      this.refuse(request, `cargo reported ${file}, ${place.misfit}`);
      return;
    }
    const entry = (dest) => ({ type: request.type, crate: request.crate, source: file, dest });
    if (request.dest === null) {
      request.results.set(file, entry(null));
      return;
    }
    // A copy that a later artifact of the request replaces before it
    // starts is not made: a later one for the same target, that is, since
    // another target's file goes to a DEST of its own, or is refused there.
    const target = builtFor(file, this.targets, targetOf);
    const slot = target === null ? '' : target;
    const job = (request.jobs.get(slot) || 0) + 1;
    request.jobs.set(slot, job);
    request.chain = request.chain.then(async () => {
      if (this.stopped || request.ambiguous || job !== request.jobs.get(slot)) return;
      try {
        const info = this.check(request, file, target);
        const dest = request.placeholders.length === 0 ? request.dest : fillDest(request.dest, info, file);
        const key = path.resolve(dest);
        const held = request.placed.get(key);
        if (held !== undefined && held !== null && info !== null && PLACEHOLDERS.some((name) =>
          namesOf(held)[name] !== namesOf(info)[name])) {
          throw clash(request, dest, held, info);
        }
        const { target: written, copied } = await copyFile(file, dest, () => openExamined(place));
        request.placed.set(key, info);
        request.results.set(key, entry(written));
        if (this.o.quiet) return;
        report(copied ? `velmoor: copied ${file} to ${written}\n` : `velmoor: ${written} is up to date with ${file}\n`);
      } catch (err) {
        if (!(err instanceof Abandoned)) this.fail(err);
      }
    });
  }

  // What the file's headers say, once it has passed the checks that apply
  // to it (the machine of the build's target, a Node.js addon for a .node
  // DEST, the glibc asked for); null for a file that is not read (an rlib,
  // say) when no placeholder needs it.
  check(request, file, target) {
    const info = checkArtifact(file, { dest: request.dest, crateType: request.type, glibc: this.o.glibc, target,
      headers: this.headers });
    if (info !== null || request.placeholders.length === 0) return info;
    try {
      return readBinary(file, { cache: this.headers });
    } catch (err) {
      if (!(err instanceof BinaryFormatError)) throw err;
      throw new BuildError('VELMOOR_COPY_FAILED', `cannot tell the platform of ${request.dest}: ${err.message}`);
    }
  }

  async settle() {
    await this.intake;
    await Promise.all(this.requests.map((r) => r.chain));
  }

  finish() {
    this.progress(this.artifacts === 0 ? PROGRESS.noArtifacts : PROGRESS.noMoreArtifacts);
  }

  // What the build made, in a few words: the crates of its own sources by
  // name, the others counted.
  built() {
    // Target name -> package name, for the crates of local sources, and the
    // names of the rest.
    const builtHere = new Map();
    const builtElsewhere = new Set();
    for (const text of this.keptTexts()) {
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        continue;
      }
      const name = message !== null && typeof message.target === 'object' && message.target !== null
        ? message.target.name : undefined;
      if (typeof name !== 'string' || name.startsWith('build-script-')) continue;
      const id = message.package_id;
      if (typeof id === 'string' && /^path\+file:|^\S+ \S+ \(path\+file:/.test(id)) {
        builtHere.set(name, packageName(id));
      } else {
        builtElsewhere.add(name);
      }
    }
    const here = [...builtHere].map(([target, pkg]) => (pkg !== null &&
      normalizeName(pkg) !== normalizeName(target) ? `${target} (package ${pkg})` : target));
    const others = [...builtElsewhere].filter((name) => !builtHere.has(name)).length;
    const dependencies = others === 0 ? [] : [`${others} ${others === 1 ? 'other crate' : 'other crates'}`];
    if (here.length === 0 && others === 0) return 'no crate was built';
    const named = here.length > MAX_NAMED ? [...here.slice(0, MAX_NAMED), `${here.length - MAX_NAMED} more`] : here;
    return `crates built: ${[...named, ...dependencies].join(', ')}`;
  }

  unmatched() {
    return this.requests.filter((r) => r.results.size === 0 && !r.ambiguous).map((r) => {
      if (r.refused !== null) return r.refused;
      if (r.seen) return `crate ${r.crate} has no file of crate type ${r.type}, only of ${[...r.typesSeen].join(', ')}`;
      return `no compiler artifact for crate ${r.crate} in the message stream, so no ${r.type} of it; ${this.built()}`;
    });
  }
}

// Signals that would end the process while a command runs or a file is
// being copied are taken over for the length of the run: passed on to the
// command, and the temporary files of copies removed.
function takeSignals(onSignal) {
  const handlers = FORWARDED_SIGNALS.map((signal) => {
    const handler = () => onSignal(signal);
    process.on(signal, handler);
    return [signal, handler];
  });
  return () => {
    for (const [signal, handler] of handlers) process.removeListener(signal, handler);
  };
}

// The real path of the target directory that `cargo metadata` reported,
// or a BuildError that says what is wrong with it. The value comes from
// outside (a configuration can set it to anything): messages show it quoted
// and cut.
function realTargetDirectory(mountPoint, dir) {
  const failed = (what, advice) => new BuildError('VELMOOR_MOUNT_FAILED', `--mount ${mountPoint}: \`cargo ` +
    `metadata\` reports the host's target directory as ${shown(dir)}, ${what}; ${advice}`);
  const configured = 'check CARGO_TARGET_DIR and build.target-dir in cargo\'s configuration';
  if (dir.includes('\0')) throw failed('which no path can be (it holds a NUL byte)', configured);
  if (!path.isAbsolute(dir)) throw failed('which is not an absolute path', configured);
  if (dir.length > 4096) throw failed(`which is longer than a path can be (${dir.length} characters)`, configured);
  try {
    return fs.realpathSync(dir);
  } catch (err) {
    if (err.code === 'ENOENT') {
      throw failed('which does not exist', 'the build in the container must write to a folder mounted from it');
    }
    throw failed(`which cannot be used: ${osText(err)}`, configured);
  }
}

function isRegularFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// cargo's commands that write metadata or documentation in place of the
// files a build makes, and the words for it.
const METADATA_ONLY = { check: 'check', c: 'check', clippy: 'clippy', doc: 'doc', d: 'doc' };

function metadataOnly(args) {
  const own = args.indexOf('--') === -1 ? args : args.slice(0, args.indexOf('--'));
  const sub = own.find((arg) => !arg.startsWith('-') && !arg.startsWith('+'));
  const name = METADATA_ONLY[sub];
  return name === undefined ? null : `\`cargo ${name}\` builds no libraries or programs, \`cargo build\` does`;
}

function signalNumber(signal) {
  return require('os').constants.signals[signal] || 0;
}

// How long the command's standard output is read after the command has
// exited: what it wrote is in the pipe by then, and a process it left in the
// background may hold the pipe open for as long as it lives.
const AFTER_EXIT = 1000;

// Starts the command with its standard output piped. A failure to start
// it comes as an event, kept for the end of the run.
function startCommand(command, args) {
  const child = spawn(command, args, { stdio: ['inherit', 'pipe', 'inherit'] });
  const started = { child, error: null };
  child.on('error', (err) => {
    started.error = err;
  });
  return started;
}

// Ends a command that was started for a run that cannot go on.
function endCommand({ child }) {
  return new Promise((resolve) => {
    child.once('close', resolve);
    child.stdout.destroy();
    child.kill();
  });
}

// Reads the started command's standard output into the splitter, paused
// while the text output is behind. Resolves to how the command ended.
function followCommand(started, splitter, output, command, args) {
  const { child } = started;
  return new Promise((resolve) => {
    let held = null;
    child.stdout.on('data', (chunk) => {
      splitter.push(chunk);
      if (output.full) {
        child.stdout.pause();
        output.room().then(() => child.stdout.resume());
      }
    });
    const giveUp = () => {
      if (child.stdout.isPaused()) {
        held = setTimeout(giveUp, AFTER_EXIT);
        return;
      }
      report(`velmoor: ${commandLine(command, args)} exited, but its standard output is still open (a process ` +
        `it started in the background holds it); stopped reading it ${AFTER_EXIT / 1000} s after the exit\n`);
      child.stdout.destroy();
    };
    child.on('exit', () => {
      held = setTimeout(giveUp, AFTER_EXIT);
    });
    child.on('close', (status, signal) => {
      clearTimeout(held);
      splitter.end();
      resolve({ status: child.exitCode === null ? status : child.exitCode, signal: child.signalCode || signal,
        spawnError: started.error });
    });
  });
}

// `words` names the settings in what the run says: build()'s options, or
// the command line's flags when the velmoor command runs it.
async function runBuild(options, words) {
  const o = readOptions(options);
  const { env } = process;
  // A DEST with placeholders is known once a file has filled them in.
  for (const a of o.artifacts) {
    if (a.dest !== null && placeholdersOf(a.dest, 'DEST').length === 0) checkDestination(a.dest);
  }
  // cross runs cargo in a container that sees the target directory at
  // /target: without a mount point of the caller's, that is the one.
  if (o.command !== undefined && programName(o.command) === 'cross' && o.mountPoint === null) {
    // A missing cross is told as such, before the cargo that maps its
    // paths back.
    if (findOnPath(o.command, env) === null) {
      throw cannotRun(o.command, Object.assign(new Error('ENOENT'), { code: 'ENOENT' }), words);
    }
    o.mountPoint = CROSS_TARGET;
    words = forCross(words);
  }
  if (o.mountPoint !== null) checkCargoForMount(o.mountPoint, env, words);

  const command = o.command;
  let args = o.args;
  let renderDiagnostics = false;
  let buildsNothing = null;
  let diagnosticsNotice = null;
  if (command !== undefined && isCargo(command)) {
    args = withMessageFormat(args);
    const formats = messageFormats(args);
    if (!formats.some((f) => f.startsWith('json'))) {
      report(`velmoor: with --message-format=${formats.join(',')} cargo writes no JSON messages, so no artifact ` +
        'can be found; leave --message-format out, or use json-render-diagnostics\n');
    }
    renderDiagnostics = !formats.includes('json-render-diagnostics');
    buildsNothing = metadataOnly(args);
  } else if (command !== undefined) {
    diagnosticsNotice = `velmoor: ${path.basename(command)} writes compiler diagnostics as JSON messages, which ` +
      "are not shown; give cargo --message-format=json-render-diagnostics to see them on standard error\n";
  }

  let signalled = null;
  let run = null;
  let started = null;
  let interrupt;
  const interrupted = new Promise((resolve) => {
    interrupt = resolve;
  });
  const release = takeSignals((signal) => {
    signalled = signal;
    if (run !== null) {
      run.stopped = true;
      run.stopQuery();
      // Nothing more is written, and a reader that does not read holds
      // nothing up.
      run.output.abandon();
    }
    abandonCopies();
    if (command !== undefined) {
      // The command decides how it ends; its end ends the run. On Windows
      // the console hands Ctrl-C, Ctrl-Break and its closing to every
      // process attached to it, the command included, and a kill there
      // would end the command at once instead.
      if (started !== null && process.platform !== 'win32') started.child.kill(signal);
      return;
    }
    // Reading a stream, nothing is left to wait for: with the temporary
    // files gone, the signal does what it would have done.
    release();
    if (process.listenerCount(signal) === 0) process.kill(process.pid, signal);
    interrupt();
  });
  let splitter;
  try {
    // The command starts first: what is loaded next is loaded while it
    // starts up, which on a build with nothing to do is most of its time.
    if (command !== undefined) started = startCommand(command, args);
    const velmoor = loadRest();
    run = new Run(o, velmoor);
    run.words = words;
    run.targets = command !== undefined && isCargo(command) ? cargoTargets(o.args) : [];
    run.renderDiagnostics = renderDiagnostics;
    run.buildsNothing = buildsNothing;
    run.diagnosticsNotice = diagnosticsNotice;
    splitter = new LineSplitter((buf, start, end, newline) => run.line(buf, start, end, newline),
      () => run.flushText(), (bytes, first) => run.longLine(bytes, first));
  } catch (err) {
    if (started !== null) await endCommand(started);
    release();
    throw err;
  }

  try {
    let exit = null;
    if (command === undefined) {
      const fd = openInput(o.file, words);
      // A read in flight keeps its descriptor until it returns.
      const reading = readAll(fd, splitter, () => signalled !== null, () => run.output.room())
        .finally(() => fd !== 0 && fs.closeSync(fd));
      try {
        await Promise.race([reading, interrupted]);
      } catch (err) {
        throw new BuildError('VELMOOR_INPUT_FAILED',
          `cannot read the messages from ${o.file || 'standard input'}: ${osText(err)}`);
      }
    } else {
      const following = followCommand(started, splitter, run.output, command, args);
      rehearseChecks(o.glibc);
      exit = await following;
    }
    run.finish();
    await run.settle();

    if (signalled !== null) {
      abandonCopies();
      const status = exit && exit.status !== null && exit.status !== 0 ? exit.status : 128 + signalNumber(signalled);
      throw new BuildError('VELMOOR_INTERRUPTED', `interrupted by ${signalled}`, { signal: signalled, exitCode: status });
    }
    if (exit !== null && exit.spawnError !== null) throw cannotRun(command, exit.spawnError, words);
    if (exit !== null && (exit.status !== 0 || exit.signal !== null)) {
      const how = exit.signal !== null ? `was ended by ${exit.signal}` : `exited with status ${exit.status}`;
      const failed = new BuildError('VELMOOR_COMMAND_FAILED', `${commandLine(command, args)} ${how}`, {
        status: exit.status, signal: exit.signal,
        exitCode: exit.signal !== null ? 128 + signalNumber(exit.signal) : exit.status,
      });
      // What failed during the run is told too, before the command's end.
      if (run.failures.length > 0) failed.failures = [...run.failures, failed];
      throw failed;
    }
    if (run.failures.length > 0) {
      const [first] = run.failures;
      first.failures = run.failures;
      throw first;
    }
    const missing = run.unmatched();
    if (missing.length > 0) {
      // A cargo that was run with a format of no JSON has been told so.
      const advice = run.messages === 0 && (command === undefined || !isCargo(command))
        ? `\n${require('./hints').noJsonAdvice(command, args, o.file)}` : '';
      throw new BuildError('VELMOOR_NOT_BUILT', `${missing.join('\n')}${advice}`,
        { missing, exitCode: EXIT_NOT_BUILT });
    }
    if (signalled === null) await run.output.idle();
    if (run.output.error !== null) {
      throw new BuildError('VELMOOR_OUTPUT_CLOSED', `cannot write to standard output: ${osText(run.output.error)}`);
    }
    if (run.output.closed) {
      throw new BuildError('VELMOOR_OUTPUT_CLOSED', 'standard output was closed');
    }
    return { copies: run.requests.flatMap((r) => [...r.results.values()]) };
  } finally {
    release();
  }
}

function build(options) {
  return runBuild(options, OPTIONS);
}

// The velmoor command's way in: the same run, told in its flags.
function buildForCommandLine(options) {
  return runBuild(options, FLAGS);
}

module.exports = { build, BuildError, buildForCommandLine };
