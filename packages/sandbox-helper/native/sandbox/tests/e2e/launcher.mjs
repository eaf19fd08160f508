// Runs the built kestrosandbox as a black box: natively, or the Windows build under Wine when
// KESTRO_WINE is set. KESTRO_SANDBOX_BIN names the program.
import { spawnSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../../..');
export const onWine = Boolean(process.env.KESTRO_WINE);
export const program =
  process.env.KESTRO_SANDBOX_BIN ??
  path.join(root, 'build/native/packages/sandbox-helper/native/sandbox/kestrosandbox');
const wineRun = path.join(root, 'scripts/wine-run');

// A fresh folder that is removed when the process ends.
export function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-e2e-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A path as the program sees it (Wine shows the Linux root as drive Z:).
export function hostPath(p) {
  return onWine ? 'Z:' + p.replaceAll('/', '\\') : p;
}

function commandFor(args) {
  return onWine ? [wineRun, [program, ...args]] : [program, args];
}

// Native runs get a home folder of their own, so that nothing lands in the real one; the Windows
// build's profile folder lies inside the build's own Wine prefix.
const home = tempDir();
export const profileDir = onWine
  ? path.join(process.env.WINEPREFIX ?? path.join(root, 'build/windows/wineprefix'),
      'drive_c/users', os.userInfo().username)
  : home;
export const commandLog = path.join(profileDir, '.kestro-sandbox/sandbox_commands.native.log');
export const buildDir = path.dirname(program);

function environment(extra) {
  return { ...process.env, HOME: home, ...extra };
}

// Runs to the end and returns { status, stdout, stderr } as text.
export function run(args, options = {}) {
  const [file, argv] = commandFor(args);
  const result = spawnSync(file, argv, {
    encoding: 'utf8',
    env: environment(options.env),
    cwd: options.cwd,
    input: options.input ?? '',
    timeout: options.timeout ?? 60000,
  });
  if (result.error) throw result.error;
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

// Like run, without blocking the event loop (for tests whose servers live in this process).
export function runAsync(args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = start(args, options);
    let stdout = ''; let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

// Runs any Windows program under Wine (e.g. cmd.exe around the helper).
export function runWindows(args, options = {}) {
  const result = spawnSync(wineRun, args, {
    encoding: 'utf8', env: environment(options.env), input: '', timeout: 60000,
  });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// Whether this machine lets a test give a program a hosts file of its own (a private mount
// namespace with /etc/hosts bind-mounted).
export const privateHostsAvailable = spawnSync('unshare',
  ['-m', 'sh', '-c', 'mount --bind /etc/hosts /etc/hosts'], { stdio: 'ignore' }).status === 0;

// Starts without waiting; the caller owns the child. With `hosts` (a file), the program sees that
// file as /etc/hosts, so that names resolve to whatever addresses a test needs. Standard input is
// empty unless `stdin` is 'pipe': a proxy child serves only while its input stays open, so a test
// that starts one holds that pipe, as the helper does.
export function start(args, options = {}) {
  let [file, argv] = commandFor(args);
  if (options.hosts) {
    argv = ['-m', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec "$@"', options.hosts, file, ...argv];
    file = 'unshare';
  }
  return spawn(file, argv, {
    env: environment(options.env), cwd: options.cwd, stdio: [options.stdin ?? 'ignore', 'pipe', 'pipe'],
  });
}


export function writePolicy(dir, value, name = 'policy.json') {
  const file = path.join(dir, name);
  fs.writeFileSync(file, typeof value === 'string' ? value : JSON.stringify(value));
  return file;
}
