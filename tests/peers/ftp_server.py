#!/usr/bin/python3
"""A pyftpdlib FTP server on loopback for the tests.

Prints "PORT <n>" once it listens, then one line per command it receives
("CMD <line>", passwords shown as "PASS *****"). Stops when its standard input
closes or after --lifetime seconds, whichever comes first.
"""
import argparse
import os
import sys
import threading

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", action="append", default=[], help="name:password")
    ap.add_argument("--anonymous", action="store_true")
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--banner", default="pyftpdlib ready.")
    ap.add_argument("--passive-ports", default="")
    ap.add_argument("--wrong-password-message", default="",
                    help="the text of the 530 reply to a wrong password")
    ap.add_argument("--auth-failed-delay", type=float, default=None,
                    help="seconds before a failed log-in is answered")
    args = ap.parse_args()

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            try:
                return super().validate_authentication(username, password, handler)
            except AuthenticationFailed:
                if args.wrong_password_message and self.has_user(username):
                    raise AuthenticationFailed(args.wrong_password_message)
                raise

    auth = Authorizer()
    for u in args.user:
        name, _, password = u.partition(":")
        auth.add_user(name, password, args.root, perm="elradfmwMT")
    if args.anonymous:
        auth.add_anonymous(args.root, perm="elr")

    class Handler(FTPHandler):
        def ftp_PASS(self, line):  # never echo the secret
            print("CMD PASS *****", flush=True)
            return super().ftp_PASS(line)

        def pre_process_command(self, line, cmd, arg):
            if cmd != "PASS":
                print("CMD " + line, flush=True)
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = auth
    Handler.banner = args.banner
    Handler.masquerade_address = None
    if args.auth_failed_delay is not None:
        Handler.auth_failed_timeout = args.auth_failed_delay
    if args.passive_ports:
        lo, hi = args.passive_ports.split("-")
        Handler.passive_ports = range(int(lo), int(hi) + 1)
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
