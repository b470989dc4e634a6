#!/bin/bash
# Makes primary_order.gpg: one key whose user IDs no self-signature flags as
# primary any longer, made with GnuPG 2.2 at set times:
#   "Po Never Bound <never@example.org>" no self-signature (spliced in first)
#   "Po First <first@example.org>"       flagged when the key was made, then
#                                        revoked by its key
#   "Po Bee <bee@example.org>"           bound a day later, in one second
#   "Po Cee Longer <cee@example.org>"    with the one before, neither flagged
# primary_order.txt is the user ID GnuPG takes as primary, the same with the
# user IDs in this order and reversed (it reads an equal time by the user
# IDs themselves).
source "$(dirname "$0")/gpg_temp_home.sh"
T=1600000000
at() { g --faked-system-time "$(( T + $1 ))!" "${@:2}"; }
at 0 --quick-gen-key 'Po First <first@example.org>' rsa2048 cert never
K=$(fpr first@example.org)
at 86400 --quick-add-uid "$K" 'Po Bee <bee@example.org>'
at 86400 --quick-add-uid "$K" 'Po Cee Longer <cee@example.org>'
at 172800 --quick-revoke-uid "$K" 'Po First <first@example.org>'
g --export "$K" >"$home/k.gpg"
# blocks.py IN OUT splice|forward|reversed: the key packet, then its user
# ID blocks (a bare user ID spliced in first, as they are, or reversed).
cat >"$home/blocks.py" <<'PY'
import sys
from openpgp_packets import packets
ps = packets(open(sys.argv[1], 'rb').read())
blocks = []
for tag, p in ps[1:]:
    if tag == 13: blocks.append([])
    blocks[-1].append(p)
if sys.argv[3] == 'splice':
    uid = b'Po Never Bound <never@example.org>'
    blocks.insert(0, [bytes([0xb4, len(uid)]) + uid])
if sys.argv[3] == 'reversed': blocks.reverse()
open(sys.argv[2], 'wb').write(ps[0][1] + b''.join(b''.join(x) for x in blocks))
PY
PYTHONPATH="$out" python3 "$home/blocks.py" "$home/k.gpg" "$out/primary_order.gpg" splice
for order in forward reversed; do
    PYTHONPATH="$out" python3 "$home/blocks.py" "$out/primary_order.gpg" "$home/$order.gpg" "$order"
    h2="$(mktemp -d)"; chmod 700 "$h2"
    gpg --homedir "$h2" --batch --quiet --import "$home/$order.gpg" 2>/dev/null || true
    gpg --homedir "$h2" --batch --with-colons --faked-system-time "$(( T + 200000 ))!" --edit-key "$K" list quit \
        2>/dev/null | awk -F: '$1 == "uid" && $14 ~ /,p$/ {print $10; exit}' >"$home/$order.txt"
    gpgconf --homedir "$h2" --kill all >/dev/null 2>&1 || true
    rm -rf "$h2"
done
cmp "$home/forward.txt" "$home/reversed.txt"
cp "$home/forward.txt" "$out/primary_order.txt"
