#!/bin/sh
# Makes the certificates the TLS tests use, in the folder given (made fresh
# at test time, never kept): two CAs, and leaves of the first one.
#   ca.crt, other-ca.crt          the trusted CA and an unrelated one
#   server.crt/key                127.0.0.1, ::1 and localhost
#   client.crt/key                a client of ca
#   other-client.crt/key          a client of other-ca
#   expired-server.crt/key        as server, valid in January 2020 only
#   expired-client.crt/key        as client, valid in January 2020 only
#   elsewhere.crt/key             a server certificate for elsewhere.test only
#   alice.crt/key                 a client of ca whose subject holds a comma,
#                                 a plus sign and UTF-8 (for subject matching)
# Keys are P-256 and owner-only (0600).
set -eu
cd "$1"
umask 077
cat > openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
[elsewhere_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.test
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
: > index.txt
echo 01 > serial
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -x509 -config openssl.cnf -extensions ca_ext -key "$1.key" -subj "/CN=$1" \
    -days 30 -out "$1.crt"
}
# leaf NAME CA EXTENSIONS [SUBJECT]
leaf() {
  key "$1"
  openssl req -new -config openssl.cnf -utf8 -key "$1.key" -subj "${4:-/CN=$1}" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 30 \
    -extfile openssl.cnf -extensions "$3" -out "$1.crt" 2>/dev/null
}
# expired NAME EXTENSIONS: signed by ca for a month long past
expired() {
  key "$1"
  openssl req -new -config openssl.cnf -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  openssl ca -batch -config openssl.cnf -cert ca.crt -keyfile ca.key -notext \
    -startdate 20200101000000Z -enddate 20200201000000Z -extensions "$2" \
    -in "$1.csr" -out "$1.crt" 2>/dev/null
}
ca ca
ca other-ca
leaf server ca server_ext
leaf client ca client_ext
leaf other-client other-ca client_ext
leaf elsewhere ca elsewhere_ext
leaf alice ca client_ext "/O=Example/OU=Ops+L=Zürich/CN=alice,O=Example"
expired expired-server server_ext
expired expired-client client_ext
