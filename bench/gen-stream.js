'use strict';
// Writes a large message stream shaped like the output of a real cargo build
// of a big workspace run with `--message-format=json 2>&1`: per crate a
// "Compiling" line, sometimes a build script (its artifact, its executed
// message, a warning it printed), for workspace crates a run of compiler
// warnings and now and then an error with its long explanation, and the
// crate's artifact. The shapes follow real captures (key order included);
// the mix is seeded, so every run writes the same bytes.
//
//   node bench/gen-stream.js [--artifact-heavy] <file> <megabytes> [target-name]
//
// With --artifact-heavy it writes the other mix of the search benchmark,
// made of real captures (generateArtifactHeavy below).
const fs = require('fs');
const path = require('path');

const REGISTRY = 'registry+https://github.com/rust-lang/crates.io-index';
const REGISTRY_SRC = '/home/ci/.cargo/registry/src/index.crates.io-1949cf8c6b5b557f';
const WORKSPACE = '/home/ci/src/fleet';
const TARGET = `${WORKSPACE}/target`;

const WORDS = ['serde', 'tokio', 'hyper', 'async', 'core', 'derive', 'proc', 'macro', 'syn', 'quote',
  'util', 'io', 'net', 'time', 'log', 'trace', 'futures', 'sink', 'stream', 'rand', 'chacha', 'regex',
  'automata', 'syntax', 'memchr', 'bytes', 'http', 'body', 'tower', 'layer', 'service', 'json', 'toml',
  'edit', 'winnow', 'parking', 'lot', 'mio', 'socket', 'signal', 'hook', 'registry', 'once', 'cell',
  'pin', 'project', 'lite', 'itoa', 'ryu', 'unicode', 'ident', 'width', 'hash', 'brown', 'index', 'map'];
const EDITIONS = ['2015', '2018', '2021', '2021', '2021', '2024'];
const FEATURES = ['default', 'std', 'alloc', 'derive', 'full', 'macros', 'rt', 'rt-multi-thread', 'sync',
  'io-util', 'serde', 'unicode', 'perf', 'raw_value', 'preserve_order'];
const SOURCE_LINES = [
  '    let config = Config::from_env().expect("configuration");',
  '    for (index, item) in items.iter().enumerate() {',
  '        let mut buffer = Vec::with_capacity(request.len());',
  '    pub fn handle(&self, request: Request<Body>) -> Result<Response<Body>, Error> {',
  '        match self.state.lock().unwrap().get(&key) {',
  'use std::collections::{BTreeMap, HashMap, HashSet};',
  '    let unused_total: u64 = samples.iter().map(|s| s.weight as u64).sum();',
  '        Err(e) => return Err(Error::Io { path: path.to_owned(), source: e }),',
  '    fn legacy_checksum(data: &[u8]) -> u32 { data.iter().fold(0, |a, b| a ^ *b as u32) }',
  '        let label = format!("{} → {}", from.name(), to.name());',
];
const EXPLANATION = 'Expected type did not match the received type.\n\nErroneous code examples:\n\n' +
  '```compile_fail,E0308\nfn plus_one(x: i32) -> i32 {\n    x + 1\n}\n\nplus_one("Not a number");\n' +
  '//       ^^^^^^^^^^^^^^ expected `i32`, found `&str`\n\nif "Not a bool" {\n' +
  '// ^^^^^^^^^^^^ expected `bool`, found `&str`\n}\n\nlet x: f32 = "Not a float";\n' +
  '//     ---   ^^^^^^^^^^^^^ expected `f32`, found `&str`\n//     |\n//     expected due to this\n' +
  '```\n\nThis error occurs when an expression was used in a place where the compiler\n' +
  'expected an expression of a different type. It can occur in several cases, the\n' +
  'most common being when calling a function and passing an argument which has a\n' +
  'different type than the matching type in the function declaration.\n';
const WARNINGS = [
  ['unused variable: `unused_total`', 'unused_variables', 'if this is intentional, prefix it with an underscore'],
  ['unused import: `HashSet`', 'unused_imports', 'remove the unused import'],
  ['variable does not need to be mutable', 'unused_mut', 'remove this `mut`'],
  ['function `legacy_checksum` is never used', 'dead_code', null],
  ['use of deprecated method `chrono::NaiveDateTime::timestamp`: use `.and_utc().timestamp()` instead',
    'deprecated', null],
  ['unnecessary parentheses around `if` condition', 'unused_parens', 'remove these parentheses'],
];

