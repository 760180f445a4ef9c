#!/usr/bin/python3
"""nginx on loopback for the HTTP client's tests and benchmarks, with its
own configuration, logs and temporary folders in a folder of its own.

Usage: nginx_server.py --root FOLDER [--lifetime SECONDS]
                       [--cert PEM --key PEM] [--ipv6]

Serves FOLDER. Besides plain files and nginx's own redirect of a folder
named without its "/", the configuration has:
  /alias          301 to /step
  /step           302 to /files/real.bin (a chain of two)
  /ssi/...        server-side includes on: answered chunked, no length
  /ssi-large/...  the same in chunks of up to 1 MiB

With --cert and --key, a second port speaks TLS with that certificate
(printed as "TLSPORT <n>" after the PORT line), and two more locations lead
between the ports:
  /to-tls         302 to https://HOST:TLSPORT/files/real.bin
  /to-plain       302 to http://HOST:PORT/files/real.bin

--ipv6 listens on [::1] instead of 127.0.0.1.

nginx cannot listen on port 0, so a candidate port is tried and another one
taken when nginx reports "Address already in use"; the port printed is the
one nginx itself listens on (read from /proc for its process). Prints
"PORT <n>", or "UNAVAILABLE <why>" when nginx cannot run here. Stops nginx
when standard input closes.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import say, stop_when_released  # noqa: E402

NGINX = "/usr/sbin/nginx"

CONFIG = """daemon off;
master_process off;
worker_processes 1;
error_log {work}/error.log;
pid {work}/nginx.pid;
{user}
events {{ worker_connections 256; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  types {{ text/html html; image/png png; }}
  server {{
    listen {address}:{port};
    root {root};
    location = /alias {{ return 301 /step; }}
    location = /step {{ return 302 /files/real.bin; }}
    location /ssi/ {{ ssi on; ssi_types *; chunked_transfer_encoding on; }}
    location /ssi-large/ {{ ssi on; ssi_types *; chunked_transfer_encoding on; output_buffers 2 1m; }}
{tls}
  }}
}}
"""

TLS = """    listen {address}:{tlsport} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location = /to-tls {{ return 302 https://$host:{tlsport}/files/real.bin; }}
    location = /to-plain {{ return 302 http://$host:{port}/files/real.bin; }}
"""


def listening_ports(pid):
    """The TCP ports the process listens on, from its sockets and /proc/net/tcp."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def start(root, work, cert=None, key=None, address="127.0.0.1"):
    user = "user root;" if os.geteuid() == 0 else ""
    for _ in range(20):
        port = random.randint(20000, 32000)
        tlsport = port + 1 if cert else None
        tls = TLS.format(tlsport=tlsport, port=port, cert=cert, key=key, address=address) if cert else ""
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(CONFIG.format(work=work, root=root, port=port, user=user, tls=tls, address=address))
        log = os.path.join(work, "error.log")
        if os.path.exists(log):
            os.remove(log)
        proc = subprocess.Popen([NGINX, "-p", work, "-c", os.path.join(work, "nginx.conf")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            ports = listening_ports(proc.pid)
            if port in ports and (tlsport is None or tlsport in ports):
                return proc, (port, tlsport)
            time.sleep(0.02)
        err = proc.stderr.read().decode(errors="replace") if proc.poll() is not None else ""
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if os.path.exists(log):
            with open(log) as f:
                err += f.read()
        if "Address already in use" in err:
            continue
        return None, err.strip().splitlines()[-1] if err.strip() else "nginx did not start"
    return None, "no free port found"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--lifetime", type=float, default=None)
    ap.add_argument("--cert", default=None)
    ap.add_argument("--key", default=None)
    ap.add_argument("--ipv6", action="store_true")
    args = ap.parse_args()
    if not os.access(NGINX, os.X_OK):
        say("UNAVAILABLE nginx is not installed (%s)" % NGINX)
        return
    work = tempfile.mkdtemp(prefix="ferlo-nginx-")
    # nginx's worker (run as the launching user, or as root) reads the files.
    os.chmod(work, 0o755)
    cert = os.path.abspath(args.cert) if args.cert else None
    key = os.path.abspath(args.key) if args.key else None
    proc, result = start(os.path.abspath(args.root), work, cert, key, "[::1]" if args.ipv6 else "127.0.0.1")
    if proc is None:
        shutil.rmtree(work, ignore_errors=True)
        say("UNAVAILABLE nginx: %s" % result)
        return

    def stop():
        try:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=5)
        except Exception:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, lambda *a: stop())
    say("PORT %d" % result[0])
    if result[1] is not None:
        say("TLSPORT %d" % result[1])
    stop_when_released(args.lifetime, stop)
    proc.wait()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
