// The owner trust the trust benchmarks' webs are given, as their
// owner-trust files give GnuPG: key 0 ultimate (its secret part taken as
// present), then complete, marginal and undefined in turn (index modulo 3
// = 0, 1, 2).
#pragma once

#include "qelKeyObjInternal.h"
#include "qelTestRingPackets.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

inline void benchSetWebOwnerTrust(QELKeyObject *key, int index)
{
    QELKeyInfo *ki = qelKeyObjKeyInfo(key);
    const std::uint8_t ownerTrust = index == 0 ? 255 : index % 3 == 0 ? 120 : index % 3 == 1 ? 60 : 253;
    if (index == 0) {
        ki->infoFlags |= QELKeyInfo_SecretInRing;
        ki->trust = 0x87;
    }
    for (QELKeyObject *u = key->firstChild; u; u = u->next)
        if (qelKeyObjType(u) == QELObjectType_UserID)
            qelKeyObjUserIDInfo(u)->ownerTrust = ownerTrust;
}

// The web's key i: its user ID, and its key packet's body (a noise RSA key
// made at `created`).
inline std::vector<std::uint8_t> benchWebUserID(int i)
{
    const std::string s = "Web Key " + std::to_string(i) + " <web" + std::to_string(i) + "@example.org>";
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::vector<std::uint8_t> benchWebNoiseKey(int i, std::uint32_t created)
{
    std::mt19937 rng(std::uint32_t(i) * 2654435761u + 7);
    return qeltest::noiseRSAKeyBody(rng, created);
}
