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
// groups they belong to, and sets only the marks whose count crossed zero.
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
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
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

bool sameOctets(QELKeyObject *a, QELKeyObject *b)
{
    std::size_t n = 0, m = 0;
    const u8 *x = qelKeyObjCRLDER(a, &n), *y = qelKeyObjCRLDER(b, &m);
    return x != nullptr && y != nullptr && n == m && std::memcmp(x, y, n) == 0;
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

    // The certificates' indexes, made where they are not.
    QELStatus indexCertificates()
    {
        if (kept_.certsIndexed)
            return status_;
        for (QELKeyObject *key = db_->firstKey; key != nullptr && status_ == QELError_NoErr; key = key->next)
            if (isLiveKey(key))
                forEachCertificateOn(key, [&](QELKeyObject *sig) {
                    if (status_ == QELError_NoErr)
                        indexCertificate(sig);
                });
        kept_.certsIndexed = status_ == QELError_NoErr;
        return status_;
    }

    // Takes in the CRLs that joined or left the tree since: their groups
    // are read again.
    QELStatus sync()
    {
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

    // Whether the CRL's signature was verified with its key: the state a
    // check of its own database wrote, or beside it what this process
    // found (verified now where no check judged it).
    bool valid(QELKeyObject *key, QELKeyObject *crl)
    {
        const QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        if (ci->state & QELSigState_Valid)
            return true;
        if (!beside_ || (ci->state & QELSigState_Checked))
            return false;
        if (const auto known = kept_.crlVerdictsBeside.find(crl); known != kept_.crlVerdictsBeside.end())
            return known->second;
        std::size_t length = 0;
        const u8 *der = qelKeyObjCRLDER(crl, &length);
        const QELStatus v = der != nullptr ? qelX509Services().verifyWithKey(key, der, length) : QELError_BadParams;
        // One that could not be checked at all is tried again later.
        if (v == QELError_NoErr || v == QELError_BadCertificateSignature)
            kept_.crlVerdictsBeside.emplace(crl, v == QELError_NoErr);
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

    // The keys under a certificate's issuer name whose key verifies it.
    const std::vector<QELKeyObject *> &issuersOf(QELKeyObject *sig)
    {
        const auto [at, fresh] = kept_.issuers.try_emplace(sig);
        if (!fresh)
            return at->second;
        const QELX509Cert *cert = facts_.cert(sig, status_);
        if (cert == nullptr)
            return at->second;
        const auto [from, to] = kept_.certsBySubject.equal_range(cert->keys.issuer);
        std::vector<QELKeyObject *> named;
        for (auto it = from; it != to; ++it) {
            QELKeyObject *key = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
            if (isLiveKey(key) && std::find(named.begin(), named.end(), key) == named.end())
                named.push_back(key);
        }
        for (QELKeyObject *key : named)
            if (certificateHolds(sig, key))
                at->second.push_back(key);
        return at->second;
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
            for (QELKeyObject *sig : certs)
                for (QELKeyObject *issuer : issuersOf(sig)) {
                    if (issuer == k) {
                        if (std::find(found.begin(), found.end(), k) == found.end())
                            found.push_back(k);
                    } else if (depth < kMostLinks && seen.insert(issuer).second) {
                        todo.emplace_back(issuer, depth + 1);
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
        if (cert == nullptr)
            return;
        kept_.certsBySerial.emplace(cert->keys.serial, sig);
        kept_.certsBySubject.emplace(cert->keys.subject, sig);
        kept_.certsBySigner.emplace(signerOf(sig), sig);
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
            at->second = qelX509Services().checkKeySignature(sig, issuer, &good) == QELError_NoErr && good;
        }
        return at->second;
    }

    // A CRL of the key joins its group, or one known is touched (it may
    // have gone or come back, or been judged).
    void addCRL(QELKeyObject *key, QELKeyObject *crl)
    {
        QELX509KeptKey &kk = kept_.keys[key];
        if (const auto known = kk.at.find(crl); known != kk.at.end()) {
            if (const std::size_t g = kk.crls[known->second].group; g != kNoGroup)
                kept_.touched.emplace_back(key, g);
            if (!(qelKeyObjCRLInfo(crl)->state & (QELSigState_Checked | QELSigState_Valid)))
                kk.unjudged.insert(known->second);
            return;
        }
        // Read for the first time, it is asked at once about the
        // certificates its key made, as their marking will.
        std::vector<const QELX509Cert *> ask;
        const auto [from, to] = kept_.certsBySigner.equal_range(key);
        for (auto it = from; it != to && status_ == QELError_NoErr; ++it)
            if (const QELX509Cert *c = qelKeyObjIsLiveSignature(it->second) ? facts_.cert(it->second, status_) : nullptr)
                ask.push_back(c);
        const QELX509CRLFacts *f = facts_.crl(crl, status_, ask);
        if (status_ != QELError_NoErr)
            return;
        const std::size_t index = kk.crls.size();
        QELX509KeptCRL kept;
        kept.crl = crl;
        kept.facts = f;
        kept.group = kNoGroup;
        kk.crls.push_back(std::move(kept));
        kk.at.emplace(crl, index);
        kept_.crlsByOctets.emplace(octetsKey(crl), crl);
        if (!(qelKeyObjCRLInfo(crl)->state & (QELSigState_Checked | QELSigState_Valid)))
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
    OwnCheck(Keeper &keeper, QELKeySet *changed, std::vector<QELKeyObject *> *standing)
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
        // Every group of a new build, else those touched.
        std::vector<std::pair<const QELKeyObject *, std::size_t>> groups = std::move(kept_.touched);
        kept_.touched.clear();
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        for (const auto &[key, g] : groups)
            if (QELStatus s = reread(const_cast<QELKeyObject *>(key), g); s != QELError_NoErr)
                return s;
        // A new build sets every certificate's mark; a check after it those
        // whose count crossed zero.
        if (full)
            for (const auto &[serial, sig] : kept_.certsBySerial)
                flipped_.insert(sig);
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
        if (!(ci->verdict & QELCRLVerdict_Verified)) {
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
        const u8 before = ci->state;
        if (v == QELError_NoErr)
            ci->state = QELSigState_Checked | QELSigState_Valid;
        else if (v == QELError_BadCertificateSignature)
            ci->state = QELSigState_Checked;
        if (ci->state & (QELSigState_Checked | QELSigState_Valid))
            kk.unjudged.erase(i);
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
    // set stays until liftMarksFromElsewhere lifts it.
    QELStatus setMark(QELKeyObject *sig)
    {
        if (!qelKeyObjIsLiveSignature(sig))
            return QELError_NoErr;
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        const bool counted = kept_.counts.find(sig) != kept_.counts.end();
        const u8 after = counted || (si->state & kMarkedElsewhere) ? u8(si->state | QELSigState_RevokedByCRL)
                                                                     : u8(si->state & ~QELSigState_RevokedByCRL);
        return write(sig, after);
    }

    // A mark another database's CRL set lifts once this database holds
    // every CRL that set it: its own CRLs then decide.
    QELStatus liftMarksFromElsewhere()
    {
        for (auto it = kept_.elsewhere.begin(); it != kept_.elsewhere.end();) {
            QELKeyObject *sig = const_cast<QELKeyObject *>(it->first);
            if (!qelKeyObjIsLiveSignature(sig) || !(qelKeyObjSigInfo(sig)->state & kMarkedElsewhere)) {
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
            const bool counted = kept_.counts.find(sig) != kept_.counts.end();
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

    QELStatus noteChanged(QELKeyObject *key)
    {
        if (changed_ != nullptr && key != nullptr)
            if (QELStatus a = qelKeySetAddObject(key, changed_); a != QELError_NoErr)
                return status_ = a;
        return QELError_NoErr;
    }

    Keeper &keeper_;
    QELX509Kept &kept_;
    QELKeySet *changed_;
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

QELStatus checkOwn(QELKeySet *set, bool recheck, QELKeySet *changed, std::vector<QELKeyObject *> *standing)
{
    QELKeyDB *db = qelKeySetKeyDB(set);
    FactsFor facts(db);
    Keeper keeper(facts.get(), db, false, qelTrustNow());
    OwnCheck check(keeper, changed, standing);
    return check.run(set, recheck);
}

// The key of `second` that is the key `key` of another database: the same
// key ID and key material, or else the same material.
QELKeyObject *counterpartIn(QELKeyDB *second, QELKeyObject *key)
{
    u8 fp[20], other[20];
    if (qelKeyObjMaterialFingerprint(key, fp) != 20)
        return nullptr;
    QELKeyID id{};
    qelKeyObjGetKeyID(key, nullptr, &id);
    QELKeyObject *found = nullptr;
    if (qelKeyDBFindKeyByIDLocal(second, &id, false, false, &found) == QELError_NoErr && isLiveKey(found) &&
        qelKeyObjMaterialFingerprint(found, other) == 20 && std::memcmp(fp, other, 20) == 0)
        return found;
    return qelKeyDBFindKeyByFingerprint(second, fp);
}

// The certificates of `db` marked by the deciding CRLs of `second`, checked
// beside it: a mark only added (0x80 with it where this database does not
// hold the CRL that sets it), nothing written into `second`.
QELStatus checkBeside(QELKeyDB *db, QELKeyDB *second, QELKeySet *changed)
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
    std::unordered_map<QELKeyObject *, QELKeyObject *> counterparts;
    QELStatus status = QELError_NoErr;
    for (const auto &[serial, sig] : own.kept().certsBySerial) {
        const QELX509Cert *cert = qelKeyObjIsLiveSignature(sig) ? own.facts().cert(sig, status) : nullptr;
        if (status != QELError_NoErr)
            return status;
        if (cert == nullptr)
            continue;
        // Its issuers' keys there, and the CA's other keys there under its
        // issuer's name with a root in common with one of them.
        std::vector<QELKeyObject *> keys;
        for (QELKeyObject *issuer : own.issuersOf(sig)) {
            const auto [at, fresh] = counterparts.try_emplace(issuer, nullptr);
            if (fresh)
                at->second = counterpartIn(second, issuer);
            if (at->second != nullptr && std::find(keys.begin(), keys.end(), at->second) == keys.end())
                keys.push_back(at->second);
        }
        const std::size_t issuersThere = keys.size();
        const auto [from, to] = other.kept().certsBySubject.equal_range(cert->keys.issuer);
        for (auto it = from; it != to && issuersThere != 0; ++it) {
            QELKeyObject *k = qelKeyObjIsLiveSignature(it->second) ? qelKeyObjTopKey(it->second) : nullptr;
            if (isLiveKey(k) && std::find(keys.begin(), keys.end(), k) == keys.end() &&
                std::any_of(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(issuersThere),
                            [&](QELKeyObject *i) { return other.shareRoot(k, i); }))
                keys.push_back(k);
        }
        // The groups that may speak for it: those of these keys under its
        // issuer's name, and those of indirect CRLs.
        std::vector<std::pair<QELKeyObject *, std::size_t>> groups;
        for (QELKeyObject *key : keys)
            if (QELX509KeptKey *kk = other.keptOf(key))
                for (std::size_t g = 0; g < kk->groups.size(); ++g)
                    if (!kk->groups[g].first->indirect && kk->groups[g].first->issuerKey == cert->keys.issuer)
                        groups.emplace_back(key, g);
        for (const auto &[key, g] : other.kept().indirect)
            groups.emplace_back(const_cast<QELKeyObject *>(key), g);
        QELKeyObject *marking = nullptr;
        for (const auto &[key, g] : groups) {
            QELX509KeptKey &kk = *other.keptOf(key);
            for (const std::size_t i : other.deciding(key, kk, kk.groups[g])) {
                const QELX509KeptCRL &r = kk.crls[i];
                if (!std::binary_search(r.facts->serials.begin(), r.facts->serials.end(), cert->keys.serial))
                    continue;
                u8 listed = 0;
                const QELX509Cert *one[] = {cert};
                if (QELStatus s = other.facts().marks(r.crl, *r.facts, one, &listed); s != QELError_NoErr)
                    return s;
                if (listed) {
                    marking = r.crl;
                    break;
                }
            }
            if (marking != nullptr || other.status() != QELError_NoErr)
                break;
        }
        if (other.status() != QELError_NoErr)
            return other.status();
        if (marking == nullptr)
            continue;
        // A CRL this database holds too is its own CRLs' to judge, beside
        // any newer one it holds.
        const u64 octets = octetsKey(marking);
        const auto held = own.kept().crlsByOctets.equal_range(octets);
        if (std::any_of(held.first, held.second,
                        [&](const auto &e) { return qelKeyObjIsLive(e.second) && sameOctets(e.second, marking); }))
            continue;
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        std::vector<u64> &by = own.kept().elsewhere[sig];
        if (std::find(by.begin(), by.end(), octets) == by.end())
            by.push_back(octets);
        const u8 marks = QELSigState_RevokedByCRL | kMarkedElsewhere;
        if ((si->state & marks) != marks) {
            if (!qelKeyDBUndoKeep(sig))
                return QELError_OutOfMemory;
            si->state |= marks;
            if (changed != nullptr)
                if (QELStatus a = qelKeySetAddObject(qelKeyObjTopKey(sig), changed); a != QELError_NoErr)
                    return a;
        }
    }
    return QELError_NoErr;
}

} // namespace

QELStatus qelKeySigCheckCRLs(QELKeySet *set, bool recheck, QELKeyDB *match, QELKeySet *changed)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    try {
        const std::lock_guard<QELLock> hold(qelX509FactsLock());
        if (match != nullptr)
            return checkBeside(match, qelKeySetKeyDB(set), changed);
        return checkOwn(set, recheck, changed, nullptr);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeySigCheckCRLsOf(QELKeySet *set, bool recheck, QELKeySet *changed, std::vector<QELKeyObject *> &standing)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    try {
        const std::lock_guard<QELLock> hold(qelX509FactsLock());
        return checkOwn(set, recheck, changed, &standing);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeyDBCertsBySubjectKey(QELKeyDB *db, std::uint64_t nameKey, std::vector<QELKeyObject *> &out)
{
    if (!qelKeyDBIsValid(db))
        return QELError_BadParams;
    try {
        const std::lock_guard<QELLock> hold(qelX509FactsLock());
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

QELStatus qelKeySigSettleCRLs(QELKeySet *set)
{
    if (!qelKeySetIsValid(set))
        return QELError_BadParams;
    QELKeyDB *db = qelKeySetKeyDB(set);
    if (qelKeyDBIsRemote(db))
        return qelKeySigCheckKeySet(set, nullptr, 1, nullptr, nullptr);
    try {
        std::vector<QELKeyObject *> standing;
        if (QELStatus s = qelKeySigCheckCRLsOf(set, false, nullptr, standing); s != QELError_NoErr || standing.empty())
            return s;
        std::sort(standing.begin(), standing.end());
        standing.erase(std::unique(standing.begin(), standing.end()), standing.end());
        // Their trust is brought up to date with the next validity asked,
        // from them: what the marks change, and only that.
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
