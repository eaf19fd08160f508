// The proxy child as a black box: real clients, real servers, all on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { tempDir, hostPath } from './launcher.mjs';
import { httpServer, echoServer, exchange, startProxy, curl } from './servers.mjs';

const sha = (t) => crypto.createHash('sha256').update(t).digest('hex');
const dir = tempDir();
const logFile = path.join(dir, 'decisions.jsonl');
let web; let echo; let closing; let proxy;

const records = () => fs.existsSync(logFile)
  ? fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
const lastRecord = () => records().at(-1);

before(async () => {
  web = await httpServer('127.0.0.2');
  echo = await echoServer('127.0.0.2');
  closing = await echoServer('127.0.0.2', { greeting: 'bye', closeFirst: true });
  proxy = await startProxy({
    allow: ['127.0.0.2', 'localhost'],
    deny: ['*.test'],
    logging: { decisionLogPath: hostPath(logFile) },
  }, { KESTRO_SANDBOX_SESSION_ID: 'sbx-e2e-1' });
});

after(async () => {
  await proxy?.stop();
  web?.close(); echo?.close(); closing?.close();
});

const via = () => ['-x', `http://127.0.0.1:${proxy.port}`];

test('an allowed plain request is forwarded and recorded', async () => {
  const r = await curl([...via(), '-H', 'Proxy-Authorization: Basic c2VjcmV0', '-H', 'Authorization: Bearer x',
    `http://127.0.0.2:${web.port}/a?b=1`]);
  assert.equal(r.stdout, '/a?b=1'.replace(/^/, 'hello from '), r.stderr);
  const seen = web.seen.at(-1);
  assert.equal(seen.url, '/a?b=1');
  assert.equal(seen.headers.host, `127.0.0.2:${web.port}`);
  assert.equal(seen.headers['proxy-authorization'], undefined);
  assert.equal(seen.headers.authorization, 'Bearer x');
  const rec = lastRecord();
  assert.deepEqual(Object.keys(rec), ['timestamp', 'session_id', 'pid', 'url', 'url_hash', 'host', 'host_hash',
    'port', 'protocol', 'resolved_ips', 'decision', 'reason', 'matched_rule', 'matched_rule_hash']);
  assert.equal(rec.session_id, 'sbx-e2e-1');
  assert.equal(rec.url, `http://127.0.0.2:${web.port}`);
  assert.equal(rec.protocol, 'http');
  assert.equal(rec.decision, 'allow');
  assert.equal(rec.reason, 'allow_list');
  assert.equal(rec.matched_rule, '127.0.0.2');
  assert.deepEqual(rec.resolved_ips, [sha('127.0.0.2')]);
});

test('request bodies stream to the destination', async () => {
  const body = 'x'.repeat(300000);
  const file = path.join(dir, 'body.txt');
  fs.writeFileSync(file, body);
  const r = await curl([...via(), '--data-binary', `@${file}`, `http://127.0.0.2:${web.port}/upload`]);
  assert.equal(r.stdout, 'hello from /upload', r.stderr);
  assert.equal(web.seen.at(-1).body.length, body.length);
});

test('denied and unsupported destinations get the refusal text', async () => {
  let r = await curl([...via(), '-i', `http://127.0.0.3:${web.port}/`]);
  assert.match(r.stdout, /^HTTP\/1\.1 403/);
  assert.match(r.stdout, /content-type: text\/plain/i);
  assert.ok(r.stdout.endsWith(`Blocked by sandbox network policy\nDestination: 127.0.0.3:${web.port}\nReason: not on allow list\n`));
  assert.equal(lastRecord().decision, 'deny');

  r = await curl([...via(), `http://api.example.test:${web.port}/`]);
  assert.ok(r.stdout.endsWith('Reason: deny list\nMatched rule: *.test\n'), r.stdout);
  assert.equal(lastRecord().reason, 'deny_list');
  assert.equal(lastRecord().matched_rule, '*.test');
  assert.deepEqual(lastRecord().resolved_ips, []);

  const raw = (await exchange(proxy.port, 'GET https://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\nConnection: close\r\n\r\n')).toString();
  assert.match(raw, /^HTTP\/1\.1 403/);
  assert.ok(raw.endsWith('Blocked by sandbox network policy\nDestination: 192.0.2.1:443\nReason: unsupported protocol\n'));
  assert.equal(lastRecord().protocol, 'https');
  assert.equal(lastRecord().url, 'https://192.0.2.1:443');
});

