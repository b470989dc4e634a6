// The packets a commit writes into each ring of a key database: every live
// object with its trust packet, secret keys into the secret ring and their
// public forms into the public one, and the blocks kept as read.
#pragma once

#include "qelErrors.h"

#include <cstdint>
#include <vector>

struct QELKeyDB;
class QELNewRing;

// Writes every key of the database into the new rings (`secret` null for a
// database without a secret ring). No key material is lost and none goes
// where it must not: a secret key packet, whether this SDK parses its
// algorithm or keeps it as read, goes into the secret ring and only its
// public form into the public ring (a kept one's where its public part can
// be cut exactly, else nothing of its block); without a secret ring, a
// secret key read from the public ring goes back there whole, and one that
// came another way makes the call answer QELError_SecretKeyWithoutRing.
// Each key's trust packet in the public ring records `clock`, the trust
// clock the trust written was worked out at (kQELRingClockMark); none where
// it is 0 (trust read from rings that record none).
[[nodiscard]] QELStatus qelKeyDBWriteRings(QELKeyDB *db, QELNewRing *secret, QELNewRing &pub, std::uint32_t clock);

// What the rings hold of a database's verdicts, taken before a check and
// compared once it has succeeded: a check that moved any (a certificate or
// signature found valid or not valid, a revoked mark set or lifted, as the
// database alone answers it) leaves the database to be committed, as an
// edit does, so that its rings, opened again, read what it read. Only a
// database this process writes to rings of its own is watched, and only
// while nothing else is pending (the next commit writes it all): one opened
// read-only never writes, one in memory has no rings, a mirrored one is
// checked where it lives, and a second database read beside the check is
// not the one given.
class QELHeldVerdicts {
public:
    explicit QELHeldVerdicts(QELKeyDB *db);
    QELHeldVerdicts(const QELHeldVerdicts &) = delete;
    QELHeldVerdicts &operator=(const QELHeldVerdicts &) = delete;
    // After the check succeeded: marks the database changed where what it
    // holds moved (or could not be told for want of memory).
    void settle();

private:
    QELKeyDB *db_ = nullptr;
    bool untold_ = false;
    std::vector<std::uint8_t> before_;
};
