#!/usr/bin/python3
"""A TLS peer on loopback that misbehaves, for the clients' handling of a
broken TLS stream.

Usage: tls_fault_peer.py MODE CERT KEY

MODE, for every connection:
  garbage          sends bytes that are no TLS record, then closes
  close-handshake  reads the client's hello, then closes
  cut-record       completes the handshake, reads an HTTP request, answers
                   a head announcing 100000 bytes and 1000 of them, then
                   the start of a record that never ends, and closes
  bad-record       as cut-record, but a whole record of garbage follows
  renegotiate      TLS 1.2 (pyOpenSSL): answers a head announcing 100000
                   bytes, sends half of them, asks for a renegotiation and
                   sends the rest once it is done (or closes when it fails)
  ftp-auth         an FTP server that takes AUTH TLS: prints "CLEAR <line>"
                   for each line before the handshake and "TLS <line>"
                   after it (passwords as "PASS *****"), "PASSWORD-IN-CLEAR"
                   if the bytes before the handshake hold the password
                   given as a fourth argument; answers USER 331, PASS 230,
                   QUIT 221, PWD 257, PASV with a port of its own, RETR
                   with 5000 bytes over TLS followed by a record of garbage
                   (and 226, as if all went well), SIZE, MDTM and REST 502,
                   every other command 200
Prints "PORT <n>", "CONNECTED <i>" per connection and "CLOSED <i>" after
it. Stops when standard input closes.
"""
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import say, stop_when_released  # noqa: E402


def ftp_auth(conn, context, password):
    clear = b""

    def clear_line():
        nonlocal clear
        line = b""
        while not line.endswith(b"\n"):
            c = conn.recv(1)  # byte by byte: the client's hello must stay unread
            if not c:
                return None
            line += c
        clear += line
        return line.rstrip(b"\r\n").decode("latin-1")

    conn.sendall(b"220 recorder ready\r\n")
    while True:
        line = clear_line()
        if line is None:
            break
        say("CLEAR " + ("PASS *****" if line.upper().startswith("PASS") else line))
        if line.upper() == "AUTH TLS":
            conn.sendall(b"234 go ahead\r\n")
            break
        conn.sendall(b"530 log in with TLS\r\n")
    if password and password.encode() in clear:
        say("PASSWORD-IN-CLEAR")
    if line is None:
        return conn
    tls = context.wrap_socket(conn, server_side=True)
    reader = tls.makefile("rb")
    listener = None
    for raw in reader:
        line = raw.rstrip(b"\r\n").decode("latin-1")
        verb = line.split(" ")[0].upper()
        say("TLS " + ("PASS *****" if verb == "PASS" else line))
        if verb == "PASV":
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            tls.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port // 256, port % 256))
            continue
        if verb == "RETR" and listener is not None:
            tls.sendall(b"150 here it comes\r\n")
            data, _ = listener.accept()
            listener.close()
            listener = None
            data = context.wrap_socket(data, server_side=True)
            data.sendall(b"d" * 5000)
            raw_data = socket.socket(fileno=os.dup(data.fileno()))
            raw_data.sendall(b"\x17\x03\x03\x00\x40" + b"z" * 64)
            raw_data.close()
            try:
                data.close()
            except OSError:
                pass
            tls.sendall(b"226 all sent\r\n")
            continue
        answer = {"USER": b"331 password", "PASS": b"230 in", "QUIT": b"221 bye", "SYST": b"215 UNIX Type: L8",
                  "PWD": b'257 "/" is here', "SIZE": b"502 no", "MDTM": b"502 no", "REST": b"502 no"}
        tls.sendall(answer.get(verb, b"200 ok") + b"\r\n")
        if verb == "QUIT":
            break
    return tls


def renegotiate(conn, cert, key):
    from OpenSSL import SSL
    ctx = SSL.Context(SSL.TLSv1_2_METHOD)
    ctx.set_max_proto_version(SSL.TLS1_2_VERSION)
    ctx.use_certificate_file(cert)
    ctx.use_privatekey_file(key)
    conn.setblocking(True)
    tls = SSL.Connection(ctx, conn)
    tls.set_accept_state()
    tls.do_handshake()
    data = b""
    while b"\r\n\r\n" not in data:
        data += tls.recv(65536)
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + b"r" * 50000)
    try:
        tls.renegotiate()
        tls.do_handshake()
        say("RENEGOTIATION-ASKED")
        tls.sendall(b"r" * 50000)
        tls.shutdown()
    except SSL.Error as e:
        say("RENEGOTIATION-FAILED %s" % e)
    conn.close()


def serve(conn, index, mode, context):
    say("CONNECTED %d" % index)
    try:
        conn.settimeout(10)
        if mode == "renegotiate":
            renegotiate(conn, sys.argv[2], sys.argv[3])
        elif mode == "ftp-auth":
            conn = ftp_auth(conn, context, sys.argv[4] if len(sys.argv) > 4 else "")
        elif mode == "garbage":
            conn.recv(65536)
            conn.sendall(b"220 this is no TLS server\r\n" * 20)
        elif mode == "close-handshake":
            conn.recv(65536)
        else:
            tls = context.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                piece = tls.recv(65536)
                if not piece:
                    break
                data += piece
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + b"x" * 1000)
            raw = socket.socket(fileno=os.dup(tls.fileno()))
            if mode == "cut-record":
                raw.sendall(b"\x17\x03\x03\x10\x00" + b"y" * 100)
            else:
                raw.sendall(b"\x17\x03\x03\x00\x40" + b"z" * 64)
            raw.close()
            if mode == "bad-record":
                # Open until the client gives up, so that it meets the record, not the end.
                try:
                    while conn.recv(65536):
                        pass
                except OSError:
                    pass
            conn = tls
    except Exception:  # a peer's fault is the client's to see, not this script's end
        pass
    try:
        conn.close()
    except OSError:
        pass
    say("CLOSED %d" % index)


def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])

    stop_when_released(60, lambda: os._exit(0))
    index = 0
    while True:
        conn, _ = listener.accept()
        index += 1
        threading.Thread(target=serve, args=(conn, index, mode, context), daemon=True).start()


if __name__ == "__main__":
    main()
