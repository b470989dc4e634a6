// Memory running out is a failed call, never a fact about signed data:
// the allocations of the context's memory manager and of C++ refused in
// turn (allocfaults_fixture.h: a sample in CI, every one with
// QEL_TEST_LONG) over a decode run into a database that brings a key's
// revocation certificate, a newer self-signature whose key expiry has
// passed or a certification's revocation, and then verifies a message
// whose signer's validity they change; one that brings a CA's certificate and CRL and
// then verifies a message its leaf signed; a PKCS #7 bundle of a root, a
// CA, a leaf and a CRL imported alone, as PEM, beside a target and by a
// decode run; a check of a database's signatures, certificates and CRLs;
// questions asked of it; and a propagation of its trust. A call that fails
// says QELError_OutOfMemory and leaves the database as it was, checks,
// marks and trust included; one that answers 0 did all it was asked, its
// database and its events those of the call that had all the memory it
// asked for.
#include "../keys/changeover_fixture.h"
#include "allocfaults_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelTrustProp.h"
#include "qelTrustPropInternal.h"

#include <functional>

namespace {

using namespace allocfaults;

Bytes dataFile(const std::string &name) { return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/" + name); }

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr int kDER = 10000, kPEM = 10006;

class RunFaults : public AllocFaultsTest {
protected:
    // A database to run on, made fresh for each run; the call on it, which
    // notes its events and may answer with a database of its own.
    using Make = std::function<QELKeyDB *()>;
    using Call = std::function<QELStatus(QELKeyDB *db, std::vector<std::string> &events, QELKeyDB **out)>;

    // What a database is judged by: its objects as held and its answers,
    // or (a propagation, which leaves trust it could not finish stale, to
    // be brought up to date before anything reads it) its answers alone.
    enum class Judged { AsHeld, ByAnswers };

    // The call with the n-th allocation of the memory refused (0: none). A
    // call that answers with a database of its own is judged by that one
    // (beside the one made, empty or untouched, when it fails). Questions
    // may check and propagate: what the database answers before the call
    // (`answers`) is asked of another made the same way, so that the call
    // meets the database as made.
    Outcome runOnce(Memory memory, long n, const Make &make, const Call &call, Judged judged,
                    const std::vector<std::string> &answers)
    {
        Outcome r;
        QELKeyDB *db = make();
        if (judged == Judged::AsHeld)
            r.before = stateOf(db);
        r.before.insert(r.before.end(), answers.begin(), answers.end());
        QELKeyDB *out = nullptr;
        const long start = asked(memory);
        refuse(memory, n);
        r.status = call(db, r.events, &out);
        r.refused = n != 0 && refused(memory);
        refuse(memory, 0);
        r.asked = asked(memory) - start;
        QELKeyDB *result = out != nullptr ? out : db;
        if (judged == Judged::AsHeld)
            r.after = stateOf(result);
        const std::vector<std::string> later = answersOf(own, result);
        r.after.insert(r.after.end(), later.begin(), later.end());
        if (out != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(out), QELError_NoErr);
        }
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        return r;
    }

    void sweepOn(const std::string &name, const Make &make, const Call &call, Judged judged = Judged::AsHeld,
                 long atLeastFailed = 1)
    {
        QELKeyDB *twin = make();
        const std::vector<std::string> answers = answersOf(own, twin);
        EXPECT_EQ(qelKeyDBRelease(twin), QELError_NoErr);
        sweep(name, [&](Memory memory, long n) { return runOnce(memory, n, make, call, judged, answers); },
              atLeastFailed);
    }

    // The events of a run as lines: each verdict, warning and error.
    static std::int32_t note(QELContext *, QELEvent *event, void *user)
    {
        auto *events = static_cast<std::vector<std::string> *>(user);
        if (event->kind == QELEvent_Signature) {
            const QELEventSignature &s = event->data.signature;
            events->push_back("signature key " + std::string(s.key != nullptr ? "1" : "0") + " checked " +
                              std::to_string(s.checked) + " verified " + std::to_string(s.verified) + " revoked " +
                              std::to_string(s.keyRevoked) + " expired " + std::to_string(s.keyExpired) +
                              " enough " + std::to_string(s.keyValidEnough) + " validity " +
                              std::to_string(s.validity) + " from input " + std::to_string(s.keyFromInput));
        } else if (event->kind == QELEvent_Warning || event->kind == QELEvent_Error) {
            events->push_back((event->kind == QELEvent_Warning ? "warning " : "error ") +
                              std::to_string(event->data.error.status));
        }
        return 0;
    }

    // A web of the validity fixtures (data/validity/make_validity.py),
    // unchecked: O the owner's key (axiomatic), the others named trusted
    // fully.
    QELKeyDB *webUnchecked(const Bytes &ring, std::initializer_list<const char *> trusted)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(own, ring.data(), ring.size(), &db), QELError_NoErr);
        const QELSettings *settings = qelContextGetSettings(own);
        qelKeyObjSetAxiomatic(keystest::keyWithUserID(db, "<o@example.org>"));
        for (const char *name : trusted)
            for (QELKeyObject *u : keystest::liveChildren(
                     keystest::keyWithUserID(db, "<" + std::string(name) + "@example.org>"), QELObjectType_UserID))
                qelKeyObjUserIDInfo(u)->ownerTrust = qelTrustLevelToValue(settings, 6);
        qelKeyDBMarkTrustStale(db);
        return db;
    }

    // Every signature checked and trust brought up to date.
    static QELKeyDB *settled(QELKeyDB *db)
    {
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(db), nullptr, 0, nullptr, nullptr), QELError_NoErr);
        for (QELKeyObject *k : keystest::liveKeys(db)) {
            std::int32_t validity = 0;
            EXPECT_EQ(qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity), QELError_NoErr);
        }
        return db;
    }

    // The certificates (and CRLs) of the DER elements imported into a new
    // database.
    QELKeyDB *certificates(std::initializer_list<Bytes> ders)
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(own, &db), QELError_NoErr);
        for (const Bytes &der : ders) {
            QELKeyDB *taken = nullptr;
            EXPECT_EQ(qelImportKeys(own, &taken, qelOptionInputBuffer(own, der.data(), der.size()),
                                    qelOptionInputFormat(own, kDER), qelOptionTargetKeyDB(own, db),
                                    qelOptionLastOption(own)),
                      QELError_NoErr);
            if (taken != nullptr) {
                EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(taken), db, nullptr), QELError_NoErr);
                EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
            }
        }
        return db;
    }

    // A decode run of the input into the database (as its target too with
    // `target`), its output discarded.
    Call decodeInto(Bytes input, int format, bool target)
    {
        return [this, input, format, target](QELKeyDB *db, std::vector<std::string> &events, QELKeyDB **) {
            return qelDecode(own, qelOptionInputBuffer(own, input.data(), input.size()),
                             format != 0 ? qelOptionInputFormat(own, format) : qelOptionNull(own),
                             qelOptionKeyDB(own, db), target ? qelOptionTargetKeyDB(own, db) : qelOptionNull(own),
                             qelOptionEventHandler(own, note, &events), qelOptionDiscardOutput(own, 1),
                             qelOptionLastOption(own));
        };
    }

    // An import of the input (beside the database as its target with
    // `target`), which answers with a database of its own.
    Call importBeside(Bytes input, int format, bool target)
    {
        return [this, input, format, target](QELKeyDB *db, std::vector<std::string> &, QELKeyDB **out) {
            return qelImportKeys(own, out, qelOptionInputBuffer(own, input.data(), input.size()),
                                 qelOptionInputFormat(own, format),
                                 target ? qelOptionTargetKeyDB(own, db) : qelOptionNull(own), qelOptionLastOption(own));
        };
    }
};

