// What real clients send into tunnels keeps working while the names inside are decided: HTTPS
// with a server_name (curl, Node with the trailing dot pip and npm send), HTTPS to an address
// without one, a server that speaks first (SSH), plain HTTP kept alive, and WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { tempDir, hostPath } from './launcher.mjs';
import { httpServer, echoServer, startProxy, curl } from './servers.mjs';

const dir = tempDir();
const logFile = path.join(dir, 'decisions.jsonl');
let proxy; let secure; let secureByAddress; let web; let ssh; let sockets;

const lastRecord = () => JSON.parse(fs.readFileSync(logFile, 'utf8').trim().split('\n').at(-1));

// A certificate for localhost and 127.0.0.2, made for this run.
function certificate() {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
    '-out', cert, '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.2'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

async function tlsServer(host, credentials) {
  const server = https.createServer(credentials, (req, res) => res.end(`tls hello, sni=${req.socket.servername || ''}`));
  await new Promise((resolve) => server.listen(0, host, resolve));
  return server;
}

// Answers an upgrade with 101 and then echoes raw bytes; any other request gets 426.
async function webSocketServer() {
  const server = http.createServer((req, res) => { res.writeHead(426, { 'content-length': '0' }); res.end(); });
  server.on('upgrade', (req, socket) => {
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
    socket.pipe(socket);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.2', resolve));
  return server;
}

before(async () => {
  const credentials = certificate();
  secure = await tlsServer('127.0.0.1', credentials);
  secureByAddress = await tlsServer('127.0.0.2', credentials);
  web = await httpServer('127.0.0.2');
  ssh = await echoServer('127.0.0.2', { greeting: 'SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n' });
  sockets = await webSocketServer();
  proxy = await startProxy({ allow: ['localhost', '127.0.0.2'], logging: { decisionLogPath: hostPath(logFile) } });
});

after(async () => {
  await proxy?.stop();
  for (const s of [secure, secureByAddress, web, ssh, sockets]) s?.close();
});

// A raw CONNECT tunnel; resolves once the proxy's 200 has been read.
function tunnel(authority) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(proxy.port, '127.0.0.1');
    let head = '';
    const onData = (d) => {
      head += d.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      assert.match(head, /^HTTP\/1\.1 200/);
      // What came with the 200 waits for the next reader.
      socket.pause();
      if (end + 4 < head.length) socket.unshift(Buffer.from(head.slice(end + 4), 'latin1'));
      resolve(socket);
    };
    socket.on('data', onData);
    socket.on('error', reject);
    socket.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`);
  });
}

// Reads from a socket until `until` matches what has arrived.
function readUntil(socket, until) {
  return new Promise((resolve, reject) => {
    let got = '';
    const onData = (d) => {
      got += d.toString('latin1');
      if (until.test(got)) { socket.off('data', onData); resolve(got); }
    };
    socket.on('data', onData);
    socket.on('close', () => resolve(got));
    socket.on('error', reject);
    socket.resume();
  });
}

test('HTTPS with a server_name through CONNECT and SOCKS5, and to an address without one', async () => {
  const byName = await curl(['-k', '-x', `http://127.0.0.1:${proxy.port}`, `https://localhost:${secure.address().port}/`]);
  assert.equal(byName.stdout, 'tls hello, sni=localhost', byName.stderr);
  const bySocks = await curl(['-k', '--socks5-hostname', `127.0.0.1:${proxy.socksPort}`, `https://localhost:${secure.address().port}/`]);
  assert.equal(bySocks.stdout, 'tls hello, sni=localhost', bySocks.stderr);
  const byAddress = await curl(['-k', '-x', `http://127.0.0.1:${proxy.port}`, `https://127.0.0.2:${secureByAddress.address().port}/`]);
  assert.equal(byAddress.stdout, 'tls hello, sni=', byAddress.stderr);
});

test('a server_name with a trailing dot is the tunnel\'s own name', async () => {
  const socket = await tunnel(`localhost:${secure.address().port}`);
  const secured = tls.connect({ socket, servername: 'localhost.', rejectUnauthorized: false });
  const body = await new Promise((resolve, reject) => {
    const req = https.request({ createConnection: () => secured, path: '/', headers: { host: 'localhost' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text));
    });
    req.on('error', reject);
    req.end();
  });
  assert.equal(body, 'tls hello, sni=localhost.');
  secured.destroy();
});

