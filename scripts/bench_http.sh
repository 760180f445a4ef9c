#!/usr/bin/env bash
# The HTTP download benchmark: one large file (plain, and chunked through
# nginx's server-side includes, in its usual chunks and in 1 MiB ones)
# downloaded from nginx on loopback by the library (ferlo get), curl and wget,
# several runs each, in a Release build.
# Prints the median time, rate and peak memory of each and the ratios.
#
#   FERLO_BENCH_MB      file size in MiB (default 1024; less when space is short)
#   FERLO_BENCH_RUNS    runs per tool and body (default 5)
#   FERLO_BENCH_BUILD   the build folder under build/ (default release)
#   FERLO_BENCH_STRACE  1: also count the library's system calls for one plain
#                       and one chunked download
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages wget
build=build/${FERLO_BENCH_BUILD:-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF -DFERLO_BENCH=ON >/dev/null
ninja -C "$build" bench_http_transfer ferlo

mb=${FERLO_BENCH_MB:-1024}
# The file, a copy being written and some room; tmpfs keeps the disk out of it.
need_kb=$(( (2 * mb + 64) * 1024 ))
base="" best="" best_kb=0
for candidate in /dev/shm "${TMPDIR:-/tmp}"; do
  [ -d "$candidate" ] && [ -w "$candidate" ] || continue
  free_kb=$(df -Pk "$candidate" | awk 'NR==2 {print $4}')
  if [ "$free_kb" -ge "$need_kb" ]; then base=$candidate; break; fi
  if [ "$free_kb" -gt "$best_kb" ]; then best=$candidate best_kb=$free_kb; fi
done
if [ -z "$base" ]; then
  smaller=$(( best_kb / 1024 / 2 - 64 ))
  if [ -z "$best" ] || [ "$smaller" -lt 16 ]; then echo "Not enough free space for the benchmark." >&2; exit 1; fi
  echo "Only $((best_kb / 1024)) MiB free in $best: using a $smaller MiB file instead of $mb MiB."
  mb=$smaller base=$best
fi

work=$(mktemp -d "$base/ferlo-bench-http-XXXXXX")
chmod 755 "$work"
mkdir -p "$work/root/ssi" "$work/root/ssi-large" "$work/local"
echo "Making a $mb MiB file in $base ..."
# Bytes without "<": the include filter then passes them through untouched.
head -c $((mb * 1024 * 1024)) /dev/urandom | tr '<' '>' >"$work/root/big.bin"
ln "$work/root/big.bin" "$work/root/ssi/big.bin"
ln "$work/root/big.bin" "$work/root/ssi-large/big.bin"
chmod 644 "$work/root/big.bin"

# nginx runs while its peer's standard input stays open.
fifo="$work/nginx.in"
mkfifo "$fifo"
/usr/bin/python3 tests/peers/nginx_server.py --root "$work/root" <"$fifo" >"$work/nginx.out" &
peer=$!
exec {hold}>"$fifo"
trap 'exec {hold}>&-; wait $peer 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/nginx.out" ] && break; sleep 0.05; done
read -r word port <"$work/nginx.out" || true
if [ "${word:-}" != PORT ]; then echo "nginx did not start: ${word:-} ${port:-}" >&2; exit 1; fi
echo "Server: $(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //') on 127.0.0.1:$port"
echo "Tools: ferlo (this library), $(curl --version | head -n1 | cut -d' ' -f1-2), $(wget --version | head -n1 | cut -d' ' -f1-3)"

status=0
FERLO_BENCH_HTTP_PORT=$port FERLO_BENCH_SERVER_ROOT=$work/root FERLO_BENCH_LOCAL=$work/local \
FERLO_BENCH_TOOL=$build/bin/ferlo FERLO_BENCH_RUNS=${FERLO_BENCH_RUNS:-5} "$build/bin/bench_http_transfer" || status=$?

if [ "${FERLO_BENCH_STRACE:-0}" = 1 ] && command -v strace >/dev/null; then
  for body in big.bin ssi/big.bin ssi-large/big.bin; do
    echo "=== system calls of one ferlo get of $body (strace -c -f) ==="
    strace -c -f -o "$work/strace.txt" "$build/bin/ferlo" get --quiet "http://127.0.0.1:$port/$body" \
      "$work/local/strace.bin" || status=1
    cmp -s "$work/root/big.bin" "$work/local/strace.bin" || { echo "not byte-exact"; status=1; }
    head -n 12 "$work/strace.txt"
    rm -f "$work/local/strace.bin"
  done
fi
exit $status
