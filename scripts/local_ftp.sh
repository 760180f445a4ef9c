# Sourced by demo.sh and bench_transfer.sh: a local FTP server on a free
# loopback port, serving a folder to one named user with upload rights.
#
#   ferlo_start_ftp ROOT USER PASSWORD WORKDIR   sets ftp_server, ftp_port, ftp_pid
#   ferlo_stop_ftp
#
# vsftpd when its peer script can serve a named user here (it needs root),
# else pyftpdlib; FERLO_FTP_SERVER=pyftpdlib asks for pyftpdlib. The server
# stops when its standard input (fd 3) closes, and by itself after 30 minutes.
ftp_pid=""
ftp_server=""
ftp_port=""

# Starts one peer script and waits for its PORT line; 1 when it said
# UNAVAILABLE or stopped without one.
ferlo_try_ftp() {
  local work=$1 _
  shift
  rm -f "$work/ftp.in" "$work/ftp.out"
  mkfifo "$work/ftp.in"
  /usr/bin/python3 "$@" <"$work/ftp.in" >"$work/ftp.out" 2>&1 &
  ftp_pid=$!
  exec 3>"$work/ftp.in"
  for _ in $(seq 1 300); do
    ftp_port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/ftp.out" | head -n1)
    [ -n "$ftp_port" ] && return 0
    grep -q '^UNAVAILABLE' "$work/ftp.out" && break
    kill -0 "$ftp_pid" 2>/dev/null || break
    sleep 0.1
  done
  ferlo_stop_ftp
  return 1
}

ferlo_start_ftp() {
  local root=$1 user=$2 password=$3 work=$4
  if [ "${FERLO_FTP_SERVER:-vsftpd}" = vsftpd ] &&
     /usr/bin/python3 tests/peers/vsftpd_server.py --help 2>/dev/null | grep -q -- "--user"; then
    ftp_server="vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null | cut -d- -f1)"
    ferlo_try_ftp "$work" tests/peers/vsftpd_server.py --root "$root" --user "$user:$password" --lifetime 1800 &&
      return 0
    echo "vsftpd cannot serve a named user here ($(sed -n 's/^UNAVAILABLE //p' "$work/ftp.out" | head -n1)):" \
      "using pyftpdlib instead."
  fi
  ftp_server="pyftpdlib $(dpkg-query -W -f='${Version}' python3-pyftpdlib 2>/dev/null | cut -d- -f1)"
  ferlo_try_ftp "$work" tests/peers/ftp_server.py --root "$root" --user "$user:$password" --lifetime 1800 && return 0
  echo "the FTP server ($ftp_server) did not start:" >&2
  cat "$work/ftp.out" >&2
  return 1
}

ferlo_stop_ftp() {
  exec 3>&-
  if [ -n "$ftp_pid" ]; then
    # It stops by itself once its input closes; a second later it is made to.
    local _
    for _ in $(seq 1 20); do kill -0 "$ftp_pid" 2>/dev/null || break; sleep 0.05; done
    kill "$ftp_pid" 2>/dev/null || true
    wait "$ftp_pid" 2>/dev/null || true
  fi
  ftp_pid=""
}
