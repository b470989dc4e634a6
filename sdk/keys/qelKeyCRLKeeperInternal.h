// What the CRL checks keep of one database, read or kept in step with its
// tree (Keeper), shared by the check of a database's own CRLs
// (qelKeyCRLCheck.cpp) and the check of one beside a second database
// (qelKeyCRLBeside.cpp); the rules they follow are told there. Everything
// here runs under qelX509FactsLock().
#pragma once

#include "qelEnumeratedSetInternal.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySetInternal.h"
#include "qelX509FactsInternal.h"
#include "qelX509KeyRankInternal.h"
#include "qelX509ServicesInternal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qel::crl {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

// With the revoked mark in a signature's state: a CRL of another database
// checked beside this one set it, which this database's own CRLs cannot
// account for.
constexpr u8 kMarkedElsewhere = 0x80;
constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();
// The most certificates followed up from a key to a root.
constexpr int kMostLinks = 32;

inline bool isLiveKey(QELKeyObject *k) { return k != nullptr && qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key; }

inline QELKeyObject *signerOf(QELKeyObject *sig) { return qelKeyObjSigInfo(sig)->signer; }

inline u64 mix(u64 x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A key of a CRL's octets: the same CRL held twice has one key.
inline u64 octetsKey(QELKeyObject *crl)
{
    std::size_t length = 0;
    const u8 *der = qelKeyObjCRLDER(crl, &length);
    return der != nullptr ? std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(der), length))
                          : 0;
}

inline bool mayDecideAt(const QELX509CRLFacts &f, std::int64_t now)
{
    return f.mayDecideWhenIssued && f.thisUpdate <= now && (!f.hasNextUpdate || f.nextUpdate >= now);
}

// The live keys of a set: an enumerated set names them, another is asked
// of every key of its database.
template <class F>
void forEachKeyOf(QELKeySet *set, F &&f)
{
    std::vector<QELKeyObject *> keys;
    if (qelEnumeratedSetKeys(set, keys)) {
        for (QELKeyObject *k : keys)
            if (isLiveKey(k))
                f(k);
        return;
    }
    for (QELKeyObject *k = qelKeySetKeyDB(set)->firstKey; k != nullptr; k = k->next)
        if (isLiveKey(k) && qelKeySetHas(k, set))
            f(k);
}

// The live certificates a key carries (the X.509 signatures on its user
// IDs).
template <class F>
void forEachCertificateOn(QELKeyObject *key, F &&f)
{
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_UserID)
            continue;
        for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
            if (qelKeyObjIsLiveSignature(g) && qelKeyObjSigIsX509(g))
                f(g);
    }
}

// One database's kept facts, read or kept in step under the facts lock.
// beside: the database is only read, beside another being checked: nothing
// is written into its objects, and its marks are not set.
class Keeper {
public:
    Keeper(QELX509Facts &facts, QELKeyDB *db, bool beside, std::int64_t now)
        : facts_(facts), kept_(facts.kept()), db_(db), beside_(beside), now_(now)
    {
    }

    QELX509Facts &facts() { return facts_; }
    QELX509Kept &kept() { return kept_; }
    QELKeyDB *db() const { return db_; }

    // Makes the kept facts again from the tree: the certificates' indexes
    // and every key's CRLs in their groups (every group touched).
    QELStatus build()
    {
        facts_.noteAll();
        static_cast<void>(facts_.takeNotedCRLs());
        if (indexCertificates() != QELError_NoErr)
            return status_;
        for (QELKeyObject *key = db_->firstKey; key != nullptr && status_ == QELError_NoErr; key = key->next) {
            if (!isLiveKey(key))
                continue;
            for (QELKeyObject *crl = key->firstChild; crl != nullptr && status_ == QELError_NoErr; crl = crl->next) {
                if (!qelKeyObjIsLive(crl) || qelKeyObjType(crl) != QELObjectType_CRL)
                    continue;
                // What a check beside another database found of it (put
                // back by a step taken back, say) does not outlast a new
                // build of its own database.
                if (!beside_ && qelCRLIsBesideMark(qelKeyObjCRLInfo(crl)->signer) && !qelCRLDropSigner(crl))
                    fail(QELError_OutOfMemory);
                addCRL(key, crl);
            }
        }
        kept_.built = status_ == QELError_NoErr;
        return status_;
    }

    // The certificates' indexes: made where they are not, else the
    // certificates that joined since taken in.
    QELStatus indexCertificates()
    {
        if (kept_.certsIndexed) {
            for (QELKeyObject *sig : facts_.takeNotedCertificates())
                if (status_ == QELError_NoErr && qelKeyObjIsLiveSignature(sig))
                    takeIn(sig);
            return status_;
        }
        static_cast<void>(facts_.takeNotedCertificates()); // the walk finds them
        for (QELKeyObject *key = db_->firstKey; key != nullptr && status_ == QELError_NoErr; key = key->next)
            if (isLiveKey(key))
                forEachCertificateOn(key, [&](QELKeyObject *sig) {
                    if (status_ == QELError_NoErr)
                        indexCertificate(sig);
                });
        kept_.certsIndexed = status_ == QELError_NoErr;
        return status_;
    }

