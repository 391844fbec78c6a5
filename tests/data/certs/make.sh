#!/usr/bin/env bash
# Makes the X.509 test certificates of this folder with the openssl command
# (3.0 series), then the rewritten and malformed variants (der_tool.py), then
# expected.txt from what openssl itself prints about each certificate.
#
# The keys (*.key) are kept when present, so a rerun rewrites the same
# certificates: serials and dates are fixed below, and RSA PKCS #1 v1.5 and
# Ed25519 signatures are deterministic. "./make.sh --new-keys" makes new keys
# (and so new certificates and a new expected.txt).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../fixtures.sh"
cd "$here"
if [[ ${1:-} == --new-keys ]]; then
    rm -f -- ./*.key ec_selfsigned.der leaf_pss.der
fi
fixture_work

# ---------------------------------------------------------------- keys
for stem in root_ca inter_ca other_ca leaf; do rsa_key $stem.key; done
ec_key leaf_ec.key
[[ -f leaf_ed25519.key ]] || openssl genpkey -quiet -algorithm ED25519 -out leaf_ed25519.key

# ---------------------------------------------------------------- extensions
cat >"$work/ext.cnf" <<'CNF'
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[inter_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
subjectAltName = DNS:leaf.example.com.br

# No authority key identifier, so that a verifier picks the issuer by name
# alone and then finds that the signature is not root_ca's.
[forged_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = none

[all_ext]
authorityKeyIdentifier = keyid:always, issuer:always
subjectKeyIdentifier = hash
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
subjectAltName = @all_san
issuerAltName = @all_ian
basicConstraints = critical, CA:FALSE
extendedKeyUsage = clientAuth, emailProtection

[all_san]
email.1 = jose.conceicao@example.com.br
DNS.1 = leaf.example.com.br
otherName.1 = 2.16.76.1.3.1;OCTETSTRING:150619801234567890900000000000000000012345678SSP-SP
otherName.2 = 2.16.76.1.3.6;PRINTABLESTRING:123456789012

[all_ian]
email.1 = ca@example.com.br
URI.1 = http://ca.example.com.br/root.crt
IP.1 = 192.0.2.1
IP.2 = 2001:db8::1
RID.1 = 1.3.6.1.4.1.99999.1
dirName.1 = ian_dn

[ian_dn]
C = BR
O = Quorvex Test
CN = Issuer Alt Dir

[othername_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
subjectAltName = @on_san

[on_san]
otherName.1 = 2.16.76.1.3.1;OCTETSTRING:010119751112223334500000000000000000098765432SSP-RJ
otherName.2 = 2.16.76.1.3.2;PRINTABLESTRING:MARIA DA SILVA
otherName.3 = 2.16.76.1.3.3;OCTETSTRING:11222333000181
otherName.4 = 2.16.76.1.3.4;OCTETSTRING:020219701112223334500000000000000000011122233SSP-MG
otherName.5 = 2.16.76.1.3.5;OCTETSTRING:1234567801230SAO PAULO            SP
otherName.6 = 2.16.76.1.3.6;OCTETSTRING:123456789012
otherName.7 = 2.16.76.1.3.7;OCTETSTRING:123456789012
otherName.8 = 2.16.76.1.3.8;UTF8String:Conceição Ltda
otherName.9 = 1.3.6.1.4.1.99999.7;OCTETSTRING:ignored
otherName.10 = 2.16.76.1.3.1;OCTETSTRING:311219991112223334500000000000000000000000001SSP-SP
CNF

# ---------------------------------------------------------------- issuing
# issue OUT SUBJECT_KEY CA SERIAL DIGEST START END SUBJECT EXT_SECTION [MASK] [-- extra ca options]
# CA is "self" for a self-signed certificate, else the stem of a CA made
# before (its .der and .key), or "impostor" (root_ca's name, other_ca's key).
declare -A ca_key=([root_ca]=root_ca.key [inter_ca]=inter_ca.key [other_ca]=other_ca.key [impostor]=other_ca.key)
issue() {
    local out=$1 subject_key=$2 ca=$3 serial=$4 md=$5 start=$6 end=$7 subj=$8 ext=$9
    local mask=${10:-utf8only}
    shift 10 || shift $#
    [[ ${1:-} == -- ]] && shift
    ca_database "$work/db" "$serial"
    ca_config "$work/ca.cnf" "$work/db" "policy = policy_any" "email_in_dn = yes" "string_mask = $mask" \
        "default_days = 1" "[policy_any]" "commonName = optional"
    openssl req -new -key "$subject_key" -subj /CN=placeholder -out "$work/req.pem"
    local signer=()
    if [[ $ca == self ]]; then
        signer=(-selfsign -keyfile "$subject_key")
    else
        signer=(-cert "$work/$ca.pem" -keyfile "${ca_key[$ca]}")
    fi
    local extopt=()
    [[ $ext != none ]] && extopt=(-extfile "$work/ext.cnf" -extensions "$ext")
    openssl ca -batch -notext -config "$work/ca.cnf" -in "$work/req.pem" -out "$work/out.pem" \
        "${signer[@]}" -md "$md" -startdate "$start" -enddate "$end" \
        -subj "$subj" -utf8 -preserveDN "${extopt[@]}" "$@" 2>"$work/ca.err" || { cat "$work/ca.err" >&2; return 1; }
    openssl x509 -in "$work/out.pem" -outform DER -out "$out.der"
    cp "$work/out.pem" "$work/$out.pem"
}

root_dn="/C=BR/O=Quorvex Test/CN=Quorvex Test Root CA"
leaf_start=20250101000000Z
leaf_end=20350101000000Z

# The CAs.
issue root_ca root_ca.key self 01 sha256 20200101000000Z 20491231235959Z "$root_dn" ca_ext
issue inter_ca inter_ca.key root_ca 02 sha256 20200101000000Z 20451231235959Z \
    "/C=BR/O=Quorvex Test/CN=Quorvex Test Intermediate CA" inter_ext
issue other_ca other_ca.key self 01 sha256 20200101000000Z 20491231235959Z \
    "/C=US/O=Unrelated Test/CN=Unrelated Test CA" ca_ext
# A CA certificate with root_ca's name over other_ca's key; only used to sign
# leaf_forged_issuer, never written to the folder.
issue impostor other_ca.key self 01 sha256 20200101000000Z 20491231235959Z "$root_dn" ca_ext
rm -f impostor.der

# One leaf per signature digest.
serial=10
for md in md5 sha1 sha224 sha256 sha384 sha512; do
    issue "leaf_$md" leaf.key root_ca "$serial" "$md" $leaf_start $leaf_end \
        "/C=BR/O=Quorvex Test/OU=Digests/CN=Leaf signed with $md" leaf_ext
    serial=$((serial + 1))
done

# Names, versions and times.
issue leaf_v1 leaf.key root_ca 20 sha256 $leaf_start $leaf_end "/C=BR/O=Quorvex Test/CN=Version one leaf" none
issue leaf_bmp leaf.key root_ca 21 sha256 $leaf_start $leaf_end \
    "/C=BR/O=BMP Latin Org/CN=Ünïcode Ω Test" leaf_ext MASK:0x800
issue leaf_utf8 leaf.key root_ca 22 sha256 $leaf_start $leaf_end \
    "/C=BR/ST=São Paulo/L=São Paulo/O=Conceição Ltda/CN=José Conceição" leaf_ext
issue leaf_multirdn leaf.key root_ca 23 sha256 $leaf_start $leaf_end \
    "/C=BR/O=Quorvex Test/CN=a+OU=b+serialNumber=12345678909" leaf_ext
issue leaf_1990s leaf.key root_ca 24 sha256 950101000000Z 991231235959Z \
    "/C=BR/O=Quorvex Test/CN=Nineties leaf" leaf_ext
issue leaf_9999 leaf.key root_ca 25 sha256 $leaf_start 99991231235959Z \
    "/C=BR/O=Quorvex Test/CN=No well-defined expiration" leaf_ext
issue leaf_teletex leaf.key root_ca 26 sha256 $leaf_start $leaf_end \
    "/C=BR/O=Teletex Org/CN=São Paulo" leaf_ext MASK:0x4
issue leaf_name_spaces leaf.key root_ca 28 sha256 $leaf_start $leaf_end \
    "/C=BR/O=  Quorvex   TEST  /CN=Name   With  Spaces " leaf_ext
issue leaf_serial_long leaf.key root_ca 8f0102030405060708090a0b0c0d0e0f10111213 sha256 $leaf_start $leaf_end \
    "/C=BR/O=Quorvex Test/CN=Twenty-octet serial" leaf_ext

# Extensions.
issue leaf_allext leaf.key root_ca 30 sha256 $leaf_start $leaf_end \
    "/C=BR/O=Quorvex Test/CN=José Conceição/emailAddress=jose.conceicao@example.com.br" all_ext
issue leaf_othername leaf.key root_ca 31 sha256 $leaf_start $leaf_end \
    "/C=BR/O=Quorvex Test/CN=MARIA DA SILVA:01011975111" othername_ext
issue leaf_via_inter leaf.key inter_ca 32 sha256 $leaf_start $leaf_end \
    "/C=BR/O=Quorvex Test/CN=Leaf of the intermediate" leaf_ext

# Keys that are not RSA, and signatures that the library does not take.
issue leaf_ec leaf_ec.key root_ca 40 sha256 $leaf_start $leaf_end "/C=BR/O=Quorvex Test/CN=EC P-256 leaf" leaf_ext
issue leaf_ed25519 leaf_ed25519.key root_ca 41 sha256 $leaf_start $leaf_end "/C=BR/O=Quorvex Test/CN=Ed25519 leaf" leaf_ext
# ECDSA and PSS signatures are randomised: these two are made only when
# missing, so that a rerun leaves the folder unchanged.
[[ -f ec_selfsigned.der ]] ||
issue ec_selfsigned leaf_ec.key self 42 sha256 $leaf_start $leaf_end "/C=BR/O=Quorvex Test/CN=ECDSA self-signed" ca_ext
[[ -f leaf_pss.der ]] ||
issue leaf_pss leaf.key root_ca 43 sha256 $leaf_start $leaf_end "/C=BR/O=Quorvex Test/CN=RSASSA-PSS leaf" leaf_ext utf8only \
    -- -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32

# Wrong issuers.
issue leaf_other_ca leaf.key other_ca 50 sha256 $leaf_start $leaf_end "/C=US/O=Unrelated Test/CN=Leaf of the unrelated CA" leaf_ext
issue leaf_forged_issuer leaf.key impostor 51 sha256 $leaf_start $leaf_end "/C=BR/O=Quorvex Test/CN=Forged issuer leaf" forged_ext

# ---------------------------------------------------------------- rewritten (well-formed, signed again by root_ca)
tool() { python3 "$here/der_tool.py" "$@"; }
# openssl writes no UniversalString for these attributes whatever the mask.
tool universal leaf_bmp.der leaf_universal.der root_ca.key sha256
tool visible leaf_sha256.der leaf_visible.der root_ca.key sha256
tool two_san leaf_allext.der leaf_two_san.der root_ca.key sha256
tool tbs_sig_mismatch leaf_sha256.der leaf_tbs_sig_mismatch.der root_ca.key sha256
tool gentime_frac leaf_sha256.der leaf_gentime_frac.der root_ca.key sha256
tool utctime_offset leaf_sha256.der leaf_utctime_offset.der root_ca.key sha256

# ---------------------------------------------------------------- malformed
rm -rf malformed && mkdir malformed
m=malformed
# leaf_allext.der is 1346 octets whatever its keys (2048-bit RSA, fixed
# serials, names and dates): the TBSCertificate runs from 4 to 1070, the
# subject's key from 244, the extensions from 538, the signatureAlgorithm
# from 1070 and the signatureValue from 1085. Cut at: the identifier alone,
# inside the outer length, just after the outer header, inside the issuer,
# inside the subject, inside the modulus, inside the extensions, at the end
# of the TBSCertificate, inside the signatureValue header, one octet short.
for n in 1 3 4 40 200 300 800 1070 1087 1345; do
    tool truncate leaf_allext.der "$m/truncated_$n.der" "$n"
done
tool empty_extensions leaf_allext.der $m/empty_extensions.der root_ca.key sha256
tool empty_rdn leaf_allext.der $m/empty_rdn.der root_ca.key sha256
tool empty_name leaf_allext.der $m/empty_subject_name.der root_ca.key sha256
tool empty_extnvalue leaf_allext.der $m/empty_extnvalue.der root_ca.key sha256
tool empty_san leaf_allext.der $m/empty_san.der root_ca.key sha256
tool empty_serial leaf_allext.der $m/empty_serial.der root_ca.key sha256
tool empty_spki_bits leaf_allext.der $m/empty_spki_bits.der root_ca.key sha256
tool empty_modulus leaf_allext.der $m/empty_modulus.der root_ca.key sha256
tool gn_tag9 leaf_allext.der $m/general_name_tag9.der root_ca.key sha256
tool ext_overrun leaf_allext.der $m/extnvalue_overrun.der
tool extensions_overrun leaf_allext.der $m/extensions_overrun.der
tool huge_length leaf_allext.der $m/huge_length.der

# ---------------------------------------------------------------- expected values
# One line per fact, "file|field|value"; see README.md for the fields.
declare -A signer=([root_ca.der]=root_ca.der [other_ca.der]=other_ca.der [ec_selfsigned.der]=ec_selfsigned.der
                   [leaf_via_inter.der]=inter_ca.der [leaf_other_ca.der]=other_ca.der
                   [leaf_forged_issuer.der]=other_ca.der)
for ca in root_ca inter_ca other_ca ec_selfsigned; do
    openssl x509 -inform DER -in $ca.der -noout -pubkey >"$work/$ca.pub"
done
ext_names=(authorityKeyIdentifier subjectKeyIdentifier keyUsage subjectAltName issuerAltName basicConstraints extendedKeyUsage)
# "OK", or openssl's first error as "error N: text".
verify_with() {
    local out
    if out=$(openssl verify -auth_level 0 "$@" 2>&1); then
        echo OK
    else
        sed -n 's/.*error \([0-9]*\) at [0-9]* depth lookup: \(.*\)/error \1: \2/p' <<<"$out" | head -1
    fi
}
expected() {
    local f=$1 pem="$work/cert.pem"
    line() { printf '%s|%s|%s\n' "$f" "$1" "$2"; }
    if ! openssl x509 -inform DER -in "$f" -out "$pem" 2>/dev/null; then
        # openssl itself refuses it (a VisibleString in a Name): only the
        # facts read from the DER follow.
        line openssl refused
        tool info "$f" "$f" root_ca.der="$work/root_ca.pub"
        return
    fi
    local text; text=$(openssl x509 -in "$pem" -noout -text)
    line serial "$(openssl x509 -in "$pem" -noout -serial | sed 's/^serial=//')"
    line subject "$(openssl x509 -in "$pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')"
    line issuer "$(openssl x509 -in "$pem" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=//')"
    # The same without escaping octets above 0x7f, where that differs.
    local n u
    for n in subject issuer; do
        u=$(openssl x509 -in "$pem" -noout -$n -nameopt RFC2253,-esc_msb | sed "s/^$n=//")
        [[ $u != "$(openssl x509 -in "$pem" -noout -$n -nameopt RFC2253 | sed "s/^$n=//")" ]] && line $n.utf8 "$u"
    done
    line notBefore "$(openssl x509 -in "$pem" -noout -startdate | sed 's/^notBefore=//')"
    line notAfter "$(openssl x509 -in "$pem" -noout -enddate | sed 's/^notAfter=//')"
    line version "$(sed -n 's/^ *Version: \([0-9]*\).*/\1/p' <<<"$text")"
    local sigalg; sigalg=$(sed -n 's/^ *Signature Algorithm: //p' <<<"$text" | tail -1 | sed 's/ *$//')
    line signature "$sigalg"
    local digest
    case $sigalg in
        md5WithRSAEncryption) digest=md5 ;; sha1WithRSAEncryption) digest=sha1 ;;
        sha224WithRSAEncryption) digest=sha224 ;; sha256WithRSAEncryption) digest=sha256 ;;
        sha384WithRSAEncryption) digest=sha384 ;; sha512WithRSAEncryption) digest=sha512 ;;
        ecdsa-with-SHA256) digest=sha256 ;; rsassaPss) digest=sha256 ;; *) digest=unknown ;;
    esac
    line digest "$digest"
    line key.type "$(sed -n 's/^ *Public Key Algorithm: //p' <<<"$text")"
    local bits; bits=$(openssl x509 -in "$pem" -noout -pubkey | openssl pkey -pubin -noout -text_pub | sed -n '1s/.*(\([0-9]*\) bit).*/\1/p')
    [[ -z $bits ]] && grep -q 'ED25519 Public-Key' <<<"$text" && bits=256
    line key.bits "$bits"
    line signer "${signer[$f]:-root_ca.der}"
    local r
    line verify.root_ca.der "$(verify_with -CAfile "$work/root_ca.pem" -untrusted "$work/inter_ca.pem" "$pem")"
    [[ ${signer[$f]:-} == other_ca.der ]] && line verify.other_ca.der "$(verify_with -CAfile "$work/other_ca.pem" "$pem")"
    # Most leaves carry the very extensions of leaf_sha256.der; those say so
    # in one line instead of repeating them.
    local e v same=()
    if [[ $f != leaf_sha256.der ]] && tool same_extensions "$f" leaf_sha256.der; then
        line extensions "same as leaf_sha256.der"
        same=(--no-extensions)
    else
        for e in "${ext_names[@]}"; do
            v=$(openssl x509 -in "$pem" -noout -ext "$e" 2>/dev/null | tail -n +2 | sed 's/^ *//' | paste -sd ';' -)
            [[ -n $v ]] && line "ext.$e" "$v"
        done
    fi
    tool info "$f" "$f" "${same[@]}" root_ca.der="$work/root_ca.pub" inter_ca.der="$work/inter_ca.pub" \
        other_ca.der="$work/other_ca.pub" ec_selfsigned.der="$work/ec_selfsigned.pub"
}
for f in *.der; do
    expected "$f"
