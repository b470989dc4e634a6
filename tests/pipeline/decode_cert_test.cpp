// The decode job on certificate input made by the OpenSSL command line
// (committed with tests/pipeline/data/cert/make_certs.sh): certificates,
// CRLs and PKCS #7 messages land in the target database, the CRL set (else
// the certificate set) is the output, a signed message reports its
// signature, and an envelope whose key is locked asks for the passphrase
// until it is given. Each run's events are checked in order.
#include "../keys/keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyEditInternal.h"
#include "qelKeyIter.h"
#include "qelKeySet.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelKeyMan.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include "qelTestEnv.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const auto *const gEnv = qeltest::addHomeEnvironment("qeldecodecert", qeltest::HomeEnvironment::SDK::Up);

Bytes fixture(const std::string &name)
{
    return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/cert/" + name);
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct Events {
    std::vector<std::int32_t> events;
    std::deque<std::string> passphrases; // answers to Passphrase events
    std::vector<std::uint32_t> lockedCounts;
    std::vector<std::string> signatures; // "none" for a signer not found
    std::vector<std::int32_t> warnings;
    std::int32_t failAt = -1;            // the kind of event the handler fails
    std::string takeAtFinal;             // a file the handler makes at Final, so that the file step fails
};

std::int32_t handler(QELContext *ctx, QELEvent *event, void *user)
{
    auto &run = *static_cast<Events *>(user);
    run.events.push_back(event->kind);
    if (event->kind == QELEvent_Final && !run.takeAtFinal.empty())
        qeltest::writeFile(run.takeAtFinal, "taken\n");
    if (event->kind == run.failAt)
        return QELError_UserAbort;
    if (event->kind == QELEvent_Passphrase) {
        std::uint32_t count = 0;
        if (event->data.passphrase.keys != nullptr && qelKeySetCount(event->data.passphrase.keys, &count) != 0)
            count = 0;
        run.lockedCounts.push_back(count);
        if (!run.passphrases.empty()) {
            event->reply->options = qelOptionPassphrase(ctx, run.passphrases.front().c_str());
            run.passphrases.pop_front();
        }
    } else if (event->kind == QELEvent_Warning) {
        run.warnings.push_back(event->data.error.status);
    } else if (event->kind == QELEvent_Signature) {
        const QELEventSignature &s = event->data.signature;
        run.signatures.push_back(s.key == nullptr ? "none"
                                                  : std::string(s.checked ? "checked" : "unchecked") +
                                                        (s.verified ? " good" : " bad"));
    }
    return 0;
}

class DecodeCertTest : public keystest::ContextTest {
protected:
    void SetUp() override
    {
        keystest::ContextTest::SetUp();
        ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
    }
    void TearDown() override
    {
        if (out_ != nullptr) {
            EXPECT_EQ(qelMemFree(out_), 0);
        }
        EXPECT_EQ(qelKeyDBRelease(target_), 0);
        keystest::ContextTest::TearDown();
    }
    std::uint32_t targetKeys()
    {
        std::uint32_t count = 0;
        EXPECT_EQ(qelKeyDBCountKeys(target_, &count), 0);
        return count;
    }
    QELStatus decode(const Bytes &input, std::int32_t format, Events &run, QELOptionList *more = nullptr,
                     QELOptionList *further = nullptr)
    {
        if (out_ != nullptr) {
            EXPECT_EQ(qelMemFree(out_), 0);
        }
        out_ = nullptr;
        size_ = 0;
        return qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionInputFormat(ctx, format),
                         qelOptionKeyDB(ctx, target_), qelOptionOutputAllocatedBuffer(ctx, &out_, 1 << 20, &size_),
                         qelOptionEventHandler(ctx, handler, &run), more != nullptr ? more : qelOptionNull(ctx),
                         further != nullptr ? further : qelOptionNull(ctx), qelOptionLastOption(ctx));
    }
    Bytes output() const { return out_ != nullptr ? Bytes(static_cast<std::uint8_t *>(out_), static_cast<std::uint8_t *>(out_) + size_) : Bytes(); }

    QELKeyDB *target_ = nullptr;
    void *out_ = nullptr;
    std::uint64_t size_ = 0;
};

const std::vector<std::int32_t> kPlain{QELEvent_Initial, QELEvent_BeginSection, QELEvent_Analyze,
                                       QELEvent_EndSection, QELEvent_Final};

