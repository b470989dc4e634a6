// The differential test of roads for X.509: sets of certificates and CRLs
// made from a seed (roadsdiff_x509_gen.h: CAs with two or three keys of one
// name, self-issued links and cross-certificates, separate CRL signers,
// partitions, deltas, CRLs whose key identifier names another key, CRLs in
// key blocks, leaves of every key) come into a database in steps, each by
// one road: DER, PEM and PKCS #7 through the key import, a decode run, a
// key block that carries a CRL (in a decode run, or added from a buffer), a
// second database beside the check (checked itself or not, now and then
// the one of an earlier step, grown), and a decode run that fails at its
// file step and then runs again. After each step every certificate's checked,
// valid and revoked states must equal those of a fresh database given at
// once what the database then holds (with the second database's, beside
// it); its keys copied into another database, checked there, must answer
// as a fresh database of what it alone holds; and so must its ring files,
// committed and opened again between steps (after every check beside a
// second database, and now and then), at once where no second database
// was beside the last check. Over the whole set, the toolkit's four doors
// must agree with each other, and the key database with them; and on a
// sample, recorded in data/x509roads/openssl.txt by make_openssl_table.sh,
// with `openssl verify -crl_check`.
//
// CI runs fixed seeds; QEL_TEST_SEED=N replays one, QEL_TEST_LONG=K adds K
// from the date (tests/support/qelTestSeeds.h). A failure prints the seed,
// the set and the steps that led to it.
#include "roadsdiff_x509_fixture.h"

#include "qelKeyOpsInternal.h"
#include "qelTestEnv.h"
#include "qelTestSeeds.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace x509roads;
using x509gen::World;

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509roads", qeltest::HomeEnvironment::SDK::Up);

const std::string kData = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/x509roads/";

// The seeds CI runs (each a second or less in the release build).
const std::initializer_list<std::uint64_t> kSeeds = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};

// The roads of one step.
enum class Road { DER, PEM, PKCS7, Decode, KeyBlockRun, KeyBlockAdd, Second, FailThenGood };
const char *const kRoadNames[] = {"DER, one import each",     "PEM, one import each",
                                  "one PKCS #7 imported",     "one PKCS #7 in a decode run",
                                  "key blocks in a decode run", "key blocks added from a buffer",
                                  "DER into the second database, checked beside it",
                                  "a decode run failing at its file step, then again"};

// An item of a set: a certificate or a CRL (by index).
struct Item {
    bool crl = false;
    std::size_t index = 0;
    bool operator<(const Item &o) const { return crl != o.crl ? crl < o.crl : index < o.index; }
    bool operator==(const Item &o) const = default;
};

struct Step {
    Road road = Road::DER;
    std::vector<Item> items;
};

class X509Roads : public HeldTest {
protected:
    const Bytes &der(const World &w, const Item &i) const { return i.crl ? w.crls[i.index].der : w.certs[i.index].der; }
    std::string label(const World &w, const Item &i) const
    {
        return i.crl ? "crl " + std::to_string(i.index) + " (" + w.crls[i.index].label + ")"
                     : "cert " + std::to_string(i.index) + " (" + w.certs[i.index].label + ")";
    }

