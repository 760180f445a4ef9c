#!/usr/bin/env bash
# Explores every fuzz target (or those named) for SECONDS each with a random
# seed, side by side. A crash, time-out, leak or out-of-memory input is written
# to fuzz/regressions/<target>/, which the test command replays from then on:
# mend the fault, then commit the input with the fix.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default 600 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/fuzz_lib.sh
ferlo_ensure_packages

seconds=${1:-600}
shift || true
case "$seconds" in ''|*[!0-9]*) echo "usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;; esac
jobs=${FERLO_FUZZ_JOBS:-$(nproc)}
ferlo_build_fuzz "$(nproc)"

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("build/fuzz/bin/fuzz_${t#fuzz_}"); done
else
  targets=(build/fuzz/bin/fuzz_*)
fi

explore() {
  local bin=$1 name short out
  name=$(basename "$bin"); short=${name#fuzz_}
  out="fuzz/regressions/$short"
  mkdir -p "build/fuzz/corpus/$name" "$out"
  # Fork mode goes on after a finding, so one run can report several faults;
  # the growing corpus stays in build/, only findings are kept in the tree.
  "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -seed=0 \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/" \
    "build/fuzz/corpus/$name" $(ferlo_fuzz_input_dirs "$name") >"build/fuzz/$name.explore.log" 2>&1 || true
  local kept
  kept=$(find "$out" -type f | wc -l)
  rmdir "$out" 2>/dev/null || true
  echo "$name: $kept kept inputs (log: build/fuzz/$name.explore.log)"
}

before=$(mktemp)
find fuzz/regressions -type f 2>/dev/null | sort >"$before" || true
echo "=== exploring ${#targets[@]} fuzz targets for ${seconds}s each, $jobs at a time ==="
for b in "${targets[@]}"; do
  [ -x "$b" ] || { echo "no such fuzz target: $b" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  explore "$b" &
done
wait
new=$(comm -13 "$before" <(find fuzz/regressions -type f 2>/dev/null | sort) || true)
rm -f "$before"
if [ -n "$new" ]; then
  echo "New findings (replayed by the test command from now on; mend them before committing):"
  echo "$new"
  exit 1
fi
echo "No new findings."
