#!/usr/bin/env bash
# Makes the fixtures of the SignedData encoder and national-PKI identifier tests with the openssl
# command (3.0 series). Run from anywhere; it writes into this folder.
#
#   root_ca.pem              ../certs/root_ca.der as PEM, the trust anchor for "openssl cms -verify
#                            -CAfile".
#   leaf_sha256_long.der     ../certs/leaf_sha256.der with its outer length written in the long
#                            form 83 00 HH LL (BER) instead of 82 HH LL; contents unchanged.
#   civreg_NAME.der          a self-signed certificate (key ../certs/leaf.key) whose
#                            subjectAltName openssl made from the section [NAME] below.
#   civreg_NAME.san.der      that subjectAltName's GeneralNames, cut out of the certificate by
#                            "openssl asn1parse -strparse".
#   civreg_structured.der    beside an identifier, otherNames of other type-ids whose values are no
#                            string: a permanentIdentifier (RFC 4043, a SEQUENCE), an INTEGER.
#   civreg_expected.txt      NAME|slot|hex lines: what each of the eight identifier slots holds
#                            (hex of the value octets, or "-" for none), taken from the values
#                            given to openssl below; NAME|status|fail for a value openssl wrote
#                            that the parser refuses.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../fixtures.sh"
certs="$here/../certs"
cd "$here"
fixture_work

openssl x509 -inform DER -in "$certs/root_ca.der" -out root_ca.pem

{
    head -c 2 "$certs/leaf_sha256.der" | head -c 1
    printf '\x83\x00'
    tail -c +3 "$certs/leaf_sha256.der"
} >leaf_sha256_long.der
[[ $(head -c 2 "$certs/leaf_sha256.der" | od -An -tx1 | tr -d ' ') == 3082 ]]

# Binary values: a quote, a backslash, a line feed, NUL, DEL and octets above 0x7F, which a
# JSON writer must escape or refuse whatever the bytes.
bin_subject=00225C0A7FFF80C3A93132
bin_sponsor=0102030405060708090A0B0C0D0E0F10

cat >"$work/san.cnf" <<CNF
[person]
subjectAltName = @person_san
[person_san]
email.1 = maria@example.com.br
otherName.1 = 2.16.76.1.3.1;PRINTABLESTRING:12345
otherName.2 = 2.16.76.1.3.6;PRINTABLESTRING:123456789012
otherName.3 = 2.16.76.1.3.5;FORMAT:HEX,OCTETSTRING:$bin_sponsor
DNS.1 = maria.example.com.br

[company]
subjectAltName = @company_san
[company_san]
otherName.1 = 2.16.76.1.3.4;OCTETSTRING:010119751112223334500000000000000000098765432SSP-RJ
otherName.2 = 2.16.76.1.3.2;PRINTABLESTRING:MARIA DA SILVA
otherName.3 = 2.16.76.1.3.3;PRINTABLESTRING:11222333000181
otherName.4 = 2.16.76.1.3.7;OCTETSTRING:000000000000
otherName.5 = 2.16.76.1.3.4;FORMAT:HEX,OCTETSTRING:$bin_sponsor

[binary]
subjectAltName = @binary_san
[binary_san]
otherName.1 = 2.16.76.1.3.1;FORMAT:HEX,OCTETSTRING:$bin_subject
otherName.2 = 2.16.76.1.3.3;OCTETSTRING:
otherName.3 = 2.16.76.1.3.8;OCTETSTRING:last slot

[others]
subjectAltName = @others_san
[others_san]
otherName.1 = 2.16.76.1.3.3;UTF8String:Conceição Ltda
otherName.2 = 1.2.3.4.5.6;OCTETSTRING:outside the arc
otherName.3 = 2.16.76.1.3;OCTETSTRING:five arcs
otherName.4 = 2.16.76.1.3.1.1;OCTETSTRING:seven arcs
otherName.5 = 2.16.76.1.3.9;OCTETSTRING:ninth
otherName.6 = 2.16.76.1.3.2;IA5STRING:ia5 not collected
email.1 = nobody@example.com

[structured]
subjectAltName = @structured_san
[structured_san]
otherName.1 = 1.3.6.1.5.5.7.8.4;SEQUENCE:permanent_id
otherName.2 = 2.16.76.1.3.1;PRINTABLESTRING:12345
otherName.3 = 1.3.6.1.4.1.311.20.2.3;UTF8:maria@example.com.br
otherName.4 = 1.2.3.4.5.6;INTEGER:5
[permanent_id]
identifierValue = UTF8String:12345678900
assigner = OID:2.16.76.1.3.1

[plain]
subjectAltName = email:a@example.com, DNS:a.example.com

[integer]
subjectAltName = @integer_san
[integer_san]
otherName.1 = 2.16.76.1.3.1;INTEGER:5
CNF

make_cert() {
    openssl req -x509 -new -key "$certs/leaf.key" -sha256 -days 3650 -set_serial 7 \
        -subj "/C=BR/O=Quorvex Test/CN=civreg $1" -extensions "$1" -config "$work/san.cnf" \
        -outform DER -out "civreg_$1.der"
    # The extnValue OCTET STRING follows the subjectAltName OBJECT IDENTIFIER.
    local offset
    offset=$(openssl asn1parse -inform DER -in "civreg_$1.der" |
        awk '/X509v3 Subject Alternative Name/ { found = 1; next } found { sub(":.*", "", $1); print $1; exit }')
    openssl asn1parse -inform DER -in "civreg_$1.der" -strparse "$offset" -noout \
        -out "civreg_$1.san.der"
}

hex_of() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n' | tr a-f A-F; }

for name in person company binary others structured plain integer; do make_cert "$name"; done

{
    slots() {
        local name=$1
        shift
        local k=1
        for value in "$@"; do
            echo "$name|$k|$value"
            k=$((k + 1))
        done
    }
    slots person "$(hex_of 12345)" - - - "$bin_sponsor" "$(hex_of 123456789012)" - -
    slots company - "$(hex_of 'MARIA DA SILVA')" "$(hex_of 11222333000181)" "$bin_sponsor" - - \
        "$(hex_of 000000000000)" -
    slots binary "$bin_subject" - "" - - - - "$(hex_of 'last slot')"
    slots others - - - - - - - -
    slots structured "$(hex_of 12345)" - - - - - - -
    slots plain - - - - - - - -
    echo "integer|status|fail"
} >civreg_expected.txt
