// The network decision of a sandbox run: the proxy child is started, or the run falls back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import { run, runAsync, hostPath, tempDir, writePolicy, onWine, program } from './launcher.mjs';
import { httpServer } from './servers.mjs';

const dir = tempDir();
let web;
before(async () => { web = await httpServer('127.0.0.2'); });
after(() => web?.close());

let serial = 0;
function sandboxed(policy, command, options = {}) {
  const file = writePolicy(dir, policy, `net-${serial++}.json`);
  return run(['--policy', hostPath(file), ...(options.flags ?? []), '--', ...command], options);
}

const printEnv = onWine ? ['cmd', '/c', 'set'] : ['env'];
const envOf = (stdout) => Object.fromEntries(stdout.split(/\r?\n/).filter((l) => l.includes('='))
  .map((l) => [l.slice(0, l.indexOf('=', 1)), l.slice(l.indexOf('=', 1) + 1)]));
const logOf = (file) => (fs.existsSync(file)
  ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
const accepting = (port) => new Promise((resolve) => {
  const s = net.connect({ host: '127.0.0.1', port });
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

const workspace = (networkAccess, networkPolicy, extra = {}) => ({
  sandbox: { type: 'workspace_readwrite', cwd: hostPath(dir), networkAccess },
  ...(networkPolicy === undefined ? {} : { networkPolicy }),
  ...extra,
});

test('a network policy runs the command through the filtering proxy', { skip: onWine }, async () => {
  const logFile = path.join(dir, 'run.jsonl');
  const policy = workspace(true, { allow: ['127.0.0.2'], logging: { decisionLogPath: logFile } });
  const script = `curl -sS http://127.0.0.2:${web.port}/in; echo; curl -sS http://127.0.0.3:${web.port}/out`;
  const file = writePolicy(dir, policy, 'through-proxy.json');
  const r = await runAsync(['--policy', file, '--', 'sh', '-c', script], { env: { SBX_DEBUG: '' } });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^hello from \/in\nBlocked by sandbox network policy\n/);
  const records = logOf(logFile);
  const debug = records.filter((x) => x.event === 'debug').map((x) => x.message);
  assert.ok(debug.some((m) => /^network proxy started \(http_port=\d+, socks_port=\d+\)$/.test(m)), debug.join('\n'));
  assert.ok(debug.some((m) => m.startsWith('proxy server starting (session_id=')));
  const decisions = records.filter((x) => !x.event);
  assert.deepEqual(decisions.map((x) => x.decision), ['allow', 'deny']);
  // Both processes log under the one session id.
  assert.equal(new Set(records.map((x) => x.session_id)).size, 1);
});

test('Proxy mode: the environment names the proxy, which is gone after the run', async () => {
  const r = sandboxed(workspace(true, { allow: ['example.com'] }), printEnv);
  assert.equal(r.status, 0, r.stderr);
  const env = envOf(r.stdout);
  const m = env.HTTP_PROXY.match(/^http:\/\/127\.0\.0\.1:(\d+)$/);
  assert.ok(m, env.HTTP_PROXY);
  assert.equal(env.ALL_PROXY, env.HTTP_PROXY);
  assert.equal(env.NO_PROXY, '127.0.0.1,::1,localhost');
  assert.match(env.__KESTRO_SANDBOX_ENV_RESTORE, /^builtin export HTTP_PROXY=/);
  // Killed, not waited for: it may take the system a moment to tear it down.
  let open = true;
  for (let i = 0; i < 50 && open; i += 1) {
    open = await accepting(Number(m[1]));
    if (open) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(open, false);
});

test('the decision table', () => {
  const cases = [
    // [policy, flags, expected stderr lines, proxy variables expected]
    [workspace(true, { allow: [''] }), [], [
      /^Error: Failed to start network proxy: proxy startup failed: proxy_policy_error__policy_validation_error__allow_invalid__invalid_pattern__empty_pattern_$/,
      /^sandbox: policy strict enabled; network access disabled$/], 'deny'],
    [workspace(true, { allow: [''] }, { networkPolicyStrict: false }), [], [
      /^Error: Failed to start network proxy: proxy startup failed: proxy_policy_error__policy_validation_error/], 'direct'],
    [{ sandbox: { type: 'insecure_none' }, networkPolicy: 5 }, [], [
      /^Error: Failed to start network proxy: proxy startup failed: proxy_policy_error__policy_parse_error__invalid_type/,
      /^sandbox: policy strict enabled; network access disabled$/], 'deny'],
    [workspace(false, {}), [], [/^sandbox: network policy provided but network_access is false$/], 'deny'],
    [workspace(false, {}), ['--preflight-only'], [/^sandbox: network policy provided but network_access is false$/], null],
    [workspace(true, {}), ['--preflight-only'], [], null],
    [workspace(false), [], [], 'deny'],
    [workspace(true), [], [], 'direct'],
  ];
  for (const [policy, flags, lines, mode] of cases) {
    const label = JSON.stringify([policy, flags]);
    const r = sandboxed(policy, printEnv, { flags });
    assert.equal(r.status, 0, `${label} ${r.stderr}`);
    const stderr = r.stderr.split(/\r?\n/).filter(Boolean);
    assert.equal(stderr.length, lines.length, `${label}: ${r.stderr}`);
    lines.forEach((re, i) => assert.match(stderr[i], re, label));
    if (mode) {
      const env = envOf(r.stdout);
      assert.equal(env.SBX_NONET_ACTIVE === '1', mode === 'deny', label);
      assert.equal(env.HTTP_PROXY === undefined, mode === 'direct', label);
    }
  }
});

test('a log path is found even in a policy the proxy refuses, and debug records need SBX_DEBUG', () => {
  const logFile = path.join(dir, 'refused.jsonl');
  const policy = workspace(true, { version: 2, logging: { decisionLogPath: hostPath(logFile) } });
  sandboxed(policy, printEnv);
  assert.equal(logOf(logFile).length, 0);
  sandboxed(policy, printEnv, { env: { SBX_DEBUG: '' } });
  const messages = logOf(logFile).map((x) => x.message);
  assert.match(messages[0], /^failed to start network proxy: proxy startup failed: proxy_policy_error__policy_validation_error__unsupported_policy_version_2_$/);
  assert.equal(messages[1], 'policy strict enabled; forcing network mode to deny');
});

test('the proxy child receives the policy as one compact line with sorted keys', () => {
  // The child refuses the policy and says where: the line and column show the text it got.
  const policy = workspace(true, JSON.parse('{ "version" : 1,\n "logging" : { "logFormat" : "x" } }'));
  const r = sandboxed(policy, printEnv);
  // {"logging":{"logFormat":"x"},"version":1}: the bad value ends at line 1, column 27.
  assert.match(r.stderr, /unknown_variant__x___expected__jsonl__at_line_1_column_27_\n/);
});

// Four descriptors leave none for the runtime's event queue: the child must still answer.
test('a proxy child that cannot build its runtime reports it', { skip: onWine }, () => {
  const r = spawnSync('sh', ['-c', 'ulimit -n 4 && exec "$@"', 'sh', program, '--run-proxy', '--policy-json', '{}'],
    { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 1, r.stderr);
  assert.equal(r.stdout, 'ERR proxy_io_error__Too_many_open_files__os_error_24_\n');
  assert.match(r.stderr, /^Error: Failed to start proxy: proxy io error: Too many open files \(os error 24\)$/m);
});

// Logs never fail a run: a path that names no regular file, or holds a NUL, is no log at all.
test('decision log paths that are no file are unavailable, and nothing waits on them', () => {
  const fifo = path.join(dir, 'decisions.fifo');
  if (!onWine) spawnSync('mkfifo', [fifo]);
  const cut = path.join(dir, 'cut');
  // [path, the label it is reported by]; a path without a last component that names a file
  // is reported as decision.log.
  const paths = onWine
    ? [['NUL', 'NUL'], [hostPath(cut) + '\0\\x.jsonl', 'x.jsonl'], [hostPath(dir), path.basename(dir)],
      [hostPath(dir) + '\\.', 'decision.log'], ['Z:', 'decision.log'], ['Z:\\', 'decision.log']]
    : [[fifo, 'decisions.fifo'], [cut + '\0/x.jsonl', 'x.jsonl'], [dir, path.basename(dir)],
      [dir + '/.', 'decision.log'], [dir + '/./', 'decision.log']];
  for (const [logPath, label] of paths) {
    const policy = { sandbox: { type: 'insecure_none' }, networkPolicy: { default: 'allow', logging: { decisionLogPath: logPath } } };
    const r = sandboxed(policy, onWine ? ['cmd', '/c', 'echo RAN'] : ['sh', '-c', 'echo RAN'], { timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), 'RAN');
    const escaped = label.replace(/[.*]/g, '\\$&');
    assert.match(r.stderr, new RegExp(`^sandbox: network decision log unavailable \\(label=${escaped}, hash=[0-9a-f]{64}, err=`, 'm'), logPath);
  }
  assert.equal(fs.existsSync(cut), false);
});