test('another server_name is decided on its own, and refused without a byte sent on', async () => {
  const hits = [];
  secure.once('secureConnection', () => hits.push('reached'));
  const r = await curl(['-k', '-x', `http://127.0.0.1:${proxy.port}`,
    '--connect-to', `refused.test:443:localhost:${secure.address().port}`, 'https://refused.test/']);
  assert.notEqual(r.status, 0);
  const record = lastRecord();
  assert.equal(record.protocol, 'tls');
  assert.equal(record.url, `tls://refused.test:${secure.address().port}`);
  assert.equal(record.decision, 'deny');
  assert.deepEqual(hits, []);
});

test('a server that speaks first is heard before the client says anything', async () => {
  const socket = await tunnel(`127.0.0.2:${ssh.port}`);
  assert.equal(await readUntil(socket, /\r\n$/), 'SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n');
  socket.write(Buffer.from('SSH-2.0-OpenSSH_9.2p1\r\n\x00\x00\x01\x0c\x0a\x14', 'latin1'));
  assert.equal(await readUntil(socket, /\x14$/), 'SSH-2.0-OpenSSH_9.2p1\r\n\x00\x00\x01\x0c\x0a\x14');
  socket.destroy();
});

test('plain HTTP in a tunnel: requests kept alive, bodies in chunks', async () => {
  const socket = await tunnel(`127.0.0.2:${web.port}`);
  socket.write(`GET /one HTTP/1.1\r\nHost: 127.0.0.2:${web.port}\r\n\r\n`);
  assert.match(await readUntil(socket, /hello from \/one$/), /^HTTP\/1\.1 200/);
  socket.write(`POST /two HTTP/1.1\r\nHost: 127.0.0.2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n`);
  assert.match(await readUntil(socket, /hello from \/two$/), /^HTTP\/1\.1 200/);
  socket.destroy();
  assert.equal(web.seen.at(-1).body, 'hello');
});

test('WebSocket over CONNECT: after 101 the bytes go through raw; without it requests are still read', async () => {
  const socket = await tunnel(`127.0.0.2:${sockets.address().port}`);
  // Refused upgrade: the next request is read and decided again.
  socket.write('GET /plain HTTP/1.1\r\nHost: 127.0.0.2\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n');
  socket.write('GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
  const heads = await readUntil(socket, /101 Switching Protocols[\s\S]*\r\n\r\n$/);
  assert.match(heads, /^HTTP\/1\.1 426[\s\S]*HTTP\/1\.1 101/);
  // A frame that is no HTTP request goes through and comes back.
  const frame = '\x81\x05hello GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n';
  socket.write(Buffer.from(frame, 'latin1'));
  assert.equal(await readUntil(socket, /refused\.test\r\n\r\n$/), frame);
  socket.destroy();

  const again = await tunnel(`127.0.0.2:${sockets.address().port}`);
  again.write('GET /plain HTTP/1.1\r\nHost: 127.0.0.2\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n');
  again.write('GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n');
  const answers = await readUntil(again, /Blocked by sandbox network policy[\s\S]*\n$/);
  assert.match(answers, /^HTTP\/1\.1 426[\s\S]*HTTP\/1\.1 403/);
  again.destroy();
});

test('a 101 that names no WebSocket switches nothing', async () => {
  const liar = net.createServer((s) => s.once('data', () => s.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n')));
  await new Promise((r) => liar.listen(0, '127.0.0.2', r));
  try {
    const socket = await tunnel(`127.0.0.2:${liar.address().port}`);
    socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.2\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n');
    assert.equal(await readUntil(socket, /^$/), '');  // ends with nothing passed on
  } finally {
    liar.close();
  }
});

test('only WebSocket upgrades are offered on, however the offer is spread over fields', async () => {
  const socket = await tunnel(`127.0.0.2:${web.port}`);
  socket.write('GET /offer HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: Upgrade, HTTP2-Settings\r\n'
    + 'HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\nUpgrade: websocket\r\nUpgrade: h2c\r\n\r\n');
  assert.match(await readUntil(socket, /hello from \/offer$/), /^HTTP\/1\.1 200/);
  socket.destroy();
  const seen = web.seen.at(-1).headers;
  assert.equal(seen.upgrade, undefined);
  assert.equal(seen['http2-settings'], undefined);
});
