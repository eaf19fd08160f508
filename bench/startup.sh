#!/usr/bin/env bash
# What a Direct-mode run adds to a command: `kestrosandbox --policy <direct> -- true` against
# `true`, timed by hyperfine. Target: at most 2 ms added on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/native/packages/sandbox-helper/native/sandbox/kestrosandbox
[ -x "$bin" ] || { cmake --preset native >/dev/null && cmake --build --preset native >/dev/null; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"
policy="$work/policy.json"
# A bare spawn-and-wait wrapper in C: what starting any second process costs on this machine.
cc -O2 -o "$work/spawn_floor" bench/spawn_floor.c

# The helper deletes its policy file, so each run gets a fresh copy (not timed).
hyperfine --shell=none --warmup 20 --runs 300 --export-json "$work/times.json" \
  --prepare "cp examples/direct.json $policy" \
  "$bin --policy $policy -- true" \
  "true" \
  "$work/spawn_floor true" >/dev/null

node -e '
  const r = require(process.argv[1]).results;
  const ms = (x) => (x * 1000).toFixed(3);
  console.log(`kestrosandbox -- true: ${ms(r[0].mean)} ms (median ${ms(r[0].median)})`);
  console.log(`true:                  ${ms(r[1].mean)} ms (median ${ms(r[1].median)})`);
  console.log(`spawn_floor true:      ${ms(r[2].mean)} ms (median ${ms(r[2].median)})`);
  console.log(`added by the helper:   ${ms(r[0].mean - r[1].mean)} ms (median ${ms(r[0].median - r[1].median)})`);
  console.log(`added by any wrapper:  ${ms(r[2].mean - r[1].mean)} ms (the floor of this machine)`);
  console.log(`helper above floor:    ${ms(r[0].mean - r[2].mean)} ms`);
' "$work/times.json"
