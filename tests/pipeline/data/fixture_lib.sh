# Sourced by the GnuPG fixture scripts below this folder.

# fixture_setup [OUTDIR]: makes OUTDIR (default ".") and sets $out to its
# full path; makes a private GnuPG home, removed on exit, and enters it.
fixture_setup() {
    out=${1:-.}
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    GNUPGHOME=$(mktemp -d)
    export GNUPGHOME
    trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
    cd "$GNUPGHOME"
}

# mime_signed PART SIG
# writes an RFC 3156 multipart/signed body on standard output: the signed
# part (PART, its MIME headers, a blank line and the body, signed by GnuPG in
# CR LF form without the line end before the boundary) and GnuPG's armored
# detached signature SIG, exactly as GnuPG wrote it.
mime_signed() {
    printf 'Content-Type: multipart/signed; micalg=pgp-sha256;\n'
    printf ' protocol="application/pgp-signature"; boundary="=-=b0und4ry=-="\n\n'
    printf 'This is an OpenPGP/MIME signed message (RFC 3156).\n'
    printf -- '--=-=b0und4ry=-=\n'
    tr -d '\r' < "$1"
    printf '\n--=-=b0und4ry=-=\n'
    printf 'Content-Type: application/pgp-signature; name="signature.asc"\n\n'
    cat "$2"
    printf '\n--=-=b0und4ry=-=--\n'
}
