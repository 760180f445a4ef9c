#!/usr/bin/env bash
# The TLS benchmark, side by side in one run: a large file downloaded over
# HTTPS from nginx by the library (ferlo get) and curl, and downloaded and
# uploaded over FTP with TLS (AUTH TLS, PROT P) through vsftpd by the library
# (ferlo get/put ftpes://), curl --ssl-reqd and lftp. Certificates come from a
# throw-away authority made for the run; every tool trusts only it. Prints
# the median time and rate of each row and its ratio to the library.
#
#   FERLO_BENCH_MB      file size in MiB (default 1024)
#   FERLO_BENCH_RUNS    runs per tool and row (default 5)
#   FERLO_BENCH_BUILD   the build folder under build/ (default release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages bc
build=build/${FERLO_BENCH_BUILD:-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF >/dev/null
ninja -C "$build" ferlo >/dev/null

mb=${FERLO_BENCH_MB:-1024}
runs=${FERLO_BENCH_RUNS:-5}
base=/dev/shm
free_kb=$(df -Pk "$base" | awk 'NR==2 {print $4}')
if [ "$free_kb" -lt $(( (3 * mb + 64) * 1024 )) ]; then base=${TMPDIR:-/tmp}; fi
work=$(mktemp -d "$base/ferlo-bench-tls-XXXXXX")
chmod 755 "$work"
mkdir -p "$work/root" "$work/local"
echo "Making a $mb MiB file in $base ..."
head -c $((mb * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"
chmod 644 "$work/root/big.bin"
out=$(bash tests/peers/make_certificates.sh "$work/certs")
[ "$out" = READY ] || { echo "$out" >&2; exit 1; }
ca=$work/certs/ca.pem

pids=()
start_peer() {  # name command...: starts a peer that holds on while its input stays open
  local name=$1; shift
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  exec {fd}>"$work/$name.in"
  eval "hold_$name=$fd"
  for _ in $(seq 300); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
}
cleanup() {
  for v in ${!hold_*}; do eval "exec ${!v}>&-"; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
start_peer nginx /usr/bin/python3 tests/peers/nginx_server.py --root "$work/root" --cert "$work/certs/good.pem" \
  --key "$work/certs/good.key"
tlsport=$(awk '$1 == "TLSPORT" {print $2}' "$work/nginx.out")
[ -n "$tlsport" ] || { echo "nginx did not start: $(cat "$work/nginx.out")" >&2; exit 1; }
start_peer vsftpd /usr/bin/python3 tests/peers/vsftpd_server.py --root "$work/root" --lifetime 3600 \
  --cert "$work/certs/good.pem" --key "$work/certs/good.key"
read -r word ftpport <"$work/vsftpd.out" || true
[ "${word:-}" = PORT ] || { echo "vsftpd did not start: ${word:-} ${ftpport:-}" >&2; exit 1; }
echo "Servers: $(/usr/sbin/nginx -v 2>&1 | sed 's/.*: //') https on localhost:$tlsport," \
  "vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null) with TLS on localhost:$ftpport"
echo "Tools: ferlo (this library, $(openssl version | cut -d' ' -f1-2)), $(curl --version | head -n1 | cut -d' ' -f1-2)" \
  "($(curl --version | head -n1 | grep -o 'OpenSSL/[^ ]*')), $(lftp --version | head -n1 | grep -o 'Version [^ ]*')"

ferlo=$build/bin/ferlo
remote=$work/root
https_url=https://localhost:$tlsport/big.bin
ftp_path=localhost:$ftpport/%2F${remote#/}
lftp_setup="set ssl:ca-file $ca; set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-auth TLS;"
lftp_setup="$lftp_setup set net:max-retries 1; set xfer:clobber true; open -u anonymous,x localhost:$ftpport"

# One timed run of a command; prints seconds. The file it made is checked by size.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/last.err" || { echo "failed: $* ($(tail -n2 "$work/last.err"))" >&2; return 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
check() {  # file
  [ "$(stat -c %s "$1")" = "$((mb * 1024 * 1024))" ] || { echo "wrong size: $1" >&2; return 1; }
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A result
row() {  # row tool check-file command...
  local row=$1 tool=$2 file=$3; shift 3
  local times=()
  for _ in $(seq "$runs"); do
    rm -f "$file"
    times+=("$(timed "$@")")
    check "$file"
  done
  result["$row/$tool"]=$(printf '%s\n' "${times[@]}" | median)
}

echo "Running $runs runs of each ($mb MiB) ..."
for _ in 1; do
  row "HTTPS download" ferlo "$work/local/h.bin" env FERLO_CA_FILE="$ca" "$ferlo" get --quiet "$https_url" "$work/local/h.bin"
  row "HTTPS download" curl "$work/local/h.bin" curl -sS --cacert "$ca" -o "$work/local/h.bin" "$https_url"
  row "FTPS download" ferlo "$work/local/f.bin" env FERLO_CA_FILE="$ca" "$ferlo" get --quiet "ftpes://$ftp_path/big.bin" "$work/local/f.bin"
  row "FTPS download" curl "$work/local/f.bin" curl -sS --ssl-reqd --cacert "$ca" -o "$work/local/f.bin" "ftp://$ftp_path/big.bin"
  row "FTPS download" lftp "$work/local/f.bin" lftp -c "$lftp_setup; get $remote/big.bin -o $work/local/f.bin"
  cp "$work/root/big.bin" "$work/local/up.bin"
  row "FTPS upload" ferlo "$remote/up-ferlo.bin" env FERLO_CA_FILE="$ca" "$ferlo" put --quiet "$work/local/up.bin" "ftpes://$ftp_path/up-ferlo.bin"
  row "FTPS upload" curl "$remote/up-curl.bin" curl -sS --ssl-reqd --cacert "$ca" -T "$work/local/up.bin" "ftp://$ftp_path/up-curl.bin"
  row "FTPS upload" lftp "$remote/up-lftp.bin" lftp -c "$lftp_setup; put $work/local/up.bin -o $remote/up-lftp.bin"
done

printf '\n%-16s %-6s %10s %12s %10s\n' "row" "tool" "median s" "MiB/s" "vs ferlo"
for r in "HTTPS download" "FTPS download" "FTPS upload"; do
  f=${result["$r/ferlo"]}
  for tool in ferlo curl lftp; do
    t=${result["$r/$tool"]:-}
    [ -n "$t" ] || continue
    printf '%-16s %-6s %10.3f %12.1f %9.2fx\n' "$r" "$tool" "$t" "$(echo "$mb / $t" | bc -l)" "$(echo "$t / $f" | bc -l)"
  done
done
echo "(vs ferlo: the tool's time over the library's; above 1 means the library was faster)"
