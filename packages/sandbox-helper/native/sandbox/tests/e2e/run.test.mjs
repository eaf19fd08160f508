// A sandbox run end to end: policy file in, command run, exit code and command log out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  run, runWindows, hostPath, tempDir, writePolicy, onWine, profileDir, commandLog, buildDir, program,
} from './launcher.mjs';

const dir = tempDir();
const workspace = (networkAccess) => ({
  sandbox: { type: 'workspace_readwrite', cwd: hostPath(dir), networkAccess },
});
const insecure = { sandbox: { type: 'insecure_none' } };

// Runs a command under a fresh copy of the policy; returns the run and whether the file is left.
let serial = 0;
function sandboxed(policy, command, options = {}) {
  const file = writePolicy(dir, policy, `policy-${serial++}.json`);
  const args = ['--policy', hostPath(file), ...(options.flags ?? []), '--', ...command];
  const r = run(args, options);
  return { ...r, policyKept: fs.existsSync(file) };
}

function logTail(lines) {
  return fs.readFileSync(commandLog, 'utf8').trimEnd().split('\n').slice(-lines);
}

const envOf = (stdout) =>
  Object.fromEntries(stdout.split(/\r?\n/).filter((l) => l.includes('=')).map((l) => {
    const at = l.indexOf('=', 1);
    return [l.slice(0, at), l.slice(at + 1)];
  }));

const shell = onWine ? ['cmd', '/c'] : ['sh', '-c'];
const printEnv = onWine ? ['cmd', '/c', 'set'] : ['env'];

test('the exit code passes through and the command log records the run', () => {
  const r = sandboxed(insecure, [...shell, 'exit 3']);
  assert.equal(r.status, 3, r.stderr);
  assert.equal(r.policyKept, false);
  const summary = [...shell, 'exit 3'].join(' ');
  assert.deepEqual(logTail(2), [`START: ${summary}`, `FAILURE: ${summary} (exit code 3)`]);

  const ok = sandboxed(insecure, [...shell, 'exit 0']);
  assert.equal(ok.status, 0);
  assert.equal(logTail(1)[0], `SUCCESS: ${[...shell, 'exit 0'].join(' ')}`);
});

test('preflight writes START, runs nothing and returns 0', () => {
  const r = sandboxed(workspace(false), ['no-such-program-anywhere', 'x'], { flags: ['--preflight-only'] });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.policyKept, false);
  assert.equal(logTail(1)[0], 'START: no-such-program-anywhere x');
});

test('SBX_DEBUG, even empty, keeps the policy file', () => {
  const r = sandboxed(insecure, [...shell, 'exit 0'], { env: { SBX_DEBUG: '' } });
  assert.equal(r.status, 0);
  assert.equal(r.policyKept, true);
});

test('Direct mode passes the environment through; Deny mode switches the network off', () => {
  const direct = envOf(sandboxed(workspace(true), printEnv, { env: { HTTP_PROXY: 'http://corp:3128' } }).stdout);
  assert.equal(direct.HTTP_PROXY, 'http://corp:3128');
  assert.equal(direct.SBX_NONET_ACTIVE, undefined);

  const r = sandboxed(workspace(false), printEnv, { env: { HTTP_PROXY: 'http://corp:3128' } });
  assert.equal(r.status, 0, r.stderr);
  const env = envOf(r.stdout);
  assert.equal(env.SBX_NONET_ACTIVE, '1');
  assert.equal(env.HTTP_PROXY, 'http://corp:3128');
  assert.equal(env.HTTPS_PROXY, 'http://127.0.0.1:9');
  assert.equal(env.NPM_CONFIG_OFFLINE, 'true');
  assert.equal(env.GIT_ALLOW_PROTOCOLS, '');
  const pathValue = env.PATH ?? env.Path;
  const shims = onWine ? /^C:\\users\\[^\\]+\\\.sbx-denybin;/i : new RegExp(`^${profileDir}/\\.sbx-denybin:`);
  assert.match(pathValue, shims);
});

test('the command runs in the working directory of the policy', () => {
  const r = sandboxed(workspace(true), onWine ? ['cmd', '/c', 'cd'] : ['pwd']);
  assert.equal(r.stdout.trim().toLowerCase(), hostPath(fs.realpathSync(dir)).toLowerCase());
});

test('a working directory holding a NUL fails the run instead of being cut there', () => {
  const cwd = hostPath(dir) + '\0' + (onWine ? '\\' : '/') + 'elsewhere';
  const r = sandboxed({ sandbox: { type: 'workspace_readwrite', cwd, networkAccess: false } },
    onWine ? ['cmd', '/c', 'echo RAN'] : ['sh', '-c', 'echo RAN']);
  assert.equal(r.status, 1);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, onWine
    ? 'Error: Failed to apply sandbox: CreateProcessW failed: 123\n'
    : 'Error: Failed to apply sandbox: posix_spawn_file_actions_addchdir_np failed: 22\n');
});

test('a program that cannot be started fails the run', () => {
  const r = sandboxed(insecure, ['no-such-program-anywhere']);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, onWine
    ? 'Error: Failed to apply sandbox: CreateProcessW failed: 2\n'
    : 'Error: Failed to apply sandbox: posix_spawn failed: 2\n');
  assert.equal(r.policyKept, false);
  assert.equal(logTail(1)[0], 'START: no-such-program-anywhere');
});

test('CreateProcessW failure detail goes to the debug log with SBX_DEBUG', { skip: !onWine }, () => {
  const r = sandboxed(insecure, ['no-such-program-anywhere'], { env: { SBX_DEBUG: '1' } });
  assert.match(r.stderr, /^CreateProcessW failed: 2 \(.+\) \| cwd=\. \| cmd=no-such-program-anywhere \| env_u16_len=\d+ \| si_flags=256\n/);
  assert.match(logTail(1)[0], /^DEBUG: CreateProcessW failed: 2 /);
});

test('a command ended by a signal gives 128 + the signal', { skip: onWine }, () => {
  const r = sandboxed(insecure, ['sh', '-c', 'kill -TERM $$']);
  assert.equal(r.status, 128 + 15);
  assert.equal(logTail(1)[0], "FAILURE: sh -c kill -TERM $$ (exit code 143)");
});

test('Deny mode: ssh is the failing shim and git cannot use ssh', { skip: onWine }, () => {
  const which = sandboxed(workspace(false), ['sh', '-c', 'command -v ssh; ssh example.com; echo status=$?']);
  assert.equal(which.stdout, `${profileDir}/.sbx-denybin/ssh\nstatus=1\n`);

  const git = sandboxed(workspace(false), ['git', 'ls-remote', 'ssh://git@192.0.2.1/repo.git']);
  assert.notEqual(git.status, 0);
  // GIT_SSH_COMMAND stands in for ssh and fails; nothing is sent anywhere.
  assert.match(git.stderr, /cmd: not found[\s\S]*Could not read from remote repository/);
});

test('an access violation passes through as 0xC0000005', { skip: !onWine }, () => {
  const file = writePolicy(dir, insecure, 'crash.json');
  const crash = hostPath(path.join(buildDir, 'access_violation.exe'));
  const r = runWindows(['cmd', '/c', `${hostPath(program)} --policy ${hostPath(file)} -- ${crash} & echo CODE=%ERRORLEVEL%`]);
  assert.match(r.stdout, /CODE=-1073741819/);
  assert.equal(logTail(1)[0], `FAILURE: ${crash} (exit code -1073741819)`);
});
