// The roads certificates and CRLs take into a key database, and the
// questions asked of what it then holds, for the tests of X.509 in the key
// database: DER, PEM and PKCS #7 through the key import (into its target,
// then added), a decode run, a key block carrying a CRL, a second database
// beside the check; a certificate's checked, valid and revoked states; and
// the toolkit's four doors (the revocation check, the certificate check,
// the chain check over the store, the certificate-list check) over the same
// certificates and CRLs.
#pragma once

#include "../keys/keys_fixture.h"
#include "../pki/pki_libcrypto_callbacks.h"
#include "../pki/pki_test_util.h"
#include "roadsdiff_x509_gen.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelMemory.h"
#include "qelPKICRLInternal.h"
#include "qelPKIChainInternal.h"
#include "qelTestEnv.h"
#include "qelX509.h"
#include "qelX509FactsInternal.h"
#include "qelX509KeyPacketsInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace x509roads {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kDER = 10000, kPEM = 10006;

// A certificate's standing in a database: its signature's checked, valid
// and revoked states, and the validity its key reads.
struct States {
    bool held = false, checked = false, valid = false, revoked = false;
    std::int32_t validity = 0;
    bool operator==(const States &) const = default;
    std::string str() const
    {
        if (!held)
            return "not held";
        return std::string(checked ? "checked" : "unchecked") + (valid ? " valid" : " not valid") +
               (revoked ? " revoked" : "");
    }
    std::string full() const { return str() + (held ? ", key validity " + std::to_string(validity) : ""); }
};

inline States statesOf(QELKeyDB *db, const Bytes &cert, bool withValidity = false)
{
    QELKeyObject *sig = keystest::certificateSignature(db, cert);
    if (sig == nullptr)
        return {};
    States s{true, qelSigIsChecked(sig), qelSigIsValid(sig), qelSigIsRevokedByCRL(sig), 0};
    if (withValidity) {
        EXPECT_EQ(qelKeyObjGetNumberProperty(qelKeyObjTopKey(sig), QELProperty_Validity, &s.validity), 0);
    }
    return s;
}

// Every answer a user reads of what a database holds, each under what it
// is: a key under its fingerprint and creation time (validity, revoked,
// expired, CanEncrypt, CanSign, IsAxiomatic, its usages, whether it holds
// a secret and a valid CRL), a certificate under its octets (checked,
// valid, revoked), a CRL under its octets (checked, valid).
struct Answers {
    std::map<Bytes, std::string> keys, certs, crls;
    // The key (fingerprint and creation time) each certificate is held under.
    std::map<Bytes, Bytes> keyOf;
    // Each key's primary user ID, to name it.
    std::map<Bytes, std::string> keyNames;
    // Each key's public numbers (two keys of one key pair share them).
    std::map<Bytes, Bytes> numbers;
};

// What tells a key from every other: its fingerprint and its creation time.
// Two version 3 keys of one key pair made at two times share a fingerprint,
// which leaves the time out; both are answered.
inline Bytes keyNameOf(QELKeyObject *key)
{
    Bytes out(32);
    std::size_t n = 0;
    EXPECT_EQ(qelKeyObjGetDataProperty(key, QELProperty_Fingerprint, out.data(), out.size(), &n), 0);
    out.resize(std::min(n, out.size()));
    std::uint32_t created = 0;
    EXPECT_EQ(qelKeyObjGetTimeProperty(key, QELProperty_Creation, &created), 0);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(std::uint32_t(created) >> shift));
    return out;
}

