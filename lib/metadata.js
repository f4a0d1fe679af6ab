'use strict';
// The host's target directory, asked of `cargo metadata` once per run, and
// the translation of a path that a build in a container reported. The
// translation is the native module's, on text only: the path relative to
// the mount point, put under the target directory.
const { spawn } = require('child_process');
const { BuildError, osText } = require('./errors');
const { findOnPath } = require('./command');
const { shown } = require('./output');
const { FLAGS } = require('./words');

// How long the query may take before a line says what velmoor waits for,
// and before it is given up (seconds; VELMOOR_METADATA_TIMEOUT overrides).
const SLOW_AFTER = 1000;
const TIME_LIMIT = 120;
// A reply larger than this is no workspace's.
const MAX_REPLY = 256 << 20;

// ------------------------------------------------------------ translation

const ROOT = { part: 'root' };
const CURRENT = { part: 'current' };
const PARENT = { part: 'parent' };

function components(p) {
  const out = [];
  if (p.startsWith('/')) out.push(ROOT);
  else if (p === '.' || p.startsWith('./')) out.push(CURRENT);
  for (const piece of p.split('/')) {
    if (piece === '..') out.push(PARENT);
    else if (piece !== '' && piece !== '.') out.push({ part: 'normal', name: piece });
  }
  return out;
}

const same = (a, b) => a.part === b.part && (a.part !== 'normal' || a.name === b.name);
const text = (c) => (c === ROOT ? '' : c === CURRENT ? '.' : c === PARENT ? '..' : c.name);

// `p` relative to `base`, or null when it has no such form.
function relativePath(p, base) {
  const absolute = p.startsWith('/');
  if (absolute !== base.startsWith('/')) return absolute ? p : null;
  const from = components(base);
  const to = components(p);
  const out = [];
  let ia = 0;
  let ib = 0;
  while (ia < to.length || ib < from.length) {
    if (ib >= from.length) {
      out.push(...to.slice(ia).map(text));
      break;
    }
    if (ia >= to.length) {
      out.push('..');
      ib++;
    } else if (out.length === 0 && same(to[ia], from[ib])) {
      ia++;
      ib++;
    } else if (from[ib] === CURRENT) {
      out.push(text(to[ia]));
      ia++;
      ib++;
    } else if (from[ib] === PARENT) {
      return null;
    } else {
      out.push(...from.slice(ib).map(() => '..'), ...to.slice(ia).map(text));
      break;
    }
  }
  return out.join('/');
}

// The host path of `reported`, or null when it does not lie under any form
// of the mount point.
function translatePath(reported, mountPoint, targetDirectory) {
  const relative = relativePath(reported, mountPoint);
  if (relative === null) return null;
  if (relative.startsWith('/')) return relative;
  // Under a target directory written the Windows way (a drive or a share:
  // a Linux container's build for a Windows host) the rest is written so
  // too, as the native module writes it.
  if (/^([A-Za-z]:|\\\\)/.test(targetDirectory)) {
    const sep = /[\\/]$/.test(targetDirectory) ? '' : '\\';
    return `${targetDirectory}${sep}${relative.split('/').join('\\')}`;
  }
  const sep = targetDirectory !== '' && !targetDirectory.endsWith('/') ? '/' : '';
  return `${targetDirectory}${sep}${relative}`;
}

// ------------------------------------------------------------ the query

function metadataArgs(manifestPath) {
  const args = ['metadata', '--format-version', '1', '--no-deps'];
  if (manifestPath !== null) args.push('--manifest-path', manifestPath);
  return args;
}

function timeLimit(env) {
  const seconds = Number(env.VELMOOR_METADATA_TIMEOUT);
  return Number.isFinite(seconds) && seconds > 0 ? seconds : TIME_LIMIT;
}

// Asks `$CARGO metadata` (else cargo on PATH) for the target directory.
// Returns { promise, stop }: the promise resolves to the directory or
// rejects with a BuildError; stop() ends the query and its promise.
function queryTargetDirectory(mountPoint, manifestPath, env, report, words = FLAGS) {
  const cargo = env.CARGO !== undefined ? env.CARGO : 'cargo';
  const where = manifestPath !== null ? words.manifestPath(manifestPath) : `the folder ${process.cwd()}`;
  const failed = (why, advice = `run velmoor in the workspace, or ${words.pointManifest}`) =>
    new BuildError('VELMOOR_MOUNT_FAILED', `${words.mount(mountPoint)}: \`${cargo} metadata\` failed for ${where}: ` +
      `${why}${advice === '' ? '' : `; ${advice}`}`);
  let child = null;
  let stop;
  const promise = new Promise((resolve, reject) => {
    const limit = timeLimit(env);
    const out = [];
    let outLength = 0;
    let err = '';
    let settled = false;
    const timers = [];
    const end = (fn, value) => {
      if (settled) return;
      settled = true;
      for (const timer of timers) clearTimeout(timer);
      if (child !== null && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      fn(value);
    };
    stop = (reason) => end(reject, reason);
    child = spawn(findOnPath(cargo, env) || cargo, metadataArgs(manifestPath),
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    timers.push(setTimeout(() => report(`velmoor: waiting for \`${cargo} metadata\`, which ${words.mountName} ` +
      'needs to find the host\'s target directory\n'), SLOW_AFTER));
    timers.push(setTimeout(() => end(reject, failed(`no answer within ${limit} s`, 'check that cargo can read ' +
      'the workspace here (a network fetch or a lock held by another cargo can stall it)')), limit * 1000));
    child.on('error', (e) => end(reject, failed(osText(e))));
    child.stdout.on('data', (chunk) => {
      outLength += chunk.length;
      if (outLength > MAX_REPLY) end(reject, failed(`its reply is larger than ${MAX_REPLY >> 20} MB`, ''));
      else out.push(chunk);
    });
    child.stderr.on('data', (chunk) => {
      if (err.length < 65536) err += chunk;
    });
    child.on('close', (status) => {
      if (status !== 0) {
        const lines = err.split('\n').map((line) => line.trim()).filter(Boolean);
        end(reject, failed(shown(lines.find((line) => line.startsWith('error')) || lines[0] ||
          `exit status ${status}`)));
        return;
      }
      const reply = Buffer.concat(out).toString('utf8');
      const line = reply.split('\n').find((l) => l.startsWith('{'));
      let dir;
      try {
        dir = JSON.parse(line).target_directory;
      } catch {
        dir = undefined;
      }
      if (typeof dir !== 'string') end(reject, failed('its reply names no target directory', ''));
      else end(resolve, dir);
    });
  });
  return { promise, stop: (reason) => stop(reason) };
}

module.exports = { queryTargetDirectory, translatePath, relativePath };
