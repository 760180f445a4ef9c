#!/usr/bin/env bash
# The server-to-server benchmark: one file copied between two local vsftpd
# servers (anonymous, server-to-server connections allowed) by ferlo copy
# (FXP), by lftp (its own FXP) and by curl relaying the bytes through this
# machine (a download piped into an upload), several runs each, in a Release
# build. Prints the median time and rate of each and the ratio to ferlo.
#
#   FERLO_BENCH_MB     file size in MB (default 256)
#   FERLO_BENCH_RUNS   runs per tool (default 5)
#   FERLO_BENCH_BUILD  the build folder under build/ (default release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/${FERLO_BENCH_BUILD:-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF >/dev/null
ninja -C "$build" ferlo ferlo32e >/dev/null
mb=${FERLO_BENCH_MB:-256}
runs=${FERLO_BENCH_RUNS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/ferlo-fxp-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/a" "$work/b"
head -c $((mb * 1000000)) /dev/urandom > "$work/a/big.bin"

# Each server's standard input is a pipe this script holds: the server stops when the script ends.
port=0
start_server() {
  local root=$1 out=$2 fd
  mkfifo "$work/$out.in"
  /usr/bin/python3 tests/peers/vsftpd_server.py --root "$root" --fxp --lifetime 3600 <"$work/$out.in" >"$work/$out" &
  pids+=($!)
  exec {fd}>"$work/$out.in"
  for _ in $(seq 100); do
    if grep -q '^PORT \|^UNAVAILABLE' "$work/$out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if ! grep -q '^PORT ' "$work/$out"; then
    echo "vsftpd did not start: $(head -1 "$work/$out")" >&2
    exit 1
  fi
  port=$(sed -n 's/^PORT //p' "$work/$out" | head -1)
}
start_server "$work/a" a.out
pa=$port
start_server "$work/b" b.out
pb=$port
src="ftp://anonymous:bench@127.0.0.1:$pa/big.bin"
dst="ftp://anonymous:bench@127.0.0.1:$pb"
echo "Servers: vsftpd on 127.0.0.1:$pa and 127.0.0.1:$pb, file of $mb MB, $runs runs each"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {
  local name=$1; shift
  local times=()
  for _ in $(seq "$runs"); do
    rm -f "$work/b/"*
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >"$work/run.log" 2>&1 || { echo "$name failed:" >&2; tail -5 "$work/run.log" >&2; exit 1; }
    t1=$(date +%s.%N)
    if ! cmp -s "$work/a/big.bin" "$work/b/big.bin"; then echo "$name: the copy differs" >&2; exit 1; fi
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')")
  done
  printf '%s\n' "${times[@]}" | median
}
t_ferlo=$(measure ferlo "$build/bin/ferlo" copy --quiet "$src" "$dst/")
t_lftp=$(measure lftp lftp -c "set ftp:use-fxp true; set ftp:fxp-passive-source true; get $src -o $dst/big.bin")
t_curl=$(measure curl bash -c "curl -s '$src' | curl -s -T - '$dst/big.bin'")
for row in "ferlo copy (FXP):$t_ferlo" "lftp (FXP):$t_lftp" "curl relay:$t_curl"; do
  name=${row%%:*}
  t=${row##*:}
  awk -v n="$name" -v t="$t" -v mb="$mb" -v f="$t_ferlo" \
    'BEGIN {printf "%-18s %8.3f s %9.1f MB/s  ratio to ferlo %.2f\n", n, t, mb / t, t / f}'
done
