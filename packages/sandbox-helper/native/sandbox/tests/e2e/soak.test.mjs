// A short soak of the proxy: hundreds of tunnels and forwarded requests at once with checksummed
// bodies both ways, among clients and destinations that reset or vanish mid-transfer. Afterwards
// the proxy must still serve and hold no more descriptors than before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { onWine } from './launcher.mjs';
import { startProxy, curl } from './servers.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
// Wine starts every connection more slowly: fewer of them there, the same mix.
const scale = onWine ? 0.25 : 1;
const count = (n) => Math.max(4, Math.round(n * scale));

let proxy; let echo; let web; let vanishing;

before(async () => {
  // Sends back what it receives; half-closes pass on.
  echo = net.createServer({ allowHalfOpen: true }, (s) => { s.on('error', () => {}); s.pipe(s); });
  // Answers a request with its own body.
  web = http.createServer((req, res) => {
    req.on('error', () => {});
    res.on('error', () => {});
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => res.end(Buffer.concat(chunks)));
  });
  // Starts an answer and disappears in the middle of it.
  vanishing = net.createServer((s) => {
    s.on('error', () => {});
    s.once('data', () => {
      s.write('HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n');
      s.write(Buffer.alloc(20000, 'v'), () => s.resetAndDestroy());
    });
  });
  for (const server of [echo, web, vanishing]) {
    await new Promise((r) => server.listen(0, '127.0.0.2', r));
  }
  proxy = await startProxy({ allow: ['127.0.0.2'] });
});

after(async () => {
  await proxy?.stop();
  for (const server of [echo, web, vanishing]) server?.close();
});

// The proxy's open sockets. (Its pools keep a bounded number of pipes for the next transfers,
// and each thread sets up its event loop on first use: neither is a per-connection cost.)
const sockets = () => {
  if (onWine) return 0;
  const dir = `/proc/${proxy.child.pid}/fd`;
  return fs.readdirSync(dir).filter((fd) => {
    try { return fs.readlinkSync(`${dir}/${fd}`).startsWith('socket:'); } catch { return false; }
  }).length;
};

// A CONNECT tunnel to the echo server carrying `size` random bytes; resolves with whether the
// same bytes came back.
function tunnel(size) {
  return new Promise((resolve, reject) => {
    const payload = crypto.randomBytes(size);
    // Random bytes that open like a TLS record would be read, and refused, as a broken hello.
    if (size > 0) payload[0] = 0;
    const socket = net.connect(proxy.port, '127.0.0.1');
    let head = Buffer.alloc(0); let established = false; const back = [];
    socket.on('data', (d) => {
      if (established) { back.push(d); return; }
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      if (!head.subarray(0, end).toString().startsWith('HTTP/1.1 200')) { reject(new Error(head.toString())); return; }
      established = true;
      if (head.length > end + 4) back.push(head.subarray(end + 4));
      socket.end(payload);
    });
    socket.on('end', () => resolve(sha(Buffer.concat(back)) === sha(payload)));
    socket.on('error', reject);
    socket.write(`CONNECT 127.0.0.2:${echo.address().port} HTTP/1.1\r\nHost: x\r\n\r\n`);
  });
}

// A forwarded POST whose body the destination sends back.
function forwarded(size) {
  return new Promise((resolve, reject) => {
    const payload = crypto.randomBytes(size);
    const req = http.request({
      host: '127.0.0.1', port: proxy.port, method: 'POST', agent: false,
      path: `http://127.0.0.2:${web.address().port}/echo`,
    }, (res) => {
      const back = [];
      res.on('data', (d) => back.push(d));
      res.on('end', () => resolve(sha(Buffer.concat(back)) === sha(payload)));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(payload);
  });
}

// A client that starts sending and then resets its connection.
function resettingClient(kind) {
  return new Promise((resolve) => {
    const socket = net.connect(proxy.port, '127.0.0.1');
    socket.on('error', () => {});
    socket.on('close', resolve);
    const target = kind === 'tunnel'
      ? `CONNECT 127.0.0.2:${echo.address().port} HTTP/1.1\r\nHost: x\r\n\r\n`
      : `POST http://127.0.0.2:${web.address().port}/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n`;
    socket.write(target);
    socket.write(crypto.randomBytes(50000), () => setTimeout(() => socket.resetAndDestroy(), 5));
  });
}

// A request to the destination that vanishes: the client sees its response cut short.
function toVanishing() {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port: proxy.port, agent: false,
      path: `http://127.0.0.2:${vanishing.address().port}/`,
    }, (res) => {
      let got = 0;
      res.on('data', (d) => { got += d.length; });
      res.on('error', () => resolve(got));
      res.on('close', () => resolve(got));
    });
    req.on('error', () => resolve(0));
    req.end();
  });
}

test('hundreds of transfers at once, some cut short, leave the proxy serving with no socket left open', { timeout: 180000 }, async () => {
  const baseline = sockets();
  const sizes = [1, 1000, 70000, 300000];
  const jobs = [];
  for (let i = 0; i < count(200); i += 1) jobs.push(tunnel(sizes[i % sizes.length]).then((ok) => ['tunnel', ok]));
  for (let i = 0; i < count(200); i += 1) jobs.push(forwarded(sizes[i % sizes.length]).then((ok) => ['forward', ok]));
  for (let i = 0; i < count(40); i += 1) jobs.push(resettingClient(i % 2 ? 'tunnel' : 'forward').then(() => ['reset', true]));
  for (let i = 0; i < count(40); i += 1) jobs.push(toVanishing().then((got) => ['vanished', got < 1000000]));
  const results = await Promise.all(jobs);
  const failed = results.filter(([, ok]) => !ok);
  assert.deepEqual(failed, []);

  const r = await curl(['-x', `http://127.0.0.1:${proxy.port}`, '--data-binary', 'still here',
    `http://127.0.0.2:${web.address().port}/`]);
  assert.equal(r.stdout, 'still here', r.stderr);
  if (!onWine) {
    // Closing is asynchronous on both sides: wait until the count settles (the test's timeout is
    // the guard).
    while (sockets() > baseline) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.doesNotMatch(proxy.stderr(), /Sanitizer|runtime error/);
});
