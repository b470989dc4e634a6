// CRL checks on keys: the CRLs a database holds under their issuers' keys
// are verified with those keys, and the certificates (X.509 signatures)
// those that decide list are marked revoked (0x10 in the signature's state;
// 0x80 beside it when a CRL of another database checked beside this one set
// the mark).
//
// A mark is what the CRLs held say: of a key's CRLs of one issuer and scope
// (a key pair's, where it is held as two keys) the newest that may decide
// replaces the older ones, and a certificate is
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

#include "qelKeyCRLKeeperInternal.h"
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

using namespace qel::crl;

namespace {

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
        if (QELStatus s = keeper_.dropFoundBeside(); s != QELError_NoErr)
            return s;
        const bool full = !kept_.built || !kept_.marksSet || recheck;
        if (QELStatus s = full ? keeper_.build() : keeper_.sync(); s != QELError_NoErr)
            return s;
        if (QELStatus s = keeper_.writePlacements(); s != QELError_NoErr)
            return s;
        for (const auto &[key, i] : keeper_.toJudgeWhereCertificatesJoined())
            if (status_ == QELError_NoErr)
                judge(key, *keeper_.keptOf(key), i, nullptr, false);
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
        // The groups of the same series under the other keys of a group's
        // key pair are read with it: its newest CRL may replace theirs. Each
        // group is listed once, and a pair's series is looked up once: a
        // group of it listed or found leads to the same groups (listed once
        // for each of its pair's listed groups, a series the keys of one
        // pair share would cost the square of their number).
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        std::set<std::pair<const QELKeyObject *, std::size_t>> listed(groups.begin(), groups.end()), found;
        for (std::size_t i = 0, n = groups.size(); i < n; ++i) {
            if (found.count(groups[i]) != 0)
                continue;
            QELX509KeptKey *kk = keeper_.keptOf(groups[i].first);
            if (kk != nullptr && groups[i].second < kk->groups.size())
                for (const auto &paired :
                     keeper_.pairGroups(const_cast<QELKeyObject *>(groups[i].first), kk->groups[groups[i].second])) {
                    found.insert(paired);
                    if (listed.insert(paired).second)
                        groups.push_back(paired);
                }
        }
        std::sort(groups.begin(), groups.end());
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
    // A CRL of the set (any CRL where set is null) verified with its key:
    // a signature once verified holds for the object's life, so a run that
    // adds one CRL does not verify all the others.
    void judge(QELKeyObject *key, QELX509KeptKey &kk, std::size_t i, QELKeySet *set, bool recheck)
    {
        QELKeyObject *crl = kk.crls[i].crl;
        if (!qelKeyObjIsLive(crl) || (set != nullptr && !qelKeySetHas(crl, set)))
            return;
        // One kept under another key than it is held under was judged by
        // that key's signature, which its own state does not record.
        if (crl->parent != key) {
            kk.unjudged.erase(i);
            return;
        }
        QELCRLInfo *ci = qelKeyObjCRLInfo(crl);
        const QELX509CRLFacts *facts = kk.crls[i].facts;
        if (!recheck && (ci->state & (QELSigState_Checked | QELSigState_Valid)) &&
            !keeper_.judgedAgainstNames(key, crl, facts)) {
            kk.unjudged.erase(i);
            return;
        }
        // Within a step that may be taken back, its state is kept first.
        if (!qelKeyDBUndoKeep(crl)) {
            status_ = QELError_OutOfMemory;
            return;
        }
        QELStatus v = QELError_NoErr;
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
            else if (v == QELError_BadCertificateSignature)
                ci->verdict |= QELCRLVerdict_Refused;
        }
        // A CRL its key could not be asked about for want of memory stays
        // unjudged, and the check says it did not run whole.
        if (v == QELError_OutOfMemory) {
            status_ = v;
            return;
        }
        const u8 before = ci->state;
        if (v == QELError_NoErr || v == QELError_BadCertificateSignature)
            ci->signer = nullptr; // the key it is held under speaks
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

    // A certificate's mark as its count says, or as another database's
    // CRLs set it: that mark stays until liftMarksFromElsewhere lifts it,
    // whatever this database's own CRLs come to say meanwhile (one of them
    // marking it too may be taken out while those CRLs are still held only
    // there). The state tells that the other database's CRLs hold it
    // (kMarkedElsewhere, beside the database's own mark where its own CRLs
    // mark it too), so that what is written of it where that other database
    // is absent leaves the other's out and keeps its own (qelSigHeldState).
    // The record of the CRLs of another database that set a mark is no
    // mark of its own: it outlives a step taken back (a check beside that
    // database stopped), whose mark is gone with the step.
    QELStatus setMark(QELKeyObject *sig)
    {
        if (!qelKeyObjIsLiveSignature(sig))
            return QELError_NoErr;
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        const bool counted = kept_.counts.find(sig) != kept_.counts.end();
        const bool elsewhere = (si->state & kMarkedElsewhere) != 0;
        const u8 cleared = u8(si->state & ~(kMarkedElsewhere | QELSigState_RevokedByCRL));
        return write(sig, u8(cleared | (counted || elsewhere ? QELSigState_RevokedByCRL : 0) |
                             (elsewhere ? kMarkedElsewhere : 0)));
    }

