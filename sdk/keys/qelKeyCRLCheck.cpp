// CRL checks on keys: the CRLs a database holds under their issuers' keys
// are verified with those keys, and the certificates (X.509 signatures)
// those that decide list are marked revoked (0x10 in the signature's state;
// 0x80 beside it when a CRL of another database checked beside this one set
// the mark).
//
// A mark is what the CRLs held say: of a key's CRLs of one issuer and scope
// the newest that may decide replaces the older ones, and a certificate is
// marked while some deciding CRL of its CA marks it. Its CA is the key that
// issued it and every other key the database holds under the CRL issuer's
// name whose certificates lead up to a root the issuer's do (RFC 5280
// section 5.2.1: both keys of a changeover sign CRLs of the CA). An
// indirect CRL may mark any key's certificates. The database keeps how many
// deciding CRLs mark each certificate (QELX509Kept): a check reads again
// only the CRLs that joined or left the tree since the last one and the
// groups they belong to (and, where a certificate joined, the groups of its
// names), and sets only the marks whose count crossed zero.
//
// Keys are told apart by key identifiers as the chain checks tell them: a
// certificate's issuer is a key of its issuer's name that its
// authorityKeyIdentifier does not name as another, and so is a CRL's
// signer. A CRL held under a key that did not sign it (a key block may
// carry a CA's CRL under another key of the CA) is kept under the key of
// its issuer's name that did, once that key's certificate is held.
//
// Beside a second database a check decides as if the two were one: keys
// are told by their material, certificates of either lead up through keys
// of either, and the newest CRL of a key and scope in either decides.
#include "qelKeyCRLCheckInternal.h"

#include "qelEnumeratedSetInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIDIndexInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySig.h"
#include "qelKeySigInternal.h"
#include "qelTrustPropInternal.h"
#include "qelX509FactsInternal.h"
#include "qelX509ServicesInternal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

// With the revoked mark in a signature's state: a CRL of another database
// checked beside this one set it, which this database's own CRLs cannot
// account for.
constexpr u8 kMarkedElsewhere = 0x80;
constexpr std::size_t kNoGroup = std::numeric_limits<std::size_t>::max();
// The most certificates followed up from a key to a root.
constexpr int kMostLinks = 32;

bool isLiveKey(QELKeyObject *k) { return k != nullptr && qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key; }

QELKeyObject *signerOf(QELKeyObject *sig) { return qelKeyObjSigInfo(sig)->signer; }

u64 mix(u64 x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A key of a CRL's octets: the same CRL held twice has one key.
u64 octetsKey(QELKeyObject *crl)
{
    std::size_t length = 0;
    const u8 *der = qelKeyObjCRLDER(crl, &length);
    return der != nullptr ? std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(der), length))
                          : 0;
}

