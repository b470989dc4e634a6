#!/bin/sh
# Makes the GnuPG fixtures of sigverify_test.cpp: signatures by several
# signers over the same data, clear-signed text with trailing white space and
# dash-escaped lines, and signatures by keys that have since expired or been
# revoked (made with gpg's clock set back), with the public keys that check
# them.
# Usage: make_fixtures.sh OUTDIR
. "$(dirname "$0")/../gnupg_home.sh"
# Keys made and used in 2020: one ends in 2021, one has a signing subkey that
# ends in 2021, one is revoked after signing, one has a signing subkey revoked
# after signing.
T0=20200101T000000
T1=20200601T000000
printf 'Line one\nTrailing spaces   \nTrailing tabs\t\t\nMixed \t \n- dash line\n-----BEGIN not armor\nFrom here\nlast line\n' > plain.txt
head -c 5000 /dev/urandom > plain.bin
$G --faked-system-time $T0 --quick-gen-key 'Alice <alice@example.org>' rsa2048 sign,cert never
$G --faked-system-time $T0 --quick-gen-key 'Bob <bob@example.org>' rsa2048 sign,cert never
$G --faked-system-time $T0 --quick-gen-key 'Expired <expired@example.org>' rsa2048 sign,cert 2021-01-01
$G --faked-system-time $T0 --quick-gen-key 'Subkey <subkey@example.org>' rsa2048 cert never
fp=$($G --list-keys --with-colons subkey@example.org | awk -F: '/^fpr/ {print $10; exit}')
$G --faked-system-time $T0 --quick-add-key "$fp" rsa2048 sign 2021-01-01
$G --faked-system-time $T0 --quick-gen-key 'Revoked <revoked@example.org>' rsa2048 sign,cert never
$G --faked-system-time $T0 --quick-gen-key 'Revoked Subkey <revsub@example.org>' rsa2048 cert never
sfp=$($G --list-keys --with-colons revsub@example.org | awk -F: '/^fpr/ {print $10; exit}')
$G --faked-system-time $T0 --quick-add-key "$sfp" rsa2048 sign never
cp plain.txt plain.bin "$out"/
# Two signers over the same data, detached and one-pass.
$G --faked-system-time $T1 --detach-sign -u alice@example.org -u bob@example.org -o "$out/two-detached.sig" plain.bin
$G --faked-system-time $T1 --sign -z 0 -u alice@example.org -u bob@example.org -o "$out/two-onepass.gpg" plain.bin
# Clear-signed text: trailing spaces and tabs, dash-escaped lines.
$G --faked-system-time $T1 --clearsign -u alice@example.org -o "$out/clear-ws.asc" plain.txt
$G --faked-system-time $T1 --clearsign -u alice@example.org -u bob@example.org -o "$out/clear-two.asc" plain.txt
# Signatures by keys whose state changed since.
$G --faked-system-time $T1 --sign -z 0 -u expired@example.org -o "$out/by-expired-key.gpg" plain.bin
$G --faked-system-time $T1 --sign -z 0 -u "subkey@example.org" -o "$out/by-expired-subkey.gpg" plain.bin
$G --faked-system-time $T1 --detach-sign -u "subkey@example.org" -o "$out/by-expired-subkey.sig" plain.bin
$G --faked-system-time $T1 --sign -z 0 -u revoked@example.org -o "$out/by-revoked-key.gpg" plain.bin
rfp=$($G --list-keys --with-colons revoked@example.org | awk -F: '/^fpr/ {print $10; exit}')
$G --faked-system-time $T1 --sign -z 0 -u revsub@example.org -o "$out/by-revoked-subkey.gpg" plain.bin
# the signing subkey revoked a month later
$G --faked-system-time 20200701T000000 --command-fd 0 --edit-key "$sfp" <<R
key 1
revkey
y
0

y
save
R
# the key revoked a month later with gpg's own key editor (no reason given)
$G --faked-system-time 20200701T000000 --command-fd 0 --edit-key "$rfp" <<R
revkey
y
0

y
save
R
$G --export alice@example.org bob@example.org expired@example.org subkey@example.org "$rfp" "$sfp" > "$out/keys.gpg"