// Small deterministic generator (mulberry32), so that runs compare alike.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generate(file, totalBytes, options = {}) {
  const random = rng(options.seed || 20240611);
  const pick = (xs) => xs[Math.floor(random() * xs.length)];
  const hex = () => Math.floor(random() * 2 ** 32).toString(16).padStart(8, '0') +
    Math.floor(random() * 2 ** 32).toString(16).padStart(8, '0');
  const targetName = options.targetName || 'fleet-target-crate';
  const profile = (test) => ({ opt_level: '0', debuginfo: 2, debug_assertions: true, overflow_checks: true, test });

  const fd = fs.openSync(file, 'w');
  let pending = [];
  let pendingBytes = 0;
  let written = 0;
  const stats = { lines: 0, artifact: 0, message: 0, script: 0, text: 0, finished: 0, bytes: {} };
  const emit = (kind, line) => {
    pending.push(line, '\n');
    const n = Buffer.byteLength(line) + 1;
    pendingBytes += n;
    written += n;
    stats.lines++;
    stats[kind]++;
    stats.bytes[kind] = (stats.bytes[kind] || 0) + n;
    if (pendingBytes >= 1 << 20) flush();
  };
  const flush = () => {
    fs.writeSync(fd, pending.join(''));
    pending = [];
    pendingBytes = 0;
  };

  function crate(name, version, workspace) {
    const dir = workspace ? `${WORKSPACE}/crates/${name}` : `${REGISTRY_SRC}/${name}-${version}`;
    const id = workspace ? `path+file://${dir}#${version}` : `${REGISTRY}#${name}@${version}`;
    return { name, lib: name.replace(/-/g, '_'), version, dir, id, workspace, edition: pick(EDITIONS) };
  }

  function target(c, kind, name, src) {
    return { kind: [kind], crate_types: [kind === 'custom-build' ? 'bin' : kind], name,
      src_path: `${c.dir}/${src}`, edition: c.edition, doc: kind === 'lib', doctest: kind === 'lib',
      test: kind !== 'custom-build' };
  }

  function artifact(c, t, filenames, features, executable) {
    return JSON.stringify({ reason: 'compiler-artifact', package_id: c.id, manifest_path: `${c.dir}/Cargo.toml`,
      target: t, profile: profile(false), features, filenames, executable, fresh: random() < 0.3 });
  }

  function span(file, line, text, col, width, primary, label, replacement) {
    return { byte_end: 900 + col + width, byte_start: 900 + col, column_end: col + width, column_start: col,
      expansion: null, file_name: file, is_primary: primary, label, line_end: line, line_start: line,
      suggested_replacement: replacement, suggestion_applicability: replacement === null ? null : 'MachineApplicable',
      text: [{ highlight_end: col + width, highlight_start: col, text }] };
  }

  function rendered(level, message, file, line, text, col, width, notes) {
    const gutter = ' '.repeat(String(line).length);
    let out = `${level}: ${message}\n${gutter}--> ${file}:${line}:${col}\n${gutter} |\n${line} | ${text}\n` +
      `${gutter} | ${' '.repeat(col - 1)}${'^'.repeat(width)}\n${gutter} |\n`;
    for (const note of notes) out += `${gutter} = ${note}\n`;
    return out + '\n';
  }

  function warning(c, t) {
    const [message, code, help] = pick(WARNINGS);
    const file = `crates/${c.name}/src/${pick(['lib.rs', 'service.rs', 'config.rs', 'handlers/mod.rs'])}`;
    const line = 10 + Math.floor(random() * 900);
    const text = pick(SOURCE_LINES);
    const col = 5 + Math.floor(random() * 20);
    const width = 4 + Math.floor(random() * 12);
    const note = `\`#[warn(${code})]\` on by default`;
    const children = [{ children: [], code: null, level: 'note', message: note, rendered: null, spans: [] }];
    if (help) {
      children.push({ children: [], code: null, level: 'help', message: help, rendered: null,
        spans: [span(file, line, text, col, width, true, null, '')] });
    }
    // Now and then a lint whose explanation repeats for every macro
    // expansion: long rendered text, deep spans.
    const repeats = random() < 0.08 ? 4 + Math.floor(random() * 12) : 1;
    const spans = [];
    for (let i = 0; i < repeats; i++) spans.push(span(file, line + i, text, col, width, i === 0, null, null));
    let r = '';
    for (let i = 0; i < repeats; i++) r += rendered('warning', message, file, line + i, text, col, width, [note]);
    return JSON.stringify({ reason: 'compiler-message', package_id: c.id, manifest_path: `${c.dir}/Cargo.toml`,
      target: t, message: { rendered: r, $message_type: 'diagnostic', children,
        code: { code, explanation: null }, level: 'warning', message, spans } });
  }

  function error(c, t) {
    const file = `crates/${c.name}/src/lib.rs`;
    const line = 10 + Math.floor(random() * 900);
    const text = pick(SOURCE_LINES);
    const message = 'mismatched types';
    return JSON.stringify({ reason: 'compiler-message', package_id: c.id, manifest_path: `${c.dir}/Cargo.toml`,
      target: t, message: { rendered: rendered('error[E0308]', message, file, line, text, 9, 14,
        ['expected type `i32`', '   found reference `&str`']),
      $message_type: 'diagnostic', children: [{ children: [], code: null, level: 'note',
        message: 'expected type `i32`\n   found reference `&str`', rendered: null, spans: [] }],
      code: { code: 'E0308', explanation: EXPLANATION }, level: 'error', message,
      spans: [span(file, line, text, 9, 14, true, 'expected `i32`, found `&str`', null)] } });
  }

  function buildScript(c) {
    const hash = hex();
    const t = target(c, 'custom-build', 'build-script-build', 'build.rs');
    emit('artifact', artifact(c, t, [`${TARGET}/debug/build/${c.name}-${hash}/build-script-build`], [], null));
    emit('script', JSON.stringify({ reason: 'build-script-executed', package_id: c.id,
      linked_libs: random() < 0.3 ? [`static=${c.lib}_sys`] : [],
      linked_paths: random() < 0.3 ? [`native=${TARGET}/debug/build/${c.name}-${hex()}/out/lib`] : [],
      cfgs: random() < 0.5 ? [`${c.lib}_has_atomic64`, 'tracing_unstable'] : [],
      env: random() < 0.4 ? [['CARGO_PKG_BUILD_TARGET', 'x86_64-unknown-linux-gnu']] : [],
      out_dir: `${TARGET}/debug/build/${c.name}-${hex()}/out` }));
    if (random() < 0.2) emit('text', `warning: ${c.name}@${c.version}: building without the optional system library`);
  }

  function compile(c) {
    emit('text', `   Compiling ${c.name} v${c.version}${c.workspace ? ` (${c.dir})` : ''}`);
    if (random() < 0.15) buildScript(c);
    const t = target(c, 'lib', c.lib, 'src/lib.rs');
    if (c.workspace) {
      const warnings = Math.floor(random() * 7);
      for (let i = 0; i < warnings; i++) emit('message', warning(c, t));
      if (random() < 0.05) emit('message', error(c, t));
    }
    const hash = hex();
    const features = [];
    for (const f of FEATURES) if (random() < 0.15) features.push(f);
    emit('artifact', artifact(c, t, [`${TARGET}/debug/deps/lib${c.lib}-${hash}.rlib`,
      `${TARGET}/debug/deps/lib${c.lib}-${hash}.rmeta`], features, null));
  }

  let placed = false;
  let serial = 0;
  while (written < totalBytes) {
    // The searched crate goes in near the end, so the whole stream is read
    // both before and after the match.
    if (!placed && written >= totalBytes * 0.95) {
      compile(crate(targetName, '0.1.0', true));
      placed = true;
      continue;
    }
    const name = `${pick(WORDS)}-${pick(WORDS)}-${serial++}`;
    const version = `${Math.floor(random() * 3)}.${Math.floor(random() * 40)}.${Math.floor(random() * 20)}`;
    compile(crate(name, version, random() < 0.35));
    if (random() < 0.002) {
      emit('finished', JSON.stringify({ reason: 'build-finished', success: random() < 0.7 }));
      emit('text', '    Finished `dev` profile [unoptimized + debuginfo] target(s) in 41.07s');
    }
  }
  if (!placed) compile(crate(targetName, '0.1.0', true));
  emit('finished', JSON.stringify({ reason: 'build-finished', success: true }));
  flush();
  fs.closeSync(fd);
  stats.total = written;
  return { targetName, stats };
}

