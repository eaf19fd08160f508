// The edges of a connection's life: a destination that stops in the middle of a body, a client
// that ends its side once its request is whole, and fields that go through in their order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { exchange, startProxy } from './servers.mjs';

let proxy; let cut; let slow; let ordered;
const orders = [];
const seen = [];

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
  // Remembers the fields it got, and answers with repeated names apart, in a chunked body with
  // trailers.
  ordered = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      seen.push({ raw: req.rawHeaders, trailers: req.rawTrailers });
      res.writeHead(200, ['Set-Cookie', 'a', 'X-Custom', '1', 'Set-Cookie', 'b', 'Trailer', 'X-T, X-U']);
      res.write('body');
      res.addTrailers([['X-T', '1'], ['X-U', '2'], ['X-T', '3']]);
      res.end();
    });
  });
  await new Promise((r) => ordered.listen(0, '127.0.0.2', r));
  proxy = await startProxy({ allow: ['127.0.0.2'] });
});
after(async () => {
  await proxy?.stop();
  cut?.close(); slow?.close(); ordered?.close();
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

// The fields of a raw response head (or of its trailer), as [name, value] pairs in order.
function fieldsOf(text) {
  return text.split('\r\n').filter((l) => /^[!-9;-~]+: /.test(l)).map((l) => l.split(': '));
}
const pairs = (flat) => flat.reduce((out, v, i) => (i % 2 ? out.at(-1).push(v) : out.push([v]), out), []);

test('fields go through in their order both ways, trailers too', async () => {
  const authority = `127.0.0.2:${ordered.address().port}`;
  const request = `POST http://${authority}/ HTTP/1.1\r\nX-Dup: 1\r\nX-A: a\r\nHost: ${authority}\r\n`
    + 'X-Dup: 2\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n'
    + '2\r\nhi\r\n0\r\nX-Q: 1\r\nX-R: 2\r\nX-Q: 3\r\n\r\n';
  for (const open of ['forward', 'tunnel']) {
    const bytes = open === 'forward' ? request
      : `CONNECT ${authority} HTTP/1.1\r\n\r\n${request.replace(`http://${authority}/`, '/')}`;
    const raw = (await exchange(proxy.port, bytes)).toString('latin1');
    const upstream = seen.at(-1);
    assert.deepEqual(pairs(upstream.raw).filter(([n]) => n.startsWith('X-')), [['X-Dup', '1'], ['X-A', 'a'], ['X-Dup', '2']], open);
    assert.deepEqual(pairs(upstream.trailers), [['X-Q', '1'], ['X-R', '2'], ['X-Q', '3']], open);
    const response = raw.slice(raw.lastIndexOf('HTTP/1.1 200'));
    const [head, , trailer] = response.split(/\r\n\r\n|\r\n0\r\n/);
    assert.deepEqual(fieldsOf(head).filter(([n]) => /^(set-cookie|x-)/i.test(n)), [['Set-Cookie', 'a'], ['X-Custom', '1'], ['Set-Cookie', 'b']], open);
    assert.deepEqual(fieldsOf(trailer ?? ''), [['X-T', '1'], ['X-U', '2'], ['X-T', '3']], `${open}: ${response}`);
  }

  // HTTP/2: the request's fields, then its trailers, in order upstream.
  const block = Buffer.concat([literal(':method', 'POST'), literal(':scheme', 'http'), literal(':authority', authority),
    literal(':path', '/'), literal('x-dup', '1'), literal('x-a', 'a'), literal('x-dup', '2')]);
  const trailers = Buffer.concat([literal('x-q', '1'), literal('x-r', '2'), literal('x-q', '3')]);
  await exchange(proxy.port, Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), frame(4, 0, 0),
    frame(1, 0x4, 1, block), frame(0, 0, 1, Buffer.from('hi')), frame(1, 0x5, 1, trailers)]), { waitFor: 'body' });
  const upstream = seen.at(-1);
  assert.deepEqual(pairs(upstream.raw).filter(([n]) => n.startsWith('x-')), [['x-dup', '1'], ['x-a', 'a'], ['x-dup', '2']]);
  assert.deepEqual(pairs(upstream.trailers), [['x-q', '1'], ['x-r', '2'], ['x-q', '3']]);
});
