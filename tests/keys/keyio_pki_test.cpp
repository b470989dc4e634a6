// The X.509 forms of key import and export, each round-tripped through
// qelExportKeys / qelImportKeys and read by OpenSSL: a key's certificate as
// DER and PEM, certificates and CRLs bare, as PEM and inside PKCS #7, and
// PKCS #12 files both ways.
#include "keyio_fixture.h"

#include "../pki/pki_peer_fixture.h"
#include "qelCertAttributeInternal.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelKeyOpsInternal.h"
#include "qelMemory.h"
#include "qelPkAlg.h"
#include "qelRandomPoolInternal.h"
#include "qelTestHooks.h"

#include <cstring>

namespace {

using namespace keystest;
using namespace keyiotest;

constexpr std::int32_t kCertificate = 10000, kPEM = 10006, kPKCS12 = 10013;

class KeyIOPKI : public pkitest::PeerKeyDBTest {
protected:
    void SetUp() override
    {
        // When goOn reports false after the base SetUp, no key or certificate is built and the
        // test body meets null members.
        PeerKeyDBTest::SetUp();
        if (!goOn())
            return;
        key = keyWithUserID(db, "revoker@example.org");
        ASSERT_NE(key, nullptr);
        // The common name is a byte array with no terminator; its length comes from sizeof, and
        // RequestsForACertificationAuthority later looks for this same name in the GetCRL request.
        static constexpr std::uint8_t kCN[] = {'K', 'e', 'y', ' ', 'I', 'O'};
        const QELCertAttribute cn{QELCertAttr_CommonName, sizeof kCN, kCN, 0};
        // sig receives the certificate object, made under an empty passphrase; its DER is read
        // next, and later tests sign CRLs and issue certificates with it.
        ASSERT_EQ(qelCreateSelfSignedX509Certificate(key, &sig, qelOptionKind69(ctx, &cn, 1),
                                                     qelOptionPassphrase(ctx, ""), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        std::size_t n = 0;
        // The bytes are copied into cert right away, so every later comparison works on the
        // fixture's own copy rather than on the object's storage.
        const std::uint8_t *p = qelKeyObjSigX509Data(sig, &n);
        ASSERT_NE(p, nullptr);
        cert.assign(p, p + n);
        dir.write("cert.der", cert);
        // OpenSSL's PEM rendering of the DER becomes the reference that the armored export must
        // match byte for byte.
        ASSERT_EQ(dir.sh("openssl x509 -inform DER -in cert.der -out cert.pem"), 0);
    }
    // Our PKCS #12 file of the key and its certificate, under "p12 pass".
    Bytes ourPKCS12()
    {
        // The private-key export and the passphrase travel as one extra option list, so
        // exportKey's fixed options plus these produce the PKCS #12 file that PKCS12BothWays and
        // the set-up test open.
        return exportKey(qelOptionListBuild(ctx, false, qelOptionExportPrivateKeys(ctx, 1),
                                            qelOptionPassphrase(ctx, "p12 pass"), qelOptionLastOption(ctx)));
    }
    void TearDown() override
    {
        // Each database recorded by import, or pushed by a test, is released here, so a test that
        // stops on a failed ASSERT still lets go of what it opened; this happens before the base
        // TearDown runs.
        for (QELKeyDB *d : dbs_)
            EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
        PeerKeyDBTest::TearDown();
    }
    // The export of the key in format 10000 into a new buffer.
    Bytes exportKey(QELOptionList *extra, QELStatus expect = QELError_NoErr, std::int32_t format = kCertificate)
    {
        // When the export fails, out stays null and size zero, so the vector built below is empty
        // and the free is skipped.
        void *out = nullptr;
        std::uint64_t size = 0;
        // The format code goes through qelOptionInt66. With qelOptionNull as extra and the default
        // format, the result must equal cert, as the first test checks.
        EXPECT_EQ(qelExportKeys(ctx, qelOptionKeyObject71(ctx, key), qelOptionInt66(ctx, format),
                                qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 20, &size), extra,
                                qelOptionLastOption(ctx)),
                  expect);
        Bytes b(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
        if (out != nullptr) {
            // The allocated buffer is freed once its bytes are copied into b.
            EXPECT_EQ(qelMemFree(out), 0);
        }
        return b;
    }
    QELKeyDB *import(const Bytes &in, std::int32_t format, QELOptionList *extra, QELStatus *status = nullptr)
    {
        QELKeyDB *out = nullptr;
        // The format code picks how the input is read; extra carries a passphrase or a target
        // database for the import.
        const QELStatus s = qelImportKeys(ctx, &out, qelOptionInputBuffer(ctx, in.data(), in.size()),
                                          qelOptionInputFormat(ctx, format), extra, qelOptionLastOption(ctx));
        // With a status pointer the caller judges the failure itself; without one, any status
        // other than NoErr fails the test.
        if (status != nullptr) {
            *status = s;
        } else {
            EXPECT_EQ(s, QELError_NoErr);
        }
        // Only non-null results are recorded, so each database returned here is released once in
        // TearDown.
        if (out != nullptr)
            dbs_.push_back(out);
        return out;
    }
    // The certificates the database carries, as received.
    static std::vector<Bytes> certificates(QELKeyDB *where) { return pkitest::x509Certificates(where); }
    // The public numbers of the database's first key, as OpenSSL prints
    // the modulus.
    std::string modulusOf(const std::string &pemKeyFile)
    {
        // The printed modulus of the extracted key is compared with openssl x509 -modulus of
        // cert.pem, showing both belong to one key.
        return pkitest::run("openssl rsa -in " + (dir / pemKeyFile) + " -noout -modulus 2>/dev/null");
    }
    QELKeyObject *key = nullptr;
    QELKeyObject *sig = nullptr;
    // DER of the self-signed certificate from SetUp, the reference for every export and import
    // check.
    Bytes cert;
    pkitest::Workdir dir;
    // Databases released in TearDown; tests add ones they create themselves, such as the empty
    // in-memory one.
    std::vector<QELKeyDB *> dbs_;
};

TEST_F(KeyIOPKI, CertificateExportsAsDERAndPEMAndImportsBack)
{
    // qelOptionNull adds nothing, so the export falls to the default format and yields the
    // certificate's DER.
    EXPECT_EQ(exportKey(qelOptionNull(ctx)), cert);
    const Bytes pem = exportKey(qelOptionArmorOutput(ctx, 1));
    EXPECT_EQ(text(pem), qeltest::readFile(dir / "cert.pem")) << "what openssl x509 writes";

    // DER under kCertificate and PEM under kPEM must each give one key carrying exactly the
    // certificate.
    for (auto [input, format] : {std::pair{cert, kCertificate}, std::pair{pem, kPEM}}) {
        QELKeyDB *back = import(input, format, qelOptionNull(ctx));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(liveKeys(back).size(), 1u);
        EXPECT_EQ(certificates(back), std::vector<Bytes>{cert});
    }
    // Not a certificate at all.
    const Bytes junk{0x30, 0x03, 0x02, 0x01, 0x05};
    QELStatus s = 0;
    EXPECT_EQ(import(junk, kCertificate, qelOptionNull(ctx), &s), nullptr);
    EXPECT_NE(s, QELError_NoErr);
}

TEST_F(KeyIOPKI, PKCS7CertificatesImport)
{
    // crl2pkcs7 with -nocrl wraps only cert.pem, once as DER and once as PEM; both wrappings must
    // give back exactly cert.
    ASSERT_EQ(dir.sh("openssl crl2pkcs7 -nocrl -certfile cert.pem -outform DER -out c.p7b && "
                     "openssl crl2pkcs7 -nocrl -certfile cert.pem -out c.p7.pem"),
              0);
    for (auto [name, format] : {std::pair{"c.p7b", kCertificate}, std::pair{"c.p7.pem", kPEM}}) {
        QELKeyDB *back = import(dir.read(name), format, qelOptionNull(ctx));
        ASSERT_NE(back, nullptr) << name;
        EXPECT_EQ(certificates(back), std::vector<Bytes>{cert}) << name;
    }
}

TEST_F(KeyIOPKI, CRLImportsIntoTheIssuersDatabase)
{
    // sig signs a CRL over db's root set; the CRL is stored in db as a key object, which the loop
    // below finds.
    ASSERT_EQ(qelCreateX509CRL(sig, qelKeyDBGetRootSet(db), qelOptionPassphrase(ctx, ""), qelOptionLastOption(ctx)),
              QELError_NoErr);
    Bytes crl;
    // For each child c of a key, o visits c, then steps through the ternary into c's first child
    // and along its siblings; children c1 (with g1, g2) and c2 are visited as c1, g1, g2, c2. The
    // walk stops at the first live CRL object.
    for (QELKeyObject *k : liveKeys(db))
        for (QELKeyObject *c = k->firstChild; c && crl.empty(); c = c->next)
            for (QELKeyObject *o = c; o && crl.empty(); o = o == c ? c->firstChild : o->next)
                if (qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_CRL) {
                    const auto body = qelKeyObjPacketBody(o);
                    // The first two bytes of the packet body are dropped; what remains is what
                    // openssl crl then reads as DER.
                    crl.assign(body.begin() + 2, body.end());
                }
    ASSERT_FALSE(crl.empty());
    dir.write("crl.der", crl);
    // With -CAfile cert.pem, OpenSSL checks the CRL's signature against our certificate.
    ASSERT_EQ(dir.sh("openssl crl -inform DER -in crl.der -CAfile cert.pem -noout"), 0) << "OpenSSL checks it";
    QELKeyDB *certs = import(cert, kCertificate, qelOptionNull(ctx));
    ASSERT_NE(certs, nullptr);
    // The CRL goes into certs, which already holds the issuer's certificate, through
    // qelOptionTargetKeyDB.
    QELKeyDB *back = import(crl, kCertificate, qelOptionTargetKeyDB(ctx, certs));
    ASSERT_NE(back, nullptr);
    std::size_t crls = 0;
    // CRL objects are counted among children and grandchildren of every key; exactly one must be
    // found.
    for (QELKeyObject *k : liveKeys(back))
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            crls += qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL;
            for (QELKeyObject *g = c->firstChild; g; g = g->next)
                crls += qelKeyObjIsLive(g) && qelKeyObjType(g) == QELObjectType_CRL;
        }
    EXPECT_EQ(crls, 1u);
    // With no certificate of its issuer at hand there is nothing to hang
    // it on.
    QELKeyDB *empty = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &empty), QELError_NoErr);
    dbs_.push_back(empty);
    QELStatus s = 0;
    // The empty in-memory database holds no issuer, so the import returns null with
    // CertificateNotFound.
    EXPECT_EQ(import(crl, kCertificate, qelOptionTargetKeyDB(ctx, empty), &s), nullptr);
    EXPECT_EQ(s, QELError_CertificateNotFound);
}