inline std::string keyAnswers(QELKeyObject *key)
{
    std::string out;
    const auto flag = [&](const char *name, std::uint32_t property) {
        std::uint8_t v = 0;
        const QELStatus s = qelKeyObjGetBoolProperty(key, property, &v);
        out += std::string(name) + (s != 0 ? "?" + std::to_string(s) : std::to_string(int(v))) + " ";
    };
    std::int32_t validity = -99, flags = -99;
    EXPECT_EQ(qelKeyObjGetNumberProperty(key, QELProperty_Validity, &validity), 0);
    const QELStatus f = qelKeyObjGetNumberProperty(key, QELProperty_KeyFlags, &flags);
    out += "validity " + std::to_string(validity) + " ";
    flag("revoked ", QELProperty_IsRevoked);
    flag("expired ", QELProperty_IsExpired);
    flag("encrypt ", QELProperty_CanEncrypt);
    flag("sign ", QELProperty_CanSign);
    flag("axiomatic ", QELProperty_IsAxiomatic);
    flag("secret ", QELProperty_IsSecret);
    flag("encryption part ", QELProperty_HasEncryptionPart);
    flag("signing part ", QELProperty_HasSigningPart);
    flag("valid CRL ", QELProperty_HasValidCRL);
    out += "usages " + (f == 0 ? std::to_string(flags) : std::string("none"));
    return out;
}

inline Answers answersOf(QELKeyDB *db)
{
    Answers a;
    for (QELKeyObject *k : keystest::liveKeys(db)) {
        const Bytes print = keyNameOf(k);
        a.keys[print] = keyAnswers(k);
        Bytes numbers(4096);
        std::size_t got = 0;
        if (qelKeyObjGetDataProperty(k, QELProperty_KeyMaterial, numbers.data(), numbers.size(), &got) == 0) {
            numbers.resize(std::min(got, numbers.size()));
            a.numbers[print] = numbers;
        }
        char name[256] = {};
        std::size_t n = 0;
        if (qelKeyGetPrimaryUserIDName(k, name, sizeof name - 1, &n) == 0)
            a.keyNames[print] = std::string(name, std::min(n, sizeof name - 1));
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            std::size_t n = 0;
            if (qelKeyObjType(c) == QELObjectType_CRL) {
                // One CRL held as two objects (under two keys) that read
                // apart answers both ways, in one order.
                if (const std::uint8_t *d = qelKeyObjCRLDER(c, &n)) {
                    const std::string state = std::string(qelCRLIsChecked(c) ? "checked" : "unchecked") +
                                              (qelCRLIsValid(c) ? " valid" : " not valid");
                    std::string &answer = a.crls[Bytes(d, d + n)];
                    if (answer.empty() || answer == state)
                        answer = state;
                    else if (answer.find(state) == std::string::npos)
                        answer = answer < state ? answer + " and " + state : state + " and " + answer;
                }
                continue;
            }
            for (QELKeyObject *sig = c->firstChild; sig != nullptr; sig = sig->next) {
                const std::uint8_t *d = qelKeyObjIsLiveSignature(sig) ? qelKeyObjSigX509Data(sig, &n) : nullptr;
                if (d == nullptr)
                    continue;
                std::uint8_t checked = 0, valid = 0, revoked = 0;
                EXPECT_EQ(qelKeyObjGetBoolProperty(sig, QELProperty_SigIsChecked, &checked), 0);
                EXPECT_EQ(qelKeyObjGetBoolProperty(sig, QELProperty_SigIsValid, &valid), 0);
                EXPECT_EQ(qelKeyObjGetBoolProperty(sig, QELProperty_SigIsRevokedChecked, &revoked), 0);
                const Bytes der(d, d + n);
                a.certs[der] = std::string(checked ? "checked" : "unchecked") + (valid ? " valid" : " not valid") +
                               (revoked ? " revoked" : "");
                a.keyOf[der] = print;
            }
        }
    }
    return a;
}

inline std::int32_t collect(QELContext *, QELEvent *event, void *user)
{
    if (event->kind == QELEvent_Warning)
        static_cast<std::vector<QELStatus> *>(user)->push_back(event->data.error.status);
    return 0;
}

