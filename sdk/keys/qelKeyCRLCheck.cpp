// CRL checks on keys: the CRLs a database holds under their issuers' keys
// are verified with those keys, and the certificates (X.509 signatures)
// those that decide list are marked revoked (0x10 in the signature's state;
// 0x80 beside it when a CRL of another database checked beside this one set
// the mark).
#include "qelKeyCRLCheckInternal.h"

#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509FactsInternal.h"
#include "qelX509ServicesInternal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using u8 = std::uint8_t;

} // namespace

namespace {

// With the revoked mark in a signature's state: a CRL of another database
// checked beside this one set it, which this database's own CRLs cannot
// account for.
constexpr u8 kMarkedElsewhere = 0x80;

// The certificates the CRLs that decide list, in one pass over them.
using ListedSet = std::unordered_set<QELKeyObject *>;

// Certificates (X.509 signatures) asked of one CRL together, so that it is
// read once for them all.
struct CertBatch {
    std::vector<QELKeyObject *> sigs;
    std::vector<u8> listed;
    // Their serial numbers' keys, found at the first CRL asked.
    std::vector<std::optional<std::uint64_t>> serials;
    bool resolved = false;

    // Signatures without a certificate are listed by no CRL.
    void add(QELKeyObject *sig)
    {
        if (qelKeyObjIsLive(sig))
            sigs.push_back(sig);
    }
    // Which of them a CRL (with its facts) lists; only running out of
    // memory fails.
    QELStatus ask(QELX509Facts &facts, QELKeyObject *crl, const QELX509CRLFacts &read)
    {
        listed.assign(sigs.size(), 0);
        if (read.entries == 0)
            return QELError_NoErr;
        if (!resolved) {
            if (QELStatus s = facts.serialsOf(sigs, serials); s != QELError_NoErr)
                return s;
            resolved = true;
        }
        return facts.marks(crl, read, sigs, serials, listed.data());
    }
};

// The certificates of one signer's signatures.
CertBatch certificatesOf(QELKeyObject *signer)
{
    CertBatch batch;
    for (QELKeyObject *sig = qelKeyObjKeyInfo(signer)->firstSig; sig != nullptr;
         sig = qelKeyObjSigInfo(sig)->nextBySigner)
        batch.add(sig);
    return batch;
}

// Each signer's certificates gathered once per check, for all its CRLs.
class SignerCerts {
public:
    CertBatch &of(QELKeyObject *signer)
    {
        const auto [at, fresh] = batches_.try_emplace(signer);
        if (fresh)
            at->second = certificatesOf(signer);
        return at->second;
    }

private:
    std::unordered_map<QELKeyObject *, CertBatch> batches_;
};

// Which valid CRLs of a key are made useless by a newer one of the same
// issuer and scope that could itself decide (of those, the newest alone
// decides): a CRL that may not be used, is not yet issued or has long
// expired never lifts what an older one says. Each key's CRLs are grouped
// once per check, by what their octets told the first check that read them.
class Supersession {
public:
    Supersession(std::int64_t now, QELX509Facts &facts, SignerCerts &signerCerts)
        : now_(now), facts_(facts), signerCerts_(signerCerts)
    {
    }
    // A key's valid CRLs that can be read, in the order of its children:
    // whether a newer one replaces each, and whether each is indirect (may
    // list other issuers' certificates). A CRL that cannot be read replaces
    // nothing, is replaced by nothing and lists nothing.
    struct Read {
        QELKeyObject *crl;
        const QELX509CRLFacts *facts;
        bool replaced;
        bool indirect;
    };
    const std::vector<Read> &crlsOf(QELKeyObject *key)
    {
        const auto [at, fresh] = keys_.try_emplace(key);
        if (fresh)
            readKey(key, at->second);
        return at->second;
    }
    // Running out of memory while reading fails the check.
    QELStatus error() const { return error_; }

private:
    // The groups of one key's CRLs; those of one scope are chained, newest
    // group first, to be compared by issuer.
    struct Group {
        const QELX509CRLFacts *first;
        std::int64_t newest; // the newest thisUpdate of those that may decide now
        std::size_t nextInScope;
    };
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // The group of a CRL among those of its scope: one of the same issuer
    // octets, or else of an issuer name that compares equal.
    std::size_t groupOf(QELKeyObject *key, std::vector<Group> &groups,
                        std::unordered_map<std::uint64_t, std::size_t> &scopes, const QELX509CRLFacts &facts)
    {
        // Chained by the scope's hash: those of another scope with the same
        // hash are passed over.
        std::size_t &head = scopes.try_emplace(facts.scopeHash, kNone).first->second;
        for (std::size_t g = head; g != kNone; g = groups[g].nextInScope)
            if (groups[g].first->scope == facts.scope && groups[g].first->issuer == facts.issuer)
                return g;
        for (std::size_t g = head; g != kNone; g = groups[g].nextInScope) {
            if (groups[g].first->scope != facts.scope)
                continue;
            u8 same = 0;
            const QELStatus s =
                qelX509Services().sameName(qelKeyObjContext(key), groups[g].first->issuer.data(),
                                           groups[g].first->issuer.size(), facts.issuer.data(), facts.issuer.size(), &same);
            if (s == QELError_OutOfMemory)
                error_ = s;
            if (s == QELError_NoErr && same)
                return g;
        }
        groups.push_back(Group{&facts, std::numeric_limits<std::int64_t>::min(), head});
        head = groups.size() - 1;
        return head;
    }
    void readKey(QELKeyObject *key, std::vector<Read> &reads)
    {
        struct Held {
            QELKeyObject *crl;
            const QELX509CRLFacts *facts;
            std::size_t group;
        };
        std::vector<Held> held;
        std::vector<Group> groups;
        std::unordered_map<std::uint64_t, std::size_t> scopes;
        // A CRL read for the first time is asked at once about the
        // certificates its key made, as the marking that follows will.
        const CertBatch *own = nullptr;
        for (QELKeyObject *crl = key->firstChild; crl != nullptr; crl = crl->next) {
            if (!qelKeyObjIsLive(crl) || qelKeyObjType(crl) != QELObjectType_CRL ||
                !(qelKeyObjCRLInfo(crl)->state & QELSigState_Valid))
                continue;
            if (own == nullptr)
                own = &signerCerts_.of(key);
            const QELX509CRLFacts *facts = facts_.crl(crl, error_, own->sigs);
            if (error_ != QELError_NoErr)
                return;
            if (facts == nullptr)
                continue;
            Held h{crl, facts, kNone};
            if (facts->dated) {
                h.group = groupOf(key, groups, scopes, *facts);
                if (error_ != QELError_NoErr)
                    return;
                if (facts->mayDecideWhenIssued && facts->thisUpdate <= now_ &&
                    (!facts->hasNextUpdate || facts->nextUpdate >= now_))
                    groups[h.group].newest = std::max(groups[h.group].newest, facts->thisUpdate);
            }
            held.push_back(h);
        }
        reads.reserve(held.size());
        for (const Held &h : held)
            reads.push_back(Read{h.crl, h.facts, h.group != kNone && groups[h.group].newest > h.facts->thisUpdate,
                                 h.facts->indirect});
    }

