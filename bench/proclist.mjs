// The addon's scan against pidtree + pidusage on the same tree: this Node process with 50 and
// with 500 sleeping descendants. Target: our scan at most 1/10 of theirs.
// Run: (cd bench && npm install) && node bench/proclist.mjs
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { kestro_proclist_scan_async: scan } = require('../kestro-proclist/index.js');
const pidtree = require('./node_modules/pidtree');
const pidusage = require('./node_modules/pidusage');

async function theirs(root) {
  const pids = await pidtree(root, { root: true });
  const usage = await pidusage(pids);
  return Object.keys(usage).length;
}

async function timed(fn, rounds) {
  await fn();  // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i += 1) await fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / rounds;
}

for (const count of [50, 500]) {
  const children = Array.from({ length: count }, () => spawn('sleep', ['600'], { stdio: 'ignore' }));
  await new Promise((r) => setTimeout(r, 1000));
  const ours = await timed(() => scan([process.pid]), 20);
  const other = await timed(() => theirs(process.pid), 5);
  const found = (await scan([process.pid])).length;
  console.log(`${count} descendants (${found} processes): kestro_proclist ${ours.toFixed(2)} ms, ` +
    `pidtree+pidusage ${other.toFixed(2)} ms, ratio ${(ours / other).toFixed(3)}`);
  for (const child of children) child.kill('SIGKILL');
  await new Promise((r) => setTimeout(r, 500));
}
