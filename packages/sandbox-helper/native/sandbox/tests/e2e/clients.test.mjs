// Real clients (git, pip, npm, curl) as the command of a sandbox run, reaching servers on loopback
// only through the filtering proxy that the run starts. The policy admits 127.0.0.2 and nothing
// else; every run reads its own decision log.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { start, tempDir, writePolicy, onWine } from './launcher.mjs';
import { httpServer } from './servers.mjs';

// The clients are Linux programs; under Wine the helper would run Windows commands.
const skip = onWine ? 'runs Linux clients as the sandboxed command; not under Wine' : false;

const dir = tempDir();
const sha = (data, encoding = 'hex') => crypto.createHash('sha256').update(data).digest(encoding);

const readRecords = (file) => (fs.existsSync(file)
  ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

// Runs `command` in a sandbox run whose policy admits only 127.0.0.2. Resolves with the exit
// status, the output and the run's decision records. `onStdout` sees the output so far on every
// chunk, while the command still runs.
let serial = 0;
function sandboxed(command, { cwd = dir, env = {}, onStdout } = {}) {
  const n = serial++;
  const log = path.join(dir, `decisions-${n}.jsonl`);
  const policy = writePolicy(dir, {
    sandbox: { type: 'workspace_readwrite', cwd, networkAccess: true },
    networkPolicy: { version: 1, allow: ['127.0.0.2'], logging: { decisionLogPath: log } },
  }, `policy-${n}.json`);
  // An inherited NO_PROXY would be merged into the command's exclusion list; an empty one keeps
  // it at the helper's own loopback names, so that 127.0.0.2 always goes through the proxy.
  const child = start(['--policy', policy, '--', ...command], { env: { NO_PROXY: '', ...env } });
  return new Promise((resolve, reject) => {
    let stdout = ''; let stderr = '';
    const guard = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`run did not end: ${command.join(' ')}\n${stdout}\n${stderr}`));
    }, 45000);
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { stdout += d; onStdout?.(stdout); });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', (e) => { clearTimeout(guard); reject(e); });
    child.on('close', (status) => {
      clearTimeout(guard);
      resolve({ status, stdout, stderr, records: readRecords(log) });
    });
  });
}

// Every decision of the run admitted exactly this destination by the allow rule, and there was
// at least one: the client went through the proxy and tried nothing else.
function assertOnlyAllowed(records, port, label) {
  const decisions = records.filter((r) => !r.event);
  assert.ok(decisions.length > 0, `${label}: no decision recorded`);
  for (const r of decisions) {
    assert.deepEqual(
      [r.decision, r.reason, r.host, r.port, r.protocol, r.matched_rule],
      ['allow', 'allow_list', '127.0.0.2', port, 'http', '127.0.0.2'],
      `${label}: ${JSON.stringify(r)}`);
  }
}

function listen(server, host) {
  return new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
}

// Scratch folders for one client, inside the suite's temp folder.
function scratch(name) {
  const d = path.join(dir, name);
  fs.mkdirSync(d, { recursive: true });
  return d;
}

// The environment a setup step of this file runs its tools in: nothing read from or written to
// the real home folder.
const setupEnv = () => ({
  ...process.env, HOME: scratch('setup-home'), GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
  npm_config_cache: scratch('setup-npm-cache'), npm_config_update_notifier: 'false',
});

