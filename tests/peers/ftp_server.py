#!/usr/bin/python3
"""A pyftpdlib FTP server on loopback for the tests.

Prints "PORT <n>" once it listens, then one line per command it receives
("CMD <line>", passwords shown as "PASS *****") and one line per data
transfer when it ends ("DATA <verb> <bytes moved>"). Stops when its standard
input closes or after --lifetime seconds, whichever comes first. Without
pyftpdlib it prints "UNAVAILABLE <reason>" instead and exits with status 3.

Misbehaviour on request, for the transfer tests:
  --drop-after N         the first RETR closes the data connection after N
                         bytes and replies 426; later RETRs are normal
  --drop-upload-after N  the first STOR closes the data connection after
                         receiving N bytes (they stay in the file), 426
  --drop-every K         every K-th RETR or STOR of the process (counted
                         together) closes its data connection part-way,
                         after --drop-every-bytes bytes (default 4096), 426;
                         a file's next transfer after its cut is not cut
  --no-rest              REST is answered "502 Command not implemented."
  --no-pasv              PASV is answered 502
  --no-pwd               PWD and XPWD are answered 502
  --pasv-reply TEXT      PASV is answered with TEXT as it stands; nothing listens
  --stall-after N        RETR sends N bytes, then nothing, holding the data
                         connection open until the client closes it
  --announce-size N      the 1xx reply to RETR names "(N bytes)"
  --extra-bytes N        RETR sends N bytes of "X" after the file
  --no-data-connect      PORT is answered 200 but never connected to; RETR
                         and STOR get their 1xx reply and then nothing
  --close-on-noop        NOOP is answered "421" and the session closed, as
                         an idle time-out would; "IDLE-CLOSED" is printed
                         once it is closed
  --close-on-list-after N
                         the first N LISTs are served; every later LIST
                         closes the control connection without a reply, as
                         a server that goes away during a listing
  --report-disconnect    "DISCONNECTED" is printed when a session ends
  --permit-foreign-addresses
                         PORT may name, and a passive data connection may
                         come from, another host than the client's (FXP)


FTP over TLS: --cert PEM --key PEM serves AUTH TLS with pyftpdlib's TLS
handler (python3-openssl), required for log-ins and data connections unless
--tls-optional is given.

--ipv6 listens on ::1 instead of 127.0.0.1; --no-epsv answers EPSV 502 (and
over IPv6 names 127.0.0.1 in its PASV replies, as servers without EPSV do).
"""
import argparse
import logging
import os
import sys

try:
    from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FileProducer, FTPHandler
    from pyftpdlib.log import logger
    from pyftpdlib.servers import FTPServer
