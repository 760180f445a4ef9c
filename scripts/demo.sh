#!/usr/bin/env bash
# The main job: builds the library and the command-line host, starts a local
# FTP server, moves a sample file up and back down through the library's FTP
# transfers with the server log shown, and checks that both copies are
# byte-exact. Exits 0 only when they are.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF >/dev/null
ninja -C build/release ferlo ferlo32e
ferlo=build/release/bin/ferlo

echo "=== the library, loaded as a host loads it ==="
selftest=$("$ferlo" selftest 1)
printf '%s\n' "$selftest" | sed -n '1,3p'

. scripts/local_ftp.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/ferlo-demo-XXXXXX")
trap 'ferlo_stop_ftp; rm -rf "$work"' EXIT
# Others may pass through (vsftpd serves the root as an unprivileged user), not look in.
chmod 711 "$work"
mkdir -p "$work/root" "$work/local"
chmod 700 "$work/local"

# A named user with a password made for this run; it is never printed.
user=demo
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
ferlo_start_ftp "$work/root" "$user" "$password" "$work"
port=$ftp_port
echo "=== $ftp_server on 127.0.0.1:$port, user $user ==="

head -c $((64 * 1024 * 1024 + 123)) /dev/urandom >"$work/local/sample.bin"
export FERLO_FTP_PASSWORD=$password
url="ftp://$user@127.0.0.1:$port"

echo "=== ferlo put sample.bin $url/sample.bin ==="
put_ok=1
"$ferlo" put "$work/local/sample.bin" "$url/sample.bin" || put_ok=0

echo "=== ferlo get $url/sample.bin back.bin ==="
get_ok=1
"$ferlo" get "$url/sample.bin" "$work/local/back.bin" || get_ok=0

ferlo_stop_ftp

sum() { [ -f "$1" ] && sha256sum <"$1" | cut -d' ' -f1 || echo "(missing)"; }
original=$(sum "$work/local/sample.bin")
uploaded=$(sum "$work/root/sample.bin")
downloaded=$(sum "$work/local/back.bin")
echo "=== checksums (SHA-256) ==="
echo "original    $original"
echo "on server   $uploaded"
echo "downloaded  $downloaded"
status=0
if [ "$put_ok" = 1 ] && [ "$uploaded" = "$original" ]; then echo "upload: byte-exact"; else echo "upload: FAILED"; status=1; fi
if [ "$get_ok" = 1 ] && [ "$downloaded" = "$original" ]; then echo "download: byte-exact"; else echo "download: FAILED"; status=1; fi
exit $status