bool mayDecideAt(const QELX509CRLFacts &f, std::int64_t now)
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
            for (QELKeyObject *crl = key->firstChild; crl != nullptr && status_ == QELError_NoErr; crl = crl->next)
                if (qelKeyObjIsLive(crl) && qelKeyObjType(crl) == QELObjectType_CRL)
                    addCRL(key, crl);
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
        if (key != crl->parent)
            return crlHolds(crl, key);
        if (const QELX509CRLFacts *f = facts_.crl(crl, status_); f != nullptr && !holderMaySign(key, *f))
            return false;
        const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        if (ci->state & QELSigState_Valid)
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
    // issued or has long expired replaces nothing).
    std::vector<std::size_t> deciding(QELKeyObject *key, QELX509KeptKey &kk, const QELX509KeptGroup &g)
    {
        std::optional<std::int64_t> newest;
        for (auto it = g.members.rbegin(); it != g.members.rend() && !newest; ++it) {
            const QELX509KeptCRL &m = kk.crls[it->second];
            if (qelKeyObjIsLive(m.crl) && mayDecideAt(*m.facts, now_) && valid(key, m.crl))
                newest = it->first;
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

    // The live keys that hold a certificate of the name, each once, as key
    // identifiers rank them for something that names its signer by
    // authority: those it names first, then those whose certificates carry
    // no identifier; never one it names as another key (the chain checks'
    // rule). Within a rank by key ID, so that the order does not follow
    // the order things arrived in.
    std::vector<QELKeyObject *> keysOfName(u64 name, const std::vector<u8> &authority)
    {
        std::vector<std::pair<int, QELKeyObject *>> ranked;
        const auto [from, to] = kept_.certsBySubject.equal_range(name);
        for (auto it = from; it != to && status_ == QELError_NoErr; ++it) {
            QELKeyObject *key = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
            const QELX509Cert *c = isLiveKey(key) ? facts_.cert(it->second, status_) : nullptr;
            if (c == nullptr)
                continue;
            const int rule = qelX509KeyIDsMatch(authority, c->keys.subjectKeyID);
            const int preference = rule == 1 ? 2 : rule < 0 ? 1 : 0;
            const auto at = std::find_if(ranked.begin(), ranked.end(), [&](const auto &r) { return r.second == key; });
            if (at == ranked.end())
                ranked.emplace_back(preference, key);
            else
                at->first = std::max(at->first, preference);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
            if (a.first != b.first)
                return a.first > b.first;
            const int c = std::memcmp(qelKeyObjKeyInfo(a.second)->keyID, qelKeyObjKeyInfo(b.second)->keyID, 8);
            return c != 0 ? c < 0 : std::less<>{}(a.second, b.second);
        });
        std::vector<QELKeyObject *> keys;
        for (const auto &[preference, key] : ranked)
            if (preference > 0)
                keys.push_back(key);
        return keys;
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
        if (!named(key, name))
            return false;
        return std::any_of(issuers.begin(), issuers.end(), [&](QELKeyObject *i) { return shareRoot(key, i); });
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
        kept_.certsByIssuer.emplace(cert->keys.issuer, sig);
        kept_.certsBySigner.emplace(signerOf(sig), sig);
    }

    // Every group of the keys that hold a certificate of the name is set
    // again whole.
    void refreshName(u64 name)
    {
        const auto [from, to] = kept_.certsBySubject.equal_range(name);
        std::vector<QELKeyObject *> keys;
        for (auto it = from; it != to; ++it)
            if (QELKeyObject *key = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
                key != nullptr && std::find(keys.begin(), keys.end(), key) == keys.end())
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
            for (const u64 next : below)
                if (kept_.certsByIssuer.count(next) != 0 && seen.insert(next).second)
                    todo.push_back(next);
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
        const u8 state = qelKeyObjCRLInfo(crl)->state;
        if (state & QELSigState_Valid)
            return false;
        if (state & QELSigState_Checked)
            return true;
        return beside_ && !valid(static_cast<QELKeyObject *>(crl->parent), crl);
    }

    // The first key of the CRL's issuer's name, as its authority ranks
    // them, other than the one it is held under, that verifies it.
    QELKeyObject *otherSigner(QELKeyObject *holder, QELKeyObject *crl, const QELX509CRLFacts &f)
    {
        for (QELKeyObject *k : keysOfName(f.issuerKey, f.authority))
            if (k != holder && crlHolds(crl, k))
                return k;
        return nullptr;
    }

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
            if (QELKeyObject *signer = otherSigner(parent, crl, *f)) {
                kept_.crlKeys[crl] = signer;
                key = signer;
            } else {
                kept_.unplaced.emplace(f->issuerKey, crl);
            }
        }
        if (status_ != QELError_NoErr)
            return;
        QELX509KeptKey &kk = kept_.keys[key];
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
        QELX509KeptGroup group;
        group.first = &f;
        kk.groups.push_back(std::move(group));
        const std::size_t g = kk.groups.size() - 1;
        if (f.dated)
            kk.byScope.emplace(hash, g);
        if (f.indirect)
            kept_.indirect.emplace_back(key, g);
        return g;
    }

    QELX509Facts &facts_;
    QELX509Kept &kept_;
    QELKeyDB *db_;
    bool beside_;
    std::int64_t now_;
    QELStatus status_ = QELError_NoErr;
};

// The check of one database's own CRLs: those of the set's keys judged,
// every group a change touched read again, and the marks whose count of
// deciding CRLs crossed zero set.
class OwnCheck {
public:
    OwnCheck(Keeper &keeper, std::vector<QELKeyObject *> *changed, std::vector<QELKeyObject *> *standing)
        : keeper_(keeper), kept_(keeper.kept()), changed_(changed), standing_(standing)
    {
    }

