#!/bin/bash
# A throw-away certificate authority and server certificates for the TLS
# tests, made with the openssl command into FOLDER:
#   ca.pem                the authority the tests trust
#   good.pem/good.key     localhost, 127.0.0.1 and ::1, valid for two days
#   other.pem/other.key   only other.invalid: a host name mismatch
#   expired.pem/.key      the good names, valid in 2020 only
#   stranger.pem/.key     the good names, from an authority nobody trusts
# Prints "READY" when done, or "UNAVAILABLE <why>".
set -u
dir=${1:?usage: make_certificates.sh FOLDER}
command -v openssl >/dev/null || { echo "UNAVAILABLE the openssl command is not installed"; exit 0; }
mkdir -p "$dir" && cd "$dir" || { echo "UNAVAILABLE cannot write $dir"; exit 0; }
fail() { echo "UNAVAILABLE openssl: $1"; exit 0; }
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
good_names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

authority() {  # name subject
  openssl req -x509 $ec -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null ||
    fail "cannot make the authority $1"
}
request() {  # name common-name
  openssl req -new $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null || fail "cannot make $1.csr"
}
sign() {  # name authority extensions
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null || fail "cannot sign $1"
}

authority ca "Ferlo Test Authority"
authority strangerca "Ferlo Unknown Authority"
request good localhost && sign good ca "$good_names"
request other other.invalid && sign other ca "subjectAltName=DNS:other.invalid"
request stranger localhost && sign stranger strangerca "$good_names"

# An expired one needs dates in the past: openssl ca takes them.
request expired localhost
: >index.txt
echo 1000 >serial
cat >ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
database = $PWD/index.txt
new_certs_dir = $PWD
serial = $PWD/serial
default_md = sha256
policy = anything
x509_extensions = names
unique_subject = no
[ anything ]
commonName = supplied
[ names ]
$good_names
CNF
openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -batch -notext -startdate 20200101000000Z \
  -enddate 20200102000000Z -in expired.csr -out expired.pem >/dev/null 2>&1 || fail "cannot sign expired"
echo READY