// The kind of a line as the stats count it.
function kindOf(line) {
  let reason;
  try {
    reason = JSON.parse(line).reason;
  } catch {
    return 'text';
  }
  return { 'compiler-artifact': 'artifact', 'compiler-message': 'message', 'build-script-executed': 'script',
    'build-finished': 'finished' }[reason] || 'text';
}

// A stream made of real captures laid end to end: mostly the build of a
// library with some forty registry dependencies, whose lines are nearly all
// compiler artifacts, and between its copies the two workspace builds with
// their warnings, errors and prose, so that about two thirds of the bytes
// are compiler-artifact lines. The captures repeat unchanged; near the end
// one copy of the library's own artifact is renamed to the searched crate,
// which thus matches exactly once. With `messagesOnly` the capture with
// prose is left out, so that every line is a message; `targetDir` puts the
// library's files under another target folder than the capture's.
function generateArtifactHeavy(file, totalBytes, options = {}) {
  const streams = path.join(__dirname, '..', 'tests', 'fixtures', 'streams');
  const read = (name) => fs.readFileSync(path.join(streams, name), 'utf8').split('\n').filter((l) => l !== '');
  const dependencies = read('registry-dependencies.jsonl')
    .map((l) => (options.targetDir ? l.split('/tmp/deps-cap/target').join(options.targetDir) : l));
  const rotation = options.messagesOnly ? [dependencies, read('failed-build.jsonl'), dependencies]
    : [dependencies, read('workspace-build-with-prose.txt'), dependencies, read('failed-build.jsonl'), dependencies];
  const targetName = options.targetName || 'fleet-target-crate';
  const own = dependencies.find((l) => kindOf(l) === 'artifact' && JSON.parse(l).target.name === 'fleet_app');
  const renamed = JSON.parse(own);
  renamed.target.name = targetName.replace(/-/g, '_');
  const searched = JSON.stringify(renamed);

  const kinds = new Map();
  const stats = { lines: 0, artifact: 0, message: 0, script: 0, text: 0, finished: 0, bytes: {} };
  const fd = fs.openSync(file, 'w');
  let pending = [];
  let written = 0;
  const emit = (line) => {
    let kind = kinds.get(line);
    if (kind === undefined) kinds.set(line, (kind = kindOf(line)));
    const n = Buffer.byteLength(line) + 1;
    pending.push(line, '\n');
    written += n;
    stats.lines++;
    stats[kind]++;
    stats.bytes[kind] = (stats.bytes[kind] || 0) + n;
    if (pending.length >= 8192) flush();
  };
  const flush = () => {
    fs.writeSync(fd, pending.join(''));
    pending = [];
  };
  let placed = false;
  for (let i = 0; written < totalBytes; i++) {
    for (const line of rotation[i % rotation.length]) {
      if (!placed && line === own && written >= totalBytes * 0.95) {
        emit(searched);
        placed = true;
      } else {
        emit(line);
      }
    }
  }
  if (!placed) emit(searched);
  flush();
  fs.closeSync(fd);
  stats.total = written;
  return { targetName, stats };
}

module.exports = { generate, generateArtifactHeavy };

if (require.main === module) {
  const args = process.argv.slice(2);
  const heavy = args[0] === '--artifact-heavy';
  const [file, megabytes, targetName] = heavy ? args.slice(1) : args;
  if (!file || !megabytes) {
    console.error('usage: node bench/gen-stream.js [--artifact-heavy] <file> <megabytes> [target-name]');
    process.exit(2);
  }
  const { stats } = (heavy ? generateArtifactHeavy : generate)(file, Number(megabytes) * 1e6, { targetName });
  console.log(JSON.stringify(stats));
}
