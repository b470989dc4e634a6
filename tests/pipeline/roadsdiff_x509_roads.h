// The fixture of the differential test of roads for X.509
// (roadsdiff_x509_test.cpp, which says what it holds; the table beside
// OpenSSL in roadsdiff_x509_openssl_test.cpp): the steps of a seed, the
// removals and reopens between them, the rules every road holds, the
// toolkit's doors, and the shapes and step kinds the CI seeds must reach.
// What a database holds and the roads themselves: roadsdiff_x509_base.h.
#pragma once

#include "roadsdiff_x509_base.h"

namespace x509roadsdiff {

// The seeds CI runs, chosen so that together they reach every road and
// shape (Reach below), and the steps of each. Seeds 57, 194,
// 13645520891475529083, 16862487588679343326 and 262026311881592101 meet a
// key whose certificate (or whose CA's) only a second database holds,
// checked beside it. Seed 11503750958228405385 holds a CA key as two keys of
// one key pair, a link under the untrusted one (at step 31, with
// QEL_TEST_STEPS=45). Seeds 3954015169994295569 and 12939524031869612833
// bring a CA key's link and the certificate of the key that made it in one
// step, the link unchecked and filed under the key it certifies.
// Seed 9462457465166547424 checks beside a second
// database that holds the only certificate of a CA key held here, whose
// link to the CA's next key was refused here (at step 34, with
// QEL_TEST_STEPS=34). Seed 13690810101285961051 makes the root axiomatic
// over a CA key held as two keys of one key pair, the link to its next key
// held under the stray one, and a leaf the whole certification depth below
// the root (at step 18). Seeds 14896854080084182217 and 16783329189348126982
// propagate trust alone beside a second database whose CRL revokes a CA
// certificate held here, the root axiomatic, with keys under that CA held
// (at logged steps 27 and 34): what the CA's key would hand down is what a
// propagation that forgets the CRL there gives away. Seed
// 12723706762940438424 checks alone after a refused CRL import, then commits
// and opens the rings again (at logged step 12): what the check found is
// what the commit must write. Seed 14449550409281175872 takes out, with the
// key it is held under, a CRL of this database's own that marks a
// certificate a second database's CRL marked before. Seed
// 4006269768063161223 checks beside a new second database holding, of a CA
// key held here as two keys of one key pair, only the link to that CA's
// next key (at logged step 32): the link speaks for every key of the pair.
const std::initializer_list<std::uint64_t> kSeeds = {2,   12,  13,  14,  17,  20,  26,  29,  30,  39,  45,  48,  51,
                                                     57,  58,  71,  89,  92,  109, 111, 129, 194, 195, 269,
                                                     4155349138027385582u, 11225562484704304539u, 9149009643411595905u,
                                                     14502964674635397695u, 8832750869708331815u,
                                                     16558424026457210308u, 7937175395431254124u, 10432038356766571494u,
                                                     3638040327598354010u, 11999143773848129336u,
                                                     12906682116607662668u, 3617444250895067546u, 13645520891475529083u,
                                                     16862487588679343326u, 262026311881592101u, 9308097548051003209u,
                                                     7726322950143589745u, 16250301299126555125u, 13454830302398889012u,
                                                     7246937694327794578u, 11245925573303877428u, 2857640412118479445u,
                                                     15866584759926825879u, 10739228449044286220u,
                                                     17723069550585291453u, 7938496934174923299u,
                                                     8901526789079401459u, 11357899740219520093u,
                                                     16081283017491974963u, 16176495389386430964u,
                                                     3840197704671945044u, 3510233854788949668u,
                                                     12119542434665704907u, 4660628895572548010u,
                                                     7591679642055902394u, 7747744521367867380u,
                                                     2454951561126687858u, 11503750958228405385u,
                                                     3954015169994295569u, 12939524031869612833u,
                                                     9462457465166547424u, 13690810101285961051u,
                                                     14896854080084182217u, 16783329189348126982u,
                                                     12723706762940438424u, 14449550409281175872u,
                                                     4006269768063161223u};
constexpr int kSteps = 16;

class X509Roads : public X509RoadsBase {
protected:
    // What a fresh key database given the certificates and CRLs at once,
    // the root (certs[0], its PKCS #8 key imported) made axiomatic and
    // checked, answers of the target. The CRLs must import where
    // `crlsMustImport`.
    States heldWithTheRootAxiomatic(const std::vector<Bytes> &certs, const std::vector<Bytes> &crls,
                                    const Bytes &target, bool crlsMustImport)
    {
        QELKeyDB *db = newDB();
        for (const Bytes &cert : certs)
            EXPECT_EQ(importInto(db, cert), 0);
        for (const Bytes &crl : crls) {
            const QELStatus s = importInto(db, crl);
            if (crlsMustImport) {
                EXPECT_EQ(s, 0);
            }
        }
        EXPECT_EQ(importInto(db, x509gen::pkcs8(40), 10012), 0);
        QELKeyObject *root = keystest::certificateSignature(db, certs[0]);
        EXPECT_NE(root, nullptr);
        if (root != nullptr) {
            EXPECT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(root), 1, qelOptionLastOption(ctx)), 0);
        }
        EXPECT_EQ(check(db), 0);
        const States states = statesOf(db, target, true);
        release(db);
        return states;
    }

    // The steps of a seed: the set's items in a shuffled order, in steps of
    // one to four, each by a road chosen at random among those that can
    // take them; an item a road did not take (a CRL whose issuer is not
    // held yet) comes again in a later step; once all came, items of the
    // set come again. Now and then the root's secret key, the root made
    // axiomatic, a CA key's owner trust.
    Step nextStep(const World &w, std::vector<Item> &pending, const Model &model, std::mt19937_64 &rng)
    {
        Step step;
        const int edit = static_cast<int>(rng() % 100);
        const bool rootHeld = model.held.count(Item{false, 0}) != 0;
        if (edit < 3 || (edit < 12 && rootHeld && !model.secret))
            return Step{Road::Secret, {}, 0, 0};
        if (edit < 15 && model.secret && !model.axiomatic)
            return Step{Road::Axiomatic, {}, 0, 0};
        if (edit < 21) {
            std::vector<std::size_t> cas;
            // An axiomatic key takes no owner trust (refused as a bad
            // parameter): the root once it is made so.
            for (const Item &i : model.held)
                if (!i.crl && w.certs[i.index].kind != CertKind::Leaf &&
                    !(model.axiomatic && w.certs[i.index].key == w.rootKey))
                    cas.push_back(w.certs[i.index].key);
            if (!cas.empty())
                return Step{Road::OwnerTrust, {}, rng() % 2 == 0 ? 6 : 1, cas[rng() % cas.size()]};
        }
        if (pending.empty()) {
            // Given again: any items of the set (but those drawn apart).
            const std::size_t total = w.drawnCerts + w.drawnCRLs;
            for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
                const std::size_t i = rng() % total;
                pending.push_back(i < w.drawnCerts ? Item{false, i} : Item{true, i - w.drawnCerts});
            }
        }
        const std::size_t n = std::min<std::size_t>(pending.size(), 1 + rng() % 4);
        step.items.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        const bool blocks = std::any_of(step.items.begin(), step.items.end(),
                                        [&](const Item &i) { return i.crl && w.crls[i.index].blockCert >= 0; });
        std::vector<Road> roads = {Road::DER, Road::PEM, Road::PKCS7, Road::Decode, Road::Second, Road::FailThenGood};
        // A CRL goes to a second database more often: its marks there are
        // what the checks beside it must keep.
        if (std::any_of(step.items.begin(), step.items.end(), [](const Item &i) { return i.crl; }))
            roads.push_back(Road::Second);
        if (blocks) {
            roads.push_back(Road::KeyBlockRun);
            roads.push_back(Road::KeyBlockAdd);
            roads.push_back(Road::KeyBlockRun);
        }
        step.road = roads[rng() % roads.size()];
        // Now and then a run that fails at its file step brings the key
        // that signed a CRL held and not yet judged (one a key block
        // carried): its judging is taken back with the run.
        if (rng() % 4 == 0)
            for (const Item &i : model.held) {
                if (!i.crl)
                    continue;
                const x509gen::GenCRL &c = w.crls[i.index];
                const auto signs = [&](const Item &h) {
                    return !h.crl && w.certs[h.index].subject == c.issuer && w.certs[h.index].key == c.key;
                };
                if (std::any_of(model.held.begin(), model.held.end(), signs))
                    continue;
                for (std::size_t k = 0; k < w.certs.size(); ++k)
                    if (signs(Item{false, k})) {
                        if (std::find(step.items.begin(), step.items.end(), Item{false, k}) == step.items.end())
                            step.items.push_back(Item{false, k});
                        step.road = Road::FailThenGood;
                        return step;
                    }
            }
        return step;
    }

    // A key of a CA held as two keys of one key pair (its certificate from
    // a later start), given to a second database with the CA certificates
    // that key pair made: beside it, a key of the pair held here makes them
    // too, and hands down the trust it holds (as in one database of both).
    // The certificates that key made come to this database only when given
    // again, so that the trust they hand down here is what the pair lends.
    static void splitAPairBeside(const World &w, Step &step, std::vector<Item> &pending, std::mt19937_64 &rng,
                                 Reach &reach)
    {
        std::vector<std::size_t> later;
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            if (w.certs[i].notBefore == x509gen::kRenewed &&
                (w.certs[i].kind == CertKind::Cross || w.certs[i].kind == CertKind::CAKey))
                later.push_back(i);
        if (later.empty())
            return;
        const x509gen::GenCert &pair = w.certs[later[rng() % later.size()]];
        std::vector<Item> made;
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            if (w.certs[i].issuerKey == pair.key && w.certs[i].issuer == pair.subject && w.certs[i].key != pair.key &&
                (w.certs[i].kind == CertKind::Link || w.certs[i].kind == CertKind::Signer))
                made.push_back(Item{false, i});
        if (made.empty())
            return;
        for (const Item &i : made)
            std::erase(pending, i);
        made.push_back(Item{false, static_cast<std::size_t>(&pair - w.certs.data())});
        for (const Item &i : made)
            if (std::find(step.items.begin(), step.items.end(), i) == step.items.end())
                step.items.push_back(i);
        reach.note("second: a key pair's later key with the CA certificates it made");
    }

    // A CA certificate given to a second database with a CRL of its issuer
    // that lists it: beside it, the CA key lends none of the trust that
    // certificate would hand down (as in one database of both). The
    // certificate comes to this database only when given again.
    static void revokedCABeside(const World &w, Step &step, std::vector<Item> &pending, std::mt19937_64 &rng,
                                Reach &reach)
    {
        std::vector<Item> pairs;
        for (std::size_t c = 0; c < w.crls.size(); ++c)
            for (std::size_t i = 0; i < w.certs.size(); ++i) {
                const x509gen::GenCert &cert = w.certs[i];
                const x509gen::GenCRL &crl = w.crls[c];
                if (cert.kind != CertKind::Leaf && cert.kind != CertKind::Root && !crl.delta && !crl.expired &&
                    !crl.notYetValid && cert.issuer == crl.issuer && cert.issuerKey == crl.key &&
                    std::find(crl.serials.begin(), crl.serials.end(), cert.serial) != crl.serials.end()) {
                    pairs.push_back(Item{false, i});
                    pairs.push_back(Item{true, c});
                }
            }
        if (pairs.empty())
            return;
        const std::size_t at = 2 * (rng() % (pairs.size() / 2));
        std::erase(pending, pairs[at]);
        for (const Item &i : {pairs[at], pairs[at + 1]})
            if (std::find(step.items.begin(), step.items.end(), i) == step.items.end())
                step.items.push_back(i);
        reach.note("second: a CA certificate with a CRL that lists it");
    }

    // A CA key's certificate by the root given to a second database while
    // the key is held here without it: taken out here alone (the key kept
    // by another certificate of it or of its key pair) or not given here
    // yet (the key held by another certificate of it). Beside it the key
    // is bound by its copy there alone, and hands down the trust that
    // certificate lends (as in one database of both). The certificate comes
    // to this database only when given again.
    void bindOnlyBeside(const World &w, QELKeyDB *db, Step &step, std::vector<Item> &pending, Model &model,
                        qeltest::StepLog &log, std::mt19937_64 &rng, Reach &reach)
    {
        std::vector<std::size_t> bound;
        for (std::size_t i = 0; i < w.certs.size(); ++i) {
            const x509gen::GenCert &c = w.certs[i];
            const bool here = model.held.count(Item{false, i}) != 0;
            if (c.kind != CertKind::CAKey || c.damaged)
                continue;
            // (Taken out, the key stays with another certificate of its key
            // pair; not given yet, the key is here by another of its own.)
            if (std::any_of(model.held.begin(), model.held.end(), [&](const Item &h) {
                    return !h.crl && h.index != i && w.certs[h.index].key == c.key &&
                           (here || w.certs[h.index].notBefore == c.notBefore);
                }))
                bound.push_back(i);
        }
        if (bound.empty())
            return;
        const Item item{false, bound[rng() % bound.size()]};
        if (model.held.count(item) != 0) {
            QELKeyObject *sig = keystest::certificateSignature(db, der(w, item));
            if (sig == nullptr)
                return;
            const QELStatus s = qelKeyObjRemove(sig);
            if (s == QELError_LastSelfCertification)
                return;
            EXPECT_EQ(s, 0) << "removed " << label(w, item) << ", the certificate alone";
            log.step("removed: " + label(w, item) + ", the certificate alone (for the second database alone)");
            model.held.erase(item);
            judged_.erase(der(w, item));
            model.marks.erase(item.index);
            settleMarks(model);
        } else {
            std::erase(pending, item);
        }
        if (std::find(step.items.begin(), step.items.end(), item) == step.items.end())
            step.items.push_back(item);
        reach.note("second: a CA key's certificate by the root, the key held here without it");
    }

    // Takes out by qelKeyObjRemove what holds one item the database holds:
    // a CRL, a certificate alone, or the key a certificate is held under
    // (with every certificate and CRL under it, and its secret). The model
    // loses what that object holds, which comes again later; a CRL held as
    // two objects (two copies) is lost only with its last copy, and a
    // removal takes exactly the copies it was asked to. False where nothing
    // is held.
    // (`only`: that CRL, where it is held; nothing drawn.)
    bool removeOne(const World &w, QELKeyDB *db, std::mt19937_64 &rng, qeltest::StepLog &log,
                   std::vector<Item> &pending, Model &model, Reach &reach, const Item *only = nullptr)
    {
        const std::set<Item> before = held(w, db);
        if (before.empty() || (only != nullptr && (!only->crl || !before.count(*only))))
            return false;
        const Item item =
            only != nullptr ? *only : *std::next(before.begin(), static_cast<std::ptrdiff_t>(rng() % before.size()));
        QELKeyObject *target = nullptr;
        std::set<Item> goes = {item};
        std::string what = label(w, item);
        bool removedAlready = false;
        // The copies of each CRL held, and how many of them the removal
        // takes.
        std::map<std::size_t, std::pair<std::size_t, std::size_t>> copies; // CRL -> (held, taken)
        for (const Item &i : before)
            if (i.crl)
                copies[i.index] = {crlObjects(db, der(w, i)).size(), 0};
        if (item.crl) {
            target = crlObject(db, der(w, item));
            copies[item.index].second = 1;
            if (copies[item.index].first > 1) {
                goes.clear();
                what += ", one of its " + std::to_string(copies[item.index].first) + " copies";
                reach.note("removed one copy of a CRL held twice");
            }
            reach.note("removed a CRL");
        } else if (rng() % 3 == 0) {
            target = keystest::certificateSignature(db, der(w, item));
            what += ", the certificate alone";
            // The last certificate that binds a key's name (as the database
            // counts them) is kept: the removal says so and takes nothing.
            if (target != nullptr) {
                const QELStatus s = qelKeyObjRemove(target);
                if (s == QELError_LastSelfCertification) {
                    log.step("kept (the last certificate of its key): " + what);
                    return false;
                }
                EXPECT_EQ(s, 0) << "removed " << what;
                removedAlready = true;
            }
            reach.note("removed a certificate alone");
        } else if (QELKeyObject *key = keyOfCert(db, der(w, item))) {
            target = key;
            what += ", with the key it is held under";
            reach.note("removed a key");
            // Everything under that key goes with it, but a certificate
            // that another key holds too (two keys of one key pair) stays
            // with that key.
            std::set<Bytes> elsewhere;
            for (QELKeyObject *k : keystest::liveKeys(db))
                for (QELKeyObject *u = k != key ? k->firstChild : nullptr; u != nullptr; u = u->next)
                    for (QELKeyObject *sig = qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID
                                                 ? u->firstChild
                                                 : nullptr;
                         sig != nullptr; sig = sig->next) {
                        std::size_t n = 0;
                        if (const std::uint8_t *d = qelKeyObjIsLiveSignature(sig) ? qelKeyObjSigX509Data(sig, &n) : nullptr)
                            elsewhere.insert(Bytes(d, d + n));
                    }
            for (const Item &i : before) {
                if (!i.crl && keystest::certificateSignature(db, der(w, i)) != nullptr &&
                    qelKeyObjTopKey(keystest::certificateSignature(db, der(w, i))) == key &&
                    elsewhere.count(der(w, i)) == 0)
                    goes.insert(i);
                if (i.crl) {
                    auto &[all, taken] = copies[i.index];
                    for (QELKeyObject *c : crlObjects(db, der(w, i)))
                        taken += qelKeyObjTopKey(c) == key ? 1 : 0;
                    if (taken == all)
                        goes.insert(i);
                }
            }
            std::uint8_t secret = 0;
            EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_IsSecret, &secret), 0);
            if (secret != 0)
                model.secret = model.axiomatic = false;
            for (const Item &i : goes)
                if (!i.crl)
                    model.ownerTrust.erase(w.certs[i.index].key);
        }
        if (target == nullptr)
            return false;
        if (!removedAlready) {
            EXPECT_EQ(qelKeyObjRemove(target), 0) << "removed " << what;
        }
        for (const auto &[crl, count] : copies)
            EXPECT_EQ(crlObjects(db, w.crls[crl].der).size(), count.first - count.second)
                << "removed " << what << ": the copies left of " << label(w, {true, crl});
        log.step("removed: " + what);
        ++removed_;
        for (const Item &i : goes) {
            judged_.erase(der(w, i));
            model.held.erase(i);
            if (!i.crl)
                model.marks.erase(i.index);
            if (std::find(pending.begin(), pending.end(), i) == pending.end())
                pending.push_back(i);
        }
        return true;
    }

    // The CRLs held here that the removal of the split takes one of: of
    // the CA of a certificate a mark from a second database stands on
    // (where there are any and `marked`), else of a CA whose other CRL the
    // second database holds (where `second`; only those newer than such a
    // CRL of their key and scope, where there are any and `newer`), or of
    // a marked certificate's CA.
    static std::vector<Item> crlsToSplit(const World &w, const Model &model, const Model *second, bool marked,
                                         bool newer)
    {
        std::vector<Item> all, ofMarks, newerHere;
        for (const Item &c : model.held) {
            if (!c.crl)
                continue;
            const x509gen::GenCRL &crl = w.crls[c.index];
            bool beside = false, isNewer = false;
            if (second != nullptr)
                for (const Item &g : second->held)
                    if (g.crl && g != c && w.crls[g.index].issuer == crl.issuer) {
                        beside = true;
                        isNewer = isNewer || (sameGroup(crl, w.crls[g.index]) &&
                                              crl.thisUpdate > w.crls[g.index].thisUpdate);
                    }
            // (Not one of the CRLs that set a mark: the mark then stays
            // until this database holds them all.)
            const bool ofAMark = std::any_of(model.marks.begin(), model.marks.end(), [&](const auto &m) {
                return w.certs[m.first].issuer == crl.issuer && !m.second.count(c.index);
            });
            if (beside || ofAMark)
                all.push_back(c);
            if (ofAMark)
                ofMarks.push_back(c);
            if (isNewer)
                newerHere.push_back(c);
        }
        if (!ofMarks.empty() && marked)
            return ofMarks;
        if (!newerHere.empty() && newer)
            return newerHere;
        return all;
    }

    // Commits the database and opens its rings again; what a check beside
    // a second database found does not last past that.
    void reopen(QELKeyDB *&db, QELFileSpec *pub, QELFileSpec *sec, Model &model,
                qeltest::StepLog &log, const std::string &why)
    {
        log.step("committed and opened again" + why);
        ASSERT_EQ(qelKeyDBCommit(db), 0);
        release(db);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
        db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
        dbs_.push_back(db);
        model.marks.clear();
        model.beside = false;
        // A commit keeps every CRL held, those past their next update too
        // (they decide nothing, before the commit or after).
    }

    // The database holds what the model says it was given.
    void holdsWhatWasGiven(const World &w, QELKeyDB *db, const Model &model, const std::string &when)
    {
        const std::set<Item> h = held(w, db);
        if (h != model.held) {
            std::set<Item> lost, extra;
            std::set_difference(model.held.begin(), model.held.end(), h.begin(), h.end(),
                                std::inserter(lost, lost.end()));
            std::set_difference(h.begin(), h.end(), model.held.begin(), model.held.end(),
                                std::inserter(extra, extra.end()));
            ADD_FAILURE() << when << ": the database does not hold what it was given; missing:" << describe(w, lost)
                          << "\n  not given (or refused):" << describe(w, extra);
        }
        QELKeyObject *root = rootKey(w, db);
        std::uint8_t secret = 0, axiomatic = 0;
        if (root != nullptr) {
            EXPECT_EQ(qelKeyObjGetBoolProperty(root, QELProperty_IsSecret, &secret), 0);
            EXPECT_EQ(qelKeyObjGetBoolProperty(root, QELProperty_IsAxiomatic, &axiomatic), 0);
        }
        EXPECT_EQ(secret != 0, model.secret) << when << ": the root's secret key";
        EXPECT_EQ(axiomatic != 0, model.axiomatic) << when << ": the root's axiomatic mark";
    }

    // Every answer of ours equals the reference's, but for a revoked mark a
    // second database's CRL set (which stays) and, where `unchecked` (before
    // a check), a certificate that reads unchecked until a check judges it
    // (its key's answers follow it, and the keys it would introduce may
    // read less valid meanwhile, never more): a step may leave judging to
    // the next check, never give a verdict a fresh database would not.
    // Beside a second database a key's usages are those the certificates
    // held here give, each counting as the key that verified it (a key of
    // either database): a check beside another database judges validity,
    // marks and trust, and binds no certificate it holds to a key of this
    // one. Where the second database holds certificates of a key that this
    // one lacks, a key with none here answers as `own` (a fresh database
    // of what this one holds alone), and the usages of a key with some here
    // are not compared (no fresh database holds just those certificates
    // with both databases' keys).
    void sameAnswers(const World &w, const Answers &ours, const Answers &theirs, const Model &model,
                     const std::string &when, bool unchecked = false, bool beside = false,
                     const Answers *own = nullptr)
    {
        std::set<Bytes> skipKeys;
        std::map<Bytes, std::string> expected = theirs.certs;
        // The names under a CA certificate such a mark revokes: what its
        // key introduced may read less valid than a fresh database (which
        // lacks the mark) reads it; never more.
        std::set<std::string> underMarks;
        for (const auto &[cert, crls] : model.marks) {
            const Bytes &d = w.certs[cert].der;
            auto at = expected.find(d);
            if (at != expected.end() && at->second.find("revoked") == std::string::npos) {
                at->second += " revoked";
                if (ours.keyOf.count(d)) {
                    skipKeys.insert(ours.keyOf.at(d));
                    underMarks.insert(w.certs[cert].subject);
                }
            }
        }
        for (std::size_t grown = 1; grown != 0;) {
            grown = 0;
            for (const auto &c : w.certs)
                if (underMarks.count(c.issuer) && c.issuer != c.subject && underMarks.insert(c.subject).second)
                    ++grown;
        }
        std::set<Bytes> lowerUnderMarks;
        for (const auto &c : w.certs)
            if (underMarks.count(c.issuer) && ours.keyOf.count(c.der))
                lowerUnderMarks.insert(ours.keyOf.at(c.der));
        std::string diff;
        bool lazy = false;
        for (const auto &[d, answer] : ours.certs) {
            std::string want = expected.count(d) ? expected.at(d) : "not held";
            if (unchecked && answer.rfind("unchecked", 0) == 0 && want != answer && mayWait(w, d)) {
                skipKeys.insert(ours.keyOf.at(d));
                lazy = true;
                continue;
            }
            if (answer != want)
                diff += "\n  " + certLabel(w, d) + ": " + answer + ", a fresh database: " + want;
        }
        for (const auto &[d, answer] : ours.crls) {
            const std::string want = theirs.crls.count(d) ? theirs.crls.at(d) : "not held";
            if (answer != want)
                diff += "\n  " + crlLabel(w, d) + ": " + answer + ", a fresh database: " + want;
        }
        for (const auto &[print, answer] : ours.keys) {
            if (skipKeys.count(print))
                continue;
            std::string want = theirs.keys.count(print) ? theirs.keys.at(print) : "not held";
            // Beside a second database a key's CRLs are still those this
            // database holds: whether one is valid is not compared there.
            if (beside && want != "not held") {
                const std::size_t at = want.find(" valid CRL ");
                want.replace(at, 13, answer.substr(answer.find(" valid CRL "), 13));
                bool mine = false, theirsOnly = false;
                for (const auto &[d, p] : theirs.keyOf)
                    if (p == print)
                        (ours.keyOf.count(d) ? mine : theirsOnly) = true;
                if (theirsOnly && !mine && own != nullptr && own->keys.count(print))
                    want = withUsagesOf(want, own->keys.at(print));
                else if (theirsOnly)
                    want = withUsagesOf(want, answer);
            }
            // Where certificates wait for a check, the keys they would
            // introduce may read less valid than they will; never more.
            // So may what a key whose certificate a mark revokes introduced.
            if ((lazy || lowerUnderMarks.count(print)) && answer != want && want != "not held") {
                const auto split = [](const std::string &a) {
                    const std::size_t space = a.find(' ', 9);
                    return std::make_pair(std::stoi(a.substr(9, space - 9)), a.substr(space));
                };
                const auto [mine, rest] = split(answer);
                const auto [fresh, freshRest] = split(want);
                if (mine <= fresh && rest == freshRest)
                    continue;
            }
            if (answer != want)
                diff += "\n  key of " + keyLabel(w, ours, print) + ": " + answer + "\n    a fresh database: " + want;
        }
        if (!diff.empty())
            ADD_FAILURE() << when << ", the answers differ:" << diff;
    }
    // `answer` with the usage fields (whether it encrypts and signs, its
    // parts for each, its usages) of `from`, the same key's answer elsewhere.
    static std::string withUsagesOf(std::string answer, const std::string &from)
    {
        const auto field = [](const std::string &a, const std::string &name, const std::string &next) {
            const std::size_t at = a.find(name);
            const std::size_t end = next.empty() ? a.size() : a.find(next, at);
            return std::make_pair(at, end);
        };
        for (const auto &[name, next] : {std::pair<std::string, std::string>{" encrypt ", " axiomatic "},
                                         {" encryption part ", " valid CRL "},
                                         {" usages ", ""}}) {
            const auto [at, end] = field(answer, name, next);
            const auto [fromAt, fromEnd] = field(from, name, next);
            answer.replace(at, end - at, from.substr(fromAt, fromEnd - fromAt));
        }
        return answer;
    }
    std::string certLabel(const World &w, const Bytes &d) const
    {
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            if (w.certs[i].der == d)
                return label(w, {false, i});
        return "a certificate not of the set";
    }
    std::string crlLabel(const World &w, const Bytes &d) const
    {
        for (std::size_t i = 0; i < w.crls.size(); ++i)
            if (w.crls[i].der == d)
                return label(w, {true, i});
        return "a CRL not of the set";
    }
    std::string keyLabel(const World &w, const Answers &a, const Bytes &print) const
    {
        std::string out;
        for (const auto &[d, p] : a.keyOf)
            if (p == print)
                out += (out.empty() ? "" : ", ") + certLabel(w, d);
        if (!out.empty())
            return out;
        return "a key without certificate (" + (a.keyNames.count(print) ? a.keyNames.at(print) : std::string("?")) + ")";
    }

    // Two CRLs of one key and scope, as the set makes them (one signer,
    // one point or none, both delta or neither).
    static bool sameGroup(const x509gen::GenCRL &x, const x509gen::GenCRL &y)
    {
        return x.ca == y.ca && x.issuer == y.issuer && x.key == y.key && x.point == y.point && x.delta == y.delta;
    }
    // Whether `n` is a current CRL of c's key and scope, newer than it.
    static bool newerCurrent(const x509gen::GenCRL &n, const x509gen::GenCRL &c)
    {
        return sameGroup(n, c) && !n.expired && !n.notYetValid && n.thisUpdate > c.thisUpdate;
    }
    // (Held as two objects, one of them.)
    static bool readsValid(const Answers &a, const x509gen::GenCRL &c)
    {
        const auto at = a.crls.find(c.der);
        return at != a.crls.end() && at->second.find("checked valid") != std::string::npos;
    }

    // Which keys a CRL counts for, from what was given rather than from a
    // fresh database (which may place a CRL elsewhere and answer alike for
    // the wrong reason): a CRL read valid counts for the key of its CA that
    // signed it, and for every key held with the same public numbers (two
    // keys of one key pair), wherever it is held; and for no other key (not
    // the key of its CA a key block held it under). A key reads HasValidCRL
    // exactly where one counts for it.
    void crlsCountForTheirSigners(const World &w, const Answers &a, const std::string &when, Reach *reach = nullptr)
    {
        std::set<Bytes> signers;
        for (std::size_t i = 0; i < w.crls.size(); ++i)
            if (readsValid(a, w.crls[i]))
                signers.insert(poolNumbers(w, w.crls[i].key));
        std::string diff;
        for (const auto &[print, answer] : a.keys) {
            const std::size_t at = answer.find(" valid CRL ");
            const auto numbers = a.numbers.find(print);
            if (at == std::string::npos || numbers == a.numbers.end())
                continue;
            const bool has = answer.compare(at + 11, 1, "1") == 0;
            const bool want = signers.count(numbers->second) != 0;
            if (has != want)
                diff += "\n  key of " + keyLabel(w, a, print) + " reads valid CRL " + (has ? "1" : "0") +
                        (want ? ", and a CRL read valid was signed with its key pair"
                              : ", and no CRL read valid was signed with its key pair");
        }
        if (!diff.empty())
            ADD_FAILURE() << when << ", which keys a CRL counts for:" << diff;
        // Where a fresh database could not tell: a CRL read valid held under
        // a key of its CA with other numbers.
        if (reach != nullptr)
            for (std::size_t i = 0; i < w.crls.size(); ++i)
                if (readsValid(a, w.crls[i]) && w.crls[i].blockCert >= 0 &&
                    w.certs[static_cast<std::size_t>(w.crls[i].blockCert)].key != w.crls[i].key)
                    reach->note("checked: a CRL read valid in a key block under another key of its CA");
    }
    // The public numbers of a pool key as a database reads them.
    const Bytes &poolNumbers(const World &w, std::size_t poolKey)
    {
        if (poolNumbersSeed_ != w.seed) {
            poolNumbers_.clear();
            poolNumbersSeed_ = w.seed;
        }
        const auto at = poolNumbers_.find(poolKey);
        return at != poolNumbers_.end() ? at->second : poolNumbers_[poolKey] = materialOfPool(w, poolKey);
    }
    std::map<std::size_t, Bytes> poolNumbers_;
    std::uint64_t poolNumbersSeed_ = ~std::uint64_t(0);

    // The rules that hold whatever the road: a certificate no key of the
    // set verifies never reads valid; a key no path from the root reaches
    // never reads more than marginal validity; where a verified certificate
    // states digitalSignature alone, its key cannot be encrypted to; the
    // root made axiomatic stays so, with full validity; a revoked mark comes
    // from a CRL that decides, and after a check (`checked`) a CRL that
    // decides marks the current leaves of its key it lists. `reach` notes
    // where these CRL rules could tell a fault.
    void rulesHold(const World &w, const Answers &a, const Model &model, const std::string &when,
                   const std::set<Item> *second = nullptr, bool checked = false, Reach *reach = nullptr)
    {
        crlsCountForTheirSigners(w, a, when, reach);
        std::map<Bytes, int> certsOfKey;
        for (const auto &[d, print] : a.keyOf)
            ++certsOfKey[print];
        for (std::size_t i = 0; i < w.certs.size(); ++i) {
            const x509gen::GenCert &c = w.certs[i];
            const auto at = a.certs.find(c.der);
            if (at == a.certs.end())
                continue;
            const std::string &key = a.keys.at(a.keyOf.at(c.der));
            if (c.neverValid) {
                EXPECT_EQ(at->second.find("checked valid"), std::string::npos)
                    << when << ": " << label(w, {false, i}) << " reads " << at->second;
            }
            if (c.outsideTheRoot && certsOfKey[a.keyOf.at(c.der)] == 1) {
                EXPECT_TRUE(key.rfind("validity 0", 0) == 0 || key.rfind("validity 1", 0) == 0)
                    << when << ": the key of " << label(w, {false, i}) << ", which no path from the root reaches: "
                    << key;
            }
            if (c.usage == x509gen::Usage::SignOnly && at->second.rfind("checked valid", 0) == 0) {
                EXPECT_NE(key.find("encrypt 0"), std::string::npos)
                    << when << ": the key of " << label(w, {false, i})
                    << ", whose verified certificate states digitalSignature alone: " << key;
            }
        }
        // A revoked mark comes from a CRL of the certificate's issuer's name
        // that lists it: held here, beside, or one that set a mark that
        // stays (never from a CRL taken out, nor from nowhere), and not one
        // held here that a newer current CRL of its key and scope read valid
        // here replaces.
        std::set<std::size_t> crls;
        for (const Item &c : model.held)
            if (c.crl)
                crls.insert(c.index);
        if (second != nullptr)
            for (const Item &c : *second)
                if (c.crl)
                    crls.insert(c.index);
        const auto replaced = [&](std::size_t c) {
            return model.held.count({true, c}) &&
                   std::any_of(crls.begin(), crls.end(), [&](std::size_t n) {
                       return model.held.count({true, n}) && newerCurrent(w.crls[n], w.crls[c]) &&
                              readsValid(a, w.crls[n]);
                   });
        };
        for (std::size_t i = 0; i < w.certs.size(); ++i) {
            const auto at = a.certs.find(w.certs[i].der);
            if (at == a.certs.end())
                continue;
            const auto lists = [&](std::size_t c) {
                const x509gen::GenCRL &crl = w.crls[c];
                return crl.issuer == w.certs[i].issuer &&
                       std::count(crl.serials.begin(), crl.serials.end(), w.certs[i].serial) != 0;
            };
            bool listed = model.marks.count(i) != 0 && std::any_of(model.marks.at(i).begin(), model.marks.at(i).end(), lists);
            bool listedReplaced = false;
            for (const std::size_t c : crls)
                if (lists(c))
                    (replaced(c) ? listedReplaced : listed) = true;
            if (at->second.find("revoked") != std::string::npos) {
                EXPECT_TRUE(listed) << when << ": " << label(w, {false, i})
                                    << " reads revoked, and no CRL held that decides lists it"
                                    << (listedReplaced ? " (one that a newer current CRL replaces does)" : "");
            } else if (reach != nullptr && listedReplaced && !listed && at->second.rfind("checked valid", 0) == 0) {
                reach->note("checked: a CRL a newer one of its key and scope replaces lists a leaf alone");
            }
        }
        // The newest CRL's rule, after a check: a current leaf of the key
        // that signed a CRL read valid here is marked where it lists it,
        // unless a current CRL of that key and scope held here or beside is
        // newer (a lapsed or not yet valid CRL replaces nothing; one newer
        // than the newest current one marks too).
        for (const std::size_t c : checked ? crls : std::set<std::size_t>{}) {
            const x509gen::GenCRL &crl = w.crls[c];
            if (!model.held.count({true, c}) || crl.delta || crl.mismatched || crl.ca < 0 || !readsValid(a, crl))
                continue;
            if (std::any_of(crls.begin(), crls.end(), [&](std::size_t n) { return newerCurrent(w.crls[n], crl); }))
                continue;
            const bool lapsedBeside = std::any_of(crls.begin(), crls.end(), [&](std::size_t n) {
                const x509gen::GenCRL &other = w.crls[n];
                return n != c && sameGroup(other, crl) && other.expired && other.thisUpdate > crl.thisUpdate &&
                       other.serials != crl.serials;
            });
            for (std::size_t i = 0; i < w.certs.size(); ++i) {
                const x509gen::GenCert &leaf = w.certs[i];
                const auto at = a.certs.find(leaf.der);
                if (leaf.kind != CertKind::Leaf || leaf.issuer != crl.issuer || leaf.issuerKey != crl.key ||
                    leaf.expired || leaf.notYetValid || at == a.certs.end() ||
                    at->second.rfind("checked valid", 0) != 0 ||
                    !std::count(crl.serials.begin(), crl.serials.end(), leaf.serial))
                    continue;
                EXPECT_NE(at->second.find("revoked"), std::string::npos)
                    << when << ": " << label(w, {false, i}) << " reads " << at->second << ", and "
                    << label(w, {true, c}) << ", which no newer current CRL of its key and scope replaces, lists it";
                if (reach != nullptr && lapsedBeside && !crl.expired)
                    reach->note("checked: a current CRL beside a newer lapsed one of its key and scope lists a leaf");
            }
        }
        if (model.axiomatic) {
            const Bytes root = w.certs[0].der;
            if (a.keyOf.count(root)) {
                const std::string &key = a.keys.at(a.keyOf.at(root));
                EXPECT_NE(key.find("axiomatic 1"), std::string::npos) << when << ": the axiomatic root: " << key;
                EXPECT_EQ(key.rfind("validity 3", 0), 0u) << when << ": the axiomatic root: " << key;
            }
        }
    }

    // Whether the CRL decides (a full one, current) and lists the CA
    // certificate (by its issuer's name and key).
    static bool revokesCA(const x509gen::GenCRL &crl, const x509gen::GenCert &cert)
    {
        return !crl.delta && !crl.expired && !crl.notYetValid && cert.kind != CertKind::Leaf &&
               cert.kind != CertKind::Root && cert.issuer == crl.issuer && cert.issuerKey == crl.key &&
               std::count(crl.serials.begin(), crl.serials.end(), cert.serial) != 0;
    }
    // Whether the second database holds a CRL that revokes a CA certificate
    // held here.
    static bool revokesACAHere(const World &w, const Model &model, const Model &second)
    {
        return std::any_of(second.held.begin(), second.held.end(), [&](const Item &c) {
            return c.crl && std::any_of(model.held.begin(), model.held.end(), [&](const Item &i) {
                       return !i.crl && revokesCA(w.crls[c.index], w.certs[i.index]);
                   });
        });
    }
    // A CRL that revokes a CA certificate held here, given to the second
    // database (with the certificate of its signer, as that road gives a
    // CRL), where there is one.
    static void crlOfAHeldCABeside(const World &w, Step &step, const Model &model, std::mt19937_64 &rng)
    {
        std::vector<Item> crls;
        for (std::size_t c = 0; c < w.crls.size(); ++c)
            if (std::any_of(model.held.begin(), model.held.end(),
                            [&](const Item &i) { return !i.crl && revokesCA(w.crls[c], w.certs[i.index]); }))
                crls.push_back(Item{true, c});
        if (crls.empty())
            return;
        const Item crl = crls[rng() % crls.size()];
        if (std::find(step.items.begin(), step.items.end(), crl) == step.items.end())
            step.items.push_back(crl);
    }

    // Trust alone propagated beside the second database (no check): a CA
    // key whose certificate a CRL there revokes hands down nothing, as in
    // one database of both; so no key reads more valid than a fresh
    // database of what both hold reads it. (It may read less: what was
    // not judged yet here lends nothing until a check judges it, and a
    // mark an earlier second database's CRL set stays.) Nothing is written
    // into the second database.
    void propagatedAloneBeside(const World &w, QELKeyDB *db, QELKeyDB *second, const Model &model,
                               const std::string &after, Reach &reach)
    {
        const std::string before = everyState(second);
        ASSERT_EQ(qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), second), 0);
        EXPECT_EQ(everyState(second), before) << "a propagation beside it wrote into the second database";
        reach.note("propagated alone beside a second database whose CRL revokes a CA certificate held here");
        if (model.axiomatic)
            reach.note("propagated alone beside a second database whose CRL revokes a CA certificate held here, "
                       "the root axiomatic");
        QELKeyDB *both = fresh(w, {db, second}, &model);
        const Answers ours = answersOf(db), theirs = answersOf(both);
        release(both);
        const auto validity = [](const std::string &a) { return std::stoi(a.substr(9, a.find(' ', 9) - 9)); };
        std::string diff;
        for (const auto &[print, answer] : ours.keys) {
            const auto at = theirs.keys.find(print);
            if (at != theirs.keys.end() && validity(answer) > validity(at->second))
                diff += "\n  key of " + keyLabel(w, ours, print) + ": " + answer + "\n    a fresh database: " + at->second;
        }
        if (!diff.empty())
            ADD_FAILURE() << "trust alone propagated beside the second database" << after
                          << ", keys read more valid than in a fresh database of both:" << diff;
    }

    // The shapes the database now holds.
    void noteShapes(const World &w, const Model &model, const Model &second, Reach &reach)
    {
        std::map<std::size_t, int> keysHeld;
        for (const Item &i : model.held) {
            if (i.crl) {
                const x509gen::GenCRL &c = w.crls[i.index];
                if (c.expired)
                    reach.note("held: a lapsed CRL");
                if (c.notYetValid)
                    reach.note("held: a not yet valid CRL");
                if (c.noAKI)
                    reach.note("held: a CRL without key identifier");
                if (c.delta)
                    reach.note("held: a delta CRL");
                if (c.early)
                    reach.note("held: an early CRL still current");
                continue;
            }
            const x509gen::GenCert &c = w.certs[i.index];
            ++keysHeld[c.key];
            if (c.noAKI)
                reach.note(c.kind == CertKind::Leaf ? "held: a leaf without key identifier"
                                                    : "held: a CA certificate without key identifier");
            if (c.kind == CertKind::Outsider)
                reach.note("held: an outsider's root");
            if (c.kind == CertKind::OutsiderLeaf)
                reach.note("held: an outsider's leaf");
            if (c.kind == CertKind::Unverifiable)
                reach.note("held: an unverifiable certificate");
            if (c.damaged)
                reach.note("held: a damaged certificate");
            if (c.relabel == x509gen::Relabel::OuterDigest)
                reach.note("held: a certificate whose outer signature algorithm names another digest");
            if (c.relabel == x509gen::Relabel::OtherKeyKind)
                reach.note("held: a certificate whose signature algorithm names another kind of key");
            if (c.expired)
                reach.note("held: a lapsed certificate");
            if (c.notYetValid)
                reach.note("held: a not yet valid certificate");
        }
        std::map<std::size_t, std::set<std::time_t>> starts; // of each key pair held
        for (const Item &i : model.held)
            if (!i.crl) {
                starts[w.certs[i.index].key].insert(w.certs[i.index].notBefore);
                if (w.certs[i.index].usage == x509gen::Usage::SignOnly && keysHeld[w.certs[i.index].key] > 1)
                    reach.note("held: two usages of one key");
            }
        for (const auto &[key, times] : starts)
            if (times.size() > 1) {
                reach.note("held: two keys of one key pair");
                if (*times.begin() == x509gen::kEarlier)
                    reach.note("held: two keys of one key pair, the stray one from an earlier start");
            }
        for (const Item &i : second.held)
            if (i.crl && w.crls[i.index].delta)
                reach.note("second: a delta CRL");
    }

    int removed_ = 0; // removals between steps, over every seed
    // What the last check of the database held (alone or beside a second
    // database: `judgedBeside_`) read of each certificate it held.
    std::map<Bytes, std::string> judged_;
    bool judgedBeside_ = false;
    void noteJudged(const Answers &a, bool beside)
    {
        judged_ = a.certs;
        judgedBeside_ = beside;
    }
    // A removal judges again at once what it touched: one it left
    // unchecked (no key of its issuer's name is held any more) holds no
    // verdict of this database's until a check judges it again.
    void noteJudgedAgain(const Answers &a)
    {
        for (const auto &[cert, answer] : a.certs)
            if (answer.rfind("unchecked", 0) == 0)
                judged_.erase(cert);
    }
    // Whether a certificate may read unchecked where the reference (a fresh
    // database given what is held, then checked) has judged it, until the
    // next check. Where no check of this database judged it yet (it came
    // after the last one, came again after a removal took it, that check
    // could not judge it, or a removal since took every key of its
    // issuer's name and left it unchecked): an import of certificates
    // checks nothing (only one that brings CRLs checks what it added), so a
    // fresh database given the same by the same road reads it unchecked
    // too, and a step that brings its issuer leaves the judging to the
    // next check. And
    // where the last check was beside a second database: what it found
    // rests on that database's keys and CRLs, not this one's to carry into
    // a copy or through a commit. Anywhere else a certificate this
    // database judged reads as judged, on every road, also where the step
    // brought a key of its issuer's name (another key of the CA, a second
    // key of a key pair): the step judges again at once which key of the
    // name verifies it (a merge keeps the greater state; a removal judges
    // again at once what it touched, as a fresh database of what is left).
    bool mayWait(const World &, const Bytes &cert) const
    {
        const auto at = judged_.find(cert);
        return at == judged_.end() || at->second.rfind("unchecked", 0) == 0 || judgedBeside_;
    }

    // What a check beside a second database marked revoked that this
    // database alone does not: the mark stays until this database holds
    // the second database's CRLs that decide there and list the certificate.
    void noteMarks(const World &w, const Answers &together, const Answers &alone, Model &model,
                   const Model &secondModel)
    {
        for (const Item &i : model.held) {
            if (i.crl)
                continue;
            const Bytes &d = w.certs[i.index].der;
            const bool there = together.certs.count(d) && together.certs.at(d).find("revoked") != std::string::npos;
            const bool here = alone.certs.count(d) && alone.certs.at(d).find("revoked") != std::string::npos;
            if (!there || here)
                continue;
            // (Only a CRL that decides there sets it: one read valid that
            // no newer current CRL of its key and scope read valid, held in
            // either database, replaces.)
            const auto replaced = [&](std::size_t c) {
                const auto newer = [&](const Item &n) {
                    return n.crl && newerCurrent(w.crls[n.index], w.crls[c]) && readsValid(together, w.crls[n.index]);
                };
                return std::any_of(model.held.begin(), model.held.end(), newer) ||
                       std::any_of(secondModel.held.begin(), secondModel.held.end(), newer);
            };
            for (const Item &c : secondModel.held)
                if (c.crl && !model.held.count(c) && w.crls[c.index].issuer == w.certs[i.index].issuer &&
                    std::count(w.crls[c.index].serials.begin(), w.crls[c.index].serials.end(), w.certs[i.index].serial) &&
                    readsValid(together, w.crls[c.index]) && !replaced(c.index))
                    model.marks[i.index].insert(c.index);
        }
    }
    // Marks whose CRLs this database now holds are its own to decide.
    static void settleMarks(Model &model)
    {
        for (auto at = model.marks.begin(); at != model.marks.end();)
            if (std::all_of(at->second.begin(), at->second.end(),
                            [&](std::size_t c) { return model.held.count(Item{true, c}) != 0; }))
                at = model.marks.erase(at);
            else
                ++at;
    }

    // One seed's case, start to end.
    void runSeed(std::uint64_t seed, Reach &reach)
    {
        const World w = x509gen::makeWorld(seed);
        noteJudged({}, false);
        qeltest::StepLog log(seed);
        log.step(w.describe());
        const qeltest::StepTrace trace(log);
        std::mt19937_64 rng(seed * 7919 + 1);
        std::vector<Item> pending;
        for (std::size_t i = 0; i < w.drawnCerts; ++i)
            pending.push_back({false, i});
        for (std::size_t i = 0; i < w.drawnCRLs; ++i)
            pending.push_back({true, i});
        std::shuffle(pending.begin(), pending.end(), rng);
        qeltest::TempDir temp("qelx509roads");
        // The database lives in ring files; now and then it is committed
        // and opened again between steps (chosen apart from the steps, so
        // that a seed's steps stay what they were).
        std::mt19937_64 reopenings(seed * 104729 + 3);
        QELFileSpec *pub = nullptr, *sec = nullptr;
        ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (temp / "ring.pub").c_str(), &pub), 0);
        ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (temp / "ring.sec").c_str(), &sec), 0);
        const std::unique_ptr<QELFileSpec, void (*)(QELFileSpec *)> pubHeld(pub, [](QELFileSpec *f) {
            EXPECT_EQ(qelFileSpecFree(f), 0);
        });
        const std::unique_ptr<QELFileSpec, void (*)(QELFileSpec *)> secHeld(sec, [](QELFileSpec *f) {
            EXPECT_EQ(qelFileSpecFree(f), 0);
        });
        std::mt19937_64 seconds(seed * 15485863 + 5);
        // (And whether one is released right after its check, drawn apart.)
        std::mt19937_64 releases(seed * 49979687 + 11);
        QELKeyDB *lastSecond = nullptr;
        Model model, secondModel;
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pub, sec, &db), 0);
        dbs_.push_back(db);
        // Answers right after a reopen, before a check: as a fresh database
        // of what it holds (a certificate may read unchecked until a check
        // finds its signer).
        const auto reopened = [&](const std::string &when) {
            QELKeyDB *reference = fresh(w, {db}, &model);
            holdsWhatWasGiven(w, db, model, when);
            const Answers a = answersOf(db), theirs = answersOf(reference);
            sameAnswers(w, a, theirs, model, when, true);
            rulesHold(w, a, model, when);
            release(reference);
            return theirs;
        };
        // Now and then a key, a certificate or a CRL is taken out between
        // steps (chosen apart from the steps, as the reopenings are), with
        // the rings opened again before or after; the database then answers
        // at once as a fresh one of what it still holds.
        std::mt19937_64 removals(seed * 32452843 + 7);
        // Drawn apart too (the other draws of a seed stay): a second
        // database now and then takes a key pair's later key with the CA
        // certificates that key made, or a CA certificate with a CRL that
        // lists it.
        std::mt19937_64 pairsBeside(seed * 2654435761u + 17);
        // And (later still) a CA key's certificate by the root for the
        // second database alone, the key held here.
        std::mt19937_64 boundBeside(seed * 3266489917u + 19);
        // And whether trust alone is propagated beside a second database
        // before the check beside it.
        std::mt19937_64 propagations(seed * 2246822519u + 29);
        // And (drawn apart, later still) a check alone with nothing else
        // changed, then a commit and a reopen; and a CRL taken out while a
        // second database holds another CRL of its CA, or while a mark a
        // second database's CRL set stands on a certificate of its CA.
        std::mt19937_64 checksAlone(seed * 1000000007u + 37);
        std::mt19937_64 splits(seed * 2147483647u + 41);
        // And (later still) when a step brings a certificate the set drew
        // apart (a leaf whose signature algorithm was relabelled), and when
        // a CRL it drew apart (one so relabelled).
        std::mt19937_64 lateCerts(seed * 4294967279u + 47);
        std::size_t nextLate = w.drawnCerts;
        std::mt19937_64 lateCRLs(seed * 4294967197u + 59);
        std::size_t nextLateCRL = w.drawnCRLs;
        // A check alone, nothing else changed (now and then right after a
        // commit and a reopen, and always so where the last check was beside
        // a second database: the check's verdicts are then all the commit
        // after it has to write), then the rings committed and opened again:
        // they read what the check found.
        const auto checkAloneThenReopen = [&](bool openFirst) {
            const std::string after = " after logged step " + std::to_string(log.size());
            if (openFirst) {
                reopen(db, pub, sec, model, log, ", before a check alone");
                reopened("opened again before a check alone" + after);
            }
            log.step("checked alone, nothing else changed");
            for (const auto &[cert, crls] : model.marks)
                if (crls.size() > 1 && std::any_of(crls.begin(), crls.end(), [&](std::size_t c) {
                        return model.held.count(Item{true, c}) != 0;
                    }))
                    reach.note("a mark of two CRLs beside, one held here, checked alone");
            QELKeyDB *reference = fresh(w, {db}, &model);
            const Answers theirs = answersOf(reference);
            release(reference);
            ASSERT_EQ(check(db), 0);
            model.beside = false;
            const Answers a = answersOf(db);
            noteJudged(a, false);
            sameAnswers(w, a, theirs, model, "checked alone" + after);
            rulesHold(w, a, model, "checked alone" + after, nullptr, true, &reach);
            reopen(db, pub, sec, model, log, ", right after a check alone");
            reopened("opened again right after a check alone" + after);
            reach.note(openFirst ? "a check alone right after a reopen, then committed and opened again"
                                 : "a check alone, then committed and opened again");
        };
        // Takes out what the removal picks (`only`: this CRL), then the
        // database answers at once as a fresh one of what it still holds
        // (and the marks a second database's CRLs set, which stay).
        const auto removal = [&](const std::string &at, bool after, const Item *only) {
            const std::set<Item> before = model.held;
            const bool marked = !model.marks.empty();
            if (!removeOne(w, db, removals, log, pending, model, reach, only))
                return false;
            for (const Item &c : before)
                if (c.crl && !model.held.count(c)) {
                    if (marked)
                        reach.note("removed a CRL while a mark a second database's CRL set stands");
                    if (lastSecond != nullptr &&
                        std::any_of(secondModel.held.begin(), secondModel.held.end(), [&](const Item &g) {
                            return g.crl && g != c && w.crls[g.index].issuer == w.crls[c.index].issuer;
                        }))
                        reach.note("removed a CRL while the second database holds another CRL of its CA");
                }
            settleMarks(model);
            holdsWhatWasGiven(w, db, model, "right after the removal" + at);
            noteJudgedAgain(answersOf(db));
            if (!model.beside) {
                QELKeyDB *reference = fresh(w, {db}, &model);
                const Answers a = answersOf(db);
                sameAnswers(w, a, answersOf(reference), model, "right after the removal" + at, true);
                rulesHold(w, a, model, "right after the removal" + at);
                release(reference);
            }
            if (after) {
                reopen(db, pub, sec, model, log, ", after the removal");
                reach.note("reopened after a removal");
                reopened("opened again after the removal" + at);
            }
            return true;
        };
        const int steps = qeltest::testSteps(kSteps);
        for (int round = 0; round < steps && (keepGoing() || !HasFailure()); ++round) {
            const std::string at = " after logged step " + std::to_string(log.size());
            if (removals() % 3 == 0) {
                const bool before = removals() % 3 == 0, after = removals() % 3 == 0;
                if (before) {
                    reopen(db, pub, sec, model, log, ", before a removal");
                    reach.note("reopened before a removal");
                    reopened("opened again" + at);
                }
                removal(at, after, nullptr);
            }
            // A CRL held here of a CA whose other CRL the second database of
            // the last step holds (the newer of the two here, as often as
            // not), or of the CA of a certificate a mark from a second
            // database stands on, taken out; where the last check was
            // beside that database, a check alone follows.
            // (A mark two CRLs of a second database set, one of them held
            // here, is left for the check after it.)
            const Model *g = lastSecond != nullptr ? &secondModel : nullptr;
            const bool twoCRLMark = std::any_of(model.marks.begin(), model.marks.end(), [&](const auto &m) {
                return m.second.size() > 1 && std::any_of(m.second.begin(), m.second.end(), [&](std::size_t c) {
                           return model.held.count(Item{true, c}) != 0;
                       });
            });
            if (!twoCRLMark && !crlsToSplit(w, model, g, false, false).empty() &&
                splits() % (model.marks.empty() ? 3 : 2) == 0) {
                const bool marked = splits() % 4 != 0;
                const std::vector<Item> split = crlsToSplit(w, model, g, marked, splits() % 2 == 0);
                const Item only = split[splits() % split.size()];
                const bool wasBeside = model.beside;
                if (removal(at, false, &only)) {
                    reach.note("removed a CRL of a CA a second database or a mark from one holds");
                    if (wasBeside)
                        checkAloneThenReopen(false);
                }
            }
            if (HasFailure() && !keepGoing())
                break;
            Step step = nextStep(w, pending, model, rng);
            if (step.road == Road::Second && pairsBeside() % 3 == 0) {
                if (pairsBeside() % 2 == 0)
                    splitAPairBeside(w, step, pending, pairsBeside, reach);
                else
                    revokedCABeside(w, step, pending, pairsBeside, reach);
            }
            if (step.road == Road::Second && boundBeside() % 3 == 0)
                bindOnlyBeside(w, db, step, pending, model, log, boundBeside, reach);
            if (nextLate < w.certs.size() && !step.items.empty() && lateCerts() % 3 == 0)
                step.items.push_back(Item{false, nextLate++});
            if (nextLateCRL < w.crls.size() && !step.items.empty() && lateCRLs() % 3 == 0)
                step.items.push_back(Item{true, nextLateCRL++});
            const bool propagateAlone = step.road == Road::Second && propagations() % 3 != 0;
            if (propagateAlone)
                crlOfAHeldCABeside(w, step, model, propagations);
            std::string what = std::string(kRoadNames[static_cast<int>(step.road)]) + ":";
            for (const Item &i : step.items)
                what += " " + label(w, i) + ";";
            if (step.road == Road::OwnerTrust)
                what += " level " + std::to_string(step.level) + " on pool key " + std::to_string(step.key);
            log.step(what);
            reach.note(std::string("road ") + (step.road == Road::DER            ? "DER"
                                               : step.road == Road::PEM          ? "PEM"
                                               : step.road == Road::PKCS7        ? "PKCS #7"
                                               : step.road == Road::Decode       ? "decode"
                                               : step.road == Road::KeyBlockRun  ? "key blocks in a run"
                                               : step.road == Road::KeyBlockAdd  ? "key blocks added"
                                               : step.road == Road::Second       ? "second database"
                                               : step.road == Road::FailThenGood ? "failed run"
                                               : step.road == Road::Secret       ? "PKCS #8"
                                               : step.road == Road::Axiomatic    ? "axiomatic"
                                                                                 : "owner trust"));
            // The second database of a step before is now and then kept,
            // what the step brings added to it.
            QELKeyDB *second = nullptr;
            if (step.road == Road::Second) {
                if (lastSecond != nullptr && seconds() % 2 == 0) {
                    second = lastSecond;
                    log.step("(the same second database as before)");
                } else {
                    if (lastSecond != nullptr)
                        release(lastSecond);
                    second = lastSecond = newDB();
                    secondModel = Model{};
                }
            }
            // (How often a step brings another key of the issuer's name of a
            // certificate judged already.)
            for (const Item &i : step.items)
                if (!i.crl && step.road != Road::Second && !model.held.count(i))
                    for (const Item &h : model.held)
                        if (!h.crl && w.certs[h.index].issuer == w.certs[i.index].subject &&
                            w.certs[h.index].issuer != w.certs[h.index].subject &&
                            judged_.count(w.certs[h.index].der) &&
                            judged_.at(w.certs[h.index].der).rfind("unchecked", 0) != 0 &&
                            std::none_of(model.held.begin(), model.held.end(), [&](const Item &k) {
                                return !k.crl && w.certs[k.index].subject == w.certs[i.index].subject &&
                                       w.certs[k.index].key == w.certs[i.index].key;
                            })) {
                            reach.note("a step bringing another key of a judged certificate's issuer name");
                            break;
                        }
            const Model unchanged = model;
            bring(w, step, db, second, temp, model, secondModel, reach);
            const bool changedNothing = second == nullptr && model.held == unchanged.held &&
                                        model.secret == unchanged.secret && model.axiomatic == unchanged.axiomatic &&
                                        model.ownerTrust == unchanged.ownerTrust;
            settleMarks(model);
            const std::string after = " after logged step " + std::to_string(log.size());
            holdsWhatWasGiven(w, db, model, "right" + after);
            if (second != nullptr) {
                const std::set<Item> there = held(w, second);
                EXPECT_EQ(there, secondModel.held) << "the second database does not hold what it was given";
            }
            noteShapes(w, model, secondModel, reach);
            // Before any check: as a fresh database of what it holds (where
            // the last check was beside no second database, whose findings
            // last until the next check).
            QELKeyDB *alone = fresh(w, {db}, &model);
            const Answers aloneAnswers = answersOf(alone);
            if (!model.beside) {
                const Answers a = answersOf(db);
                sameAnswers(w, a, aloneAnswers, model, "right" + after + ", before a check", true);
                rulesHold(w, a, model, "right" + after + ", before a check");
            }
            if (second != nullptr && seconds() % 2 == 0) {
                ASSERT_EQ(check(second), 0);
            }
            // Its trust brought up to date, as any reader of it brings it
            // (and so the check beside it): the check writes nothing more.
            if (second != nullptr) {
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
            }
            const std::string secondBefore = second != nullptr ? everyState(second) : std::string();
            if (!model.marks.empty())
                reach.note("a second database's mark kept past another");
            // A mark two CRLs of a second database set, one of them held
            // here now: it stays until both are.
            for (const auto &[cert, crls] : model.marks)
                if (crls.size() > 1 && std::any_of(crls.begin(), crls.end(), [&](std::size_t c) {
                        return model.held.count(Item{true, c}) != 0;
                    }))
                    reach.note(second != nullptr ? "a mark of two CRLs beside, one held here, checked beside"
                                                 : "a mark of two CRLs beside, one held here, checked alone");
            if (second != nullptr && !model.beside)
                reach.note("a check beside a second database without a reopen");
            // Now and then (drawn apart) trust alone is first propagated
            // beside a second database that holds a CRL revoking a CA
            // certificate held here, no check made.
            if (second != nullptr && propagateAlone && revokesACAHere(w, model, secondModel))
                propagatedAloneBeside(w, db, second, model, after, reach);
            ASSERT_EQ(check(db, second), 0);
            model.beside = second != nullptr;
            // What both hold, given at once to a fresh database.
            QELKeyDB *reference = second != nullptr ? fresh(w, {db, second}, &model) : alone;
            const Answers theirs = reference == alone ? aloneAnswers : answersOf(reference);
            if (second != nullptr) {
                EXPECT_EQ(everyState(second), secondBefore) << "the check wrote into the second database";
                noteMarks(w, theirs, aloneAnswers, model, secondModel);
            }
            {
                const Answers a = answersOf(db);
                noteJudged(a, second != nullptr);
                sameAnswers(w, a, theirs, model, "checked" + after, false, second != nullptr, &aloneAnswers);
                rulesHold(w, a, model, "checked" + after, second != nullptr ? &secondModel.held : nullptr, true,
                          &reach);
                for (const auto &[cert, answer] : a.certs)
                    if (answer.find("revoked") != std::string::npos)
                        reach.note("a revoked certificate");
            }
            // Now and then the second database is released right after the
            // check beside it, and this one asked again (and copied,
            // committed, checked later): what that check found stays with
            // it until its next check, and nothing here reads the released
            // database.
            const bool besideStep = second != nullptr;
            if (second != nullptr && releases() % 3 == 0) {
                const Answers before = answersOf(db);
                release(second);
                lastSecond = second = nullptr;
                log.step("(the second database released after the check)");
                reach.note("the second database released after a check beside it");
                const Answers now = answersOf(db);
                std::string diff;
                for (const auto &[what, ours, theirs] :
                     {std::make_tuple("key", &now.keys, &before.keys), std::make_tuple("cert", &now.certs, &before.certs),
                      std::make_tuple("crl", &now.crls, &before.crls)})
                    for (const auto &[d, answer] : *theirs) {
                        const auto at = ours->find(d);
                        const std::string read = at != ours->end() ? at->second : "not held";
                        if (read != answer)
                            diff += std::string("\n  a ") + what + ": " + read + ", before the release: " + answer;
                    }
                if (!diff.empty())
                    ADD_FAILURE() << "the second database released" << after << ", the answers changed:" << diff;
            }
            // Its keys copied into another database carry what it holds,
            // not what a second database beside a check showed: at once,
            // and checked there, they answer as a fresh database of what
            // it holds.
            QELKeyDB *copy = newDB();
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
            const Model plain{model.held, model.secret, model.axiomatic, model.ownerTrust, {}, false};
            sameAnswers(w, answersOf(copy), aloneAnswers, plain, "copied" + after + ", before a check", true);
            ASSERT_EQ(check(copy), 0);
            sameAnswers(w, answersOf(copy), aloneAnswers, plain, "copied" + after + ", checked");
            release(copy);
            // Committed and opened again (now and then; more often after a
            // check beside a second database), it reads what it wrote.
            if (const bool due = reopenings() % 3 == 0; due || (besideStep && reopenings() % 2 == 0)) {
                if (changedNothing)
                    reach.note("a step that changed nothing, checked alone, then committed and opened again");
                reopen(db, pub, sec, model, log, "");
                const Answers theirs = reopened("opened again" + after);
                ASSERT_EQ(check(db), 0);
                const Answers a = answersOf(db);
                noteJudged(a, false);
                sameAnswers(w, a, theirs, model, "opened again and checked" + after);
                rulesHold(w, a, model, "opened again and checked" + after, nullptr, true, &reach);
                if (model.axiomatic)
                    reach.note("axiomatic root committed, reopened and checked");
            }
            if (reference != alone)
                release(reference);
            release(alone);
            // What was not taken comes again later.
            for (const Item &i : step.items)
                if (!model.held.count(i) && std::find(pending.begin(), pending.end(), i) == pending.end())
                    pending.push_back(i);
            // (Not while a mark a second database's CRLs set stands: the
            // reopen would end it before the steps after it meet it.)
            if (model.marks.empty() && checksAlone() % 8 == 0)
                checkAloneThenReopen(model.beside || checksAlone() % 2 == 0);
        }
        if (lastSecond != nullptr)
            release(lastSecond);
        release(db); // (its rings go with the folder)
        doorsAgree(w);
    }

    // The toolkit's four doors over the whole set, on every certificate:
    // the two that judge the certificate's own revocation give one answer,
    // the two that validate paths give one answer, a certificate revoked is
    // good on no path, one good on a path is good, one revoked on every
    // path is revoked itself (where no CA certificate is); and the key
    // database given the whole set marks what they revoke and nothing they
    // call good.
    void doorsAgree(const World &w)
    {
        std::vector<Bytes> certs, crls;
        for (const auto &c : w.certs)
            certs.push_back(c.der);
        for (const auto &c : w.crls)
            crls.push_back(c.der);
        QELKeyDB *whole = wholeDB(w);
        // The same certificates and CRLs in another order give the same
        // answers.
        std::vector<Bytes> shuffledCerts = certs, shuffledCRLs = crls;
        std::mt19937_64 rng(w.seed);
        std::shuffle(shuffledCerts.begin(), shuffledCerts.end(), rng);
        std::shuffle(shuffledCRLs.begin(), shuffledCRLs.end(), rng);
        std::vector<Doors> answers;
        bool anyCARevoked = false;
        for (const auto &c : w.certs) {
            answers.push_back(doors(c.der, certs, crls, {w.certs[0].der}));
            const Doors again = doors(c.der, shuffledCerts, shuffledCRLs, {w.certs[0].der});
            EXPECT_EQ(again.str(), answers.back().str()) << c.label << ", certificates and CRLs in another order";
            anyCARevoked = anyCARevoked ||
                           (c.kind != x509gen::CertKind::Leaf && fromToolkit(answers.back().revocation) == Door::Revoked);
        }
        for (std::size_t i = 0; i < w.certs.size(); ++i) {
            const x509gen::GenCert &c = w.certs[i];
            const Doors &d = answers[i];
            SCOPED_TRACE("cert " + std::to_string(i) + " (" + c.label + "): " + d.str());
            const Door revocation = fromToolkit(d.revocation), check = fromToolkit(d.check),
                       chain = fromToolkit(d.chain), list = fromSDK(d.list);
            // The certificate check adds its issuer's signature and the
            // validity period to the revocation check.
            if (check != Door::Other) {
                EXPECT_STREQ(doorName(check), doorName(revocation));
            }
            EXPECT_STREQ(doorName(chain), doorName(list));
            // (A path door may stop earlier, at an intermediate whose
            // status it cannot tell; never at good.)
            if (revocation == Door::Revoked) {
                EXPECT_STRNE(doorName(chain), doorName(Door::Good));
            }
            if (chain == Door::Good) {
                EXPECT_STREQ(doorName(revocation), doorName(Door::Good));
            }
            if (chain == Door::Revoked && !anyCARevoked) {
                EXPECT_STREQ(doorName(revocation), doorName(Door::Revoked));
            }
            const States s = statesOf(whole, c.der);
            if (revocation == Door::Revoked) {
                EXPECT_TRUE(s.revoked) << "the key database does not mark what the doors revoke";
            }
            // The key database knows no "unknown", and marks where the
            // doors cannot use a CRL (fail closed): a delta CRL's entries
            // mark where the doors never apply a delta; and the standing of
            // a CRL signer's own certificate (one a key of the CA certified,
            // or that the root's CRL revokes) is not judged by CRLs, as the
            // chain checks must judge it before they let its key speak for
            // the CA.
            const bool beyond = std::any_of(w.crls.begin(), w.crls.end(), [&](const x509gen::GenCRL &crl) {
                return (crl.delta || crl.signerInDoubt) && crl.ca == c.ca &&
                       std::count(crl.serials.begin(), crl.serials.end(), c.serial);
            });
            // Nor is that of the path above it: a key of its CA whose
            // certificate the root's CRL revokes, or that only a link from
            // another key of the CA certified, has no path that lets the
            // CA's other keys speak for the certificates it issued where
            // the CRLs cannot tell that path's standing.
            const bool caRevoked = std::any_of(w.certs.begin(), w.certs.end(), [&](const x509gen::GenCert &k) {
                return k.kind == x509gen::CertKind::CAKey && k.ca == c.ca &&
                       std::any_of(w.crls.begin(), w.crls.end(), [&](const x509gen::GenCRL &crl) {
                           return crl.ca < 0 && std::count(crl.serials.begin(), crl.serials.end(), k.serial);
                       });
            });
            if (revocation == Door::Good && !beyond && !caRevoked && !c.issuerInDoubt) {
                EXPECT_FALSE(s.revoked) << "the key database marks what the doors call good";
            }
        }
        release(whole);
    }

};


} // namespace x509roadsdiff
