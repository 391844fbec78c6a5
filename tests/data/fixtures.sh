# Sourced by the fixture scripts of this folder (bash, set -euo pipefail): the set-up they share
# before they make certificates, keys, revocation lists and messages with the openssl command
# (3.0 series).
#
#   fixture_work             `work`, a scratch folder removed when the script ends, and OPENSSL_CONF,
#                            a configuration of our own in it, so that no system-wide setting
#                            (security level, default digest, string mask, the extensions that
#                            req -x509 adds) changes what is written
#   rsa_key FILE             a 2048-bit RSA key (PKCS #8 PEM) into FILE, kept when FILE exists, so
#                            that a rerun signs with the same key
#   ec_key FILE              the same for a P-256 key (named curve)
#   ca_database DIR SERIAL   an empty `openssl ca` database in DIR (made anew), that issues SERIAL
#                            next and numbers lists from 1000, subjects not unique
#   ca_config FILE DIR LINE...
#                            an `openssl ca` configuration over the database in DIR, into FILE: its
#                            CA section ends with the given lines, and sections of the caller's may
#                            follow them ("[name]" lines)

fixture_work() {
    work=$(mktemp -d)
    trap 'rm -rf -- "$work"' EXIT
    cat >"$work/openssl.cnf" <<'CNF'
openssl_conf = openssl_init
[openssl_init]
[req]
distinguished_name = req_dn
prompt = no
[req_dn]
CN = placeholder
CNF
    export OPENSSL_CONF="$work/openssl.cnf"
}

rsa_key() { [[ -f $1 ]] || openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }
ec_key() {
    [[ -f $1 ]] || openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
        -pkeyopt ec_param_enc:named_curve -out "$1"
}

ca_database() {
    rm -rf -- "$1" && mkdir -p "$1/new"
    : >"$1/index.txt"
    echo "unique_subject = no" >"$1/index.txt.attr"
    echo "$2" >"$1/serial"
    echo 1000 >"$1/crlnumber"
}

ca_config() {
    local file=$1 db=$2
    shift 2
    {
        printf '%s\n' "[ca]" "default_ca = ca_default" "[ca_default]" "database = $db/index.txt" \
            "new_certs_dir = $db/new" "serial = $db/serial" "crlnumber = $db/crlnumber" "unique_subject = no"
        printf '%s\n' "$@"
    } >"$file"
}
