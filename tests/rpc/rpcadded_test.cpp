// Keys added to rings the service holds, or removed from them: the client
// reads, at once, what a fresh open of the held objects computes (the
// validity a key added gets from a key held, and what it lends the keys
// held; what a key removed lent them), as a client of rings in its own
// process does, whether the keys came by an import or were added from
// another database.
#include "rpcrings_fixture.h"
#include "../pipeline/roadsdiff_x509_gen.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelRPCDispatchInternal.h"
#include "qelTestArmor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rpctest;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcadded");

class RPCAdded : public RPCRings {
protected:
    static void SetUpTestSuite() { startService(g_env->dir()); }

    // How the keys come to the rings: imported, added as a set from a
    // database the bytes were opened as, or copied from it one object at a
    // time (keys, their user IDs and subkeys, their signatures).
    enum class Road { Import, AddFromBuffer, CopyObjects };
    static QELStatus copyEach(QELKeyDB *d, QELKeyObject *first)
    {
        QELStatus s = QELError_NoErr;
        for (QELKeyObject *o = first; o != nullptr && s == QELError_NoErr; o = o->next) {
            if (!qelKeyObjIsLive(o))
                continue;
            QELKeyObject *copy = nullptr;
            s = qelKeyDBCopyObject(d, o, &copy);
            if (s == QELError_NoErr)
                s = copyEach(d, o->firstChild);
        }
        return s;
    }
    static QELStatus bring(Road road, QELKeyDB *d, const Bytes &bytes, std::int32_t format)
    {
        if (road == Road::Import)
            return importInto(d, bytes, format);
        if (road == Road::CopyObjects) {
            QELKeyDB *from = nullptr;
            QELStatus s = qelKeyDBOpenFromBuffer(context, bytes.data(), bytes.size(), &from);
            if (s == QELError_NoErr)
                s = copyEach(d, from->firstKey);
            if (from != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(from), QELError_NoErr);
            }
            return s;
        }
        QELKeyDB *from = nullptr;
        QELStatus s = format == kOpenPGP ? qelKeyDBOpenFromBuffer(context, bytes.data(), bytes.size(), &from)
                                         : qelImportKeys(context, &from,
                                                         qelOptionInputBuffer(context, bytes.data(), bytes.size()),
                                                         qelOptionInputFormat(context, format),
                                                         qelOptionLastOption(context));
        if (s == QELError_NoErr)
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), d, nullptr);
        if (from != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(from), QELError_NoErr);
        }
        return s;
    }

    // Rings `name` as `given` makes them (through the service) take `added`
    // by each road: read at once, and again after a commit, they read as
    // the rings the service wrote, opened fresh (`fresh`, when given, too).
    void addedReadsAsFresh(const std::string &name, const std::function<QELKeyDB *(const std::string &)> &given,
                           const Bytes &added, std::int32_t format, std::initializer_list<Road> roads,
                           const Read &read, const std::string &fresh)
    {
        for (Road road : roads) {
            const std::string rings =
                name + (road == Road::Import ? "-import" : road == Road::AddFromBuffer ? "-add" : "-copy");
            SCOPED_TRACE(rings);
            QELKeyDB *d = given(rings);
            ASSERT_NE(d, nullptr);
            static_cast<void>(read(d)); // what the client mirrors before the step
            ASSERT_EQ(bring(road, d, added, format), QELError_NoErr);
            const std::string atOnce = read(d);
            ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
            EXPECT_EQ(read(d), atOnce) << "after the commit";
            EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
            const std::string opened = openedFresh(rings, read);
            EXPECT_EQ(atOnce, opened) << "at once, against the rings opened fresh";
            EXPECT_EQ(opened, fresh);
        }
    }
    // Rings `name` as `given` makes them (through the service) lose what
    // `gone` picks: read at once, and again after a commit, they read as
    // the rings the service wrote, opened fresh (`fresh` too).
    void removedReadsAsFresh(const std::string &name, const std::function<QELKeyDB *(const std::string &)> &given,
                             const std::function<QELKeyObject *(QELKeyDB *)> &gone, const Read &read,
                             const std::string &fresh)
    {
        QELKeyDB *d = given(name);
        ASSERT_NE(d, nullptr);
        static_cast<void>(read(d)); // what the client mirrors before the step
        ASSERT_EQ(qelKeyObjRemove(gone(d)), QELError_NoErr);
        const std::string atOnce = read(d);
        ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
        EXPECT_EQ(read(d), atOnce) << "after the commit";
        EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
        const std::string opened = openedFresh(name, read);
        EXPECT_EQ(atOnce, opened) << "at once, against the rings opened fresh";
        EXPECT_EQ(opened, fresh);
    }

    // O, I and T of the OpenPGP rings of tsigrev.held.
    static Bytes tsigrev()
    {
        return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/tsigrev.held");
    }
    static std::string pgpValidities(QELKeyDB *db)
    {
        std::string out;
        for (const char *n : {"o", "i", "t"})
            out += std::string(out.empty() ? "" : ", ") + n + " " +
                   (named(db, n) != nullptr ? std::to_string(validity(named(db, n))) : "-");
        return out;
    }
    // The rings `name` holding X.509 `certificates` with `rootKey`'s key,
    // axiomatic, beside them.
    QELKeyDB *x509Rings(const std::string &name, std::initializer_list<Bytes> certificates, const Bytes &root,
                        std::uint64_t rootKey)
    {
        QELKeyDB *db = rings(name, certificates);
        if (db == nullptr)
            return db;
        EXPECT_EQ(importInto(db, x509gen::pkcs8(rootKey), kPKCS8), QELError_NoErr);
        QELKeyObject *sig = keystest::certificateSignature(db, root);
        EXPECT_NE(sig, nullptr);
        if (sig != nullptr) {
            EXPECT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(sig), 1, qelOptionLastOption(context)), QELError_NoErr);
        }
        return db;
    }
};

