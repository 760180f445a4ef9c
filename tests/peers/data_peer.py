#!/usr/bin/python3
"""A scripted data-connection peer on loopback for the data socket tests.

Usage: data_peer.py SCRIPT_JSON [LIFETIME_SECONDS]

SCRIPT_JSON is a list of scripts, one per accepted connection in order (the
last one serves every further connection). A script is a list of steps:

  ["text", TEXT]        send TEXT (code points 0-255 are the bytes)
  ["expect"]            read one line (up to LF), print "GOT <conn> <line>"
  ["request"]           read an HTTP request head (up to an empty line),
                        print "GOT <conn> <request line>"
  ["dial", SCRIPT]      connect to 127.0.0.1 at the last number of the line
                        read last (active mode) and run SCRIPT on that
                        connection in a thread of its own
  ["dial", SCRIPT, SRC] the same from the loopback address SRC
  ["data", COUNT]       send COUNT bytes of the pattern (byte i of a
                        connection's data is pattern(i), below)
  ["slow", COUNT, BPS]  the same, at about BPS bytes per second
  ["sink", PATH]        receive up to the client's close into PATH, print
                        "RECEIVED <conn> <count>"
  ["sleep", SECONDS]
  ["close"]             close the connection normally
  ["reset"]             close it with a reset (linger 0)
  ["silent"]            say nothing until the client closes

pattern(i) = (i * 7 + (i >> 10)) & 255 for i modulo 2^20.

A script that ends without closing keeps the connection open, silent, until
the client closes it. Prints "PORT <n>" once it listens, "ACCEPT <conn>" per
connection (dialled ones count too) and "CLOSED <conn>" when a client closed.
Stops when its standard input closes or after its lifetime (default 120 s).
"""
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import close_gracefully, drain, read_line, reset, say, stop_when_released  # noqa: E402

count_lock = threading.Lock()
next_index = [0]

BLOCK = bytes(((i * 7 + (i >> 10)) & 255) for i in range(1 << 20))


def new_index():
    with count_lock:
        index = next_index[0]
        next_index[0] += 1
        return index


def send_pattern(conn, count, rate=0):
    view = memoryview(BLOCK)
    sent = 0
    start = time.monotonic()
    piece = len(BLOCK) if rate <= 0 else max(1, min(len(BLOCK), rate // 20))
    while sent < count:
        at = sent % len(BLOCK)
        n = min(count - sent, len(BLOCK) - at, piece)
        conn.sendall(view[at:at + n])
        sent += n
        if rate > 0:
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)


def sink(conn, index, path, pending):
    # Bytes that came with the last line read belong to the data.
    total = len(pending[0])
    buf = bytearray(1 << 20)
    with open(path, "wb") as f:
        f.write(pending[0])
        pending[0] = b""
        while True:
            try:
                n = conn.recv_into(buf)
            except OSError:
                break
            if n == 0:
                break
            f.write(memoryview(buf)[:n])
            total += n
    say("RECEIVED %d %d" % (index, total))


def serve(conn, index, script):
    pending = [b""]
    last = [""]
    try:
        for step in script:
            op = step[0]
            if op == "text":
                conn.sendall(step[1].encode("latin-1"))
            elif op == "expect":
                line = read_line(conn, pending)
                if line is None:
                    say("CLOSED %d" % index)
                    return
                last[0] = line.decode("latin-1")
                say("GOT %d %s" % (index, last[0]))
            elif op == "request":
                first = read_line(conn, pending)
                line = first
                while line:
                    line = read_line(conn, pending)
                if first is None:
                    say("CLOSED %d" % index)
                    return
                say("GOT %d %s" % (index, first.decode("latin-1")))
            elif op == "dial":
                numbers = re.findall(r"\d+", last[0])
                source = (step[2], 0) if len(step) > 2 else None
                out = socket.create_connection(("127.0.0.1", int(numbers[-1])), source_address=source)
                out.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                start(out, step[1])
            elif op == "data":
                send_pattern(conn, step[1])
            elif op == "slow":
                send_pattern(conn, step[1], step[2])
            elif op == "sink":
                sink(conn, index, step[1], pending)
                return
            elif op == "sleep":
                threading.Event().wait(step[1])
            elif op == "close":
                close_gracefully(conn, index)
                return
            elif op == "reset":
                reset(conn, index)
                return
            elif op == "silent":
                break
        drain(conn, index)
    except OSError:
        say("CLOSED %d" % index)
    finally:
        try:
            conn.close()
        except OSError:
            pass


def start(conn, script):
    index = new_index()
    say("ACCEPT %d" % index)
    threading.Thread(target=serve, args=(conn, index, script), daemon=True).start()


def main():
    scripts = json.loads(sys.argv[1]) if len(sys.argv) > 1 else [[["silent"]]]
    lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])

    stop_when_released(lifetime)
    accepted = 0
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start(conn, scripts[min(accepted, len(scripts) - 1)])
        accepted += 1


if __name__ == "__main__":
    main()
