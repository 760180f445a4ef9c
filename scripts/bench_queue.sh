#!/usr/bin/env bash
# The queue benchmark: 1000 files of 4 KiB and 100 files of 10 MB, uploaded
# and downloaded as one folder item by the transfer queue with 1 and 4
# connections, and by lftp mirror (mirror -R for uploads) with --parallel 1
# and 4, through the same local FTP server (vsftpd), in a Release build.
# Prints the median time, files per second, MB/s and CPU per file of each,
# then the queue's own cost per file (transfers replaced by an immediate success).
#
#   FERLO_BENCH_RUNS    runs per row (default 3)
#   FERLO_FTP_SERVER    vsftpd or pyftpdlib (default: vsftpd when it can take uploads)
#   FERLO_BENCH_BUILD   the build folder under build/ (default release)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages
cmake -S . -B build/${FERLO_BENCH_BUILD:-release} -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF -DFERLO_BENCH=ON >/dev/null
ninja -C build/${FERLO_BENCH_BUILD:-release} -j4 bench_ftp_queue
. scripts/local_ftp.sh

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/ferlo-bench-queue-XXXXXX")
trap 'ferlo_stop_ftp; rm -rf "$work"' EXIT
# Others may pass through (vsftpd serves the root as an unprivileged user), not look in.
chmod 711 "$work"
mkdir -p "$work/root/small" "$work/root/large" "$work/src/small" "$work/src/large" "$work/local"
chmod 700 "$work/local" "$work/src"
echo "Making 1000 files of 4 KiB and 100 files of 10 MB in $base ..."
head -c $((1000 * 4096)) /dev/urandom | split -b 4096 -a 4 -d - "$work/src/small/f"
head -c $((100 * 10 * 1000 * 1000)) /dev/urandom | split -b 10000000 -a 3 -d - "$work/src/large/f"
cp -r "$work/src/small" "$work/src/large" "$work/root/"
chmod -R a+rX "$work/root"

user=bench
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
ferlo_start_ftp "$work/root" "$user" "$password" "$work"
echo "Server: $ftp_server on 127.0.0.1:$ftp_port"
echo "Tools: the queue (this library), $(lftp --version | head -n1 | sed 's/.*Version \([^ ]*\).*/lftp \1/')"
export FERLO_BENCH_FTP_PORT=$ftp_port FERLO_BENCH_FTP_USER=$user FERLO_BENCH_FTP_PASSWORD=$password
export FERLO_BENCH_SERVER_ROOT=$work/root FERLO_BENCH_WORK=$work FERLO_BENCH_RUNS=${FERLO_BENCH_RUNS:-3}
echo "Load before: $(uptime)"
status=0
build/${FERLO_BENCH_BUILD:-release}/bin/bench_ftp_queue || status=$?
echo "Load after: $(uptime)"
exit $status