// OpenPGP: the rings hold O, axiomatic; O's trust signature makes I a
// trusted introducer, and I certifies T. Added, I and T are valid at once;
// T held before, it is valid at once when I comes.
TEST_F(RPCAdded, AnOpenPGPKeyAddedReadsItsValidityAtOnce)
{
    const Bytes held = tsigrev();
    const auto given = [&](const std::string &name) {
        madeHere(name, blocksOf(held, {"o"}), "o");
        return rings(name);
    };
    const std::initializer_list<Road> roads{Road::Import, Road::AddFromBuffer, Road::CopyObjects};
    addedReadsAsFresh("pgp", given, blocksOf(held, {"i", "t"}), kOpenPGP, roads, pgpValidities, "o 3, i 3, t 3");
    // T held already (validity 1): I coming moves T's standing, though
    // nothing that came names T.
    const auto withT = [&](const std::string &name) {
        madeHere(name, blocksOf(held, {"o", "t"}), "o");
        return rings(name);
    };
    addedReadsAsFresh("pgp-t", withT, blocksOf(held, {"i"}), kOpenPGP, roads, pgpValidities, "o 3, i 3, t 3");
}

// Keys added to rings the service holds read as keys added to rings held
// here: at once, after the commit and opened fresh. They come from an
// OpenPGP import (a database of this process, whose keys go to the service
// as their packets) or from a database the bytes were opened as (the
// service's, for rings it holds). The rings hold O (axiomatic); what comes
// is I (O's certificate on it a trust signature) and T, whom I certifies,
// or O's block again with them; or, where the rings hold all three, I's
// block with O's revocation of the trust signature, after which I lends T
// nothing; or I's revocation certificate alone, or before I's block.
TEST_F(RPCAdded, OpenPGPKeysAddedReadAsOnRingsHeldHere)
{
    const Bytes held = tsigrev();
    const auto validity = [](const char *name) {
        return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/" + name);
    };
    struct Case {
        const char *name;
        Bytes held, added;
        const char *fresh[2]; // imported, opened
    };
    // (An import of a revocation certificate alone brings the key it was
    // made over, held in the target, with it.)
    const Case cases[] = {
        {"it", blocksOf(held, {"o"}), blocksOf(held, {"i", "t"}), {"o 3, i 3, t 3", "o 3, i 3, t 3"}},
        {"oit", blocksOf(held, {"o"}), blocksOf(held, {"o", "i", "t"}), {"o 3, i 3, t 3", "o 3, i 3, t 3"}},
        {"tsigrev", held, validity("tsigrev.step"), {"o 3, i 1, t 1", "o 3, i 1, t 1"}},
        {"lonerev", validity("lonerev.held"), validity("lonerev.step"), {"o 3, i 1, t 1", "o 3, i 1, t 1"}},
        {"lonerevfirst", validity("lonerevfirst.held"), validity("lonerevfirst.step"),
         {"o 3, i 1, t 1", "o 3, i 1, t 1"}},
    };
    // The bytes imported, or opened as a database: through the service for
    // its rings, here for rings held here, and through the service for
    // rings held here (the set of the service's database comes as its
    // objects' packets).
    const auto add = [&](bool imported, bool service, QELKeyDB *d, const Bytes &bytes) {
        if (imported)
            return importInto(d, bytes, kOpenPGP);
        QELKeyDB *from = nullptr;
        QELStatus s = service ? qelKeyDBOpenFromBuffer(context, bytes.data(), bytes.size(), &from)
                              : qelKeyDBOpenFromBufferLocal(context, bytes.data(), bytes.size(), &from);
        if (s == QELError_NoErr)
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), d, nullptr);
        if (from != nullptr) {
            EXPECT_EQ(service ? qelKeyDBRelease(from) : qelKeyDBReleaseLocal(from), QELError_NoErr);
        }
        return s;
    };
    for (const Case &c : cases)
        for (const bool imported : {true, false}) {
            const std::string name = std::string(c.name) + (imported ? "-import" : "-opened");
            SCOPED_TRACE(name);
            // Rings of the service, rings here, rings here taking the
            // service's database (an import is made here: no third road).
            const int roads = imported ? 2 : 3;
            std::string answers[3][3];
            QELStatus status[3] = {};
            for (int road = 0; road < roads; ++road) {
                const std::string rings = name + (road == 0 ? "-service" : road == 1 ? "-here" : "-fromservice");
                madeHere(rings, c.held, "o");
                QELKeyDB *d = road == 0 ? this->rings(rings) : ringsHere(rings);
                ASSERT_NE(d, nullptr);
                static_cast<void>(pgpValidities(d)); // what the client mirrors before the step
                status[road] = add(imported, road != 1, d, c.added);
                answers[road][0] = pgpValidities(d);
                ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
                answers[road][1] = pgpValidities(d);
                EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
                answers[road][2] = openedFresh(rings, pgpValidities);
            }
            for (int road = 0; road < roads; road += 2) {
                SCOPED_TRACE(road == 0 ? "rings of the service" : "the service's database added here");
                EXPECT_EQ(status[road], status[1]);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(answers[road][i], answers[1][i])
                        << (i == 0 ? "at once" : i == 1 ? "committed" : "opened fresh");
            }
            EXPECT_EQ(answers[1][0], answers[1][2]) << "held here: at once, against the rings opened fresh";
            EXPECT_EQ(status[1], QELError_NoErr);
            EXPECT_EQ(answers[1][2], c.fresh[imported ? 0 : 1]);
        }
}