    std::int64_t now_;
    QELX509Facts &facts_;
    SignerCerts &signerCerts_;
    QELStatus error_ = QELError_NoErr;
    std::unordered_map<QELKeyObject *, std::vector<Read>> keys_;
};

// The octets of the live CRLs each key holds, gathered once per key.
class HeldCRLs {
public:
    bool holds(QELKeyObject *key, QELKeyObject *crl)
    {
        std::size_t length = 0;
        const u8 *der = qelKeyObjCRLDER(crl, &length);
        if (der == nullptr)
            return false;
        auto [at, fresh] = held_.try_emplace(key);
        if (fresh)
            for (QELKeyObject *own = key->firstChild; own != nullptr; own = own->next) {
                std::size_t ownLength = 0;
                const u8 *ownDER = qelKeyObjIsLive(own) && qelKeyObjType(own) == QELObjectType_CRL
                                       ? qelKeyObjCRLDER(own, &ownLength)
                                       : nullptr;
                if (ownDER != nullptr)
                    at->second.emplace(reinterpret_cast<const char *>(ownDER), ownLength);
            }
        return at->second.contains(std::string_view(reinterpret_cast<const char *>(der), length));
    }

private:
    std::unordered_map<QELKeyObject *, std::unordered_set<std::string_view>> held_;
};

// Marks the certificates a valid CRL of key revokes: the X.509 signatures
// made by key (or by its counterpart in the database to match), and for an
// indirect CRL those of every key of that database, whose certificates
// its certificateIssuer entries may name.
QELStatus markRevoked(QELKeyObject *key, const Supersession::Read &read, QELKeyDB *match, QELX509Facts &facts,
                      HeldCRLs &heldCRLs, SignerCerts &signerCerts, ListedSet &listedNow, QELKeySet *changed)
{
    QELKeyObject *signer = key;
    // A mark set from another database is one this database's own CRLs
    // cannot account for, unless it holds the same CRL under the signer.
    u8 elsewhere = 0;
    if (match != nullptr) {
        u8 fp[20];
        signer = qelKeyObjMaterialFingerprint(key, fp) == 20 ? qelKeyDBFindKeyByFingerprint(match, fp) : nullptr;
        if (signer == nullptr)
            return QELError_NoErr;
        elsewhere = heldCRLs.holds(signer, read.crl) ? 0 : kMarkedElsewhere;
    }
    const auto markListed = [&](const CertBatch &batch) -> QELStatus {
        for (std::size_t i = 0; i < batch.sigs.size(); ++i) {
            if (!batch.listed[i])
                continue;
            QELKeyObject *sig = batch.sigs[i];
            listedNow.insert(sig);
            QELSigInfo *si = qelKeyObjSigInfo(sig);
            const u8 marks = QELSigState_RevokedByCRL | elsewhere;
            if ((si->state & marks) != marks) {
                si->state |= marks;
                if (changed != nullptr)
                    if (QELStatus a = qelKeySetAddObject(qelKeyObjTopKey(sig), changed); a != QELError_NoErr)
                        return a;
            }
        }
        return QELError_NoErr;
    };
    if (read.facts->entries == 0)
        return QELError_NoErr;
    CertBatch &own = signerCerts.of(signer);
    if (QELStatus s = own.ask(facts, read.crl, *read.facts); s != QELError_NoErr)
        return s;
    if (QELStatus s = markListed(own); s != QELError_NoErr || !read.indirect)
        return s;
    // An indirect CRL is read again for the certificates of every other key.
    CertBatch others;
    for (QELKeyObject *k = qelKeyObjKeyDB(signer)->firstKey; k != nullptr; k = k->next)
        if (k != signer && qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key)
            for (QELKeyObject *sig = qelKeyObjKeyInfo(k)->firstSig; sig != nullptr;
                 sig = qelKeyObjSigInfo(sig)->nextBySigner)
                others.add(sig);
    if (others.sigs.empty())
        return QELError_NoErr;
    if (QELStatus s = others.ask(facts, read.crl, *read.facts); s != QELError_NoErr)
        return s;
    return markListed(others);
}

// A mark is what the CRLs held say, whenever they were checked: one that a
// CRL of this database set, which a newer one of its issuer and scope
// that could itself decide has since replaced without the entry (as CAs
// do for a lifted hold or an expired certificate), is lifted, as if the
// two had been checked together. Only this database's own CRLs lift a
// mark, and only one they account for: a mark that a CRL of another
// database checked beside this one set stays, since that CRL may be newer
// than any held here, and so does one that no CRL held lists (its CRL was
// removed since).
QELStatus liftStaleMarks(QELKeySet *set, QELKeyDB *db, const ListedSet &listedNow, Supersession &supersession,
                         QELX509Facts &facts, QELKeySet *changed)
{
    // The marked certificates that no deciding CRL of their issuer lists,
    // by issuer, and all of them.
    std::vector<std::pair<QELKeyObject *, CertBatch>> byIssuer;
    CertBatch all;
    for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next) {
        if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key || !qelKeySetHas(key, set))
            continue;
        CertBatch marked;
        for (QELKeyObject *sig = qelKeyObjKeyInfo(key)->firstSig; sig != nullptr;
             sig = qelKeyObjSigInfo(sig)->nextBySigner)
            if (qelKeyObjIsLive(sig) && qelSigIsRevokedByCRL(sig) && !listedNow.contains(sig) &&
                !(qelKeyObjSigInfo(sig)->state & kMarkedElsewhere)) {
                marked.add(sig);
                all.add(sig);
            }
        if (!marked.sigs.empty())
            byIssuer.emplace_back(key, std::move(marked));
    }
    if (all.sigs.empty())
        return QELError_NoErr;
    // A listing by a CRL that no longer decides accounts for a mark; one by
    // an indirect CRL of any key that still decides keeps it.
    std::unordered_set<QELKeyObject *> replaced, kept;
    for (auto &[issuer, marked] : byIssuer)
        for (const Supersession::Read &read : supersession.crlsOf(issuer)) {
            if (!read.replaced)
                continue;
            if (QELStatus s = marked.ask(facts, read.crl, *read.facts); s != QELError_NoErr)
                return s;
            for (std::size_t i = 0; i < marked.sigs.size(); ++i)
                if (marked.listed[i])
                    replaced.insert(marked.sigs[i]);
        }
    for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next) {
        if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key)
            continue;
        for (const Supersession::Read &read : supersession.crlsOf(key)) {
            if (!read.indirect)
                continue;
            if (QELStatus s = all.ask(facts, read.crl, *read.facts); s != QELError_NoErr)
                return s;
            for (std::size_t i = 0; i < all.sigs.size(); ++i)
                if (all.listed[i] && qelKeyObjSigInfo(all.sigs[i])->signer != key)
                    (read.replaced ? replaced : kept).insert(all.sigs[i]);
        }
    }
    for (QELKeyObject *sig : all.sigs) {
        if (kept.contains(sig) || !replaced.contains(sig))
            continue;
        qelKeyObjSigInfo(sig)->state &= u8(~QELSigState_RevokedByCRL);
        if (changed != nullptr)
            if (QELStatus a = qelKeySetAddObject(qelKeyObjTopKey(sig), changed); a != QELError_NoErr)
                return a;
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeySigCheckCRLs(QELKeySet *set, bool recheck, QELKeyDB *match, QELKeySet *changed)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    QELKeyDB *db = qelKeySetKeyDB(set);
    try {
        ListedSet listedNow;
        // A database mirrored from the service keeps nothing between checks.
        std::optional<QELX509Facts> scratch;
        QELX509Facts &facts = qelKeyDBIsRemote(db) ? scratch.emplace(nullptr) : qelX509FactsOf(db);
        facts.beginCheck();
        SignerCerts signerCerts;
        Supersession supersession(qelTrustNow(), facts, signerCerts);
        HeldCRLs heldCRLs;
        for (QELKeyObject *key = db->firstKey; key != nullptr; key = key->next) {
            if (!qelKeyObjIsLive(key) || qelKeyObjType(key) != QELObjectType_Key || !qelKeySetHas(key, set))
                continue;
            for (QELKeyObject *crl = key->firstChild; crl != nullptr; crl = crl->next) {
                if (!qelKeyObjIsLive(crl) || qelKeyObjType(crl) != QELObjectType_CRL)
                    continue;
                QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
                if (recheck || !(ci->state & (QELSigState_Checked | QELSigState_Valid))) {
                    // A signature once verified holds for the object's life:
                    // a run that adds one CRL does not verify all the others.
                    QELStatus v = QELError_NoErr;
                    if (!(ci->verdict & QELCRLVerdict_Verified)) {
                        std::size_t derLength = 0;
                        const u8 *der = qelKeyObjCRLDER(crl, &derLength);
                        v = der != nullptr ? qelX509Services().verifyWithKey(key, der, derLength) : QELError_BadParams;
                        if (v == QELError_NoErr)
                            ci->verdict |= QELCRLVerdict_Verified;
                    }
                    const u8 before = ci->state;
                    if (v == QELError_NoErr)
                        ci->state = QELSigState_Checked | QELSigState_Valid;
                    else if (v == QELError_BadCertificateSignature)
                        ci->state = QELSigState_Checked;
                    if (ci->state != before && match != nullptr && changed != nullptr)
                        if (QELStatus a = qelKeySetAddObject(key, changed); a != QELError_NoErr)
                            return a;
                }
            }
            // Every CRL of the key verified first, so that of one issuer and
            // scope the newest alone marks, whatever their order.
            for (const Supersession::Read &read : supersession.crlsOf(key))
                if (!read.replaced)
                    if (QELStatus s = markRevoked(key, read, match, facts, heldCRLs, signerCerts, listedNow, changed);
                        s != QELError_NoErr)
                        return s;
        }
        // Another database's CRLs only add marks to this one's certificates;
        // this one's own lift only the marks they set.
        const QELStatus s =
            match != nullptr ? QELError_NoErr : liftStaleMarks(set, db, listedNow, supersession, facts, changed);
        return s != QELError_NoErr ? s : supersession.error();
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeySigCountAndCheckCRLs(QELKeySet *set, QELKeyDB *extra, bool recheck, std::uint32_t *outCount,
                                     QELKeySet *changed)
{
    if (outCount != nullptr)
        *outCount = 0;
    if (!qelKeySetIsValid(set) || outCount == nullptr)
        return QELError_BadParams;
    *outCount = qelKeySigCountToCheck(set, extra, recheck, false);
    if (QELStatus s = qelKeySigCheckCRLs(set, recheck, nullptr, changed); s != QELError_NoErr)
        return s;
    if (extra != nullptr)
        return qelKeySigCheckCRLs(qelKeyDBRootSet(extra), recheck, qelKeySetKeyDB(set), changed);
    return QELError_NoErr;
}
