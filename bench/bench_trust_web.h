// The owner trust the trust benchmarks' webs are given, as their
// owner-trust files give GnuPG: key 0 ultimate (its secret part taken as
// present), then complete, marginal and undefined in turn (index modulo 3
// = 0, 1, 2).
#pragma once

#include "qelKeyObjInternal.h"

#include <cstdint>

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