// An introducer's key revocation certificate (0x20) comes to rings that
// hold O (axiomatic), I, whom O certifies and trusts fully, and T, whom I
// certifies: alone, ahead of I's block, or after it in an armored block of
// its own; or to rings without I, alone or ahead of I's block. It comes
// by every road: imported with the rings as the target and the result
// added, decoded into the rings (QELOption_KeyDB), or opened as a
// database and added; to rings the service holds and to rings held here.
// Where the rings hold I it revokes I on every road, at once, committed
// and opened fresh, as gpg's import of the same bytes does (verdicts.txt,
// gpg 2.2); the run says so with no warning, and nothing that came is
// lost. Where they hold no I, it counts for nothing: a decode run warns
// of it and an import of it alone has nothing to return, and every road
// reads as the bytes opened and added. So too a key's revocation of its
// signing subkey (0x28), alone, to rings that hold the key: the subkey
// reads revoked, as gpg reads it (REVKEYSIG). And a designated revoker's
// revocation of K, alone, to rings that hold K and its revoker R: K reads
// revoked, as gpg reads it once it has R's revocation after K's key.
TEST_F(RPCAdded, ARevocationCertificateReachesItsKeyOnEveryRoad)
{
    const auto fixture = [](const std::string &name) {
        return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/" + name);
    };
    // gpg's answers once it imported the certificates: I revoked, and a
    // message by S1 a good signature by a revoked key.
    const Bytes verdicts = fixture("verdicts.txt");
    const std::string gpgSays(verdicts.begin(), verdicts.end());
    ASSERT_NE(gpgSays.find("\nlonerev after I r "), std::string::npos);
    ASSERT_NE(gpgSays.find("\nlonesubrev after S1 - - REVKEYSIG "), std::string::npos);
    ASSERT_NE(gpgSays.find("\ndesigrev after K r "), std::string::npos);
    const Bytes designatedRevocation = fixture("desigrev.step");
    const Bytes subkeyRevocation = fixture("lonesubrev.step");
    const Bytes held = fixture("lonerev.held"), revocation = fixture("lonerev.step");
    const Bytes introducer = blocksOf(held, {"i"}), withoutI = blocksOf(held, {"o", "t"});
    const auto join = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto armored = [](const Bytes &data) {
        const std::string text = qeltest::armorBlock("PUBLIC KEY BLOCK", data);
        return Bytes(text.begin(), text.end());
    };
    enum class Road { Import, Decode, Opened };
    const char *const roadNames[] = {"imported and added", "decoded into the rings", "opened and added"};
    struct Case {
        const char *name;
        Bytes held;
        Bytes armoredInput, binaryInput; // the armored one for an import or a run
        bool revokes;
        bool subkey = false; // A's revocation of S1, to the rings of lonesubrev
        const char *revoked = "i"; // the key it revokes
        const char *gpgReads = "o 3, i 1, t 1; i revoked";
    };
    const Case cases[] = {
        {"alone", held, revocation, revocation, true},
        {"ahead of its block", held, join(revocation, introducer), join(revocation, introducer), true},
        {"after its block, apart", held, join(armored(introducer), armored(revocation)), join(introducer, revocation),
         true},
        {"alone, I not held", withoutI, revocation, revocation, false},
        {"ahead of its block, I not held", withoutI, join(revocation, introducer), join(revocation, introducer),
         false},
        {"a subkey's, alone", fixture("lonesubrev.held"), subkeyRevocation, subkeyRevocation, true, true},
        {"a designated revoker's, alone", fixture("desigrev.held"), designatedRevocation, designatedRevocation, true,
         false, "k", "o 3, i -, t 1; k revoked"},
    };
    // A's subkeys, each revoked or not.
    const auto subkeys = [](QELKeyDB *db) {
        std::string out = "a:";
        QELKeyObject *a = named(db, "a");
        for (QELKeyObject *sub : a != nullptr ? keystest::liveChildren(a, QELObjectType_SubKey)
                                              : std::vector<QELKeyObject *>{}) {
            std::uint8_t revoked = 0;
            EXPECT_EQ(qelKeyObjGetBoolProperty(sub, QELProperty_IsRevoked, &revoked), QELError_NoErr);
            out += revoked != 0 ? " revoked" : " standing";
        }
        return out;
    };
    const auto validities = [](const char *name) {
        return [name](QELKeyDB *db) {
            std::string out = pgpValidities(db);
            QELKeyObject *key = named(db, name);
            std::uint8_t revoked = 0;
            if (key != nullptr) {
                EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_IsRevoked, &revoked), QELError_NoErr);
            }
            return out + (revoked != 0 ? std::string("; ") + name + " revoked" : "");
        };
    };
    struct Run {
        QELStatus status = QELError_NoErr;
        std::vector<QELStatus> warnings;
    };
    const auto onEvent = [](QELContext *, QELEvent *event, void *user) -> std::int32_t {
        if (event->kind == QELEvent_Warning)
            static_cast<Run *>(user)->warnings.push_back(event->data.error.status);
        return 0;
    };
    const auto bring = [&](Road road, bool service, QELKeyDB *d, const Case &c) {
        Run run;
        if (road == Road::Import) {
            run.status = importInto(d, c.armoredInput, kOpenPGP);
        } else if (road == Road::Decode) {
            run.status = qelDecode(context, qelOptionInputBuffer(context, c.armoredInput.data(), c.armoredInput.size()),
                                   qelOptionKeyDB(context, d), qelOptionEventHandler(context, onEvent, &run),
                                   qelOptionDiscardOutput(context, 1), qelOptionLastOption(context));
        } else {
            QELKeyDB *from = nullptr;
            run.status = service ? qelKeyDBOpenFromBuffer(context, c.binaryInput.data(), c.binaryInput.size(), &from)
                                 : qelKeyDBOpenFromBufferLocal(context, c.binaryInput.data(), c.binaryInput.size(),
                                                               &from);
            if (run.status == QELError_NoErr)
                run.status = qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), d, nullptr);
            if (from != nullptr) {
                EXPECT_EQ(service ? qelKeyDBRelease(from) : qelKeyDBReleaseLocal(from), QELError_NoErr);
            }
        }
        return run;
    };
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Read state = c.subkey ? Read(subkeys) : Read(validities(c.revoked));
        std::string reference; // the bytes opened and added, on rings held here
        for (const Road road : {Road::Opened, Road::Import, Road::Decode})
            for (const bool service : {true, false}) {
                SCOPED_TRACE(std::string(roadNames[int(road)]) + (service ? ", rings of the service" : ", rings held here"));
                const std::string rings = "lone" + std::to_string(++made);
                madeHere(rings, c.held, "o");
                QELKeyDB *d = service ? this->rings(rings) : ringsHere(rings);
                ASSERT_NE(d, nullptr);
                const std::string before = state(d); // what the client mirrors before the step
                const Run run = bring(road, service, d, c);
                const std::string atOnce = state(d);
                ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
                EXPECT_EQ(state(d), atOnce) << "after the commit";
                EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
                const std::string fresh = openedFresh(rings, state);
                EXPECT_EQ(atOnce, fresh) << "at once, against the rings opened fresh";
                const bool nothingToImport = road == Road::Import && !c.revokes && c.armoredInput == revocation;
                EXPECT_EQ(run.status, nothingToImport ? QELError_ItemNotFound : QELError_NoErr);
                if (road == Road::Decode) {
                    EXPECT_EQ(run.warnings, c.revokes ? std::vector<QELStatus>{}
                                                      : std::vector<QELStatus>{QELError_RevocationUnmatched});
                }
                if (c.revokes) {
                    EXPECT_EQ(fresh, c.subkey ? "a: revoked standing" : c.gpgReads) << "as gpg reads it";
                } else if (nothingToImport) {
                    EXPECT_EQ(fresh, before) << "nothing taken";
                }
                if (reference.empty())
                    reference = fresh;
                EXPECT_EQ(fresh, reference) << "against the bytes opened and added here";
            }
    }
}

