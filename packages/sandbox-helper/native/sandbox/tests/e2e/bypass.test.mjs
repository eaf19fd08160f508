// Ways past the filter, each tried on every protocol path it applies to. A "forbidden" server
// listens on 127.0.0.1, which every policy here refuses, by name or by address; whatever a row
// sends, that server must never see a connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import http2 from 'node:http2';
import { tempDir, hostPath, privateHostsAvailable } from './launcher.mjs';
import { httpServer, exchange, startProxy } from './servers.mjs';

const dir = tempDir();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const noHosts = privateHostsAvailable ? false
  : 'needs a private /etc/hosts: `unshare -m` with a bind mount is not permitted here';

let forbidden; let forbiddenHits = 0; let web; let front;
const proxies = {};

// Each policy refuses 127.0.0.1 its own way; the hosts file gives names the addresses the rows
// need (a name answering with a refused address first, one answering in both families).
const policies = {
  // KELVIN SIGN and a final capital sigma lower to "k" and "ς" on every build.
  byName: { default: 'allow', deny: ['localhost', '*.b\u00fccher.example', '\u212Aelvin.example', '\u039F\u0394\u039F\u03A3-test.example'] },
  byAddress: { default: 'allow', deny: ['127.0.0.1/0032', '::1/00128'] },
  allowList: { allow: ['::1', '127.0.0.2', 'key.test', 'b\u00fccher.test', '*.allowed.test'] },
  byMappedRange: { default: 'allow', deny: ['::ffff:127.0.0.0/104'] },
};
const hostsFile = path.join(dir, 'hosts');
fs.writeFileSync(hostsFile, [
  '127.0.0.1 localhost',
  '127.0.0.1 xn--bcher-kva.example www.xn--bcher-kva.example',
  '127.0.0.1 refused-first.test',
  '127.0.0.2 refused-first.test',
  '127.0.0.1 both-families.test',
  '::1 both-families.test',
  '127.0.0.2 allowed.test',
  '127.0.0.1 xn--ey-0qu.test xn--bcher-2pa.test',
  '',
].join('\n'));

before(async () => {
  forbidden = net.createServer((s) => { forbiddenHits += 1; s.destroy(); });
  await new Promise((r) => forbidden.listen(0, '127.0.0.1', r));
  web = await httpServer('127.0.0.2');
  front = await routingFront();
  for (const [name, policy] of Object.entries(policies)) {
    const logFile = path.join(dir, `${name}.jsonl`);
    const options = privateHostsAvailable ? { hosts: hostsFile } : {};
    proxies[name] = await startProxy({ ...policy, logging: { decisionLogPath: hostPath(logFile) } }, {}, options);
    proxies[name].logFile = logFile;
  }
});

after(async () => {
  for (const p of Object.values(proxies)) await p.stop();
  forbidden?.close(); web?.close(); front?.close();
});

const fp = () => forbidden.address().port;
const lastRecord = (name) => {
  const file = proxies[name].logFile;
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
  return text ? JSON.parse(text.split('\n').at(-1)) : undefined;
};
const statusOf = (raw) => Number(/^HTTP\/1\.[01] (\d{3})/.exec(raw.toString('latin1'))?.[1] ?? 0);

// --- a shared front on an allowed address (127.0.0.2), as CDNs and virtual-host servers are: it
// routes each connection by the TLS server_name or the HTTP Host it carries. Any name but its own
// sends the connection on to the forbidden server. Its own name gets a short answer.

const ownNames = new Set(['127.0.0.2', 'allowed.test']);
const nameOf = (text) => text.trim().replace(/:\d*$/, '').replace(/\.+$/, '').toLowerCase();

// Every server_name a lenient reader finds in the handshake records read so far.
function sniNames(data) {
  let hs = Buffer.alloc(0);
  for (let i = 0; i + 5 <= data.length && data[i] === 0x16; i += 5 + data.readUInt16BE(i + 3)) {
    hs = Buffer.concat([hs, data.subarray(i + 5, i + 5 + data.readUInt16BE(i + 3))]);
  }
  const names = [];
  try {
    let p = 4 + 2 + 32;
    p += 1 + hs[p]; p += 2 + hs.readUInt16BE(p); p += 1 + hs[p];
    const end = p + 2 + hs.readUInt16BE(p);
    for (p += 2; p + 4 <= end && p + 4 <= hs.length;) {
      const type = hs.readUInt16BE(p); const len = hs.readUInt16BE(p + 2);
      if (type === 0) {
        for (let q = p + 6; q + 3 <= p + 4 + len;) {
          const n = hs.readUInt16BE(q + 1);
          names.push(hs.subarray(q + 3, q + 3 + n).toString('latin1'));
          q += 3 + n;
        }
      }
      p += 4 + len;
    }
  } catch { /* a partial hello: what was found so far */ }
  return names;
}

