#!/usr/bin/env bash
# Builds everything and runs the whole suite: AddressSanitizer+UBSan, then
# ThreadSanitizer, then every fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages

jobs=$(nproc)
fuzz_seconds=${FERLO_FUZZ_SECONDS:-20}
# vsftpd refuses to start from a world-writable or foreign-owned folder; keep
# ASan from counting the deliberate leaks of forked children.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
run_suite() {
  local name=$1 sanitize=$2
  echo "=== $name build ==="
  # -O1 with line tables: quick to build, and sanitizer reports keep their stacks.
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DFERLO_SANITIZE="$sanitize" >/dev/null
  ninja -C "build/$name" -j "$jobs"
  echo "=== $name tests ==="
  (cd "build/$name" && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
}

run_suite asan address
run_suite tsan thread

echo "=== fuzz targets (${fuzz_seconds}s each) ==="
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DFERLO_FUZZ=ON -DFERLO_TESTS=OFF >/dev/null
# Only the fuzz targets (and the layers they link) are needed here.
ninja -C build/fuzz -j "$jobs" $(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
# The targets run side by side, as many at a time as there are cores.
run_fuzz() {
  local f=$1 name
  name=$(basename "$f")
  local corpus="build/fuzz/corpus/$name" seeds="fuzz/seeds/${name#fuzz_}"
  mkdir -p "$corpus"
  if "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) \
      >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -40 "build/fuzz/$name.log"; return 1
  fi
}
fuzz_pass=0 fuzz_fail=0
pids=()
for f in build/fuzz/bin/fuzz_*; do
  [ -x "$f" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_fuzz "$f" & pids+=($!)
done
for p in "${pids[@]}"; do
  if wait "$p"; then fuzz_pass=$((fuzz_pass + 1)); else fuzz_fail=$((fuzz_fail + 1)); status=1; fi
done
echo "fuzz targets: $fuzz_pass clean, $fuzz_fail with findings"
exit $status