// What a toolkit door answered, by kind.
enum class Door { Good, Revoked, Unknown, Other };
inline const char *doorName(Door d)
{
    static const char *const names[] = {"good", "revoked", "unknown", "refused otherwise"};
    return names[static_cast<int>(d)];
}
inline Door fromToolkit(std::int32_t s)
{
    return s == 0                            ? Door::Good
           : s == QELPKIError_Revoked        ? Door::Revoked
           : s == QELPKIError_RevocationUnknown || s == QELPKIError_NoIssuerCRL ? Door::Unknown
                                                                                : Door::Other;
}
inline Door fromSDK(QELStatus s)
{
    return s == 0                                  ? Door::Good
           : s == QELError_CertificateRevoked      ? Door::Revoked
           : s == QELError_RevocationStatusUnknown ? Door::Unknown
                                                   : Door::Other;
}

// The four doors on one certificate.
struct Doors {
    std::int32_t revocation = 0, check = 0, chain = 0;
    QELStatus list = 0;
    std::string str() const
    {
        return "revocation check " + std::to_string(revocation) + ", certificate check " + std::to_string(check) +
               ", chain check " + std::to_string(chain) + ", list check " + std::to_string(list);
    }
};

inline Bytes certificateList(const std::vector<Bytes> &certs) { return pkitest::certificateList(certs); }

// Whether the certificate's own key verifies it.
inline bool selfSigned(const Bytes &cert)
{
    const unsigned char *p = cert.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    const bool self = x != nullptr && X509_verify(x, X509_get0_pubkey(x)) == 1;
    X509_free(x);
    return self;
}

class HeldTest : public keystest::ContextTest {
protected:
    void TearDown() override
    {
        for (QELKeyDB *db : dbs_)
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        keystest::ContextTest::TearDown();
    }

