#!/usr/bin/env bash
# Rebuilds the certificates of the X.509 benchmarks with OpenSSL. Run from
# this folder:  bash make_x509_bench.sh
#   x509_chain_rsa2048.der  four RSA-2048 SHA-256 certificates, DER one after
#                           the other: end certificate, the intermediate that
#                           issued it, the one above, the self-signed root.
#   x509_chain_two_issuers.der
#                           the chain above with a second candidate issuer
#                           of the end certificate: end certificate, a
#                           re-keyed "Bench Intermediate 2" (same name, its
#                           own key, issued by intermediate 1), the
#                           intermediate that issued it, the one above, the
#                           root; the end certificate's authorityKeyIdentifier
#                           names the right one.
#   x509_mix.der            100 certificates, DER one after the other: RSA-2048
#                           and DSA-2048 keys, CA and end certificates, signed
#                           with SHA-256 by an RSA or a DSA root, with the
#                           usual extensions.
# Validity runs 20 years from the day they were made (UTCTime).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
O=openssl
days=7300

cat > "$work/ext.cnf" <<'CNF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ca1]
basicConstraints = critical, CA:true, pathlen:1
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca0]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:$ENV::HOST, DNS:www.$ENV::HOST
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

serial=8192
# issue out subject key issuer-pem-or-self issuer-key section
issue() {
    local out=$1 subj=$2 skey=$3 issuer=$4 ikey=$5 section=$6
    serial=$((serial + 1))
    local signer=(-CA "$issuer" -CAkey "$ikey" -set_serial "$serial")
    [ "$issuer" = self ] && signer=(-signkey "$skey" -set_serial "$serial")
    $O req -new -key "$skey" -subj "$subj" 2>/dev/null |
        $O x509 -req "${signer[@]}" -sha256 -days "$days" -extfile "$work/ext.cnf" -extensions "$section" \
            -out "$out" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
}
der() { $O x509 -in "$1" -outform DER; }

rsa() { $O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
$O genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt dsa_paramgen_q_bits:256 \
    -out "$work/dsa.par" 2>/dev/null
dsa() { $O genpkey -paramfile "$work/dsa.par" -out "$1" 2>/dev/null; }

# The chain.
export HOST=bench.example.org
for i in 0 1 2 3; do rsa "$work/c$i.key"; done
issue "$work/c3.pem" "/C=DE/O=Qel Bench/CN=Bench Root" "$work/c3.key" self "" root
issue "$work/c2.pem" "/C=DE/O=Qel Bench/CN=Bench Intermediate 1" "$work/c2.key" "$work/c3.pem" "$work/c3.key" ca1
issue "$work/c1.pem" "/C=DE/O=Qel Bench/CN=Bench Intermediate 2" "$work/c1.key" "$work/c2.pem" "$work/c2.key" ca0
issue "$work/c0.pem" "/C=DE/O=Qel Bench/OU=Servers/CN=$HOST" "$work/c0.key" "$work/c1.pem" "$work/c1.key" leaf
cat "$work/c2.pem" "$work/c1.pem" > "$work/untrusted.pem"
$O verify -x509_strict -CAfile "$work/c3.pem" -untrusted "$work/untrusted.pem" "$work/c0.pem" >/dev/null
{ for i in 0 1 2 3; do der "$work/c$i.pem"; done; } > x509_chain_rsa2048.der
rsa "$work/c1b.key"
issue "$work/c1b.pem" "/C=DE/O=Qel Bench/CN=Bench Intermediate 2" "$work/c1b.key" "$work/c2.pem" "$work/c2.key" ca0
cat "$work/c1b.pem" "$work/c1.pem" "$work/c2.pem" > "$work/untrusted2.pem"
$O verify -x509_strict -CAfile "$work/c3.pem" -untrusted "$work/untrusted2.pem" "$work/c0.pem" >/dev/null
{ der "$work/c0.pem"; der "$work/c1b.pem"; for i in 1 2 3; do der "$work/c$i.pem"; done; } > x509_chain_two_issuers.der

# The mix: a pool of keys, two roots, then CA and end certificates.
for i in 0 1 2 3; do rsa "$work/r$i.key"; dsa "$work/d$i.key"; done
issue "$work/rsaroot.pem" "/C=DE/O=Qel Bench/CN=Bench RSA Root" "$work/r0.key" self "" root
issue "$work/dsaroot.pem" "/C=DE/O=Qel Bench/CN=Bench DSA Root" "$work/d0.key" self "" root
{ der "$work/rsaroot.pem"; der "$work/dsaroot.pem"; } > x509_mix.der
for ((n = 2; n < 100; ++n)); do
    k=$((n % 4)); [ $((n % 2)) = 0 ] && key="$work/r$k.key" || key="$work/d$k.key"
    if [ $(((n / 2) % 2)) = 0 ]; then root=(rsaroot r0); else root=(dsaroot d0); fi
    export HOST="host$n.example.org"
    if [ $((n % 5)) = 0 ]; then
        issue "$work/m.pem" "/C=DE/O=Org $n/CN=Issuing CA $n" "$key" "$work/${root[0]}.pem" \
            "$work/${root[1]}.key" ca0
    else
        issue "$work/m.pem" "/C=DE/O=Org $n/OU=Unit $((n % 7))/CN=$HOST" "$key" "$work/${root[0]}.pem" \
            "$work/${root[1]}.key" leaf
    fi
    der "$work/m.pem" >> x509_mix.der
done
ls -l x509_chain_rsa2048.der x509_chain_two_issuers.der x509_mix.der
