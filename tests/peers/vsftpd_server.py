#!/usr/bin/python3
"""vsftpd on loopback for the tests, run as the launching user.

Picks a free port, writes a configuration into a temporary folder, starts
/usr/sbin/vsftpd in the foreground and prints "PORT <n>" once it accepts
connections. Anonymous log-in is served from --root. Stops vsftpd when its
standard input closes or after --lifetime seconds.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--banner", default="")
    ap.add_argument("--idle-timeout", type=int, default=300)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="ferlo-vsftpd-")
    port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    lines = [
        "listen=YES",
        "listen_ipv6=NO",
        "listen_address=127.0.0.1",
        "listen_port=%d" % port,
        "background=NO",
        "run_as_launching_user=YES",
        "seccomp_sandbox=NO",
        "anonymous_enable=YES",
        "anon_root=%s" % os.path.abspath(args.root),
        "no_anon_password=NO",
        "local_enable=NO",
        "write_enable=NO",
        "pasv_enable=YES",
        "pasv_address=127.0.0.1",
        "pasv_min_port=0",
        "pasv_max_port=0",
        "connect_from_port_20=NO",
        "idle_session_timeout=%d" % args.idle_timeout,
        "xferlog_enable=NO",
        "vsftpd_log_file=%s" % os.path.join(work, "vsftpd.log"),
        "secure_chroot_dir=%s" % work,
        "hide_ids=YES",
    ]
    if args.banner:
        lines.append("ftpd_banner=%s" % args.banner)
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")

    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=sys.stderr)

    def stop(*_):
        try:
            proc.kill()
        except OSError:
            pass
        shutil.rmtree(work, ignore_errors=True)
        os._exit(0)

    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.stderr.write("vsftpd exited with %s\n" % proc.returncode)
            stop()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    print("PORT %d" % port, flush=True)

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, stop).start()
    signal.signal(signal.SIGTERM, stop)
    proc.wait()
    stop()


if __name__ == "__main__":
    main()