// The step and then a message T signed, in one input, into a web where O
// certifies I, whom it trusts fully, and I certifies T: I's revocation
// certificate alone (lonerev), I's block with a newer self-signature whose
// key expiry has passed (uidexp), with O's revocation of its certification
// of I (certrev). T's validity comes through I. And a CA's certificate and
// its CRL, then a message signed by its leaf, which the database holds.
TEST_F(RunFaults, ADecodeRunThatVerifiesAfterItsKeysIsWholeOrNothing)
{
    for (const char *name : {"lonerev", "uidexp", "certrev"})
        for (const bool target : {true, false}) {
            const std::string c = name, dir = "pipeline/data/validity/";
            sweepOn(c + " then a message" + (target ? ", the database its target too" : ""),
                    [&] { return settled(webUnchecked(dataFile(dir + c + ".held"), {"i"})); },
                    decodeInto(dataFile(dir + c + ".step") + dataFile(dir + c + ".T.msg"), 0, target));
        }
    const std::string cert = "pipeline/data/cert/";
    sweepOn("a CA, its CRL, then a message its leaf signed",
            [&] { return settled(certificates({dataFile(cert + "ee.der")})); },
            decodeInto(dataFile(cert + "degen.p7") + dataFile(cert + "signed.p7"), kDER, true));
}