// A service that cannot say which of its keys a revocation certificate was
// made over (its key lookups fail) fails the run that brought it: the
// certificate is not taken as made over no key held (no warning of one),
// and the rings stay as they were, at once and opened fresh.
TEST_F(RPCAdded, ARevocationCertificateWhoseKeyTheServiceCannotTellFailsTheRun)
{
    const Bytes held = keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/lonerev.held");
    const Bytes revocation =
        keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/lonerev.step");
    static constexpr QELStatus kUnanswered = QELError_ServiceReplyTruncated;
    static QELKeysServiceSeams failing;
    failing = qelKeysService();
    failing.keyDBFindKeyByID = [](QELKeyDB *, const QELKeyID *, bool, bool, QELKeyObject **out) -> QELStatus {
        *out = nullptr;
        return kUnanswered;
    };
    struct Warnings {
        std::vector<QELStatus> seen;
    };
    const auto onEvent = [](QELContext *, QELEvent *event, void *user) -> std::int32_t {
        if (event->kind == QELEvent_Warning)
            static_cast<Warnings *>(user)->seen.push_back(event->data.error.status);
        return 0;
    };
    for (const bool decoded : {false, true}) {
        SCOPED_TRACE(decoded ? "decoded into the rings" : "imported");
        const std::string name = decoded ? "unanswered-decoded" : "unanswered-imported";
        madeHere(name, held, "o");
        QELKeyDB *d = rings(name);
        ASSERT_NE(d, nullptr);
        const std::string before = pgpValidities(d);
        Warnings warnings;
        qelKeysServiceSeamsInstall(&failing);
        const QELStatus status =
            decoded ? qelDecode(context, qelOptionInputBuffer(context, revocation.data(), revocation.size()),
                                qelOptionKeyDB(context, d), qelOptionEventHandler(context, onEvent, &warnings),
                                qelOptionDiscardOutput(context, 1), qelOptionLastOption(context))
                    : importInto(d, revocation, kOpenPGP);
        qelKeyDispatchInstall();
        EXPECT_EQ(status, kUnanswered);
        EXPECT_EQ(warnings.seen, std::vector<QELStatus>{});
        EXPECT_EQ(pgpValidities(d), before) << "at once";
        EXPECT_EQ(qelKeyDBCommit(d), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
        EXPECT_EQ(openedFresh(name, pgpValidities), before) << "opened fresh";
        EXPECT_EQ(before, "o 3, i 3, t 1");
    }
}

// X.509: the rings hold a root with its key (axiomatic); a leaf it issued
// is added. Its certificate is valid and its key valid at once.
TEST_F(RPCAdded, AnX509CertificateAddedReadsItsValidityAtOnce)
{
    const Bytes root = x509gen::makeCert("Added Root", "Added Root", 61, 61, 1);
    const Bytes leaf = x509gen::makeCert("Leaf added under the root", "Added Root", 62, 61, 101, false);
    const Read read = [&](QELKeyDB *db) { return certificate(db, root) + "; " + certificate(db, leaf); };
    const auto given = [&](const std::string &name) { return x509Rings(name, {root}, root, 61); };
    addedReadsAsFresh("x509", given, leaf, kDER, {Road::Import, Road::AddFromBuffer}, read,
                      "checked valid, key validity 3; checked valid, key validity 3");
}

// X.509 the other way: rings held here (the root with its key, axiomatic)
// take a leaf from a database the service holds, as its objects' packets.
TEST_F(RPCAdded, AnX509CertificateOfTheServiceAddedHereReadsItsValidityAtOnce)
{
    const Bytes root = x509gen::makeCert("Root held here", "Root held here", 71, 71, 1);
    const Bytes leaf = x509gen::makeCert("Leaf the service holds", "Root held here", 72, 71, 101, false);
    const Read read = [&](QELKeyDB *db) { return certificate(db, root) + "; " + certificate(db, leaf); };
    QELKeyDB *d = ringsHere("x509-fromservice");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(importInto(d, root), QELError_NoErr);
    ASSERT_EQ(importInto(d, x509gen::pkcs8(71), kPKCS8), QELError_NoErr);
    QELKeyObject *sig = keystest::certificateSignature(d, root);
    ASSERT_NE(sig, nullptr);
    ASSERT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(sig), 1, qelOptionLastOption(context)), QELError_NoErr);
    QELKeyDB *from = second({leaf});
    ASSERT_NE(from, nullptr);
    EXPECT_TRUE(qelKeyDBIsRemote(from));
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), d, nullptr), QELError_NoErr);
    const std::string atOnce = read(d);
    EXPECT_EQ(qelKeyDBRelease(from), QELError_NoErr);
    ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
    EXPECT_EQ(read(d), atOnce) << "after the commit";
    EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
    const std::string opened = openedFresh("x509-fromservice", read);
    EXPECT_EQ(atOnce, opened) << "at once, against the rings opened fresh";
    EXPECT_EQ(opened, "checked valid, key validity 3; checked valid, key validity 3");
}

