// Which key a CRL's valid state stands for: the record kept in memory, in
// rings and in the index by signer.
#include "qelKeyCRLSignerInternal.h"

#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelX509FactsInternal.h"

#include <mutex>
#include <new>

namespace {

using u8 = std::uint8_t;

bool isLiveCRL(QELKeyObject *o) { return qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_CRL; }

// The index of CRLs by signer of the database, made whole where it is not
// (under the facts lock; std::bad_alloc when memory runs out). Null for a
// database mirrored from the service, whose CRLs carry no signer here.
QELX509Facts *indexed(QELKeyDB *db)
{
    if (db == nullptr || qelKeyDBIsRemote(db))
        return nullptr;
    QELX509Facts &facts = qelX509FactsOf(db);
    if (!facts.crlsBySignerMade) {
        facts.crlsBySigner.clear();
        for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next)
            for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
                if (qelKeyObjType(c) == QELObjectType_CRL && qelKeyObjCRLInfo(c)->signer != nullptr)
                    facts.crlsBySigner.emplace(qelKeyObjCRLInfo(c)->signer, c);
        facts.crlsBySignerMade = true;
    }
    return &facts;
}

// The entry (signer, crl) is in the index (std::bad_alloc as above).
void index(QELKeyObject *crl, QELKeyObject *signer)
{
    QELX509Facts *facts = indexed(qelKeyObjKeyDB(crl));
    if (facts == nullptr)
        return;
    const auto [from, to] = facts->crlsBySigner.equal_range(signer);
    for (auto it = from; it != to; ++it)
        if (it->second == crl)
            return;
    facts->crlsBySigner.emplace(signer, crl);
}

} // namespace

bool qelCRLValidFor(QELKeyObject *crl, QELKeyObject *key)
{
    if (!isLiveCRL(crl) || key == nullptr || !qelCRLIsValid(crl))
        return false;
    QELKeyObject *signer = qelKeyObjCRLInfo(crl)->signer;
    return signer != nullptr ? signer == key && qelKeyObjIsLive(key) && !qelKeyDBIsRemote(qelKeyObjKeyDB(crl))
                             : crl->parent == key;
}

QELStatus qelKeyObjCRLsValidFor(QELKeyObject *key, std::vector<QELKeyObject *> &out)
{
    try {
        for (QELKeyObject *c = qelKeyObjIsValid(key) ? key->firstChild : nullptr; c != nullptr; c = c->next)
            if (qelCRLValidFor(c, key))
                out.push_back(c);
        QELKeyDB *db = qelKeyObjIsValid(key) ? qelKeyObjKeyDB(key) : nullptr;
        if (db == nullptr || qelKeyDBIsRemote(db))
            return QELError_NoErr;
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        const QELX509Facts *facts = indexed(db);
        const auto [from, to] = facts->crlsBySigner.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (it->second->parent != key && qelCRLValidFor(it->second, key))
                out.push_back(it->second);
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

bool qelKeyObjSignsCRLsHeldElsewhere(QELKeyObject *key)
{
    QELKeyDB *db = qelKeyObjIsValid(key) ? qelKeyObjKeyDB(key) : nullptr;
    if (db == nullptr || qelKeyDBIsRemote(db))
        return false;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        const QELX509Facts *facts = indexed(db);
        const auto [from, to] = facts->crlsBySigner.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (isLiveCRL(it->second) && qelKeyObjCRLInfo(it->second)->signer == key)
                return true;
        return false;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

bool qelCRLRecordSigner(QELKeyObject *crl, QELKeyObject *signer)
{
    QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    const u8 valid = QELSigState_Checked | QELSigState_Valid;
    if (ci->signer == signer && ci->state == valid)
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        index(crl, signer);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (!qelKeyDBUndoKeep(crl))
        return false;
    ci->signer = signer;
    ci->state = valid;
    return true;
}

bool qelCRLDropSigner(QELKeyObject *crl)
{
    QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    if (ci->signer == nullptr)
        return true;
    if (!qelKeyDBUndoKeep(crl))
        return false;
    ci->signer = nullptr;
    ci->state = QELSigState_Checked;
    return true;
}

void qelCRLSignersRestored(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts != nullptr)
        db->x509Facts->crlsBySignerMade = false;
}

std::size_t qelCRLTrustBody(QELKeyObject *crl, u8 *out)
{
    const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    if (ci->signer == nullptr || !(ci->state & QELSigState_Valid)) {
        out[0] = ci->state;
        return 1;
    }
    // The state octet says what the key it is held under found; the key
    // that signed it follows (a reader that knows only the state octet
    // counts it for nobody).
    out[0] = QELSigState_Checked;
    return 1 + qelX509KeyTrustOctets(crl, ci->signer, out + 1);
}

u8 qelCRLStateFromTrust(QELKeyObject *crl, const u8 *body, std::size_t n, QELX509SignerNotes &notes)
{
    const u8 state = body[0];
    // Valid for the key the ring names, once it is found.
    if ((state & (QELSigState_Checked | QELSigState_Valid)) == QELSigState_Checked &&
        qelX509NoteTrustSigner(crl, body, n, notes))
        return u8(state | QELSigState_Valid);
    return state;
}

QELStatus qelCRLSettleSigner(QELKeyObject *crl, QELKeyObject *key)
{
    QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    if (key == nullptr || key == crl->parent || qelKeyDBIsRemote(qelKeyObjKeyDB(crl))) {
        // Not held: what the key it is held under found, until a check
        // finds its signer.
        ci->signer = nullptr;
        ci->state = u8(ci->state & ~QELSigState_Valid);
        return QELError_NoErr;
    }
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        index(crl, key);
    } catch (const std::bad_alloc &) {
        ci->state = u8(ci->state & ~QELSigState_Valid);
        return QELError_OutOfMemory;
    }
    ci->signer = key;
    return QELError_NoErr;
}