    // What a database holds of the set: its live certificates and CRLs.
    std::set<Item> held(const World &w, QELKeyDB *db) const
    {
        std::set<Bytes> octets;
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
            if (!qelKeyObjIsLive(k))
                continue;
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                if (!qelKeyObjIsLive(c))
                    continue;
                std::size_t n = 0;
                if (qelKeyObjType(c) == QELObjectType_CRL) {
                    if (const std::uint8_t *d = qelKeyObjCRLDER(c, &n))
                        octets.emplace(d, d + n);
                    continue;
                }
                for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next)
                    if (qelKeyObjIsLiveSignature(s))
                        if (const std::uint8_t *d = qelKeyObjSigX509Data(s, &n))
                            octets.emplace(d, d + n);
            }
        }
        std::set<Item> out;
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            if (octets.count(w.certs[i].der))
                out.insert({false, i});
        for (std::size_t i = 0; i < w.crls.size(); ++i)
            if (octets.count(w.crls[i].der))
                out.insert({true, i});
        return out;
    }

    // A fresh database given the items at once: one decode run of the
    // certificates and then the CRLs, checked.
    QELKeyDB *fresh(const World &w, const std::set<Item> &items)
    {
        std::vector<Bytes> certs, crls;
        for (const Item &i : items)
            (i.crl ? crls : certs).push_back(der(w, i));
        QELKeyDB *db = newDB();
        Bytes input = x509gen::degeneratePKCS7(certs, {});
        const Bytes more = x509gen::degeneratePKCS7({}, crls);
        input.insert(input.end(), more.begin(), more.end());
        EXPECT_EQ(decodeInto(db, input), 0);
        EXPECT_EQ(check(db, nullptr, true), 0);
        return db;
    }

    // Brings the step's items into db (or second) by the step's road.
    void bring(const World &w, const Step &step, QELKeyDB *db, QELKeyDB *second, qeltest::TempDir &temp)
    {
        std::vector<Bytes> certs, crls, all;
        for (const Item &i : step.items) {
            (i.crl ? crls : certs).push_back(der(w, i));
            all.push_back(der(w, i));
        }
        switch (step.road) {
        case Road::DER:
        case Road::Second:
            for (const Bytes &b : all)
                static_cast<void>(importInto(step.road == Road::Second ? second : db, b)); // a refusal leaves it out
            break;
        case Road::PEM:
            for (const Item &i : step.items) {
                const std::string text = x509gen::pem(der(w, i), i.crl ? "X509 CRL" : "CERTIFICATE");
                static_cast<void>(importInto(db, Bytes(text.begin(), text.end()), kPEM));
            }
            break;
        case Road::PKCS7:
            static_cast<void>(importInto(db, x509gen::degeneratePKCS7(certs, crls)));
            break;
        case Road::Decode:
            EXPECT_EQ(decodeInto(db, x509gen::degeneratePKCS7(certs, crls)), 0);
            break;
        case Road::KeyBlockRun:
        case Road::KeyBlockAdd: {
            Bytes ring;
            // Only a key block carries a CRL that way; the others of the
            // step go as DER.
            for (const Item &i : step.items) {
                if (!i.crl || w.crls[i.index].blockCert < 0) {
                    static_cast<void>(importInto(db, der(w, i)));
                    continue;
                }
                const x509gen::GenCRL &c = w.crls[i.index];
                const Bytes block = keyBlock(w.certs[static_cast<std::size_t>(c.blockCert)].der, c);
                ring.insert(ring.end(), block.begin(), block.end());
            }
            if (step.road == Road::KeyBlockRun) {
                EXPECT_EQ(decodeInto(db, ring, 0), 0);
            } else {
                QELKeyDB *blocks = openOwned(ring);
                EXPECT_NE(blocks, nullptr);
                if (blocks != nullptr) {
                    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(blocks), db, nullptr), 0);
                }
            }
            break;
        }
        case Road::FailThenGood: {
            const Bytes input = x509gen::degeneratePKCS7(certs, crls);
            // (The run's release of its database commits what earlier
            // steps left pending, a check included: that is done first.)
            ASSERT_EQ(qelKeyDBCommit(db), 0);
            const std::string before = everyState(db);
            for (const bool fail : {true, false}) {
                const std::string out = temp / ("out" + std::to_string(++outputs_));
                const QELStatus s = decodeToFile(db, input, out, fail);
                EXPECT_EQ(s, fail ? QELError_ItemAlreadyExists : 0);
                if (fail) {
                    EXPECT_EQ(everyState(db), before) << "the failed run left the database changed";
                }
            }
            break;
        }
        }
    }

    // Every state of every live object.
    static std::string everyState(QELKeyDB *db)
    {
        std::ostringstream out;
        const auto walk = [&](auto &&self, QELKeyObject *first, int depth) -> void {
            for (QELKeyObject *o = first; o != nullptr; o = o->next) {
                if (!qelKeyObjIsLive(o))
                    continue;
                out << depth << ":" << qelKeyObjType(o);
                if (qelKeyObjType(o) == QELObjectType_Signature)
                    out << "/" << int(qelKeyObjSigInfo(o)->state);
                else if (qelKeyObjType(o) == QELObjectType_CRL)
                    out << "/" << int(qelKeyObjCRLInfo(o)->state);
                else if (qelKeyObjType(o) == QELObjectType_Key)
                    out << "/" << int(qelKeyObjKeyInfo(o)->trust);
                out << " ";
                self(self, o->firstChild, depth + 1);
            }
        };
        walk(walk, db->firstKey, 0);
        return out.str();
    }

    // The steps of a seed: the set's items in a shuffled order, in steps of
    // one to four, each by a road chosen at random among those that can
    // take them; an item a road did not take (a CRL whose issuer is not
    // held yet) comes again in a later step.
    Step nextStep(const World &w, std::vector<Item> &pending, std::mt19937_64 &rng)
    {
        Step step;
        const std::size_t n = std::min<std::size_t>(pending.size(), 1 + rng() % 4);
        step.items.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        const bool blocks = std::any_of(step.items.begin(), step.items.end(),
                                        [&](const Item &i) { return i.crl && w.crls[i.index].blockCert >= 0; });
        std::vector<Road> roads = {Road::DER, Road::PEM, Road::PKCS7, Road::Decode, Road::Second, Road::FailThenGood};
        if (blocks) {
            roads.push_back(Road::KeyBlockRun);
            roads.push_back(Road::KeyBlockAdd);
            roads.push_back(Road::KeyBlockRun);
        }
        step.road = roads[rng() % roads.size()];
        return step;
    }

    // Takes out by qelKeyObjRemove what holds one item the database holds:
    // a CRL, or the key a certificate is held under (with every
    // certificate and CRL under it). What went comes again later. False
    // where nothing is held.
    bool removeOne(const World &w, QELKeyDB *db, std::mt19937_64 &rng, qeltest::StepLog &log,
                   std::vector<Item> &pending)
    {
        const std::set<Item> before = held(w, db);
        if (before.empty())
            return false;
        const Item item = *std::next(before.begin(), static_cast<std::ptrdiff_t>(rng() % before.size()));
        QELKeyObject *target = nullptr;
        if (!item.crl) {
            if (QELKeyObject *sig = keystest::certificateSignature(db, der(w, item)))
                target = qelKeyObjTopKey(sig);
        } else {
            for (QELKeyObject *k = db->firstKey; k != nullptr && target == nullptr; k = k->next)
                for (QELKeyObject *c = qelKeyObjIsLive(k) ? k->firstChild : nullptr; c != nullptr; c = c->next) {
                    std::size_t n = 0;
                    const std::uint8_t *d = qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL
                                                ? qelKeyObjCRLDER(c, &n)
                                                : nullptr;
                    if (d != nullptr && Bytes(d, d + n) == der(w, item)) {
                        target = c;
                        break;
                    }
                }
        }
        if (target == nullptr)
            return false;
        log.step("removed: " + label(w, item) + (item.crl ? "" : ", with the key it is held under"));
        EXPECT_EQ(qelKeyObjRemove(target), 0);
        ++removed_;
        const std::set<Item> after = held(w, db);
        for (const Item &i : before)
            if (!after.count(i) && std::find(pending.begin(), pending.end(), i) == pending.end())
                pending.push_back(i);
        return true;
    }

    int removed_ = 0; // removals between steps, over every seed

    // One seed's case, start to end.
    void runSeed(std::uint64_t seed)
    {
        const World w = x509gen::makeWorld(seed);
        qeltest::StepLog log(seed);
        log.step(w.describe());
        const qeltest::StepTrace trace(log);
        std::mt19937_64 rng(seed * 7919 + 1);
        std::vector<Item> pending;
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            pending.push_back({false, i});
        for (std::size_t i = 0; i < w.crls.size(); ++i)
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
        QELKeyDB *lastSecond = nullptr;
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, pub, sec, &db), 0);
        dbs_.push_back(db);
        // Now and then a key or CRL is taken out between steps (chosen
        // apart from the steps, as the reopenings are); the database then
        // answers at once as a fresh one of what it still holds.
        std::mt19937_64 removals(seed * 32452843 + 7);
        for (int round = 0; round < 14 && !pending.empty() && !HasFailure(); ++round) {
            if (removals() % 4 == 0 && removeOne(w, db, removals, log, pending)) {
                QELKeyDB *reference = fresh(w, held(w, db));
                for (const Item &i : held(w, db))
                    if (!i.crl) {
                        EXPECT_EQ(statesOf(db, der(w, i)).str(), statesOf(reference, der(w, i)).str())
                            << label(w, i) << " right after the removal before step " << round + 1;
                    }
                release(reference);
            }
            Step step = nextStep(w, pending, rng);
            std::string what = std::string(kRoadNames[static_cast<int>(step.road)]) + ":";
            for (const Item &i : step.items)
                what += " " + label(w, i) + ";";
            log.step(what);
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
                }
            }
            bring(w, step, db, second, temp);
            if (second != nullptr && seconds() % 2 == 0) {
                ASSERT_EQ(check(second), 0);
            }
            // Its trust brought up to date, as any reader of it brings it
            // (and so the check beside it): the check writes nothing more.
            if (second != nullptr) {
                ASSERT_EQ(qelKeyDBTrustUpToDate(second), 0);
            }
            const std::string secondBefore = second != nullptr ? everyState(second) : std::string();
            ASSERT_EQ(check(db, second), 0);
            // What both hold, given at once to a fresh database.
            const std::set<Item> here = held(w, db);
            std::set<Item> together = here;
            if (second != nullptr) {
                const std::set<Item> there = held(w, second);
                together.insert(there.begin(), there.end());
                EXPECT_EQ(everyState(second), secondBefore) << "the check wrote into the second database";
            }
            QELKeyDB *reference = fresh(w, together);
            for (const Item &i : here) {
                if (i.crl)
                    continue;
                States ours = statesOf(db, der(w, i));
                const States theirs = statesOf(reference, der(w, i));
                // A mark a second database's CRL set stays until this
                // database holds that CRL (fail closed), whatever is beside
                // a later check: not what it holds now says.
                QELKeyObject *sig = keystest::certificateSignature(db, der(w, i));
                if (ours.revoked && !theirs.revoked && sig != nullptr && (qelKeyObjSigInfo(sig)->state & 0x80))
                    ours.revoked = false;
                EXPECT_EQ(ours.str(), theirs.str()) << label(w, i) << " after step " << round + 1;
            }
            // Its keys copied into another database carry what it holds,
            // not what a second database beside a check showed: at once,
            // and checked there, they answer as a fresh database of what
            // it holds.
            QELKeyDB *alone = second != nullptr ? fresh(w, here) : reference;
            QELKeyDB *copy = newDB();
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), copy, nullptr), 0);
            for (const Item &i : here)
                if (!i.crl) {
                    EXPECT_EQ(statesOf(copy, der(w, i)).str(), statesOf(alone, der(w, i)).str())
                        << label(w, i) << " copied after step " << round + 1 << ", before a check";
                }
            ASSERT_EQ(check(copy), 0);
            for (const Item &i : here)
                if (!i.crl) {
                    EXPECT_EQ(statesOf(copy, der(w, i)).str(), statesOf(alone, der(w, i)).str())
                        << label(w, i) << " copied after step " << round + 1;
                }
            release(copy);
            // Committed and opened again (always after a check beside a
            // second database), it reads what it wrote: as the fresh
            // database at once where no second database was beside the
            // check; as one of what it alone holds once checked.
            if (const bool due = reopenings() % 3 == 0; due || second != nullptr) {
                log.step("committed and opened again");
                ASSERT_EQ(qelKeyDBCommit(db), 0);
                release(db);
                static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
                db = nullptr;
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &db), 0);
                dbs_.push_back(db);
                for (const Item &i : here)
                    if (!i.crl && second == nullptr) {
                        EXPECT_EQ(statesOf(db, der(w, i)).str(), statesOf(alone, der(w, i)).str())
                            << label(w, i) << " opened again after step " << round + 1;
                    }
                ASSERT_EQ(check(db), 0);
                for (const Item &i : here)
                    if (!i.crl) {
                        EXPECT_EQ(statesOf(db, der(w, i)).str(), statesOf(alone, der(w, i)).str())
                            << label(w, i) << " opened again and checked after step " << round + 1;
                    }
            }
            if (alone != reference)
                release(alone);
            release(reference);
            // What was not taken comes again later.
            const std::set<Item> now = held(w, db);
            for (const Item &i : step.items)
                if (!now.count(i) && std::find(pending.begin(), pending.end(), i) == pending.end())
                    pending.push_back(i);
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
        std::set<Item> all;
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            all.insert({false, i});
        for (std::size_t i = 0; i < w.crls.size(); ++i)
            all.insert({true, i});
        QELKeyDB *whole = fresh(w, all);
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
                EXPECT_EQ(doorName(check), doorName(revocation));
            }
            EXPECT_EQ(doorName(chain), doorName(list));
            // (A path door may stop earlier, at an intermediate whose
            // status it cannot tell; never at good.)
            if (revocation == Door::Revoked) {
                EXPECT_NE(doorName(chain), doorName(Door::Good));
            }
            if (chain == Door::Good) {
                EXPECT_EQ(doorName(revocation), doorName(Door::Good));
            }
            if (chain == Door::Revoked && !anyCARevoked) {
                EXPECT_EQ(doorName(revocation), doorName(Door::Revoked));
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

    int outputs_ = 0;
};