function sh(file, args, options = {}) {
  const r = spawnSync(file, args, { encoding: 'utf8', env: setupEnv(), timeout: 30000, ...options });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${file} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// ---- git: `git http-backend` behind a CGI server written here.

// Serves the bare repositories under `root` over HTTP through git http-backend, on every address
// given; remembers which address each request came in on.
async function gitServer(root, hosts) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://unused');
    seen.push({ address: req.socket.localAddress, method: req.method, path: url.pathname });
    const env = {
      PATH: process.env.PATH, HOME: root, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
      GIT_PROJECT_ROOT: root, GIT_HTTP_EXPORT_ALL: '1',
      GATEWAY_INTERFACE: 'CGI/1.1', SERVER_PROTOCOL: 'HTTP/1.1',
      REQUEST_METHOD: req.method, PATH_INFO: decodeURIComponent(url.pathname),
      QUERY_STRING: url.search.slice(1), REMOTE_ADDR: req.socket.remoteAddress,
      CONTENT_TYPE: req.headers['content-type'] ?? '',
    };
    if (req.headers['content-length'] !== undefined) env.CONTENT_LENGTH = req.headers['content-length'];
    if (req.headers['content-encoding']) env.HTTP_CONTENT_ENCODING = req.headers['content-encoding'];
    if (req.headers['git-protocol']) env.GIT_PROTOCOL = req.headers['git-protocol'];
    const cgi = spawn('git', ['http-backend'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    req.pipe(cgi.stdin);
    cgi.stdin.on('error', () => {});
    // The CGI answer: header lines up to an empty line, then the body as it comes.
    let head = Buffer.alloc(0);
    let started = false;
    cgi.stdout.on('data', (chunk) => {
      if (started) { res.write(chunk); return; }
      head = Buffer.concat([head, chunk]);
      const text = head.toString('latin1');
      const m = /\r?\n\r?\n/.exec(text);
      if (!m) return;
      started = true;
      let status = 200;
      for (const line of text.slice(0, m.index).split(/\r?\n/)) {
        const at = line.indexOf(':');
        const name = line.slice(0, at).trim();
        const value = line.slice(at + 1).trim();
        if (name.toLowerCase() === 'status') status = Number.parseInt(value, 10);
        else res.setHeader(name, value);
      }
      res.writeHead(status);
      res.write(head.subarray(m.index + m[0].length));
    });
    cgi.on('close', () => { if (!started) res.writeHead(502); res.end(); });
  });
  const ports = {};
  const servers = [server];
  ports[hosts[0]] = await listen(server, hosts[0]);
  for (const host of hosts.slice(1)) {
    const extra = http.createServer((req, res) => server.emit('request', req, res));
    servers.push(extra);
    ports[host] = await listen(extra, host);
  }
  return { ports, seen, close: () => servers.forEach((s) => s.close()) };
}

describe('git clone over HTTP', { skip }, () => {
  let git; const content = `cloned through the sandbox ${crypto.randomUUID()}\n`;
  // Incompressible, so that the pack answer spans many reads and writes of the relay.
  const blob = crypto.randomBytes(3 << 20);
  before(async () => {
    const root = scratch('git-repos');
    const work = scratch('git-work');
    sh('git', ['init', '-q', '-b', 'main', work]);
    fs.writeFileSync(path.join(work, 'hello.txt'), content);
    fs.writeFileSync(path.join(work, 'blob.bin'), blob);
    sh('git', ['-C', work, 'add', 'hello.txt', 'blob.bin']);
    sh('git', ['-C', work, '-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid',
      'commit', '-q', '-m', 'first']);
    sh('git', ['clone', '-q', '--bare', work, path.join(root, 'probe.git')]);
    // 127.0.0.3 serves the same repository, so that a refusal cannot pass for a missing server.
    git = await gitServer(root, ['127.0.0.2', '127.0.0.3']);
  });
  after(() => git?.close());

  const gitEnv = { GIT_CONFIG_NOSYSTEM: '1', GIT_TERMINAL_PROMPT: '0' };

  test('clones from an allowed destination through the proxy', async () => {
    const dest = path.join(scratch('git-clones'), 'allowed');
    const port = git.ports['127.0.0.2'];
    const r = await sandboxed(['git', 'clone', '-q', `http://127.0.0.2:${port}/probe.git`, dest], { env: gitEnv });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(fs.readFileSync(path.join(dest, 'hello.txt'), 'utf8'), content);
    assert.ok(fs.readFileSync(path.join(dest, 'blob.bin')).equals(blob), 'blob.bin differs');
    assertOnlyAllowed(r.records, port, 'git clone');
    // The smart protocol was spoken: refs advertised, then a pack fetched with a POST.
    assert.ok(git.seen.some((s) => s.method === 'GET' && s.path === '/probe.git/info/refs'), JSON.stringify(git.seen));
    assert.ok(git.seen.some((s) => s.method === 'POST' && s.path === '/probe.git/git-upload-pack'), JSON.stringify(git.seen));
  });

  test('a clone from a refused destination fails, is recorded and never reaches it', async () => {
    const dest = path.join(scratch('git-clones'), 'refused');
    const port = git.ports['127.0.0.3'];
    const r = await sandboxed(['git', 'clone', '-q', `http://127.0.0.3:${port}/probe.git`, dest], { env: gitEnv });
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /403/);
    assert.equal(fs.existsSync(path.join(dest, 'hello.txt')), false);
    const decisions = r.records.filter((x) => !x.event);
    assert.ok(decisions.length > 0, 'no decision recorded');
    for (const x of decisions) {
      assert.deepEqual([x.decision, x.reason, x.host, x.port, x.matched_rule],
        ['deny', 'allow_list', '127.0.0.3', port, null], JSON.stringify(x));
    }
    assert.deepEqual(git.seen.filter((s) => s.address === '127.0.0.3'), []);
  });
});

