// The proxy child as a black box: real clients, real servers, all on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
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

// A destination whose answers the tests script: each path names a behaviour.
async function scriptedServer() {
  let release;
  const released = new Promise((r) => { release = r; });
  const server = http.createServer(async (req, res) => {
    if (req.url === '/stream') {
      // The rest of the body only once the client has seen the first line through the proxy.
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write('data: first\n\n');
      await released;
      res.end('data: last\n\n');
    } else if (req.url === '/early-hints') {
      res.writeEarlyHints({ link: '</a.css>; rel=preload' });
      res.end('final');
    } else if (req.url === '/first-chunk') {
      // Answers as soon as the body starts, and reads the rest afterwards.
      req.once('data', (d) => res.end(`got ${d}`));
    } else if (req.url === '/sha') {
      // Reads slowly at first, so that the client must wait for room to send.
      const hash = crypto.createHash('sha256');
      req.pause();
      setTimeout(() => req.resume(), 300);
      req.on('data', (d) => hash.update(d));
      req.on('end', () => res.end(hash.digest('hex')));
    } else if (req.url === '/echo') {
      const chunks = [];
      req.on('data', (d) => chunks.push(d));
      req.on('end', () => res.end(Buffer.concat(chunks)));
    } else if (req.url === '/empty-chunked') {
      res.setHeader('transfer-encoding', 'chunked');
      res.end();
    } else if (req.url === '/trailers') {
      res.writeHead(200, { 'transfer-encoding': 'chunked', trailer: 'x-digest' });
      res.write('body');
      res.addTrailers({ 'x-digest': 'abc' });
      res.end();
    } else {
      res.end('plain');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.2', r));
  return { port: server.address().port, release, close: () => server.close() };
}

// Collects what a socket or stream delivers; `until(text)` resolves once that text has arrived.
function collect(emitter) {
  let text = '';
  const waiting = [];
  emitter.on('data', (d) => {
    text += d;
    for (const w of waiting.filter((x) => text.includes(x.text))) {
      waiting.splice(waiting.indexOf(w), 1);
      w.resolve();
    }
  });
  return {
    text: () => text,
    until: (t) => new Promise((resolve) => { if (text.includes(t)) resolve(); else waiting.push({ text: t, resolve }); }),
  };
}

test('response bytes are relayed as they arrive', { timeout: 30000 }, async () => {
  const dest = await scriptedServer();
  try {
    const socket = net.connect(proxy.port, '127.0.0.1');
    const received = collect(socket);
    socket.write(`GET http://127.0.0.2:${dest.port}/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
    await received.until('data: first');
    assert.match(received.text(), /^HTTP\/1\.1 200/);
    dest.release();
    await received.until('data: last');
    socket.destroy();
  } finally {
    dest.close();
  }
});

test('an empty chunked body ends once and response trailers stay trailers', { timeout: 30000 }, async () => {
  const dest = await scriptedServer();
  try {
    const url = `http://127.0.0.2:${dest.port}`;
    const raw = (await exchange(proxy.port,
      `GET ${url}/empty-chunked HTTP/1.1\r\nHost: x\r\n\r\nGET ${url}/plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`)).toString();
    const responses = raw.split(/(?=HTTP\/1\.1 )/);
    assert.equal(responses.length, 2, raw);
    assert.ok(responses[0].endsWith('\r\n\r\n0\r\n\r\n'), responses[0]);
    assert.ok(responses[1].endsWith('plain'), responses[1]);

    const withTrailers = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: proxy.port, path: `${url}/trailers` }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ headers: res.headers, trailers: res.trailers, body }));
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(withTrailers.body, 'body');
    assert.equal(withTrailers.headers['x-digest'], undefined);
    assert.deepEqual(withTrailers.trailers, { 'x-digest': 'abc' });
  } finally {
    dest.close();
  }
});

test('HTTP/2 response bytes are relayed as they arrive', { timeout: 30000 }, async () => {
  const dest = await scriptedServer();
  const session = http2.connect(`http://127.0.0.1:${proxy.port}`);
  try {
    const stream = session.request({ ':method': 'GET', ':scheme': 'http', ':authority': `127.0.0.2:${dest.port}`, ':path': '/stream' });
    stream.setEncoding('utf8');
    const received = collect(stream);
    await received.until('data: first');
    dest.release();
    await received.until('data: last');
  } finally {
    session.destroy();
    dest.close();
  }
});

