#!/usr/bin/env bash
# Rebuilds the chain verification table with OpenSSL and records, beside each
# case, the verdict `openssl verify` gives it. Run from this folder:
#   bash make_chains.sh
# Each case is a folder of DER certificates, 0.der the end certificate and
# the highest number the self-signed root, with crl.der when a revocation
# list belongs to it. cases.txt holds one line per case:
#   name|sha2|certificates|crl|verdict|message
# sha2 is 1 when a signature of the case uses SHA-256, verdict is "ok" or
# OpenSSL's error number.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
O=openssl

# Validity windows: a wide one around today, one long past and one to come.
now_start=200101000000Z
now_end=491231235959Z
past_start=050101000000Z
past_end=100101000000Z
future_start=450101000000Z
future_end=490101000000Z

cat > "$work/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:true
keyUsage = keyCertSign, cRLSign
[ca_path0]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = keyCertSign, cRLSign
[ca_critical_ku]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
[ca_no_certsign]
basicConstraints = critical, CA:true
keyUsage = digitalSignature, cRLSign
[not_ca]
basicConstraints = critical, CA:false
keyUsage = digitalSignature, keyCertSign
[leaf]
basicConstraints = CA:false
keyUsage = digitalSignature
[leaf_unknown_critical]
basicConstraints = CA:false
keyUsage = digitalSignature
1.3.6.1.4.1.99999.7 = critical, ASN1:NULL
CNF

# One key per position in a chain and per key type, made once.
key() { # type position
    local f="$work/$1_$2.key"
    if [ ! -f "$f" ]; then
        case $1 in
            rsa) $O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$f" 2>/dev/null ;;
            dsa1) [ -f "$work/dsa1.par" ] || $O genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
                      -pkeyopt dsa_paramgen_q_bits:160 -out "$work/dsa1.par" 2>/dev/null
                  $O genpkey -paramfile "$work/dsa1.par" -out "$f" 2>/dev/null ;;
            dsa2) [ -f "$work/dsa2.par" ] || $O genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 \
                      -pkeyopt dsa_paramgen_q_bits:256 -out "$work/dsa2.par" 2>/dev/null
                  $O genpkey -paramfile "$work/dsa2.par" -out "$f" 2>/dev/null ;;
        esac
    fi
    echo "$f"
}

serial=4096
# issue out subjectCN subjectKey issuerPEM-or-"self" issuerKey section md start end
issue() {
    local out=$1 cn=$2 skey=$3 issuer=$4 ikey=$5 section=$6 md=$7 start=$8 end=$9
    serial=$((serial + 1))
    local db="$work/db"
    rm -rf "$db" && mkdir -p "$db"
    : > "$db/index.txt"
    printf '%X\n' "$serial" > "$db/serial"
    cat > "$db/ca.cnf" <<CNF
[ca]
default_ca = here
[here]
database = $db/index.txt
new_certs_dir = $db
serial = $db/serial
policy = anything
unique_subject = no
email_in_dn = no
[anything]
commonName = supplied
CNF
    $O req -new -key "$skey" -subj "/CN=$cn" -out "$db/req.pem" 2>/dev/null
    local signer=(-cert "$issuer" -keyfile "$ikey")
    [ "$issuer" = self ] && signer=(-selfsign -keyfile "$skey")
    $O ca -batch -config "$db/ca.cnf" "${signer[@]}" -in "$db/req.pem" -out "$out.pem" -notext \
        -md "$md" -startdate "$start" -enddate "$end" -extfile "$work/ext.cnf" -extensions "$section" \
        2>"$db/err" || { cat "$db/err" >&2; exit 1; }
}

rm -rf cases && mkdir cases
: > cases.txt

# chain name type md depth [leaf section] [leaf start] [leaf end] [sections of the intermediates, lowest first]
# Builds root -> intermediates -> end certificate under cases/name.
chain() {
    local name=$1 type=$2 md=$3 depth=$4 leafsec=${5:-leaf} lstart=${6:-$now_start} lend=${7:-$now_end}
    shift 7 || shift $#
    local sections=("$@")
    local dir="$work/$name"
    mkdir -p "$dir" "cases/$name"
    local top=$depth
    issue "$dir/$top" "$name root" "$(key "$type" "$top")" self "" ca "$md" "$now_start" "$now_end"
    local i
    for ((i = top - 1; i >= 1; --i)); do
        local sec=${sections[$((i - 1))]:-ca}
        issue "$dir/$i" "$name ca $i" "$(key "$type" "$i")" "$dir/$((i + 1)).pem" "$(key "$type" "$((i + 1))")" \
            "$sec" "$md" "$now_start" "$now_end"
    done
    issue "$dir/0" "$name leaf" "$(key "$type" 0)" "$dir/1.pem" "$(key "$type" 1)" "$leafsec" "$md" "$lstart" "$lend"
}

