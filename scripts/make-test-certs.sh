#!/usr/bin/env bash
# make-test-certs.sh DIR: makes, with the openssl command, the certificates
# the HTTPS tests and benchmarks use (EC P-256 keys, quick to make):
#   ca.pem ca.key            a test CA
#   other-ca.pem             a second CA that signed none of these
#   server.pem server.key    by the CA, for localhost, 127.0.0.1 and ::1
#   expired.pem expired.key  by the CA, the same names, expired a day ago
#   other-name.pem/.key      by the CA, for other.example only
#   self-signed.pem/.key     its own issuer, for localhost and 127.0.0.1
#   cn-only.pem/.key         by the CA, CN=localhost and no subjectAltName
# Prints nothing unless something fails.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() {
  local out
  out=$("$@" 2>&1) || { echo "$out" >&2; return 1; }
}
key() { quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() {  # name
  key "$1.key"
  quiet openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=ic test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {  # name days subjectAltName ("": none) [common name]
  key "$1.key"
  quiet openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=${4:-ic test $1}"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' >"$1.ext"
  [ -z "$3" ] || printf 'subjectAltName=%s\n' "$3" >>"$1.ext"
  # -days -1: valid from now until a day ago, that is, expired.
  quiet openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAserial ca.srl -CAcreateserial \
    -days "$2" -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}
ca ca
ca other-ca
rm -f other-ca.key
leaf server 30 "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf expired -1 "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf other-name 30 "DNS:other.example"
leaf cn-only 30 "" localhost
# The way a server's own certificate is commonly made.
key self-signed.key
quiet openssl req -x509 -new -key self-signed.key -out self-signed.pem -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1
rm -f ca.srl
