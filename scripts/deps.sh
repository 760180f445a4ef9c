# Sourced by the scripts: makes sure the Debian packages the build and the test
# peers need are installed (apt-get when root; otherwise names what is missing).
ferlo_packages="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pyftpdlib vsftpd nginx-light python3-olefile libgsf-bin ncompress lftp curl binutils locales
  libssl-dev openssl python3-openssl qt6-base-dev xvfb xauth lld"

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

# Makes sure a locale such as de_DE.UTF-8 exists (generated when root).
ferlo_ensure_locale() {
  local name=$1 want
  want=$(echo "$name" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')
  locale -a 2>/dev/null | tr 'A-Z' 'a-z' | grep -qx "$want" && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Generating the locale $name"
    grep -q "^${name} " /etc/locale.gen 2>/dev/null ||
      sed -i "s/^# *${name} /${name} /" /etc/locale.gen 2>/dev/null || true
    grep -q "^${name} " /etc/locale.gen 2>/dev/null || echo "${name} UTF-8" >>/etc/locale.gen
    locale-gen >/dev/null 2>&1 || { echo "locale-gen could not make $name" >&2; return 1; }
  else
    echo "The locale $name is missing." >&2
    echo "Make it with: sudo sed -i 's/^# *${name} /${name} /' /etc/locale.gen && sudo locale-gen" >&2
    return 1
  fi
}