    // Takes in the certificates and CRLs that joined or left the tree
    // since: what they may change is read again.
    QELStatus sync()
    {
        if (indexCertificates() != QELError_NoErr)
            return status_;
        for (QELKeyObject *crl : facts_.takeNotedCRLs()) {
            auto *key = static_cast<QELKeyObject *>(crl->parent);
            if (key == nullptr || qelKeyObjType(key) != QELObjectType_Key)
                continue;
            addCRL(key, crl);
            if (status_ != QELError_NoErr)
                return status_;
        }
        return QELError_NoErr;
    }

    // Whether the CRL's signature was verified with the key it is kept
    // under: for the key it is held under, the state a check of its own
    // database wrote, or beside it what this process found (verified now
    // where no check judged it); for another key of its issuer's name,
    // what this process found.
    bool valid(QELKeyObject *key, QELKeyObject *crl)
    {
        const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        if (key != crl->parent)
            return qelCRLValidFor(crl, key) || crlHolds(crl, key);
        // Valid for another key: the key it is held under refused it. One
        // a check beside another database refused the key it is held under
        // verified.
        const bool refusedBeside = ci->signer == qelCRLRefusedBesideMark();
        if (ci->signer != nullptr && !refusedBeside)
            return false;
        if (const QELX509CRLFacts *f = facts_.crl(crl, status_); f != nullptr && !holderMaySign(key, *f))
            return false;
        if (refusedBeside || (ci->state & QELSigState_Valid))
            return true;
        if (!beside_ || (ci->state & QELSigState_Checked))
            return false;
        return verifiedKept(kept_.crlVerdictsBeside, crl, crl, key);
    }

    // Whether the key verifies the CRL, asked once per entry of the map
    // the answer is kept in (kept, not written).
    template <typename Verdicts, typename Entry>
    bool verifiedKept(Verdicts &verdicts, const Entry &entry, QELKeyObject *crl, QELKeyObject *key)
    {
        if (const auto known = verdicts.find(entry); known != verdicts.end())
            return known->second;
        std::size_t length = 0;
        const u8 *der = qelKeyObjCRLDER(crl, &length);
        const QELStatus v = der != nullptr ? qelX509Services().verifyWithKey(key, der, length) : QELError_BadParams;
        if (v == QELError_OutOfMemory)
            fail(v);
        // One that could not be checked at all is tried again later.
        if (v == QELError_NoErr || v == QELError_BadCertificateSignature)
            verdicts.emplace(entry, v == QELError_NoErr);
        return v == QELError_NoErr;
    }

    // The members of a group that decide now: of those that may decide,
    // the newest replaces the older (a CRL that may not be used, is not yet
    // issued or has long expired replaces nothing). One key pair held as
    // two keys signs one series of CRLs, whichever key holds each: the
    // newest of the pair's groups of that issuer and scope replaces the
    // older ones under every key of the pair.
    std::vector<std::size_t> deciding(QELKeyObject *key, QELX509KeptKey &kk, const QELX509KeptGroup &g)
    {
        std::optional<std::int64_t> newest = newestIn(key, kk, g);
        for (const auto &[other, og] : pairGroups(key, g)) {
            QELX509KeptKey *ok = keptOf(other);
            const std::optional<std::int64_t> theirs = newestIn(const_cast<QELKeyObject *>(other), *ok, ok->groups[og]);
            if (theirs && (!newest || *theirs > *newest))
                newest = theirs;
        }
        std::vector<std::size_t> out;
        for (auto it = g.members.rbegin(); it != g.members.rend(); ++it) {
            if (newest && it->first < *newest)
                break;
            const QELX509KeptCRL &m = kk.crls[it->second];
            if (qelKeyObjIsLive(m.crl) && valid(key, m.crl))
                out.push_back(it->second);
        }
        return out;
    }

    // The thisUpdate of the newest member of a group that may decide.
    std::optional<std::int64_t> newestIn(QELKeyObject *key, QELX509KeptKey &kk, const QELX509KeptGroup &g)
    {
        for (auto it = g.members.rbegin(); it != g.members.rend(); ++it) {
            const QELX509KeptCRL &m = kk.crls[it->second];
            if (qelKeyObjIsLive(m.crl) && mayDecideAt(*m.facts, now_) && valid(key, m.crl))
                return it->first;
        }
        return std::nullopt;
    }

