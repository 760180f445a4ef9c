#!/usr/bin/env bash
# Builds everything and runs the whole suite: AddressSanitizer+UBSan under a
# German locale, ThreadSanitizer under the C locale (so that no expectation can
# lean on the caller's locale), then every fuzz target over its checked-in
# inputs and for a fixed number of runs with a fixed seed. The same commit gives
# the same verdict on any machine; longer random exploration is scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/fuzz_lib.sh
ferlo_ensure_packages
ferlo_ensure_locale de_DE.UTF-8

jobs=$(nproc)
fuzz_runs=${FERLO_FUZZ_RUNS:-50000}
fuzz_seed=${FERLO_FUZZ_SEED:-1}
python=/usr/bin/python3
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
summary=()
total_passed=0 total_failed=0 total_skipped=0

count() {  # adds one stage's counts to the totals and the summary
  local stage=$1 passed=$2 failed=$3 skipped=$4
  total_passed=$((total_passed + passed)); total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  summary+=("$stage: $passed passed, $failed failed, $skipped skipped")
}

configure_suite() {
  local name=$1 sanitize=$2
  # -O1 with line tables: quick to build, and sanitizer reports keep their stacks.
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DFERLO_SANITIZE="$sanitize" >/dev/null
}

# The next build runs while a suite's tests run, at the lowest priority: the
# tests mostly wait on peers and timers, and whenever they want a core they get
# it first. Its output goes to a log that is shown when it fails.
background_build() {  # name, command...
  local name=$1; shift
  echo "=== $name build (behind the tests, log in build/$name.build.log) ==="
  mkdir -p build
  ( renice -n 19 -p "$BASHPID" >/dev/null; "$@" >"build/$name.build.log" 2>&1 ) &
  eval "build_pid_$name=$!"
}

await_build() {  # name; 0 when its build succeeded
  local name=$1 pid
  eval "pid=\${build_pid_$name}"
  if wait "$pid"; then return 0; fi
  echo "=== $name build FAILED ==="; tail -60 "build/$name.build.log"; return 1
}

run_tests() {
  local name=$1 locale=$2 counts
  echo "=== $name tests (LANG=$locale) ==="
  rm -f "build/$name/junit.xml"
  (cd "build/$name" && env -u LC_ALL -u LC_NUMERIC -u LC_TIME -u LC_MONETARY -u LC_MESSAGES -u LANGUAGE \
      LANG="$locale" ctest -j "$jobs" --output-on-failure --timeout 300 --output-junit junit.xml) || status=1
  counts=$("$python" scripts/junit_counts.py "build/$name/junit.xml")
  # shellcheck disable=SC2086
  count "$name suite (LANG=$locale)" $(echo "$counts" | head -1)
  if [ "$(echo "$counts" | wc -l)" -gt 1 ]; then
    echo "Skipped in the $name suite:"; echo "$counts" | tail -n +2 | sed 's/^/  /'
  fi
}

echo "=== asan build ==="
configure_suite asan address
asan_built=1
ninja -C build/asan -j "$jobs" || asan_built=0
configure_suite tsan thread
background_build tsan ninja -C build/tsan -j "$jobs"
if [ $asan_built = 1 ]; then run_tests asan de_DE.UTF-8; else status=1; count "asan suite (build failed)" 0 1 0; fi
tsan_built=1
await_build tsan || tsan_built=0
background_build fuzz ferlo_build_fuzz "$jobs"
if [ $tsan_built = 1 ]; then run_tests tsan C; else status=1; count "tsan suite (build failed)" 0 1 0; fi

# Each target replays every kept input one by one (a failure names the file),
# then runs a fixed count with a fixed seed from a fresh corpus. Address-space
# randomisation changes what the fuzzer learns from compared values, and the
# corpus reload follows the clock: both are off, so a seed gives the same runs.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
run_fuzz() {
  local bin=$1 name dirs inputs log work input
  name=$(basename "$bin")
  log="build/fuzz/$name.log"
  mapfile -t dirs < <(ferlo_fuzz_input_dirs "$name")
  inputs=()
  [ ${#dirs[@]} -gt 0 ] && mapfile -t inputs < <(find "${dirs[@]}" -type f | LC_ALL=C sort)
  if [ ${#inputs[@]} -gt 0 ] &&
     ! "$bin" -rss_limit_mb=2048 -timeout=30 "${inputs[@]}" >"$log" 2>&1; then
    input=$(sed -n 's/^Running: //p' "$log" | tail -1)
    echo "fuzz $name: FAILED on the kept input $input"; tail -30 "$log"; return 1
  fi
  work=$(mktemp -d "build/fuzz/corpus-$name.XXXXXX")
  if ! "${norandom[@]}" "$bin" -runs="$fuzz_runs" -seed="$fuzz_seed" -reload=0 -rss_limit_mb=2048 -timeout=30 \
      -artifact_prefix="build/fuzz/$name-" \
      "$work" "${dirs[@]}" >>"$log" 2>&1; then
    echo "fuzz $name: FAILED in $fuzz_runs runs with seed $fuzz_seed (${#inputs[@]} kept inputs passed);" \
      "the input is $(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)," \
      "keep it in fuzz/regressions/${name#fuzz_}/ with the fix"
    tail -30 "$log"; rm -rf "$work"; return 1
  fi
  rm -rf "$work"
  echo "fuzz $name: ok (${#inputs[@]} kept inputs, $fuzz_runs runs)"
}

echo "=== fuzz targets: kept inputs, then $fuzz_runs runs with seed $fuzz_seed ==="
fuzz_pass=0 fuzz_fail=0 fuzz_inputs=0
if await_build fuzz; then
  pids=()
  for f in build/fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    fuzz_inputs=$((fuzz_inputs + $(ferlo_fuzz_input_dirs "$(basename "$f")" | xargs -r -I{} find {} -type f | wc -l)))
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    run_fuzz "$f" & pids+=($!)
  done
  for p in "${pids[@]}"; do
    if wait "$p"; then fuzz_pass=$((fuzz_pass + 1)); else fuzz_fail=$((fuzz_fail + 1)); status=1; fi
  done
else
  fuzz_fail=1; status=1
fi
count "fuzz targets ($fuzz_inputs kept inputs replayed, $fuzz_runs runs each, seed $fuzz_seed)" "$fuzz_pass" "$fuzz_fail" 0

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "summary: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit $status
