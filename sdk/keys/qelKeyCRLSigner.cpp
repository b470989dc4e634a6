// Which key a CRL's valid state stands for: the record kept in memory, in
// rings and in the index by signer.
#include "qelKeyCRLSignerInternal.h"

#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelX509FactsInternal.h"

#include <array>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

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
                if (qelKeyObjType(c) == QELObjectType_CRL && qelKeyObjCRLInfo(c)->signer != nullptr &&
                    !qelCRLIsBesideMark(qelKeyObjCRLInfo(c)->signer))
                    facts.crlsBySigner.emplace(qelKeyObjCRLInfo(c)->signer, c);
        facts.crlsBySignerMade = true;
    }
    return &facts;
}

using Numbers = std::array<u8, 20>;

// A key's public numbers (false where they cannot be read).
bool numbersOf(QELKeyObject *key, Numbers &out) { return qelKeyObjMaterialFingerprint(key, out.data()) == 20; }

// The CRL under the numbers of the key (std::bad_alloc as above). An
// entry twice is passed over at a read: no walk of the numbers' entries
// here, which a CA's thousands of CRLs would make quadratic.
void pairEntry(QELX509Facts &facts, QELKeyObject *crl, QELKeyObject *key, const Numbers *besides = nullptr)
{
    Numbers numbers;
    if (key != nullptr && !qelCRLIsBesideMark(key) && numbersOf(key, numbers) &&
        (besides == nullptr || numbers != *besides))
        facts.crlsByPair.emplace(numbers, crl);
}

// The numbers a check beside another database found a CRL held here valid
// for (the key there that verified it), or null.
const Numbers *numbersFoundBeside(QELX509Facts &facts, QELKeyObject *crl)
{
    if (qelKeyObjCRLInfo(crl)->signer != qelCRLBesideMark())
        return nullptr;
    const auto &found = facts.kept().crlPairsFoundBeside;
    const auto at = found.find(crl);
    return at != found.end() ? &at->second : nullptr;
}

// The CRL under the numbers of the key it is held under and of its
// recorded signer (or of the key beside that verified it).
void pairEntries(QELX509Facts &facts, QELKeyObject *crl)
{
    auto *holder = static_cast<QELKeyObject *>(crl->parent);
    Numbers held;
    const bool known = holder != nullptr && qelKeyObjType(holder) == QELObjectType_Key && numbersOf(holder, held);
    if (known)
        facts.crlsByPair.emplace(held, crl);
    if (const Numbers *beside = numbersFoundBeside(facts, crl); beside != nullptr && (!known || *beside != held))
        facts.crlsByPair.emplace(*beside, crl);
    pairEntry(facts, crl, qelKeyObjCRLInfo(crl)->signer, known ? &held : nullptr);
}

// The index of CRLs by key pair of the database, made whole where it is
// not and the CRLs that joined since taken in (std::bad_alloc as above;
// null as above).
QELX509Facts *pairIndexed(QELKeyDB *db)
{
    QELX509Facts *facts = indexed(db);
    if (facts == nullptr)
        return nullptr;
    if (!facts->crlsByPairMade) {
        facts->crlsByPair.clear();
        facts->crlsByPairJoined.clear();
        for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next)
            for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next)
                if (qelKeyObjType(c) == QELObjectType_CRL)
                    pairEntries(*facts, c);
        facts->crlsByPairMade = true;
        return facts;
    }
    while (!facts->crlsByPairJoined.empty()) {
        pairEntries(*facts, facts->crlsByPairJoined.back());
        facts->crlsByPairJoined.pop_back();
    }
    return facts;
}

// The entry (signer, crl) is in the index (std::bad_alloc as above).
void index(QELKeyObject *crl, QELKeyObject *signer)
{
    QELX509Facts *facts = indexed(qelKeyObjKeyDB(crl));
    if (facts == nullptr)
        return;
    if (facts->crlsByPairMade)
        pairEntry(*facts, crl, signer);
    const auto [from, to] = facts->crlsBySigner.equal_range(signer);
    for (auto it = from; it != to; ++it)
        if (it->second == crl)
            return;
    facts->crlsBySigner.emplace(signer, crl);
}

// The key a live CRL is valid for where it is valid: its recorded signer,
// else the key it is held under.
QELKeyObject *validForKey(QELKeyObject *crl)
{
    QELKeyObject *signer = qelKeyObjCRLInfo(crl)->signer;
    if (qelCRLIsBesideMark(signer))
        return nullptr;
    QELKeyObject *key = signer != nullptr ? signer : static_cast<QELKeyObject *>(crl->parent);
    return qelCRLValidFor(crl, key) && qelKeyObjIsLive(key) && qelKeyObjType(key) == QELObjectType_Key ? key
                                                                                                       : nullptr;
}

} // namespace

QELKeyObject *qelCRLBesideMark()
{
    static QELKeyObject mark{};
    return &mark;
}

QELKeyObject *qelCRLRefusedBesideMark()
{
    static QELKeyObject mark{};
    return &mark;
}

bool qelCRLIsBesideMark(const QELKeyObject *signer)
{
    return signer == qelCRLBesideMark() || signer == qelCRLRefusedBesideMark();
}

std::uint8_t qelCRLHeldState(QELKeyObject *crl)
{
    const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    if (ci->signer == qelCRLRefusedBesideMark())
        return QELSigState_Checked | QELSigState_Valid;
    return ci->signer != nullptr ? QELSigState_Checked : ci->state;
}

