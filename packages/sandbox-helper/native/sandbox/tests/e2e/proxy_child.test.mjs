// The proxy child of a sandbox run: it lives exactly as long as the helper that started it, and
// takes a policy of any size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { start, hostPath, tempDir, writePolicy, onWine } from './launcher.mjs';
import { httpServer, curl } from './servers.mjs';

const dir = tempDir();
let web;
before(async () => { web = await httpServer('127.0.0.2'); });
after(() => web?.close());

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Polls until `check` holds, and fails after a generous bound.
async function eventually(check, failure) {
  for (const end = Date.now() + 10000; Date.now() < end; await sleep(100)) {
    if (await check()) return;
  }
  assert.fail(`${failure} after 10 s`);
}
const accepting = (port) => new Promise((resolve) => {
  const s = net.connect({ host: '127.0.0.1', port });
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});
const logOf = (file) => (fs.existsSync(file)
  ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
// Gone, or a zombie that nobody reaps (the helper that would have is dead).
function processGone(pid) {
  try {
    process.kill(pid, 0);
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').startsWith('Z');
  } catch {
    return true;
  }
}

let serial = 0;
// Starts a sandbox run whose command writes the proxy variable into a file and then waits, apart
// from the helper, until the test tells it to end.
async function startRun(networkPolicy, env = {}) {
  const name = `run-${serial++}`;
  const [started, stop, finished] = ['proxy', 'stop', 'finished'].map((e) => path.join(dir, `${name}.${e}`));
  let command;
  if (onWine) {
    const script = path.join(dir, `${name}.bat`);
    fs.writeFileSync(script, ['@echo off', `echo %HTTP_PROXY%> ${hostPath(started)}`, ':wait',
      `if exist ${hostPath(stop)} goto done`, 'ping -n 2 127.0.0.1 >NUL', 'goto wait', ':done',
      `echo done> ${hostPath(finished)}`, ''].join('\r\n'));
    command = ['cmd', '/c', hostPath(script)];
  } else {
    command = ['sh', '-c', `echo "$HTTP_PROXY" > '${started}'; while [ ! -e '${stop}' ]; do sleep 0.1; done; echo done > '${finished}'`];
  }
  const policy = { sandbox: { type: 'insecure_none' }, networkPolicy };
  const helper = start(['--policy', hostPath(writePolicy(dir, policy, `${name}.json`)), '--', ...command], { env });
  let stderr = '';
  helper.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => helper.on('close', (status) => resolve(status)));
  await eventually(() => fs.existsSync(started) && fs.readFileSync(started, 'utf8').includes('\n'),
    'the command did not start');
  const proxy = fs.readFileSync(started, 'utf8').trim();
  const match = proxy.match(/^http:\/\/127\.0\.0\.1:(\d+)$/);
  assert.ok(match, `no proxy for the command: ${proxy} ${stderr}`);
  return {
    helper, port: Number(match[1]), stderr: () => stderr,
    finished: () => fs.existsSync(finished),
    // Ends the command; the run then ends as usual.
    end: () => { fs.writeFileSync(stop, ''); return closed; },
  };
}

test('a helper killed with SIGKILL takes its proxy child along, and its command goes on', async () => {
  const logFile = path.join(dir, 'killed.jsonl');
  const run = await startRun({ allow: ['example.com'], logging: { decisionLogPath: hostPath(logFile) } },
    { SBX_DEBUG: '' });
  // The helper logs the ports it was told, the child logs its own pid.
  const records = logOf(logFile);
  const parent = records.find((r) => r.message?.startsWith('network proxy started'));
  const child = records.find((r) => r.message?.startsWith('proxy server starting'));
  assert.ok(parent && child, JSON.stringify(records));
  assert.notEqual(child.pid, parent.pid);
  const ports = parent.message.match(/http_port=(\d+), socks_port=(\d+)/).slice(1).map(Number);
  assert.equal(ports[0], run.port);
  for (const port of ports) assert.equal(await accepting(port), true);

  run.helper.kill('SIGKILL');
  await eventually(async () => !(await accepting(ports[0])) && !(await accepting(ports[1])),
    'the proxy child still listens');
  // Natively the logged pid is the process's own (under Wine it is the Windows one).
  if (!onWine) assert.equal(processGone(child.pid), true);
  // The command is not tied to the helper: it runs until it is told to end.
  assert.equal(run.finished(), false);
  await run.end();
  await eventually(() => run.finished(), 'the command did not go on');
});

test('policies longer than a command line reach the proxy child whole', async () => {
  const logFile = path.join(dir, 'long.jsonl');
  const logging = { decisionLogPath: hostPath(logFile) };
  // The destination is admitted by the last rule, so only a whole policy lets it through.
  const rules = (count) => [...Array.from({ length: count }, (_, i) => `*.service-${i}.internal.example.com`), '127.0.0.2'];
  // A policy of exactly `size` bytes as the child receives it (compact, keys in order).
  const sized = (size, allow) => {
    const policy = { allow, logging, pad: '' };
    policy.pad = 'x'.repeat(size - JSON.stringify(policy).length);
    assert.equal(JSON.stringify(policy).length, size);
    return policy;
  };
  // [label, network policy]: both sides of the longest policy passed as an argument, the
  // 4,000-rule list, and a policy of 1 MiB.
  const cases = [
    ['8192 bytes', sized(8192, rules(10))],
    ['8193 bytes', sized(8193, rules(10))],
    ['4,000 rules', { allow: rules(4000), logging }],
    ['1 MiB', sized(1 << 20, rules(20000))],
  ];
  for (const [label, policy] of cases) {
    const run = await startRun(policy);
    const allowed = await curl(['-x', `http://127.0.0.1:${run.port}`, `http://127.0.0.2:${web.port}/in`]);
    assert.equal(allowed.stdout, 'hello from /in', `${label}: ${allowed.stderr} ${run.stderr()}`);
    const refused = await curl(['-x', `http://127.0.0.1:${run.port}`, '-w', '%{http_code}', '-o', '/dev/null',
      `http://127.0.0.3:${web.port}/out`]);
    assert.equal(refused.stdout, '403', label);
    const decisions = logOf(logFile).slice(-2);
    assert.deepEqual(decisions.map((r) => [r.decision, r.matched_rule]), [['allow', '127.0.0.2'], ['deny', null]], label);
    assert.equal(await run.end(), 0, `${label}: ${run.stderr()}`);
    assert.equal(run.stderr(), '', label);
  }
});