    QELStatus run(QELKeySet *set, bool recheck)
    {
        const bool full = !kept_.built || !kept_.marksSet || recheck;
        if (QELStatus s = full ? keeper_.build() : keeper_.sync(); s != QELError_NoErr)
            return s;
        // The CRLs of the set's keys whose signatures no check judged (all
        // of them with recheck).
        forEachKeyOf(set, [&](QELKeyObject *key) {
            QELX509KeptKey *kk = keeper_.keptOf(key);
            if (kk == nullptr || status_ != QELError_NoErr)
                return;
            if (recheck) {
                for (std::size_t i = 0; i < kk->crls.size() && status_ == QELError_NoErr; ++i)
                    judge(key, *kk, i, set, true);
                return;
            }
            const std::vector<std::size_t> unjudged(kk->unjudged.begin(), kk->unjudged.end());
            for (const std::size_t i : unjudged)
                if (status_ == QELError_NoErr)
                    judge(key, *kk, i, set, false);
        });
        if (status_ != QELError_NoErr)
            return status_;
        // Every group of a new build, else those touched; those set again
        // whole first stop deciding.
        std::vector<std::pair<const QELKeyObject *, std::size_t>> groups = std::move(kept_.touched);
        kept_.touched.clear();
        std::vector<std::pair<const QELKeyObject *, std::size_t>> refresh = std::move(kept_.refresh);
        kept_.refresh.clear();
        std::sort(refresh.begin(), refresh.end());
        refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
        for (const auto &[key, g] : refresh) {
            QELX509KeptKey *kk = keeper_.keptOf(key);
            if (kk == nullptr || g >= kk->groups.size())
                continue;
            for (const std::size_t i : kk->groups[g].deciding)
                stopDeciding(kk->crls[i]);
            kk->groups[g].deciding.clear();
            groups.emplace_back(key, g);
        }
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        for (const auto &[key, g] : groups)
            if (QELStatus s = reread(const_cast<QELKeyObject *>(key), g); s != QELError_NoErr)
                return s;
        // A new build sets every certificate's mark; a check after it those
        // whose count crossed zero, those a check beside another database
        // lifted, and those that joined since.
        if (full)
            for (const auto &[serial, sig] : kept_.certsBySerial)
                flipped_.insert(sig);
        for (const QELKeyObject *sig : kept_.liftedBeside)
            flipped_.insert(const_cast<QELKeyObject *>(sig));
        kept_.liftedBeside.clear();
        flipped_.insert(kept_.joined.begin(), kept_.joined.end());
        kept_.joined.clear();
        for (QELKeyObject *sig : flipped_)
            if (QELStatus s = setMark(sig); s != QELError_NoErr)
                return s;
        if (QELStatus s = liftMarksFromElsewhere(); s != QELError_NoErr)
            return s;
        kept_.marksSet = true;
        return keeper_.status();
    }

private:
    // A CRL of the set verified with its key: a signature once verified
    // holds for the object's life, so a run that adds one CRL does not
    // verify all the others.
    void judge(QELKeyObject *key, QELX509KeptKey &kk, std::size_t i, QELKeySet *set, bool recheck)
    {
        QELKeyObject *crl = kk.crls[i].crl;
        if (!qelKeyObjIsLive(crl) || !qelKeySetHas(crl, set))
            return;
        // One kept under another key than it is held under was judged by
        // that key's signature, which its own state does not record.
        if (crl->parent != key) {
            kk.unjudged.erase(i);
            return;
        }
        QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        if (!recheck && (ci->state & (QELSigState_Checked | QELSigState_Valid))) {
            kk.unjudged.erase(i);
            return;
        }
        // Within a step that may be taken back, its state is kept first.
        if (!qelKeyDBUndoKeep(crl)) {
            status_ = QELError_OutOfMemory;
            return;
        }
        QELStatus v = QELError_NoErr;
        const QELX509CRLFacts *facts = kk.crls[i].facts;
        if (facts != nullptr && !keeper_.holderMaySign(key, *facts)) {
            // It names another key than the one it is held under: that key
            // did not sign it, whatever its signature verifies with.
            v = QELError_BadCertificateSignature;
        } else if (!(ci->verdict & QELCRLVerdict_Verified)) {
            const auto beside = kept_.crlVerdictsBeside.find(crl);
            if (beside != kept_.crlVerdictsBeside.end() && beside->second) {
                v = QELError_NoErr; // this process verified it beside another database
            } else {
                std::size_t derLength = 0;
                const u8 *der = qelKeyObjCRLDER(crl, &derLength);
                v = der != nullptr ? qelX509Services().verifyWithKey(key, der, derLength) : QELError_BadParams;
            }
            if (v == QELError_NoErr)
                ci->verdict |= QELCRLVerdict_Verified;
        }
        // A CRL its key could not be asked about for want of memory stays
        // unjudged, and the check says it did not run whole.
        if (v == QELError_OutOfMemory) {
            status_ = v;
            return;
        }
        const u8 before = ci->state;
        if (v == QELError_NoErr)
            ci->state = QELSigState_Checked | QELSigState_Valid;
        else if (v == QELError_BadCertificateSignature)
            ci->state = QELSigState_Checked;
        if (ci->state & (QELSigState_Checked | QELSigState_Valid))
            kk.unjudged.erase(i);
        // Refused by the key it is held under, it counts for the key of its
        // issuer's name that signed it, if there is one.
        if (v == QELError_BadCertificateSignature)
            keeper_.rehome(key, kk, i);
        if (ci->state == before)
            return;
        if (kk.crls[i].group != kNoGroup)
            kept_.touched.emplace_back(key, kk.crls[i].group);
        noteChanged(key);
    }

