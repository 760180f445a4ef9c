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
#   FERLO_BENCH_SMALL_RUNS  transfers of a 4 KiB file per tool and direction: the
#                       fixed cost of one transfer (default 20; 0 leaves them out)
#
# It also measures the machine's limits with the same file: cat FILE > /dev/null,
# a plain sender (sendfile) into a discarding reader over loopback and into a
# reader that writes a file (splice), and the server's own limit for an
# upload: STOR with the file already in memory.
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
/usr/bin/python3 - "$work/root/big.bin" "$FERLO_BENCH_RUNS" "$ftp_port" "$user" "$password" <<'PY'
import os, re, socket, statistics, subprocess, sys, threading, time
path, runs = sys.argv[1], int(sys.argv[2])
port, user, password = int(sys.argv[3]), sys.argv[4], sys.argv[5]
size = os.path.getsize(path)
def cat():
    start = time.perf_counter()
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start
# A sendfile sender into a reader on loopback: receive(conn) takes the bytes
# and answers how many it took; the seconds until the reader has them all.
def loopback_into(receive, what):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    got = [0]
    def reader():
        conn, _ = listener.accept()
        with conn:
            got[0] = receive(conn)
    t = threading.Thread(target=reader)
    t.start()
    start = time.perf_counter()
    with socket.create_connection(listener.getsockname()) as s, open(path, "rb") as f:
        s.sendfile(f)
    t.join()
    elapsed = time.perf_counter() - start
    listener.close()
    if got[0] != size:
        raise SystemExit(what + ": short transfer")
    return elapsed
def discard(conn):
    buf, got = bytearray(1 << 20), 0
    while True:
        n = conn.recv_into(buf)
        if not n:
            return got
        got += n
def loopback():
    return loopback_into(discard, "loopback sender")
# The server's own limit for an upload: the least a client can do, STOR
# with the whole file already in memory, 1 MiB per send. No client uploads
# faster than this through the same server.
data = open(path, "rb").read()
def upload_from_memory():
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as control:
        replies = control.makefile("rb")
        def reply():
            while True:
                line = replies.readline().decode("latin-1")
                if not line:
                    raise SystemExit("upload from memory: the server closed the connection")
                if line[3:4] == " ":
                    return line
        def command(text):
            control.sendall((text + "\r\n").encode("latin-1"))
            return reply()
        reply()
        command("USER " + user)
        command("PASS " + password)
        command("TYPE I")
        fields = re.search(r"\((\d+,\d+,\d+,\d+),(\d+),(\d+)\)", command("PASV"))
        with socket.create_connection(("127.0.0.1", int(fields[2]) * 256 + int(fields[3]))) as data_socket:
            if not command("STOR memory.bin").startswith(("125", "150")):
                raise SystemExit("upload from memory: STOR refused")
            view = memoryview(data)
            for offset in range(0, len(data), 1 << 20):
                data_socket.sendall(view[offset:offset + (1 << 20)])
        if not reply().startswith("226"):
            raise SystemExit("upload from memory: no 226")
        command("QUIT")
    elapsed = time.perf_counter() - start
    stored = os.path.join(os.path.dirname(path), "memory.bin")
    if os.path.getsize(stored) != size:
        raise SystemExit("upload from memory: short transfer")
    os.remove(stored)
    return elapsed
# A download's limit: the same sender into a reader that writes a file in the
# same folder through a kernel pipe (splice), as the library's downloads do.
def splice_into_file(conn):
    target = os.path.join(os.path.dirname(path), "limit.bin")
    pipe_r, pipe_w = os.pipe()
    try:
        import fcntl
        fcntl.fcntl(pipe_w, 1031, 1 << 20)  # F_SETPIPE_SZ: a whole pass per call
    except OSError:
        pass
    out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    got = 0
    try:
        while True:
            n = os.splice(conn.fileno(), pipe_w, 1 << 20)
            if not n:
                return got
            while n:
                m = os.splice(pipe_r, out, n)
                n -= m
                got += m
    finally:
        for fd in (out, pipe_r, pipe_w):
            os.close(fd)
        os.remove(target)
def loopback_into_file():
    return loopback_into(splice_into_file, "loopback into a file")
mib = size / (1 << 20)
for name, fn in (("cat FILE > /dev/null", cat), ("loopback sendfile -> discarding reader", loopback),
                 ("loopback sendfile -> splice into a file", loopback_into_file),
                 ("STOR from memory into the server", upload_from_memory)):
    median = statistics.median(fn() for _ in range(runs))
    print(f"{name:40s} {median:7.3f} s {mib / median:9.1f} MiB/s")
PY

small_runs=${FERLO_BENCH_SMALL_RUNS:-20}
if [ "$small_runs" -gt 0 ] && [ "${FERLO_BENCH_IN_PROCESS:-0}" != 1 ]; then
  echo "=== a 4 KiB file, whole processes, median of $small_runs (the fixed cost of one transfer) ==="
  head -c 4096 /dev/urandom >"$work/root/small.bin"
  LC_ALL=C FERLO_FTP_PASSWORD=$password /usr/bin/python3 - "$FERLO_BENCH_FERLO" "$ftp_port" "$user" "$password" \
    "$work/root" "$work/local" "$small_runs" <<'PY' || status=1
import os, statistics, subprocess, sys, time
ferlo, port, user, password, root, local = sys.argv[1:7]
runs = int(sys.argv[7])
base = f"ftp://{user}@127.0.0.1:{port}"
curl_user = ["-u", f"{user}:{password}"]
def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
rows = {
    "ferlo get": lambda i: timed([ferlo, "get", "--quiet", f"{base}/small.bin", f"{local}/fg{i}"]),
    "curl get": lambda i: timed(["curl", "-s", *curl_user, "-o", f"{local}/cg{i}", f"{base}/small.bin"]),
    "ferlo put": lambda i: timed([ferlo, "put", "--quiet", f"{root}/small.bin", f"{base}/fp{i}"]),
    "curl put": lambda i: timed(["curl", "-s", *curl_user, "-T", f"{root}/small.bin", f"ftp://127.0.0.1:{port}/cp{i}"]),
}
times = {name: [] for name in rows}
for i in range(runs):  # side by side, so that a change of load hits every row alike
    for name, run in rows.items():
        times[name].append(run(i))
want = open(f"{root}/small.bin", "rb").read()
for i in range(runs):
    for path in (f"{local}/fg{i}", f"{local}/cg{i}", f"{root}/fp{i}", f"{root}/cp{i}"):
        if open(path, "rb").read() != want:
            raise SystemExit(f"{path}: not byte-exact")
        os.remove(path)
for name, values in times.items():
    print(f"{name:10s} median {statistics.median(values) * 1000:7.1f} ms   min {min(values) * 1000:7.1f} ms")
PY
fi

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