test('a client that goes away ends its request and the upstream connection', { timeout: 30000 }, async () => {
  // A destination that never answers: only the proxy closing can end its connections.
  let ended = 0;
  const opened = [];
  const silent = net.createServer((s) => {
    opened.push(s);
    s.on('data', () => {});
    s.on('close', () => { ended += 1; });
  });
  await new Promise((r) => silent.listen(0, '127.0.0.2', r));
  try {
    const clients = [];
    for (let i = 0; i < 5; i += 1) {
      const c = net.connect(proxy.port, '127.0.0.1');
      c.on('error', () => {});
      c.write(`GET http://127.0.0.2:${silent.address().port}/ HTTP/1.1\r\nHost: x\r\n\r\n`);
      clients.push(c);
    }
    while (opened.length < 5) await new Promise((r) => setTimeout(r, 20));
    // A reset: an end of stream after a whole request is a half close, which still gets its answer.
    for (const c of clients) c.resetAndDestroy();
    while (ended < 5) await new Promise((r) => setTimeout(r, 20));
  } finally {
    silent.close();
  }
});

test('a request body waits for 100 Continue, which comes through before the body', { timeout: 30000 }, async () => {
  const dest = await scriptedServer();
  try {
    // A strict client: it sends its body only after the interim answer.
    const socket = net.connect(proxy.port, '127.0.0.1');
    const received = collect(socket);
    socket.write(`POST http://127.0.0.2:${dest.port}/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n`
      + 'Expect: 100-continue\r\nConnection: close\r\n\r\n');
    await received.until('HTTP/1.1 100 Continue\r\n\r\n');
    socket.write('hello');
    await received.until('\r\n\r\nhello');
    assert.match(received.text(), /^HTTP\/1\.1 100 Continue\r\n\r\nHTTP\/1\.1 200 OK\r\n/);
    socket.destroy();
  } finally {
    dest.close();
  }
});

test('HTTP/2 request bodies stream, with flow control, and interim answers come through', { timeout: 60000 }, async () => {
  const dest = await scriptedServer();
  const session = http2.connect(`http://127.0.0.1:${proxy.port}`);
  const request = (p) => session.request({ ':method': 'POST', ':scheme': 'http', ':authority': `127.0.0.2:${dest.port}`, ':path': p });
  const read = (stream) => new Promise((resolve, reject) => {
    let status = 0; let data = ''; const interim = [];
    stream.on('headers', (h) => interim.push(h[':status']));
    stream.on('response', (h) => { status = h[':status']; });
    stream.setEncoding('utf8');
    stream.on('data', (d) => { data += d; });
    stream.on('end', () => resolve({ status, data, interim }));
    stream.on('error', reject);
  });
  try {
    // The destination answers once the body has begun: the answer must arrive while the client
    // still holds the end of its stream back.
    const open = request('/first-chunk');
    const answered = read(open);
    open.write('hello');
    const first = await answered;
    assert.deepEqual([first.status, first.data], [200, 'got hello']);
    open.end();

    // More than every window, to a destination that reads slowly: nothing is lost or reordered.
    const big = crypto.randomBytes(6 * 1024 * 1024);
    const upload = request('/sha');
    const uploaded = read(upload);
    upload.end(big);
    assert.equal((await uploaded).data, sha(big));

    const hinted = session.request({ ':method': 'GET', ':scheme': 'http', ':authority': `127.0.0.2:${dest.port}`, ':path': '/early-hints' });
    hinted.end();
    const r = await read(hinted);
    assert.deepEqual([r.interim, r.status, r.data], [[103], 200, 'final']);
  } finally {
    session.destroy();
    dest.close();
  }
});

test('a protocol switch the forward path cannot relay ends the connection with 502', { timeout: 30000 }, async () => {
  // A destination that switches protocols unasked and then speaks something else.
  const switching = net.createServer((s) => {
    s.on('error', () => {});
    s.once('data', () => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nUPSTREAM-RAW'));
  });
  await new Promise((r) => switching.listen(0, '127.0.0.2', r));
  try {
    const url = `http://127.0.0.2:${switching.address().port}/`;
    const raw = (await exchange(proxy.port,
      `GET ${url} HTTP/1.1\r\nHost: x\r\n\r\nGET http://127.0.0.2:${web.port}/after HTTP/1.1\r\nHost: x\r\n\r\n`)).toString();
    assert.match(raw, /^HTTP\/1\.1 502 /);
    assert.ok(raw.endsWith('error reading response: a protocol switch is relayed only through CONNECT'), raw);
    assert.notEqual(web.seen.at(-1)?.url, '/after');
  } finally {
    switching.close();
  }
});