    // A group read again: the members that start or stop deciding add or
    // take away their marks.
    QELStatus reread(QELKeyObject *key, std::size_t g)
    {
        QELX509KeptKey *kk = keeper_.keptOf(key);
        if (kk == nullptr)
            return QELError_NoErr;
        QELX509KeptGroup &group = kk->groups[g];
        std::vector<std::size_t> now = keeper_.deciding(key, *kk, group);
        std::sort(now.begin(), now.end());
        for (const std::size_t i : group.deciding)
            if (!std::binary_search(now.begin(), now.end(), i))
                stopDeciding(kk->crls[i]);
        for (const std::size_t i : now)
            if (!kk->crls[i].deciding)
                if (QELStatus s = startDeciding(key, kk->crls[i]); s != QELError_NoErr)
                    return s;
        group.deciding = std::move(now);
        return keeper_.status();
    }

    QELStatus startDeciding(QELKeyObject *key, QELX509KeptCRL &r)
    {
        const QELX509CRLFacts &f = *r.facts;
        QELStatus status = QELError_NoErr;
        // Only a certificate whose serial number it lists can be marked:
        // the fewer of its entries and the certificates held are walked.
        std::vector<const QELX509Cert *> certs;
        const auto consider = [&](QELKeyObject *sig) {
            if (status != QELError_NoErr || !qelKeyObjIsLiveSignature(sig))
                return;
            const QELX509Cert *c = keeper_.facts().cert(sig, status);
            if (c == nullptr)
                return;
            if (!f.indirect && (c->keys.issuer != f.issuerKey || !keeper_.speaks(key, f.issuerKey, sig)))
                return;
            certs.push_back(c);
        };
        if (f.serials.size() <= kept_.certsBySerial.size()) {
            for (const u64 serial : f.serials) {
                const auto [from, to] = kept_.certsBySerial.equal_range(serial);
                for (auto it = from; it != to; ++it)
                    consider(it->second);
            }
        } else {
            for (const auto &[serial, sig] : kept_.certsBySerial)
                if (std::binary_search(f.serials.begin(), f.serials.end(), serial))
                    consider(sig);
        }
        if (status != QELError_NoErr)
            return status;
        std::vector<u8> listed(certs.size(), 0);
        if (QELStatus s = keeper_.facts().marks(r.crl, f, certs, listed.data()); s != QELError_NoErr)
            return s;
        r.deciding = true;
        r.marked.clear();
        for (std::size_t i = 0; i < certs.size(); ++i)
            if (listed[i]) {
                r.marked.push_back(certs[i]->sig);
                if (++kept_.counts[certs[i]->sig] == 1)
                    flipped_.insert(certs[i]->sig);
            }
        return QELError_NoErr;
    }

    void stopDeciding(QELX509KeptCRL &r)
    {
        for (QELKeyObject *sig : r.marked) {
            const auto at = kept_.counts.find(sig);
            if (at == kept_.counts.end())
                continue;
            if (--at->second == 0) {
                kept_.counts.erase(at);
                flipped_.insert(sig);
            }
        }
        r.marked.clear();
        r.deciding = false;
    }