// A CRL signed with RSA-PSS, which this database does not verify: alone it
// is reported as such (not as a missing issuer); beside a certificate (a
// PKCS #7 holding both) the certificate arrives and the CRL is passed over.
TEST_F(KeyIOPKI, ACRLOfAnUnverifiedAlgorithmIsReportedAsSuch)
{
    const std::string row = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/revocation/cases/crl_rsa_pss/";
    const Bytes issuer = keystest::readFile(row + "u0.der"), crl = keystest::readFile(row + "c0.der");
    // The issuer is imported first, so the CRL's failure below cannot come from a missing issuer.
    QELKeyDB *held = import(issuer, kCertificate, qelOptionNull(ctx));
    ASSERT_NE(held, nullptr);
    QELStatus s = 0;
    EXPECT_EQ(import(crl, kCertificate, qelOptionTargetKeyDB(ctx, held), &s), nullptr);
    EXPECT_EQ(s, QELError_UnsupportedAlgorithm);

    // u0 is converted to PEM for -certfile, and the PKCS #7 built here carries the CRL beside it.
    ASSERT_EQ(dir.sh("openssl x509 -inform DER -in " + row + "u0.der -out u0.pem && openssl crl2pkcs7 -inform DER -in " +
                     row + "c0.der -certfile u0.pem -outform DER -out both.p7b"),
              0);
    QELKeyDB *back = import(dir.read("both.p7b"), kCertificate, qelOptionNull(ctx));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(certificates(back), std::vector<Bytes>{issuer});
    // No live CRL may appear among any key's children.
    for (QELKeyObject *k : liveKeys(back))
        for (QELKeyObject *c = k->firstChild; c; c = c->next)
            EXPECT_FALSE(qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL);
}