// ---- pip: a PEP 503 simple index with a wheel built here.

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip archive of stored (uncompressed) entries: [name, content] pairs.
function zip(entries) {
  const locals = []; const centrals = []; let offset = 0;
  for (const [name, content] of entries) {
    const nameBytes = Buffer.from(name);
    const data = Buffer.from(content);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28); central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A minimal valid wheel: a module plus the dist-info files, RECORD listing the others' digests.
function wheel(project, version, module) {
  const dist = `${project.replaceAll('-', '_')}-${version}.dist-info`;
  const files = [
    [`${project.replaceAll('-', '_')}.py`, module],
    [`${dist}/METADATA`, `Metadata-Version: 2.1\nName: ${project}\nVersion: ${version}\n`],
    [`${dist}/WHEEL`, 'Wheel-Version: 1.0\nGenerator: kestro-e2e\nRoot-Is-Purelib: true\nTag: py3-none-any\n'],
  ];
  const record = files.map(([name, content]) =>
    `${name},sha256=${sha(content, 'base64url')},${Buffer.byteLength(content)}\n`).join('') + `${dist}/RECORD,,\n`;
  return zip([...files, [`${dist}/RECORD`, record]]);
}

// Debian's pip where it is installed (python3-pip), else whichever python3 comes first on PATH.
const python = !onWine && ['/usr/bin/python3', 'python3'].find((p) =>
  spawnSync(p, ['-m', 'pip', '--version'], { stdio: 'ignore', env: setupEnv() }).status === 0);

describe('pip download from a simple index', { skip: skip || (!python && 'no python3 with pip') }, () => {
  const project = 'kestro-e2e-wheel';
  const file = `${project.replaceAll('-', '_')}-1.0-py3-none-any.whl`;
  let index; let port; let bytes; const seen = [];
  before(async () => {
    bytes = wheel(project, '1.0', `VALUE = ${JSON.stringify(crypto.randomUUID())}\n`);
    index = http.createServer((req, res) => {
      seen.push(req.url);
      if (req.url === `/simple/${project}/`) {
        res.setHeader('content-type', 'text/html');
        res.end(`<!DOCTYPE html><html><body><a href="/files/${file}#sha256=${sha(bytes)}">${file}</a></body></html>\n`);
      } else if (req.url === `/files/${file}`) {
        res.setHeader('content-type', 'application/octet-stream');
        res.end(bytes);
      } else {
        res.statusCode = 404; res.end();
      }
    });
    port = await listen(index, '127.0.0.2');
  });
  after(() => index?.close());

  test('downloads the wheel byte for byte', async () => {
    const out = scratch('pip-out');
    const r = await sandboxed([python, '-m', 'pip', 'download', '--no-deps', '--no-cache-dir',
      '--index-url', `http://127.0.0.2:${port}/simple/`, project, '-d', out], {
      env: {
        PIP_DISABLE_PIP_VERSION_CHECK: '1', PIP_CONFIG_FILE: '/dev/null',
        // Package sources of this machine's own configuration would be consulted besides the index.
        PIP_FIND_LINKS: undefined, PIP_INDEX_URL: undefined, PIP_EXTRA_INDEX_URL: undefined, PIP_NO_INDEX: undefined,
      },
    });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(fs.readdirSync(out), [file]);
    assert.ok(fs.readFileSync(path.join(out, file)).equals(bytes), 'downloaded bytes differ');
    assert.deepEqual(seen, [`/simple/${project}/`, `/files/${file}`]);
    assertOnlyAllowed(r.records, port, 'pip download');
  });
});

// ---- npm: a static registry with a tarball packed here.

describe('npm install from a registry', { skip }, () => {
  const name = 'kestro-e2e-pkg';
  let registry; let port; let marker; const seen = [];
  before(async () => {
    marker = crypto.randomUUID();
    const src = scratch('npm-src');
    fs.writeFileSync(path.join(src, 'package.json'),
      JSON.stringify({ name, version: '1.0.0', description: marker, main: 'index.js' }));
    fs.writeFileSync(path.join(src, 'index.js'), `module.exports = ${JSON.stringify(marker)};\n`);
    const packed = scratch('npm-packed');
    const [info] = JSON.parse(sh('npm', ['pack', '--json', '--pack-destination', packed], { cwd: src }));
    const tarball = fs.readFileSync(path.join(packed, info.filename));
    registry = http.createServer((req, res) => {
      seen.push(req.url);
      const base = `http://127.0.0.2:${port}`;
      if (req.url === `/${name}`) {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({
          name, 'dist-tags': { latest: '1.0.0' },
          versions: {
            '1.0.0': {
              name, version: '1.0.0', description: marker, main: 'index.js',
              dist: {
                tarball: `${base}/${name}/-/${name}-1.0.0.tgz`,
                shasum: crypto.createHash('sha1').update(tarball).digest('hex'),
                integrity: `sha512-${crypto.createHash('sha512').update(tarball).digest('base64')}`,
              },
            },
          },
        }));
      } else if (req.url === `/${name}/-/${name}-1.0.0.tgz`) {
        res.setHeader('content-type', 'application/octet-stream');
        res.end(tarball);
      } else {
        res.statusCode = 404; res.end();
      }
    });
    port = await listen(registry, '127.0.0.2');
  });
  after(() => registry?.close());

  test('installs the package into a scratch project', async () => {
    const project = scratch('npm-project');
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'scratch', version: '1.0.0', private: true }));
    const r = await sandboxed(['npm', 'install', '--no-audit', '--no-fund', '--registry', `http://127.0.0.2:${port}/`, name], {
      cwd: project,
      env: {
        npm_config_cache: scratch('npm-cache'), npm_config_update_notifier: 'false',
        npm_config_userconfig: path.join(project, 'no-such-npmrc'),
      },
    });
    assert.equal(r.status, 0, r.stderr);
    const installed = JSON.parse(fs.readFileSync(path.join(project, 'node_modules', name, 'package.json'), 'utf8'));
    assert.deepEqual([installed.name, installed.version, installed.description], [name, '1.0.0', marker]);
    assert.equal(fs.readFileSync(path.join(project, 'node_modules', name, 'index.js'), 'utf8'),
      `module.exports = ${JSON.stringify(marker)};\n`);
    assert.deepEqual(seen, [`/${name}`, `/${name}/-/${name}-1.0.0.tgz`]);
    assertOnlyAllowed(r.records, port, 'npm install');
  });
});

