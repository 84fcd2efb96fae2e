#!/usr/bin/env bash
# Regenerates the test-only CA, keys and server certificates of this folder (run once, commit).
# Every certificate runs from 2020 for 100 years, except expired.crt, which ended in 2001.
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ca/new"

cat >"$work/ca.cnf" <<CONFIG
[ca]
default_ca = test
[test]
dir = $work/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
organizationName = optional
commonName = supplied
CONFIG

# issue <name> <key> <extensions> <subject> <openssl ca options...>
issue() {
  local name=$1 key=$2 extensions=$3 subject=$4
  shift 4
  : >"$work/ca/index.txt"
  openssl req -new -key "$key" -subj "$subject" -out "$work/$name.csr"
  printf '%b\n' "$extensions" >"$work/$name.ext"
  openssl ca -batch -notext -config "$work/ca.cnf" -extfile "$work/$name.ext" -in "$work/$name.csr" \
    -out "$name.crt" "$@" 2>/dev/null
}

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key

valid=(-startdate 20200101000000Z -enddate 21200101000000Z)
signed=(-cert ca.crt -keyfile ca.key)
ca_ext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash'
leaf_ext='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth'

issue ca ca.key "$ca_ext" "/O=kestrova tests/CN=kestrova test CA" -selfsign -keyfile ca.key "${valid[@]}"
issue server server.key "$leaf_ext\nsubjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost" \
  "/O=kestrova tests/CN=127.0.0.1" "${signed[@]}" "${valid[@]}"
issue wrong_host server.key "$leaf_ext\nsubjectAltName=DNS:wrong.host.invalid" \
  "/O=kestrova tests/CN=wrong.host.invalid" "${signed[@]}" "${valid[@]}"
issue expired server.key "$leaf_ext\nsubjectAltName=IP:127.0.0.1,DNS:localhost" \
  "/O=kestrova tests/CN=127.0.0.1" "${signed[@]}" -startdate 20000101000000Z -enddate 20010101000000Z
issue self_signed server.key "$leaf_ext\nsubjectAltName=IP:127.0.0.1,DNS:localhost" \
  "/O=kestrova tests/CN=127.0.0.1" -selfsign -keyfile server.key "${valid[@]}"
issue no_san server.key "$leaf_ext" "/O=kestrova tests/CN=127.0.0.1" "${signed[@]}" "${valid[@]}"