    // The groups of the same issuer and scope as a key's group that the
    // other live keys of its key pair keep (a lookup by the pair's public
    // numbers, not a walk of the keys).
    std::vector<std::pair<const QELKeyObject *, std::size_t>> pairGroups(QELKeyObject *key, const QELX509KeptGroup &g)
    {
        std::vector<std::pair<const QELKeyObject *, std::size_t>> out;
        const std::array<u8, 20> *mine = g.first != nullptr && g.first->dated ? material(key) : nullptr;
        const auto at = mine != nullptr ? kept_.crlKeysByNumbers.find(*mine) : kept_.crlKeysByNumbers.end();
        if (at == kept_.crlKeysByNumbers.end() || at->second.size() < 2)
            return out;
        // Read in place, by position: nothing below adds to the index (an
        // entry of the map stays where it is whatever is added, and a key
        // added to this one's list would be read by its new position).
        const std::vector<const QELKeyObject *> &keys = at->second;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const QELKeyObject *other = keys[i];
            auto *k = const_cast<QELKeyObject *>(other);
            QELX509KeptKey *ok = other != key && isLiveKey(k) ? keptOf(other) : nullptr;
            if (ok == nullptr)
                continue;
            if (const std::size_t og = findGroup(k, *ok, *g.first); og != kNoGroup)
                out.emplace_back(other, og);
        }
        return out;
    }

    // Whether the key a CRL is held under may have signed it: not where
    // every certificate of the CRL's issuer's name it holds carries a key
    // identifier that the CRL names as another key's.
    bool holderMaySign(QELKeyObject *holder, const QELX509CRLFacts &f)
    {
        bool named = false, another = false;
        const auto [from, to] = kept_.certsBySubject.equal_range(f.issuerKey);
        for (auto it = from; it != to && status_ == QELError_NoErr; ++it) {
            if (!qelKeyObjIsLiveSignature(it->second) || qelKeyObjTopKey(it->second) != holder)
                continue;
            const QELX509Cert *c = facts_.cert(it->second, status_);
            if (c == nullptr)
                continue;
            (qelX509KeyIDsMatch(f.authority, c->keys.subjectKeyID) == 0 ? another : named) = true;
        }
        return named || !another;
    }

    // Whether what a check found of a CRL under the key it is held under
    // no longer stands with the certificates that key holds now: it reads
    // valid, but its authority names another key than that key's
    // certificates name (one came since); or it reads refused and no
    // certificate of the key names another key any more, where that key's
    // signature is not known not to verify (it may have been refused for
    // the names alone, here or before the rings were written: its
    // signature is then asked once in this process). It is judged again, as
    // a fresh database of what is held would judge it.
    bool judgedAgainstNames(QELKeyObject *key, QELKeyObject *crl, const QELX509CRLFacts *f)
    {
        const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        if (f == nullptr || beside_ || crl->parent != key || ci->signer != nullptr ||
            !(ci->state & (QELSigState_Checked | QELSigState_Valid)))
            return false;
        const bool may = holderMaySign(key, *f);
        return (ci->state & QELSigState_Valid) ? !may : may && !(ci->verdict & QELCRLVerdict_Refused);
    }

    // The live keys that hold a certificate of the name, each once, as key
    // identifiers rank them for something that names its signer by
    // authority: those it names first, then those whose certificates carry
    // no identifier; never one it names as another key (the chain checks'
    // rule). Within a rank by key ID (QELX509KeyRanking, the one ranking
    // the toolkit's imports use too).
    std::vector<QELKeyObject *> keysOfName(u64 name, const std::vector<u8> &authority)
    {
        QELX509KeyRanking ranking;
        const auto [from, to] = kept_.certsBySubject.equal_range(name);
        for (auto it = from; it != to && status_ == QELError_NoErr; ++it) {
            QELKeyObject *key = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
            const QELX509Cert *c = isLiveKey(key) ? facts_.cert(it->second, status_) : nullptr;
            if (c != nullptr)
                ranking.note(key, qelX509KeyIDsMatch(authority, c->keys.subjectKeyID));
        }
        return ranking.keys();
    }

    // The same of the keys the name's certificates indexed from `from` on
    // (in the order they were indexed) bring, and in *outEnd where those
    // end: a key of the name held before `from` that none of them brings
    // again is left out.
    std::vector<QELKeyObject *> keysOfNameSince(u64 name, const std::vector<u8> &authority, std::size_t from,
                                                std::size_t *outEnd)
    {
        QELX509KeyRanking ranking;
        const auto at = kept_.certsBySubjectInOrder.find(name);
        const std::size_t end = at != kept_.certsBySubjectInOrder.end() ? at->second.size() : 0;
        *outEnd = end;
        for (std::size_t i = from; i < end && status_ == QELError_NoErr; ++i) {
            QELKeyObject *sig = at->second[i];
            QELKeyObject *key = qelKeyObjIsLiveSignature(sig) ? qelKeyObjTopKey(sig) : nullptr;
            const QELX509Cert *c = isLiveKey(key) ? facts_.cert(sig, status_) : nullptr;
            if (c != nullptr)
                ranking.note(key, qelX509KeyIDsMatch(authority, c->keys.subjectKeyID));
        }
        return ranking.keys();
    }

    // The keys under a certificate's issuer name whose key verifies it.
    const std::vector<QELKeyObject *> &issuersOf(QELKeyObject *sig)
    {
        const auto [at, fresh] = kept_.issuers.try_emplace(sig);
        if (!fresh)
            return at->second;
        const QELX509Cert *cert = facts_.cert(sig, status_);
        if (cert == nullptr)
            return at->second;
        std::vector<QELKeyObject *> found;
        for (QELKeyObject *key : keysOfName(cert->keys.issuer, cert->keys.authority))
            if (certificateHolds(sig, key))
                found.push_back(key);
        // The cache may have grown meanwhile (certificateHolds asks no
        // more of it, but keysOfName may read facts): looked up again.
        std::vector<QELKeyObject *> &slot = kept_.issuers[sig];
        slot = std::move(found);
        return slot;
    }

    // The self-signed keys whose certificates lead up to the key, through
    // certificates whose signatures hold.
    const std::vector<const QELKeyObject *> &roots(QELKeyObject *key)
    {
        if (const auto known = kept_.roots.find(key); known != kept_.roots.end())
            return known->second;
        std::vector<const QELKeyObject *> found;
        std::vector<std::pair<QELKeyObject *, int>> todo{{key, 0}};
        std::unordered_set<const QELKeyObject *> seen{key};
        while (!todo.empty()) {
            const auto [k, depth] = todo.back();
            todo.pop_back();
            std::vector<QELKeyObject *> certs;
            forEachCertificateOn(k, [&](QELKeyObject *sig) { certs.push_back(sig); });
            for (QELKeyObject *sig : certs) {
                const std::vector<QELKeyObject *> issuers = issuersOf(sig);
                for (QELKeyObject *issuer : issuers) {
                    if (issuer == k) {
                        if (std::find(found.begin(), found.end(), k) == found.end())
                            found.push_back(k);
                    } else if (depth < kMostLinks && seen.insert(issuer).second) {
                        todo.emplace_back(issuer, depth + 1);
                    }
                }
            }
        }
        return kept_.roots[key] = std::move(found);
    }

    bool shareRoot(QELKeyObject *a, QELKeyObject *b)
    {
        const std::vector<const QELKeyObject *> ra = roots(a);
        const std::vector<const QELKeyObject *> &rb = roots(b);
        return std::any_of(ra.begin(), ra.end(),
                           [&](const QELKeyObject *r) { return std::find(rb.begin(), rb.end(), r) != rb.end(); });
    }

    // Whether the key holds a certificate of the given subject name.
    bool named(QELKeyObject *key, u64 name)
    {
        const auto [from, to] = kept_.certsBySubject.equal_range(name);
        return std::any_of(from, to, [&](const auto &e) {
            return qelKeyObjIsLiveSignature(e.second) && qelKeyObjTopKey(e.second) == key;
        });
    }

    // Whether a direct CRL of key under the issuer name speaks for a
    // certificate of that issuer: its key issued it, or it is the CA's
    // other key under that name with a root in common with the one that
    // did.
    bool speaks(QELKeyObject *key, u64 name, QELKeyObject *sig)
    {
        const std::vector<QELKeyObject *> issuers = issuersOf(sig);
        if (std::find(issuers.begin(), issuers.end(), key) != issuers.end())
            return true;
        // One key pair signs alike whatever creation time a database holds
        // it under: a CRL kept under one key of the pair speaks as any key
        // of the pair named under the issuer's name would, so that a key
        // certified only by a key nobody holds does not hide the one a
        // path from a root reaches. Where another key of the pair issued
        // the certificate, the pair signed both, whether or not that key
        // leads up to a root (its certificate from the root may have gone,
        // leaving one only a key nobody holds made).
        const std::vector<QELKeyObject *> &others = pairedUnder(key, name);
        if (std::any_of(others.begin(), others.end(), [&](QELKeyObject *k) {
                return std::find(issuers.begin(), issuers.end(), k) != issuers.end();
            }))
            return true;
        std::vector<QELKeyObject *> pair{key};
        pair.insert(pair.end(), others.begin(), others.end());
        for (QELKeyObject *k : pair)
            if (named(k, name) &&
                std::any_of(issuers.begin(), issuers.end(), [&](QELKeyObject *i) { return shareRoot(k, i); }))
                return true;
        return false;
    }

    // The other live keys of the key's key pair (its public numbers) that
    // hold a certificate of the name, asked once per key and name a
    // Keeper lives (a walk of the name's certificates, not of the
    // database).
    const std::vector<QELKeyObject *> &pairedUnder(QELKeyObject *key, u64 name)
    {
        const auto [at, fresh] = paired_.try_emplace({key, name});
        if (!fresh)
            return at->second;
        std::vector<QELKeyObject *> found;
        const std::array<u8, 20> *mine = material(key);
        const auto [from, to] = kept_.certsBySubject.equal_range(name);
        for (auto it = from; it != to && mine != nullptr; ++it) {
            QELKeyObject *other = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
            if (other == nullptr || other == key || !isLiveKey(other) ||
                std::find(found.begin(), found.end(), other) != found.end())
                continue;
            if (const std::array<u8, 20> *theirs = material(other); theirs != nullptr && *theirs == *mine)
                found.push_back(other);
        }
        std::vector<QELKeyObject *> &slot = paired_[{key, name}];
        slot = std::move(found);
        return slot;
    }

    // A key's public numbers' digest, or null where it cannot be read.
    const std::array<u8, 20> *material(QELKeyObject *key)
    {
        const auto [at, fresh] = materials_.try_emplace(key);
        if (fresh) {
            const QELStatus s = qelKeyObjMaterialFingerprint(key, at->second.first.data());
            if (s == QELError_OutOfMemory)
                fail(s);
            at->second.second = s == 20;
        }
        return at->second.second ? &at->second.first : nullptr;
    }

    // The kept CRLs of a key (null when it holds none).
    QELX509KeptKey *keptOf(const QELKeyObject *key)
    {
        const auto at = kept_.keys.find(key);
        return at != kept_.keys.end() ? &at->second : nullptr;
    }

    // A CRL the key it is held under refused, kept under the key of its
    // issuer's name that signed it, where one does: it counts for that key,
    // as the same CRL given as DER would be kept under it. Its group is
    // read again.
    void rehome(QELKeyObject *key, QELX509KeptKey &kk, std::size_t i)
    {
        QELX509KeptCRL &r = kk.crls[i];
        if (r.facts == nullptr || r.crl->parent != key || kept_.crlKeys.count(r.crl) != 0)
            return;
        QELKeyObject *signer = otherSigner(key, r.crl, *r.facts);
        if (signer == nullptr) {
            const auto [from, to] = kept_.unplaced.equal_range(r.facts->issuerKey);
            if (std::none_of(from, to, [&](const auto &e) { return e.second == r.crl; }))
                kept_.unplaced.emplace(r.facts->issuerKey, r.crl);
            return;
        }
        QELKeyObject *crl = r.crl;
        if (r.group != kNoGroup) {
            auto &members = kk.groups[r.group].members;
            for (auto it = members.begin(); it != members.end(); ++it)
                if (it->second == i) {
                    members.erase(it);
                    break;
                }
            kept_.touched.emplace_back(key, r.group);
            r.group = kNoGroup;
        }
        kk.unjudged.erase(i);
        kept_.crlKeys[crl] = signer;
        recordSigner(crl, signer);
        addCRL(key, crl);
    }

    QELStatus status() const { return status_; }
    void fail(QELStatus s)
    {
        if (status_ == QELError_NoErr)
            status_ = s;
    }

