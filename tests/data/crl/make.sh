#!/usr/bin/env bash
# Makes the CRL fixtures of this folder with `openssl ca -gencrl` (3.0 series) from a revocation
# database written below, then expected.txt with what `openssl crl -CAfile ca.pem -noout` says of
# each file's signature.
#
# ca.key is kept when present, so a rerun signs with the same key; the lists' thisUpdate and
# nextUpdate are the time of the run (openssl ca has no option to fix them), so a rerun rewrites
# every .der file. "./make.sh --new-key" makes a new CA key and certificate.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../fixtures.sh"
cd "$here"
if [[ ${1:-} == --new-key ]]; then
    rm -f -- ca.key ca.der
fi
fixture_work

rsa_key ca.key
if [[ ! -f ca.der ]]; then
    openssl req -new -x509 -key ca.key -days 36500 -sha256 -outform DER -out ca.der \
        -subj "/C=BR/O=Quorvex Test/CN=Quorvex Test CRL Issuer" -set_serial 1 \
        -addext "subjectKeyIdentifier=hash" -addext "authorityKeyIdentifier=keyid:always" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "basicConstraints=critical,CA:TRUE"
fi
openssl x509 -inform DER -in ca.der -out "$work/ca.pem"

# One CA configuration over one database, whose index each list rewrites; the number restarts at
# 1000 for each. crl_ext: the CRL's own extensions (which make it a version 2 list).
ca_database "$work/db" 01
ca_config "$work/ca.cnf" "$work/db" "certificate = $work/ca.pem" "private_key = $here/ca.key" \
    "default_md = sha256" "default_crl_days = 3650" "[crl_ext]" "authorityKeyIdentifier = keyid:always"

# index.txt lines: R, expiry, revocation time[,reason[,invalidity time]], serial (hex), file, DN.
revoked() {
    printf 'R\t991231235959Z\t%s\t%s\tunknown\t/CN=revoked %s\n' "$2" "$1" "$1"
}
hex() { printf '%02X' "$1"; }

gencrl() {  # file, options... (the configuration: $config, else ca.cnf)
    local out=$1
    shift
    echo 1000 >"$work/db/crlnumber"
    openssl ca -batch -config "${config:-$work/ca.cnf}" -gencrl "$@" -out "$work/out.pem" 2>"$work/ca.log" || { cat "$work/ca.log" >&2; exit 1; }
    openssl crl -in "$work/out.pem" -outform DER -out "$out"
}

# crl_v2.der: serial 00; 03 and 05 apart; runs of consecutive serials (10 to 1F, across the sign
# octet 7E to 81, across a length FE to 0101, and 1000 to 10FF); twenty 0xFF octets; two serials
# of 21 significant octets; reason codes and invalidity dates as entry extensions.
{
    revoked 00 "200101000000Z,keyTime,20191231120000Z"
    revoked 03 "200102000000Z,superseded"
    revoked 05 "200103000000Z"
    for i in $(seq 16 31); do revoked "$(hex "$i")" "200104000000Z,cessationOfOperation"; done
    for s in 7E 7F 80 81 FE FF 0100 0101; do revoked "$s" "200105000000Z,affiliationChanged"; done
    for i in $(seq 4096 4351); do revoked "$(printf '%04X' "$i")" "200106000000Z"; done
    revoked "$(printf 'FF%.0s' $(seq 20))" "200107000000Z,CAkeyTime,20200101000000Z"
    revoked "01$(printf '00%.0s' $(seq 20))" "200108000000Z,certificateHold,holdInstructionReject"
    revoked "7F$(printf 'A5%.0s' $(seq 20))" "200109000000Z,unspecified"
} >"$work/db/index.txt"
gencrl crl_v2.der -crlexts crl_ext

# crl_v1.der: no extensions anywhere, so openssl writes a version 1 list; SHA-1 signature. A
# configuration that names a CRL number file makes openssl add the cRLNumber extension (and so a
# version 2 list): this one names none.
{
    revoked 03 "200102000000Z"
    revoked 05 "200103000000Z"
    revoked 0A "200103000000Z"
} >"$work/db/index.txt"
sed '/^crlnumber *=/d' "$work/ca.cnf" >"$work/ca_v1.cnf"
config="$work/ca_v1.cnf" gencrl crl_v1.der -md sha1

# crl_empty.der: nothing revoked, so no revokedCertificates element.
: >"$work/db/index.txt"
gencrl crl_empty.der -crlexts crl_ext

# crl_bad_signature.der: crl_v2.der with the last octet of its signature changed.
python3 - <<'PY'
data = bytearray(open("crl_v2.der", "rb").read())
data[-1] ^= 0x01
open("crl_bad_signature.der", "wb").write(bytes(data))
PY

# expected.txt: file|verify|OK or failure, as openssl crl prints it ("verify OK").
for f in crl_v2.der crl_v1.der crl_empty.der crl_bad_signature.der; do
    result=$(openssl crl -inform DER -in "$f" -CAfile "$work/ca.pem" -noout 2>&1 | head -n 1 || true)
    case $result in
        "verify OK") echo "$f|verify|OK" ;;
        *) echo "$f|verify|failure" ;;
    esac
done >expected.txt
cat expected.txt
