// The key rings the X.509 imports write, octet for octet, against the rings
// written for the same inputs before (data/x509ring): every packet's header
// and body for a certificate (key, user ID of one and of two length octets,
// signature), a PKCS #8 key (secret key) and a CRL (the issuer's key and
// user ID, then the CRL packet).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_test_util.h"
#include "qelKeyDBChange.h"
#include "qelTestHex.h"
#include "qelX509.h"
#include "qelX509KeyPacketsInternal.h"

#if QEL_HAVE_OPENSSL
#include <openssl/x509.h>

#include <ctime>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/x509ring/";

// Every live packet of the database in ring order: each key, then each of
// its children and theirs.
void appendPackets(QELKeyObject *o, Bytes &ring)
{
    for (; o != nullptr; o = o->next) {
        if (!qelKeyObjIsLive(o))
            continue;
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
        if (p != nullptr)
            ring.insert(ring.end(), p, p + n);
        appendPackets(o->firstChild, ring);
    }
}

Bytes ringOf(QELKeyDB *db)
{
    Bytes ring;
    appendPackets(db->firstKey, ring);
    return ring;
}

std::string ringHex(QELKeyDB *db) { return qeltest::toHex(ringOf(db)); }

// "name hex" lines.
std::map<std::string, std::string> expectedRings()
{
    std::map<std::string, std::string> rings;
    std::ifstream in(kDir + "rings.txt");
    std::string name, hex;
    while (in >> name >> hex)
        rings[name] = hex;
    return rings;
}

class X509Ring : public keystest::ContextTest {
protected:
    void expectRing(const std::string &name, QELKeyDB *db)
    {
        ASSERT_NE(db, nullptr) << name;
        EXPECT_EQ(name + " " + ringHex(db), name + " " + expected_[name]);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    }
    QELKeyDB *importCertificate(const std::string &file)
    {
        const Bytes der = pkitest::fileBytes(kDir + file);
        QELKeyDB *db = nullptr;
        EXPECT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &db), QELError_NoErr) << file;
        return db;
    }

    std::map<std::string, std::string> expected_ = expectedRings();
};

TEST_F(X509Ring, CertificateRings)
{
    for (const char *name : {"ca", "long"})
        expectRing(std::string("certificate-") + name, importCertificate(std::string(name) + ".der"));
}

TEST_F(X509Ring, SecretKeyAndCRLRings)
{
    QELKeyDB *ca = importCertificate("ca.der");
    ASSERT_NE(ca, nullptr);
    const Bytes p8 = pkitest::fileBytes(kDir + "ca.p8");
    QELKeyDB *secret = nullptr;
    ASSERT_EQ(qelX509ImportPrivateKeyInfo(p8.data(), p8.size(), ctx, ca, &secret), QELError_NoErr);
    expectRing("secret-key", secret);
    // A SET OF one CRL.
    const Bytes crl = pkitest::fileBytes(kDir + "crl.der");
    ASSERT_FALSE(crl.empty());
    Bytes set = {0x31, 0x82, std::uint8_t(crl.size() >> 8), std::uint8_t(crl.size())};
    set.insert(set.end(), crl.begin(), crl.end());
    QELKeyDB *crlDB = nullptr;
    std::uint32_t notTaken = 9;
    ASSERT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, ca, &crlDB, &notTaken), QELError_NoErr);
    EXPECT_EQ(notTaken, 0u);
    expectRing("crl", crlDB);
    EXPECT_EQ(qelKeyDBRelease(ca), QELError_NoErr);
}

#if QEL_HAVE_OPENSSL
// A CRL's times as the key database holds them (thisUpdate, nextUpdate),
// from the first CRL under the first key.
std::pair<std::uint32_t, std::uint32_t> crlTimes(QELKeyDB *db)
{
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
            if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL)
                return {qelKeyObjCRLInfo(c)->thisUpdate, qelKeyObjCRLInfo(c)->nextUpdate};
    ADD_FAILURE() << "no CRL";
    return {0, 0};
}

std::uint32_t secondsOf(const ASN1_TIME *t)
{
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return static_cast<std::uint32_t>(timegm(&tm));
}

// The import reads a CRL's times from the decode that takes it in, a copy
// into another database from the object copied, and a ring read from its
// octets by decoding the CRL again: all three hold OpenSSL's times.
TEST_F(X509Ring, CRLTimesAlikeOnEveryRoad)
{
    QELKeyDB *ca = importCertificate("ca.der");
    ASSERT_NE(ca, nullptr);
    const Bytes crl = pkitest::fileBytes(kDir + "crl.der");
    const unsigned char *p = crl.data();
    X509_CRL *peer = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(X509_CRL_get0_nextUpdate(peer), nullptr);
    const std::pair<std::uint32_t, std::uint32_t> expected{secondsOf(X509_CRL_get0_lastUpdate(peer)),
                                                           secondsOf(X509_CRL_get0_nextUpdate(peer))};
    X509_CRL_free(peer);
    Bytes set = {0x31, 0x82, std::uint8_t(crl.size() >> 8), std::uint8_t(crl.size())};
    set.insert(set.end(), crl.begin(), crl.end());
    QELKeyDB *imported = nullptr, *copied = nullptr, *read = nullptr;
    ASSERT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, ca, &imported, nullptr), QELError_NoErr);
    ASSERT_NE(imported, nullptr);
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &copied), QELError_NoErr);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(imported), copied, nullptr), QELError_NoErr);
    const Bytes ring = ringOf(imported);
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, ring.data(), ring.size(), &read), QELError_NoErr);
    EXPECT_EQ(crlTimes(imported), expected) << "import";
    EXPECT_EQ(crlTimes(copied), expected) << "copy";
    EXPECT_EQ(crlTimes(read), expected) << "ring read";
    for (QELKeyDB *db : {imported, copied, read, ca})
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}
#endif

} // namespace