    // A mark another database's CRLs set lifts once this database holds
    // every CRL that set it, not before (its own CRLs marking it meanwhile
    // do not lift it: taken out, they would leave nothing standing for
    // those held only there): its own CRLs then decide, as they would for
    // a fresh database of what it holds, whatever was checked beside it
    // since. A CRL held here that only a key of the other database verified
    // set it too; held, it decides here as this database's keys judge it.
    QELStatus liftMarksFromElsewhere()
    {
        // Within a step that may be taken back the record of which CRLs
        // set a mark stays: taking the step back puts the mark back, and
        // a later check must still know what lifts it (a check after the
        // step lets a record go whose mark is gone).
        const bool step = keeper_.db()->journal != nullptr;
        const auto letGo = [&](auto it) { return step ? std::next(it) : kept_.elsewhere.erase(it); };
        for (auto it = kept_.elsewhere.begin(); it != kept_.elsewhere.end();) {
            QELKeyObject *sig = const_cast<QELKeyObject *>(it->first);
            if (!qelKeyObjIsLiveSignature(sig) || !(qelKeyObjSigInfo(sig)->state & kMarkedElsewhere)) {
                it = letGo(it);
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
            const bool counted = kept_.counts.find(sig) != kept_.counts.end();
            QELSigInfo *si = qelKeyObjSigInfo(sig);
            const u8 after = u8((si->state & ~(kMarkedElsewhere | QELSigState_RevokedByCRL)) |
                                (counted ? QELSigState_RevokedByCRL : 0));
            if (QELStatus s = write(sig, after); s != QELError_NoErr)
                return s;
            it = letGo(it);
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

QELStatus checkOwn(QELKeySet *set, bool recheck, std::vector<QELKeyObject *> *changed,
                   std::vector<QELKeyObject *> *standing)
{
    QELKeyDB *db = qelKeySetKeyDB(set);
    FactsFor facts(db);
    Keeper keeper(facts.get(), db, false, qelTrustNow());
    return runOwnCheck(keeper, set, recheck, changed, standing);
}

} // namespace

QELStatus qel::crl::runOwnCheck(Keeper &keeper, QELKeySet *set, bool recheck, std::vector<QELKeyObject *> *changed,
                                std::vector<QELKeyObject *> *standing)
{
    OwnCheck check(keeper, changed, standing);
    return check.run(set, recheck);
}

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

namespace {

// f(keeper, certificate) for the certificate a signature carries, with its
// database's certificates indexed, under the facts lock.
template <class F>
QELStatus withIndexedCertificate(QELKeyObject *sig, F &&f)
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
        return f(keeper, *cert);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

} // namespace

QELStatus qelKeyDBCertificateIssuers(QELKeyObject *sig, QELKeyDB *extra, std::vector<QELKeyObject *> &out)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    return withIndexedCertificate(sig, [&](Keeper &keeper, const QELX509Cert &cert) -> QELStatus {
        out = keeper.keysOfName(cert.keys.issuer, cert.keys.authority);
        if (extra != nullptr && extra != db && qelKeyDBIsValid(extra)) {
            FactsFor extraFacts(extra);
            Keeper there(extraFacts.get(), extra, true, 0);
            if (QELStatus s = there.indexCertificates(); s != QELError_NoErr)
                return s;
            const std::vector<QELKeyObject *> more = there.keysOfName(cert.keys.issuer, cert.keys.authority);
            out.insert(out.end(), more.begin(), more.end());
            if (there.status() != QELError_NoErr)
                return there.status();
        }
        return keeper.status();
    });
}

QELStatus qelKeyDBCertificateIssuersToTry(QELKeyObject *sig, QELKeyDB *extra, QELX509IssuersToTry &out)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    out = QELX509IssuersToTry{};
    if (extra != nullptr && extra != db)
        return qelKeyDBCertificateIssuers(sig, extra, out.keys);
    return withIndexedCertificate(sig, [&](Keeper &keeper, const QELX509Cert &cert) -> QELStatus {
        std::size_t from = 0;
        if (!qelKeyDBIsRemote(db)) {
            const auto &tried = keeper.kept().triedUpTo;
            if (const auto at = tried.find(sig); at != tried.end() && at->second.der == cert.der.data()) {
                from = at->second.upTo;
                out.sinceTried = true;
                out.refusedBefore = at->second.refused;
            }
            out.ownOnly = true;
            out.made = keeper.facts().madeAgain();
        }
        out.keys = keeper.keysOfNameSince(cert.keys.issuer, cert.keys.authority, from, &out.upTo);
        return keeper.status();
    });
}

bool qelKeyDBNoteTriedAll(QELKeyObject *sig, const QELX509IssuersToTry &tried, bool refused)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    if (!tried.ownOnly || db == nullptr || qelKeyDBIsRemote(db))
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (db->x509Facts == nullptr)
            return true;
        QELX509Facts &facts = *db->x509Facts;
        QELStatus status = QELError_NoErr;
        const QELX509Cert *cert = facts.cert(sig, status);
        if (cert == nullptr)
            return status != QELError_OutOfMemory;
        // The indexes were made again meanwhile: what was tried names no
        // point of them.
        if (facts.madeAgain() != tried.made)
            return true;
        facts.kept().triedUpTo[sig] = {cert->der.data(), tried.upTo, refused};
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool qelKeyDBNoteJudgedBeside(QELKeyObject *sig, bool beside)
{
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    // A verdict of its own keys: only a database that may have noted the
    // certificate before has it to forget.
    if (db == nullptr || qelKeyDBIsRemote(db) || (!beside && db->x509Facts == nullptr))
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (beside)
            qelX509FactsOf(db).kept().judgedBeside.insert(sig);
        else if (db->x509Facts != nullptr)
            db->x509Facts->kept().judgedBeside.erase(sig);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

namespace {

// The certificates a set of the kept facts names, live ones handed over and
// the set emptied.
QELStatus takeKept(QELKeyDB *db, std::unordered_set<const QELKeyObject *> QELX509Kept::*member,
                   std::vector<QELKeyObject *> &out)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || db->x509Facts == nullptr)
        return QELError_NoErr;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (db->x509Facts == nullptr)
            return QELError_NoErr;
        std::unordered_set<const QELKeyObject *> &taken = db->x509Facts->kept().*member;
        for (const QELKeyObject *sig : taken)
            if (qelKeyObjIsLiveSignature(sig))
                out.push_back(const_cast<QELKeyObject *>(sig));
        taken.clear();
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

// The certificates issued under a name that were found not valid, and its
// CA certificates nobody checked yet: a key of that name has come that may
// have signed them, and what a CA certificate hands down follows the key
// that made it only once a check has filed it there.
void foundNotValidUnder(QELX509Kept &kept, u64 name, std::vector<QELKeyObject *> &out)
{
    const auto [from, to] = kept.certsByIssuer.equal_range(name);
    for (auto it = from; it != to; ++it)
        if (qelKeyObjIsLiveSignature(it->second) &&
            (qelSigIsCheckedInvalid(it->second) || qelSigIsUncheckedCACertificate(it->second)))
            out.push_back(it->second);
}

} // namespace

QELStatus qelKeyDBTakeJudgedBeside(QELKeyDB *db, std::vector<QELKeyObject *> &out)
{
    return takeKept(db, &QELX509Kept::judgedBeside, out);
}

std::uint8_t qelSigHeldState(QELKeyObject *sig)
{
    u8 state = qelKeyObjSigInfo(sig)->state;
    const bool elsewhere = (state & kMarkedElsewhere) != 0;
    if (elsewhere)
        state &= static_cast<u8>(~(kMarkedElsewhere | QELSigState_RevokedByCRL));
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    // (A mark from elsewhere where no facts tell whether the database's own
    // CRLs mark it too stays: a revoked certificate never reads otherwise.)
    if (!qelKeyObjSigIsX509(sig) || db == nullptr || db->x509Facts == nullptr)
        return elsewhere ? u8(state | QELSigState_RevokedByCRL) : state;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts == nullptr)
        return elsewhere ? u8(state | QELSigState_RevokedByCRL) : state;
    const QELX509Kept &kept = db->x509Facts->kept();
    // Its own CRLs marking it too, as their count stood at the check that
    // set the marks (where the counts were made again since, unknown: the
    // mark stays).
    if (elsewhere && (kept.counts.count(sig) != 0 || !kept.built || !kept.marksSet))
        state |= QELSigState_RevokedByCRL;
    if ((state & (QELSigState_Checked | QELSigState_Valid)) && kept.judgedBeside.count(sig) != 0)
        state &= static_cast<u8>(~(QELSigState_Checked | QELSigState_Valid));
    // A mark of this database's own CRL that a newer CRL of a database
    // beside a check lifted: its own CRLs still mark it.
    if (kept.liftedBeside.count(sig) != 0)
        state |= QELSigState_RevokedByCRL;
    return state;
}

