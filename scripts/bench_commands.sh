#!/usr/bin/env bash
# The FTP command benchmark: folders created and removed on one control
# connection by the engine, lftp and curl, through the same local FTP server,
# several runs each, in a Release build. Prints the median time of each, the
# time per command and the ratio to the engine.
#
#   FERLO_BENCH_FOLDERS  folders per run (default 300: 600 commands)
#   FERLO_BENCH_RUNS     runs per tool (default 5)
#   FERLO_FTP_SERVER     vsftpd or pyftpdlib (default: vsftpd when it can serve a named user)
#   FERLO_BENCH_BUILD    the build folder under build/ (default release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages
cmake -S . -B build/${FERLO_BENCH_BUILD:-release} -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF -DFERLO_BENCH=ON >/dev/null
ninja -C build/${FERLO_BENCH_BUILD:-release} bench_ftp_commands
. scripts/local_ftp.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/ferlo-bench-XXXXXX")
trap 'ferlo_stop_ftp; rm -rf "$work"' EXIT
chmod 711 "$work"
mkdir -p "$work/root"
user=bench
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
ferlo_start_ftp "$work/root" "$user" "$password" "$work"
echo "Server: $ftp_server on 127.0.0.1:$ftp_port"

export FERLO_BENCH_FTP_PORT=$ftp_port FERLO_BENCH_FTP_USER=$user FERLO_BENCH_FTP_PASSWORD=$password
export FERLO_BENCH_SERVER_ROOT=$work/root FERLO_BENCH_SERVER=$ftp_server
export FERLO_BENCH_RUNS=${FERLO_BENCH_RUNS:-5} FERLO_BENCH_FOLDERS=${FERLO_BENCH_FOLDERS:-300}
build/${FERLO_BENCH_BUILD:-release}/bin/bench_ftp_commands 2>&1