// A root, a CA, a leaf and the CA's CRL revoking the leaf, in one PKCS #7:
// imported alone (DER and PEM), beside a database that holds the root, and
// decoded into that database.
TEST_F(RunFaults, APKCS7ImportIsWholeOrNothing)
{
    const Bytes bundle = dataFile("pipeline/data/allocfaults/bundle.p7");
    const Bytes pem = dataFile("pipeline/data/allocfaults/bundle.p7.pem");
    const Bytes root = dataFile("pki/data/chains/cases/revoked/2.der");
    const auto empty = [&] { return certificates({}); };
    const auto holdingTheRoot = [&] { return settled(certificates({root})); };
    sweepOn("PKCS #7 imported", empty, importBeside(bundle, kDER, false));
    sweepOn("PKCS #7 as PEM imported", empty, importBeside(pem, kPEM, false));
    sweepOn("PKCS #7 imported beside its root", holdingTheRoot, importBeside(bundle, kDER, true));
    sweepOn("PKCS #7 decoded", holdingTheRoot, decodeInto(bundle, kDER, true));
}

// A check of a database holding a web of trust, one of whose keys has a
// newer self-signature whose key expiry has passed, and a CA's changeover
// certificates and CRLs (the CA's old and new keys share its name: memory
// running out as the first is made ready to verify must fail the check,
// not leave the certificate to the other key, which refuses it): first of
// all its signatures, then again of every one. Questions asked of it just
// read (each key's validity, revoked and expired marks), which check the
// signatures they read as they go: one that fails leaves no state a later
// question reads otherwise (a good self-signature marked checked and not
// valid would leave its key unbound until a full recheck). And a
// propagation over a chain of introducers, which leaves trust it could not
// finish stale: what the database answers is as before.
TEST_F(RunFaults, ChecksQuestionsAndPropagationsAreWholeOrNothing)
{
    const std::string dir = "pipeline/data/validity/";
    const auto web = [&] {
        QELKeyDB *db = webUnchecked(dataFile(dir + "uidexp.held") + dataFile(dir + "uidexp.step"), {"i"});
        QELKeyDB *changeover = keystest::changeoverRing(own, true);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(changeover), db, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(changeover), QELError_NoErr);
        return db;
    };
    const auto check = [](std::uint8_t recheck) -> Call {
        return [recheck](QELKeyDB *db, std::vector<std::string> &, QELKeyDB **) {
            return qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, recheck, nullptr, nullptr);
        };
    };
    sweepOn("a first check", web, check(0));
    sweepOn("a check again", [&] { return settled(web()); }, check(1));
    sweepOn("questions", web,
            [](QELKeyDB *db, std::vector<std::string> &, QELKeyDB **) -> QELStatus {
                for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) { // a walk that asks no memory
                    if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key)
                        continue;
                    std::int32_t validity = 0;
                    std::uint8_t flag = 0;
                    for (QELStatus s : {qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity),
                                        qelKeyObjGetBoolProperty(k, QELProperty_IsRevoked, &flag),
                                        qelKeyObjGetBoolProperty(k, QELProperty_IsExpired, &flag)})
                        if (s != QELError_NoErr)
                            return s;
                }
                return QELError_NoErr;
            },
            Judged::ByAnswers);
    sweepOn("a propagation",
            [&] {
                QELKeyDB *db = settled(webUnchecked(dataFile(dir + "chain.held") + dataFile(dir + "chain.step"),
                                                    {"i1", "i2", "i3"}));
                qelKeyDBMarkTrustStale(db);
                return db;
            },
            [](QELKeyDB *db, std::vector<std::string> &, QELKeyDB **) {
                return qelKeySetPropagateTrust(qelKeyDBGetRootSet(db), nullptr);
            },
            // Of the context's memory it asks only a chunk of its pool, which
            // a smaller one replaces when refused.
            Judged::ByAnswers, 0);
}

} // namespace
