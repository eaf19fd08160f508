#!/usr/bin/env bash
# Peak memory of reading a large policy file: `--preflight-only` runs on documents of about
# SIZE_MIB (40 by default) whose bulk sits in different places, measured with /usr/bin/time.
# Target: the peak stays below twice the document's size.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KESTRO_SANDBOX_BIN:-build/native/packages/sandbox-helper/native/sandbox/kestrosandbox}
[ -x "$bin" ] || { cmake --preset native >/dev/null && cmake --build --preset native >/dev/null; }
size_mib=${SIZE_MIB:-40}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# One document per shape, each about size_mib MiB: entries look like real paths and host names.
node - "$work" "$size_mib" <<'JS'
const fs = require('fs');
const [dir, mib] = process.argv.slice(2);
const target = Number(mib) * 1024 * 1024;
const list = (count, make) => Array.from({ length: count }, (_, i) => make(i));
const path = (i) => `C:\\Users\\dev\\projects\\app-${i}\\node_modules\\.cache`;
const host = (i) => `*.service-${i}.internal.example.com`;
const shapes = {
  'ignored-member': (n) => ({ sandbox: { type: 'insecure_none' }, editorState: list(n, path) }),
  'network-policy': (n) => ({ sandbox: { type: 'insecure_none' }, networkPolicy: { allow: list(n, host) } }),
  'read-paths': (n) => ({ sandbox: { type: 'workspace_readwrite', cwd: 'C:\\w', hardcodedReadPaths: list(n, path) } }),
  'mapping': (n) => ({ sandbox: { type: 'workspace_readonly', cwd: 'C:\\w',
    ignoreMapping: Object.fromEntries(list(n, (i) => [path(i), [`pattern-${i}/**`]])) } }),
  'numbers': (n) => ({ sandbox: { type: 'insecure_none' }, telemetry: list(n, (i) => 1e9 + i * 7919) }),
};
fs.writeFileSync(`${dir}/small.json`, JSON.stringify({ sandbox: { type: 'insecure_none' } }));
for (const [name, make] of Object.entries(shapes)) {
  // Scaled from a sample to about the target size.
  const sample = JSON.stringify(make(10000), null, 1).length;
  fs.writeFileSync(`${dir}/${name}.json`, JSON.stringify(make(Math.round(10000 * target / sample)), null, 1));
}
JS

peak_kib() {  # the helper deletes its policy file, so each run reads a copy
  cp "$work/$1.json" "$work/run.json"
  /usr/bin/time -f '%M %e' -o "$work/time.txt" "$bin" --policy "$work/run.json" --preflight-only -- true
  cat "$work/time.txt"
}

read -r base _ < <(peak_kib small)
printf '%-16s %9s %9s %7s %11s %9s\n' shape 'file MiB' 'peak MiB' ratio 'above base' 'seconds'
for name in ignored-member network-policy read-paths mapping numbers; do
  bytes=$(stat -c %s "$work/$name.json")
  read -r peak seconds < <(peak_kib "$name")
  awk -v n="$name" -v b="$bytes" -v p="$peak" -v base="$base" -v s="$seconds" 'BEGIN {
    printf "%-16s %9.1f %9.1f %7.2f %11.2f %9s\n", n, b / 1048576, p / 1024, p * 1024 / b, (p - base) * 1024 / b, s }'
done
echo "baseline (a minimal policy): $((base / 1024)) MiB"
