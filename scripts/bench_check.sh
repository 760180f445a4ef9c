#!/usr/bin/env bash
# The link-checking benchmark: 1000 URLs on one loopback nginx (900 existing
# files, 100 missing), 8 at a time, checked by the library (ferlo check
# --input, a Release build) and by two link checkers given an HTML page that
# links the same URLs: linkinator (npm install -g linkinator@6) and linkchecker
# (Debian's linkchecker). Each must find exactly the 100 missing files. Then
# ferlo check alone on 100, 1000 and 10,000 URLs: time per URL and peak memory.
#
#   FERLO_BENCH_URLS               the sizes of the scaling run (default "100 1000 10000")
#   FERLO_BENCH_SKIP_LINKCHECKER   1 leaves linkchecker out (it waits between requests
#                                  to one host: several minutes for 1000 URLs)
#   FERLO_BENCH_BUILD              the build folder under build/ (default release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/${FERLO_BENCH_BUILD:-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF >/dev/null
ninja -C "$build" ferlo ferlo32e >/dev/null
ferlo=$build/bin/ferlo

work=$(mktemp -d "${TMPDIR:-/tmp}/ferlo-bench-check-XXXXXX")
chmod 755 "$work"
mkdir -p "$work/root"
for i in $(seq -w 0 899); do echo "file $i" >"$work/root/f$i.txt"; done

fifo="$work/nginx.in"
mkfifo "$fifo"
/usr/bin/python3 tests/peers/nginx_server.py --root "$work/root" <"$fifo" >"$work/nginx.out" &
peer=$!
exec {hold}>"$fifo"
trap 'exec {hold}>&-; wait $peer 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/nginx.out" ] && break; sleep 0.05; done
read -r word port <"$work/nginx.out" || true
if [ "${word:-}" != PORT ]; then echo "nginx did not start: ${word:-} ${port:-}" >&2; exit 1; fi
base="http://127.0.0.1:$port"

# n URLs, one in ten of a missing file; beyond 900 the existing files repeat
# with a query, so that every URL is a different one.
make_urls() {
  local n=$1 i
  for ((i = 0; i < n; i++)); do
    if ((i % 10 == 9)); then
      printf '%s/missing%05d.txt\n' "$base" "$i"
    else
      printf '%s/f%03d.txt?n=%d\n' "$base" $(((i - i / 10) % 900)) "$i"
    fi
  done
}
make_urls 1000 >"$work/urls.txt"
{
  echo '<!DOCTYPE html><html><head><title>links</title></head><body>'
  sed 's|.*|<a href="&">&</a><br>|' "$work/urls.txt"
  echo '</body></html>'
} >"$work/root/page.html"

echo "Server: $(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //') on 127.0.0.1:$port; 1000 URLs, 100 of them missing, 8 at a time"

# Runs a command, keeping its standard output in $work/out; sets secs and kb.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || true
  # A failing command adds a line before the figures.
  read -r secs kb < <(tail -n 1 "$work/time") || { secs=0 kb=0; }
}

declare -A times
printf '%-12s %9s %9s %8s %8s  %s\n' tool seconds "ms/URL" "MiB" missing verdict
report() {
  local tool=$1 missing=$2 ok=$3
  local verdict="right"
  [ "$missing" = 100 ] && [ "$ok" = 900 ] || verdict="WRONG (ok $ok, missing $missing)"
  times[$tool]=$secs
  printf '%-12s %9.3f %9.3f %8.1f %8s  %s\n' "$tool" "$secs" "$(echo "$secs * 1000 / 1000" | bc -l)" \
    "$(echo "$kb / 1024" | bc -l)" "$missing" "$verdict"
}

measure "$ferlo" check --input "$work/urls.txt" --parallel 8 --format csv --quiet
report ferlo "$(grep -c ',trFileNotFound,' "$work/out" || true)" "$(grep -c ',trOK,' "$work/out" || true)"

if command -v linkinator >/dev/null; then
  measure linkinator "$base/page.html" --concurrency 8 --format csv
  # The page itself is one more OK line.
  report linkinator "$(grep -c ',404,BROKEN,' "$work/out" || true)" \
    "$(($(grep -c ',200,OK,' "$work/out" || true) - 1))"
else
  echo "linkinator    not installed (npm install -g linkinator@6)"
fi

if [ "${FERLO_BENCH_SKIP_LINKCHECKER:-0}" != 1 ] && command -v linkchecker >/dev/null; then
  # --verbose lists the valid URLs too.
  measure linkchecker --no-status --no-warnings --verbose -t 8 -r 1 -o csv "$base/page.html"
  # CSV separated by ";" with the validity in the seventh column; the page counts once.
  report linkchecker "$(awk -F';' '$7 == "False"' "$work/out" | wc -l)" \
    "$(($(awk -F';' '$7 == "True"' "$work/out" | wc -l) - 1))"
fi

for other in linkinator linkchecker; do
  [ -n "${times[$other]:-}" ] || continue
  printf 'ferlo / %-11s %.3f\n' "$other" "$(echo "${times[ferlo]} / ${times[$other]}" | bc -l)"
done

echo
echo "ferlo check alone: time per URL and peak memory"
printf '%8s %9s %9s %8s\n' URLs seconds "ms/URL" "MiB"
for n in ${FERLO_BENCH_URLS:-100 1000 10000}; do
  make_urls "$n" >"$work/urls-$n.txt"
  measure "$ferlo" check --input "$work/urls-$n.txt" --parallel 8 --format csv --quiet
  wrong=""
  [ "$(grep -c ',trFileNotFound,' "$work/out" || true)" = $((n / 10)) ] || wrong="  WRONG"
  printf '%8d %9.3f %9.3f %8.1f%s\n' "$n" "$secs" "$(echo "$secs * 1000 / $n" | bc -l)" \
    "$(echo "$kb / 1024" | bc -l)" "$wrong"
done
