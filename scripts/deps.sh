# Sourced by the scripts: makes sure the Debian packages the build and the test
# peers need are installed (apt-get when root; otherwise names what is missing).
ferlo_packages="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pyftpdlib vsftpd nginx-light python3-olefile libgsf-bin ncompress lftp curl binutils"

ferlo_ensure_packages() {
  local missing=""
  for p in $ferlo_packages "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
      echo "apt-get could not install:$missing" >&2; return 1; }
  else
    echo "Missing Debian packages:$missing" >&2
    echo "Install them with: sudo apt-get install$missing" >&2
    return 1
  fi
}
