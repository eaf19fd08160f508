// The addon as Node loads it: arguments, tuples, real process trees, concurrent scans.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const addon = require('../index.js');
const { kestro_proclist_scan_async: scan, kestro_proclist_system_memory: systemMemory } = addon;
const windows = process.platform === 'win32';

test('exports the two functions, in order', () => {
  assert.deepEqual(Object.keys(addon), ['kestro_proclist_scan_async', 'kestro_proclist_system_memory']);
  assert.equal(systemMemory(), null);
  assert.equal(systemMemory(1, 'x', {}), null);
});

test('without a usable root the scan starts at this process', async () => {
  for (const args of [[], [123], [[]], [[0, -1, 'x']]]) {
    const result = await scan(...args);
    assert.equal(result[0][0], process.pid, JSON.stringify(args));
  }
});

test('tuples have nine elements of fixed types', async () => {
  const [self] = await scan([process.pid]);
  assert.equal(self.length, 9);
  const [pid, ppid, name, text1, cpu, memory, texts, text2, text3] = self;
  assert.equal(pid, process.pid);
  assert.equal(ppid, process.ppid);
  assert.match(name, /node/i);
  assert.deepEqual([text1, texts, text2, text3], ['', [], '', '']);
  assert.ok(Number.isInteger(cpu) && cpu >= 0);
  assert.ok(Number.isInteger(memory) && memory > 0);
});

test('root ids: only whole numbers in range, no duplicates, at most 64 from the first 1024', async () => {
  // Only the first valid id exists here; the scan reports what exists, in root order.
  let result = await scan([process.pid, '5', process.pid, 0, -3, 2.5, NaN, 4294967296, Infinity]);
  assert.deepEqual(result.map((t) => t[0]), [process.pid]);

  // 2000 distinct ids: only the first 64 valid ones are roots, so this process (at index 64)
  // is never looked at; placed at index 1023 after 63 invalid ones it is.
  const many = Array.from({ length: 2000 }, (_, i) => 4000000000 + i);
  many[64] = process.pid;
  result = await scan(many);
  assert.ok(!result.some((t) => t[0] === process.pid));
  const late = Array.from({ length: 1100 }, () => 'x');
  late[1023] = process.pid;
  late[1024] = process.ppid;
  result = await scan(late);
  assert.deepEqual(result.map((t) => t[0]).slice(0, 1), [process.pid]);
  assert.ok(!result.some((t) => t[0] === process.ppid));
});

function sleeper() {
  return windows
    ? spawn('cmd.exe', ['/c', 'ping -n 60 127.0.0.1 >NUL'], { stdio: 'ignore' })
    : spawn('sleep', ['60'], { stdio: 'ignore' });
}

test('children appear breadth-first below their root, and vanish once killed', async () => {
  const children = [sleeper(), sleeper()];
  try {
    await new Promise((r) => setTimeout(r, 500));
    const result = await scan([process.pid]);
    const ids = result.map((t) => t[0]);
    assert.equal(ids[0], process.pid);
    for (const child of children) {
      assert.ok(ids.includes(child.pid), `${child.pid} in ${ids}`);
      assert.equal(result.find((t) => t[0] === child.pid)[1], process.pid);
    }
  } finally {
    for (const child of children) child.kill('SIGKILL');
  }
  await new Promise((r) => setTimeout(r, 500));
  const after = (await scan([process.pid])).map((t) => t[0]);
  for (const child of children) assert.ok(!after.includes(child.pid));
});

test('a root that does not exist yields nothing', async () => {
  assert.deepEqual(await scan([4294967290]), []);
});

test('thread ids are not process ids, as roots or in the tree', { skip: windows && 'Linux ids' }, async () => {
  // /proc/<tid> answers for each of this process's other threads.
  const threads = readdirSync('/proc/self/task').map(Number).filter((tid) => tid !== process.pid);
  assert.ok(threads.length > 0);
  assert.deepEqual(await scan(threads), []);
  const ids = (await scan([...threads, process.pid])).map((t) => t[0]);
  assert.equal(ids[0], process.pid);
  for (const tid of threads) assert.ok(!ids.includes(tid), `${tid} in ${ids}`);
});