except ImportError as e:
    print("UNAVAILABLE pyftpdlib is missing (%s)" % e, flush=True)
    sys.exit(3)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import say, stop_when_released  # noqa: E402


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
    ap.add_argument("--drop-after", type=int, default=None)
    ap.add_argument("--drop-upload-after", type=int, default=None)
    ap.add_argument("--drop-every", type=int, default=None)
    ap.add_argument("--drop-every-bytes", type=int, default=4096)
    ap.add_argument("--no-rest", action="store_true")
    ap.add_argument("--no-pasv", action="store_true")
    ap.add_argument("--no-pwd", action="store_true")
    ap.add_argument("--pasv-reply", default=None)
    ap.add_argument("--stall-after", type=int, default=None)
    ap.add_argument("--announce-size", type=int, default=None)
    ap.add_argument("--extra-bytes", type=int, default=0)
    ap.add_argument("--no-data-connect", action="store_true")
    ap.add_argument("--close-on-noop", action="store_true")
    ap.add_argument("--report-disconnect", action="store_true")
    ap.add_argument("--close-on-list-after", type=int, default=None)
    ap.add_argument("--permit-foreign-addresses", action="store_true")

    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--tls-optional", action="store_true")
    ap.add_argument("--ipv6", action="store_true")
    ap.add_argument("--no-epsv", action="store_true")
    args = ap.parse_args()

    # One-shot faults belong to the process, not to a session.
    state = {"retr_dropped": False, "stor_dropped": False, "lists": 0, "transfers": 0, "owed": 0,
             "just_dropped": set()}

    def periodic_drop(path):
        # Whether this file transfer is cut: one of every --drop-every. A turn
        # that falls on the retry of a file just cut passes to the next other
        # transfer, so that the cuts stay a share of all transfers and several
        # connections in step cannot meet one file's every attempt.
        if not args.drop_every:
            return False
        state["transfers"] += 1
        if state["transfers"] % args.drop_every == 0:
            state["owed"] += 1
        if state["owed"] and path not in state["just_dropped"]:
            state["owed"] -= 1
            state["just_dropped"].add(path)
            return True
        state["just_dropped"].discard(path)
        return False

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

    class ExtraBytesProducer(FileProducer):
        """The file, then --extra-bytes bytes of "X"."""

        def __init__(self, file, type):
            super().__init__(file, type)
            self._extra = args.extra_bytes

        def more(self):
            data = super().more()
            if not data and self._extra:
                data, self._extra = b"X" * self._extra, 0
            return data

    class DTP(DTPHandler):
        # Set by the control channel for the transfer this channel serves:
        # ("drop" | "stall", bytes) for sending, a byte count for receiving.
        send_limit = None
        recv_limit = None
        _reported = False
        _stalled = False

        def send(self, data):
            limit = self.send_limit
            if limit is None:
                return super().send(data)
            kind, count = limit
            room = count - self.tot_bytes_sent
            if room > 0:
                return super().send(data[:room])
            if kind == "drop":
                self.send_limit = ("dropping", count)
                self._resp = ("426 Connection closed; transfer aborted.", logger.info)
                self.transfer_finished = False
                self.ioloop.call_later(0, self.close)
            elif kind == "stall" and not self._stalled:
                # Stalled: only a close by the client (read as EOF) ends it.
                self._stalled = True
                self.modify_ioloop_events(self.ioloop.READ)
            return 0

        def readable(self):
            return self._stalled or DTPHandler.readable(self)

        def handle_read(self):
            if self.recv_limit is None or not self.receive:
                return DTPHandler.handle_read(self)
            try:
                chunk = self.recv(self.ac_in_buffer_size)
            except Exception:
                return DTPHandler.handle_read(self)
            room = self.recv_limit - self.tot_bytes_received
            chunk = chunk[:max(room, 0)]
            self.tot_bytes_received += len(chunk)
            if chunk:
                if self._data_wrapper is not None:
                    chunk = self._data_wrapper(chunk)
                self.file_obj.write(chunk)
            if self.tot_bytes_received >= self.recv_limit and not self._closed:
                self.recv_limit = None
                self.transfer_finished = False
                self._resp = ("426 Connection closed; transfer aborted.", logger.info)
                self.close()

        handle_read_event = handle_read

        def close(self):
            if not self._closed and not self._reported and self.cmd:
                self._reported = True
                say("DATA %s %d" % (self.cmd, self.get_transmitted_bytes()))
            super().close()

    class Handler(FTPHandler):
        dtp_handler = DTP
        _announce = None

        def ftp_PASS(self, line):  # never echo the secret
            say("CMD PASS *****")
            return super().ftp_PASS(line)

        def pre_process_command(self, line, cmd, arg):
            if cmd != "PASS":
                say("CMD " + line)
            return super().pre_process_command(line, cmd, arg)

        def respond(self, resp, logfun=logger.debug):
            if self._announce is not None and resp[:1] == "1":
                resp = "%s Opening data connection for %s (%d bytes)." % (
                    resp[:3], self._announce[0], self._announce[1])
            return super().respond(resp, logfun=logfun)

        def _limit_data_channel(self, send=None, recv=None):
            # The channel may exist already (passive, PORT) or come later.
            if self.data_channel is not None:
                self.data_channel.send_limit = send
                self.data_channel.recv_limit = recv
                send = recv = None
            self._pending_send_limit = send
            self._pending_recv_limit = recv

        def _on_dtp_connection(self):
            # pyftpdlib keeps the finished connector, and closing it later
            # unregisters its old descriptor number, which by then may be
            # another session's socket.
            self._dtp_connector = None
            if self.data_channel is not None:
                self.data_channel.send_limit = getattr(self, "_pending_send_limit", None)
                self.data_channel.recv_limit = getattr(self, "_pending_recv_limit", None)
            self._pending_send_limit = self._pending_recv_limit = None
            return super()._on_dtp_connection()

        def ftp_NOOP(self, line):
            if not args.close_on_noop:
                return super().ftp_NOOP(line)
            self._idle_closing = True
            self.respond("421 Idle time-out; closing control connection.")
            self.close_when_done()

        def on_disconnect(self):
            if getattr(self, "_idle_closing", False):
                self._idle_closing = False
                say("IDLE-CLOSED")
            elif args.report_disconnect:
                say("DISCONNECTED")
            return super().on_disconnect()

        def ftp_REST(self, line):
            if args.no_rest:
                self.respond("502 Command not implemented.")
                return
            return super().ftp_REST(line)

        def ftp_PWD(self, line):
            if args.no_pwd:
                self.respond("502 Command not implemented.")
                return
            return super().ftp_PWD(line)

        def ftp_XPWD(self, line):
            return self.ftp_PWD(line)

        def ftp_PASV(self, line):
            if args.pasv_reply is not None:
                self.respond(args.pasv_reply)
                return
            if args.no_pasv:
                self.respond("502 Command not implemented.")
                return
            return super().ftp_PASV(line)

        def ftp_PORT(self, line):
            if args.no_data_connect:
                self._shutdown_connecting_dtp()
                self.respond("200 PORT command successful.")
                return
            return super().ftp_PORT(line)

        def ftp_RETR(self, file):
            send = None
            if args.drop_after is not None and not state["retr_dropped"]:
                send = ("drop", args.drop_after)
            elif args.stall_after is not None:
                send = ("stall", args.stall_after)
            if periodic_drop(file) and send is None:
                send = ("drop", args.drop_every_bytes)
            special = send is not None or args.extra_bytes
            # sendfile() would bypass the counting send() and the producer.
            self.use_sendfile = type(self).use_sendfile and not special
            self._limit_data_channel(send=send)
            if args.announce_size is not None:
                self._announce = (os.path.basename(file), args.announce_size)
            try:
                if args.extra_bytes:
                    result = self._retr_with_extra(file)
                else:
                    result = super().ftp_RETR(file)
            finally:
                self._announce = None
            if result is None:
                self._limit_data_channel()
            elif send is not None and send[0] == "drop" and args.drop_after is not None:
                state["retr_dropped"] = True
            return result

        def _retr_with_extra(self, file):
            # As ftp_RETR, with a producer that adds the extra bytes.
            rest_pos = self._restart_position
            self._restart_position = 0
            try:
                fd = self.run_as_current_user(self.fs.open, file, "rb")
            except Exception as err:
                self.respond("550 %s." % (getattr(err, "strerror", None) or err))
                return None
            if rest_pos:
                fd.seek(rest_pos)
            self.push_dtp_data(ExtraBytesProducer(fd, self._current_type), isproducer=True,
                               file=fd, cmd="RETR")
            return file

        def ftp_STOR(self, file, mode="w"):
            recv = None
            if args.drop_upload_after is not None and not state["stor_dropped"]:
                recv = args.drop_upload_after
            if periodic_drop(file) and recv is None:
                recv = args.drop_every_bytes
            self._limit_data_channel(recv=recv)
            result = super().ftp_STOR(file, mode)
            if result is None:
                self._limit_data_channel()
            elif recv is not None and args.drop_upload_after is not None:
                state["stor_dropped"] = True
            return result

        def ftp_LIST(self, path):
            state["lists"] += 1
            if args.close_on_list_after is not None and state["lists"] > args.close_on_list_after:
                self.close()
                return
            self._limit_data_channel()
            return super().ftp_LIST(path)

        def ftp_NLST(self, path):
            self._limit_data_channel()
            return super().ftp_NLST(path)

        def ftp_MLSD(self, path):
            self._limit_data_channel()
            return super().ftp_MLSD(path)

    if args.cert:
        try:
            from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
        except ImportError as e:
            say("UNAVAILABLE pyftpdlib has no TLS handler (%s)" % e)
            sys.exit(3)

        class TLSDTP(DTP, TLS_DTPHandler):
            pass

        class TLSHandler(Handler, TLS_FTPHandler):
            dtp_handler = TLSDTP

        TLSHandler.certfile = os.path.abspath(args.cert)
        TLSHandler.keyfile = os.path.abspath(args.key or args.cert)
        TLSHandler.tls_control_required = not args.tls_optional
        TLSHandler.tls_data_required = not args.tls_optional
        Handler = TLSHandler

    Handler.authorizer = auth
    Handler.banner = args.banner
    Handler.masquerade_address = None
    # Active mode on loopback: the client's listening port is an ephemeral one.
    Handler.permit_privileged_ports = False
    Handler.permit_foreign_addresses = args.permit_foreign_addresses
    if args.auth_failed_delay is not None:
        Handler.auth_failed_timeout = args.auth_failed_delay
    if args.passive_ports:
        lo, hi = args.passive_ports.split("-")
        Handler.passive_ports = range(int(lo), int(hi) + 1)
    # pyftpdlib's own log would be noise in the tests' output; keep its warnings.
    pylog = logging.getLogger("pyftpdlib")
    pylog.addHandler(logging.StreamHandler(sys.stderr))
    pylog.setLevel(logging.WARNING)
    if args.no_epsv:
        def refuse_epsv(self, line):
            self.respond("502 Command not implemented.")
        Handler.ftp_EPSV = refuse_epsv
        # Over IPv6 PASV names an IPv4 address, as servers without EPSV do.
        plain_respond = Handler.respond

        def respond(self, resp, logfun=logger.debug):
            if resp.startswith("227 ") and "(::1," in resp:
                resp = resp.replace("(::1,", "(127,0,0,1,")
            return plain_respond(self, resp, logfun)
        Handler.respond = respond
    server = FTPServer(("::1" if args.ipv6 else "127.0.0.1", 0), Handler)
    say("PORT %d" % server.socket.getsockname()[1])

    stop_when_released(args.lifetime)
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
