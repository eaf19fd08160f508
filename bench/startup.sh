#!/usr/bin/env bash
# Start-up cost of a sandbox run: `kestrosandbox --policy <file> -- true` in Direct mode, in Deny
# mode and with a network policy (proxy child started and stopped), against `true` and a bare C
# wrapper that only spawns and waits (bench/spawn_floor.c).
#
#   bench/startup.sh [EARLIER_BINARY]
#
# Times come from one hyperfine run and are read as ratios to the wrapper: this machine is too
# noisy for absolute figures. Page faults and CPU time per run come from perf stat (children
# included), for this build and, when given, an earlier binary to compare with. The same wrapper
# built as C++ with <iostream> and a static libstdc++ shows what the C++ runtime's own start-up
# (its locale and standard streams) costs any such program before main.
# Targets: Direct and Deny at most 1.2 x the wrapper, the run with the proxy child at most 2 x.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/native/packages/sandbox-helper/native/sandbox/kestrosandbox
[ -x "$bin" ] || { cmake --preset native >/dev/null && cmake --build --preset native >/dev/null; }
before=${1:+$(realpath "$1")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
cc -O2 -o "$work/spawn_floor" bench/spawn_floor.c
g++ -O2 -x c++ -include iostream -static-libstdc++ -static-libgcc -o "$work/spawn_floor_cxx" \
  bench/spawn_floor.c
# The examples name their decision log relative to the working folder.
cd "$work"
kinds=(direct offline filtered)
declare -A label=([direct]=Direct [offline]=Deny [filtered]="with proxy")

# The helper deletes its policy file, so every run gets a fresh copy (not timed).
args=(--shell=none --warmup 20 --runs 300 --export-json "$work/times.json")
commands=(true "$work/spawn_floor true" "$work/spawn_floor_cxx true")
args+=(--prepare true --prepare true --prepare true)
for kind in "${kinds[@]}"; do
  commands+=("$bin --policy $work/policy.json -- true")
  args+=(--prepare "cp $root/examples/$kind.json $work/policy.json")
done
hyperfine "${args[@]}" "${commands[@]}" >/dev/null

# perf stat per run: page faults and task clock, mean of $runs runs.
runs=50
measure() {  # measure NAME BINARY KIND
  local out="$work/perf-$1-$3.txt"
  : >"$out"
  for _ in $(seq "$runs"); do
    cp "$root/examples/$3.json" "$work/policy.json"
    perf stat -x, -e page-faults,task-clock -o "$work/one.txt" -- "$2" --policy "$work/policy.json" -- true
    grep -E 'page-faults|task-clock' "$work/one.txt" >>"$out"
  done
}
for kind in "${kinds[@]}"; do
  measure after "$bin" "$kind"
  [ -z "$before" ] || measure before "$before" "$kind"
done
for floor in spawn_floor spawn_floor_cxx; do
  : >"$work/perf-$floor.txt"
  for _ in $(seq "$runs"); do
    perf stat -x, -e page-faults,task-clock -o "$work/one.txt" -- "$work/$floor" true
    grep -E 'page-faults|task-clock' "$work/one.txt" >>"$work/perf-$floor.txt"
  done
done

python3 - "$work" "${before:+yes}" <<'EOF'
import json, sys
from pathlib import Path
work, has_before = Path(sys.argv[1]), sys.argv[2] == "yes"
kinds = [("direct", "Direct", 1.2), ("offline", "Deny", 1.2), ("filtered", "with proxy", 2.0)]
r = json.loads((work / "times.json").read_text())["results"]
floor = r[1]["mean"]
print("time per run (hyperfine, one run; ratios to the wrapper)")
print(f"  {'run':<26} {'mean':>9} {'median':>9} {'x wrapper':>10}  target")
names = ["true", "spawn_floor true", "spawn_floor (C++) true"] + [
    f"kestrosandbox {label}" for _, label, _ in kinds]
targets = ["", "", ""] + [f"<= {t}" for _, _, t in kinds]
for name, result, target in zip(names, r, targets):
    ratio = result["mean"] / floor
    mark = " ok" if target and ratio <= float(target[3:]) else (" MISSED" if target else "")
    print(f"  {name:<26} {result['mean'] * 1e3:7.2f} ms {result['median'] * 1e3:6.2f} ms "
          f"{ratio:9.2f}x  {target}{mark}")

def means(path):
    faults, clock = [], []
    for line in path.read_text().splitlines():
        value, _, event = line.split(",")[:3]
        (faults if "page-faults" in event else clock).append(float(value))
    return sum(faults) / len(faults), sum(clock) / len(clock)

print("\npage faults and CPU time per run (perf stat, children included, mean of 50)")
for program, name in (("spawn_floor", "spawn_floor true"), ("spawn_floor_cxx", "spawn_floor (C++) true")):
    faults, clock = means(work / f"perf-{program}.txt")
    print(f"  {name:<24} {faults:6.0f} faults {clock:6.2f} ms")
for kind, label, _ in kinds:
    faults, clock = means(work / f"perf-after-{kind}.txt")
    line = f"  {'kestrosandbox ' + label:<24} {faults:6.0f} faults {clock:6.2f} ms"
    if has_before:
        b_faults, b_clock = means(work / f"perf-before-{kind}.txt")
        line += f"   (before: {b_faults:4.0f} faults {b_clock:6.2f} ms)"
    print(line)
EOF