TEST_F(DecodeCertTest, CertificatesAndCRLsLandInTheTargetDatabase)
{
    const Bytes ca = fixture("ca.der"), ee = fixture("ee.der"), crl = fixture("crl.der");
    struct Case {
        const char *name;
        Bytes input;
        std::int32_t format;
        std::uint32_t keys;
        std::vector<Bytes> written; // in the output
    };
    Bytes both = ca;
    both.insert(both.end(), ee.begin(), ee.end());
    const Case cases[] = {
        {"one certificate", ee, 10000, 1, {ee}},
        {"two certificates one after the other", both, 10000, 2, {ca, ee}},
        {"degenerate PKCS #7 with a CRL", fixture("degen.p7"), 10000, 2, {crl}},
        {"PEM PKCS #7", fixture("ca.p7.pem"), 10006, 1, {ca}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qelKeyDBRelease(target_), 0);
        ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
        Events run;
        ASSERT_EQ(decode(c.input, c.format, run), 0);
        EXPECT_EQ(targetKeys(), c.keys);
        for (const Bytes &der : c.written)
            EXPECT_TRUE(contains(output(), der));
        EXPECT_EQ(run.events, kPlain);
    }
    // The degenerate message's CRL went in beside the certificates, and the
    // certificates of the output are not mistaken for it.
    EXPECT_FALSE(contains(output(), ee));
}

// A run that fails, at any event, adds none of the certificates and CRLs it
// read, not even those of the elements before the failure. A run that
// succeeds takes a CRL whose issuer came in an earlier element.
TEST_F(DecodeCertTest, AFailedRunAddsNoCertificateOrCRL)
{
    const Bytes ca = fixture("ca.der"), crl = fixture("crl.der");
    Bytes input = ca;
    const Bytes crlAlone = fixture("crl.p7");
    input.insert(input.end(), crlAlone.begin(), crlAlone.end());
    const auto crlsInTarget = [&] {
        std::size_t crls = 0;
        for (QELKeyObject *k = target_->firstKey; k != nullptr; k = k->next)
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
                crls += qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL;
        return crls;
    };
    for (const std::int32_t failAt : kPlain) {
        SCOPED_TRACE(failAt);
        EXPECT_EQ(qelKeyDBRelease(target_), 0);
        ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
        Events run;
        run.failAt = failAt;
        EXPECT_EQ(decode(input, 10000, run), QELError_UserAbort);
        EXPECT_EQ(targetKeys(), 0u);
    }
    EXPECT_EQ(qelKeyDBRelease(target_), 0);
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
    Events run;
    ASSERT_EQ(decode(input, 10000, run), 0);
    EXPECT_EQ(targetKeys(), 1u);
    EXPECT_EQ(crlsInTarget(), 1u);
    EXPECT_TRUE(contains(output(), ca));
    EXPECT_TRUE(contains(output(), crl));
}

// What the checks and trust of a database say of every live object: a
// signature's or CRL's state (the revoked mark with it), a key's trust
// byte and validity, a user ID's trust and validity, another's trust.
std::vector<std::string> everyState(QELKeyDB *db)
{
    std::vector<std::string> all;
    const auto walk = [&](auto &&self, QELKeyObject *first, int depth) -> void {
        for (QELKeyObject *o = first; o != nullptr; o = o->next) {
            if (!qelKeyObjIsLive(o))
                continue;
            std::string line = std::to_string(depth) + " type " + std::to_string(qelKeyObjType(o)) + ":";
            switch (qelKeyObjType(o)) {
            case QELObjectType_Key:
            case QELObjectType_SubKey: {
                const QELKeyInfo *k = qelKeyObjKeyInfo(o);
                line += " trust " + std::to_string(k->trust) + " validity " + std::to_string(k->validitySeconds);
                break;
            }
            case QELObjectType_UserID: {
                const QELUserIDInfo *u = qelKeyObjUserIDInfo(o);
                line += " validity " + std::to_string(u->validity) + " name " + std::to_string(u->nameTrust) +
                        " owner " + std::to_string(u->ownerTrust);
                break;
            }
            case QELObjectType_Signature: line += " state " + std::to_string(qelKeyObjSigInfo(o)->state); break;
            case QELObjectType_CRL: line += " crl " + std::to_string(qelKeyObjCRLInfo(o)->state); break;
            default: break;
            }
            all.push_back(line);
            self(self, o->firstChild, depth + 1);
        }
    };
    walk(walk, db->firstKey, 0);
    return all;
}

