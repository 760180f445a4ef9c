#!/usr/bin/python3
"""vsftpd on loopback for the tests.

Writes a configuration into a temporary folder, starts vsftpd (--vsftpd,
else $FERLO_VSFTPD, else /usr/sbin/vsftpd) in the foreground on a port of its
own and prints "PORT <n>" once that vsftpd listens on it. vsftpd must be told
its port: the script tries ports outside the range the system hands out for
port 0 (where the other test peers listen) and takes another one when vsftpd
finds the port taken. Stops vsftpd, with every session process it started, when its
standard input closes, on SIGTERM or after --lifetime seconds.

Two modes:
- default: vsftpd runs as the launching user and serves anonymous log-ins
  from --root (not chrooted: paths are the real ones). Uploads are allowed
  (new files, overwrite, resume).
- --user NAME:PASSWORD (repeatable): named log-ins. vsftpd's one-process
  mode serves only anonymous users, so this mode starts vsftpd as root in
  its normal mode, checks passwords through a PAM service of its own
  (pam_userdb over a database this script writes) and maps every named user
  to the unprivileged guest user (ftp, else nobody), chrooted to --root,
  which is given to that user. The PAM service file is removed on stop.
  Without root, pam_userdb or Berkeley DB support it prints
  "UNAVAILABLE <reason>" instead of the PORT line and exits with status 3.
Without vsftpd it does the same in either mode.

--cert PEM --key PEM (either mode): FTP over TLS (ssl_enable=YES) with that
certificate, required for log-ins and data (vsftpd's default
require_ssl_reuse=YES: data connections must resume the control
connection's session); --tls-optional lets plain clients in as well.

--ipv6: listens on ::1 instead of 127.0.0.1 (listen_ipv6=YES).
"""
import argparse
import ctypes
import glob
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_common import stop_when_released  # noqa: E402

DEFAULT_VSFTPD = "/usr/sbin/vsftpd"
PAM_DIR = "/etc/pam.d"
PAM_PREFIX = "ferlo-vsftpd-"
PR_SET_CHILD_SUBREAPER = 36


PORT_ATTEMPTS = 40