bool qelKeyDBHoldsBesideFindings(QELKeyDB *db)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || db->x509Facts == nullptr)
        return false;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts == nullptr)
        return false;
    const QELX509Kept &kept = db->x509Facts->kept();
    // (A step leaves the record of a mark it lifted until the next check.)
    return !kept.judgedBeside.empty() || !kept.liftedBeside.empty() ||
           std::any_of(kept.elsewhere.begin(), kept.elsewhere.end(), [](const auto &e) {
               auto *sig = const_cast<QELKeyObject *>(e.first);
               return qelKeyObjIsLiveSignature(sig) && (qelKeyObjSigInfo(sig)->state & kMarkedElsewhere);
           });
}

void qelKeyDBBesideFindingSigs(QELKeyDB *db, std::vector<QELKeyObject *> &out)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || db->x509Facts == nullptr)
        return;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts == nullptr)
        return;
    const QELX509Kept &kept = db->x509Facts->kept();
    // The sets hold the nodes as the tree holds them; a reader that writes
    // into one finds it through the tree.
    for (const QELKeyObject *sig : kept.judgedBeside)
        out.push_back(const_cast<QELKeyObject *>(sig));
    for (const QELKeyObject *sig : kept.liftedBeside)
        out.push_back(const_cast<QELKeyObject *>(sig));
    for (const auto &entry : kept.elsewhere)
        out.push_back(const_cast<QELKeyObject *>(entry.first));
}

