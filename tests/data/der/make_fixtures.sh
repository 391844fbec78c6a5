#!/bin/sh
# Regenerates the certificates the DER decoding tests compare against OpenSSL's own decoding.
# Run from this folder; the tests read only the .der files.
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Version 3, RSA, with the usual extensions.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/rsa.key" -days 3650 \
  -subj "/C=BR/O=Quorvex Test/OU=Unit/CN=RSA Test Root" -outform DER -out rsa_v3.der

# Version 3, EC P-256, with a subject alternative name and a critical key usage.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ec.key" \
  -days 30 -subj "/CN=ec.example/emailAddress=ops@example.com" \
  -addext "subjectAltName=DNS:ec.example,DNS:www.ec.example" \
  -addext "keyUsage=critical,digitalSignature" -outform DER -out ec_v3.der

# Version 1 (no [0] version, no extensions), multi-valued RDN, GeneralizedTime past 2049.
openssl req -new -newkey rsa:1024 -nodes -keyout "$tmp/v1.key" -multivalue-rdn \
  -subj "/O=Quorvex/CN=Version One+serialNumber=42" -out "$tmp/v1.csr"
openssl x509 -req -in "$tmp/v1.csr" -signkey "$tmp/v1.key" -days 12000 -set_serial 0x0102 \
  -outform DER -out v1.der

# Streamed CMS SignedData: indefinite lengths throughout and the content as a segmented OCTET
# STRING (4096-octet segments), as a signer that writes while it reads produces it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/s.key" \
  -subj "/CN=Streaming Signer" -days 30 -out "$tmp/s.pem"
head -c 4000 /dev/urandom | base64 -w 0 | head -c 5000 > streamed_content.txt
openssl cms -sign -stream -nodetach -binary -in streamed_content.txt -signer "$tmp/s.pem" \
  -inkey "$tmp/s.key" -outform DER -out streamed_cms.der
