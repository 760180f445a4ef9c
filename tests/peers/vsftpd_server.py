#!/usr/bin/python3
"""vsftpd on loopback for the tests.

Picks a free port, writes a configuration into a temporary folder, starts
/usr/sbin/vsftpd in the foreground and prints "PORT <n>" once it accepts
connections. Stops vsftpd, with every session process it started, when its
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
  Without root, vsftpd, pam_userdb or Berkeley DB support it prints
  "UNAVAILABLE <reason>" instead of the PORT line and exits with status 3.
"""
import argparse
import ctypes
import glob
import os
import pwd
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

VSFTPD = "/usr/sbin/vsftpd"
PAM_DIR = "/etc/pam.d"
PAM_PREFIX = "ferlo-vsftpd-"
PR_SET_CHILD_SUBREAPER = 36


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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
    args = ap.parse_args()

    root = os.path.abspath(args.root)
    named = bool(args.user)
    pam_service = None
    if named:
        if os.geteuid() != 0:
            unavailable("named log-ins need vsftpd started as root")
        if not os.access(VSFTPD, os.X_OK):
            unavailable("%s is missing" % VSFTPD)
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
    port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    lines = [
        "listen=YES",
        "listen_ipv6=NO",
        "listen_address=127.0.0.1",
        "listen_port=%d" % port,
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
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")

    proc = subprocess.Popen([VSFTPD, conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=sys.stderr)
    stopping = threading.Lock()

    def stop(*_):
        if not stopping.acquire(blocking=False):
            return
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
    deadline = time.time() + 10
    while True:
        if proc.poll() is not None:
            sys.stderr.write("vsftpd exited with %s\n" % proc.returncode)
            stop()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            break
        except OSError:
            if time.time() > deadline:
                sys.stderr.write("vsftpd did not start listening\n")
                stop()
            time.sleep(0.05)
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