private:
    void indexCertificate(QELKeyObject *sig)
    {
        const QELX509Cert *cert = facts_.cert(sig, status_);
        if (cert == nullptr || !kept_.certsIndexedSet.insert(sig).second)
            return;
        kept_.certsBySerial.emplace(cert->keys.serial, sig);
        kept_.certsBySubject.emplace(cert->keys.subject, sig);
        kept_.certsBySubjectInOrder[cert->keys.subject].push_back(sig);
        kept_.certsByIssuer.emplace(cert->keys.issuer, sig);
        kept_.certsBySigner.emplace(signerOf(sig), sig);
    }

    // Every group of the keys that hold a certificate of the name, and
    // every group of the name's CRLs (a key whose own certificate of the
    // name went still speaks through its key pair's), is set again whole.
    void refreshName(u64 name)
    {
        const auto [crlsFrom, crlsTo] = kept_.groupsByIssuer.equal_range(name);
        for (auto it = crlsFrom; it != crlsTo; ++it)
            kept_.refresh.push_back(it->second);
        // (Each key once, found by a table: a name anyone can give
        // thousands of keys must not cost their square at each step.)
        const auto [from, to] = kept_.certsBySubject.equal_range(name);
        std::vector<QELKeyObject *> keys;
        std::unordered_set<const QELKeyObject *> met;
        for (auto it = from; it != to; ++it)
            if (QELKeyObject *key = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
                key != nullptr && met.insert(key).second)
                keys.push_back(key);
        for (QELKeyObject *key : keys)
            if (QELX509KeptKey *kk = keptOf(key))
                for (std::size_t g = 0; g < kk->groups.size(); ++g)
                    kept_.refresh.emplace_back(key, g);
        // A CRL of the name that the key it is held under refused may have
        // its signer now.
        std::vector<QELKeyObject *> waiting;
        const auto [wait, end] = kept_.unplaced.equal_range(name);
        for (auto it = wait; it != end; ++it)
            waiting.push_back(it->second);
        kept_.unplaced.erase(name);
        for (QELKeyObject *crl : waiting) {
            auto *holder = static_cast<QELKeyObject *>(crl->parent);
            QELX509KeptKey *kk = qelKeyObjIsLive(crl) ? keptOf(holder) : nullptr;
            const auto at = kk != nullptr ? kk->at.find(crl) : decltype(kk->at.end()){};
            if (kk != nullptr && at != kk->at.end())
                rehome(holder, *kk, at->second);
        }
    }

    // A certificate that joined the tree: indexed, and whatever it may
    // change set again: the issuers found and the roots (kept only as a
    // cache), the marks of the CRLs of its issuer's name (which may list
    // it), of its subject's name (whose keys it may join) and of the names
    // whose certificates lead up through it (whose keys it may root), and
    // of indirect CRLs. A run that brings one certificate costs what its
    // names hold, not the database.
    void takeIn(QELKeyObject *sig)
    {
        const QELX509Cert *cert = facts_.cert(sig, status_);
        if (cert == nullptr || kept_.certsIndexedSet.count(sig) != 0)
            return;
        indexCertificate(sig);
        kept_.issuers.clear();
        kept_.roots.clear();
        if (!kept_.built)
            return;
        kept_.joined.push_back(sig);
        kept_.certsChanged.insert(qelKeyObjTopKey(sig));
        refreshName(cert->keys.issuer);
        std::vector<u64> todo{cert->keys.subject};
        std::unordered_set<u64> seen{cert->keys.subject, cert->keys.issuer};
        while (!todo.empty() && status_ == QELError_NoErr) {
            const u64 name = todo.back();
            todo.pop_back();
            refreshName(name);
            const auto [from, to] = kept_.certsByIssuer.equal_range(name);
            std::vector<u64> below;
            for (auto it = from; it != to; ++it)
                if (const QELX509Cert *c = qelKeyObjIsLiveSignature(it->second) ? facts_.cert(it->second, status_)
                                                                               : nullptr)
                    below.push_back(c->keys.subject);
            // (A name seen is passed before the index is asked, and asked
            // by find: counting walks every certificate of the name, and a
            // CA's own name is below it once for each link of its keys.)
            for (const u64 next : below)
                if (seen.count(next) == 0 && kept_.certsByIssuer.find(next) != kept_.certsByIssuer.end()) {
                    seen.insert(next);
                    todo.push_back(next);
                }
        }
        for (const auto &g : kept_.indirect)
            kept_.refresh.push_back(g);
    }

    // Whether a key verifies a certificate: the checked state where the
    // database links the certificate to that key, or else its check (kept,
    // not written).
    bool certificateHolds(QELKeyObject *sig, QELKeyObject *issuer)
    {
        const u8 state = qelKeyObjSigInfo(sig)->state;
        if (signerOf(sig) == issuer && (state & QELSigState_Checked))
            return (state & QELSigState_Valid) != 0;
        const auto [at, fresh] = kept_.certVerdicts.try_emplace({sig, issuer}, false);
        if (fresh) {
            bool good = false;
            const QELStatus s = qelX509Services().checkKeySignature(sig, issuer, &good);
            if (s == QELError_OutOfMemory)
                fail(s);
            at->second = s == QELError_NoErr && good;
        }
        return at->second;
    }

    // Whether a key of the CRL's issuer's name (not the one it is held
    // under) verifies it (kept, not written).
    bool crlHolds(QELKeyObject *crl, QELKeyObject *key)
    {
        return verifiedKept(kept_.crlVerdicts, std::pair<const QELKeyObject *, const QELKeyObject *>{crl, key}, crl, key);
    }

    // Whether the key a CRL is held under refused its signature: as its
    // own database's check found it, or beside it as this process does.
    bool refusedByHolder(QELKeyObject *crl)
    {
        if (QELKeyObject *signer = qelKeyObjCRLInfo(crl)->signer; signer != nullptr)
            return signer != qelCRLRefusedBesideMark();
        const u8 state = qelKeyObjCRLInfo(crl)->state;
        if (state & QELSigState_Valid)
            return false;
        if (state & QELSigState_Checked)
            return true;
        return beside_ && !valid(static_cast<QELKeyObject *>(crl->parent), crl);
    }

    // The first key of the CRL's issuer's name, as its authority ranks
    // them, other than the one it is held under, that verifies it.
    // The key recorded as its signer (by a check, or a ring's trust
    // packet) is asked first while it is still a key of the name.
    QELKeyObject *otherSigner(QELKeyObject *holder, QELKeyObject *crl, const QELX509CRLFacts &f)
    {
        const std::vector<QELKeyObject *> keys = keysOfName(f.issuerKey, f.authority);
        QELKeyObject *recorded = qelKeyObjCRLInfo(crl)->signer;
        if (recorded != nullptr && recorded != holder && qelCRLValidFor(crl, recorded) &&
            std::find(keys.begin(), keys.end(), recorded) != keys.end())
            return recorded;
        for (QELKeyObject *k : keys)
            if (k != holder && crlHolds(crl, k))
                return k;
        return nullptr;
    }

    // The CRL reads valid for the key it is kept under, which signed it
    // where the key it is held under did not; or, kept under no key, as
    // the key it is held under found it. A database only read beside
    // another is not written.
    void recordSigner(QELKeyObject *crl, QELKeyObject *signer)
    {
        if (qelKeyDBIsRemote(db_))
            return;
        // Placed by a keeper that only reads (an index asked for, a check
        // beside another database): the next check of the database's own
        // writes it.
        if (beside_) {
            kept_.placedUnwritten.push_back(crl);
            return;
        }
        if (!(signer != nullptr ? qelCRLRecordSigner(crl, signer) : qelCRLDropSigner(crl)))
            fail(QELError_OutOfMemory);
    }

