// The edges of a connection's life: a destination that stops in the middle of a body, and a
// client that ends its side once its request is whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { exchange, startProxy } from './servers.mjs';

let proxy; let cut; let slow;
const orders = [];

before(async () => {
  // Sends the head and part of the body, then closes.
  cut = net.createServer((socket) => {
    socket.once('data', (d) => {
      const chunked = d.toString().includes('/chunked');
      socket.end(chunked
        ? 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n'
        : 'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello');
    });
  });
  await new Promise((r) => cut.listen(0, '127.0.0.2', r));
  // Acts on an order, and answers only a little later.
  slow = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      orders.push(body);
      setTimeout(() => res.end(`done: ${body}`), 200);
    });
  });
  await new Promise((r) => slow.listen(0, '127.0.0.2', r));
  proxy = await startProxy({ allow: ['127.0.0.2'] });
});
after(async () => {
  await proxy?.stop();
  cut?.close(); slow?.close();
});

test('HTTP/2: a body the destination cuts short resets the stream, never ends it', async () => {
  const session = http2.connect(`http://127.0.0.1:${proxy.port}`);
  session.on('error', () => {});
  for (const path of ['/chunked', '/length']) {
    const result = await new Promise((resolve) => {
      const stream = session.request({ ':method': 'GET', ':scheme': 'http', ':authority': `127.0.0.2:${cut.address().port}`, ':path': path });
      let data = ''; let ended = false;
      stream.on('data', (d) => { data += d; });
      stream.on('end', () => { ended = true; });
      stream.on('error', () => {});
      stream.on('close', () => resolve({ data, ended, rstCode: stream.rstCode }));
    });
    assert.equal(result.ended, false, path);
    assert.notEqual(result.rstCode, http2.constants.NGHTTP2_NO_ERROR, path);
  }
  session.close();
});

test('HTTP/1: a client that half-closes after a whole request gets its answer', async () => {
  const before = orders.length;
  const raw = await exchange(proxy.port, `POST http://127.0.0.2:${slow.address().port}/order HTTP/1.1\r\n`
    + `Host: 127.0.0.2:${slow.address().port}\r\nContent-Length: 5\r\n\r\nbooks`, { end: true });
  assert.equal(orders.length, before + 1);
  assert.match(raw.toString(), /^HTTP\/1\.1 200 [\s\S]*done: books$/);
});

// HTTP/2 frames by hand: Node's client cannot end the connection's sending side alone.
const frame = (type, flags, stream, payload = Buffer.alloc(0)) => Buffer.concat([
  Buffer.from([payload.length >> 16, (payload.length >> 8) & 255, payload.length & 255, type, flags]),
  Buffer.from([stream >> 24, (stream >> 16) & 255, (stream >> 8) & 255, stream & 255]), payload]);
const literal = (name, value) => Buffer.concat([Buffer.from([0, name.length]), Buffer.from(name),
  Buffer.from([value.length]), Buffer.from(value)]);

test('HTTP/2: a client that half-closes after a whole request gets its answer', async () => {
  const before = orders.length;
  const authority = `127.0.0.2:${slow.address().port}`;
  const block = Buffer.concat([literal(':method', 'POST'), literal(':scheme', 'http'),
    literal(':authority', authority), literal(':path', '/order'), literal('content-length', '4')]);
  const bytes = Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), frame(4, 0, 0),
    frame(1, 0x4, 1, block), frame(0, 0x1, 1, Buffer.from('pens'))]);
  const raw = await exchange(proxy.port, bytes, { end: true });
  assert.equal(orders.length, before + 1);
  assert.ok(raw.includes('done: pens'), raw.toString('latin1'));
});
