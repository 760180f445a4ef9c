#!/usr/bin/python3
"""A scripted FTP server on loopback for the server-to-server tests.

It speaks enough FTP for a log-in and a transfer's commands and moves no
data: RETR and STOR are answered "150" and, unless --hold, "226" right after.
Prints "PORT <n>" once it listens, then "CMD <line>" for every command it
receives (passwords shown as "PASS *****"). Stops when its standard input
closes or after --lifetime seconds.

Refusals and oddities on request:
  --no-pasv        PASV is answered 502
  --no-port        PORT is answered 500
  --no-rest        REST is answered 502
  --no-stor        STOR is answered 553
  --no-retr        RETR is answered 550
  --pasv-reply T   PASV is answered with T as it stands
  --size N         the 150 reply names "(N bytes)"
  --hold           after the 150 nothing more until ABOR, which is answered
                   426 and 226
  --final-reply T  the transfer ends with T instead of the 226
  --abor-225       ABOR of a held transfer is answered 225 alone, as a server
                   does whose data connection was open but idle
"""
import argparse
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import read_line, say, stop_when_released  # noqa: E402


def serve(conn, args):
    pending = [b""]
    transfer = {"open": False}

    def reply(text):
        conn.sendall((text + "\r\n").encode("latin-1"))

    reply("220 fxp peer ready")
    while True:
        raw = read_line(conn, pending)
        if raw is None:
            return
        line = raw.decode("latin-1")
        verb = line.split(" ", 1)[0].upper()
        say("CMD PASS *****" if verb == "PASS" else "CMD " + line)
        if verb == "USER":
            reply("331 Password required.")
        elif verb == "PASS":
            reply("230 Logged in.")
        elif verb == "SYST":
            reply("215 UNIX Type: L8")
        elif verb in ("PWD", "XPWD"):
            reply('257 "/" is the current directory.')
        elif verb in ("CWD", "XCWD"):
            reply("250 Directory changed.")
        elif verb == "TYPE":
            reply("200 Type set.")
        elif verb == "NOOP":
            reply("200 NOOP ok.")
        elif verb == "PASV":
            if args.pasv_reply is not None:
                reply(args.pasv_reply)
            elif args.no_pasv:
                reply("502 Command not implemented.")
            else:
                reply("227 Entering Passive Mode (127,0,0,1,4,1).")
        elif verb == "PORT":
            reply("500 Command not understood." if args.no_port else "200 PORT command successful.")
        elif verb == "REST":
            reply("502 Command not implemented." if args.no_rest else "350 Restarting.")
        elif verb in ("RETR", "STOR"):
            refused = args.no_retr if verb == "RETR" else args.no_stor
            if refused:
                reply("550 No such file." if verb == "RETR" else "553 Not allowed.")
                continue
            size = " (%d bytes)" % args.size if args.size is not None else ""
            reply("150 Opening data connection%s." % size)
            if args.hold:
                transfer["open"] = True
            else:
                reply(args.final_reply or "226 Transfer complete.")
        elif verb == "ABOR":
            if transfer["open"] and args.abor_225:
                transfer["open"] = False
                reply("225 ABOR command successful; data channel closed.")
            elif transfer["open"]:
                transfer["open"] = False
                reply("426 Transfer aborted.")
                reply("226 ABOR command successful.")
            else:
                reply("225 ABOR command successful.")
        elif verb == "MDTM":
            reply("213 20260101000000")
        elif verb == "QUIT":
            reply("221 Goodbye.")
            return
        else:
            reply("500 Command not understood.")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lifetime", type=float, default=120)
    ap.add_argument("--no-pasv", action="store_true")
    ap.add_argument("--no-port", action="store_true")
    ap.add_argument("--no-rest", action="store_true")
    ap.add_argument("--no-stor", action="store_true")
    ap.add_argument("--no-retr", action="store_true")
    ap.add_argument("--pasv-reply", default=None)
    ap.add_argument("--size", type=int, default=None)
    ap.add_argument("--hold", action="store_true")
    ap.add_argument("--final-reply", default=None)
    ap.add_argument("--abor-225", action="store_true")
    args = ap.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    say("PORT %d" % listener.getsockname()[1])
    stop_when_released(args.lifetime)

    def run(conn):
        try:
            serve(conn, args)
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
