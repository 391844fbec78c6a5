#!/usr/bin/env bash
# Makes the CMS messages and certificates of this folder with the openssl command (3.0 series).
# The signer keys and certificates are those of ../certs (every RSA leaf there has the subject key
# leaf.key). Signatures carry a signing time, so a rerun writes other bytes with the same meaning;
# the committed files are what the tests read.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../fixtures.sh"
certs="$here/../certs"
cd "$here"
fixture_work

# ---------------------------------------------------------------- content
# Non-ASCII on purpose: the detached check takes plain text as the UTF-8 the request carried.
printf 'Quorvex: conte\303\272do assinado para a verifica\303\247\303\243o.\n' >content.txt

# ---------------------------------------------------------------- messages
# sign OUT SIGNER-CERT [openssl cms options...]: a binary-mode SignedData of content.txt, as DER.
sign() {
    local out=$1 signer=$2
    shift 2
    openssl cms -sign -binary -in content.txt -signer "$certs/$signer" -inkey "$certs/leaf.key" \
        -outform DER -out "$out" "$@"
}

sign attached_sha1.der leaf_sha256.der -nodetach -md sha1
sign attached_sha256.der leaf_sha256.der -nodetach -md sha256
sign attached_sha384.der leaf_sha256.der -nodetach -md sha384
sign attached_sha512.der leaf_sha256.der -nodetach -md sha512
sign detached_sha256.der leaf_sha256.der -md sha256
sign keyid_sha256.der leaf_sha256.der -nodetach -md sha256 -keyid
sign nocerts_sha256.der leaf_sha256.der -nodetach -md sha256 -nocerts
# Indefinite lengths throughout and the eContent as a constructed OCTET STRING.
sign stream_sha256.der leaf_sha256.der -nodetach -md sha256 -stream
# A serial whose INTEGER needs a leading zero octet (8F01...13).
sign serial_long.der leaf_serial_long.der -nodetach -md sha256
# Signed by a leaf of an authority that no store holds.
sign untrusted.der leaf_other_ca.der -nodetach -md sha256
# Signed by the leaf of the intermediate: trusted when the intermediate is in "CA".
sign via_inter.der leaf_via_inter.der -nodetach -md sha256
# Two signers, the leaf and the intermediate with its own key; openssl orders the SignerInfos by
# their DER, so which one is signer 0 is read back from the message by the tests.
openssl cms -sign -binary -in content.txt -nodetach -md sha256 -outform DER -out two_signers.der \
    -signer "$certs/leaf_sha256.der" -inkey "$certs/leaf.key" \
    -signer "$certs/inter_ca.der" -inkey "$certs/inter_ca.key"

# The attached SHA-256 message in its text forms: PEM with the "CMS" label (openssl's own), PEM
# with the "PKCS7" label, and bare Base64 in lines.
openssl cms -cmsout -inform DER -in attached_sha256.der -outform PEM -out attached_sha256.cms.pem
{
    echo "-----BEGIN PKCS7-----"
    openssl base64 -in attached_sha256.der
    echo "-----END PKCS7-----"
} >attached_sha256.pkcs7.pem
openssl base64 -in attached_sha256.der -out attached_sha256.b64

# ---------------------------------------------------------------- certificates
# The intermediate's name and key identifier on another key (other_ca.key), self-signed: a store
# offers it as the issuer of leaf_via_inter.der, and its key does not verify that leaf.
inter_subject=$(openssl x509 -in "$certs/inter_ca.der" -inform DER -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
inter_skid=$(openssl x509 -in "$certs/inter_ca.der" -inform DER -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :')
{ cat "$work/openssl.cnf"; cat <<CNF; } >"$work/impostor.cnf"
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = $inter_skid
authorityKeyIdentifier = none
CNF
openssl req -x509 -new -key "$certs/other_ca.key" -subj "/$(echo "$inter_subject" | awk -F, '{for (i = NF; i > 0; i--) printf "%s%s", $i, (i > 1 ? "/" : "")}')" \
    -set_serial 0x71 -days 7300 -sha256 -config "$work/impostor.cnf" -extensions ext \
    -outform DER -out impostor_inter.der

# The root's name on an Ed25519 key, without key identifiers: a store offers it as a possible
# issuer of every certificate of the root, and the library cannot parse it (its key algorithm is
# not in the OID table), so the trust search must pass over it.
root_subject=$(openssl x509 -in "$certs/root_ca.der" -inform DER -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
{ cat "$work/openssl.cnf"; cat <<'CNF'; } >"$work/stray.cnf"
[ext]
basicConstraints = critical, CA:TRUE
subjectKeyIdentifier = none
authorityKeyIdentifier = none
CNF
openssl req -x509 -new -key "$certs/leaf_ed25519.key" -subj "/$(echo "$root_subject" | awk -F, '{for (i = NF; i > 0; i--) printf "%s%s", $i, (i > 1 ? "/" : "")}')" \
    -set_serial 0x72 -days 7300 -config "$work/stray.cnf" -extensions ext \
    -outform DER -out stray_root_name.der

# A self-signed signer on leaf.key whose name holds a quotation mark, a backslash and percent
# signs, and a message it signed: the identification must carry the name as it is.
openssl req -x509 -new -key "$certs/leaf.key" -subj '/CN=Quote " back \\ pct %s%n/O=Quorvex Test' \
    -set_serial 0x73 -days 7300 -sha256 -config "$work/openssl.cnf" -outform DER -out quote_signer.der
openssl cms -sign -binary -in content.txt -nodetach -md sha256 -signer quote_signer.der \
    -inkey "$certs/leaf.key" -outform DER -out quoted_issuer.der

echo "made: $(ls -- *.der *.pem *.b64 content.txt | tr '\n' ' ')"
