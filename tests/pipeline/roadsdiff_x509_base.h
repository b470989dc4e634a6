// The database side of the differential test of roads for X.509 (the
// fixture X509Roads of roadsdiff_x509_roads.h builds on it): the items of
// a set and the model of what the steps handed in, what a database holds
// of them, the fresh databases the answers are compared with, and the
// roads by which a step brings its items in.
#pragma once


#include "roadsdiff_x509_fixture.h"

#include "qelKeyOpsInternal.h"
#include "qelTrustProp.h"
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
#include <tuple>
#include <vector>

namespace x509roadsdiff {

using namespace x509roads;
using x509gen::CertKind;
using x509gen::World;

const std::string kData = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/x509roads/";


constexpr std::int32_t kPKCS8 = 10012;

// QEL_TEST_KEEP_GOING=1 runs every step and seed past a failure (to see
// every fault a set of seeds meets, and what it reaches); otherwise a seed
// stops at its first failing step and the test at its first failing seed.
inline bool keepGoing()
{
    const char *v = std::getenv("QEL_TEST_KEEP_GOING");
    return v != nullptr && *v != 0 && *v != '0';
}

// The roads of one step.
enum class Road {
    DER, PEM, PKCS7, Decode, KeyBlockRun, KeyBlockAdd, Second, FailThenGood, Secret, Axiomatic, OwnerTrust, Count
};
const char *const kRoadNames[] = {"DER, one import each",
                                  "PEM, one import each",
                                  "one PKCS #7 imported",
                                  "one PKCS #7 in a decode run",
                                  "key blocks in a decode run",
                                  "key blocks added from a buffer",
                                  "DER into the second database, checked beside it",
                                  "a decode run failing at its file step, then again",
                                  "the root's PKCS #8 key imported",
                                  "the root made axiomatic",
                                  "a CA key's owner trust set"};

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
    int level = 0; // the owner trust set
    std::size_t key = 0; // the pool key it is set on
};

// What the steps handed in, as a database should hold it: the items, the
// root's secret key and its axiomatic mark, the owner trust set on keys;
// and the revoked marks a second database's CRLs set (each with the CRLs
// that set it, which this database does not hold yet).
struct Model {
    std::set<Item> held;
    bool secret = false, axiomatic = false;
    std::map<std::size_t, int> ownerTrust; // by pool key
    std::map<std::size_t, std::set<std::size_t>> marks; // certificate -> CRLs of second databases
    // The last check was beside a second database: what it found with that
    // database's keys lasts until the next check.
    bool beside = false;
};

// The shapes and step kinds a run reached (CI's seeds must reach them all).
struct Reach {
    std::map<std::string, int> seen;
    void note(const std::string &what) { ++seen[what]; }
};
const char *const kShapes[] = {
    "road DER", "road PEM", "road PKCS #7", "road decode", "road key blocks in a run", "road key blocks added",
    "road second database", "road failed run", "road PKCS #8", "road axiomatic", "road owner trust",
    "removed a key", "removed a certificate alone", "removed a CRL", "removed one copy of a CRL held twice",
    "reopened before a removal",
    "reopened after a removal", "a CRL refused", "given again",
    "held: a CA certificate without key identifier", "held: a leaf without key identifier",
    "held: an outsider's root", "held: an outsider's leaf", "held: an unverifiable certificate",
    "held: a damaged certificate", "held: a lapsed certificate", "held: a not yet valid certificate",
    "held: a lapsed CRL", "held: a not yet valid CRL", "held: an early CRL still current",
    "held: a CRL without key identifier",
    "held: two usages of one key", "held: two keys of one key pair", "held: a delta CRL", "second: a delta CRL",
    "axiomatic root committed, reopened and checked", "a second database's mark kept past another",
    "checked: a CRL a newer one of its key and scope replaces lists a leaf alone",
    "checked: a current CRL beside a newer lapsed one of its key and scope lists a leaf",
    "a check beside a second database without a reopen", "a revoked certificate",
    "checked: a CRL read valid in a key block under another key of its CA",
    "the second database released after a check beside it",
    "a mark of two CRLs beside, one held here, checked alone",
    "second: a key pair's later key with the CA certificates it made",
    "second: a CA certificate with a CRL that lists it",
    "second: a CA key's certificate by the root, the key held here without it",
    "held: two keys of one key pair, the stray one from an earlier start",
    "propagated alone beside a second database whose CRL revokes a CA certificate held here",
    "propagated alone beside a second database whose CRL revokes a CA certificate held here, the root axiomatic",
    "a check alone, then committed and opened again",
    "a check alone right after a reopen, then committed and opened again",
    "removed a CRL while the second database holds another CRL of its CA",
    "removed a CRL while a mark a second database's CRL set stands",
    "held: a certificate whose outer signature algorithm names another digest",
    "held: a certificate whose signature algorithm names another kind of key",
    "a CRL whose signature algorithm was relabelled refused",
};