public:
    // The keys a certificate joined since (or, read again whole, whose
    // CRLs' states no longer fit their certificates): their CRLs that what
    // a check found of them no longer fits, to be judged again by this
    // database's own next check whatever set it is asked of (a keeper that
    // only reads may have taken the certificate in).
    std::vector<std::pair<QELKeyObject *, std::size_t>> toJudgeWhereCertificatesJoined()
    {
        std::vector<std::pair<QELKeyObject *, std::size_t>> out;
        if (beside_)
            return out;
        const std::unordered_set<const QELKeyObject *> changed = std::move(kept_.certsChanged);
        kept_.certsChanged.clear();
        for (const QELKeyObject *k : changed) {
            auto *key = const_cast<QELKeyObject *>(k);
            QELX509KeptKey *kk = isLiveKey(key) ? keptOf(key) : nullptr;
            for (std::size_t i = 0; kk != nullptr && i < kk->crls.size() && status_ == QELError_NoErr; ++i)
                if (qelKeyObjIsLive(kk->crls[i].crl) && judgedAgainstNames(key, kk->crls[i].crl, kk->crls[i].facts))
                    out.emplace_back(key, i);
        }
        return out;
    }

    // The CRLs a check beside another database found valid for a key only
    // that database held read again as the key they are held under found
    // them (this database alone holds no key that signed them).
    QELStatus dropFoundBeside()
    {
        if (beside_)
            return status_;
        const std::unordered_set<const QELKeyObject *> found = std::move(kept_.crlsFoundBeside);
        kept_.crlsFoundBeside.clear();
        kept_.crlPairsFoundBeside.clear();
        for (const QELKeyObject *c : found) {
            auto *crl = const_cast<QELKeyObject *>(c);
            if (qelKeyObjIsLive(crl) && qelCRLIsBesideMark(qelKeyObjCRLInfo(crl)->signer) &&
                !qelCRLDropSigner(crl))
                fail(QELError_OutOfMemory);
        }
        return status_;
    }

    // A CRL held here, which no key of this database signed, reads valid
    // for a key of a database beside this check that verifies it, until
    // the next check (dropFoundBeside). That key is not recorded (the
    // database beside may be released before this one is asked anything),
    // only its public numbers: the CRL counts for the keys of that key
    // pair held here, as in one database of both.
    void foundBeside(QELKeyObject *crl, const std::array<u8, 20> *numbers)
    {
        if (beside_ || qelKeyDBIsRemote(db_) || (qelKeyObjCRLInfo(crl)->state & QELSigState_Valid))
            return;
        kept_.crlsFoundBeside.insert(crl);
        if (!qelCRLFoundBeside(crl, numbers))
            fail(QELError_OutOfMemory);
    }

    // A CRL held here that the key it is held under verified reads not
    // valid, as in one database of both, where the certificates of the
    // database beside this check name another key than that one as its
    // signer; until the next check (dropFoundBeside).
    void refusedBeside(QELKeyObject *crl)
    {
        const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        if (beside_ || qelKeyDBIsRemote(db_) || ci->signer != nullptr ||
            ci->state != (QELSigState_Checked | QELSigState_Valid))
            return;
        kept_.crlsFoundBeside.insert(crl);
        if (!qelCRLRefuseBeside(crl))
            fail(QELError_OutOfMemory);
    }

    // What keepers that only read placed is written: each CRL reads valid
    // for the key it is kept under now, or as the key it is held under
    // found it.
    QELStatus writePlacements()
    {
        if (beside_)
            return status_;
        std::vector<QELKeyObject *> placed = std::move(kept_.placedUnwritten);
        kept_.placedUnwritten.clear();
        for (QELKeyObject *crl : placed) {
            if (status_ != QELError_NoErr || !qelKeyObjIsLive(crl))
                continue;
            const auto moved = kept_.crlKeys.find(crl);
            recordSigner(crl, moved != kept_.crlKeys.end() && isLiveKey(moved->second) ? moved->second : nullptr);
        }
        return status_;
    }