// Objects a database of the service holds, copied one at a time (each
// copy a step of its own) into rings the service holds, read as the same
// objects added there as a set, and as that set added to rings held here
// (and as the objects of a database of this process copied one at a time
// into rings held here): at once, committed and opened fresh. A single copy's end is a set's end:
// what a set add settles after its last copy (certificates judged by the
// keys and CRLs held, the CRL marks of what came, subkey revocations put
// where they were made) is settled after it. Rings held here take what
// the service imported (read against them) as a set: a CRL read against
// them is taken, not refused.
TEST_F(RPCAdded, ObjectsCopiedOneAtATimeReadAsASetAdded)
{
    const Bytes root = x509gen::makeCert("Copy Root", "Copy Root", 81, 81, 1);
    const Bytes ca = x509gen::makeCert("Copy CA", "Copy Root", 82, 81, 2);
    const Bytes leaf = x509gen::makeCert("Leaf through the copy CA", "Copy CA", 83, 82, 101, false);
    const Bytes held = x509gen::makeCert("Leaf of the copy root", "Copy Root", 84, 81, 102, false);
    const Bytes listing = x509gen::crlOfDay("Copy Root", 81, 0, {102});
    const Read x509Read = [&](QELKeyDB *db) {
        // One at a time, in this order (what reads one may check another).
        std::string out = certificate(db, ca);
        out += "; " + certificate(db, leaf);
        return out + "; " + certificate(db, held);
    };
    // A with its subkeys S1 and S2 (O axiomatic); what comes is A's block
    // holding S2 alone, with A's revocation of S1 after S2's binding: in
    // that block it stands under S2, and where S1 is held it revokes S1.
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/";
    const Bytes subHeld = keystest::readFile(dir + "lonesubrev.held");
    Bytes subStep;
    {
        int subkeys = 0;
        for (const auto &p : keystest::packetsOf(blocksOf(subHeld, {"a"}))) {
            const int tag = (p[0] & 0x40) != 0 ? p[0] & 0x3F : (p[0] >> 2) & 0x0F;
            subkeys += tag == 14;
            if (subkeys != 1) // S1 and its binding stay out
                subStep.insert(subStep.end(), p.begin(), p.end());
        }
        const Bytes revocation = keystest::readFile(dir + "lonesubrev.step");
        subStep.insert(subStep.end(), revocation.begin(), revocation.end());
    }
    const Read pgpRead = [](QELKeyDB *db) {
        std::string out;
        QELKeyObject *a = named(db, "a");
        if (a == nullptr)
            return std::string("no A");
        for (QELKeyObject *c = a->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_SubKey)
                continue;
            std::uint8_t revoked = 0;
            EXPECT_EQ(qelKeyObjGetBoolProperty(c, QELProperty_SubKeyIsRevoked, &revoked), QELError_NoErr);
            out += std::string(out.empty() ? "" : ", ") + "subkey " + (revoked != 0 ? "revoked" : "not revoked");
        }
        return out + "; A " + std::to_string(validity(a));
    };
    struct Case {
        const char *name;
        bool x509;
        std::vector<Bytes> held, added;
        const char *expect; // what the rings read opened fresh, in part
    };
    const Case cases[] = {
        {"leaf-before-ca", true, {root}, {leaf, ca}, "checked valid, key validity 3; checked valid"},
        {"ca-before-leaf", true, {root}, {ca, leaf}, "checked valid, key validity 3; checked valid"},
        {"crl-of-held", true, {root, held}, {root, listing}, "revoked"},
        {"subkey-revocation", false, {}, {subStep}, "subkey revoked"},
    };
    enum Road { Copied, SetAdded, Here, CopiedHere };
    const char *const roadNames[] = {"copied", "set added", "here", "copied here"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Read &read = c.x509 ? x509Read : pgpRead;
        std::string answers[4][3];
        for (const Road road : {Copied, SetAdded, Here, CopiedHere}) {
            const char *const suffixes[] = {"-copied", "-set", "-here", "-copiedhere"};
            const std::string name = std::string("copy-") + c.name + suffixes[road];
            SCOPED_TRACE(name);
            if (!c.x509)
                madeHere(name, subHeld, "o");
            QELKeyDB *d = road == Here || road == CopiedHere ? ringsHere(name) : rings(name);
            ASSERT_NE(d, nullptr);
            if (c.x509) {
                for (const Bytes &o : c.held)
                    ASSERT_EQ(importInto(d, o), QELError_NoErr);
                ASSERT_EQ(importInto(d, x509gen::pkcs8(81), kPKCS8), QELError_NoErr);
                QELKeyObject *sig = keystest::certificateSignature(d, root);
                ASSERT_NE(sig, nullptr);
                ASSERT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(sig), 1, qelOptionLastOption(context)), QELError_NoErr);
            }
            static_cast<void>(read(d)); // what the client mirrors before the step
            const std::int32_t format = c.x509 ? kDER : kOpenPGP;
            if (road == Here) {
                // Each object imported: a set added in process.
                for (const Bytes &o : c.added)
                    ASSERT_EQ(importInto(d, o, format), QELError_NoErr);
            } else {
                // From a database holding what comes (the service's, or of
                // this process for rings held here), whose keys go before
                // the rings take them (the copies may not reuse what was
                // made from them).
                QELKeyDB *from = nullptr;
                ASSERT_EQ(road == CopiedHere ? qelKeyDBNewInMemoryLocal(context, &from)
                                             : qelKeyDBNewInMemory(context, &from),
                          QELError_NoErr);
                for (const Bytes &o : c.added)
                    ASSERT_EQ(importInto(from, o, format), QELError_NoErr);
                ASSERT_EQ(road == SetAdded ? qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), d, nullptr)
                                           : copyEach(d, from->firstKey),
                          QELError_NoErr);
                EXPECT_EQ(road == CopiedHere ? qelKeyDBReleaseLocal(from) : qelKeyDBRelease(from), QELError_NoErr);
            }
            answers[road][0] = read(d);
            ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
            answers[road][1] = read(d);
            EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
            answers[road][2] = openedFresh(name, read);
        }
        const Road reference = Here;
        EXPECT_EQ(answers[reference][0], answers[reference][2]) << "at once, against the rings opened fresh";
        EXPECT_NE(answers[reference][2].find(c.expect), std::string::npos) << answers[reference][2];
        for (const Road road : {Copied, SetAdded, CopiedHere})
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(answers[road][i], answers[reference][i])
                    << roadNames[road] << ", " << (i == 0 ? "at once" : i == 1 ? "committed" : "opened fresh");
    }
}