class X509RoadsBase : public HeldTest {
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
        const Answers a = answersOf(db);
        std::set<Item> out;
        for (std::size_t i = 0; i < w.certs.size(); ++i)
            if (a.certs.count(w.certs[i].der))
                out.insert({false, i});
        for (std::size_t i = 0; i < w.crls.size(); ++i)
            if (a.crls.count(w.crls[i].der))
                out.insert({true, i});
        return out;
    }
    std::string describe(const World &w, const std::set<Item> &items) const
    {
        std::string out;
        for (const Item &i : items)
            out += "\n    " + label(w, i);
        return out.empty() ? " none" : out;
    }

    // Whether a database that holds these certificates takes the CRL: a
    // certificate of its issuer's name is held whose key signed it, and
    // which the CRL's key identifier does not name as another key (every
    // certificate of the set names its own key); and its signature
    // algorithm is the one it was signed with.
    static bool verifiable(const World &w, const std::set<Item> &holding, std::size_t crl)
    {
        const x509gen::GenCRL &c = w.crls[crl];
        return !c.mismatched && c.relabel == x509gen::Relabel::None &&
               std::any_of(holding.begin(), holding.end(), [&](const Item &i) {
                   return !i.crl && w.certs[i.index].subject == c.issuer && w.certs[i.index].key == c.key &&
                          !w.certs[i.index].damaged;
               });
    }

    // Why a database holding these certificates refuses the CRL: no
    // certificate of its issuer's name that its key identifier does not
    // name as another key (QELError_CertificateNotFound), or none of their
    // keys verifies it (QELError_BadCertificateSignature); 0 where it takes
    // it.
    static QELStatus refusal(const World &w, const std::set<Item> &holding, std::size_t crl)
    {
        if (verifiable(w, holding, crl))
            return 0;
        const x509gen::GenCRL &c = w.crls[crl];
        const bool candidate = std::any_of(holding.begin(), holding.end(), [&](const Item &i) {
            return !i.crl && w.certs[i.index].subject == c.issuer &&
                   (c.noAKI || w.certs[i.index].key == c.akiKey);
        });
        return candidate ? QELError_BadCertificateSignature : QELError_CertificateNotFound;
    }

    // The key of the database a certificate is held under.
    static QELKeyObject *keyOfCert(QELKeyDB *db, const Bytes &cert)
    {
        QELKeyObject *sig = keystest::certificateSignature(db, cert);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    }
    // The CRL objects holding these octets. One CRL may be held as two
    // objects under two keys: as it came in a key block under another key
    // of its CA and as DER under a key that verifies it, or given again
    // once a second key of its signer's key pair is held.
    static std::vector<QELKeyObject *> crlObjects(QELKeyDB *db, const Bytes &crl)
    {
        std::vector<QELKeyObject *> out;
        for (QELKeyObject *k : keystest::liveKeys(db))
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                std::size_t n = 0;
                const std::uint8_t *d =
                    qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL ? qelKeyObjCRLDER(c, &n) : nullptr;
                if (d != nullptr && Bytes(d, d + n) == crl)
                    out.push_back(c);
            }
        return out;
    }
    // The first CRL object holding these octets, or null.
    static QELKeyObject *crlObject(QELKeyDB *db, const Bytes &crl)
    {
        const std::vector<QELKeyObject *> all = crlObjects(db, crl);
        return all.empty() ? nullptr : all.front();
    }
    // The key of the root (the pool key of certs[0]) where the database
    // holds one: under its certificate, or made by its PKCS #8 alone.
    QELKeyObject *rootKey(const World &w, QELKeyDB *db)
    {
        if (QELKeyObject *k = keyOfCert(db, w.certs[0].der))
            return k;
        const Bytes material = materialOfPool(w, w.rootKey);
        for (QELKeyObject *k : keystest::liveKeys(db))
            if (keyMaterial(k) == material)
                return k;
        return nullptr;
    }
    // A key's public numbers, which tell a pool key whatever its creation time.
    static Bytes keyMaterial(QELKeyObject *k)
    {
        Bytes out(4096);
        std::size_t n = 0;
        if (qelKeyObjGetDataProperty(k, QELProperty_KeyMaterial, out.data(), out.size(), &n) != 0)
            return {};
        out.resize(std::min(n, out.size()));
        return out;
    }
    Bytes materialOfPool(const World &w, std::size_t poolKey)
    {
        // The material of a pool key as a database reads it, from a
        // certificate of the set that carries it.
        for (const auto &c : w.certs)
            if (c.key == poolKey) {
                QELKeyDB *one = newDB();
                static_cast<void>(importInto(one, c.der));
                Bytes out;
                for (QELKeyObject *k : keystest::liveKeys(one))
                    out = keyMaterial(k);
                release(one);
                return out;
            }
        return {};
    }

    // The key packet and first user ID of a key as a ring holds them.
    static Bytes keyPackets(QELKeyObject *key)
    {
        Bytes ring;
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(key, &n);
        if (p == nullptr)
            return ring;
        ring.insert(ring.end(), p, p + n);
        for (QELKeyObject *u = key->firstChild; u != nullptr; u = u->next)
            if (qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID) {
                p = qelKeyObjRawPacket(u, &n);
                ring.insert(ring.end(), p, p + n);
                break;
            }
        return ring;
    }

    // A fresh database given at once what the databases hold: its
    // certificates, then in one ring the keys that hold no certificate
    // (from key blocks) and the CRLs no certificate given verifies, under
    // each key that holds them there, then the other CRLs; then the root's
    // secret key, its axiomatic mark and the owner trust set, as held;
    // checked.
    QELKeyDB *fresh(const World &w, const std::vector<QELKeyDB *> &from, const Model *model = nullptr)
    {
        std::set<Item> items;
        for (QELKeyDB *db : from) {
            const std::set<Item> h = held(w, db);
            items.insert(h.begin(), h.end());
        }
        std::vector<Bytes> certs, crls;
        Bytes ring;
        for (const Item &i : items)
            if (!i.crl)
                certs.push_back(der(w, i));
        for (const Item &i : items) {
            if (!i.crl)
                continue;
            if (verifiable(w, items, i.index)) {
                crls.push_back(der(w, i));
                continue;
            }
            // Every copy, each under the key that holds it (one CRL held
            // under two keys may read apart under each).
            std::set<Bytes> holders;
            for (QELKeyDB *db : from)
                for (QELKeyObject *c : crlObjects(db, der(w, i))) {
                    const Bytes block = keyPackets(qelKeyObjTopKey(c));
                    if (!holders.insert(block).second)
                        continue;
                    ring.insert(ring.end(), block.begin(), block.end());
                    std::size_t n = 0;
                    const std::uint8_t *p = qelKeyObjRawPacket(c, &n);
                    ring.insert(ring.end(), p, p + n);
                }
        }
        for (QELKeyDB *db : from)
            for (QELKeyObject *k : keystest::liveKeys(db)) {
                bool anyCert = false;
                for (QELKeyObject *u = k->firstChild; u != nullptr && !anyCert; u = u->next)
                    for (QELKeyObject *s = qelKeyObjIsLive(u) ? u->firstChild : nullptr; s != nullptr; s = s->next)
                        anyCert = anyCert || (qelKeyObjIsLiveSignature(s) && qelKeyObjSigIsX509(s));
                std::uint8_t secret = 0;
                EXPECT_EQ(qelKeyObjGetBoolProperty(k, QELProperty_IsSecret, &secret), 0);
                if (!anyCert && !secret) {
                    const Bytes block = keyPackets(k);
                    ring.insert(ring.end(), block.begin(), block.end());
                }
            }
        QELKeyDB *db = newDB();
        EXPECT_EQ(decodeInto(db, x509gen::degeneratePKCS7(certs, {})), 0);
        if (!ring.empty()) {
            EXPECT_EQ(decodeInto(db, ring, 0), 0);
        }
        if (!crls.empty()) {
            EXPECT_EQ(decodeInto(db, x509gen::degeneratePKCS7({}, crls)), 0);
        }
        if (model != nullptr)
            applyEdits(w, *model, db);
        EXPECT_EQ(check(db, nullptr, true), 0);
        return db;
    }

    // A fresh database given the whole set at once, checked (the CRLs no
    // certificate of the set verifies left out).
    QELKeyDB *wholeDB(const World &w)
    {
        std::vector<Bytes> certs, crls;
        for (const auto &c : w.certs)
            certs.push_back(c.der);
        for (const auto &c : w.crls)
            crls.push_back(c.der);
        QELKeyDB *db = newDB();
        EXPECT_EQ(decodeInto(db, x509gen::degeneratePKCS7(certs, {})), 0);
        EXPECT_EQ(decodeInto(db, x509gen::degeneratePKCS7({}, crls)), 0);
        EXPECT_EQ(check(db, nullptr, true), 0);
        return db;
    }

    // The root's secret key, its axiomatic mark and the owner trust the
    // model holds, brought into a fresh database.
    void applyEdits(const World &w, const Model &m, QELKeyDB *db)
    {
        if (m.secret) {
            EXPECT_EQ(importInto(db, x509gen::pkcs8(w.rootKey), kPKCS8), 0);
        }
        if (m.axiomatic) {
            QELKeyObject *root = rootKey(w, db);
            EXPECT_NE(root, nullptr);
            if (root != nullptr) {
                EXPECT_EQ(qelKeySetAxiomatic(root, 1, qelOptionLastOption(ctx)), 0);
            }
        }
        for (const auto &[poolKey, level] : m.ownerTrust)
            for (const auto &c : w.certs)
                if (c.key == poolKey && !(m.axiomatic && poolKey == w.rootKey))
                    if (QELKeyObject *k = keyOfCert(db, c.der)) {
                        EXPECT_EQ(qelKeySetOwnerTrust(k, level), 0);
                        break;
                    }
    }

    // Brings the step's items into db (or second) by the step's road, and
    // says in `model` (or `secondModel`) what it should hold afterwards;
    // each import's status must be what that says.
    void bring(const World &w, const Step &step, QELKeyDB *db, QELKeyDB *second, qeltest::TempDir &temp, Model &model,
               Model &secondModel, Reach &reach)
    {
        std::vector<Bytes> certs, crls;
        for (const Item &i : step.items) {
            (i.crl ? crls : certs).push_back(der(w, i));
            if (model.held.count(i) && step.road != Road::Second)
                reach.note("given again");
        }
        // One item at a time, as the model takes it: a certificate always,
        // a CRL where a key held verifies it, also one held already (a key
        // block keeps a CRL as it came, verified or not: holding it
        // vouches for nothing an import asks).
        const auto takeOne = [&](Model &m, const Item &i) -> QELStatus {
            const QELStatus why = !i.crl ? 0 : refusal(w, m.held, i.index);
            if (why == 0)
                m.held.insert(i);
            else {
                reach.note("a CRL refused");
                if (w.crls[i.index].relabel != x509gen::Relabel::None)
                    reach.note("a CRL whose signature algorithm was relabelled refused");
            }
            return why;
        };
        // Into the second database a CRL comes with what lets it count
        // there: a certificate of the key that signed it, and a delta's
        // base.
        std::vector<Item> items = step.items;
        if (step.road == Road::Second)
            for (const Item &i : step.items) {
                if (!i.crl)
                    continue;
                const x509gen::GenCRL &c = w.crls[i.index];
                for (std::size_t k = 0; k < w.certs.size(); ++k)
                    if (w.certs[k].subject == c.issuer && w.certs[k].key == c.key) {
                        items.insert(items.begin(), Item{false, k});
                        break;
                    }
                if (c.base >= 0)
                    items.push_back(Item{true, static_cast<std::size_t>(c.base)});
            }
        switch (step.road) {
        case Road::DER:
        case Road::Second:
        case Road::PEM:
            for (const Item &i : items) {
                Model &m = step.road == Road::Second ? secondModel : model;
                QELKeyDB *into = step.road == Road::Second ? second : db;
                const QELStatus why = takeOne(m, i);
                QELStatus s = 0;
                if (step.road == Road::PEM) {
                    const std::string text = x509gen::pem(der(w, i), i.crl ? "X509 CRL" : "CERTIFICATE");
                    s = importInto(into, Bytes(text.begin(), text.end()), kPEM);
                } else {
                    s = importInto(into, der(w, i));
                }
                EXPECT_EQ(s, why) << label(w, i) << ": the import's status";
            }
            break;
        case Road::PKCS7:
        case Road::Decode:
        case Road::FailThenGood: {
            // The certificates of one input come in before its CRLs; a
            // decode run warns where it leaves a CRL out; an import that
            // cannot take a CRL takes nothing and says why.
            const Model before = model;
            std::vector<QELStatus> refused;
            for (const Item &i : step.items)
                if (!i.crl)
                    static_cast<void>(takeOne(model, i));
            for (const Item &i : step.items)
                if (i.crl)
                    if (const QELStatus why = takeOne(model, i); why != 0)
                        refused.push_back(why);
            const Bytes input = x509gen::degeneratePKCS7(certs, crls);
            if (step.road == Road::PKCS7) {
                const QELStatus s = importInto(db, input);
                if (!refused.empty()) {
                    EXPECT_NE(std::find(refused.begin(), refused.end(), s), refused.end())
                        << "the import's status " << s;
                    model = before;
                } else {
                    EXPECT_EQ(s, 0) << "the import's status";
                }
            } else if (step.road == Road::Decode) {
                std::vector<QELStatus> warnings;
                EXPECT_EQ(decodeInto(db, input, kDER, &warnings), 0);
                // (One warning says a run left CRLs out, with why it left
                // one of them out.)
                EXPECT_EQ(warnings.empty(), refused.empty()) << "the decode run's warnings";
                for (const QELStatus why : warnings)
                    EXPECT_NE(std::find(refused.begin(), refused.end(), why), refused.end())
                        << "the decode run warns " << why;
            } else {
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
            }
            break;
        }
        case Road::KeyBlockRun:
        case Road::KeyBlockAdd: {
            Bytes ring;
            // Only a key block carries a CRL that way; the others of the
            // step go as DER.
            for (const Item &i : step.items) {
                if (!i.crl || w.crls[i.index].blockCert < 0) {
                    const QELStatus why = takeOne(model, i);
                    EXPECT_EQ(importInto(db, der(w, i)), why) << label(w, i) << ": the import's status";
                    continue;
                }
                const x509gen::GenCRL &c = w.crls[i.index];
                const Bytes block = keyBlock(w.certs[static_cast<std::size_t>(c.blockCert)].der, c);
                ring.insert(ring.end(), block.begin(), block.end());
                model.held.insert(i); // a key block's CRL is kept as it came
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
        case Road::Secret: {
            // Taken where the root's key is held (by its certificate).
            const bool taken = rootKey(w, db) != nullptr;
            EXPECT_EQ(importInto(db, x509gen::pkcs8(w.rootKey), kPKCS8), taken ? 0 : QELError_PublicKeyNotFound)
                << "the PKCS #8 import";
            model.secret = model.secret || taken;
            break;
        }
        case Road::Axiomatic: {
            QELKeyObject *root = rootKey(w, db);
            ASSERT_NE(root, nullptr);
            const QELStatus s = qelKeySetAxiomatic(root, 1, qelOptionLastOption(ctx));
            // It answers 0 exactly where the key is axiomatic afterwards.
            std::uint8_t now = 0;
            EXPECT_EQ(qelKeyObjGetBoolProperty(root, QELProperty_IsAxiomatic, &now), 0);
            EXPECT_EQ(s == 0, now != 0) << "made axiomatic: status " << s << ", IsAxiomatic " << int(now);
            EXPECT_EQ(s == 0, model.secret) << "made axiomatic with" << (model.secret ? "" : "out") << " its secret key";
            if (s == 0)
                model.axiomatic = true;
            break;
        }
        case Road::OwnerTrust: {
            QELKeyObject *key = nullptr;
            for (const auto &c : w.certs)
                if (c.key == step.key && (key = keyOfCert(db, c.der)) != nullptr)
                    break;
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(qelKeySetOwnerTrust(key, step.level), 0);
            model.ownerTrust[step.key] = step.level;
            break;
        }
        case Road::Count: break;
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

    int outputs_ = 0;
};

} // namespace x509roadsdiff
