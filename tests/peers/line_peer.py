#!/usr/bin/python3
"""A scripted line-protocol peer on loopback for the connection tests.

Usage: line_peer.py SCRIPT_JSON

SCRIPT_JSON is a list of scripts, one per accepted connection in order (the
last one serves every further connection). A script is a list of steps:

  ["send", TEXT]          send TEXT (code points 0-255 are the bytes)
  ["sleep", SECONDS]
  ["expect"]              read one line (up to LF) and print "GOT <conn> <line>"
  ["line", LENGTH]        send LENGTH bytes of "x" and CR LF
  ["flood", COUNT]        send COUNT bytes of "y" without a line end
  ["close"]               close the connection normally
  ["reset"]               close it with a reset (linger 0)
  ["silent"]              say nothing until the client closes

A script that ends without closing keeps the connection open, silent, until
the client closes it. Prints "PORT <n>" once it listens, "ACCEPT <conn>" per
connection and "CLOSED <conn>" when a client closed. Stops when its standard
input closes.
"""
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import close_gracefully, drain, read_line, reset, say, stop_when_released  # noqa: E402


def serve(conn, index, script):
    pending = [b""]
    try:
        for step in script:
            op = step[0]
            if op == "send":
                conn.sendall(step[1].encode("latin-1"))
            elif op == "sleep":
                threading.Event().wait(step[1])
            elif op == "expect":
                line = read_line(conn, pending)
                if line is None:
                    say("CLOSED %d" % index)
                    return
                say("GOT %d %s" % (index, line.decode("latin-1")))
            elif op == "line":
                conn.sendall(b"x" * step[1] + b"\r\n")
            elif op == "flood":
                left = step[1]
                chunk = b"y" * 65536
                while left > 0:
                    n = min(left, len(chunk))
                    conn.sendall(chunk[:n])
                    left -= n
            elif op == "close":
                close_gracefully(conn, index)
                conn.close()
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


def main():
    scripts = json.loads(sys.argv[1]) if len(sys.argv) > 1 else [[["silent"]]]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])

    stop_when_released()
    index = 0
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        say("ACCEPT %d" % index)
        script = scripts[min(index, len(scripts) - 1)]
        threading.Thread(target=serve, args=(conn, index, script), daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