    QELKeyDB *newDB()
    {
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(ctx, &db), 0);
        if (db != nullptr)
            dbs_.push_back(db);
        return db;
    }
    void release(QELKeyDB *db)
    {
        dbs_.erase(std::remove(dbs_.begin(), dbs_.end(), db), dbs_.end());
        EXPECT_EQ(qelKeyDBRelease(db), 0);
    }

    // The key import of the input without a target: its database (kept
    // until the test ends), or null with *status.
    QELKeyDB *importAlone(const Bytes &input, std::int32_t format = kDER, QELStatus *status = nullptr)
    {
        QELKeyDB *db = nullptr;
        const QELStatus s = qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                          qelOptionInputFormat(ctx, format), qelOptionLastOption(ctx));
        if (status != nullptr)
            *status = s;
        if (db != nullptr)
            dbs_.push_back(db);
        return db;
    }
    // The key import of the input into its target, then added there.
    QELStatus importInto(QELKeyDB *target, const Bytes &input, std::int32_t format = kDER)
    {
        QELKeyDB *taken = nullptr;
        QELStatus s = qelImportKeys(ctx, &taken, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                    qelOptionInputFormat(ctx, format), qelOptionTargetKeyDB(ctx, target),
                                    qelOptionLastOption(ctx));
        if (s == 0)
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(taken), target, nullptr);
        if (taken != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(taken), 0);
        }
        return s;
    }
    // A decode run of the input with the database as its key step's
    // (X.509 input with a format; a key block without).
    QELStatus decodeInto(QELKeyDB *db, const Bytes &input, std::int32_t format = kDER,
                         std::vector<QELStatus> *warnings = nullptr)
    {
        std::vector<QELStatus> heard;
        return qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                         format != 0 ? qelOptionInputFormat(ctx, format) : qelOptionNull(ctx),
                         qelOptionKeyDB(ctx, db), qelOptionDiscardOutput(ctx, 1),
                         qelOptionEventHandler(ctx, collect, warnings != nullptr ? warnings : &heard),
                         qelOptionLastOption(ctx));
    }
    // A decode run of the input (X.509 DER, or a key block with format 0)
    // into the database that writes the file named; where `taken`, the file
    // is made just before the run's file step, which then fails
    // (QELError_ItemAlreadyExists) and takes the run back.
    QELStatus decodeToFile(QELKeyDB *db, const Bytes &input, const std::string &file, bool taken,
                           std::int32_t format = kDER)
    {
        QELFileSpec *spec = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), file.c_str(), &spec), 0);
        struct Taker {
            std::string file;
            bool taken;
        } taker{file, taken};
        const QELStatus s = qelDecode(
            ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
            format != 0 ? qelOptionInputFormat(ctx, format) : qelOptionNull(ctx), qelOptionKeyDB(ctx, db),
            qelOptionOutputFile(ctx, spec),
            qelOptionEventHandler(
                ctx,
                [](QELContext *, QELEvent *event, void *user) -> std::int32_t {
                    const auto *t = static_cast<Taker *>(user);
                    if (event->kind == QELEvent_Final && t->taken)
                        qeltest::writeFile(t->file, "taken\n");
                    return 0;
                },
                &taker),
            qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(spec), 0);
        return s;
    }
    QELStatus check(QELKeyDB *db, QELKeyDB *second = nullptr, bool recheck = false)
    {
        return qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), second, recheck ? 1 : 0, nullptr, nullptr);
    }

    // The key ring of a CRL carried under the key of a certificate: that
    // key's packet and user ID as a database makes them of the certificate,
    // then the CRL packet.
    Bytes keyBlock(const Bytes &cert, const x509gen::GenCRL &crl)
    {
        QELKeyDB *one = nullptr;
        EXPECT_EQ(qelX509ImportCertificate(cert.data(), cert.size(), ctx, nullptr, &one), 0);
        Bytes ring;
        if (one != nullptr) {
            for (QELKeyObject *k = one->firstKey; k != nullptr; k = k->next) {
                if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key)
                    continue;
                std::size_t n = 0;
                const std::uint8_t *p = qelKeyObjRawPacket(k, &n);
                ring.insert(ring.end(), p, p + n);
                for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
                    if (qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID) {
                        p = qelKeyObjRawPacket(u, &n);
                        ring.insert(ring.end(), p, p + n);
                        break;
                    }
                break;
            }
            EXPECT_EQ(qelKeyDBRelease(one), 0);
        }
        const Bytes packet = x509gen::crlPacket(crl);
        ring.insert(ring.end(), packet.begin(), packet.end());
        return ring;
    }

    // The toolkit's doors on the target over the certificates (the
    // self-signed ones are the roots) and CRLs, given in this order.
    Doors doors(const Bytes &target, const std::vector<Bytes> &certs, const std::vector<Bytes> &crls,
                const std::vector<Bytes> &roots)
    {
        Doors d;
        pkitest::Context pki;
        pki.get()->verify = pkicb::verify;
        // The store takes its self-signed certificates for trust anchors:
        // it holds only the roots given of those (another's self-signed
        // root of a held name is the list check's untrusted peer).
        for (const Bytes &c : certs)
            if (std::find(roots.begin(), roots.end(), c) != roots.end() || !selfSigned(c)) {
                EXPECT_EQ(qelPKICertificateImport(c.data(), c.size(), pki), 0);
            }
        for (const Bytes &c : crls)
            static_cast<void>(qelPKIImportCRL(c.data(), c.size(), pki, 0)); // a refusal keeps its claim
        QELPKICertificate *object = nullptr;
        EXPECT_EQ(qelPKICertificateDecode(&object, target.data(), target.size(), pki), 0);
        if (object != nullptr) {
            d.revocation = qelPKICheckRevocation(pki, object, 0);
            d.check = qelPKICertificateCheck(object, 0, pki);
            d.chain = qelPKICertificateVerifyChain(object, 0, pki);
            qelPKICertificateFree(object, pki);
        }
        std::vector<Bytes> peer = {target};
        for (const Bytes &c : certs)
            if (c != target && std::find(roots.begin(), roots.end(), c) == roots.end())
                peer.push_back(c);
        const Bytes peerList = certificateList(peer), trusted = certificateList(roots);
        const Bytes crlList = crls.empty() ? Bytes() : certificateList(crls);
        d.list = qelX509VerifyCertificateList(ctx, peerList.data(), peerList.size(), trusted.data(), trusted.size(),
                                              crlList.empty() ? nullptr : crlList.data(), crlList.size());
        return d;
    }

    std::vector<QELKeyDB *> dbs_;
};

} // namespace x509roads