// Resident size in whole MiB, as /proc/<pid>/status gives it.
function vmRssMib(pid) {
  const kib = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
  return Math.floor(Number(kib) / 1024);
}

test('memory is the exact resident size in whole MiB', { skip: windows && 'Linux figures' }, async () => {
  // Idle children whose resident sizes step through a MiB by 64 KiB: some lie just above a MiB
  // boundary, where a figure that runs even slightly low shows.
  const holder = "import sys; b = b'x' * int(sys.argv[1]); print('ready', flush=True); sys.stdin.read()";
  const children = Array.from({ length: 16 }, (_, k) =>
    spawn('python3', ['-c', holder, String(k * 65536)], { stdio: ['pipe', 'pipe', 'ignore'] }),
  );
  try {
    const ready = (child) =>
      new Promise((resolve, reject) => {
        child.stdout.once('data', resolve);
        child.once('error', reject);
        child.once('exit', (code) => reject(new Error(`holder exited with ${code}`)));
      });
    await Promise.all(children.map(ready));
    const before = children.map((child) => vmRssMib(child.pid));
    const result = await scan([process.pid]);
    const after = children.map((child) => vmRssMib(child.pid));
    const stable = children.filter((_, i) => before[i] === after[i]);
    assert.ok(stable.length > 0);
    for (const child of stable) {
      const tuple = result.find((t) => t[0] === child.pid);
      assert.equal(tuple?.[5], vmRssMib(child.pid), `memory_mb of ${child.pid}`);
    }
  } finally {
    for (const child of children) child.kill('SIGKILL');
  }
});

test('several scans in flight at once each settle with their own result', async () => {
  const results = await Promise.all(Array.from({ length: 8 }, () => scan([process.pid])));
  for (const result of results) assert.equal(result[0][0], process.pid);
});

// A worker thread that ends while its scans run: their completions come while its environment is
// torn down and can no longer run JavaScript, and must drop their results without taking the
// process with them. Many rounds in a child node, so that the race is hit and an abort shows as
// the child's exit status and its standard error.
const endings = [
  ['is terminated by its parent', 'terminate'],
  ['calls process.exit', 'exit'],
];
for (const [ending, how] of endings) {
  test(`a worker thread that ${ending} with scans in flight leaves the process running`, async () => {
    const script = `
      const { Worker } = require('node:worker_threads');
      const { once } = require('node:events');
      const [addon, how] = process.argv.slice(1);
      const body = \`
        const { parentPort, workerData } = require('node:worker_threads');
        const { kestro_proclist_scan_async: scan } = require(workerData.addon);
        for (let i = 0; i < 4; ++i) scan([1]);
        if (workerData.how === 'exit') process.exit(0);
        parentPort.postMessage('scanning');
      \`;
      (async () => {
        for (let round = 0; round < 30; ++round) {
          const worker = new Worker(body, { eval: true, workerData: { addon, how } });
          if (how === 'terminate') {
            await once(worker, 'message');
            await worker.terminate();
          } else {
            await once(worker, 'exit');
          }
        }
        const [self] = await require(addon).kestro_proclist_scan_async([process.pid]);
        console.log(self[0] === process.pid ? 'carried on' : 'wrong scan');
      })();
    `;
    const indexPath = fileURLToPath(new URL('../index.js', import.meta.url));
    const { code, stdout, stderr } = await new Promise((resolve) => {
      execFile(process.execPath, ['-e', script, indexPath, how], (error, stdout, stderr) =>
        resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr }),
      );
    });
    assert.equal(code, 0, stderr);
    assert.equal(stdout.trim(), 'carried on', stderr);
  });
}