// A run whose key step went through but whose file step fails (the output
// file's name was taken meanwhile) takes the key step back whole: the CRL
// it brought is gone, and every mark its check set or lifted, every state,
// trust and validity it changed, is as it was, also a CRL object it
// brought back to life. The same runs that succeed do change the marks.
// The CRLs of one CA: c0 lists the leaf, c1, newer, drops it.
TEST_F(DecodeCertTest, ARunFailingAtItsFileStepTakesBackEveryMarkItsCRLsChanged)
{
    const std::string row = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/crl_two_of_one_key/";
    const Bytes leaf = keystest::readFile(row + "target.der");
    for (const char *cert : {"t0.der", "u0.der", "target.der"}) {
        Events run;
        ASSERT_EQ(decode(keystest::readFile(row + cert), 10000, run), 0);
    }
    const auto leafMarked = [&] {
        QELKeyObject *sig = keystest::certificateSignature(target_, leaf);
        EXPECT_NE(sig, nullptr) << "no leaf";
        return sig != nullptr && qelSigIsRevokedByCRL(sig);
    };
    qeltest::TempDir temp("qeldecodecert");
    int runs = 0;
    const auto runWithFile = [&](const char *crl, bool fail) {
        const Bytes input = keystest::readFile(row + crl);
        const std::string out = temp / ("out" + std::to_string(++runs));
        QELFileSpec *spec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), out.c_str(), &spec), 0);
        Events run;
        if (fail)
            run.takeAtFinal = out;
        const QELStatus s = qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                      qelOptionInputFormat(ctx, 10000), qelOptionKeyDB(ctx, target_),
                                      qelOptionOutputFile(ctx, spec), qelOptionEventHandler(ctx, handler, &run),
                                      qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(spec), 0);
        return s;
    };
    EXPECT_FALSE(leafMarked());
    for (const auto &[crl, markedAfter] : {std::pair{"c0.der", true}, std::pair{"c1.der", false}}) {
        SCOPED_TRACE(crl);
        const std::vector<std::string> before = everyState(target_);
        EXPECT_EQ(runWithFile(crl, true), QELError_ItemAlreadyExists);
        EXPECT_EQ(everyState(target_), before);
        EXPECT_EQ(leafMarked(), !markedAfter);
        ASSERT_EQ(runWithFile(crl, false), 0);
        EXPECT_EQ(leafMarked(), markedAfter);
        EXPECT_NE(everyState(target_), before);
    }
    // c1 removed, the leaf is marked by c0 again; a run bringing c1 back
    // revives its object, and failing at its file step takes that back too.
    const Bytes c1 = keystest::readFile(row + "c1.der");
    QELKeyObject *held = nullptr;
    for (QELKeyObject *k = target_->firstKey; k != nullptr && held == nullptr; k = k->next)
        for (QELKeyObject *o = k->firstChild; o != nullptr && held == nullptr; o = o->next) {
            const auto body = qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_CRL ? qelKeyObjPacketBody(o)
                                                                                         : std::span<const std::uint8_t>();
            if (contains(Bytes(body.begin(), body.end()), c1))
                held = o;
        }
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(qelKeyObjRemove(held), 0);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(target_), nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(leafMarked());
    const std::vector<std::string> before = everyState(target_);
    EXPECT_EQ(runWithFile("c1.der", true), QELError_ItemAlreadyExists);
    EXPECT_EQ(everyState(target_), before);
    EXPECT_FALSE(qelKeyObjIsLive(held));
    EXPECT_TRUE(leafMarked());
    ASSERT_EQ(runWithFile("c1.der", false), 0);
    EXPECT_TRUE(qelKeyObjIsLive(held));
    EXPECT_FALSE(leafMarked());
}

