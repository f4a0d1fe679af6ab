'use strict';
// One translated path costs one run of the build tool's metadata command.
// This measures what the module adds on top of that run: the same command,
// run bare by node's spawnSync, against findFileByCrateType-equivalent lookups
// on a handle with mount information, interleaved so that drift in the
// machine's speed hits both alike.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const v = require(process.env.VELMOOR_ADDON || path.join(__dirname, '..', 'build', 'velmoor.node'));

function findCargo() {
  const dirs = (process.env.PATH || '').split(':').concat(path.join(os.homedir(), '.cargo', 'bin'));
  return dirs.map((d) => path.join(d, 'cargo')).find((f) => fs.existsSync(f));
}

const cargo = findCargo();
if (!cargo) {
  console.log('translate: cargo not found; skipped');
  process.exit(0);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-translate-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
fs.mkdirSync(path.join(work, 'src'));
const manifest = path.join(work, 'Cargo.toml');
fs.writeFileSync(manifest, '[package]\nname = "bench-lib"\nversion = "0.1.0"\nedition = "2021"\n' +
  '[lib]\ncrate-type = ["cdylib"]\n[workspace]\n');
fs.writeFileSync(path.join(work, 'src', 'lib.rs'), '');

const line = JSON.stringify({
  reason: 'compiler-artifact', package_id: 'path+file:///w#bench-lib@0.1.0', manifest_path: manifest,
  target: { name: 'bench_lib', kind: ['cdylib'], crate_types: ['cdylib'], src_path: '/w/src/lib.rs',
    edition: '2021', doctest: false, test: true, doc: true },
  profile: { opt_level: '0', debuginfo: 2, debug_assertions: true, overflow_checks: true, test: false },
  features: [], filenames: ['/mnt/target/debug/libbench_lib.so'], executable: null, fresh: true,
});

process.env.CARGO = cargo;
const reader = v.createReader('/mnt/target', manifest, false);
const { kernel } = v.readline(reader, line);
const args = ['metadata', '--format-version', '1', '--no-deps', '--manifest-path', manifest];

function bare() {
  const r = spawnSync(cargo, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  if (r.status !== 0) throw new Error(`cargo metadata failed: ${r.stderr}`);
}
function translate() {
  v.compilerArtifactFindFileByCrateType(kernel, 'cdylib');
}

const expected = JSON.parse(spawnSync(cargo, args, { encoding: 'utf8' }).stdout).target_directory;
const got = v.compilerArtifactFindFileByCrateType(kernel, 'cdylib');
if (got !== path.join(expected, 'debug', 'libbench_lib.so')) throw new Error(`wrong translation: ${got}`);

for (let i = 0; i < 5; i++) { bare(); translate(); }  // warm the file cache
const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 40);
const times = { bare: [], translate: [] };
for (let i = 0; i < rounds; i++) {
  for (const [name, fn] of (i % 2 ? [['bare', bare], ['translate', translate]] : [['translate', translate], ['bare', bare]])) {
    const t0 = process.hrtime.bigint();
    fn();
    times[name].push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
const mb = median(times.bare);
const mt = median(times.translate);
console.log(`bare cargo metadata (spawnSync)   median ${mb.toFixed(2)} ms over ${rounds} runs`);
console.log(`findFileByCrateType with a mount  median ${mt.toFixed(2)} ms over ${rounds} runs`);
console.log(`ratio translate/bare: ${(mt / mb).toFixed(3)} (module overhead ${(((mt / mb) - 1) * 100).toFixed(1)}%; target within 10%)`);