// One object added (qelKeyDBAddObject) brings its enumerated set and
// nothing more: the object, what holds it and the key's subkeys, on every
// road, from a database of this process or of the service, to rings of
// the service or held here. The rings hold O (axiomatic) and I, whom O's
// trust signature makes a trusted introducer; the database added from
// holds T too, whom I certifies. T whole is valid at once; T's
// self-signature alone brings T without I's certification, and I's
// certification alone brings T's user ID with no self-signature (kept as
// it came, binding nothing): T is not valid, and the rings hold no more
// than the set. So too where I's certification of T is forged (its last
// octet turned): kept, it verifies nothing. Each road reads as the
// objects added in this process: at once, committed and opened fresh.
TEST_F(RPCAdded, AnObjectAddedBringsItsEnumeratedSetAlone)
{
    const Bytes held = tsigrev();
    Bytes forged;
    for (const auto &p : keystest::packetsOf(blocksOf(held, {"o", "i", "t"})))
        forged.insert(forged.end(), p.begin(), p.end());
    forged.back() ^= 0x01; // the last packet: I's certification of T
    // T's key, or a signature of its user ID by its class.
    const auto pick = [](QELKeyDB *db, int sigClass) -> QELKeyObject * {
        QELKeyObject *t = named(db, "t");
        if (t == nullptr || sigClass < 0)
            return t;
        for (QELKeyObject *u : keystest::liveChildren(t, QELObjectType_UserID))
            for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature))
                if (qelSigType(s) == sigClass)
                    return s;
        return nullptr;
    };
    // The validities, then what T's user ID holds: each signature's class
    // and what a check of it finds (whether one was made before is no
    // matter: a signature no answer needed may be checked on one road and
    // not yet on another).
    const Read read = [](QELKeyDB *db) {
        std::string out = pgpValidities(db);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr), QELError_NoErr);
        QELKeyObject *t = named(db, "t");
        for (QELKeyObject *u : t != nullptr ? keystest::liveChildren(t, QELObjectType_UserID)
                                            : std::vector<QELKeyObject *>{}) {
            out += "; T's user ID:";
            const char *between = " ";
            for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature)) {
                out += between + std::string(qelSigType(s) == 0x13 ? "self" : "by I") +
                       (!qelSigIsChecked(s) ? " unchecked" : qelSigIsValid(s) ? " valid" : " not valid");
                between = ", ";
            }
        }
        return out;
    };
    struct Case {
        const char *name;
        const Bytes &from;
        int sigClass; // -1: T's key
        const char *fresh;
    };
    const Case cases[] = {
        {"whole", held, -1, "o 3, i 3, t 3; T's user ID: self valid, by I valid"},
        {"self", held, 0x13, "o 3, i 3, t 1; T's user ID: self valid"},
        {"certified", held, 0x10, "o 3, i 3, t 1; T's user ID: by I valid"},
        {"forged-whole", forged, -1, "o 3, i 3, t 1; T's user ID: self valid, by I not valid"},
        {"forged", forged, 0x10, "o 3, i 3, t 1; T's user ID: by I not valid"},
    };
    // From a database of this process or the service's, to rings of the
    // service or held here; the first, all in this process, the reference.
    struct Road {
        const char *name;
        bool fromService, toService;
    };
    const Road roads[] = {{"here to here", false, false},
                          {"here to the service", false, true},
                          {"the service's to the service", true, true},
                          {"the service's to here", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answers[std::size(roads)][3];
        for (std::size_t r = 0; r < std::size(roads); ++r) {
            const Road &road = roads[r];
            SCOPED_TRACE(road.name);
            const std::string name = std::string("object-") + c.name + "-" + std::to_string(r);
            madeHere(name, blocksOf(held, {"o", "i"}), "o");
            QELKeyDB *d = road.toService ? rings(name) : ringsHere(name);
            ASSERT_NE(d, nullptr);
            static_cast<void>(read(d)); // what the client mirrors before the step
            QELKeyDB *from = nullptr;
            ASSERT_EQ(road.fromService ? qelKeyDBOpenFromBuffer(context, c.from.data(), c.from.size(), &from)
                                       : qelKeyDBOpenFromBufferLocal(context, c.from.data(), c.from.size(), &from),
                      QELError_NoErr);
            static_cast<void>(read(from)); // what its checks find goes with what is copied
            QELKeyObject *object = pick(from, c.sigClass);
            ASSERT_NE(object, nullptr);
            QELKeyObject *key = nullptr;
            EXPECT_EQ(qelKeyDBAddObject(object, d, &key), QELError_NoErr);
            EXPECT_EQ(key, named(d, "t"));
            EXPECT_EQ(road.fromService ? qelKeyDBRelease(from) : qelKeyDBReleaseLocal(from), QELError_NoErr);
            answers[r][0] = read(d);
            ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
            answers[r][1] = read(d);
            EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
            answers[r][2] = openedFresh(name, read);
        }
        EXPECT_EQ(answers[0][0], answers[0][2]) << "in this process: at once, against the rings opened fresh";
        EXPECT_EQ(answers[0][2], c.fresh);
        for (std::size_t r = 1; r < std::size(roads); ++r)
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(answers[r][i], answers[0][i])
                    << roads[r].name << ", " << (i == 0 ? "at once" : i == 1 ? "committed" : "opened fresh");
    }
}