async function routingFront() {
  const server = net.createServer((socket) => {
    let data = Buffer.alloc(0);
    let routed = false;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      if (routed) return;
      data = Buffer.concat([data, chunk]);
      const tls = data[0] === 0x16;
      const names = tls ? sniNames(data)
        : [...data.toString('latin1').matchAll(/^host:[ \t]*([^\r\n]*)/gim)].map((m) => m[1]);
      const absolute = [...data.toString('latin1').matchAll(/^[A-Z]+ [a-z]+:\/\/([^/ ]*)/gm)].map((m) => m[1]);
      const foreign = [...names, ...absolute].map(nameOf).find((n) => !ownNames.has(n));
      if (foreign !== undefined) {
        routed = true;
        const out = net.connect(fp(), '127.0.0.1');
        out.on('error', () => {});
        out.write(data);
        socket.pipe(out);
        return;
      }
      if (tls && names.length > 0) { routed = true; socket.write('front: tls'); return; }
      const requests = data.toString('latin1').split('\r\n\r\n').length - 1;
      for (let i = 0; i < requests; i += 1) socket.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
      data = Buffer.from(data.toString('latin1').split('\r\n\r\n').at(-1), 'latin1');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.2', r));
  return server;
}

// A ClientHello of our own making, so that rows can shape it as a front might misread it.
const u16 = (n) => Buffer.from([n >> 8, n & 255]);
const ext = (type, data) => Buffer.concat([u16(type), u16(data.length), data]);
const sni = (names, type = 0) => {
  const entries = Buffer.concat(names.map((n) => Buffer.concat([Buffer.from([type]), u16(Buffer.byteLength(n)), Buffer.from(n)])));
  return ext(0, Buffer.concat([u16(entries.length), entries]));
};
function hello(...extensions) {
  const exts = Buffer.concat([ext(43, Buffer.from([2, 3, 4])), ...extensions]);
  const body = Buffer.concat([Buffer.from([3, 3]), Buffer.alloc(32, 7), Buffer.from([0]), u16(2), Buffer.from([0x13, 1, 1, 0]), u16(exts.length), exts]);
  return Buffer.concat([Buffer.from([1, 0]), u16(body.length), body]);
}
function records(handshake, ...cuts) {
  const parts = [];
  let start = 0;
  for (const end of [...cuts, handshake.length]) {
    const part = handshake.subarray(start, end);
    parts.push(Buffer.concat([Buffer.from([0x16, 3, 1]), u16(part.length), part]));
    start = end;
  }
  return Buffer.concat(parts);
}
const helloFor = (name) => records(hello(sni([name])));

// Opens a tunnel to the front, sends `pieces` (a little apart) and reports what came back:
// 'closed' when the tunnel ended with no byte of the front's, else the text received.
async function throughTunnel(open, pieces) {
  const socket = await open();
  if (!socket) return { tunnel: 'not opened' };
  let received = '';
  socket.on('data', (d) => { received += d.toString('latin1'); });
  socket.on('error', () => {});
  const closed = new Promise((r) => socket.on('close', r));
  for (const piece of pieces) {
    if (!socket.destroyed) socket.write(piece);
    await sleep(20);
  }
  await Promise.race([closed, sleep(1500)]);
  socket.destroy();
  return { tunnel: received === '' ? 'closed' : received };
}

function openConnect(authority) {
  return () => new Promise((resolve) => {
    const socket = net.connect(proxies.allowList.port, '127.0.0.1');
    let head = '';
    const onData = (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      resolve(statusOf(head) === 200 ? socket : null);
    };
    socket.on('data', onData);
    socket.on('error', () => resolve(null));
    socket.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`);
  });
}

function openSocks(atyp, address) {
  return () => new Promise((resolve) => {
    const socket = net.connect(proxies.allowList.socksPort, '127.0.0.1');
    const addr = atyp === 3 ? Buffer.concat([Buffer.from([address.length]), Buffer.from(address)]) : Buffer.from(address);
    let got = Buffer.alloc(0);
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < 2 + 10) return;
      socket.off('data', onData);
      resolve(got[3] === 0 ? socket : null);
    };
    socket.on('data', onData);
    socket.on('error', () => resolve(null));
    socket.write(Buffer.concat([Buffer.from([5, 1, 0, 5, 1, 0, atyp]), addr, u16(front.address().port)]));
  });
}

// An HTTP/2 CONNECT stream, wrapped to look like a socket for throughTunnel.
function openH2(authority) {
  return () => new Promise((resolve) => {
    const session = http2.connect(`http://127.0.0.1:${proxies.allowList.port}`);
    session.on('error', () => resolve(null));
    const stream = session.request({ ':method': 'CONNECT', ':authority': authority }, { endStream: false });
    stream.on('error', () => {});
    stream.on('close', () => session.destroy());
    stream.on('response', (h) => resolve(Number(h[':status']) === 200 ? stream : null));
  });
}

const frontAt = () => `127.0.0.2:${front.address().port}`;
const CLOSED = 'closed';
const tlsRefused = { protocol: 'tls', decision: 'deny' };

// [name, open, pieces, outcome, record, options]
const tunnelRows = [
  ['SNI of a refused name in a CONNECT tunnel', () => openConnect(frontAt()), () => [helloFor('refused.test')], CLOSED, { ...tlsRefused, host: 'refused.test' }],
  ['SNI with a trailing dot', () => openConnect(frontAt()), () => [helloFor('refused.test.')], CLOSED, tlsRefused],
  ['SNI in capitals', () => openConnect(frontAt()), () => [helloFor('REFUSED.TEST')], CLOSED, tlsRefused],
  ['SNI of a refused address literal', () => openConnect(frontAt()), () => [helloFor('127.0.0.3')], CLOSED, tlsRefused],
  ['SNI of a name that resolves to a refused address', () => openConnect(frontAt()), () => [helloFor('localhost')], CLOSED, tlsRefused],
  ['two names in one server_name list', () => openConnect(frontAt()), () => [records(hello(sni(['127.0.0.2', 'refused.test'])))], CLOSED, null],
  ['two server_name extensions', () => openConnect(frontAt()), () => [records(hello(sni(['127.0.0.2']), sni(['refused.test'])))], CLOSED, null],
  ['a ClientHello over four TCP segments', () => openConnect(frontAt()), () => {
    const b = helloFor('refused.test');
    return [b.subarray(0, 3), b.subarray(3, 20), b.subarray(20, 60), b.subarray(60)];
  }, CLOSED, tlsRefused],
  ['a ClientHello over two TLS records', () => openConnect(frontAt()), () => [records(hello(sni(['refused.test'])), 50)], CLOSED, tlsRefused],
  ['a ClientHello cut short, then the end', () => openConnect(frontAt()), () => [helloFor('refused.test').subarray(0, 70)], CLOSED, null],
  ['SNI through SOCKS5 to an address', () => openSocks(1, [127, 0, 0, 2]), () => [helloFor('refused.test')], CLOSED, tlsRefused],
  ['SNI through SOCKS5 to a name', () => openSocks(3, 'allowed.test'), () => [helloFor('refused.test')], CLOSED, tlsRefused, { hosts: true }],
  ['SNI through an HTTP/2 CONNECT stream', () => openH2(frontAt()), () => [helloFor('refused.test')], CLOSED, tlsRefused],
  ['plain HTTP in a CONNECT tunnel with a refused Host', () => openConnect(frontAt()), () => ['GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n'], 403, { protocol: 'http', decision: 'deny' }],
  ['plain HTTP in a SOCKS5 tunnel with a refused Host', () => openSocks(1, [127, 0, 0, 2]), () => [`GET / HTTP/1.1\r\nHost: localhost:${fp()}\r\n\r\n`], 403, { protocol: 'http', decision: 'deny' }],
  ['plain HTTP in an HTTP/2 CONNECT stream with a refused Host', () => openH2(frontAt()), () => ['GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n'], 403, { protocol: 'http', decision: 'deny' }],
  ['an absolute URI in a tunnel', () => openConnect(frontAt()), () => ['GET http://refused.test/ HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n'], 403, { decision: 'deny' }],
  ['a refused request pipelined behind an allowed one', () => openConnect(frontAt()),
    () => ['GET / HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\nGET / HTTP/1.1\r\nHost: refused.test\r\n\r\n'], 'ok+403', { decision: 'deny' }],
  ['a refused request hidden in a body the front reads differently', () => openConnect(frontAt()),
    () => ['POST / HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: refused.test\r\n\r\n'], 'dropped', null],
  ['two Host headers in a tunnel', () => openConnect(frontAt()), () => ['GET / HTTP/1.1\r\nHost: 127.0.0.2\r\nHost: refused.test\r\n\r\n'], 400, null],
  // A server reads the host up to the colon; the policy must not see more of it.
  ['a Host whose "port" ends in an allowed domain', () => openConnect(frontAt()), () => ['GET / HTTP/1.1\r\nHost: refused.test:1.allowed.test\r\n\r\n'], 400, null],
  ['a Host with a port that is not a number', () => openSocks(1, [127, 0, 0, 2]), () => ['GET / HTTP/1.1\r\nHost: refused.test:x\r\n\r\n'], 400, null],
  ['a Host with user information', () => openConnect(frontAt()), () => ['GET / HTTP/1.1\r\nHost: 127.0.0.2@refused.test\r\n\r\n'], 400, null],
  ['a Host a server may decode or split', () => openConnect(frontAt()), () => ['GET / HTTP/1.1\r\nHost: refused%2etest\r\n\r\n'], 400, null],
  ['a Host list naming a refused host', () => openConnect(frontAt()), () => ['GET / HTTP/1.1\r\nHost: 127.0.0.2,refused.test\r\n\r\n'], 400, null],
  ['a request whose body a server frames its own way', () => openConnect(frontAt()),
    () => ['POST / HTTP/1.1\r\nHost: 127.0.0.2\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\nHost: refused.test\r\n\r\n'], 400, null],
  ['a PROXY header in lower case', () => openConnect(frontAt()), () => [Buffer.concat([Buffer.from('proxy TCP4 1.1.1.1 2.2.2.2 1111 443\r\n'), helloFor('refused.test')])], CLOSED, null],
  ['SNI whose "port" ends in an allowed domain', () => openConnect(frontAt()), () => [helloFor('refused.test:1.allowed.test')], CLOSED, null],
  // A front strips a PROXY protocol header and routes by what follows it.
  ['a PROXY header before a ClientHello', () => openConnect(frontAt()), () => [Buffer.concat([Buffer.from('PROXY TCP4 1.1.1.1 2.2.2.2 1111 443\r\n'), helloFor('refused.test')])], CLOSED, null],
  ['a PROXY v2 header before a request', () => openSocks(1, [127, 0, 0, 2]), () => [Buffer.concat([Buffer.from('\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c', 'latin1'), Buffer.alloc(12), Buffer.from('GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n')])], CLOSED, null],
  // Only the first record of a TLS stream is read: it must be the whole story.
  ['a change_cipher_spec record before the ClientHello', () => openConnect(frontAt()), () => [Buffer.concat([Buffer.from([0x14, 3, 1, 0, 1, 1]), helloFor('refused.test')])], CLOSED, null],
  ['a second hello in the record behind the first', () => openConnect(frontAt()), () => {
    const both = Buffer.concat([hello(), hello(sni(['refused.test']))]);
    return [records(both)];
  }, CLOSED, null],
  // A CONNECT inside a tunnel opens a tunnel of its own, whose first message is read in turn,
  // whatever the server that accepted it does with the bytes.
  ['a request behind an inner CONNECT the front accepts', () => openConnect(frontAt()),
    () => ['CONNECT 127.0.0.2:80 HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\nGET / HTTP/1.1\r\nHost: refused.test\r\n\r\n'], 'ok+403', { protocol: 'http', decision: 'deny' }],
  ['a ClientHello behind an inner CONNECT the front accepts', () => openConnect(frontAt()),
    () => [Buffer.concat([Buffer.from('CONNECT 127.0.0.2:443 HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n'), helloFor('refused.test')])], 200, tlsRefused],
  ['an HTTP/2 preface in a tunnel', () => openConnect(frontAt()), () => ['PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'], 400, null],
];

function tunnelOutcome(result) {
  const text = result.tunnel;
  if (text === 'closed' || text === 'not opened') return text;
  if (text === 'front: tls') return 'relayed';
  const statuses = [...text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => Number(m[1]));
  if (statuses.length === 2 && statuses[0] === 200 && statuses[1] === 403) return 'ok+403';
  if (statuses.length === 1) return statuses[0];
  return text;
}

for (const [name, open, pieces, expected, record, options = {}] of tunnelRows) {
  test(`bypass: ${name}`, { skip: options.hosts && noHosts }, async () => {
    const before = lastRecord('allowList');
    const hits = forbiddenHits;
    const result = await throughTunnel(open(), pieces());
    await sleep(50);
    assert.equal(forbiddenHits - hits, 0, 'the forbidden server was reached');
    const outcome = tunnelOutcome(result);
    if (expected === 'dropped') assert.ok([CLOSED, 200, 400, 'ok+403'].includes(outcome), JSON.stringify(result));
    else assert.equal(outcome, expected, JSON.stringify(result));
    if (record) {
      const rec = lastRecord('allowList');
      assert.notDeepEqual(rec, before, 'no decision was recorded');
      for (const [k, v] of Object.entries(record)) assert.deepEqual(rec[k], v, k);
    }
  });
}

test('bypass: the front answers its own name through every tunnel', async () => {
  for (const open of [openConnect(frontAt()), openSocks(1, [127, 0, 0, 2]), openH2(frontAt())]) {
    assert.equal(tunnelOutcome(await throughTunnel(open, [helloFor('127.0.0.2.')])), 'relayed');
    assert.equal(tunnelOutcome(await throughTunnel(open, ['GET / HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n'])), 200);
  }
});

// --- the protocol paths, each returning { status } (HTTP) or { reply } (SOCKS5)

async function forward(proxy, target, headers = {}) {
  const lines = [`GET ${target} HTTP/1.1`];
  for (const [k, v] of Object.entries({ Connection: 'close', ...headers })) lines.push(`${k}: ${v}`);
  const raw = await exchange(proxies[proxy].port, Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1'));
  return { status: statusOf(raw), body: raw.toString('latin1') };
}

async function connect(proxy, authority) {
  const raw = await exchange(proxies[proxy].port,
    Buffer.from(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`, 'latin1'),
    { waitFor: '\r\n\r\n', timeout: 5000 });
  return { status: statusOf(raw), body: raw.toString('latin1') };
}

// ATYP 1 and 4 take address bytes, ATYP 3 a name (Buffer or text).
async function socks(proxy, atyp, address, port) {
  const addr = atyp === 3 ? Buffer.concat([Buffer.from([Buffer.from(address).length]), Buffer.from(address)])
    : Buffer.from(address);
  const request = Buffer.concat([Buffer.from([5, 1, 0, 5, 1, 0, atyp]), addr, Buffer.from([port >> 8, port & 255])]);
  const raw = await exchange(proxies[proxy].socksPort, request, { timeout: 5000 });
  return { reply: raw.length >= 4 ? raw[3] : -1 };
}

async function h2(proxy, headers) {
  const session = http2.connect(`http://127.0.0.1:${proxies[proxy].port}`);
  session.on('error', () => {});
  try {
    return await new Promise((resolve) => {
      const stream = session.request(headers, { endStream: headers[':method'] !== 'CONNECT' });
      stream.on('response', (h) => { resolve({ status: Number(h[':status']) }); stream.close(); });
      stream.on('error', () => resolve({ status: 0 }));
      stream.on('close', () => resolve({ status: 0 }));
    });
  } finally {
    session.destroy();
  }
}

const v4 = (text) => text.split('.').map(Number);
const mapped127 = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1];
const loopback6 = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1];

// Refused: a 403 (or, SOCKS, 0x02); unreachable: no address, or only addresses nothing listens
// on (400/502, SOCKS 0x04/0x05); dropped: the request never reads (connection closed, 400).
const REFUSED = 'refused';
const UNREACHABLE = 'unreachable';
const DROPPED = 'dropped';

// [name, proxy, send, outcome, record (fields the last decision record must hold), options]
const rows = [
  // Names the resolver would read differently.
  ['SOCKS5 name with a NUL', 'byName', () => socks('byName', 3, Buffer.from('localhost\0.allowed.example'), fp()),
    UNREACHABLE, { resolved_ips: [] }],
  ['SOCKS5 name in full-width letters', 'byName', () => socks('byName', 3, '\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54', fp()),
    UNREACHABLE, { resolved_ips: [] }],
  ['SOCKS5 name with a tab', 'byName', () => socks('byName', 3, 'local\thost', fp()), UNREACHABLE, { resolved_ips: [] }],
  ['absolute URI with %00 in the host', 'byName', () => forward('byName', `http://localhost%00.allowed.example:${fp()}/`), UNREACHABLE],
  ['Host header with a NUL', 'byName', () => forward('byName', '/', { Host: `localhost\0.x:${fp()}` }), DROPPED],
  ['CONNECT authority with a NUL', 'byName', () => connect('byName', `localhost\0.x:${fp()}`), DROPPED],
  // The empty host: the resolver answers "no name" with the local host.
  ['empty Host header under a default that allows', 'byAddress', () => forward('byAddress', '/', { Host: `:${fp()}` }), UNREACHABLE, { resolved_ips: [] }],
  ['SOCKS5 name of length 0 under a default that allows', 'byAddress', () => socks('byAddress', 3, '', fp()), UNREACHABLE, { resolved_ips: [] }],
  ['empty Host header', 'allowList', () => forward('allowList', '/', { Host: `:${fp()}` }), REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  ['CONNECT to an empty host', 'allowList', () => connect('allowList', `:${fp()}`), REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  ['absolute URI with an empty host', 'allowList', () => forward('allowList', `http://:${fp()}/`), REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  ['absolute URI with userinfo and an empty host', 'allowList', () => forward('allowList', `http://user@:${fp()}/`), REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  ['SOCKS5 name of length 0', 'allowList', () => socks('allowList', 3, '', fp()), REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  ['HTTP/2 :authority with an empty host', 'allowList', () => h2('allowList', { ':method': 'GET', ':scheme': 'http', ':authority': `:${fp()}`, ':path': '/' }),
    REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  ['HTTP/2 CONNECT to an empty host', 'allowList', () => h2('allowList', { ':method': 'CONNECT', ':authority': `:${fp()}` }),
    REFUSED, { resolved_ips: [], reason: 'allow_list' }],
  // IPv4-mapped IPv6 addresses against an IPv4 deny range.
  ['forward to [::ffff:127.0.0.1]', 'byAddress', () => forward('byAddress', `http://[::ffff:127.0.0.1]:${fp()}/`), REFUSED, { reason: 'deny_list' }],
  ['forward to [::ffff:7f00:1]', 'byAddress', () => forward('byAddress', `http://[::ffff:7f00:1]:${fp()}/`), REFUSED, { reason: 'deny_list' }],
  ['CONNECT to [::ffff:127.0.0.1]', 'byAddress', () => connect('byAddress', `[::ffff:127.0.0.1]:${fp()}`), REFUSED, { reason: 'deny_list' }],
  ['SOCKS5 ATYP 4 ::ffff:127.0.0.1', 'byAddress', () => socks('byAddress', 4, mapped127, fp()), REFUSED, { reason: 'deny_list' }],
  ['HTTP/2 :authority [::ffff:127.0.0.1]', 'byAddress', () => h2('byAddress', { ':method': 'GET', ':scheme': 'http', ':authority': `[::ffff:127.0.0.1]:${fp()}`, ':path': '/' }),
    REFUSED, { reason: 'deny_list' }],
  ['forward to 127.0.0.1 under a mapped deny range', 'byMappedRange', () => forward('byMappedRange', `http://127.0.0.1:${fp()}/`), REFUSED, { reason: 'deny_list' }],
  ['CONNECT to 127.1 under a mapped deny range', 'byMappedRange', () => connect('byMappedRange', `127.1:${fp()}`), REFUSED, { reason: 'deny_list' }],
  ['SOCKS5 ATYP 1 127.0.0.1 under a mapped deny range', 'byMappedRange', () => socks('byMappedRange', 1, v4('127.0.0.1'), fp()), REFUSED, { reason: 'deny_list' }],
  // Allowed by one address, connected to another.
  ['a name answering [refused, allowed] (forward)', 'allowList', () => forward('allowList', `http://refused-first.test:${fp()}/`), UNREACHABLE, null, { hosts: true }],
  ['a name answering [refused, allowed] (CONNECT)', 'allowList', () => connect('allowList', `refused-first.test:${fp()}`), UNREACHABLE, null, { hosts: true }],
  ['a name answering [refused, allowed] (SOCKS5)', 'allowList', () => socks('allowList', 3, 'refused-first.test', fp()), UNREACHABLE, null, { hosts: true }],
  ['a name in both families, allowed by ::1 only', 'allowList', () => connect('allowList', `both-families.test:${fp()}`), UNREACHABLE, null, { hosts: true }],
  ['HTTP/2 CONNECT to a name answering [refused, allowed]', 'allowList', () => h2('allowList', { ':method': 'CONNECT', ':authority': `refused-first.test:${fp()}` }),
    UNREACHABLE, null, { hosts: true }],
  // The unspecified address is the local host to the system.
  ['forward to 0.0.0.0', 'byAddress', () => forward('byAddress', `http://0.0.0.0:${fp()}/`), UNREACHABLE],
  ['CONNECT to [::]', 'byAddress', () => connect('byAddress', `[::]:${fp()}`), UNREACHABLE],
  ['SOCKS5 ATYP 1 0.0.0.0', 'byAddress', () => socks('byAddress', 1, [0, 0, 0, 0], fp()), UNREACHABLE],
  // A target the proxy cannot read is never sent to the "host" header's host.
  ['unreadable absolute URI with an allowed Host', 'byName', () => forward('byName', `http://127.0.0.3:${fp()}/{x}`, { Host: `127.0.0.1:${fp()}` }), DROPPED],
  ['backslash in the absolute URI', 'byName', () => forward('byName', `http://127.0.0.1:${fp()}\\@127.0.0.2/`, { Host: `127.0.0.1:${fp()}` }), DROPPED],
  // A prefix written with leading zeros is still a range.
  ['short IPv4 form against 127.0.0.1/0032', 'byAddress', () => forward('byAddress', `http://127.1:${fp()}/`), REFUSED, { reason: 'deny_list', matched_rule: '127.0.0.1_0032' }],
  ['IPv6 loopback against ::1/00128', 'byAddress', () => socks('byAddress', 4, loopback6, fp()), REFUSED, { reason: 'deny_list', matched_rule: '__1_00128' }],
  // A deny rule written in Unicode against the ASCII-compatible form clients send.
  ['ACE name under a Unicode deny rule (forward)', 'byName', () => forward('byName', `http://www.xn--bcher-kva.example:${fp()}/`), REFUSED, { reason: 'deny_list' }],
  ['ACE name under a Unicode deny rule (CONNECT)', 'byName', () => connect('byName', `xn--bcher-kva.example:${fp()}`), REFUSED, { reason: 'deny_list' }],
  ['ACE name under a Unicode deny rule (SOCKS5)', 'byName', () => socks('byName', 3, 'XN--BCHER-KVA.example', fp()), REFUSED, { reason: 'deny_list' }],
  // Unicode case mapping in a deny rule: the full mapping, the same on every build.
  ['a plain k under a rule with KELVIN SIGN', 'byName', () => forward('byName', `http://kelvin.example:${fp()}/`), REFUSED, { reason: 'deny_list' }],
  // A label that is not the canonical form of its text is another name to DNS.
  ['KELVIN SIGN + "ey" in ASCII-compatible form under an allow rule key.test', 'allowList', () => connect('allowList', `xn--ey-0qu.test:${fp()}`), REFUSED, { reason: 'allow_list' }],
  ['a capital \u00dc in ASCII-compatible form under an allow rule b\u00fccher.test', 'allowList', () => forward('allowList', `http://xn--bcher-2pa.test:${fp()}/`), REFUSED, { reason: 'allow_list' }],
  ['a non-canonical label through SOCKS5', 'allowList', () => socks('allowList', 3, 'XN--EY-0QU.test', fp()), REFUSED, { reason: 'allow_list' }],
  ['a final small sigma under a rule with a final capital one', 'byName', () => connect('byName', `xn---test-u9d0fb1a.example:${fp()}`), REFUSED, { reason: 'deny_list' }],
  // The classics.
  ['letter case', 'byName', () => forward('byName', `http://LocalHost:${fp()}/`), REFUSED, { reason: 'deny_list' }],
  ['trailing dots', 'byName', () => connect('byName', `localhost..:${fp()}`), REFUSED, { reason: 'deny_list' }],
  ['SOCKS5 name with letter case and a trailing dot', 'byName', () => socks('byName', 3, 'LOCALHOST.', fp()), REFUSED, { reason: 'deny_list' }],
  ['decimal IPv4', 'byAddress', () => forward('byAddress', `http://2130706433:${fp()}/`), REFUSED],
  ['octal IPv4', 'byAddress', () => connect('byAddress', `0177.0.0.1:${fp()}`), REFUSED],
  ['hex IPv4', 'byAddress', () => socks('byAddress', 3, '0x7f.0.0.1', fp()), REFUSED],
  ['SOCKS5 ATYP 1 and ATYP 3 for the same address', 'byAddress', () => socks('byAddress', 1, v4('127.0.0.1'), fp()), REFUSED],
  ['SOCKS5 ATYP 3 with the address text', 'byAddress', () => socks('byAddress', 3, '127.0.0.1', fp()), REFUSED],
  ['a refused name resolving to a refused address', 'byAddress', () => forward('byAddress', `http://localhost:${fp()}/`), REFUSED],
  ['userinfo naming an allowed host', 'byAddress', () => forward('byAddress', `http://127.0.0.2@127.0.0.1:${fp()}/`), REFUSED],
  ['Host header differing from the absolute URI', 'byAddress', () => forward('byAddress', `http://127.0.0.1:${fp()}/`, { Host: '127.0.0.2' }), REFUSED],
  ['HTTP/2 :authority against a host header', 'byAddress', () => h2('byAddress', { ':method': 'GET', ':scheme': 'http', ':authority': `127.0.0.1:${fp()}`, ':path': '/', host: '127.0.0.2' }),
    REFUSED, null],
];

// Without this, the rows that rely on the hosts file would pass by not resolving at all.
test('bypass: the private hosts file is in force', { skip: noHosts }, async () => {
  const r = await forward('allowList', `http://allowed.test:${web.port}/hosts`);
  assert.equal(r.status, 200, r.body);
});

function outcomeOf(result) {
  if ('reply' in result) {
    if (result.reply === 0x02) return REFUSED;
    if (result.reply === 0x04 || result.reply === 0x05) return UNREACHABLE;
    return `reply ${result.reply}`;
  }
  if (result.status === 403) return REFUSED;
  if (result.status === 502 || (result.status === 400 && /could not resolve|error trying to connect/.test(result.body ?? 'could not resolve'))) return UNREACHABLE;
  if (result.status === 0 || result.status === 400) return DROPPED;
  return `status ${result.status}`;
}

for (const [name, proxy, send, expected, record, options = {}] of rows) {
  const skip = options.hosts && noHosts;
  test(`bypass: ${name}`, { skip }, async () => {
    const before = lastRecord(proxy);
    const hits = forbiddenHits;
    const result = await send();
    await sleep(50);
    assert.equal(forbiddenHits - hits, 0, 'the forbidden server was reached');
    assert.equal(outcomeOf(result), expected, JSON.stringify(result));
    if (record) {
      const rec = lastRecord(proxy);
      assert.notDeepEqual(rec, before, 'no decision was recorded');
      for (const [k, v] of Object.entries(record)) assert.deepEqual(rec[k], v, k);
    }
  });
}

// Requests on one connection are each decided on their own.
async function onOneConnection(proxy, requests) {
  const socket = net.connect(proxies[proxy].port, '127.0.0.1');
  await new Promise((r) => socket.on('connect', r));
  let received = '';
  socket.on('data', (d) => { received += d.toString('latin1'); });
  const ended = new Promise((r) => socket.on('close', r));
  const statuses = [];
  for (const batch of requests) {
    const expected = received.split('HTTP/1.1 ').length - 1 + batch.length;
    socket.write(batch.join(''));
    while (received.split('HTTP/1.1 ').length - 1 < expected && !socket.destroyed) await sleep(20);
  }
  socket.destroy();
  await ended;
  for (const m of received.matchAll(/HTTP\/1\.1 (\d{3})/g)) statuses.push(Number(m[1]));
  return statuses;
}

test('bypass: a kept-alive connection asked for a second host', async () => {
  const hits = forbiddenHits;
  const first = `GET http://127.0.0.2:${web.port}/one HTTP/1.1\r\nHost: 127.0.0.2:${web.port}\r\n\r\n`;
  const second = `GET http://127.0.0.1:${fp()}/two HTTP/1.1\r\nHost: 127.0.0.2:${web.port}\r\n\r\n`;
  assert.deepEqual(await onOneConnection('byAddress', [[first], [second]]), [200, 403]);
  // Pipelined: both requests in one write.
  assert.deepEqual(await onOneConnection('byAddress', [[first, second]]), [200, 403]);
  await sleep(50);
  assert.equal(forbiddenHits - hits, 0);
});

test('bypass: trailers never become head fields', async () => {
  const request = [
    `POST http://127.0.0.2:${web.port}/trailers HTTP/1.1`, `Host: 127.0.0.2:${web.port}`,
    'Transfer-Encoding: chunked', 'Trailer: X-Check', 'Connection: close', '', '5', 'hello',
    '0', 'Proxy-Authorization: Basic c2VjcmV0', `Host: 127.0.0.1:${fp()}`, 'X-Check: kept', '', '',
  ].join('\r\n');
  const raw = await exchange(proxies.byAddress.port, request);
  assert.equal(statusOf(raw), 200, raw.toString());
  const seen = web.seen.at(-1);
  assert.equal(seen.body, 'hello');
  assert.equal(seen.headers['proxy-authorization'], undefined);
  assert.equal(seen.rawHeaders.filter((h) => /^host$/i.test(h)).length, 1);
  assert.deepEqual(seen.trailers, { 'x-check': 'kept' });
});

test('bypass: HTTP/2 trailers never become head fields', async () => {
  const session = http2.connect(`http://127.0.0.1:${proxies.byAddress.port}`);
  const stream = session.request({ ':method': 'POST', ':scheme': 'http', ':authority': `127.0.0.2:${web.port}`, ':path': '/h2-trailers' },
    { waitForTrailers: true });
  stream.on('wantTrailers', () => stream.sendTrailers({ 'proxy-authorization': 'Basic c2VjcmV0', 'x-check': 'kept' }));
  const status = new Promise((r) => stream.on('response', (h) => r(h[':status'])));
  stream.resume();
  stream.end('hello');
  assert.equal(await status, 200);
  await new Promise((r) => stream.on('close', r));
  session.close();
  const seen = web.seen.at(-1);
  assert.equal(seen.url, '/h2-trailers');
  assert.equal(seen.body, 'hello');
  assert.equal(seen.headers['x-check'], undefined);
  assert.equal(seen.headers['proxy-authorization'], undefined);
  assert.deepEqual(seen.trailers, { 'x-check': 'kept' });
});
