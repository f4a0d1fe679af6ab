'use strict';
// The build step: runs the build command (or reads a message stream that
// one wrote), classifies each line of its standard output with velmoor's
// line reader, passes text lines through, and copies the file of every
// requested artifact into place as soon as its message arrives.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { report } = require('./output');
const { checkDestination, sharedDestination } = require('./destination');
const { BuildError, osText, EXIT_NOT_BUILT } = require('./errors');
const { placeholdersOf, cargoTargets } = require('./targets');
const { FLAGS, OPTIONS, forCross } = require('./words');
const { crateTypeMistake } = require('./match');
const {
  isCargo, programName, messageFormats, withMessageFormat, commandLine, cannotRun, checkCargoForMount, findOnPath,
} = require('./command');

// What only the reading of the output and the copies need is loaded once
// the command runs, while it starts up: the native module, the run with
// its line splitter, the checks of a built file and the copy.
let Run;
let abandonCopies = () => {};
let LineSplitter;
let readAll;
let openInput;
let rehearseChecks;
function loadRest() {
  let velmoor;
  try {
    velmoor = require('../index.js');
  } catch (err) {
    throw new BuildError('VELMOOR_MODULE', String(err.message).split('\n')[0]);
  }
  ({ Run } = require('./run'));
  ({ abandonCopies } = require('./copy'));
  ({ LineSplitter, readAll, openInput } = require('./lines'));
  ({ rehearseChecks } = require('./checks'));
  return velmoor;
}

// Where cross's container sees the target directory.
const CROSS_TARGET = '/target';

const FORWARDED_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// ------------------------------------------------------------------ options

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
// How long a command runs before the checks are rehearsed (milliseconds).
const REHEARSE_AFTER = 150;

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

// A command started before this run, by the velmoor command's launcher
// (bin/velmoor.js) for a build line it can tell is sound: { child, error,
// command, args, early, signals }, `early` the signal handlers it put in
// place, `signals` the signals they saw.
function releaseEarlySignals(started) {
  for (const [signal, handler] of started.early) process.removeListener(signal, handler);
  started.early = [];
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
// `closesPipe`: the pipe is closed once the command has ended; the velmoor
// command leaves it to the end of its process, which follows at once.
function followCommand(started, splitter, output, command, args, closesPipe) {
  const { child } = started;
  // A socket that is not half open would first shut down its writing side,
  // which this one has not, and take a turn of the event loop for it before
  // the command's exit is told. Read to its end, the pipe holds nothing
  // that keeps the process alive.
  child.stdout.allowHalfOpen = true;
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
    // The run goes on once the command has exited and its output has ended
    // (or been given up), without waiting for the pipe to be closed as well.
    let exited = false;
    let ended = false;
    let done = false;
    const finish = (status, signal) => {
      if (done) return;
      done = true;
      clearTimeout(held);
      // Closing a socket makes Node.js set up process.stderr (to compare it
      // with the socket), which for a terminal or a pipe costs a process
      // that is about to end a millisecond or two.
      if (closesPipe) child.stdout.destroy();
      splitter.end();
      resolve({ status, signal, spawnError: started.error });
    };
    child.stdout.once('end', () => {
      ended = true;
      // A command that could not be started has no exit to wait for: its
      // end comes with the pipe's closing.
      if (child.pid === undefined) child.stdout.destroy();
      if (exited) finish(child.exitCode, child.signalCode);
    });
    child.on('exit', () => {
      exited = true;
      if (ended) finish(child.exitCode, child.signalCode);
      else held = setTimeout(giveUp, AFTER_EXIT);
    });
    child.on('close', (status, signal) => {
      finish(child.exitCode === null ? status : child.exitCode, child.signalCode || signal);
    });
  });
}

// `words` names the settings in what the run says: build()'s options, or
// the command line's flags when the velmoor command runs it. `prestarted`:
// the command as the launcher started it, if it did.
// `ending`: the process ends with the run (the velmoor command).
async function runBuild(options, words, prestarted = null, ending = false) {
  try {
    return await runBuildWith(options, words, prestarted, ending);
  } finally {
    // Not taken over: the run ended before it could use it.
    if (prestarted !== null && !prestarted.taken) await abandonStarted(prestarted);
  }
}

// Ends a command that the launcher started and no run took over.
async function abandonStarted(prestarted) {
  prestarted.taken = true;
  releaseEarlySignals(prestarted);
  await endCommand(prestarted);
}

async function runBuildWith(options, words, prestarted, ending) {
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
  // `forwarded`: the command has been given the signal already.
  const onSignal = (signal, forwarded = false) => {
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
      if (!forwarded && started !== null && process.platform !== 'win32') started.child.kill(signal);
      return;
    }
    // Reading a stream, nothing is left to wait for: with the temporary
    // files gone, the signal does what it would have done.
    release();
    if (process.listenerCount(signal) === 0) process.kill(process.pid, signal);
    interrupt();
  };
  const release = takeSignals(onSignal);
  let splitter;
  try {
    // The command starts first: what is loaded next is loaded while it
    // starts up, which on a build with nothing to do is most of its time.
    // One that the launcher started is this run's when it is this very
    // command line.
    if (prestarted !== null) {
      const same = command === prestarted.command && args.length === prestarted.args.length &&
        args.every((arg, i) => arg === prestarted.args[i]);
      if (!same) {
        throw new BuildError('VELMOOR_INTERNAL', `the launcher started ${commandLine(prestarted.command,
          prestarted.args)}, but the build line asks for ${commandLine(command, args)}`);
      }
      started = prestarted;
      prestarted.taken = true;
      releaseEarlySignals(prestarted);
      if (prestarted.signals.length > 0) onSignal(prestarted.signals[0], true);
    } else if (command !== undefined) {
      started = startCommand(command, args);
    }
    const velmoor = loadRest();
    run = new Run(o, velmoor);
    run.words = words;
    run.targets = command !== undefined && isCargo(command) ? cargoTargets(o.args) : [];
    run.renderDiagnostics = renderDiagnostics;
    run.buildsNothing = buildsNothing;
    run.diagnosticsNotice = diagnosticsNotice;
    run.recordsVerdicts = command !== undefined;
    if (run.recordsVerdicts) run.prepare();
    splitter = new LineSplitter((buf, start, end, newline) => run.line(buf, start, end, newline),
      () => run.flushText(), (bytes, first) => run.longLine(bytes, first));
    splitter.onLines = (buf, start, end) => run.lines(buf, start, end);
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
      // A build that does nothing reports its files within some tens of
      // milliseconds, and they are the ones checked before (see Run's
      // verdicts). A build still running after that compiles, for seconds
      // as a rule, and the checks of what it makes are run once on a file
      // at hand meanwhile, so that they are quick when it counts.
      const rehearsal = setTimeout(() => {
        if (!run.delivered) rehearseChecks(o.glibc);
      }, REHEARSE_AFTER);
      rehearsal.unref();
      try {
        exit = await followCommand(started, splitter, run.output, command, args, !ending);
      } finally {
        clearTimeout(rehearsal);
      }
    }
    run.finish();
    await run.settle();
    run.tellCopies();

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
function buildForCommandLine(options, prestarted = null) {
  return runBuild(options, FLAGS, prestarted, true);
}

module.exports = { build, BuildError, buildForCommandLine, abandonStarted };
