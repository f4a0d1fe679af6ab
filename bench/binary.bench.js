'use strict';
// What checking a built file costs before it is copied: checkArtifact over a
// 5 MB addon against reading the same file whole with fs.statSync and
// fs.readFileSync (the least a copy does), in the same run. Measured three
// ways: in a fresh process as the build step meets it (its modules loaded
// and the checks rehearsed while the command starts up, then the check of
// the built file, which is what the build waits on); in a fresh process
// from nothing (loading lib/checks.js included); repeated in one process.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const rounds = Number(process.env.VELMOOR_BENCH_ROUNDS || 15);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-binary-bench-'));
const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];

// Two addons of 5 MB: one shaped like a real Node-API addon (a couple of
// exports, a few hundred imports of Node-API and libc functions, the rest
// code and data), and one with thousands of exported functions, the most
// symbol-table work a check meets.
function makeAddon(name, exported) {
  const libc = ['malloc', 'free', 'strlen', 'memcpy', 'memmove', 'memset', 'strcmp', 'strchr', 'calloc', 'realloc',
    'abort', 'getenv', 'fopen', 'fclose', 'fread', 'fwrite', 'snprintf', 'stat', 'open', 'close', 'read', 'write',
    'pthread_create', 'pthread_join', 'dlopen', 'dlsym'];
  const lines = ['#include <stdio.h>', '#include <stdlib.h>', '#include <string.h>', '#include <sys/stat.h>',
    '#include <fcntl.h>', '#include <unistd.h>', '#include <pthread.h>', '#include <dlfcn.h>'];
  for (let i = 0; i < 200; i++) lines.push(`extern int napi_function_${i}(void *, void *);`);
  lines.push(`static int (*const napi[])(void *, void *) = { ${Array.from({ length: 200 }, (_, i) => `napi_function_${i}`).join(', ')} };`);
  lines.push(`static void *const libc[] = { ${libc.map((f) => `(void *)${f}`).join(', ')} };`);
  for (let i = 0; i < exported; i++) lines.push(`int exported_function_${i}(const char *s) { return (int)strlen(s) + ${i}; }`);
  lines.push(`const unsigned char padding_table[${4 << 20}] = { 1 };`);
  lines.push('void *napi_register_module_v1(void *env, void *exports) {\n' +
    '  for (int i = 0; i < 200; i++) napi[i](env, exports);\n  return libc[padding_table[0]];\n}');
  const source = path.join(work, `${name}.c`);
  const file = path.join(work, `${name}.node`);
  fs.writeFileSync(source, lines.join('\n'));
  const cc = spawnSync(process.env.CC || 'cc', ['-O1', '-shared', '-fPIC', '-o', file, source], { encoding: 'utf8' });
  if (cc.status !== 0) throw new Error(`cannot build the benchmark's addon: ${cc.stderr || cc.error}`);
  const size = fs.statSync(file).size;
  if (size < 5e6) fs.appendFileSync(file, Buffer.alloc(5e6 - size));
  return file;
}

const glibc = (process.report.getReport().header.glibcVersionRuntime || '').split('.').slice(0, 2).join('.') || null;
const options = { dest: path.join(work, 'index.node'), crateType: 'cdylib', glibc };
const checks = path.join(root, 'lib', 'checks.js');
// A fresh process as the build step is when it checks: its own modules
// loaded (errors.js stands for them) and its file system calls warmed by
// the build (a stat and a read of another file).
const warmUp = `const fs = require('fs'); require(${JSON.stringify(path.join(root, 'lib', 'errors.js'))}); ` +
  `fs.statSync(${JSON.stringify(__filename)}); fs.readFileSync(${JSON.stringify(__filename)});`;
const job = (kind, file) => (kind === 'build'
  ? `${warmUp} const { checkArtifact, rehearseChecks } = require(${JSON.stringify(checks)}); ` +
    `rehearseChecks(${JSON.stringify(glibc)}); const t = process.hrtime.bigint(); ` +
    `checkArtifact(${JSON.stringify(file)}, ${JSON.stringify(options)}); ` +
    'console.log(Number(process.hrtime.bigint() - t), 0)'
  : kind === 'check'
  ? `${warmUp} const t = process.hrtime.bigint(); const { checkArtifact } = require(${JSON.stringify(checks)}); ` +
    'const loaded = process.hrtime.bigint(); ' +
    `checkArtifact(${JSON.stringify(file)}, ${JSON.stringify(options)}); ` +
    'console.log(Number(process.hrtime.bigint() - t), Number(loaded - t))'
  : `${warmUp} const t = process.hrtime.bigint(); fs.statSync(${JSON.stringify(file)}); ` +
    `fs.readFileSync(${JSON.stringify(file)}); console.log(Number(process.hrtime.bigint() - t), 0)`);
const fresh = (kind, file) => {
  const r = spawnSync(process.execPath, ['-e', job(kind, file)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${kind}: ${r.stderr}`);
  const [total, loading] = r.stdout.trim().split(' ').map((n) => Number(n) / 1e6);
  loads.push(loading);
  return total;
};
let loads = [];

const { checkArtifact } = require('../lib/checks');
for (const [name, exported] of [['typical', 2], ['many-exports', 3000]]) {
  const file = makeAddon(name, exported);
  const info = checkArtifact(file, options);
  const cold = { check: [], read: [] };
  const inBuild = { check: [], read: cold.read };
  fresh('read', file);
  loads = [];
  for (let i = 0; i < rounds; i++) {
    for (const kind of i % 2 ? ['check', 'read', 'build'] : ['build', 'read', 'check']) {
      (kind === 'build' ? inBuild.check : cold[kind]).push(fresh(kind, file));
    }
  }
  const warm = { check: [], read: [] };
  const once = { check: () => checkArtifact(file, options), read: () => { fs.statSync(file); fs.readFileSync(file); } };
  for (let i = 0; i < rounds * 20; i++) {
    for (const kind of i % 2 ? ['check', 'read'] : ['read', 'check']) {
      const t = process.hrtime.bigint();
      once[kind]();
      warm[kind].push(Number(process.hrtime.bigint() - t) / 1e6);
    }
  }
  console.log(`${name} addon: ${(fs.statSync(file).size / 1e6).toFixed(1)} MB, ${info.exports.length} exports, ` +
    `${info.imports.length} imports, newest glibc ${info.glibc.newest}`);
  for (const [how, times] of [['in a build', inBuild], ['fresh process', cold], ['repeated', warm]]) {
    const c = median(times.check);
    const r = median(times.read);
    const loading = how !== 'fresh process' ? ''
      : ` (loading lib/checks.js ${median(loads.filter((n) => n > 0)).toFixed(3)} ms of it)`;
    console.log(`  ${how.padEnd(14)} checkArtifact ${c.toFixed(3)} ms${loading}, statSync+readFileSync ` +
      `${r.toFixed(3)} ms (medians), ratio check/read ${(c / r).toFixed(2)} (target: check < 2 ms)`);
  }
}
fs.rmSync(work, { recursive: true, force: true });
