#!/usr/bin/env bash
# The FTP transfer benchmark: one large file downloaded and uploaded through
# the same local FTP server by the engine (the path of ferlo get/put), curl
# and lftp, several runs each, in a Release build. Prints the median time and
# rate of each and the ratio to the engine.
#
#   FERLO_BENCH_MB      file size in MiB (default 1024; less when space is short)
#   FERLO_BENCH_RUNS    runs per tool and direction (default 5)
#   FERLO_FTP_SERVER    vsftpd or pyftpdlib (default: vsftpd when it can take uploads)
#   FERLO_BENCH_STRACE  1: also count the engine's system calls for one download and one upload
#   FERLO_BENCH_BUILD   the build folder under build/ (default release)
#   FERLO_BENCH_IN_PROCESS  1: run the engine inside the benchmark instead of as
#                       the ferlo program (a whole process, like curl and lftp)
#
# It also measures the machine's limits with the same file: cat FILE > /dev/null,
# and a plain sender (sendfile) into a discarding reader over loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ferlo_ensure_packages
cmake -S . -B build/${FERLO_BENCH_BUILD:-release} -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERLO_TESTS=OFF -DFERLO_BENCH=ON >/dev/null
ninja -C build/${FERLO_BENCH_BUILD:-release} bench_ftp_transfer ferlo
. scripts/local_ftp.sh

mb=${FERLO_BENCH_MB:-1024}
# The source, one copy being written and some room; tmpfs keeps the disk out of it.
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

work=$(mktemp -d "$base/ferlo-bench-XXXXXX")
trap 'ferlo_stop_ftp; rm -rf "$work"' EXIT
# Others may pass through (vsftpd serves the root as an unprivileged user), not look in.
chmod 711 "$work"
mkdir -p "$work/root" "$work/local"
chmod 700 "$work/local"
echo "Making a $mb MiB file in $base ..."
head -c $((mb * 1024 * 1024)) /dev/urandom >"$work/root/big.bin"

user=bench
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
ferlo_start_ftp "$work/root" "$user" "$password" "$work"
echo "Server: $ftp_server on 127.0.0.1:$ftp_port"
echo "Tools: ferlo (this library), $(curl --version | head -n1 | cut -d' ' -f1-2), $(lftp --version | head -n1 | sed 's/.*Version \([^ ]*\).*/lftp \1/')"

export FERLO_BENCH_FTP_PORT=$ftp_port FERLO_BENCH_FTP_USER=$user FERLO_BENCH_FTP_PASSWORD=$password
export FERLO_BENCH_FTP_FILE=big.bin FERLO_BENCH_SERVER_ROOT=$work/root FERLO_BENCH_LOCAL=$work/local
export FERLO_BENCH_SERVER=$ftp_server FERLO_BENCH_RUNS=${FERLO_BENCH_RUNS:-5}
if [ "${FERLO_BENCH_IN_PROCESS:-0}" != 1 ]; then
  export FERLO_BENCH_FERLO=$PWD/build/${FERLO_BENCH_BUILD:-release}/bin/ferlo FERLO_FTP_PASSWORD=$password
fi
echo "Load before: $(uptime)"

status=0
build/${FERLO_BENCH_BUILD:-release}/bin/bench_ftp_transfer 2>&1 || status=$?
echo "Load after: $(uptime)"

echo "=== the machine's limits, same file, median of $FERLO_BENCH_RUNS ==="
/usr/bin/python3 - "$work/root/big.bin" "$FERLO_BENCH_RUNS" <<'PY'
import os, socket, statistics, subprocess, sys, threading, time
path, runs = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(path)
def cat():
    start = time.perf_counter()
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
def loopback():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    got = [0]
    def reader():
        conn, _ = listener.accept()
        buf = bytearray(1 << 20)
        while True:
            n = conn.recv_into(buf)
            if not n:
                break
            got[0] += n
        conn.close()
    t = threading.Thread(target=reader)
    t.start()
    start = time.perf_counter()
    with socket.create_connection(listener.getsockname()) as s, open(path, "rb") as f:
        s.sendfile(f)
    t.join()
    listener.close()
    if got[0] != size:
        raise SystemExit("loopback sender: short transfer")
    return time.perf_counter() - start
mib = size / (1 << 20)
for name, fn in (("cat FILE > /dev/null", cat), ("loopback sendfile -> discarding reader", loopback)):
    median = statistics.median(fn() for _ in range(runs))
    print(f"{name:40s} {median:7.3f} s {mib / median:9.1f} MiB/s")
PY

if [ "${FERLO_BENCH_STRACE:-0}" = 1 ] && command -v strace >/dev/null; then
  echo "=== system calls of one ferlo get (strace -c -f) ==="
  FERLO_FTP_PASSWORD=$password strace -c -f -o "$work/strace.txt" build/${FERLO_BENCH_BUILD:-release}/bin/ferlo get --quiet \
    "ftp://$user@127.0.0.1:$ftp_port/big.bin" "$work/local/strace.bin" || status=1
  head -n 20 "$work/strace.txt"
  echo "=== system calls of one ferlo put (strace -c -f) ==="
  FERLO_FTP_PASSWORD=$password strace -c -f -o "$work/strace.txt" build/${FERLO_BENCH_BUILD:-release}/bin/ferlo put --quiet \
    "$work/local/strace.bin" "ftp://$user@127.0.0.1:$ftp_port/strace.bin" || status=1
  head -n 20 "$work/strace.txt"
  rm -f "$work/local/strace.bin" "$work/root/strace.bin"
fi
exit $status