// ---- curl: HTTP/2 to the proxy's listener, and a stream of events.

describe('curl', { skip }, () => {
  let web;
  before(async () => { if (!onWine) web = await httpServer('127.0.0.2'); });
  after(() => web?.close());

  test('HTTP/2 with prior knowledge, sent straight to the proxy port', async () => {
    // curl speaks HTTP/1.1 to proxies, so it is pointed at the proxy port as if that were the
    // destination: the proxy then sees an HTTP/2 request for 127.0.0.2 or 127.0.0.3.
    const script = `proxy_port=\${HTTP_PROXY##*:}
for host in 127.0.0.2 127.0.0.3; do
  curl -sS --max-time 20 --http2-prior-knowledge --noproxy '*' \\
    --connect-to "$host:$1:127.0.0.1:$proxy_port" -w '\\n%{http_code} %{http_version}\\n' "http://$host:$1/h2?n=1"
done`;
    const r = await sandboxed(['sh', '-c', script, 'sh', String(web.port)]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'hello from /h2?n=1\n200 2\n'
      + `Blocked by sandbox network policy\nDestination: 127.0.0.3:${web.port}\nReason: not on allow list\n\n403 2\n`);
    assert.equal(web.seen.at(-1).headers.host, `127.0.0.2:${web.port}`);
    const decisions = r.records.filter((x) => !x.event);
    assert.deepEqual(decisions.map((x) => [x.decision, x.host, x.port, x.protocol]),
      [['allow', '127.0.0.2', web.port, 'http'], ['deny', '127.0.0.3', web.port, 'http']]);
  });

  test('server-sent events arrive while the destination is still sending', async () => {
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    const events = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.write('data: first\n\n');
      // The last event is sent only once the first has come out of the sandboxed curl.
      released.then((seen) => { if (seen) res.end('data: last\n\n'); else res.destroy(); });
    });
    const port = await listen(events, '127.0.0.2');
    // Only a guard against hanging: a proxy that holds the event back fails the test.
    const guard = setTimeout(() => release(false), 20000);
    let firstAlone = null;
    try {
      const r = await sandboxed(['curl', '-sSN', '--max-time', '40', `http://127.0.0.2:${port}/events`], {
        onStdout: (out) => {
          if (firstAlone === null && out.includes('data: first\n\n')) {
            firstAlone = out === 'data: first\n\n';
            release(true);
          }
        },
      });
      assert.equal(firstAlone, true, `first event not delivered before the stream ended: ${r.stdout} ${r.stderr}`);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, 'data: first\n\ndata: last\n\n');
      assertOnlyAllowed(r.records, port, 'event stream');
    } finally {
      clearTimeout(guard);
      events.close();
    }
  });
});