    // A certificate's mark as its count says; one another database's CRL
    // set stays until liftMarksFromElsewhere lifts it. The state tells
    // which of the two holds it (a mark this database's own CRLs set never
    // carries kMarkedElsewhere), so that what is written of it where that
    // other database is absent leaves the other's out (qelSigHeldState);
    // the CRLs of another database that set it are remembered apart, for
    // when this database's own CRLs no longer list it.
    QELStatus setMark(QELKeyObject *sig)
    {
        if (!qelKeyObjIsLiveSignature(sig))
            return QELError_NoErr;
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        const bool counted = kept_.counts.find(sig) != kept_.counts.end();
        const bool elsewhere = (si->state & kMarkedElsewhere) || kept_.elsewhere.count(sig) != 0;
        const u8 cleared = u8(si->state & ~(kMarkedElsewhere | QELSigState_RevokedByCRL));
        const u8 after = counted     ? u8(cleared | QELSigState_RevokedByCRL)
                         : elsewhere ? u8(cleared | QELSigState_RevokedByCRL | kMarkedElsewhere)
                                     : cleared;
        return write(sig, after);
    }

    // A mark another database's CRL set lifts once this database holds
    // every CRL that set it: its own CRLs then decide.
    QELStatus liftMarksFromElsewhere()
    {
        for (auto it = kept_.elsewhere.begin(); it != kept_.elsewhere.end();) {
            QELKeyObject *sig = const_cast<QELKeyObject *>(it->first);
            const bool counted = kept_.counts.find(sig) != kept_.counts.end();
            if (!qelKeyObjIsLiveSignature(sig) || (!counted && !(qelKeyObjSigInfo(sig)->state & kMarkedElsewhere))) {
                it = kept_.elsewhere.erase(it);
                continue;
            }
            const bool held = std::all_of(it->second.begin(), it->second.end(), [&](u64 octets) {
                const auto [from, to] = kept_.crlsByOctets.equal_range(octets);
                return std::any_of(from, to, [](const auto &e) { return qelKeyObjIsLive(e.second); });
            });
            if (!held) {
                ++it;
                continue;
            }
            QELSigInfo *si = qelKeyObjSigInfo(sig);
            const u8 after = u8((si->state & ~(kMarkedElsewhere | QELSigState_RevokedByCRL)) |
                                (counted ? QELSigState_RevokedByCRL : 0));
            if (QELStatus s = write(sig, after); s != QELError_NoErr)
                return s;
            it = kept_.elsewhere.erase(it);
        }
        return QELError_NoErr;
    }

    QELStatus write(QELKeyObject *sig, u8 after)
    {
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        if (si->state == after)
            return QELError_NoErr;
        if (!qelKeyDBUndoKeep(sig))
            return QELError_OutOfMemory;
        si->state = after;
        QELKeyObject *key = qelKeyObjTopKey(sig);
        if (standing_ != nullptr && key != nullptr)
            standing_->push_back(key);
        return noteChanged(key);
    }

    // (May throw std::bad_alloc.)
    QELStatus noteChanged(QELKeyObject *key)
    {
        if (changed_ != nullptr && key != nullptr)
            changed_->push_back(key);
        return QELError_NoErr;
    }

