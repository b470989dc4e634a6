#!/bin/sh
# Rebuilds long_certification.gpg: an RSA key (GnuPG, temporary GNUPGHOME)
# whose self-certification carries a 1500-octet notation, so that the
# signature packet is longer than a message reader holds whole.
# Run from this folder: sh make_long_certification.sh
set -e
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
trap 'rm -rf "$GNUPGHOME"' EXIT
N=$(python3 -c "print('x' * 1500)")
gpg --batch --pinentry-mode loopback --passphrase '' --cert-notation "long@example.org=$N" \
    --quick-gen-key "Long Certification <long@example.org>" rsa2048 sign 0 2>/dev/null
gpg --export > long_certification.gpg
gpg --list-packets long_certification.gpg | grep -c "plen=1[6-9][0-9][0-9]" >/dev/null
