// The proxy child's SOCKS5 server, with curl and with raw bytes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, hostPath } from './launcher.mjs';
import { httpServer, echoServer, exchange, startProxy, curl } from './servers.mjs';

const dir = tempDir();
const logFile = path.join(dir, 'socks.jsonl');
let web; let echo; let proxy;
const lastRecord = () => JSON.parse(fs.readFileSync(logFile, 'utf8').trim().split('\n').at(-1));
const recordCount = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean).length : 0);

before(async () => {
  web = await httpServer('127.0.0.2');
  echo = await echoServer('127.0.0.2');
  proxy = await startProxy({
    allow: ['127.0.0.2', 'localhost', 'example.com'],
    deny: ['192.0.2.0/24'],
    logging: { decisionLogPath: hostPath(logFile) },
  });
});
after(async () => { await proxy?.stop(); web?.close(); echo?.close(); });

const hex = (b) => Buffer.from(b).toString('hex');
const greet = Buffer.from([5, 1, 0]);
const request = (cmd, atyp, address, port) =>
  Buffer.concat([Buffer.from([5, cmd, 0, atyp]), Buffer.from(address), Buffer.from([port >> 8, port & 255])]);

test('curl reaches allowed destinations by name and by address', async () => {
  assert.ok(proxy.socksPort > 0);
  let r = await curl(['--socks5-hostname', `127.0.0.1:${proxy.socksPort}`, `http://127.0.0.2:${web.port}/by-name`]);
  assert.equal(r.stdout, 'hello from /by-name', r.stderr);
  assert.equal(lastRecord().protocol, 'socks5');
  assert.equal(lastRecord().decision, 'allow');
  r = await curl(['--socks5', `127.0.0.1:${proxy.socksPort}`, `http://127.0.0.2:${web.port}/by-address`]);
  assert.equal(r.stdout, 'hello from /by-address', r.stderr);
});

test('refused and unreachable destinations get their reply codes', async () => {
  let r = await curl(['--socks5', `127.0.0.1:${proxy.socksPort}`, `http://127.0.0.3:${web.port}/`]);
  assert.notEqual(r.status, 0);
  assert.equal(lastRecord().decision, 'deny');

  // A deny range: reply 0x02 with the request's own address bytes.
  const denied = await exchange(proxy.socksPort, Buffer.concat([greet, request(1, 1, [192, 0, 2, 7], 443)]));
  assert.equal(hex(denied), '0500' + '05020001c0000207' + '01bb');
  assert.equal(lastRecord().reason, 'deny_list');
  assert.equal(lastRecord().host, '192.0.2.7');

  // Allowed, but nothing listens: connection refused, 0x05, after an allow record.
  const refused = await exchange(proxy.socksPort, Buffer.concat([greet, request(1, 3, [9, ...Buffer.from('localhost')], 1)]));
  assert.equal(hex(refused), '0500' + '050500' + '03' + '09' + Buffer.from('localhost').toString('hex') + '0001');
  assert.equal(lastRecord().decision, 'allow');
});

test('greeting and request failures', async () => {
  const before = recordCount();
  const cases = [
    [[5, 2, 2, 0], '0500'],  // methods 0x02 and 0x00: no authentication chosen
    [[5, 1, 2], '05ff'],
    [[4, 1, 0, 80, 1, 2, 3, 4, 0], ''],
    [[5, 0], ''],
    [[5, 1, 0, 5, 1, 0, 2, 0, 0], '0500' + '05010001000000000000'],
    [[5, 1, 0, 4, 1, 0, 1], '0500' + '05010001000000000000'],
  ];
  for (const [bytes, reply] of cases) {
    const got = await exchange(proxy.socksPort, Buffer.from(bytes), { end: bytes.length === 7 });
    if (bytes[0] === 5 && bytes[1] === 2) {
      assert.ok(hex(got).startsWith(reply), `${bytes} -> ${hex(got)}`);
    } else {
      assert.equal(hex(got), reply, `${bytes}`);
    }
  }
  // BIND for example.com:80: 0x07 with the request address, and no decision.
  const bind = await exchange(proxy.socksPort, Buffer.concat([greet, request(2, 3, [11, ...Buffer.from('example.com')], 80)]));
  assert.equal(hex(bind), '0500' + '050700030b' + Buffer.from('example.com').toString('hex') + '0050');
  assert.equal(recordCount(), before);
});

test('the relay passes data and half-closes both ways', async () => {
  const head = Buffer.concat([greet, request(1, 1, [127, 0, 0, 2], echo.port)]);
  const got = await exchange(proxy.socksPort, Buffer.concat([head, Buffer.from('ping')]), { end: true });
  // Greeting reply, success reply with the bound address, then the echo until the end.
  assert.equal(got.subarray(0, 4).toString('hex'), '05000500');
  assert.equal(got.subarray(-4).toString(), 'ping');
});

test('IPv6 destinations are logged in RFC 5952 text, the same on every build', async () => {
  const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
  // [the address's eight groups, its text, the host as the log shows it]
  const cases = [
    [[0, 0, 0, 0, 0, 0, 1, 2], '::1:2', '__1'],
    [[0, 0, 0, 0, 0, 0, 0x0102, 0x0304], '::102:304', '__102'],
    [[0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304], '::ffff:1.2.3.4', '__ffff_1.2.3.4'],
    [[0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304], '::ffff:0:102:304', '__ffff_0_102'],
    [[0x2001, 0xdb9, 0, 0, 0, 0x5efe, 0x0102, 0x0304], '2001:db9::5efe:102:304', '2001_db9__5efe_102'],
  ];
  for (const [groups, text, shown] of cases) {
    const bytes = groups.flatMap((g) => [g >> 8, g & 255]);
    const reply = await exchange(proxy.socksPort, Buffer.concat([greet, request(1, 4, bytes, 80)]));
    assert.equal(hex(reply).slice(0, 8), '05000502', text);
    const record = lastRecord();
    assert.equal(record.host, shown, text);
    assert.equal(record.host_hash, sha256(text), text);
    assert.deepEqual(record.resolved_ips, [sha256(text)], text);
  }
});
