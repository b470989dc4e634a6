// The CRL checks beside a second database (see qelKeyCRLCheck.cpp): a check
// of one database beside another decides as if the other's certificates and
// CRLs were held with its own, and writes nothing into the other.
#include "qelKeyCRLKeeperInternal.h"

#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509FactsInternal.h"
#include "qelX509ServicesInternal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace qel::crl;

namespace {

using Material = std::array<u8, 20>;

// Two databases' kept facts read as one, for the check of one beside the
// other, which decides as if the other's certificates and CRLs were held
// with its own: a key is told by its material, so that a key held in both
// is one key, and a certificate of either is issued by a key of either.
class Union {
public:
    Union(Keeper &own, Keeper &other) : own_(own), other_(other) {}

    Keeper &home(QELKeyObject *o) { return qelKeyObjKeyDB(o) == own_.db() ? own_ : other_; }
    Keeper &away(QELKeyObject *o) { return qelKeyObjKeyDB(o) == own_.db() ? other_ : own_; }

    // A key's material, or null when it cannot be read.
    const Material *material(QELKeyObject *key)
    {
        const auto [at, fresh] = materials_.try_emplace(key);
        if (fresh && qelKeyObjMaterialFingerprint(key, at->second.data()) != 20)
            at->second.fill(0);
        return std::all_of(at->second.begin(), at->second.end(), [](u8 b) { return b == 0; }) ? nullptr
                                                                                              : &at->second;
    }

    // The keys of either database that verify a certificate of either.
    const std::vector<QELKeyObject *> &issuersOf(QELKeyObject *sig)
    {
        if (const auto known = issuers_.find(sig); known != issuers_.end())
            return known->second;
        Keeper &h = home(sig), &a = away(sig);
        std::vector<QELKeyObject *> found = h.issuersOf(sig);
        QELStatus status = QELError_NoErr;
        if (const QELX509Cert *cert = h.facts().cert(sig, status))
            for (QELKeyObject *key : a.keysOfName(cert->keys.issuer, cert->keys.authority)) {
                bool good = false;
                const QELStatus s = qelX509Services().checkKeySignature(sig, key, &good);
                if (s == QELError_OutOfMemory)
                    status = s;
                if (s == QELError_NoErr && good)
                    found.push_back(key);
            }
        if (status != QELError_NoErr)
            own_.fail(status);
        return issuers_[sig] = std::move(found);
    }

    // The materials of the self-signed keys whose certificates, in either
    // database, lead up to the key's.
    const std::vector<Material> &roots(QELKeyObject *key)
    {
        static const std::vector<Material> none;
        const Material *start = material(key);
        if (start == nullptr)
            return none;
        if (const auto known = roots_.find(*start); known != roots_.end())
            return known->second;
        std::vector<Material> found;
        std::vector<std::pair<Material, int>> todo{{*start, 0}};
        std::set<Material> seen{*start};
        while (!todo.empty()) {
            const auto [m, depth] = todo.back();
            todo.pop_back();
            std::vector<QELKeyObject *> certs;
            for (QELKeyObject *k : keysWith(m))
                forEachCertificateOn(k, [&](QELKeyObject *sig) { certs.push_back(sig); });
            for (QELKeyObject *sig : certs) {
                const std::vector<QELKeyObject *> issuers = issuersOf(sig);
                for (QELKeyObject *issuer : issuers) {
                    const Material *im = material(issuer);
                    if (im == nullptr)
                        continue;
                    if (*im == m) {
                        if (std::find(found.begin(), found.end(), m) == found.end())
                            found.push_back(m);
                    } else if (depth < kMostLinks && seen.insert(*im).second) {
                        todo.emplace_back(*im, depth + 1);
                    }
                }
            }
        }
        return roots_[*start] = std::move(found);
    }

    bool shareRoot(QELKeyObject *a, QELKeyObject *b)
    {
        const std::vector<Material> ra = roots(a);
        const std::vector<Material> &rb = roots(b);
        return std::any_of(ra.begin(), ra.end(),
                           [&](const Material &r) { return std::find(rb.begin(), rb.end(), r) != rb.end(); });
    }

