// The packed addon as users install it: npm installs the tarball into a scratch project offline,
// from an empty cache, and a scan runs through the installed package, natively and in node.exe
// under Wine (npm itself running in that node.exe, so the install step runs as on Windows).
//   KESTRO_PROCLIST_TARBALL  the tarball tools/pack made
//   KESTRO_WINE_NODE         a Windows node.exe, for the installs under Wine (WINEPREFIX and the
//                            rest of Wine's settings come from the environment)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const tarball = process.env.KESTRO_PROCLIST_TARBALL;
const wineNode = process.env.KESTRO_WINE_NODE;
assert.ok(tarball && fs.existsSync(tarball), 'KESTRO_PROCLIST_TARBALL names no tarball');

const winpath = (file) => `Z:${file.replaceAll('/', '\\')}`;

function which(program) {
  for (const dir of process.env.PATH.split(path.delimiter)) {
    const file = path.join(dir, program);
    if (fs.existsSync(file)) return fs.realpathSync(file);
  }
  throw new Error(`${program} is not on PATH`);
}

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-proclist-install-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'project'));
  fs.mkdirSync(path.join(dir, 'cache'));
  fs.writeFileSync(path.join(dir, 'project', 'package.json'), '{"name":"scratch","private":true}\n');
  // Prints this process's own record and the binary that was loaded.
  fs.writeFileSync(
    path.join(dir, 'project', 'scan.js'),
    `const { kestro_proclist_scan_async: scan } = require('kestro-proclist');
     scan([process.pid]).then((tree) => console.log(JSON.stringify({
       pid: process.pid,
       first: tree[0],
       loaded: Object.keys(require.cache).filter((file) => file.endsWith('.node')),
     })));\n`,
  );
  return dir;
}

// The tarball without its Linux binary: a system where no prebuilt binary fits.
function withoutLinuxBinary(dir) {
  const unpacked = path.join(dir, 'unpacked');
  fs.mkdirSync(unpacked);
  execFileSync('tar', ['xzf', tarball, '-C', unpacked]);
  fs.rmSync(path.join(unpacked, 'package', 'prebuilds', 'linux-x64'), { recursive: true });
  const variant = path.join(dir, 'variant.tgz');
  execFileSync('tar', ['czf', variant, '-C', unpacked, 'package']);
  return variant;
}

const npmFlags = ['--offline', '--no-audit', '--no-fund', '--no-update-notifier', '--foreground-scripts'];