private:

    // A CRL held under parent joins the groups of the key it is kept under
    // (parent, or the key of its issuer's name that signed it where parent
    // refused it), or one known is touched (it may have gone or come back,
    // or been judged).
    void addCRL(QELKeyObject *parent, QELKeyObject *crl)
    {
        QELKeyObject *key = parent;
        if (const auto moved = kept_.crlKeys.find(crl); moved != kept_.crlKeys.end() && isLiveKey(moved->second))
            key = moved->second;
        if (QELX509KeptKey *kk = keptOf(key))
            if (const auto known = kk->at.find(crl); known != kk->at.end()) {
                if (const std::size_t g = kk->crls[known->second].group; g != kNoGroup)
                    kept_.touched.emplace_back(key, g);
                if (key == parent && !(qelKeyObjCRLInfo(crl)->state & (QELSigState_Checked | QELSigState_Valid)))
                    kk->unjudged.insert(known->second);
                else if (key == parent && judgedAgainstNames(parent, crl, kk->crls[known->second].facts))
                    kept_.certsChanged.insert(parent);
                // Kept under the key of its issuer's name that signed it,
                // and brought back after it went (which cleared what it
                // recorded): it reads valid for that key again.
                else if (key != parent && qelKeyObjIsLive(crl) && qelKeyObjCRLInfo(crl)->signer != key)
                    recordSigner(crl, key);
                return;
            }
        // Read for the first time, it is asked at once about the
        // certificates its key made, as their marking will.
        std::vector<const QELX509Cert *> ask;
        const auto [from, to] = kept_.certsBySigner.equal_range(parent);
        for (auto it = from; it != to && status_ == QELError_NoErr; ++it)
            if (const QELX509Cert *c = qelKeyObjIsLiveSignature(it->second) ? facts_.cert(it->second, status_) : nullptr)
                ask.push_back(c);
        const QELX509CRLFacts *f = facts_.crl(crl, status_, ask);
        if (status_ != QELError_NoErr)
            return;
        if (key == parent && f != nullptr && refusedByHolder(crl)) {
            QELKeyObject *signer = otherSigner(parent, crl, *f);
            if (signer != nullptr) {
                kept_.crlKeys[crl] = signer;
                key = signer;
            } else {
                kept_.unplaced.emplace(f->issuerKey, crl);
            }
            recordSigner(crl, signer);
        }
        if (status_ != QELError_NoErr)
            return;
        const auto [slot, first] = kept_.keys.try_emplace(key);
        QELX509KeptKey &kk = slot->second;
        if (first)
            if (const std::array<u8, 20> *numbers = material(key))
                kept_.crlKeysByNumbers[*numbers].push_back(key);
        const std::size_t index = kk.crls.size();
        QELX509KeptCRL kept;
        kept.crl = crl;
        kept.facts = f;
        kept.group = kNoGroup;
        kk.crls.push_back(std::move(kept));
        kk.at.emplace(crl, index);
        kept_.crlsByOctets.emplace(octetsKey(crl), crl);
        if (key == parent && !(qelKeyObjCRLInfo(crl)->state & (QELSigState_Checked | QELSigState_Valid)))
            kk.unjudged.insert(index);
        else if (key == parent && judgedAgainstNames(parent, crl, f))
            kept_.certsChanged.insert(parent); // certificates went, or came while nothing was kept
        // A CRL that cannot be read replaces nothing, is replaced by nothing
        // and lists nothing.
        if (f == nullptr)
            return;
        const std::size_t g = groupOf(key, kk, *f);
        if (status_ != QELError_NoErr)
            return;
        kk.crls[index].group = g;
        kk.groups[g].members.emplace(f->dated ? f->thisUpdate : std::numeric_limits<std::int64_t>::min(), index);
        kept_.touched.emplace_back(key, g);
    }

    // The group of a CRL among its key's: one of the same scope and issuer
    // name (its octets, or else a name that compares equal). One without
    // a thisUpdate is a group of its own.
    std::size_t groupOf(QELKeyObject *key, QELX509KeptKey &kk, const QELX509CRLFacts &f)
    {
        if (const std::size_t known = findGroup(key, kk, f); known != kNoGroup)
            return known;
        QELX509KeptGroup group;
        group.first = &f;
        kk.groups.push_back(std::move(group));
        const std::size_t g = kk.groups.size() - 1;
        if (f.dated)
            kk.byScope.emplace(mix(f.scopeHash ^ mix(f.issuerKey)), g);
        kept_.groupsByIssuer.emplace(f.issuerKey, std::pair<const QELKeyObject *, std::size_t>{key, g});
        if (f.indirect)
            kept_.indirect.emplace_back(key, g);
        return g;
    }

    // The key's group of the CRL's scope and issuer name, or kNoGroup.
    std::size_t findGroup(QELKeyObject *key, QELX509KeptKey &kk, const QELX509CRLFacts &f)
    {
        const u64 hash = mix(f.scopeHash ^ mix(f.issuerKey));
        if (f.dated) {
            const auto [from, to] = kk.byScope.equal_range(hash);
            for (auto it = from; it != to; ++it) {
                const QELX509CRLFacts &first = *kk.groups[it->second].first;
                if (first.scope != f.scope || first.issuerKey != f.issuerKey)
                    continue;
                if (first.issuer == f.issuer)
                    return it->second;
                u8 same = 0;
                const QELStatus s = qelX509Services().sameName(qelKeyObjContext(key), first.issuer.data(),
                                                               first.issuer.size(), f.issuer.data(), f.issuer.size(),
                                                               &same);
                if (s == QELError_OutOfMemory)
                    fail(s);
                if (s == QELError_NoErr && same)
                    return it->second;
            }
        }
        return kNoGroup;
    }

    QELX509Facts &facts_;
    QELX509Kept &kept_;
    QELKeyDB *db_;
    bool beside_;
    std::int64_t now_;
    QELStatus status_ = QELError_NoErr;
    // What this Keeper asked of keys' numbers while it lives.
    std::unordered_map<const QELKeyObject *, std::pair<std::array<u8, 20>, bool>> materials_;
    std::map<std::pair<const QELKeyObject *, u64>, std::vector<QELKeyObject *>> paired_;
};

// A database's facts for one check: its kept ones, or for a database
// mirrored from the service (which keeps nothing between checks) a scratch
// copy.
class FactsFor {
public:
    explicit FactsFor(QELKeyDB *db)
    {
        if (qelKeyDBIsRemote(db))
            facts_ = &scratch_.emplace(nullptr);
        else
            facts_ = &qelX509FactsOf(db);
    }
    QELX509Facts &get() { return *facts_; }

private:
    std::optional<QELX509Facts> scratch_;
    QELX509Facts *facts_ = nullptr;
};

// The check of the set's database's own CRLs (the keeper's), adding to
// changed the keys whose marks moved and to standing those whose
// certificates' marks did (may throw std::bad_alloc).
QELStatus runOwnCheck(Keeper &keeper, QELKeySet *set, bool recheck, std::vector<QELKeyObject *> *changed,
                      std::vector<QELKeyObject *> *standing);

// The certificates of db checked beside second as if the second database's
// certificates and CRLs were held with its own (qelKeyCRLBeside.cpp; may
// throw std::bad_alloc).
QELStatus checkBeside(QELKeyDB *db, QELKeyDB *second, std::vector<QELKeyObject *> *changed);

} // namespace qel::crl