done >expected.txt
# ---------------------------------------------------------------- README.md
declare -A what=(
    [root_ca.der]="RSA 2048 root CA, self-signed; basicConstraints CA:TRUE (critical), keyUsage keyCertSign cRLSign, key identifiers. Issuer of most files."
    [inter_ca.der]="RSA 2048 intermediate CA under root_ca; basicConstraints CA:TRUE, pathlen:0."
    [other_ca.der]="RSA 2048 self-signed CA unrelated to root_ca (signer of the wrong-issuer cases)."
    [leaf_md5.der]="leaf, md5WithRSAEncryption."
    [leaf_sha1.der]="leaf, sha1WithRSAEncryption."
    [leaf_sha224.der]="leaf, sha224WithRSAEncryption: not in the library's OID table, so verify_signature fails with 0x423."
    [leaf_sha256.der]="leaf, sha256WithRSAEncryption; the base of the rewritten variants below."
    [leaf_sha384.der]="leaf, sha384WithRSAEncryption."
    [leaf_sha512.der]="leaf, sha512WithRSAEncryption."
    [leaf_v1.der]="version 1 certificate: no [0] version element, no extensions (every extension getter gives NULL)."
    [leaf_bmp.der]="subject O and CN as BMPString: O is Latin only (\"BMP Latin Org\"), CN holds U+00DC, U+00EF, U+03A9."
    [leaf_universal.der]="leaf_bmp's subject with both BMPStrings rewritten as UniversalString (UTF-32BE), signed again."
    [leaf_teletex.der]="subject O and CN as TeletexString; the CN \"São Paulo\" is Latin-1 (0xE3), not UTF-8."
    [leaf_utf8.der]="UTF-8 accented subject: ST, L \"São Paulo\", O \"Conceição Ltda\", CN \"José Conceição\"."
    [leaf_multirdn.der]="multi-valued RDN: the third RDN is one SET of CN=a, OU=b, serialNumber=12345678909 (DER order a, b, serialNumber)."
    [leaf_name_spaces.der]="subject values with leading, inner and trailing runs of spaces and upper case (Nameprep and blank rules)."
    [leaf_serial_long.der]="20-octet serial 8F01...13, high bit set, so the INTEGER holds 21 octets with a leading 0x00."
    [leaf_1990s.der]="UTCTime validity 1995-01-01 to 1999-12-31 23:59:59: expired."
    [leaf_9999.der]="notAfter 99991231235959Z as GeneralizedTime: not expired."
    [leaf_allext.der]="every extension: AKID (keyid, issuer directoryName, serial), SKID, keyUsage digitalSignature nonRepudiation keyEncipherment (critical), subjectAltName email + DNS + otherName 2.16.76.1.3.1 (OCTET STRING of 51 octets: birth date DDMMYYYY, 11-digit id, 11-digit id, 15-digit id, issuer and state) + otherName 2.16.76.1.3.6 (PrintableString), issuerAltName email + URI + IPv4 + IPv6 + registeredID + directoryName, basicConstraints CA:FALSE (critical), extKeyUsage clientAuth emailProtection. Base of the malformed files."
    [leaf_othername.der]="subjectAltName of otherName entries only: 2.16.76.1.3.1 to .7 (OCTET STRING, .2 PrintableString), .8 UTF8String (not collected), 1.3.6.1.4.1.99999.7 (outside the arc), and a second 2.16.76.1.3.1 last (it replaces the first)."
    [leaf_via_inter.der]="leaf signed by inter_ca (chain root_ca, inter_ca, leaf)."
    [leaf_ec.der]="EC P-256 subject key (ecPublicKey, prime256v1), signed by root_ca: parses; as an issuer key it gives 0x423."
    [leaf_ed25519.der]="Ed25519 subject key (1.3.101.112, not in the library's OID table: the parse fails with 0x423), signed by root_ca."
    [ec_selfsigned.der]="self-signed with the EC key (ecdsa-with-SHA256): verify_signature with its own key gives 0x423."
    [leaf_pss.der]="RSASSA-PSS signature by root_ca (SHA-256, salt 32): verify_signature gives 0x423."
    [leaf_other_ca.der]="leaf of other_ca: issuer name and key both other_ca's; checked against root_ca it fails (0x42d)."
    [leaf_forged_issuer.der]="issuer name equals root_ca's subject but other_ca's key signed it (no AKID): verify with root_ca's key fails with 0x42d, with other_ca's key it verifies."
    [leaf_visible.der]="leaf_sha256 with its CN rewritten as VisibleString (tag 26) and signed again: the parse fails with 0x414; openssl itself refuses to load it."
    [leaf_two_san.der]="leaf_allext with a second subjectAltName (DNS:second.example) appended and signed again: the getter returns the first; openssl's verify refuses duplicate extensions."
    [leaf_tbs_sig_mismatch.der]="leaf_sha256 with the TBSCertificate's signature field set to sha1WithRSAEncryption, outer one sha256WithRSAEncryption, signed again with SHA-256: verifies by the outer one."
    [leaf_gentime_frac.der]="leaf_sha256 with notBefore GeneralizedTime 20250101000000.5Z (17 characters), signed again: the parse fails with 0x414."
    [leaf_utctime_offset.der]="leaf_sha256 with notBefore UTCTime 250101000000+0100 (17 characters), signed again: the parse fails with 0x414."
)
declare -A broken=(
    [truncated_1.der]="the identifier octet alone."
    [truncated_3.der]="cut inside the outer length octets (30 82 05)."
    [truncated_4.der]="the outer header alone, no contents."
    [truncated_40.der]="cut inside the issuer Name."
    [truncated_200.der]="cut inside the subject Name."
    [truncated_300.der]="cut inside the subject's RSA modulus."
    [truncated_800.der]="cut inside the extensions."
    [truncated_1070.der]="the TBSCertificate whole, signatureAlgorithm and signatureValue missing."
    [truncated_1087.der]="cut inside the signatureValue header."
    [truncated_1345.der]="one octet short."
    [empty_extensions.der]="extensions [3] holding an empty SEQUENCE (A3 02 30 00); signed again. Well-formed."
    [empty_rdn.der]="an empty RDN SET (31 00) as the subject's second RDN; signed again. Well-formed."
    [empty_subject_name.der]="subject Name with no RDN (30 00): its text is empty; signed again. Well-formed."
    [empty_extnvalue.der]="the subjectAltName's extnValue is an empty OCTET STRING (04 00); signed again."
    [empty_san.der]="the subjectAltName's GeneralNames is an empty SEQUENCE (30 00); signed again."
    [empty_serial.der]="serialNumber INTEGER with no octets (02 00); signed again. openssl refuses it."
    [empty_spki_bits.der]="subjectPublicKey BIT STRING holding only its unused-bits octet (03 01 00); signed again."
    [empty_modulus.der]="RSAPublicKey modulus INTEGER with no octets (02 00); signed again."
    [general_name_tag9.der]="subjectAltName with an rfc822Name and then a GeneralName tagged [9] (89 02 01 02): 0x414; signed again."
    [extnvalue_overrun.der]="the subjectAltName's extnValue length set to the largest its length octets allow (04 81 FF), far past its Extension; enclosing lengths unchanged. Not re-signed."
    [extensions_overrun.der]="the Extensions SEQUENCE inside [3] given length 0xFFFF (30 82 FF FF), past the end of the input. Not re-signed."
    [huge_length.der]="outer SEQUENCE length 0xFFFFFFFF (30 84 FF FF FF FF) over the original contents."
)
field() { awk -F'|' -v f="$1" -v k="$2" '$1 == f && $2 == k { sub(/^[^|]*\|[^|]*\|/, ""); print; exit }' expected.txt; }
{
    cat <<'MD'
# Test certificates

Made by `make.sh` with the openssl command (3.0) and, for the rewritten and
malformed variants, `der_tool.py` (python3, used only at generation time; it
signs the rewritten TBSCertificate again through `openssl dgst -sign`). Run
`./make.sh` from anywhere; it writes into this folder. Keys are kept when
present, and serials and dates are fixed, so a rerun writes the same files;
`ec_selfsigned.der` and `leaf_pss.der`, whose signatures are randomised, are
made only when missing. `./make.sh --new-keys` makes new keys (and so every
file anew). The keys are test keys.

Keys (PKCS #8 PEM): `root_ca.key`, `inter_ca.key`, `other_ca.key`, `leaf.key`
(RSA 2048, the subject key of every RSA leaf), `leaf_ec.key` (P-256, named
curve), `leaf_ed25519.key`.

`expected.txt` holds `file|field|value` lines, all taken from openssl's own
output or from the DER at generation time:
- `serial` (hex, as `openssl x509 -serial`), `subject`, `issuer` (`-nameopt RFC2253`, octets above 0x7f escaped),
  `subject.utf8`, `issuer.utf8` (the same with `-esc_msb` off; only where it differs),
  `notBefore`, `notAfter` (as `-startdate`/`-enddate`), `version` (1 or 3), `signature` (openssl's name),
  `digest`, `key.type`, `key.bits`, `signer` (the CA file whose key made the signature),
  `verify.root_ca.der` (`openssl verify -auth_level 0 -CAfile`, with inter_ca.der as untrusted intermediate; `OK`
  or `error N: text`), `verify.other_ca.der` (the same against other_ca.der, for the files it signed), `ext.NAME` (`openssl x509 -ext NAME`, lines joined by `;`);
- from the DER: `serial.octets` (the INTEGER's content octets, sign octet included), `subject.R.K` (RDN R, value K,
  in DER order: `OID TYPE text`, the text converted to UTF-8 from BMPString UTF-16BE, UniversalString UTF-32BE, and
  from Latin-1 where a value is not UTF-8), `notBefore.der`, `notAfter.der` (type and text as encoded),
  `notBefore.gmt`, `notAfter.gmt` (YYYYMMDDHHMMSSZ, UTCTime years 50-99 as 19xx), `spki.algorithm`, `spki.octets`
  (whole SubjectPublicKeyInfo DER), `rsa.modulus.octets`, `rsa.modulus.sha256` (raw content octets),
  `rsa.exponent`, `signatureAlgorithm`, `tbs.signature` (dotted OIDs; the latter only where the two differ),
  `extensions` (`same as leaf_sha256.der` where the whole Extensions list is byte-identical to that file's, and then
  no `ext.` or `extension.` lines follow), `extension.OID` (`critical` or `noncritical`
  and the extnValue's content octets in hex), `signature_verifies_with` (which CA keys verify the signature over the
  original TBSCertificate octets, by `openssl dgst -verify`, names not looked at).

Signing with MD5 and SHA-1 needed no special option in openssl 3.0 (`openssl ca -md md5` works as it is), and
`openssl verify` without `-auth_level` accepts `leaf_md5.der` and `leaf_sha1.der`; with `-auth_level 1` or above it
refuses both ("error 68: CA signature digest algorithm too weak"). `-auth_level 0` is given above to make that
explicit.

## Certificates

MD
    default_issuer=$(field leaf_sha256.der issuer) default_nb=$(field leaf_sha256.der notBefore)
    default_na=$(field leaf_sha256.der notAfter)
    printf 'Values as openssl prints them (`-serial`, `-subject -nameopt RFC2253`, `-issuer`, `-startdate`, `-enddate`).\n'
    printf 'Where a line gives no issuer or dates they are: issuer=%s; notBefore=%s; notAfter=%s\n\n' \
        "$default_issuer" "$default_nb" "$default_na"
    for f in *.der; do
        if [[ $(field "$f" openssl) == refused ]]; then
            printf -- '- `%s`: %s Signer `root_ca.der`, sha256WithRSAEncryption. serial=13 (that of leaf_sha256.der)\n' "$f" "${what[$f]}"
            continue
        fi
        local_issuer=$(field "$f" issuer) nb=$(field "$f" notBefore) na=$(field "$f" notAfter)
        extra=
        [[ $local_issuer != "$default_issuer" ]] && extra+="; issuer=$local_issuer"
        [[ $nb != "$default_nb" ]] && extra+="; notBefore=$nb"
        [[ $na != "$default_na" ]] && extra+="; notAfter=$na"
        printf -- '- `%s`: %s Signer `%s`, %s. serial=%s; subject=%s%s\n' \
            "$f" "${what[$f]:?no description for $f}" "$(field "$f" signer)" "$(field "$f" signature)" \
            "$(field "$f" serial)" "$(field "$f" subject)" "$extra"
    done
    cat <<'MD'

## Malformed (`malformed/`, all made from `leaf_allext.der`)

MD
    for f in malformed/*.der; do
        b=${f#malformed/}
        printf -- '- `%s` (%s octets): %s\n' "$b" "$(stat -c %s "$f")" "${broken[$b]:?no description for $b}"
    done
} >README.md

echo "made $(ls ./*.der | wc -l) certificates and $(ls $m/*.der | wc -l) malformed files"