def candidate_ports():
    """Ports below the range the system gives out for port 0, in random order."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    low = max(low, 12000)
    ports = random.Random(os.getpid() ^ int(time.time() * 1000)).sample(range(10000, low), PORT_ATTEMPTS)
    return ports


def find_vsftpd(given):
    path = given or os.environ.get("FERLO_VSFTPD") or DEFAULT_VSFTPD
    if os.sep not in path:
        path = shutil.which(path, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or path
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


def listens_on(pid, port):
    """Whether process pid holds the socket listening on 127.0.0.1:port."""
    try:
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            if not os.path.exists(table):
                continue
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port and inode in inodes:
                        return True
    except OSError:
        pass
    return False


def pam_module(name):
    for d in ("/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
              "/lib/security", "/usr/lib/security", "/lib64/security", "/usr/lib64/security"):
        path = os.path.join(d, name)
        if os.path.exists(path):
            return path
    found = glob.glob("/usr/lib/*/security/" + name) + glob.glob("/lib/*/security/" + name)
    return found[0] if found else None


def unavailable(reason):
    print("UNAVAILABLE " + reason, flush=True)
    sys.exit(3)


def remove_stale_pam_services():
    # Left by a peer that was killed: the pid in the name no longer runs.
    for path in glob.glob(os.path.join(PAM_DIR, PAM_PREFIX + "*")):
        try:
            pid = int(os.path.basename(path)[len(PAM_PREFIX):].split("-")[0])
        except ValueError:
            continue
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            try:
                os.unlink(path)
            except OSError:
                pass
        except PermissionError:
            pass


def make_reachable(path, user):
    # Test folders under the temporary folder are private (0700): let others
    # pass through them. Other folders on the way are left as they are.
    tmp = os.path.realpath(tempfile.gettempdir())
    d = os.path.dirname(os.path.realpath(path))
    while d.startswith(tmp + os.sep):
        st = os.stat(d)
        if not st.st_mode & 0o001:
            os.chmod(d, (st.st_mode & 0o7777) | 0o001)
        d = os.path.dirname(d)
    # Check every folder on the way as the user would.
    d = os.path.realpath(path)
    while True:
        st = os.stat(d)
        if st.st_uid == user.pw_uid:
            ok = st.st_mode & 0o100
        elif st.st_gid == user.pw_gid:
            ok = st.st_mode & 0o010
        else:
            ok = st.st_mode & 0o001
        if not ok:
            return False
        if d == "/":
            return True
        d = os.path.dirname(d)


def stop_early(work, reason):
    shutil.rmtree(work, ignore_errors=True)
    unavailable(reason)


def descendants(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold blanks and parentheses: the fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [root_pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--banner", default="")
    ap.add_argument("--idle-timeout", type=int, default=300)
    ap.add_argument("--user", action="append", default=[], help="name:password (named mode)")
    ap.add_argument("--vsftpd", default="", help="the vsftpd program")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    ap.add_argument("--tls-optional", action="store_true")
    ap.add_argument("--ipv6", action="store_true")
    ap.add_argument("--fxp", action="store_true",
                    help="server-to-server copies: pasv_promiscuous and port_promiscuous")
    args = ap.parse_args()

    root = os.path.abspath(args.root)
    named = bool(args.user)
    pam_service = None
    vsftpd = find_vsftpd(args.vsftpd)
    if vsftpd is None:
        unavailable("vsftpd is missing (%s)" % (args.vsftpd or os.environ.get("FERLO_VSFTPD") or DEFAULT_VSFTPD))
    if named:
        if os.geteuid() != 0:
            unavailable("named log-ins need vsftpd started as root")
        if not pam_module("pam_userdb.so"):
            unavailable("pam_userdb.so is missing")
        try:
            import dbm.ndbm
        except ImportError:
            unavailable("Python has no Berkeley DB (dbm.ndbm) for pam_userdb")
        guest = None
        for name in ("ftp", "nobody"):
            try:
                guest = pwd.getpwnam(name)
                break
            except KeyError:
                pass
        if guest is None:
            unavailable("no unprivileged user (ftp or nobody) to serve named log-ins")
        remove_stale_pam_services()

    # Orphaned session processes come back to this script, which ends them.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass

    work = tempfile.mkdtemp(prefix="ferlo-vsftpd-")
    conf = os.path.join(work, "vsftpd.conf")
    lines = [
        "listen=%s" % ("NO" if args.ipv6 else "YES"),
        "listen_ipv6=%s" % ("YES" if args.ipv6 else "NO"),
        "listen_address6=::1" if args.ipv6 else "listen_address=127.0.0.1",
        "background=NO",
        "seccomp_sandbox=NO",
        "write_enable=YES",
        "pasv_enable=YES",
        "pasv_address=127.0.0.1",
        "pasv_min_port=0",
        "pasv_max_port=0",
        "port_enable=YES",
        "connect_from_port_20=NO",
        "idle_session_timeout=%d" % args.idle_timeout,
        "xferlog_enable=NO",
        "vsftpd_log_file=%s" % os.path.join(work, "vsftpd.log"),
        "secure_chroot_dir=%s" % work,
        "hide_ids=YES",
    ]
    if named:
        pam_service = PAM_PREFIX + "%d-%s" % (os.getpid(), os.path.basename(work)[len("ferlo-vsftpd-"):])
        import dbm.ndbm
        db = dbm.ndbm.open(os.path.join(work, "users"), "n", 0o600)
        for u in args.user:
            name, _, password = u.partition(":")
            db[name.encode()] = password.encode()
        db.close()
        with open(os.path.join(PAM_DIR, pam_service), "w") as f:
            f.write("auth required pam_userdb.so db=%s\n" % os.path.join(work, "users"))
            f.write("account required pam_permit.so\n")
        # The guest user owns the served folder, so it can upload and overwrite,
        # and must be able to reach it: vsftpd enters it after dropping root.
        os.chown(root, guest.pw_uid, guest.pw_gid)
        if not make_reachable(root, guest):
            stop_early(work, "%s cannot be reached by the user %s" % (root, guest.pw_name))
        lines += [
            "anonymous_enable=NO",
            "local_enable=YES",
            "guest_enable=YES",
            "guest_username=%s" % guest.pw_name,
            "virtual_use_local_privs=YES",
            "local_root=%s" % root,
            "chroot_local_user=YES",
            "allow_writeable_chroot=YES",
            "local_umask=022",
            "pam_service_name=%s" % pam_service,
            "nopriv_user=nobody",
            "delay_failed_login=0",
        ]
    else:
        lines += [
            "run_as_launching_user=YES",
            "anonymous_enable=YES",
            "anon_root=%s" % root,
            "no_anon_password=NO",
            "local_enable=NO",
            "anon_upload_enable=YES",
            "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES",
            # Uploaded files stay readable to the anonymous user.
            "anon_umask=022",
        ]
    if args.banner:
        lines.append("ftpd_banner=%s" % args.banner)
    if args.cert:
        force = "NO" if args.tls_optional else "YES"
        lines += [
            "ssl_enable=YES",
            "rsa_cert_file=%s" % os.path.abspath(args.cert),
            "rsa_private_key_file=%s" % os.path.abspath(args.key or args.cert),
            "allow_anon_ssl=YES",
            "force_anon_logins_ssl=%s" % force,
            "force_anon_data_ssl=%s" % force,
            "force_local_logins_ssl=%s" % force,
            "force_local_data_ssl=%s" % force,
            "ssl_tlsv1=YES",
            "ssl_sslv2=NO",
            "ssl_sslv3=NO",
        ]
    if args.fxp:
        lines += ["pasv_promiscuous=YES", "port_promiscuous=YES"]

    stopping = threading.Lock()
    proc = None

    def stop(*_):
        if not stopping.acquire(blocking=False):
            return
        if proc is not None:
            try:
                proc.kill()
            except OSError:
                pass
        # Session processes outlive the listener: end them too.
        for _round in range(20):
            pids = descendants(os.getpid())
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            deadline = time.time() + 0.2
            while time.time() < deadline:
                try:
                    if os.waitpid(-1, os.WNOHANG) == (0, 0):
                        time.sleep(0.01)
                except ChildProcessError:
                    break
        if pam_service:
            try:
                os.unlink(os.path.join(PAM_DIR, pam_service))
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    errors = os.path.join(work, "vsftpd.err")
    port = None
    for candidate in candidate_ports():
        with open(conf, "w") as f:
            f.write("\n".join(lines + ["listen_port=%d" % candidate]) + "\n")
        # vsftpd writes why it stopped ("500 OOPS: ...") to its command
        # descriptor, standard input.
        with open(errors, "w") as err:
            proc = subprocess.Popen([vsftpd, conf], stdin=err, stdout=subprocess.DEVNULL, stderr=err)
        # Ready once vsftpd itself holds the listening socket: a connection
        # alone could reach whoever else has that port.
        deadline = time.time() + 10
        while proc.poll() is None and not listens_on(proc.pid, candidate) and time.time() < deadline:
            time.sleep(0.01)
        if proc.poll() is None and listens_on(proc.pid, candidate):
            port = candidate
            break
        if proc.poll() is None:
            sys.stderr.write("vsftpd did not start listening\n")
            stop()
        with open(errors) as f:
            said = f.read()
        if "could not bind listening" not in said:
            sys.stderr.write("vsftpd exited with %s: %s\n" % (proc.returncode, said.strip()))
            stop()
        proc = None  # the port was taken: another one
    if port is None:
        sys.stderr.write("vsftpd found all of %d ports taken\n" % PORT_ATTEMPTS)
        stop()
    print("PORT %d" % port, flush=True)

    stop_when_released(args.lifetime, stop)
    # Orphaned sessions are reaped here while vsftpd runs.
    while proc.poll() is None:
        try:
            pid, _ = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == proc.pid:
            proc.returncode = 0
            break
    stop()


if __name__ == "__main__":
    main()