function installNatively(dir, file, { compiler, extraEnv = {}, fails = false }) {
  const env = { ...process.env, HOME: dir, npm_config_cache: path.join(dir, 'cache'), ...extraEnv };
  delete env.KESTRO_PROCLIST_BINARY;
  if (!compiler) {
    // Only node, npm and a shell: an install that reached for CMake or a compiler would fail.
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    for (const program of ['node', 'npm', 'sh']) fs.symlinkSync(which(program), path.join(bin, program));
    env.PATH = bin;
  }
  const project = path.join(dir, 'project');
  const install = spawnSync(which('npm'), ['install', ...npmFlags, file], { cwd: project, env, encoding: 'utf8' });
  if (fails) {
    assert.notEqual(install.status, 0, install.stdout + install.stderr);
    return install.stdout + install.stderr;
  }
  assert.equal(install.status, 0, install.stdout + install.stderr);
  const run = spawnSync(process.execPath, ['scan.js'], { cwd: project, env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

// Under Wine a pipe as standard output fails, so each run writes to a file.
function wine(dir, args, cwd) {
  const out = path.join(dir, 'wine-output.txt');
  const fd = fs.openSync(out, 'w');
  const env = { ...process.env, NODE_SKIP_PLATFORM_CHECK: '1', WINEPATH: winpath(path.dirname(wineNode)) };
  delete env.KESTRO_PROCLIST_BINARY;
  const result = spawnSync('wine', [wineNode, ...args], { cwd, env, stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  return { status: result.status, output: fs.readFileSync(out, 'utf8') };
}

function installUnderWine(dir, file) {
  const project = path.join(dir, 'project');
  const npmCli = path.join(path.dirname(which('npm')), 'npm-cli.js');
  const flags = [...npmFlags, '--cache', winpath(path.join(dir, 'cache'))];
  const install = wine(dir, [winpath(npmCli), 'install', ...flags, winpath(file)], project);
  assert.equal(install.status, 0, install.output);
  const run = wine(dir, ['scan.js'], project);
  assert.equal(run.status, 0, run.output);
  return JSON.parse(run.output.trim().split('\n').at(-1));
}

test('the tarball holds the package, its two prebuilt binaries and its build headers', () => {
  const entries = execFileSync('tar', ['tzf', tarball], { encoding: 'utf8' }).trim().split('\n');
  for (const needed of [
    'package/package.json',
    'package/LICENSE',
    'package/README.md',
    'package/index.js',
    'package/index.d.ts',
    'package/index.mjs',
    'package/index.d.mts',
    'package/THIRD_PARTY_NOTICES',
    'package/install.js',
    'package/prebuilds/linux-x64/kestro_proclist.node',
    'package/prebuilds/win32-x64/kestro_proclist.node',
    'package/CMakeLists.txt',
    'package/src/addon.cc',
    'package/node_modules/node-addon-api/napi.h',
    'package/node_modules/node-api-headers/include/node_api.h',
    'package/node_modules/node-api-headers/def/node_api.def',
  ]) {
    assert.ok(entries.includes(needed), needed);
  }
  for (const unwanted of [
    'package/test/',
    'package/tools/',
    'package/build/',
    'package/package-test/',
    'package/node_modules/node-api-headers/test/',
    'package/node_modules/typescript/',
  ]) {
    assert.ok(!entries.some((entry) => entry.startsWith(unwanted)), unwanted);
  }
  const manifest = JSON.parse(execFileSync('tar', ['xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
  assert.deepEqual(Object.keys(manifest.scripts), ['install'], 'a script that needs files not shipped');
});

const installs = [
  {
    how: 'natively, from its prebuilt binary, with no compiler within reach',
    install: (dir) => installNatively(dir, tarball, { compiler: false }),
    loaded: 'node_modules/kestro-proclist/prebuilds/linux-x64/kestro_proclist.node',
  },
  {
    how: 'natively, built from source where no prebuilt binary fits',
    install: (dir) => installNatively(dir, withoutLinuxBinary(dir), { compiler: true }),
    loaded: 'node_modules/kestro-proclist/build/kestro_proclist.node',
  },
  {
    how: 'in node.exe under Wine, from its prebuilt binary, with no compiler within reach',
    install: (dir) => installUnderWine(dir, tarball),
    loaded: 'node_modules\\kestro-proclist\\prebuilds\\win32-x64\\kestro_proclist.node',
    skip: !wineNode && 'KESTRO_WINE_NODE names no node.exe',
  },
];

for (const { how, install, loaded, skip } of installs) {
  test(`installs offline and scans, ${how}`, { skip }, (t) => {
    const dir = scratch(t);
    const result = install(dir);
    assert.equal(result.loaded.length, 1);
    assert.ok(result.loaded[0].endsWith(loaded), result.loaded[0]);
    assert.equal(result.first.length, 9);
    assert.equal(result.first[0], result.pid);
    assert.ok(result.first[5] > 0, 'memory_mb');
  });
}

test('a build from source that cannot start says what is missing in one line', (t) => {
  const dir = scratch(t);
  const output = installNatively(dir, withoutLinuxBinary(dir), { compiler: false, fails: true });
  assert.match(output, /kestro-proclist: CMake was not found on PATH\. .*install them/);
  assert.doesNotMatch(output, /spawnSync|at Object\.|node:internal/);
});

for (const value of ['0', 'false', 'no', '']) {
  test(`KESTRO_PROCLIST_BUILD_FROM_SOURCE=${JSON.stringify(value)} keeps the prebuilt binary`, (t) => {
    const dir = scratch(t);
    const result = installNatively(dir, tarball, { compiler: false, extraEnv: { KESTRO_PROCLIST_BUILD_FROM_SOURCE: value } });
    assert.ok(result.loaded[0].endsWith('prebuilds/linux-x64/kestro_proclist.node'), result.loaded[0]);
  });
}

test('named ES imports and CommonJS share one addon, and TypeScript accepts both forms', (t) => {
  const dir = scratch(t);
  installNatively(dir, tarball, { compiler: false });
  const project = path.join(dir, 'project');
  fs.writeFileSync(
    path.join(project, 'esm.mjs'),
    `import { kestro_proclist_scan_async as scan, kestro_proclist_system_memory } from 'kestro-proclist';
     import addon from 'kestro-proclist';
     import { createRequire } from 'node:module';
     const cjs = createRequire(import.meta.url)('kestro-proclist');
     if (scan !== cjs.kestro_proclist_scan_async || addon !== cjs) throw new Error('two addons');
     const tree = await scan(Object.freeze([process.pid]));
     console.log(JSON.stringify([tree[0][0] === process.pid, kestro_proclist_system_memory()]));\n`,
  );
  const run = spawnSync(process.execPath, ['esm.mjs'], { cwd: project, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '[true,null]');

  const roots = 'const roots: readonly number[] = [1, 2] as const;';
  const use = 'const tree: Promise<ProcessTuple[]> = kestro_proclist_scan_async(roots); void tree;';
  fs.writeFileSync(
    path.join(project, 'check.mts'),
    `import { kestro_proclist_scan_async, type ProcessTuple } from 'kestro-proclist';\n${roots}\n${use}\n`,
  );
  fs.writeFileSync(
    path.join(project, 'check.cts'),
    `import addon = require('kestro-proclist');\ntype ProcessTuple = addon.ProcessTuple;\n` +
      `const { kestro_proclist_scan_async } = addon;\n${roots}\n${use}\n`,
  );
  const tsc = path.join(import.meta.dirname, '..', 'node_modules', 'typescript', 'bin', 'tsc');
  const flags = ['--noEmit', '--strict', '--module', 'node16', '--moduleResolution', 'node16', '--target', 'es2022'];
  const check = spawnSync(process.execPath, [tsc, ...flags, 'check.mts', 'check.cts'], { cwd: project, encoding: 'utf8' });
  assert.equal(check.status, 0, check.stdout + check.stderr);
});