    Keeper &keeper_;
    QELX509Kept &kept_;
    std::vector<QELKeyObject *> *changed_;
    std::vector<QELKeyObject *> *standing_;
    std::unordered_set<QELKeyObject *> flipped_;
    QELStatus status_ = QELError_NoErr;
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

QELStatus checkOwn(QELKeySet *set, bool recheck, std::vector<QELKeyObject *> *changed,
                   std::vector<QELKeyObject *> *standing)
{
    QELKeyDB *db = qelKeySetKeyDB(set);
    FactsFor facts(db);
    Keeper keeper(facts.get(), db, false, qelTrustNow());
    OwnCheck check(keeper, changed, standing);
    return check.run(set, recheck);
}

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
    // issuer's name that either database holds of that key.
    bool holderMaySign(QELKeyObject *key, const QELX509CRLFacts &f)
    {
        const Material *m = material(key);
        if (m == nullptr)
            return home(key).holderMaySign(key, f);
        bool named = false, another = false;
        for (QELKeyObject *k : keysWith(*m))
            for (Keeper *keeper : {&own_, &other_}) {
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

// The certificates of `db` checked beside `second` as if the second
// database's certificates and CRLs were held with its own: each reads
// revoked exactly when the CRLs of both, with the certificates of both,
// revoke it. A mark only the second database's CRLs account for carries
// 0x80 and the octets of the CRLs that set it, and stays until this
// database holds them; a mark the second database's newer CRL lifts comes
// back at this database's own next check. Nothing is written into
// `second`.
QELStatus checkBeside(QELKeyDB *db, QELKeyDB *second, std::vector<QELKeyObject *> *changed)
{
    const std::int64_t now = qelTrustNow();
    FactsFor ownFacts(db), otherFacts(second);
    Keeper own(ownFacts.get(), db, false, now), other(otherFacts.get(), second, true, now);
    // This database's own check has run first; without it, a new build
    // sets its marks.
    if (!own.kept().built || !own.kept().marksSet)
        if (QELStatus s = OwnCheck(own, changed, nullptr).run(qelKeyDBRootSet(db), false); s != QELError_NoErr)
            return s;
    if (QELStatus s = other.kept().built ? other.sync() : other.build(); s != QELError_NoErr)
        return s;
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
            for (const QELX509KeptCRL &r : kk.crls)
                if (r.group != kNoGroup && r.facts != nullptr && qelKeyObjIsLive(r.crl))
                    records.push_back(
                        Record{k, r.crl, r.facts, key, k->valid(key, r.crl) && both.holderMaySign(key, *r.facts)});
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
    std::unordered_map<QELKeyObject *, std::vector<QELKeyObject *>> marked;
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
                    if (listed)
                        marked[sig].push_back(r.crl);
                }
            }
        }
        for (Keeper *k : {&own, &other})
            if (k->status() != QELError_NoErr)
                return k->status();
    }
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
                for (QELKeyObject *crl : by->second)
                    if (const u64 o = octetsKey(crl); std::find(octets.begin(), octets.end(), o) == octets.end())
                        octets.push_back(o);
                after |= QELSigState_RevokedByCRL | kMarkedElsewhere;
            }
        } else if (si->state & QELSigState_RevokedByCRL) {
            // A newer CRL there replaced the one that marks it here; or
            // what marked it from elsewhere marks it no more.
            after &= static_cast<u8>(~(QELSigState_RevokedByCRL | kMarkedElsewhere));
            own.kept().elsewhere.erase(sig);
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

} // namespace

QELStatus qelKeySigCheckCRLs(QELKeySet *set, bool recheck, QELKeyDB *match, QELKeySet *changed)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    std::vector<QELKeyObject *> moved;
    QELStatus status = QELError_NoErr;
    try {
        std::vector<QELKeyObject *> *note = changed != nullptr ? &moved : nullptr;
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        status = match != nullptr ? checkBeside(match, qelKeySetKeyDB(set), note) : checkOwn(set, recheck, note, nullptr);
    } catch (const std::bad_alloc &) {
        status = QELError_OutOfMemory;
    }
    // The keys whose marks moved join the caller's set once the facts (the
    // verdict lock) are let go: a set is made under qelKeyDBLock(), which
    // ranks before them, also those a check that failed half way had moved.
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
    for (QELKeyObject *key : moved)
        if (QELStatus a = qelKeySetAddObject(key, changed); a != QELError_NoErr && status == QELError_NoErr)
            status = a;
    return status;
}

QELStatus qelKeySigCheckCRLsOf(QELKeySet *set, bool recheck, std::vector<QELKeyObject *> &standing)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        return checkOwn(set, recheck, nullptr, &standing);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeyDBCertsBySubjectKey(QELKeyDB *db, std::uint64_t nameKey, std::vector<QELKeyObject *> &out)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        FactsFor facts(db);
        Keeper keeper(facts.get(), db, true, 0);
        if (QELStatus s = keeper.indexCertificates(); s != QELError_NoErr)
            return s;
        const auto [from, to] = keeper.kept().certsBySubject.equal_range(nameKey);
        for (auto it = from; it != to; ++it)
            if (qelKeyObjIsLiveSignature(it->second) && isLiveKey(qelKeyObjTopKey(it->second)))
                out.push_back(it->second);
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeyDBCertificateIssuers(QELKeyObject *sig, QELKeyDB *extra, std::vector<QELKeyObject *> &out)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    if (!qelKeyDBIsValid(db) || !qelKeyObjIsLiveSignature(sig))
        return QELError_BadParams;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        FactsFor facts(db);
        Keeper keeper(facts.get(), db, true, 0);
        if (QELStatus s = keeper.indexCertificates(); s != QELError_NoErr)
            return s;
        QELStatus status = QELError_NoErr;
        const QELX509Cert *cert = keeper.facts().cert(sig, status);
        if (cert == nullptr)
            return status;
        out = keeper.keysOfName(cert->keys.issuer, cert->keys.authority);
        if (extra != nullptr && extra != db && qelKeyDBIsValid(extra)) {
            FactsFor extraFacts(extra);
            Keeper there(extraFacts.get(), extra, true, 0);
            if (QELStatus s = there.indexCertificates(); s != QELError_NoErr)
                return s;
            const std::vector<QELKeyObject *> more = there.keysOfName(cert->keys.issuer, cert->keys.authority);
            out.insert(out.end(), more.begin(), more.end());
            if (there.status() != QELError_NoErr)
                return there.status();
        }
        return keeper.status();
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