    // Whether a CRL of key under the issuer name speaks for a certificate
    // of that issuer, over both databases (Keeper::speaks).
    bool speaks(QELKeyObject *key, u64 name, QELKeyObject *sig)
    {
        const Material *mk = material(key);
        if (mk == nullptr)
            return false;
        const std::vector<QELKeyObject *> issuers = issuersOf(sig);
        if (std::any_of(issuers.begin(), issuers.end(), [&](QELKeyObject *i) {
                const Material *mi = material(i);
                return mi != nullptr && *mi == *mk;
            }))
            return true;
        const std::vector<QELKeyObject *> same = keysWith(*mk);
        if (std::none_of(same.begin(), same.end(), [&](QELKeyObject *k) { return home(k).named(k, name); }))
            return false;
        return std::any_of(issuers.begin(), issuers.end(), [&](QELKeyObject *i) { return shareRoot(key, i); });
    }

    // Keeper::holderMaySign over both databases: whether the key a CRL is
    // kept under may have signed it, by the certificates of the CRL's
    // issuer's name that either database holds of that key. That key is
    // the holder and the same key (its fingerprint: the public numbers and
    // the creation time) in the other database, as one database of both
    // holds them as one key; another key of its key pair (another creation
    // time) is another key there, whose certificates say nothing of what
    // the holder may sign.
    bool holderMaySign(QELKeyObject *key, const QELX509CRLFacts &f)
    {
        u8 print[20];
        if (qelKeyObjFingerprint(key, print) != 20)
            return home(key).holderMaySign(key, f);
        bool named = false, another = false;
        for (Keeper *keeper : {&own_, &other_}) {
            bool outOfMemory = false;
            QELKeyObject *k = keeper == &home(key) ? key
                                                   : qelKeyDBKeyWithIDAndFingerprint(
                                                         keeper->db(), qelKeyObjKeyInfo(key)->keyID, print, outOfMemory);
            if (outOfMemory)
                own_.fail(QELError_OutOfMemory);
            if (k == nullptr)
                continue;
            const auto [from, to] = keeper->kept().certsBySubject.equal_range(f.issuerKey);
            for (auto it = from; it != to; ++it) {
                if (!qelKeyObjIsLiveSignature(it->second) || qelKeyObjTopKey(it->second) != k)
                    continue;
                QELStatus status = QELError_NoErr;
                const QELX509Cert *c = keeper->facts().cert(it->second, status);
                if (status != QELError_NoErr)
                    own_.fail(status);
                if (c != nullptr)
                    (qelX509KeyIDsMatch(f.authority, c->keys.subjectKeyID) == 0 ? another : named) = true;
            }
        }
        return named || !another;
    }

private:
    // The keys of either database holding certificates that have this
    // material.
    std::vector<QELKeyObject *> keysWith(const Material &m)
    {
        if (!indexed_) {
            indexed_ = true;
            for (Keeper *k : {&own_, &other_})
                for (const auto &[name, sig] : k->kept().certsBySubject) {
                    QELKeyObject *key = qelKeyObjIsLiveSignature(sig) ? qelKeyObjTopKey(sig) : nullptr;
                    const Material *km = isLiveKey(key) ? material(key) : nullptr;
                    if (km == nullptr)
                        continue;
                    std::vector<QELKeyObject *> &keys = byMaterial_[*km];
                    if (std::find(keys.begin(), keys.end(), key) == keys.end())
                        keys.push_back(key);
                }
        }
        const auto at = byMaterial_.find(m);
        return at != byMaterial_.end() ? at->second : std::vector<QELKeyObject *>{};
    }

    Keeper &own_, &other_;
    std::unordered_map<const QELKeyObject *, Material> materials_;
    std::unordered_map<const QELKeyObject *, std::vector<QELKeyObject *>> issuers_;
    std::map<Material, std::vector<Material>> roots_;
    std::map<Material, std::vector<QELKeyObject *>> byMaterial_;
    bool indexed_ = false;
};

} // namespace

