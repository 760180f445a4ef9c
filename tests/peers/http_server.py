#!/usr/bin/python3
"""A scripted HTTP peer on loopback for the HTTP client's tests: what a real
server will not do on demand (awkward chunkings, ignored ranges, bodies cut
short, redirect loops, refused HEAD, answers without a status line).

Usage: http_server.py ROUTES_JSON

ROUTES_JSON maps a request target (path and query) to a route; "*" serves
every other target. A route is one of:

  {"raw": [PIECE, ...]}       send the pieces as they are, each with its own
                              send, then close (code points 0-255 are bytes;
                              a piece [TEXT, N] is TEXT N times)
  {"file": PATH, ...}         serve a file with Content-Length; options:
      "range": false          ignore Range (always 200 with the whole file)
      "cut": N                send only N bytes of the body, then close
                              (chunked: N bytes of chunk data, inside a chunk)
      "no_length": true       no Content-Length, the close ends the body
      "head": CODE            answer HEAD with this status and no body
      "chunks": [N, ...]      send the body chunked, in chunks of these
                              sizes (repeated), each with its own send
  {"redirect": LOCATION, "status": 301}
  {"endless": true}           a head announcing 10 GiB, then a body without
                              end (also for HEAD, unless "head": CODE refuses
                              it) until the client closes; prints
                              "SENT <i> <bytes>" then
  {"silent": true}            read the request, answer nothing, wait for the
                              client to close

"close": "reset" in a route ends the connection with a reset instead.
Prints "PORT <n>" once it listens; for each request "REQUEST <i> <method>
<target>", "HEADER <i> <line>" per header and "END <i>"; "CLOSED <i>" when the
connection is done. Stops when its standard input closes.
"""
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import read_line, reset, say, stop_when_released  # noqa: E402

_count_lock = threading.Lock()
_count = [0]


def send_pieces(conn, pieces):
    for piece in pieces:
        conn.sendall(piece)


def serve_file(conn, method, headers, route):
    with open(route["file"], "rb") as f:
        data = f.read()
    if method == "HEAD" and "head" in route:
        conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % route["head"])
        return
    start = 0
    status = b"200 OK"
    extra = b""
    rng = headers.get("range", "")
    if rng.startswith("bytes=") and route.get("range", True):
        first = int(rng[6:].split("-")[0])
        if first >= len(data):
            conn.sendall(b"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                         b"Content-Length: 5\r\n\r\nnope\n" % len(data))
            return
        start = first
        status = b"206 Partial Content"
        extra = b"Content-Range: bytes %d-%d/%d\r\n" % (start, len(data) - 1, len(data))
    body = data[start:]
    head = b"HTTP/1.1 " + status + b"\r\nContent-Type: application/octet-stream\r\n" + extra
    head += b"Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
    chunks = route.get("chunks")
    if chunks:
        head += b"Transfer-Encoding: chunked\r\n\r\n"
        conn.sendall(head)
        if method == "HEAD":
            return
        pos, i = 0, 0
        cut = route.get("cut")
        while pos < len(body):
            n = min(chunks[i % len(chunks)], len(body) - pos)
            if cut is not None and pos + n > cut:
                # Cut inside this chunk's data: the close ends the body.
                conn.sendall(b"%x\r\n" % n + body[pos:cut])
                return
            conn.sendall(b"%x\r\n" % n + body[pos:pos + n] + b"\r\n")
            pos += n
            i += 1
        conn.sendall(b"0\r\n\r\n")
        return
    if not route.get("no_length"):
        head += b"Content-Length: %d\r\n" % len(body)
    conn.sendall(head + b"\r\n")
    if method == "HEAD":
        return
    if "cut" in route:
        body = body[:route["cut"]]
    view = memoryview(body)
    for pos in range(0, len(body), 1 << 20):
        conn.sendall(view[pos:pos + (1 << 20)])


def serve(conn, routes):
    with _count_lock:
        _count[0] += 1
        index = _count[0]
    pending = [b""]
    try:
        line = read_line(conn, pending)
        if line is None:
            return
        parts = line.decode("latin-1").split(" ")
        method, target = parts[0], parts[1] if len(parts) > 1 else ""
        say("REQUEST %d %s %s" % (index, method, target))
        headers = {}
        while True:
            h = read_line(conn, pending)
            if h is None or h == b"":
                break
            text = h.decode("latin-1")
            say("HEADER %d %s" % (index, text))
            name, _, value = text.partition(":")
            headers[name.strip().lower()] = value.strip()
        say("END %d" % index)
        route = routes.get(target, routes.get("*"))
        if route is None:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        elif "raw" in route:
            send_pieces(conn, [p.encode("latin-1") if isinstance(p, str) else p[0].encode("latin-1") * p[1]
                               for p in route["raw"]])
        elif route.get("endless") and method == "HEAD" and "head" in route:
            conn.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n" % route["head"])
        elif route.get("endless"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: 10737418240\r\n\r\n")
            block, sent = b"x" * 65536, 0
            try:
                while True:
                    conn.sendall(block)
                    sent += len(block)
            finally:
                say("SENT %d %d" % (index, sent))
        elif route.get("silent"):
            while conn.recv(4096):
                pass
        elif "redirect" in route:
            conn.sendall(b"HTTP/1.1 %d Moved\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                         % (route.get("status", 301), route["redirect"].encode("latin-1")))
        else:
            serve_file(conn, method, headers, route)
        if route is not None and route.get("close") == "reset":
            reset(conn, index)
            return
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        conn.close()
        say("CLOSED %d" % index)


def main():
    routes = json.loads(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    stop_when_released(lifetime=300)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, routes), daemon=True).start()


if __name__ == "__main__":
    main()
