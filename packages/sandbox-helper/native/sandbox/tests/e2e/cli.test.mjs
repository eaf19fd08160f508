import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { run, hostPath, tempDir, writePolicy } from './launcher.mjs';

const dir = tempDir();
// A sandbox run deletes its policy file, so each run gets its own.
let serial = 0;
const freshPolicy = () =>
  hostPath(writePolicy(dir, { sandbox: { type: 'insecure_none' } }, `policy-${serial++}.json`));

// [arguments, status, stdout, stderr]; a RegExp matches, a string must be equal.
const table = [
  [['git-ssh-dial', '--help'], 1, '', 'Error: git-ssh-dial is only supported on macOS and Linux\n'],
  [['socks-connect'], 1, '', 'Error: socks-connect is only supported on macOS and Linux\n'],
  [[], 1, '', 'Error: No command specified to execute\n'],
  [['--policy', 'p.json'], 1, '', 'Error: No command specified to execute\n'],
  [['--policy', 'p.json', '--'], 1, '', 'Error: No command specified to execute\n'],
  [['--preflight-only'], 1, '', 'Error: No command specified to execute\n'],
  [['--', 'x'], 1, '', 'Error: --policy is required\n'],
  [['--polcy', 'p.json', '--', 'x'], 1, '', 'Error: --policy is required\n'],
  // Usage errors name the option they are about.
  [['--policy'], 2, '', /^--policy: 1 required POLICY missing\n/],
  [['--policy', 'a.json', '--policy', 'b.json', '--', 'x'], 2, '', /^--policy: At Most 1 required but received 2\n/],
  [['--run-proxy', '--run-proxy'], 2, '', /^--run-proxy: At Most 1 required but received 2\n/],
  [['--forwarder-http-port', '65536'], 2, '', /^--forwarder-http-port: '65536' is not a port number \(0-65535\)\n/],
  [['--forwarder-http-port', 'abc'], 2, '', /^--forwarder-http-port: 'abc' is not a port number \(0-65535\)\n/],
  [['--forwarder-socks-port='], 2, '', /^--forwarder-socks-port: '' is not a port number \(0-65535\)\n/],
  // A flag takes no value, not even one that reads as false.
  [['--preflight-only=false', '--policy', 'p.json', '--', 'x'], 2, '', /^--preflight-only: takes no value, but 'false' was given\n/],
  [['--run-proxy=0'], 2, '', /^--run-proxy: takes no value, but '0' was given\n/],
  // "--opt=" gives the empty text and leaves the next argument alone.
  [['--policy=', '--preflight-only', '--', 'echo', 'RAN'], 1, '', /^Error: Failed to read policy file : .+ \(os error \d+\)\n$/],
  [['--policy-json=', '--run-proxy'], 1, 'ERR proxy_policy_error__policy_parse_error__EOF_while_parsing_a_value_at_line_1_column_0_\n',
    'Error: Failed to start proxy: proxy policy error: policy parse error (EOF while parsing a value at line 1 column 0)\n'],
  [['--run-socket-forwarder', '--forwarder-socket=', '--forwarder-http-port=7'], 1, '',
    'Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n'],
  [['--run-proxy'], 1, 'ERR missing_policy\n', 'Error: --policy-json is required in proxy mode\n'],
  [['--run-proxy', '--run-socket-forwarder'], 1, 'ERR missing_policy\n', /--policy-json is required/],
  [['--run-proxy', '--preflight-only', '--policy', 'p.json', '--', 'x'], 1, 'ERR missing_policy\n', /--policy-json/],
  [['--run-socket-forwarder'], 1, '', 'Error: --forwarder-socket is required in socket forwarder mode\n'],
  [['--run-socket-forwarder', '--forwarder-socket', 's'], 1, '',
    'Error: --forwarder-http-port is required in socket forwarder mode\n'],
  [['--run-socket-forwarder', '--forwarder-socket', 's', '--forwarder-http-port', '8080'], 1, '',
    'Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n'],
  [['--run-socket-forwarder', '--forwarder-socket', 's', '--forwarder-http-port', '0'], 1, '', /Socket forwarder failed/],
  [['--run-socket-forwarder', '--forwarder-socket', 's', '--forwarder-http-port', '65535'], 1, '', /Socket forwarder failed/],
];

test('command line: statuses and messages', () => {
  for (const [args, status, stdout, stderr] of table) {
    const r = run(args);
    const label = JSON.stringify(args);
    assert.equal(r.status, status, label);
    assert.equal(r.stdout, stdout, label);
    if (stderr instanceof RegExp) assert.match(r.stderr, stderr, label);
    else assert.equal(r.stderr, stderr, label);
  }
});

test('help goes to stdout with status 0 and hides the internal options', () => {
  for (const flag of ['-h', '--help']) {
    const r = run(['--policy', 'p', flag]);
    assert.equal(r.status, 0);
    assert.equal(r.stderr, '');
    assert.match(r.stdout, /Sandboxing helper for Halvenstone shell-exec/);
    assert.match(r.stdout, /--policy POLICY/);
    assert.match(r.stdout, /--preflight-only/);
    assert.doesNotMatch(r.stdout, /--run-proxy|--policy-json|forwarder/);
  }
});

test('only the very first argument is checked before parsing', () => {
  const r = run(['--policy', freshPolicy(), '--preflight-only', 'git-ssh-dial']);
  assert.equal(r.status, 0, r.stderr);
});

test('a proxy-mode failure becomes one ERR token and the full message on stderr', () => {
  const r = run(['--run-proxy', '--policy-json', '{"default": "d\u00e9ny \u00fc"}']);
  assert.equal(r.status, 1);
  assert.match(r.stdout, /^ERR [A-Za-z0-9*._-]+\n$/);
  const message = r.stderr.match(/^Error: Failed to start proxy: (.*)\n$/)[1];
  assert.match(message, /^proxy policy error: policy parse error \(unknown variant `d\u00e9ny \u00fc`/);
  assert.equal(r.stdout, `ERR ${message.replace(/[^A-Za-z0-9*._-]/gu, '_')}\n`);
});

test('--run-linux-inner has no effect on a sandbox run', () => {
  const r = run(['--run-linux-inner', '--policy', freshPolicy(), '--preflight-only', '--', 'x']);
  assert.equal(r.status, 0, r.stderr);
});

test('policy file errors', () => {
  const missing = hostPath(path.join(dir, 'missing.json'));
  let r = run(['--policy', missing, '--', 'x']);
  assert.equal(r.status, 1);
  assert.match(r.stderr, new RegExp(`^Error: Failed to read policy file ${missing.replace(/\\/g, '\\\\')}: .+ \\(os error 2\\)\\n$`));

  const latin1 = writePolicy(dir, Buffer.from([0x7b, 0xe9, 0x7d]).toString('latin1'), 'latin1.json');
  fs.writeFileSync(latin1, Buffer.from([0x7b, 0xe9, 0x7d]));
  r = run(['--policy', hostPath(latin1), '--', 'x']);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, `Error: Failed to read policy file ${hostPath(latin1)}: stream did not contain valid UTF-8\n`);
  assert.ok(fs.existsSync(latin1));

  const bad = writePolicy(dir, '{"sandbox": {"type": "workspace_readonly"}}', 'bad.json');
  r = run(['--policy', hostPath(bad), '--', 'x']);
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'Error: Failed to parse policy file: missing field `cwd` at line 1 column 42\n');
  assert.ok(fs.existsSync(bad));
});