bool qelCRLValidFor(QELKeyObject *crl, QELKeyObject *key)
{
    if (!isLiveCRL(crl) || key == nullptr || qelCRLIsBesideMark(key) || !qelCRLIsValid(crl))
        return false;
    QELKeyObject *signer = qelKeyObjCRLInfo(crl)->signer;
    if (qelCRLIsBesideMark(signer))
        return false;
    return signer != nullptr ? signer == key && qelKeyObjIsLive(key) && !qelKeyDBIsRemote(qelKeyObjKeyDB(crl))
                             : crl->parent == key;
}

QELStatus qelKeyObjCRLsValidFor(QELKeyObject *key, std::vector<QELKeyObject *> &out, bool firstOnly)
{
    try {
        for (QELKeyObject *c = qelKeyObjIsValid(key) ? key->firstChild : nullptr; c != nullptr; c = c->next)
            if (qelCRLValidFor(c, key)) {
                out.push_back(c);
                if (firstOnly)
                    return QELError_NoErr;
            }
        QELKeyDB *db = qelKeyObjIsValid(key) ? qelKeyObjKeyDB(key) : nullptr;
        if (db == nullptr || qelKeyDBIsRemote(db))
            return QELError_NoErr;
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        const QELX509Facts *facts = indexed(db);
        const auto [from, to] = facts->crlsBySigner.equal_range(key);
        for (auto it = from; it != to; ++it)
            if (it->second->parent != key && qelCRLValidFor(it->second, key)) {
                out.push_back(it->second);
                if (firstOnly)
                    return QELError_NoErr;
            }
        // Those valid for another key of its key pair: the same numbers
        // verify them alike.
        Numbers mine;
        if (!qelKeyObjIsLive(key) || !numbersOf(key, mine))
            return QELError_NoErr;
        QELX509Facts *pairs = pairIndexed(db);
        std::unordered_map<const QELKeyObject *, bool> paired; // asked once per key
        std::unordered_set<const QELKeyObject *> taken;
        const auto [first, last] = pairs->crlsByPair.equal_range(mine);
        for (auto it = first; it != last; ++it) {
            QELKeyObject *c = it->second;
            if (!isLiveCRL(c))
                continue;
            // Found valid beside another database for a key of these
            // numbers there: it counts here as in one database of both.
            if (const Numbers *beside = numbersFoundBeside(*pairs, c); beside != nullptr) {
                if (*beside == mine && qelCRLIsValid(c) && taken.insert(c).second) {
                    out.push_back(c);
                    if (firstOnly)
                        return QELError_NoErr;
                }
                continue;
            }
            QELKeyObject *other = validForKey(c);
            if (other == nullptr || other == key)
                continue;
            const auto [at, fresh] = paired.try_emplace(other, false);
            if (fresh) {
                Numbers theirs;
                at->second = numbersOf(other, theirs) && theirs == mine;
            }
            if (at->second && taken.insert(c).second) {
                out.push_back(c);
                if (firstOnly)
                    return QELError_NoErr;
            }
        }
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
        if (!qelCRLIsBesideMark(signer))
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

bool qelCRLFoundBeside(QELKeyObject *crl, const std::array<u8, 20> *numbers)
{
    if (!qelCRLRecordSigner(crl, qelCRLBesideMark()))
        return false;
    QELKeyDB *db = qelKeyObjKeyDB(crl);
    if (db == nullptr || qelKeyDBIsRemote(db))
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        QELX509Facts &facts = qelX509FactsOf(db);
        auto &found = facts.kept().crlPairsFoundBeside;
        if (numbers == nullptr) {
            found.erase(crl);
            return true;
        }
        found[crl] = *numbers;
        if (facts.crlsByPairMade)
            facts.crlsByPair.emplace(*numbers, crl);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool qelCRLDropSigner(QELKeyObject *crl)
{
    QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    if (ci->signer == nullptr)
        return true;
    if (!qelKeyDBUndoKeep(crl))
        return false;
    ci->state = qelCRLHeldState(crl);
    ci->signer = nullptr;
    return true;
}

bool qelCRLRefuseBeside(QELKeyObject *crl)
{
    QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    if (ci->signer == qelCRLRefusedBesideMark())
        return true;
    if (!qelKeyDBUndoKeep(crl))
        return false;
    ci->signer = qelCRLRefusedBesideMark();
    ci->state = QELSigState_Checked;
    return true;
}

void qelCRLSignersRestored(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts != nullptr) {
        db->x509Facts->crlsBySignerMade = false;
        db->x509Facts->crlsByPairMade = false;
    }
}

std::size_t qelCRLTrustBody(QELKeyObject *crl, u8 *out)
{
    const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
    // As a check beside another database read it: what the key it is held
    // under found.
    if (qelCRLIsBesideMark(ci->signer)) {
        out[0] = qelCRLHeldState(crl);
        return 1;
    }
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

QELStatus qelCRLStateFromTrust(QELKeyObject *crl, const u8 *body, std::size_t n, QELX509SignerNotes &notes,
                               u8 &outState)
{
    outState = body[0];
    // Valid for the key the ring names, once it is found.
    if ((outState & (QELSigState_Checked | QELSigState_Valid)) != QELSigState_Checked)
        return QELError_NoErr;
    bool noted = false;
    if (QELStatus s = qelX509NoteTrustSigner(crl, body, n, notes, noted); s != QELError_NoErr)
        return s;
    if (noted)
        outState = u8(outState | QELSigState_Valid);
    return QELError_NoErr;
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
