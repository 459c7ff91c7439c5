#!/usr/bin/env bash
# Makes the throw-away keys of a test or demo build in DIR (once):
#   ca.pem, ca.key            a CA trusted by that build only
#   server.pem, server.key    a certificate for 127.0.0.1 and localhost
#   test-only-signing.pem     an Ed25519 manifest-signing key, never for release
#   signing.pub               its public key as the launcher takes it (Base64)
set -euo pipefail
dir=${1:?usage: make-test-pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -s signing.pub ] && exit 0
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=TARVO test CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
openssl genpkey -algorithm ed25519 -out test-only-signing.pem 2>/dev/null
chmod 600 test-only-signing.pem ca.key server.key
openssl pkey -in test-only-signing.pem -pubout -outform DER | tail -c 32 | base64 > signing.pub.tmp
mv signing.pub.tmp signing.pub
