#!/usr/bin/env bash
# The local CA vouches for the local names only: certificates it signs for
# localhost, *.quellmont.test, 127.0.0.0/8 and ::1 verify, any other fails.
set -uo pipefail
gen_pki=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-pki-test.XXXXXXXX")
trap 'rm -rf "$dir"' EXIT
QM_PKI_DIR=$dir "$gen_pki" >/dev/null || { echo "gen-pki failed"; exit 1; }
cd "$dir"
failures=0
openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1 || { echo "FAIL server.pem does not verify"; failures=1; }
# issue NAME SAN EXPECTED(ok|refused)
issue() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
  if openssl verify -CAfile ca.pem "$1.pem" >/dev/null 2>&1; then got=ok; else got=refused; fi
  if [ "$got" = "$3" ]; then echo "ok   $2: $got"; else echo "FAIL $2: $got, expected $3"; failures=1; fi
}
issue sub "DNS:api.quellmont.test" ok
issue loop "IP:127.0.0.9" ok
issue other "DNS:example.com" refused
issue lookalike "DNS:quellmont.test.example.com" refused
issue lan "IP:10.0.0.1" refused
exit $failures
