// The shared table of policy documents through the real helper: policy files through a preflight
// run (and, when they carry a network policy, a real run that starts the proxy child), network
// policies through the proxy-only mode. The schemas' tests run the same rows through a validator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, runAsync, start, hostPath, tempDir, onWine } from './launcher.mjs';
import { policyFiles, networkPolicies, textOf } from '../../../../../../schemas/test/documents.mjs';

const dir = tempDir();
let serial = 0;
function policyFile(text) {
  const file = path.join(dir, `document-${serial++}.json`);
  fs.writeFileSync(file, text);
  return hostPath(file);
}

const token = (message) => message.replace(/[^A-Za-z0-9*._-]/gu, '_');
const escape = (text) => text.replace(/[.*()[\]]/g, '\\$&');

// Runs `check` on every row, a few at a time (every run is a process, under Wine a slow one).
async function eachRow(rows, check) {
  const queue = [...rows];
  await Promise.all(Array.from({ length: 4 }, async () => {
    while (queue.length > 0) await check(queue.shift());
  }));
}
const exitZero = onWine ? ['cmd', '/c', 'exit 0'] : ['sh', '-c', 'exit 0'];

test('policy files: what a preflight run reads or refuses, with the message', () => {
  for (const row of policyFiles) {
    const r = run(['--policy', policyFile(textOf(row)), '--preflight-only', '--', 'x']);
    if (row.refused) {
      assert.equal(r.status, 1, row.name);
      assert.equal(r.stderr, `Error: Failed to parse policy file: ${row.refused}\n`, row.name);
    } else {
      assert.equal(r.status, 0, `${row.name}: ${r.stderr}`);
    }
  }
});

test('policy files with a network policy: the proxy child takes it or refuses it', async () => {
  const rows = policyFiles.filter((row) => !row.refused && JSON.parse(textOf(row)).networkPolicy != null);
  assert.ok(rows.length > 0);
  await eachRow(rows, async (row) => {
    // A real run needs a working directory that exists: the sandbox becomes insecure_none (the
    // rows written as text have that sandbox already).
    const text = row.doc ? JSON.stringify({ ...row.doc, sandbox: { type: 'insecure_none' } }) : row.text;
    const r = await runAsync(['--policy', policyFile(text), '--', ...exitZero]);
    assert.equal(r.status, 0, row.name);
    if (row.proxyRefused) {
      assert.match(r.stderr, new RegExp(
        `^Error: Failed to start network proxy: proxy startup failed: ${escape(token(`proxy policy error: ${row.proxyRefused}`))}\\n`),
      row.name);
    } else {
      assert.equal(r.stderr, '', row.name);
    }
  });
});

// The first line the proxy-only mode writes: "OK ..." once it serves (then it is stopped), or
// "ERR ..." and its exit.
function proxyVerdict(text) {
  return new Promise((resolve, reject) => {
    const child = start(['--run-proxy', '--policy-json', text], { stdin: 'pipe' });
    let stdout = '';
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (d) => {
      stdout += d;
      if (stdout.startsWith('OK ') && stdout.includes('\n')) child.kill('SIGKILL');
    });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

test('network policies: what the proxy child takes or refuses, with the message', async () => {
  await eachRow(networkPolicies, async (row) => {
    const r = await proxyVerdict(textOf(row));
    if (row.refused) {
      const message = `proxy policy error: ${row.refused}`;
      assert.equal(r.status, 1, row.name);
      assert.equal(r.stdout, `ERR ${token(message)}\n`, row.name);
      assert.equal(r.stderr, `Error: Failed to start proxy: ${message}\n`, row.name);
    } else {
      assert.match(r.stdout, /^OK \d+ \d+\n/, `${row.name}: ${r.stderr}`);
    }
  });
});