# finish name sha2 [crl]: DER copies, OpenSSL's verdict, one line of cases.txt.
finish() {
    local name=$1 sha2=$2 crl=${3:-}
    local dir="$work/$name" files="" i=0
    local untrusted="$dir/untrusted.pem"
    : > "$untrusted"
    while [ -f "$dir/$i.pem" ]; do
        $O x509 -in "$dir/$i.pem" -outform DER -out "cases/$name/$i.der"
        files="$files $i.der"
        i=$((i + 1))
    done
    local top=$((i - 1))
    for ((i = 1; i < top; ++i)); do cat "$dir/$i.pem" >> "$untrusted"; done
    local args=(-auth_level 0 -CAfile "$dir/$top.pem")
    [ -s "$untrusted" ] && args+=(-untrusted "$untrusted")
    local crlfield=-
    if [ -n "$crl" ]; then
        $O crl -in "$crl" -outform DER -out "cases/$name/crl.der"
        args+=(-crl_check -CRLfile "$crl")
        crlfield=crl.der
    fi
    local said verdict
    if said=$($O verify "${args[@]}" "$dir/0.pem" 2>&1); then
        verdict=ok
    else
        verdict=$(printf '%s\n' "$said" | sed -n 's/^error \([0-9]*\) at .*/\1/p' | head -1)
    fi
    local message
    message=$(printf '%s\n' "$said" | grep -E '^error|OK$' | head -1 | sed 's/^.*: //')
    echo "$name|$sha2|${files# }|$crlfield|$verdict|$message" >> cases.txt
}

# DER surgery on the end certificate with Python: flip the last signature
# octet, or rename the outer signature algorithm from sha1WithRSAEncryption
# to md5WithRSAEncryption (the signed one stays SHA-1).
patch_leaf() { # name mode
    python3 - "$work/$1/0.pem" "$2" <<'PY'
import base64, sys
path, mode = sys.argv[1], sys.argv[2]
text = open(path).read()
body = "".join(l for l in text.splitlines() if not l.startswith("-----"))
der = bytearray(base64.b64decode(body))
if mode == "signature":
    der[-1] ^= 0x01
else:
    sha1rsa = bytes.fromhex("2a864886f70d010105")
    at = der.rfind(sha1rsa)
    assert at > 0
    der[at + 8] = 0x04
b64 = base64.b64encode(bytes(der)).decode()
lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
open(path, "w").write("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n")
PY
}

# Good chains: depth 1 (end certificate under the root) to 4.
for depth in 1 2 3 4; do
    chain "rsa_sha1_depth$depth" rsa sha1 "$depth"; finish "rsa_sha1_depth$depth" 0
    chain "rsa_sha256_depth$depth" rsa sha256 "$depth"; finish "rsa_sha256_depth$depth" 1
    chain "dsa_sha1_depth$depth" dsa1 sha1 "$depth"; finish "dsa_sha1_depth$depth" 0
    chain "dsa_sha256_depth$depth" dsa2 sha256 "$depth"; finish "dsa_sha256_depth$depth" 1
done

# One fault each, on RSA with SHA-1 so that every verifier can read them.
chain expired rsa sha1 2 leaf "$past_start" "$past_end"; finish expired 0
chain not_yet_valid rsa sha1 2 leaf "$future_start" "$future_end"; finish not_yet_valid 0
chain wrong_signature rsa sha1 2; patch_leaf wrong_signature signature; finish wrong_signature 0
chain non_ca_issuer rsa sha1 2 leaf "$now_start" "$now_end" not_ca; finish non_ca_issuer 0
chain path_length_exceeded rsa sha1 3 leaf "$now_start" "$now_end" ca ca_path0; finish path_length_exceeded 0
chain path_length_zero_ok rsa sha1 2 leaf "$now_start" "$now_end" ca_path0; finish path_length_zero_ok 0
chain no_keycertsign rsa sha1 2 leaf "$now_start" "$now_end" ca_no_certsign; finish no_keycertsign 0
chain critical_keyusage rsa sha1 2 leaf "$now_start" "$now_end" ca_critical_ku; finish critical_keyusage 0
chain unknown_critical rsa sha1 2 leaf_unknown_critical; finish unknown_critical 0
chain mismatched_outer rsa sha1 2; patch_leaf mismatched_outer algorithm; finish mismatched_outer 0

# Revocation: the intermediate's CRL lists the end certificate; a second
# chain gets a CRL that lists another serial number.
crl_for() { # name revoke(yes|no)
    local dir="$work/$1" db="$work/db"
    rm -rf "$db" && mkdir -p "$db"
    : > "$db/index.txt"
    echo 01 > "$db/crlnumber"
    if [ "$2" = yes ]; then
        local s
        s=$($O x509 -in "$dir/0.pem" -noout -serial | sed 's/serial=//')
        printf 'R\t491231235959Z\t240101000000Z\t%s\tunknown\t/CN=%s leaf\n' "$s" "$1" >> "$db/index.txt"
    fi
    cat > "$db/ca.cnf" <<CNF
[ca]
default_ca = here
[here]
database = $db/index.txt
crlnumber = $db/crlnumber
default_crl_days = 9000
default_md = sha1
CNF
    $O ca -batch -config "$db/ca.cnf" -gencrl -cert "$dir/1.pem" -keyfile "$(key rsa 1)" -out "$dir/crl.pem" 2>/dev/null
}
chain revoked rsa sha1 2; crl_for revoked yes; finish revoked 0 "$work/revoked/crl.pem"
chain not_revoked rsa sha1 2; crl_for not_revoked no; finish not_revoked 0 "$work/not_revoked/crl.pem"

cat cases.txt