// A CRL whose signature algorithm (RSA-PSS) is not verified here keeps none
// of the certificates beside it out: the CA arrives, the handler is warned,
// and the CRL is passed over.
TEST_F(DecodeCertTest, ACRLOfAnUnverifiedAlgorithmIsPassedOverWithAWarning)
{
    const std::string row = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/crl_rsa_pss/";
    Bytes input = keystest::readFile(row + "u0.der");
    const Bytes crl = keystest::readFile(row + "c0.der");
    input.insert(input.end(), crl.begin(), crl.end());
    Events run;
    ASSERT_EQ(decode(input, 10000, run), 0);
    EXPECT_EQ(targetKeys(), 1u);
    EXPECT_EQ(run.warnings, std::vector<std::int32_t>{QELError_UnsupportedAlgorithm});
    for (QELKeyObject *k = target_->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
            EXPECT_FALSE(qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL);
}

TEST_F(DecodeCertTest, SignedMessageReportsItsSignature)
{
    Events run;
    ASSERT_EQ(decode(fixture("signed.p7"), 10000, run), 0);
    EXPECT_EQ(targetKeys(), 1u);
    EXPECT_TRUE(contains(output(), fixture("ee.der")));
    const std::vector<std::int32_t> expected{QELEvent_Initial, QELEvent_BeginSection, QELEvent_Analyze,
                                             QELEvent_Signature, QELEvent_EndSection, QELEvent_Final};
    EXPECT_EQ(run.events, expected);
    // Its signer is in no database the run searches.
    EXPECT_EQ(run.signatures, std::vector<std::string>{"none"});

    // With the signer's certificate in the search database the signature
    // is checked: good as OpenSSL made it, bad once its content changed.
    Events setup;
    ASSERT_EQ(decode(fixture("ee.der"), 10000, setup), 0);
    QELKeyDB *search = target_;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
    Bytes altered = fixture("signed.p7");
    const std::string text = "certificate test message";
    const auto at = std::search(altered.begin(), altered.end(), text.begin(), text.end());
    ASSERT_NE(at, altered.end());
    *at ^= 0x20;
    struct Case {
        const char *name;
        Bytes input;
        const char *verdict;
    };
    const Case cases[] = {{"as made", fixture("signed.p7"), "checked good"}, {"altered", altered, "checked bad"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Events checked;
        ASSERT_EQ(decode(c.input, 10000, checked, qelOptionTargetKeyDB(ctx, search)), 0);
        EXPECT_EQ(checked.events, expected);
        EXPECT_EQ(checked.signatures, std::vector<std::string>{c.verdict});
    }
    EXPECT_EQ(qelKeyDBRelease(search), 0);
}

TEST_F(DecodeCertTest, LockedEnvelopeKeyAsksForThePassphrase)
{
    // The end entity's key, from its PKCS #8 form, beside its certificate,
    // protected by a passphrase.
    QELKeyDB *certs = nullptr;
    Events setup;
    ASSERT_EQ(decode(fixture("ee.der"), 10000, setup), 0);
    certs = target_;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
    const Bytes p8 = fixture("ee.p8");
    QELKeyDB *keys = nullptr;
    ASSERT_EQ(qelImportKeys(ctx, &keys, qelOptionInputBuffer(ctx, p8.data(), p8.size()), qelOptionInputFormat(ctx, 10012),
                            qelOptionTargetKeyDB(ctx, certs), qelOptionLastOption(ctx)),
              0);
    QELKeyIter *iter = nullptr;
    QELKeyObject *key = nullptr;
    ASSERT_EQ(qelKeyIterNewOnDB(keys, &iter), 0);
    ASSERT_EQ(qelKeyIterNext(iter, 1, &key), 0);
    EXPECT_EQ(qelKeyIterFree(iter), 0);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(qelKeyChangePassphraseLocal(keys, key, key, nullptr, 0, "right", 5, 0, 0, 0), 0);

    const Bytes env = fixture("env.p7");
    // Asked twice: a wrong answer, then the right one.
    Events run;
    run.passphrases = {"wrong", "right"};
    ASSERT_EQ(decode(env, 10000, run, qelOptionTargetKeyDB(ctx, keys)), 0);
    const std::vector<std::int32_t> expected{QELEvent_Initial,    QELEvent_BeginSection, QELEvent_Analyze,
                                             QELEvent_Passphrase, QELEvent_Passphrase,   QELEvent_EndSection,
                                             QELEvent_Final};
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(run.lockedCounts, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(targetKeys(), 2u);
    EXPECT_TRUE(contains(output(), fixture("crl.der")));

    // The passphrase of the call opens it at once.
    Events given;
    EXPECT_EQ(qelKeyDBRelease(target_), 0);
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &target_), 0);
    ASSERT_EQ(decode(env, 10000, given, qelOptionTargetKeyDB(ctx, keys), qelOptionPassphrase(ctx, "right")), 0);
    EXPECT_EQ(std::count(given.events.begin(), given.events.end(), QELEvent_Passphrase), 0);
    EXPECT_EQ(targetKeys(), 2u);

    // A handler that answers without one ends the asking with the refusal.
    Events silent;
    EXPECT_EQ(decode(env, 10000, silent, qelOptionTargetKeyDB(ctx, keys)), QELError_BadPassphrase);
    const std::vector<std::int32_t> refused{QELEvent_Initial, QELEvent_BeginSection, QELEvent_Analyze,
                                            QELEvent_Passphrase, QELEvent_Error, QELEvent_Final};
    EXPECT_EQ(silent.events, refused);

    EXPECT_EQ(qelKeyDBRelease(keys), 0);
    EXPECT_EQ(qelKeyDBRelease(certs), 0);
}

} // namespace