using RPCRemoved = RPCAdded;

// OpenPGP: the rings hold O, axiomatic, I, whom O's trust signature makes a
// trusted introducer, and T, whom I certifies. Once I goes, T is valid no
// longer; so too where I is an introducer by its owner trust.
TEST_F(RPCRemoved, AnOpenPGPIntroducerRemovedLendsNothingAtOnce)
{
    const Bytes held = tsigrev();
    const auto given = [&](const std::string &name) {
        madeHere(name, blocksOf(held, {"o", "i", "t"}), "o");
        return rings(name);
    };
    removedReadsAsFresh("pgp-removed", given, [](QELKeyDB *db) { return named(db, "i"); }, pgpValidities,
                        "o 3, i -, t 1");
    // I an introducer by its owner trust (set through the service, the
    // first step, whose propagation over every key the removal's then
    // starts from): T's validity moves by the propagation from I alone.
    const Bytes basic = keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/certrev.held");
    const auto owned = [&](const std::string &name) {
        madeHere(name, basic, "o");
        QELKeyDB *db = rings(name);
        if (db != nullptr) {
            static_cast<void>(pgpValidities(db));
            EXPECT_EQ(qelKeySetOwnerTrust(named(db, "i"), 6), QELError_NoErr);
            EXPECT_EQ(pgpValidities(db), "o 3, i 3, t 3") << "I an introducer";
        }
        return db;
    };
    removedReadsAsFresh("pgp-removed-trusted", owned, [](QELKeyDB *db) { return named(db, "i"); }, pgpValidities,
                        "o 3, i -, t 1");
}

// X.509: the rings hold a root with its key (axiomatic), a CA it issued
// and the CA's leaf. Once the CA's key goes, the leaf's certificate stands
// by no key held.
TEST_F(RPCRemoved, AnX509CAsKeyRemovedVouchesForNothingAtOnce)
{
    const Bytes root = x509gen::makeCert("Removal Root", "Removal Root", 63, 63, 1);
    const Bytes ca = x509gen::makeCert("Removed CA", "Removal Root", 64, 63, 2);
    const Bytes leaf = x509gen::makeCert("Leaf of the removed CA", "Removed CA", 65, 64, 101, false);
    const Read read = [&](QELKeyDB *db) { return certificate(db, leaf); };
    const auto given = [&](const std::string &name) { return x509Rings(name, {root, ca, leaf}, root, 63); };
    const auto gone = [&](QELKeyDB *db) {
        QELKeyObject *sig = keystest::certificateSignature(db, ca);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    removedReadsAsFresh("x509-removed", given, gone, read, "unchecked not valid, key validity 1");
}

} // namespace
