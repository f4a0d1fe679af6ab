'use strict';
// One run of the build step once its command has started: every line of the
// command's output routed (text passed through, messages read with the
// native line reader), the requests matched, each requested file checked and
// copied, and the words for what was not found. lib/build.js loads it once
// the command runs, with the native module.
const fs = require('fs');
const path = require('path');
const { TextOutput, report, shown } = require('./output');
const { BuildError, osText, EXIT_NOT_BUILT } = require('./errors');
const { isAscii, constants: { MAX_STRING_LENGTH } } = require('buffer');
const { placeholdersOf, fillDest, namesOf, clash, builtFor, PLACEHOLDERS } = require('./targets');
const { OPTIONS } = require('./words');
const { normalizeName, packageName, matchStrength } = require('./match');
const { copyFile, Abandoned } = require('./copy');
const { examineSource, openExamined, realPath } = require('./source');
const { targetOf, hostTarget, readBinary, BinaryFormatError } = require('./binary');
const { checkArtifact, isAddon } = require('./checks');
const { verdictKey, recall, keepVerdict, keepsRecords } = require('./verdicts');

// The metadata query is loaded only by a run with a mount point.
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

// The first byte of a line that is not JSON white space must be "{" for the
// line to be a message at all. `line` is its bytes, or its text when that is
// ASCII.
function opensObject(line, start, end) {
  const bytes = typeof line !== 'string';
  for (let i = start; i < end; i++) {
    const c = bytes ? line[i] : line.charCodeAt(i);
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

class Run {
  constructor(o, velmoor) {
    this.o = o;
    this.v = velmoor;
    this.reader = velmoor.createReader(null, null, false);
    // The first line read compiles what readline makes its results with;
    // done here, while the command starts up, rather than at its first line.
    velmoor.readline(this.reader, '');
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
    // Whether the line being read is a piece of its read's text (see lines).
    this.cutFromRead = false;
    // Whether a file has been handed to deliver yet.
    this.delivered = false;
    // Whether the checks of a file are recalled from, and recorded beside,
    // the file (see verdicts.js): in a run of a command, whose files are
    // the ones it just built.
    this.recordsVerdicts = false;
    // The lines that say what was copied, told once the input has ended.
    // Cargo shares standard error and writes a line of its own in pieces
    // (the word "warning", then the rest), so a line told while it runs
    // can land inside one of its lines.
    this.copiesTold = [];
  }

  // Tells what the copies did, in the order they were made.
  tellCopies() {
    if (this.copiesTold.length > 0) report(this.copiesTold.join(''));
    this.copiesTold = [];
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

  // The complete lines of one read, buf[start, end), the last byte a line
  // feed. When they are ASCII throughout, as cargo's messages mostly are,
  // they are decoded in one go (every byte one character, the same text as
  // UTF-8) and each line is a piece of that text, found at the same offset
  // as its bytes; otherwise line by line.
  lines(buf, start, end) {
    if (this.broken || isAscii === undefined || end - start > MAX_STRING_LENGTH ||
        !isAscii(buf.subarray(start, end))) {
      while (start < end) {
        const feed = buf.indexOf(10, start);
        this.line(buf, start, feed, true);
        start = feed + 1;
      }
      return;
    }
    const text = buf.toString('latin1', start, end);
    this.cutFromRead = true;
    for (let p = 0; p < text.length;) {
      const q = text.indexOf('\n', p);
      if (this.broken || (!this.o.verbose && !opensObject(text, p, q))) {
        this.text(buf, start + p, start + q, true);
      } else {
        try {
          this.route(text.slice(p, q), buf, start + p, start + q, true);
        } catch (err) {
          this.broken = true;
          this.fail(new BuildError('VELMOOR_INTERNAL', err.message));
        }
      }
      p = q + 1;
    }
    this.cutFromRead = false;
  }

  classify(buf, start, end, newline) {
    // A verbose run tells a line that is not UTF-8 apart; otherwise it is a
    // text line like any other that opens no object.
    if (!this.o.verbose && !opensObject(buf, start, end)) {
      this.text(buf, start, end, newline);
      return;
    }
    this.route(decode(buf, start, end), buf, start, end, newline);
  }

  route(text, buf, start, end, newline) {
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
        this.artifact(kernel, text, buf, start, end);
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

  artifact(kernel, text, buf, start, end) {
    this.artifacts++;
    if (this.kept !== null) this.keep(text, buf, start, end);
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
  // A text that is a piece of a whole read's text would keep all of that
  // text alive, so a copy made from the line's bytes is kept instead.
  keep(text, buf, start, end) {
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
    const kept = { text: this.cutFromRead ? buf.toString('latin1', start, end) : text, first: n, last: n, alike };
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
    this.delivered = true;
    // A request without a destination reads nothing but the file's header,
    // and a captured stream may name files of another machine.
    const readsNothing = request.dest === null && !isRegularFile(file);
    const target = builtFor(file, this.targets, targetOf);
    // What an earlier check of this very file found: { key, names }, names
    // undefined when there is no such check to recall.
    let verdict = null;
    const vouched = (found) => {
      verdict = this.recall(request, found, target);
      return verdict !== null && verdict.names !== undefined;
    };
    let place;
    try {
      place = readsNothing ? {}
        : examineSource(file, request.type, within, this.verdicts, this.headers, this.recordsVerdicts ? vouched : undefined);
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
    const slot = target === null ? '' : target;
    const job = (request.jobs.get(slot) || 0) + 1;
    request.jobs.set(slot, job);
    request.chain = request.chain.then(async () => {
      if (this.stopped || request.ambiguous || job !== request.jobs.get(slot)) return;
      try {
        let info;
        if (verdict !== null && verdict.names !== undefined) {
          info = verdict.names;
        } else {
          info = this.check(request, file, target);
          if (verdict !== null) keepVerdict(place, verdict.key, info);
        }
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
        this.copiesTold.push(copied ? `velmoor: copied ${file} to ${written}\n`
          : `velmoor: ${written} is up to date with ${file}\n`);
      } catch (err) {
        if (!(err instanceof Abandoned)) this.fail(err);
      }
    });
  }

  // What recalling a check asks of this system, found while the command
  // runs rather than once its file has come.
  prepare() {
    hostTarget();
  }

  // The key of the checks a request makes of the file at `place`, and what
  // its record says they found, if it is of them; null for a file outside
  // cargo's folders, which keeps no record.
  recall(request, place, target) {
    if (!keepsRecords(place.real)) return null;
    const key = verdictKey(place, [request.type, isAddon(request.dest), request.placeholders.length > 0, this.o.glibc,
      target, hostTarget()]);
    return { key, names: recall(place, key) };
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
    return realPath(dir);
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


module.exports = { Run };