TEST_F(KeyIOPKI, PKCS12BothWays)
{
    // Ours: OpenSSL opens it with the password and finds our key and
    // certificate.
    const Bytes pfx = ourPKCS12();
    ASSERT_FALSE(pfx.empty());
    dir.write("ours.p12", pfx);
    // The unencrypted key written to ours.key (-nodes) is reused below to build OpenSSL's own PKCS
    // #12 file.
    ASSERT_EQ(dir.sh("openssl pkcs12 -in ours.p12 -passin 'pass:p12 pass' -nodes -nocerts -out ours.key"), 0);
    ASSERT_EQ(dir.sh("openssl pkcs12 -in ours.p12 -passin 'pass:p12 pass' -nokeys -clcerts -out ours.crt"), 0);
    EXPECT_EQ(dir.sh("openssl x509 -in ours.crt -outform DER -out ours.der"), 0);
    EXPECT_EQ(dir.read("ours.der"), cert);
    const std::string ourModulus = modulusOf("ours.key");
    // Equal moduli show that the key inside the file is the certified key.
    EXPECT_EQ(ourModulus, pkitest::run("openssl x509 -in " + (dir / "cert.pem") + " -noout -modulus"));
    EXPECT_NE(pkitest::run("openssl pkcs12 -in " + (dir / "ours.p12") + " -passin 'pass:p12 pass' -nodes 2>/dev/null")
                  .find("friendlyName: Revoker Rsa <revoker@example.org>"),
              std::string::npos);
    // A wrong password must make OpenSSL's check of the file fail.
    EXPECT_NE(dir.sh("openssl pkcs12 -in ours.p12 -passin pass:wrong -info -noout"), 0);

    // Back through our import: the key (secret, under the password) and
    // the certificate.
    QELKeyDB *back = import(pfx, kPKCS12, qelOptionPassphrase(ctx, "p12 pass"));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(liveKeys(back).size(), 1u);
    EXPECT_TRUE(qelKeyObjIsSecret(liveKeys(back).front()));
    EXPECT_EQ(certificates(back), std::vector<Bytes>{cert});
    QELStatus s = 0;
    // A wrong passphrase returns null and a status other than NoErr; nothing is recorded for
    // TearDown.
    EXPECT_EQ(import(pfx, kPKCS12, qelOptionPassphrase(ctx, "not it"), &s), nullptr);
    EXPECT_NE(s, QELError_NoErr);

    // OpenSSL's, with its defaults (PBES2, SHA-256 MAC): the same key.
    ASSERT_EQ(dir.sh("openssl pkcs12 -export -in cert.pem -inkey ours.key -passout pass:theirs -out theirs.p12"), 0);
    QELKeyDB *theirs = import(dir.read("theirs.p12"), kPKCS12, qelOptionPassphrase(ctx, "theirs"));
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(liveKeys(theirs).size(), 1u);
    EXPECT_TRUE(qelKeyObjIsSecret(liveKeys(theirs).front()));
    EXPECT_EQ(certificates(theirs), std::vector<Bytes>{cert});
}