// The sets of the CI seeds written out for make_openssl_table.sh, which
// runs `openssl verify` on each certificate (QEL_X509ROADS_DUMP names the
// folder; without it the test does nothing).
TEST_F(X509Roads, WritesTheSampleForOpenSSL)
{
    const char *folder = std::getenv("QEL_X509ROADS_DUMP");
    if (folder == nullptr || *folder == 0)
        GTEST_SKIP() << "QEL_X509ROADS_DUMP names no folder";
    for (const std::uint64_t seed : kSeeds) {
        const World w = x509gen::makeWorld(seed);
        const std::string dir = std::string(folder) + "/" + std::to_string(seed);
        std::filesystem::create_directories(dir);
        const auto write = [&](const std::string &name, const std::string &text) {
            std::ofstream(dir + "/" + name, std::ios::binary) << text;
        };
        std::string untrusted, crls;
        for (std::size_t i = 0; i < w.certs.size(); ++i) {
            const std::string text = x509gen::pem(w.certs[i].der, "CERTIFICATE");
            write("cert" + std::to_string(i) + ".pem", text);
            if (i == 0)
                write("root.pem", text);
            else
                untrusted += text;
        }
        for (const auto &c : w.crls)
            crls += x509gen::pem(c.der, "X509 CRL");
        write("untrusted.pem", untrusted);
        write("crls.pem", crls);
        write("count", std::to_string(w.certs.size()) + "\n");
    }
}