test('malformed requests get 400 and no record', async () => {
  const before = records().length;
  const cases = [
    ['GET /x HTTP/1.1\r\n\r\n', 'proxy request error: missing host header'],
    ['GET /x HTTP/1.1\r\nHost: 192.0.2.1:\r\n\r\n', 'proxy request error: cannot parse integer from empty string'],
    ['GET /x HTTP/1.1\r\nHost: 192.0.2.1:99999\r\n\r\n', 'proxy request error: number too large to fit in target type'],
    ['GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n', 'proxy request error: invalid IPv6 host'],
    ['CONNECT / HTTP/1.1\r\nHost: x\r\n\r\n', 'Missing CONNECT authority'],
    ['CONNECT [::1:443 HTTP/1.1\r\nHost: x\r\n\r\n', 'proxy request error: invalid IPv6 host'],
  ];
  for (const [request, body] of cases) {
    const raw = (await exchange(proxy.port, request, { waitFor: body })).toString();
    assert.match(raw, /^HTTP\/1\.1 400/, request);
    assert.ok(raw.endsWith(body), `${request} -> ${raw}`);
  }
  assert.equal(records().length, before);
});

test('an unreachable allowed destination gives 400 after an allow record', async () => {
  const r = await curl([...via(), '-i', 'http://localhost:1/']);
  assert.match(r.stdout, /^HTTP\/1\.1 400/);
  assert.equal(lastRecord().decision, 'allow');
});

test('two requests on one connection are decided and forwarded separately', async () => {
  const connections = web.connections();
  const before = records().length;
  const r = await curl([...via(), `http://127.0.0.2:${web.port}/one`, `http://127.0.0.2:${web.port}/two`]);
  assert.equal(r.stdout, 'hello from /onehello from /two');
  assert.equal(records().length, before + 2);
  assert.equal(web.connections(), connections + 2);
});

test('CONNECT tunnels: allowed, denied, unreachable', async () => {
  let r = await curl([...via(), '-p', `http://127.0.0.2:${web.port}/tunnelled`]);
  assert.equal(r.stdout, 'hello from /tunnelled', r.stderr);
  assert.equal(lastRecord().protocol, 'connect');
  assert.equal(lastRecord().port, web.port);

  r = await curl([...via(), '-p', `http://127.0.0.3:${web.port}/`]);
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /403/);
  assert.equal(lastRecord().decision, 'deny');

  const raw = (await exchange(proxy.port, 'CONNECT localhost:1 HTTP/1.1\r\nHost: localhost:1\r\n\r\n',
    { waitFor: 'Failed to connect to target: ' })).toString();
  assert.match(raw, /^HTTP\/1\.1 502/);
  assert.equal(lastRecord().decision, 'allow');

  const noPort = (await exchange(proxy.port, 'CONNECT localhost HTTP/1.1\r\n\r\n', { waitFor: 'target' })).toString();
  assert.match(noPort, /^HTTP\/1\.1 502/);
  assert.equal(lastRecord().port, 443);
});

test('bytes sent with the CONNECT head reach the target, and half-closes pass through', async () => {
  const raw = await exchange(proxy.port,
    `CONNECT 127.0.0.2:${echo.port} HTTP/1.1\r\nHost: x\r\n\r\nearly bytes`, { end: true });
  assert.equal(raw.toString(), 'HTTP/1.1 200 OK\r\n\r\nearly bytes');

  // The target closes first: the client still sees its data, then the end.
  const closed = await exchange(proxy.port, `CONNECT 127.0.0.2:${closing.port} HTTP/1.1\r\n\r\n`);
  assert.equal(closed.toString(), 'HTTP/1.1 200 OK\r\n\r\nbye');
});
