#!/usr/bin/env bash
# The network policy's way to the proxy child in a real run: peak memory of the helper and of its
# proxy child, and the time of a run, for a small policy and for policies too long for a command
# line (they go through the child's standard input).
#
#   bench/policy_handover.sh [EARLIER_BINARY]
#
# Peaks are VmHWM, read by the command while the run is on, as growth over a run with a small
# policy and as a ratio to the policy's text. Times come from one hyperfine run, beside an earlier
# binary's for the small policy when one is given (an earlier binary cannot take the long ones).
# Targets: the helper's growth and, for a policy whose bulk the proxy ignores, the child's
# growth stay within 2 x the policy; the small policy starts no slower.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${KESTRO_SANDBOX_BIN:-$PWD/build/native/packages/sandbox-helper/native/sandbox/kestrosandbox}
[ -x "$bin" ] || { cmake --preset native >/dev/null && cmake --build --preset native >/dev/null; }
before=${1:+$(realpath "$1")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

# [shape] = network policy; each run file is a copy, since the helper deletes its policy file.
node - "$work" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const rules = (n) => Array.from({ length: n }, (_, i) => `*.service-${i}.internal.example.com`);
const shapes = {
  small: { allow: ['example.com'] },
  'rules-4000': { allow: rules(4000) },
  'rules-1MiB': { allow: rules(28600) },
  'ignored-1MiB': { allow: ['example.com'], editorState: rules(28600) },
};
for (const [name, networkPolicy] of Object.entries(shapes)) {
  fs.writeFileSync(`${dir}/${name}.json`, JSON.stringify({ sandbox: { type: 'insecure_none' }, networkPolicy }));
  fs.writeFileSync(`${dir}/${name}.size`, String(JSON.stringify(networkPolicy).length));
}
JS
cat >"$work/peaks" <<'SH'
#!/bin/sh
# Run as the command: the helper is the parent, the proxy child its other child.
child=$(pgrep -P "$PPID" -x kestrosandbox)
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
echo "$(hwm "$PPID") $(hwm "$child")"
SH
chmod +x "$work/peaks"

shapes=(small rules-4000 rules-1MiB ignored-1MiB)
peaks() {  # peaks SHAPE: the helper's and the child's VmHWM in KiB, the best of 5 runs
  local best_h=0 best_c=0 h c
  for _ in 1 2 3 4 5; do
    cp "$work/$1.json" "$work/run.json"
    read -r h c < <("$bin" --policy "$work/run.json" -- "$work/peaks")
    if [ "$best_h" -eq 0 ] || [ "$h" -lt "$best_h" ]; then best_h=$h; fi
    if [ "$best_c" -eq 0 ] || [ "$c" -lt "$best_c" ]; then best_c=$c; fi
  done
  echo "$best_h $best_c"
}
read -r base_h base_c < <(peaks small)
echo "peak memory (VmHWM; growth over the small policy, and that growth / the policy's size)"
printf '  %-14s %10s %12s %8s %12s %8s\n' shape 'policy KiB' 'helper KiB' ratio 'child KiB' ratio
for shape in "${shapes[@]}"; do
  read -r h c < <(peaks "$shape")
  awk -v n="$shape" -v s="$(cat "$work/$shape.size")" -v h="$h" -v c="$c" -v bh="$base_h" -v bc="$base_c" 'BEGIN {
    printf "  %-14s %10.1f %+12d %8.2f %+12d %8.2f\n", n, s / 1024, h - bh, (h - bh) * 1024 / s, c - bc, (c - bc) * 1024 / s }'
done
echo "  (the small policy: helper $base_h KiB, child $base_c KiB)"

args=(--shell=none --warmup 10 --runs 100 --export-json "$work/times.json")
commands=()
for shape in "${shapes[@]}"; do
  commands+=("$bin --policy $work/run.json -- true")
  args+=(--prepare "cp $work/$shape.json $work/run.json")
done
if [ -n "$before" ]; then
  commands+=("$before --policy $work/run.json -- true")
  args+=(--prepare "cp $work/small.json $work/run.json")
fi
hyperfine "${args[@]}" "${commands[@]}" >/dev/null
python3 - "$work/times.json" "${shapes[@]}" ${before:+earlier} <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
names = sys.argv[2:]
small = results[0]["mean"]
print("\ntime per run (hyperfine, one run; ratios to this build's run with the small policy)")
for name, r in zip(names, results):
    label = "small, earlier build" if name == "earlier" else name
    print(f"  {label:<22} {r['mean'] * 1e3:7.2f} ms +- {r['stddev'] * 1e3:5.2f} {r['mean'] / small:6.2f}x")
PY