// Storing an imported key under the file's password changes only its
// protection: nothing is set up for private operations until the key is
// used, and then it signs under that password alone.
TEST_F(KeyIOPKI, APKCS12KeyIsStoredUnderThePasswordWithoutASetUp)
{
    const Bytes pfx = ourPKCS12();
    ASSERT_FALSE(pfx.empty());
    // OpenSSL's file of the same key, with its defaults.
    dir.write("ours.p12", pfx);
    ASSERT_EQ(dir.sh("openssl pkcs12 -in ours.p12 -passin 'pass:p12 pass' -nodes -nocerts -out ours.key && "
                     "openssl pkcs12 -export -in cert.pem -inkey ours.key -passout pass:theirs -out theirs.p12"),
              0);
    // The counter is read before the import and compared after it, so any private-key set-up done
    // by the import itself shows as a difference.
    const std::uint64_t setUps = qelPkSetUpsForTesting();
    QELKeyDB *theirs = import(dir.read("theirs.p12"), kPKCS12, qelOptionPassphrase(ctx, "theirs"));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(qelPkSetUpsForTesting(), setUps);
    ASSERT_EQ(liveKeys(theirs).size(), 1u);
    QELKeyObject *imported = liveKeys(theirs).front();
    // Thirty-two bytes, the SHA-256 length: the first three are 1, 2, 3 and the rest zero.
    const std::uint8_t digest[32] = {1, 2, 3};
    const auto sign = [&](const char *passphrase, std::uint8_t **out, std::size_t *length) {
        return qelKeyObjSign(imported, passphrase, std::strlen(passphrase), 0, 0, 0, QELHashAlgorithm_SHA256, digest,
                             sizeof digest, QELPkFormat_RFC4880, out, length);
    };
    std::uint8_t *sig = nullptr;
    std::size_t sigLength = 0;
    // A wrong passphrase returns BadPassphrase and leaves sig null, so nothing needs freeing.
    EXPECT_EQ(sign("not it", &sig, &sigLength), QELError_BadPassphrase);
    EXPECT_EQ(sig, nullptr);
    ASSERT_EQ(sign("theirs", &sig, &sigLength), QELError_NoErr);
    // Only a successful signature makes the set-up counter grow past its earlier value.
    EXPECT_GT(qelPkSetUpsForTesting(), setUps);
    // Verification of the signature just made must answer 1.
    EXPECT_EQ(qelKeyObjVerify(imported, sig, sigLength, QELHashAlgorithm_SHA256, digest, sizeof digest,
                              QELPkFormat_RFC4880),
              1);
    // The signature is freed through the context's allocator.
    EXPECT_EQ(qelContextMemFree(ctx, sig), QELError_NoErr);
}

