#!/usr/bin/env bash
# Long fuzzing runs: every target for FUZZ_SECONDS (default 600) each, printing the runs each
# reached and its rate from libFuzzer's final stats. Same build, scratch corpora and findings
# folder as scripts/fuzz.
#
# Usage: bench/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-600} exec scripts/fuzz "$@"
