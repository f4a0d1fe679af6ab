'use strict';
// Runs every JavaScript test file under valgrind's memcheck, node processes
// that the tests start included, and fails when valgrind reports an error
// whose stack passes through the module, or a leak that the module
// allocated. Node's own leftovers at exit are not the module's and are left
// out.
//   node scripts/valgrind-js.js BUILD_DIR
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

// Without valgrind the run fails: the reliability lane is not complete
// without it.
if (spawnSync('valgrind', ['--version']).error) {
  console.error('valgrind: valgrind is not installed; the memcheck run cannot be made');
  process.exit(1);
}

const root = path.join(__dirname, '..');
const build = path.resolve(root, process.argv[2] || 'build');
const addon = path.join(build, 'velmoor.node');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoor-valgrind-'));

// Packing and installing, type-checking the declarations, and the package
// loader's choice of file test npm, the TypeScript compiler and JavaScript,
// not the module's memory.
const skip = new Set(['pack_install.test.js', 'types_check.test.js', 'package_loader.test.js']);
const files = fs.readdirSync(path.join(root, 'tests', 'js'))
  .filter((f) => f.endsWith('.test.js') && !skip.has(f))
  .map((f) => path.join(root, 'tests', 'js', f));

const env = {
  ...process.env,
  VELMOOR_ADDON: addon,
  VELMOOR_FOREIGN_ADDON: path.join(build, 'tests', 'velmoor_foreign_addon.node'),
  VELMOOR_UNDER_VALGRIND: '1',
};

function runOne(file) {
  const name = path.basename(file, '.test.js');
  const xml = path.join(work, `${name}.%p.xml`);
  const args = [
    '--tool=memcheck', '--leak-check=full', '--show-leak-kinds=definite',
    '--errors-for-leak-kinds=definite', '--trace-children=yes',
    // Only node processes are worth tracing; the build tool, shells and the
    // compiler are not ours.
    '--trace-children-skip=*/sh,*/bash,*/dash,*/unshare,*/mount,*cargo*,*rustc*,*/cc,*/ld,*/tsc,*/npm*,*/cmake,*/env,*/true,*/cat,*/sleep',
    // The command-line tool is JavaScript over the same eight functions, which
    // the other files exercise; tracing each of its many short runs would
    // cost minutes apiece.
    '--trace-children-skip-by-arg=*bin/velmoor.js*',
    '--xml=yes', `--xml-file=${xml}`,
    process.execPath, '--expose-gc', file,
  ];
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn('valgrind', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (code) => resolve({ name, code, out, seconds: (Date.now() - started) / 1000 }));
  });
}

function frames(block) {
  const stack = block.match(/<stack>([\s\S]*?)<\/stack>/);
  if (!stack) return [];
  return [...stack[1].matchAll(/<frame>([\s\S]*?)<\/frame>/g)].map((m) => ({
    obj: (m[1].match(/<obj>(.*?)<\/obj>/) || [])[1] || '',
    fn: (m[1].match(/<fn>(.*?)<\/fn>/) || [])[1] || '',
  }));
}

const ours = (frame) => frame.obj === addon || frame.obj.endsWith('/velmoor.node');
const allocator = (frame) => /vgpreload|valgrind/.test(frame.obj) || /^(operator new|malloc|calloc|realloc)/.test(frame.fn);

function moduleErrors(xmlText) {
  const found = [];
  for (const m of xmlText.matchAll(/<error>([\s\S]*?)<\/error>/g)) {
    const kind = (m[1].match(/<kind>(.*?)<\/kind>/) || [])[1] || '?';
    const stack = frames(m[1]);
    let mine;
    if (kind.startsWith('Leak_')) {
      // A leak is the module's when the module made the allocation.
      const site = stack.find((f) => !allocator(f));
      mine = site && ours(site);
    } else {
      mine = stack.some(ours);
    }
    if (mine) found.push(`${kind}: ${stack.slice(0, 8).map((f) => f.fn || f.obj).join(' < ')}`);
  }
  return found;
}

async function main() {
  const jobs = Math.max(1, Math.min(files.length, os.cpus().length));
  const queue = files.slice();
  const results = [];
  await Promise.all(Array.from({ length: jobs }, async () => {
    while (queue.length) results.push(await runOne(queue.shift()));
  }));
  let failed = 0;
  for (const r of results.sort((a, b) => a.name.localeCompare(b.name))) {
    const errors = fs.readdirSync(work).filter((f) => f.startsWith(`${r.name}.`))
      .flatMap((f) => moduleErrors(fs.readFileSync(path.join(work, f), 'utf8')));
    const ok = r.code === 0 && errors.length === 0;
    if (!ok) failed++;
    console.log(`${ok ? 'ok  ' : 'FAIL'} valgrind ${r.name} (${r.seconds.toFixed(0)} s)`);
    if (r.code !== 0) console.log(r.out.split('\n').slice(-40).join('\n'));
    for (const e of errors) console.log(`  ${e}`);
  }
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`valgrind: ${results.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main();
