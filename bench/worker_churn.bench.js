'use strict';
// The long soak: tests/soak/worker_churn.js for ten minutes, the resident
// size sampled every 10 s and printed as a series, then its growth over the
// second half (MB per hundred workers).
// Ten minutes is most of the whole bench, so it runs only when
// VELMOOR_BENCH_SOAK=1; VELMOOR_BENCH_SOAK_SECONDS shortens it.
const path = require('path');
const { spawnSync } = require('child_process');

if (process.env.VELMOOR_BENCH_SOAK !== '1') {
  console.log('worker churn soak: skipped (ten minutes; VELMOOR_BENCH_SOAK=1 runs it)');
  process.exit(0);
}
const seconds = process.env.VELMOOR_BENCH_SOAK_SECONDS || '600';
const soak = path.join(__dirname, '..', 'tests', 'soak', 'worker_churn.js');
// As in the reliability lane, the young generation starts at its full size.
const run = spawnSync(process.execPath, ['--min-semi-space-size=16', soak, '--seconds', seconds, '--every', '10'],
  { stdio: 'inherit' });
process.exitCode = run.status === null ? 1 : run.status;
