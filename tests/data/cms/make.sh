#!/usr/bin/env bash
# Makes the CMS SignedData test messages of this folder with the openssl command (3.0 series),
# signing with the test keys and certificates of ../certs. Run it from anywhere; it writes into
# this folder. Each run writes new messages: openssl adds a signingTime attribute of its own, so
# the bytes change while the structure stays; the tests read the structure only.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../fixtures.sh"
certs="$here/../certs"
cd "$here"
fixture_work

pem() { openssl x509 -inform DER -in "$certs/$1.der" -out "$work/$1.pem"; }
pem leaf_sha256
pem inter_ca
pem root_ca
pem leaf_via_inter
cat "$work/root_ca.pem" "$work/inter_ca.pem" >"$work/cas.pem"

# The content: 10000 octets of text, so that -stream writes it in several segments.
: >content.txt
for i in $(seq 1 250); do printf 'line %03d of the signed content.....\n' "$i" >>content.txt; done
truncate -s 10000 content.txt
: >"$work/empty"

leaf=(-signer "$work/leaf_sha256.pem" -inkey "$certs/leaf.key")
sign() { openssl cms -sign -binary -outform DER "$@"; }

for md in sha1 sha256 sha384 sha512; do
    sign -nodetach -md "$md" "${leaf[@]}" -in content.txt -out "attached_$md.der"
done
sign -md sha256 "${leaf[@]}" -in content.txt -out detached_sha256.der
sign -nodetach -md sha256 -keyid "${leaf[@]}" -in content.txt -out keyid_sha256.der
# A key identifier whose certificate is not in the message: only the CAs' certificates are.
sign -nodetach -md sha256 -keyid -nocerts -certfile "$work/cas.pem" "${leaf[@]}" \
    -in content.txt -out keyid_othercerts.der
sign -nodetach -md sha256 -nocerts "${leaf[@]}" -in content.txt -out nocerts_sha256.der
# Indefinite lengths and an eContent in segments.
sign -nodetach -stream -md sha256 "${leaf[@]}" -in content.txt -out stream_sha256.der
sign -nodetach -md sha256 "${leaf[@]}" -in "$work/empty" -out attached_empty.der
# Two signers, SHA-256 both. (A SHA-1 third one cannot be added by re-signing: openssl copies the
# messageDigest from a signer of the same digest; the tests splice in attached_sha1's SignerInfo.)
sign -nodetach -md sha256 "${leaf[@]}" -signer "$work/inter_ca.pem" -inkey "$certs/inter_ca.key" \
    -in content.txt -out two_signers.der
# Signed by the intermediate's leaf, with the intermediate beside it (chain root, inter, leaf).
sign -nodetach -md sha256 -signer "$work/leaf_via_inter.pem" -inkey "$certs/leaf.key" \
    -certfile "$work/inter_ca.pem" -in content.txt -out chain_sha256.der

# The same attached message as PEM under both labels, and as bare Base64.
openssl cms -cmsout -inform DER -in attached_sha256.der -outform PEM -out attached_sha256.pem
sed 's/-----\(BEGIN\|END\) CMS-----/-----\1 PKCS7-----/' attached_sha256.pem >attached_sha256.p7.pem
grep -v -- '-----' attached_sha256.pem >attached_sha256.b64

# Other content types: data, and envelopedData.
openssl cms -data_create -binary -in content.txt -outform DER -out data.der
openssl cms -encrypt -binary -aes-128-cbc -in content.txt -outform DER -out enveloped.der \
    "$work/leaf_sha256.pem"

# Fuzzing seeds: the same shapes over a short content, so that mutations land in the structure.
corpus="$here/../../fuzz/corpus/cms"
mkdir -p "$corpus"
printf 'quorvex' >"$work/short"
short=(-nodetach -md sha256 "${leaf[@]}" -in "$work/short")
sign "${short[@]}" -out "$corpus/attached.der"
sign "${short[@]}" -stream -out "$corpus/stream.der"
sign "${short[@]}" -keyid -out "$corpus/keyid.der"
sign "${short[@]}" -nocerts -out "$corpus/nocerts.der"
sign "${short[@]}" -signer "$work/inter_ca.pem" -inkey "$certs/inter_ca.key" -out "$corpus/two_signers.der"
sign -md sha1 "${leaf[@]}" -in "$work/short" -out "$corpus/detached_sha1.der"

# Each message must verify with openssl itself (chains are not the point here).
for f in attached_sha1 attached_sha256 attached_sha384 attached_sha512 keyid_sha256 \
         stream_sha256 attached_empty two_signers chain_sha256; do
    openssl cms -verify -binary -inform DER -in "$f.der" -noverify -out /dev/null 2>/dev/null ||
        { echo "$f.der does not verify" >&2; exit 1; }
done
openssl cms -verify -binary -inform DER -in detached_sha256.der -content content.txt -noverify \
    -out /dev/null 2>/dev/null || { echo "detached_sha256.der does not verify" >&2; exit 1; }
for f in keyid_othercerts nocerts_sha256; do
    openssl cms -verify -binary -inform DER -in "$f.der" -noverify -certfile "$work/leaf_sha256.pem" \
        -out /dev/null 2>/dev/null || { echo "$f.der does not verify" >&2; exit 1; }
done
echo "CMS test messages written to $here"