TEST_F(KeyIOPKI, RequestsForACertificationAuthority)
{
    // A PKCS #10 request OpenSSL verifies, carrying the key and the subject.
    static constexpr std::uint8_t kCN[] = {'R', 'e', 'q', 'u', 'e', 's', 't', 'e', 'r'};
    const QELCertAttribute cn{QELCertAttr_CommonName, sizeof kCN, kCN, 0};
    // Format 11000 with armor yields a PEM PKCS #10 request whose subject is the Requester name.
    const Bytes request = exportKey(qelOptionListBuild(ctx, false, qelOptionKind69(ctx, &cn, 1),
                                                       qelOptionPassphrase(ctx, ""), qelOptionArmorOutput(ctx, 1),
                                                       qelOptionLastOption(ctx)),
                                    QELError_NoErr, 11000);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(text(request).rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << text(request);
    dir.write("req.pem", request);
    const std::string verified = pkitest::run("openssl req -in " + (dir / "req.pem") + " -verify -noout -subject 2>&1");
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
    EXPECT_NE(verified.find("CN = Requester"), std::string::npos) << verified;
    // Equal public keys from the request and cert.pem show the request carries the fixture's key.
    EXPECT_EQ(pkitest::run("openssl req -in " + (dir / "req.pem") + " -noout -pubkey"),
              pkitest::run("openssl x509 -in " + (dir / "cert.pem") + " -noout -pubkey"));
    // The request issues here too, from the CA's certificate.
    QELKeyObject *issued = nullptr;
    ASSERT_EQ(dir.sh("openssl req -in req.pem -outform DER -out req.der"), 0);
    const Bytes der = dir.read("req.der");
    // sig, the certificate from SetUp, issues a certificate from the request's DER.
    EXPECT_EQ(qelCreateX509CertificateFromRequest(sig, &issued, qelOptionInputBuffer(ctx, der.data(), der.size()),
                                                  qelOptionKind69(ctx, &cn, 1), qelOptionPassphrase(ctx, ""),
                                                  qelOptionLastOption(ctx)),
              QELError_NoErr);
    EXPECT_NE(issued, nullptr);

    // 11010 to 11019: an empty SEQUENCE.
    EXPECT_EQ(exportKey(qelOptionNull(ctx), QELError_NoErr, 11010), (Bytes{0x30, 0x00}));
    // From 11020: the GetCRL request naming the key's certificate's issuer.
    const Bytes getCRL = exportKey(qelOptionNull(ctx), QELError_NoErr, 11020);
    ASSERT_FALSE(getCRL.empty());
    dir.write("getcrl.der", getCRL);
    const std::string parsed = pkitest::run("openssl asn1parse -inform DER -in " + (dir / "getcrl.der") + " 2>&1");
    // Key IO is the common name set in SetUp, so finding it shows the request names the
    // certificate's issuer.
    EXPECT_NE(parsed.find(":Key IO"), std::string::npos) << parsed;
}

} // namespace