namespace {

using Marked = std::unordered_map<QELKeyObject *, std::vector<QELKeyObject *>>;

// The certificates of `own`'s database that the CRLs of both databases,
// with the certificates of both, revoke, each with the CRLs that mark it:
// as one database of both would mark them.
QELStatus markedByBoth(Keeper &own, Keeper &other, std::int64_t now, Marked &marked)
{
    Union both(own, other);
    // The CRLs of both, each with the key that signed it: the key it is
    // kept under, or, for one that the key it is held under refused and
    // that no key of its own database signed, a key of the other database.
    struct Record {
        Keeper *keeper; // whose facts read it
        QELKeyObject *crl;
        const QELX509CRLFacts *facts;
        QELKeyObject *key;
        bool valid;
    };
    std::vector<Record> records;
    for (Keeper *k : {&own, &other}) {
        Keeper *away = k == &own ? &other : &own;
        for (auto &[held, kk] : k->kept().keys) {
            auto *key = const_cast<QELKeyObject *>(held);
            if (!isLiveKey(key))
                continue;
            for (const QELX509KeptCRL &r : kk.crls) {
                if (r.group == kNoGroup || r.facts == nullptr || !qelKeyObjIsLive(r.crl))
                    continue;
                const bool valid = k->valid(key, r.crl);
                const bool may = !valid || both.holderMaySign(key, *r.facts);
                records.push_back(Record{k, r.crl, r.facts, key, valid && may});
                // Verified by the key it is held under, which the
                // certificates of the other database name as another key
                // than its signer: it reads not valid here, as in one
                // database of both.
                if (k == &own && !may && r.crl->parent == key)
                    own.refusedBeside(r.crl);
            }
        }
        std::vector<QELKeyObject *> unplaced;
        for (const auto &[name, crl] : k->kept().unplaced)
            unplaced.push_back(crl);
        for (QELKeyObject *crl : unplaced) {
            QELStatus status = QELError_NoErr;
            const QELX509CRLFacts *f = qelKeyObjIsLive(crl) ? k->facts().crl(crl, status) : nullptr;
            if (status != QELError_NoErr)
                return status;
            if (f == nullptr)
                continue;
            std::size_t length = 0;
            const u8 *der = qelKeyObjCRLDER(crl, &length);
            for (QELKeyObject *signer : away->keysOfName(f->issuerKey, f->authority)) {
                const QELStatus v =
                    der != nullptr ? qelX509Services().verifyWithKey(signer, der, length) : QELError_BadParams;
                if (v == QELError_OutOfMemory)
                    return v;
                if (v == QELError_NoErr) {
                    records.push_back(Record{k, crl, f, signer, true});
                    // It reads valid here, as in one database of both,
                    // for the keys of its signer's key pair held here.
                    if (k == &own)
                        own.foundBeside(crl, both.material(signer));
                    break;
                }
            }
        }
    }
    // One group where one key signs CRLs of one issuer and scope in either
    // database; one without a thisUpdate is a group of its own.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const Material *m = both.material(r.key);
        if (m == nullptr)
            continue;
        std::string id(reinterpret_cast<const char *>(m->data()), m->size());
        id.append(reinterpret_cast<const char *>(&r.facts->issuerKey), sizeof r.facts->issuerKey);
        if (r.facts->dated) {
            id += r.facts->scope;
        } else {
            const void *alone = r.crl;
            id.append(reinterpret_cast<const char *>(&alone), sizeof alone);
        }
        groups[id].push_back(i);
    }
    // The certificates of this database each deciding CRL of both marks,
    // with the CRLs that mark them.
    QELStatus status = QELError_NoErr;
    for (const auto &[id, members] : groups) {
        std::optional<std::int64_t> newest;
        for (const std::size_t i : members) {
            const Record &r = records[i];
            if (r.valid && mayDecideAt(*r.facts, now) && (!newest || r.facts->thisUpdate > *newest))
                newest = r.facts->thisUpdate;
        }
        for (const std::size_t i : members) {
            const Record &r = records[i];
            if (!r.valid || (newest && r.facts->thisUpdate < *newest))
                continue;
            const QELX509CRLFacts &f = *r.facts;
            for (const u64 serial : f.serials) {
                const auto [from, to] = own.kept().certsBySerial.equal_range(serial);
                for (auto it = from; it != to; ++it) {
                    QELKeyObject *sig = it->second;
                    const QELX509Cert *cert = qelKeyObjIsLiveSignature(sig) ? own.facts().cert(sig, status) : nullptr;
                    if (status != QELError_NoErr)
                        return status;
                    if (cert == nullptr ||
                        (!f.indirect && (cert->keys.issuer != f.issuerKey || !both.speaks(r.key, f.issuerKey, sig))))
                        continue;
                    u8 listed = 0;
                    const QELX509Cert *one[] = {cert};
                    if (QELStatus s = r.keeper->facts().marks(r.crl, f, one, &listed); s != QELError_NoErr)
                        return s;
                    // Of the CRLs that mark it, those of `other` are named
                    // (a check beside keeps the mark until `own`'s
                    // database holds them); one `own` holds (which only a
                    // key of `other` verifies) is its database's to judge
                    // at its next own check, and its mark goes with it.
                    if (listed) {
                        std::vector<QELKeyObject *> &by = marked[sig];
                        if (r.keeper == &other)
                            by.push_back(r.crl);
                    }
                }
            }
        }
        for (Keeper *k : {&own, &other})
            if (k->status() != QELError_NoErr)
                return k->status();
    }
    return QELError_NoErr;
}

} // namespace