bool qelKeyDBNoteValidBeside(QELKeyObject *sig)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    if (db == nullptr || qelKeyDBIsRemote(db))
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        qelX509FactsOf(db).kept().validBeside.insert(sig);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

QELStatus qelKeyDBTakeValidBeside(QELKeyDB *db, std::vector<QELKeyObject *> &out)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || db->x509Facts == nullptr)
        return QELError_NoErr;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (db->x509Facts == nullptr)
            return QELError_NoErr;
        std::unordered_set<const QELKeyObject *> &taken = db->x509Facts->kept().validBeside;
        for (const QELKeyObject *sig : taken)
            if (qelKeyObjIsLiveSignature(sig))
                out.push_back(const_cast<QELKeyObject *>(sig));
        taken.clear();
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

std::uint8_t qelSigHeldState(QELKeyObject *sig)
{
    u8 state = qelKeyObjSigInfo(sig)->state;
    if (state & kMarkedElsewhere)
        state &= static_cast<u8>(~(kMarkedElsewhere | QELSigState_RevokedByCRL));
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    if (!qelKeyObjSigIsX509(sig) || !(state & QELSigState_Valid) || db == nullptr || db->x509Facts == nullptr)
        return state;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts != nullptr && db->x509Facts->kept().validBeside.count(sig) != 0)
        state &= static_cast<u8>(~(QELSigState_Checked | QELSigState_Valid));
    return state;
}

bool qelKeyDBNoteCertificate(QELKeyDB *db, QELKeyObject *sig, std::vector<QELKeyObject *> &recheck)
{
    if (db == nullptr || db->x509Facts == nullptr)
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (db->x509Facts == nullptr)
            return true;
        QELX509Facts &facts = *db->x509Facts;
        if (!facts.kept().certsIndexed)
            return true;
        facts.noteCertificate(sig);
        // The certificates issued under its subject's name that were found
        // not valid: a key of that name has come that may have signed them.
        QELStatus status = QELError_NoErr;
        const QELX509Cert *cert = facts.cert(sig, status);
        if (status != QELError_NoErr) {
            facts.noteAll();
            return false;
        }
        if (cert == nullptr)
            return true;
        const auto [from, to] = facts.kept().certsByIssuer.equal_range(cert->keys.subject);
        for (auto it = from; it != to; ++it)
            if (qelKeyObjIsLiveSignature(it->second) && qelSigIsCheckedInvalid(it->second))
                recheck.push_back(it->second);
        return true;
    } catch (const std::bad_alloc &) {
        qelX509FactsNoteAll(db);
        return false;
    }
}

QELStatus qelKeySigSettleCRLs(QELKeySet *set)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    QELKeyDB *db = qelKeySetKeyDB(set);
    if (qelKeyDBIsRemote(db))
        return qelKeySigCheckKeySet(set, nullptr, 1, nullptr, nullptr);
    try {
        std::vector<QELKeyObject *> standing;
        if (QELStatus s = qelKeySigCheckCRLsOf(set, false, standing); s != QELError_NoErr || standing.empty())
            return s;
        // The keys whose certificates' marks flipped: their validity, and
        // what they introduce, is propagated again from them at the next
        // question that reads it. A run whose CRLs flip no mark changes
        // nothing trust reads.
        std::sort(standing.begin(), standing.end());
        standing.erase(std::unique(standing.begin(), standing.end()), standing.end());
        for (QELKeyObject *key : standing)
            qelKeyDBMarkTrustStale(db, key);
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

bool qelKeyDBHoldsCRLs(QELKeyDB *db)
{
    for (QELKeyObject *k = db != nullptr ? db->firstKey : nullptr; k != nullptr; k = k->next)
        if (qelKeyObjIsLive(k))
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
                if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL)
                    return true;
    return false;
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
