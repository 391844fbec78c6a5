#!/usr/bin/env bash
# Makes the signing component's test certificates and keys with the openssl command, into the
# folder given as the only argument (made when missing). The tests copy what each case needs into
# a temporary "MY" store under the names the store expects (B.pem with B.key, B.capi.key or
# B.capi-signature.key).
#
#   ca.pem ca.key          the test authority (the chain for openssl cms -verify -CAfile)
#   alice.pem              RSA, UTF-8 subject with "ç" and "ã", serial 01 02 03, the national-PKI
#                          otherNames 2.16.76.1.3.1 (PrintableString), .3.3 (PrintableString) and
#                          .3.4 (an OCTET STRING of awkward bytes), and an e-mail address
#   rsa1.key rsa1.der      alice's key as PKCS #8 PEM and as PKCS #1 DER
#   bob.pem                RSA (rsa2), subject "CN=100%s Bob", serial 00 FF 0A, no alternative name
#   rsa2.key rsa2.pk1.pem  bob's key as PKCS #8 PEM and as PKCS #1 PEM
#   carol.pem              RSA (rsa2), negative serial FF 0A, otherNames .3.1 and .3.3 only
#   expired.pem            RSA (rsa1), valid in 2020 only
#   badsan.pem             RSA (rsa1), a subject alternative name whose otherName has no value
#   binsan.pem             RSA (rsa1), otherName .3.1 an OCTET STRING of every byte 01 to FF
#   frank.pem              RSA (rsa1), otherName .3.1 after a permanentIdentifier (a SEQUENCE)
#   dave.pem               RSA (rsa2), for the encrypted key
#   erin.pem               RSA (rsa1), to be stored with the key of another certificate (rsa2)
#   empty.pem              RSA (rsa1), an empty subject (the name text cannot be made)
#   ec.pem ec.key          EC P-256
#   rsa2.enc.key           rsa2 encrypted (PKCS #8, passphrase "secret")
set -euo pipefail
out=${1:?usage: make_fixtures.sh FOLDER}
source "$(dirname "${BASH_SOURCE[0]}")/../fixtures.sh"
mkdir -p "$out"
cd "$out"
export LC_ALL=C
fixture_work

ssl() { openssl "$@" 2>ssl.err || { cat ssl.err >&2; return 1; }; }

for key in ca rsa1 rsa2; do rsa_key $key.key; done
ec_key ec.key
ssl pkey -in rsa1.key -outform DER -traditional -out rsa1.der
ssl pkey -in rsa2.key -traditional -out rsa2.pk1.pem
ssl pkcs8 -topk8 -in rsa2.key -passout pass:secret -v2 aes-256-cbc -out rsa2.enc.key

cat >ext.cnf <<'EOF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash

[leaf]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[alice]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
subjectAltName = @alice_names

[alice_names]
email.1 = alice@example.com
otherName.1 = 2.16.76.1.3.1;PRINTABLESTRING:01021980123456789010000000000000000SSPSP
otherName.2 = 2.16.76.1.3.3;PRINTABLESTRING:12345678000199
otherName.3 = 2.16.76.1.3.4;FORMAT:HEX,OCTETSTRING:225C010AFFC3A97F41

[carol]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = @carol_names

[carol_names]
otherName.1 = 2.16.76.1.3.1;PRINTABLESTRING:31121970
otherName.2 = 2.16.76.1.3.3;PRINTABLESTRING:98765432000155

[badsan]
basicConstraints = CA:FALSE
# GeneralNames holding one otherName 2.16.76.1.3.1 without its [0] value.
2.5.29.17 = DER:300AA00806066054010301010000

[frank]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = @frank_names

[frank_names]
otherName.1 = 1.3.6.1.5.5.7.8.4;SEQUENCE:frank_permanent_id
otherName.2 = 2.16.76.1.3.1;PRINTABLESTRING:15041985

[frank_permanent_id]
identifierValue = UTF8String:15041985
assigner = OID:2.16.76.1.3.1

[binsan]
basicConstraints = CA:FALSE
subjectAltName = @binsan_names

[binsan_names]
otherName.1 = 2.16.76.1.3.1;FORMAT:HEX,OCTETSTRING:@HEX@
EOF
hex=$(for i in $(seq 1 255); do printf '%02X' "$i"; done)
sed -i "s/@HEX@/$hex/" ext.cnf

ssl req -new -x509 -key ca.key -subj "/C=BR/O=Quorvex Teste/CN=Quorvex Test CA" -days 36500 \
    -set_serial 1 -config /dev/null -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem

# leaf NAME KEY SUBJECT SERIAL SECTION
leaf() {
  ssl req -new -key "$2" -subj "$3" -utf8 -config /dev/null -out "$1.csr"
  ssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 36500 \
      -extfile ext.cnf -extensions "$5" -out "$1.pem"
  rm -f "$1.csr"
}
leaf alice rsa1.key "/C=BR/O=Quorvex Teste/CN=Alice Conceição Irmã" 0x010203 alice
leaf bob rsa2.key "/C=BR/O=Quorvex Teste/CN=100%s Bob" 0xFF0A leaf
leaf carol rsa2.key "/C=BR/O=Quorvex Teste/OU=Assinatura, Digital/CN=Carol" -246 carol
leaf badsan rsa1.key "/C=BR/O=Quorvex Teste/CN=Bad SAN" 7 badsan
leaf binsan rsa1.key "/C=BR/O=Quorvex Teste/CN=Binary SAN" 8 binsan
leaf frank rsa1.key "/C=BR/O=Quorvex Teste/CN=Frank" 15 frank
leaf ec ec.key "/C=BR/O=Quorvex Teste/CN=EC Signer" 9 leaf
leaf dave rsa2.key "/C=BR/O=Quorvex Teste/CN=Dave" 12 leaf
leaf erin rsa1.key "/C=BR/O=Quorvex Teste/CN=Erin" 13 leaf
leaf empty rsa1.key "/" 14 leaf

# A certificate valid in 2020 only: openssl ca takes explicit dates.
ca_database "$work/db" 0A
ca_config "$work/ca.cnf" "$work/db" "certificate = ca.pem" "private_key = ca.key" "default_md = sha256" \
    "policy = any" "copy_extensions = none" "[any]" "commonName = supplied" \
    "[leaf]" "basicConstraints = CA:FALSE" "keyUsage = critical,digitalSignature"
ssl req -new -key rsa1.key -subj "/CN=Expired Signer" -config /dev/null -out "$work/expired.csr"
ssl ca -batch -config "$work/ca.cnf" -extensions leaf -startdate 20200101000000Z -enddate 20201231235959Z \
    -in "$work/expired.csr" -out "$work/expired.full.pem" -notext
ssl x509 -in "$work/expired.full.pem" -out expired.pem
rm -f ext.cnf ssl.err
