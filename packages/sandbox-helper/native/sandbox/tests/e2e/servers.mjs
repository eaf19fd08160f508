// Small real servers on loopback for the proxy tests, and a raw client.
import http from 'node:http';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { start } from './launcher.mjs';

// An HTTP server that answers "hello from {path}" and remembers what it saw.
export async function httpServer(host = '127.0.0.2') {
  const seen = [];
  let connections = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, trailers: req.trailers, body: Buffer.concat(chunks).toString() });
      res.setHeader('content-type', 'text/plain');
      res.end(`hello from ${req.url}`);
    });
  });
  server.on('connection', () => { connections += 1; });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { host, port: server.address().port, seen, connections: () => connections, close: () => server.close() };
}

// A TCP server that sends back what it receives and passes half-closes on.
export async function echoServer(host = '127.0.0.2', { greeting = '', closeFirst = false } = {}) {
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    if (greeting) socket.write(greeting);
    if (closeFirst) { socket.end(); socket.on('data', () => {}); return; }
    socket.pipe(socket);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { host, port: server.address().port, close: () => server.close() };
}

// Sends bytes on a fresh connection; with `end` the sending side is then closed. Resolves with
// everything received until the peer closes (or `waitFor` text has arrived).
export function exchange(port, bytes, { end = false, waitFor = null, host = '127.0.0.1', timeout = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port, allowHalfOpen: true });
    const chunks = [];
    const timer = setTimeout(() => { socket.destroy(); resolve(Buffer.concat(chunks)); }, timeout);
    socket.on('connect', () => { socket.write(bytes); if (end) socket.end(); });
    socket.on('data', (c) => {
      chunks.push(c);
      if (waitFor && Buffer.concat(chunks).toString('latin1').includes(waitFor)) {
        clearTimeout(timer); socket.destroy(); resolve(Buffer.concat(chunks));
      }
    });
    socket.on('end', () => { clearTimeout(timer); socket.end(); resolve(Buffer.concat(chunks)); });
    // A peer that closes with bytes of ours unread resets the connection: that is an end too.
    socket.on('error', (e) => {
      clearTimeout(timer);
      if (e.code === 'ECONNRESET') resolve(Buffer.concat(chunks)); else reject(e);
    });
  });
}

// Starts a proxy child for an inline policy and reads its handshake line.
export function startProxy(policy, env = {}, { hosts } = {}) {
  return new Promise((resolve, reject) => {
    const child = start(['--run-proxy', '--policy-json', JSON.stringify(policy)], { env, hosts, stdin: 'pipe' });
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        const m = line.match(/^OK (\d+) (\d+)$/);
        if (!m) { child.kill('SIGKILL'); reject(new Error(`handshake: ${line} ${err}`)); return; }
        resolve({
          port: Number(m[1]), socksPort: Number(m[2]), child, stderr: () => err,
          stop: () => new Promise((r) => { child.on('exit', r); child.kill('SIGKILL'); }),
        });
      }
    });
    child.on('exit', (code) => reject(new Error(`proxy exited ${code}: ${out} ${err}`)));
  });
}

// Runs curl and returns { status, stdout, stderr }.
export function curl(args) {
  return new Promise((resolve) => {
    const p = spawn('curl', ['-sS', '--max-time', '20', ...args]);
    let stdout = ''; let stderr = '';
    p.stdout.on('data', (d) => { stdout += d; });
    p.stderr.on('data', (d) => { stderr += d; });
    p.on('exit', (status) => resolve({ status, stdout, stderr }));
  });
}
