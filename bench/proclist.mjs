// The addon's scan, which walks from its roots, against the whole-table scan of the same build
// (what kernels without children files get) and against pidtree + pidusage, on the tree below
// this Node process:
// - 50 descendants beside 3,000 unrelated processes: the walk at most 0.1 of the whole table;
// - 50, 500 and 2,000 descendants on the machine as it is: the walk at most 0.1 of pidtree +
//   pidusage.
// Times are medians of single scans. The whole-table scan runs in a worker thread that loads the
// addon with KESTRO_PROCLIST_WHOLE_TABLE set; pidusage keeps its files open between calls, as
// it does for a caller that polls.
// Run: (cd bench && npm ci) && node bench/proclist.mjs
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { constants } from 'node:os';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

const require = createRequire(import.meta.url);
const addonPath = fileURLToPath(new URL('../kestro-proclist/index.js', import.meta.url));
const { kestro_proclist_scan_async: walk } = require(addonPath);
const pidtree = require('./node_modules/pidtree');
const pidusage = require('./node_modules/pidusage');

// Whatever this run started is killed on every way out, a failure or a signal included.
const cleanups = new Set();
function cleanUp() {
  for (const cleanup of cleanups) {
    try {
      cleanup();
    } catch {
      // already gone
    }
  }
  cleanups.clear();
}
process.on('exit', cleanUp);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    cleanUp();
    process.exit(128 + constants.signals[signal]);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const machineProcesses = () => readdirSync('/proc').filter((name) => /^\d+$/.test(name)).length;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function times(fn, rounds) {
  await fn(); // warm-up (pidusage opens its files here)
  const out = [];
  for (let i = 0; i < rounds; i += 1) {
    const start = process.hrtime.bigint();
    await fn();
    out.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return out;
}

// A worker thread whose copy of the addon reads the whole table: the variable is read when a
// copy loads, so it is set only until the worker's copy has loaded.
async function startWholeTableWorker() {
  const body = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { kestro_proclist_scan_async: scan } = require(workerData.addonPath);
    ${times.toString()}
    parentPort.on('message', async ({ root, rounds }) => {
      const taken = await times(() => scan([root]), rounds);
      const ids = (await scan([root])).map((t) => t[0]);
      parentPort.postMessage({ taken, ids });
    });
    parentPort.postMessage('ready');
  `;
  process.env.KESTRO_PROCLIST_WHOLE_TABLE = '1';
  try {
    const worker = new Worker(body, { eval: true, workerData: { addonPath } });
    cleanups.add(() => worker.terminate());
    await once(worker, 'message');
    return worker;
  } finally {
    delete process.env.KESTRO_PROCLIST_WHOLE_TABLE;
  }
}

async function wholeTable(worker, root, rounds) {
  worker.postMessage({ root, rounds });
  const [result] = await once(worker, 'message');
  return result;
}

async function theirs(root) {
  const pids = await pidtree(root, { root: true });
  await pidusage(pids);
}

function startDescendants(count) {
  const children = Array.from({ length: count }, () =>
    spawn('sleep', ['900'], { stdio: 'ignore' }),
  );
  const kill = () => {
    for (const child of children) child.kill('SIGKILL');
  };
  cleanups.add(kill);
  return () => {
    kill();
    cleanups.delete(kill);
  };
}

// Started by a shell in a session of its own that then exits: they are no descendants of this
// process, and one kill of their process group ends them all.
async function startUnrelated(count) {
  const shell = spawn(
    'sh',
    ['-c', `i=0; while [ $i -lt ${count} ]; do sleep 900 & i=$((i + 1)); done`],
    { detached: true, stdio: 'ignore' },
  );
  const group = shell.pid;
  const kill = () => process.kill(-group, 'SIGKILL');
  cleanups.add(kill);
  await once(shell, 'exit');
  return async () => {
    const left = machineProcesses() - count;
    try {
      kill();
    } catch {
      // already gone
    }
    cleanups.delete(kill);
    // Until their reaper has collected them.
    for (let i = 0; i < 100 && machineProcesses() > left + 50; i += 1) await sleep(100);
  };
}

const rows = [];

async function measure(label, count, worker, target) {
  const root = process.pid;
  const stop = startDescendants(count);
  try {
    await sleep(1000 + count);
    const machine = machineProcesses();
    const ours = await times(() => walk([root]), 30);
    const table = await wholeTable(worker, root, count >= 2000 ? 15 : 30);
    const other = await times(() => theirs(root), count >= 2000 ? 7 : 10);
    pidusage.clear();
    const found = (await walk([root])).map((t) => t[0]);
    if (found.join() !== table.ids.join()) {
      console.error(`${label}: the walk and the whole table differ (${found.length} and ` +
        `${table.ids.length} processes); something changed while they ran`);
    }
    const row = {
      label,
      machine,
      found: found.length,
      walk: median(ours),
      table: median(table.taken),
      theirs: median(other),
      target,
    };
    row.ratio = row.walk / row[target];
    rows.push(row);
    console.error(`${label}: done`);
  } finally {
    stop();
    await sleep(500);
  }
}

try {
  const worker = await startWholeTableWorker();
  const stopUnrelated = await startUnrelated(3000);
  try {
    await measure('50 descendants beside 3,000 unrelated', 50, worker, 'table');
  } finally {
    await stopUnrelated();
  }
  for (const count of [50, 500, 2000]) {
    await measure(`${count} descendants`, count, worker, 'theirs');
  }
} finally {
  cleanUp();
}

const pad = (text, width) => String(text).padStart(width);
const fixed = (value, digits) => value.toFixed(digits);
console.log(
  `${'case'.padEnd(38)}${pad('machine', 8)}${pad('tree', 6)}${pad('walk ms', 9)}` +
    `${pad('table ms', 10)}${pad('pidtree+pidusage ms', 21)}${pad('walk/table', 12)}` +
    `${pad('walk/theirs', 13)}  target`,
);
for (const r of rows) {
  const met = r.ratio <= 0.1 ? 'met' : 'MISSED';
  const name = r.target === 'table' ? 'walk/table' : 'walk/theirs';
  console.log(
    `${r.label.padEnd(38)}${pad(r.machine, 8)}${pad(r.found, 6)}${pad(fixed(r.walk, 2), 9)}` +
      `${pad(fixed(r.table, 2), 10)}${pad(fixed(r.theirs, 2), 21)}` +
      `${pad(fixed(r.walk / r.table, 3), 12)}${pad(fixed(r.walk / r.theirs, 3), 13)}` +
      `  ${name} <= 0.1 ${met}`,
  );
}
