// HTTP/2 on the HTTP listener, driven by Node's own HTTP/2 client with prior knowledge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import http2 from 'node:http2';
import { tempDir, hostPath } from './launcher.mjs';
import { httpServer, echoServer, startProxy } from './servers.mjs';

const dir = tempDir();
const logFile = path.join(dir, 'h2.jsonl');
let web; let echo; let proxy; let session;
const lastRecord = () => JSON.parse(fs.readFileSync(logFile, 'utf8').trim().split('\n').at(-1));

before(async () => {
  web = await httpServer('127.0.0.2');
  echo = await echoServer('127.0.0.2');
  proxy = await startProxy({ allow: ['127.0.0.2'], logging: { decisionLogPath: hostPath(logFile) } });
  session = http2.connect(`http://127.0.0.1:${proxy.port}`);
});
after(async () => {
  session?.close();
  await proxy?.stop();
  web?.close(); echo?.close();
});

function get(headers, body) {
  return new Promise((resolve, reject) => {
    const stream = session.request(headers);
    let status = 0; let data = '';
    stream.on('response', (h) => { status = h[':status']; });
    stream.setEncoding('utf8');
    stream.on('data', (d) => { data += d; });
    stream.on('end', () => resolve({ status, data }));
    stream.on('error', reject);
    stream.end(body);
  });
}

test('forward requests over HTTP/2 are decided like HTTP/1 ones', async () => {
  let r = await get({ ':method': 'GET', ':scheme': 'http', ':authority': `127.0.0.2:${web.port}`, ':path': '/h2?x=1' });
  assert.equal(r.status, 200);
  assert.equal(r.data, 'hello from /h2?x=1');
  assert.equal(web.seen.at(-1).headers.host, `127.0.0.2:${web.port}`);
  assert.equal(lastRecord().protocol, 'http');
  assert.equal(lastRecord().decision, 'allow');

  r = await get({ ':method': 'POST', ':scheme': 'http', ':authority': `127.0.0.2:${web.port}`, ':path': '/post' }, 'payload');
  assert.equal(r.data, 'hello from /post');
  assert.equal(web.seen.at(-1).body, 'payload');

  r = await get({ ':method': 'GET', ':scheme': 'http', ':authority': `127.0.0.3:${web.port}`, ':path': '/' });
  assert.equal(r.status, 403);
  assert.equal(r.data, `Blocked by sandbox network policy\nDestination: 127.0.0.3:${web.port}\nReason: not on allow list\n`);
  assert.equal(lastRecord().decision, 'deny');
});

test('CONNECT streams become tunnels', async () => {
  const stream = session.request({ ':method': 'CONNECT', ':authority': `127.0.0.2:${echo.port}` });
  const status = await new Promise((resolve) => stream.on('response', (h) => resolve(h[':status'])));
  assert.equal(status, 200);
  stream.setEncoding('utf8');
  let data = '';
  stream.on('data', (d) => { data += d; });
  const ended = new Promise((resolve) => stream.on('end', resolve));
  stream.end('through the tunnel');
  await ended;
  assert.equal(data, 'through the tunnel');
  assert.equal(lastRecord().protocol, 'connect');
});

test('a client may open a bounded number of streams at once', async () => {
  // Each stream opens a connection to its destination.
  await new Promise((resolve) => (session.remoteSettings ? resolve() : session.once('remoteSettings', resolve)));
  assert.equal(session.remoteSettings.maxConcurrentStreams, 100);
});
