#!/usr/bin/env bash
# The network policy's way to the proxy child in a real run: peak memory of the helper and of its
# proxy child, and the time of a run, for a small policy and for policies too long for a command
# line (they go through the child's standard input).
#
#   bench/policy_handover.sh [EARLIER_BINARY]
#
# Peaks are VmHWM, read by the command while the run is on, as growth over a run with a small
# policy and as a ratio to the policy's text. Times are medians of runs taken in turns, beside an
# earlier binary's for the small policy when one is given (an earlier one cannot take the long
# ones).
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
    # Waited for, not read from a process substitution: a run deletes its policy file at the end.
    read -r h c <<<"$("$bin" --policy "$work/run.json" -- "$work/peaks")"
    if [ "$best_h" -eq 0 ] || [ "$h" -lt "$best_h" ]; then best_h=$h; fi
    if [ "$best_c" -eq 0 ] || [ "$c" -lt "$best_c" ]; then best_c=$c; fi
  done
  echo "$best_h $best_c"
}
read -r base_h base_c < <(peaks small)
echo "peak memory (VmHWM; growth over the small policy, and that growth / the policy's size)"
echo "  the small policy: helper $base_h KiB, child $base_c KiB"
printf '  %-14s %10s %12s %8s %12s %8s\n' shape 'policy KiB' 'helper KiB' ratio 'child KiB' ratio
for shape in "${shapes[@]:1}"; do
  read -r h c < <(peaks "$shape")
  awk -v n="$shape" -v s="$(cat "$work/$shape.size")" -v h="$h" -v c="$c" -v bh="$base_h" -v bc="$base_c" 'BEGIN {
    printf "  %-14s %10.1f %+12d %8.2f %+12d %8.2f\n", n, s / 1024, h - bh, (h - bh) * 1024 / s, c - bc, (c - bc) * 1024 / s }'
done

# Runs taken in turns, in a new order each round, so that the machine's drift hits every kind
# alike; medians of the wall time.
python3 - "$work" "$bin" "${before:-}" "${shapes[@]}" <<'PY'
import random, shutil, statistics, subprocess, sys, time
work, current, earlier, shapes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
kinds = [(shape, current, shape) for shape in shapes]
if earlier:
    kinds.append(("small, earlier build", earlier, "small"))
times = {name: [] for name, _, _ in kinds}
for round in range(110):
    random.shuffle(kinds)
    for name, program, shape in kinds:
        shutil.copy(f"{work}/{shape}.json", f"{work}/run.json")
        began = time.perf_counter()
        subprocess.run([program, "--policy", f"{work}/run.json", "--", "true"], check=True)
        if round >= 10:  # the first rounds warm up
            times[name].append(time.perf_counter() - began)
small = statistics.median(times["small"])
print("\ntime per run (median of 100, taken in turns; ratios to this build's run with the small policy)")
for name in [*shapes, *(["small, earlier build"] if earlier else [])]:
    median = statistics.median(times[name])
    print(f"  {name:<22} {median * 1e3:7.2f} ms {median / small:6.2f}x")
PY
