"""What the loopback test peers share: their output lines, reading lines
from a connection, and ending when the test lets go of them."""
import os
import socket
import struct
import sys
import threading

_out_lock = threading.Lock()


def say(text):
    """One whole line on standard output, whatever the threads."""
    with _out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_line(conn, pending):
    """The next line (up to LF, without CR LF), or None when the peer closed.
    pending is a one-element list holding the bytes read beyond it."""
    while b"\n" not in pending[0]:
        data = conn.recv(65536)
        if not data:
            return None
        pending[0] += data
    line, _, rest = pending[0].partition(b"\n")
    pending[0] = rest
    return line.rstrip(b"\r")


def drain(conn, index):
    """Reads until the client closes, then says so."""
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    say("CLOSED %d" % index)


def close_gracefully(conn, index):
    """Sends FIN, then reads until the client closes too."""
    conn.shutdown(socket.SHUT_WR)
    drain(conn, index)


def reset(conn, index):
    """Closes with a reset (linger 0) and says so."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    say("RESET %d" % index)


def stop_when_released(lifetime=None, stop=None):
    """Calls stop (default: exit at once) when standard input closes, which is
    when the test is done with the peer, or after lifetime seconds."""
    stop = stop or (lambda: os._exit(0))

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    if lifetime is not None:
        threading.Timer(lifetime, stop).start()