// The doors beside `openssl verify -crl_check -extended_crl` on every
// certificate of the CI seeds' sets (data/x509roads/openssl.txt): what
// OpenSSL finds revoked no door calls good, and what the chain checks call
// good OpenSSL accepts, or refuses only because no CRL of the certificate's
// CA is held (3: these checks ask for none) or because it took a CRL whose
// signature fails where a usable CRL decides (8). Where they refuse and
// OpenSSL accepts, it is for a CRL OpenSSL does not read: one of another
// key of the CA (a changeover, RFC 5280 section 5.2.1), a CRL of a
// certificate above the leaf (OpenSSL -crl_check reads only the leaf's),
// or a delta CRL, which leaves the status unknown here.
TEST_F(X509Roads, ASampleAgreesWithOpenSSL)
{
    std::ifstream table(kData + "openssl.txt");
    ASSERT_TRUE(table.good());
    std::map<std::uint64_t, World> worlds;
    std::string line;
    int rows = 0, revoked = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string seed, index, verdict, message;
        std::getline(fields, seed, '|');
        std::getline(fields, index, '|');
        std::getline(fields, verdict, '|');
        std::getline(fields, message);
        const std::uint64_t s = std::stoull(seed);
        auto at = worlds.find(s);
        if (at == worlds.end())
            at = worlds.emplace(s, x509gen::makeWorld(s)).first;
        const World &w = at->second;
        const std::size_t i = std::stoul(index);
        ASSERT_LT(i, w.certs.size()) << line;
        std::vector<Bytes> certs, crls;
        for (const auto &c : w.certs)
            certs.push_back(c.der);
        for (const auto &c : w.crls)
            crls.push_back(c.der);
        const Doors d = doors(certs[i], certs, crls, {certs[0]});
        SCOPED_TRACE(line + ": " + w.certs[i].label + ": " + d.str());
        if (verdict == "23") {
            ++revoked;
            for (const Door door : {fromToolkit(d.revocation), fromToolkit(d.check), fromToolkit(d.chain), fromSDK(d.list)})
                EXPECT_NE(door, Door::Good);
        }
        if (fromToolkit(d.chain) == Door::Good) {
            EXPECT_TRUE(verdict == "ok" || verdict == "3" || verdict == "8");
        }
        if (verdict == "20") {
            EXPECT_EQ(fromToolkit(d.chain), Door::Other);
        }
        ++rows;
    }
    EXPECT_GT(rows, 100);
    EXPECT_GT(revoked, 10);
}

TEST_F(X509Roads, EveryRoadEndsAsAFreshDatabaseAndTheDoorsAgree)
{
    for (const std::uint64_t seed : qeltest::testSeeds(kSeeds)) {
        runSeed(seed);
        if (HasFailure())
            break;
    }
    std::printf("%d keys or CRLs taken out between steps\n", removed_);
    EXPECT_GT(removed_, 0) << "the seeds took nothing out";
}

} // namespace
