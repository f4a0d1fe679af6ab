'use strict';
// The build step: runs the build command (or reads a message stream that
// one wrote), classifies each line of its standard output with velmoor's
// line reader, passes text lines through, and copies the file of every
// requested artifact into place as soon as its message arrives.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { copyFile, checkDestination, abandonCopies, Abandoned } = require('./copy');
const { writeAll, report, shown } = require('./output');
// Only a run with a mount point needs the metadata query, loaded then.
const metadata = () => require('./metadata');
const { examineSource, openExamined } = require('./source');
const { BuildError, osText, EXIT_NOT_BUILT } = require('./errors');
const { LineSplitter, readAll, openInput } = require('./lines');
const {
  isCargo, messageFormats, withMessageFormat, commandLine, cannotRun, checkCargoForMount,
} = require('./command');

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

const FORWARDED_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// ------------------------------------------------------------------ options

function normalizeName(name) {
  return name.includes('-') ? name.split('-').join('_') : name;
}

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

// What the text of a crate's artifact must contain: the longest run of its
// name between separators, since "-" and "_" match either way. An empty one
// (a name of separators only) tells nothing.
function namePiece(crate) {
  return normalizeName(crate).split('_').reduce((a, b) => (b.length > a.length ? b : a), '');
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
  o.args = o.args === undefined ? [] : o.args;
  if (!Array.isArray(o.args) || o.args.some((a) => typeof a !== 'string')) {
    throw invalid('args must be an array of strings');
  }
  if (o.command !== undefined && o.file !== undefined) throw invalid('give either command or file, not both');
  if (o.file !== undefined) nonEmptyString(o.file, 'file');
  if (!Array.isArray(o.artifacts)) throw invalid('artifacts must be an array');
  o.artifacts = o.artifacts.map((a, i) => {
    if (a === null || typeof a !== 'object') throw invalid(`artifacts[${i}] must be an object`);
    return {
      type: nonEmptyString(a.type, `artifacts[${i}].type`),
      crate: nonEmptyString(a.crate, `artifacts[${i}].crate`),
      dest: a.dest === undefined || a.dest === null ? null : nonEmptyString(a.dest, `artifacts[${i}].dest`),
    };
  });
  if (o.mountPoint !== undefined && o.mountPoint !== null) nonEmptyString(o.mountPoint, 'mountPoint');
  if (o.manifestPath !== undefined && o.manifestPath !== null) {
    nonEmptyString(o.manifestPath, 'manifestPath');
    if (o.mountPoint === undefined || o.mountPoint === null) throw invalid('manifestPath needs a mountPoint');
  }
  o.mountPoint = o.mountPoint == null ? null : o.mountPoint;
  o.manifestPath = o.manifestPath == null ? null : o.manifestPath;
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
      ...a, seen: false, copies: 0, result: null, refused: null, chain: Promise.resolve(),
    }));
    this.byCrate = new Map();
    for (const r of this.requests) {
      const key = normalizeName(r.crate);
      if (!this.byCrate.has(key)) this.byCrate.set(key, []);
      this.byCrate.get(key).push(r);
    }
    this.namePieces = this.requests.map((r) => namePiece(r.crate));
    if (this.namePieces.includes('')) this.namePieces = null;
    this.artifacts = 0;
    this.failures = [];
    this.outputClosed = false;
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
    this.buildsNothing = null;
    this.stopped = false;
    this.broken = false;
    this.textOut = [];
  }

  fail(err) {
    if (!this.failures.includes(err)) this.failures.push(err);
  }

  // Text lines are written a read at a time, in one write.
  text(buf, start, end, newline) {
    if (this.o.forwardText && !this.outputClosed) this.textOut.push(buf.subarray(start, newline ? end + 1 : end));
  }

  flushText() {
    if (this.textOut.length === 0) return;
    const out = this.textOut.length === 1 ? this.textOut[0] : Buffer.concat(this.textOut);
    this.textOut = [];
    try {
      writeAll(1, out);
    } catch (err) {
      if (err.code !== 'EPIPE') throw err;
      // Nobody reads on: the rest of the text has nowhere to go, but the
      // build and its copies still matter.
      this.outputClosed = true;
    }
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

  // True when the line's own bytes show that it is no requested crate's
  // artifact: none of the pieces of their names is in it, and it has no
  // escape that could spell one.
  cannotMatch(text) {
    if (this.stopped) return true;
    if (this.namePieces === null || text.includes('\\')) return false;
    return !this.namePieces.some((piece) => text.includes(piece));
  }

  artifact(kernel, text) {
    if (!this.o.verbose && this.cannotMatch(text)) {
      this.artifacts++;
      return;
    }
    const name = this.v.compilerArtifactCrateName(kernel);
    this.progress(`${PROGRESS.artifact}${name}\n`);
    this.artifacts++;
    const wanting = this.byCrate.get(normalizeName(name));
    if (wanting === undefined || this.stopped) return;
    const message = JSON.parse(text);
    // A test harness is built from the same target and names the crate's
    // types, but its file is the test executable.
    if (message.profile.test !== false) return;
    for (const request of wanting) {
      request.seen = true;
      // cargo check, clippy and doc list the crate types but write fewer
      // files than there are types (metadata, documentation).
      const position = message.target.crate_types.indexOf(request.type);
      if (position === -1) continue;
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
  }

  // The request's file in this artifact is not of its crate type's kind.
  // An earlier artifact that had one still counts.
  refuse(request, why) {
    if (request.result !== null) return;
    const hint = this.buildsNothing === null ? '' : `; ${this.buildsNothing}`;
    request.refused = `the ${request.type} of crate ${request.crate} was not built in this build: ${why}${hint}`;
  }

  // The host's target directory as reported and as its real path, asked
  // once; null when the query failed (the failure is the run's).
  hostTarget() {
    if (this.host === null) {
      this.query = metadata().queryTargetDirectory(this.o.mountPoint, this.o.manifestPath, process.env, report);
      this.host = this.query.promise.then((dir) => {
        let within = null;
        try {
          within = fs.realpathSync(dir);
        } catch {
          // no such folder: nothing can be found under it, which the
          // translation of each path says
        }
        return { dir, within };
      }, (err) => {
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
        ? `cannot translate ${shown(reported)} out of --mount ${mount}: it has no form relative to the mount point`
        : `cargo reported ${shown(reported)} for the ${request.type} of ${request.crate}, a relative path, which ` +
          `cannot lie under --mount ${mount}`));
      return null;
    }
    if (host.within === null || !fs.existsSync(file)) {
      this.fail(new BuildError('VELMOOR_MOUNT_FAILED', `the ${request.type} of ${request.crate} should be at ` +
        `${shown(file)} (cargo reported ${shown(reported)}), but nothing is there; --mount must be the target ` +
        `directory as the build saw it (${mount})`));
      return null;
    }
    return file;
  }

  // Copies run one after another per request, so a later artifact for the
  // same request replaces the copy of an earlier one, never the other way.
  deliver(request, file, within) {
    // A request without a destination reads nothing but the file's header,
    // and a captured stream may name files of another machine.
    const readsNothing = request.dest === null && !isRegularFile(file);
    let place;
    try {
      place = readsNothing ? {} : examineSource(file, request.type, within, this.verdicts);
    } catch (err) {
      this.fail(err);
      return;
    }
    if (place.misfit !== undefined) {
      this.refuse(request, `cargo reported ${file}, ${place.misfit}`);
      return;
    }
    if (request.dest === null) {
      request.result = { type: request.type, crate: request.crate, source: file, dest: null };
      return;
    }
    request.chain = request.chain.then(async () => {
      if (this.stopped) return;
      try {
        const { target, copied } = await copyFile(file, request.dest, () => openExamined(place));
        request.result = { type: request.type, crate: request.crate, source: file, dest: target };
        if (this.o.quiet) return;
        report(copied ? `velmoor: copied ${file} to ${target}\n` : `velmoor: ${target} is up to date with ${file}\n`);
      } catch (err) {
        if (!(err instanceof Abandoned)) this.fail(err);
      }
    });
  }

  async settle() {
    await this.intake;
    await Promise.all(this.requests.map((r) => r.chain));
  }

  finish() {
    this.progress(this.artifacts === 0 ? PROGRESS.noArtifacts : PROGRESS.noMoreArtifacts);
  }

  unmatched() {
    return this.requests.filter((r) => r.result === null).map((r) => (r.refused !== null ? r.refused : r.seen
      ? `crate ${r.crate} has no file of crate type ${r.type}`
      : `no compiler artifact for crate ${r.crate} in the message stream`));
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

async function build(options) {
  const o = readOptions(options);
  const { env } = process;
  let velmoor;
  try {
    velmoor = require('../index.js');
  } catch (err) {
    throw new BuildError('VELMOOR_MODULE', String(err.message).split('\n')[0]);
  }
  for (const a of o.artifacts) if (a.dest !== null) checkDestination(a.dest);
  if (o.mountPoint !== null) checkCargoForMount(o.mountPoint, env);

  const run = new Run(o, velmoor);
  const splitter = new LineSplitter((buf, start, end, newline) => run.line(buf, start, end, newline),
    () => run.flushText());
  let command = o.command;
  let args = o.args;
  if (command !== undefined && isCargo(command)) {
    args = withMessageFormat(args);
    const formats = messageFormats(args);
    if (!formats.some((f) => f.startsWith('json'))) {
      report(`velmoor: with --message-format=${formats.join(',')} cargo writes no JSON messages, so no artifact ` +
        'can be found; leave --message-format out, or use json-render-diagnostics\n');
    }
    run.renderDiagnostics = !formats.includes('json-render-diagnostics');
    run.buildsNothing = metadataOnly(args);
  } else if (command !== undefined) {
    run.diagnosticsNotice = `velmoor: ${path.basename(command)} writes compiler diagnostics as JSON messages, which ` +
      "are not shown; give cargo --message-format=json-render-diagnostics to see them on standard error\n";
  }

  let signalled = null;
  let child = null;
  let interrupt;
  const interrupted = new Promise((resolve) => {
    interrupt = resolve;
  });
  const release = takeSignals((signal) => {
    signalled = signal;
    run.stopped = true;
    run.stopQuery();
    abandonCopies();
    if (command !== undefined) {
      // The command decides how it ends; its end ends the run. On Windows
      // the console hands Ctrl-C, Ctrl-Break and its closing to every
      // process attached to it, the command included, and a kill there
      // would end the command at once instead.
      if (child !== null && process.platform !== 'win32') child.kill(signal);
      return;
    }
    // Reading a stream, nothing is left to wait for: with the temporary
    // files gone, the signal does what it would have done.
    release();
    if (process.listenerCount(signal) === 0) process.kill(process.pid, signal);
    interrupt();
  });
  try {
    let exit = null;
    if (command === undefined) {
      const fd = openInput(o.file);
      // A read in flight keeps its descriptor until it returns.
      const reading = readAll(fd, splitter, () => signalled !== null)
        .finally(() => fd !== 0 && fs.closeSync(fd));
      try {
        await Promise.race([reading, interrupted]);
      } catch (err) {
        throw new BuildError('VELMOOR_INPUT_FAILED',
          `cannot read the messages from ${o.file || 'standard input'}: ${osText(err)}`);
      }
    } else {
      exit = await new Promise((resolve) => {
        child = spawn(command, args, { stdio: ['inherit', 'pipe', 'inherit'] });
        let spawnError = null;
        child.on('error', (err) => {
          spawnError = err;
        });
        child.stdout.on('data', (chunk) => splitter.push(chunk));
        child.on('close', (status, signal) => {
          splitter.end();
          resolve({ status, signal, spawnError });
        });
      });
    }
    run.finish();
    await run.settle();

    if (signalled !== null) {
      abandonCopies();
      const status = exit && exit.status !== null && exit.status !== 0 ? exit.status : 128 + signalNumber(signalled);
      throw new BuildError('VELMOOR_INTERRUPTED', `interrupted by ${signalled}`, { signal: signalled, exitCode: status });
    }
    if (exit !== null && exit.spawnError !== null) throw cannotRun(command, exit.spawnError);
    if (exit !== null && (exit.status !== 0 || exit.signal !== null)) {
      const how = exit.signal !== null ? `was ended by ${exit.signal}` : `exited with status ${exit.status}`;
      throw new BuildError('VELMOOR_COMMAND_FAILED', `${commandLine(command, args)} ${how}`, {
        status: exit.status, signal: exit.signal,
        exitCode: exit.signal !== null ? 128 + signalNumber(exit.signal) : exit.status,
      });
    }
    if (run.failures.length > 0) {
      const [first] = run.failures;
      first.failures = run.failures;
      throw first;
    }
    const missing = run.unmatched();
    if (missing.length > 0) {
      throw new BuildError('VELMOOR_NOT_BUILT', missing.join('\n'), { missing, exitCode: EXIT_NOT_BUILT });
    }
    if (run.outputClosed) {
      throw new BuildError('VELMOOR_OUTPUT_CLOSED', 'standard output was closed');
    }
    return { copies: run.requests.map((r) => r.result) };
  } finally {
    release();
  }
}

module.exports = { build, BuildError };