// The certificates of `db` checked beside `second` as if the second
// database's certificates and CRLs were held with its own: each reads
// revoked exactly when the CRLs of both, with the certificates of both,
// revoke it. A mark only the second database's CRLs account for carries
// 0x80 and the octets of the CRLs that set it, and stays until this
// database holds them (one a CRL held here set through a key there lasts
// until this database's next own check, or the CRL's removal); a mark the
// second database's newer CRL lifts comes
// back at this database's own next check. Nothing is written into
// `second`.
QELStatus qel::crl::checkBeside(QELKeyDB *db, QELKeyDB *second, std::vector<QELKeyObject *> *changed)
{
    const std::int64_t now = qelTrustNow();
    FactsFor ownFacts(db), otherFacts(second);
    Keeper own(ownFacts.get(), db, false, now), other(otherFacts.get(), second, true, now);
    // What a check beside another database found of this one's CRLs does
    // not outlast it.
    if (QELStatus s = own.dropFoundBeside(); s != QELError_NoErr)
        return s;
    // This database's own check has run first; without it, a new build
    // sets its marks.
    if (!own.kept().built || !own.kept().marksSet)
        if (QELStatus s = runOwnCheck(own, qelKeyDBRootSet(db), false, changed, nullptr); s != QELError_NoErr)
            return s;
    if (QELStatus s = other.kept().built ? other.sync() : other.build(); s != QELError_NoErr)
        return s;
    Marked marked;
    if (QELStatus s = markedByBoth(own, other, now, marked); s != QELError_NoErr)
        return s;
    for (const auto &[serial, sig] : own.kept().certsBySerial) {
        if (!qelKeyObjIsLiveSignature(sig))
            continue;
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        const bool counted = own.kept().counts.count(sig) != 0;
        const auto by = marked.find(sig);
        u8 after = si->state;
        if (by != marked.end()) {
            if (!counted) {
                // Its own CRLs do not account for the mark: the octets of
                // those that set it are kept, and it stays until this
                // database holds them.
                std::vector<u64> &octets = own.kept().elsewhere[sig];
                // (What a step left of a mark since lifted speaks no more.)
                if (!(si->state & kMarkedElsewhere))
                    octets.clear();
                for (QELKeyObject *crl : by->second)
                    if (const u64 o = octetsKey(crl); std::find(octets.begin(), octets.end(), o) == octets.end())
                        octets.push_back(o);
                after |= QELSigState_RevokedByCRL | kMarkedElsewhere;
            }
        } else if ((si->state & QELSigState_RevokedByCRL) && !(si->state & kMarkedElsewhere)) {
            // A newer CRL there replaced the one that marks it here: this
            // database's own next check sets the mark again. A mark a CRL
            // of another database set stays, whatever is beside this check,
            // until this database holds the CRLs that set it.
            after &= static_cast<u8>(~QELSigState_RevokedByCRL);
            if (counted)
                own.kept().liftedBeside.insert(sig);
        }
        if (after == si->state)
            continue;
        if (!qelKeyDBUndoKeep(sig))
            return QELError_OutOfMemory;
        si->state = after;
        if (changed != nullptr)
            changed->push_back(qelKeyObjTopKey(sig));
    }
    return own.status();
}

bool qelSigIsRevokedElsewhere(QELKeyObject *sig)
{
    constexpr u8 both = static_cast<u8>(QELSigState_RevokedByCRL | kMarkedElsewhere);
    return (qelKeyObjSigInfo(sig)->state & both) == both;
}

QELStatus qelKeyDBCertificatesRevokedBeside(QELKeyDB *second, QELKeyDB *home,
                                            std::unordered_set<const QELKeyObject *> &out)
{
    if (!qelKeyDBIsValid(second) || !qelKeyDBIsValid(home) || second == home)
        return QELError_BadParams;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        const std::int64_t now = qelTrustNow();
        FactsFor secondFacts(second), homeFacts(home);
        // Both only read: the second database's marks are its own readers'
        // to set, and this database's were set by its check.
        Keeper there(secondFacts.get(), second, true, now), here(homeFacts.get(), home, true, now);
        for (Keeper *k : {&there, &here})
            if (QELStatus s = k->kept().built ? k->sync() : k->build(); s != QELError_NoErr)
                return s;
        Marked marked;
        if (QELStatus s = markedByBoth(there, here, now, marked); s != QELError_NoErr)
            return s;
        for (const auto &[sig, crls] : marked)
            out.insert(sig);
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}