bool qelKeyDBNoteCertificate(QELKeyDB *db, QELKeyObject *sig, std::vector<QELKeyObject *> &recheck)
{
    // A step under way (not a ring's first read) judges at its end what
    // a new key of a name may verify, whether or not a check indexed the
    // certificates since the database was opened: the subject's name is
    // noted now and the certificates issued under it are looked up once,
    // at the step's end, so that a step bringing many certificates (or
    // bringing back many a failed run took back) indexes them once.
    const bool step = db != nullptr && db->journal != nullptr && !qelKeyDBIsRemote(db);
    if (db == nullptr || (db->x509Facts == nullptr && !step))
        return true;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (db->x509Facts == nullptr && !step)
            return true;
        QELX509Facts &facts = qelX509FactsOf(db);
        if (!facts.kept().certsIndexed && !step)
            return true;
        facts.noteCertificate(sig);
        QELStatus status = QELError_NoErr;
        const QELX509Cert *cert = facts.cert(sig, status);
        if (status != QELError_NoErr) {
            facts.noteAll();
            return false;
        }
        if (cert == nullptr)
            return true;
        if (step) {
            facts.kept().judgeAgainNames.insert(cert->keys.subject);
            return true;
        }
        foundNotValidUnder(facts.kept(), cert->keys.subject, recheck);
        return true;
    } catch (const std::bad_alloc &) {
        qelX509FactsNoteAll(db);
        return false;
    }
}

QELStatus qelKeyDBTakeJudgeAgain(QELKeyDB *db, std::vector<QELKeyObject *> &out)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || db->x509Facts == nullptr)
        return QELError_NoErr;
    std::vector<u64> names;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        if (db->x509Facts == nullptr)
            return QELError_NoErr;
        std::unordered_set<u64> &noted = db->x509Facts->kept().judgeAgainNames;
        names.assign(noted.begin(), noted.end());
        noted.clear();
    } catch (const std::bad_alloc &) {
        qelX509FactsNoteAll(db);
        return QELError_OutOfMemory;
    }
    return qelKeyDBFoundNotValidUnder(db, names, out);
}

QELStatus qelKeyDBCertificateSubjects(QELKeyDB *db, std::span<QELKeyObject *const> sigs, std::vector<u64> &names)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || sigs.empty())
        return QELError_NoErr;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        QELX509Facts &facts = qelX509FactsOf(db);
        for (QELKeyObject *sig : sigs) {
            QELStatus status = QELError_NoErr;
            const QELX509Cert *cert = facts.cert(sig, status);
            if (status != QELError_NoErr)
                return status;
            if (cert != nullptr)
                names.push_back(cert->keys.subject);
        }
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeyDBFoundNotValidUnder(QELKeyDB *db, std::span<const u64> names, std::vector<QELKeyObject *> &out)
{
    if (db == nullptr || qelKeyDBIsRemote(db) || names.empty())
        return QELError_NoErr;
    try {
        const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
        QELX509Facts &facts = qelX509FactsOf(db);
        Keeper keeper(facts, db, true, 0);
        if (QELStatus s = keeper.indexCertificates(); s != QELError_NoErr) {
            facts.noteAll();
            return s;
        }
        std::unordered_set<u64> seen;
        for (const u64 name : names)
            if (seen.insert(name).second)
                foundNotValidUnder(facts.kept(), name, out);
        return QELError_NoErr;
    } catch (const std::bad_alloc &) {
        qelX509FactsNoteAll(db);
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
