// Certificates and CRLs issued by keys of the key database, judged by
// OpenSSL: a self-signed CA (RSA and DSA), an end entity from a request made
// with `openssl req`, and CRLs that do and do not revoke it all pass
// `openssl verify` (with -crl_check); a request whose signature is broken is
// refused; validity past 2038, 2050 and 2106 is written as GeneralizedTime
// where it must be and reads back as given; and the toolkit's verify
// callback checks a signature with a certificate's key.
#include "pki_peer_fixture.h"

#include "qelCertAttributeInternal.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelEnumeratedSet.h"
#include "qelKeyDB.h"
#include "qelKeySet.h"
#include "qelPKIChainInternal.h"
#include "qelPKIIssueInternal.h"
#include "qelPKISDKInternal.h"
#include "qelRandomPoolInternal.h"
#include "qelX509KeysInternal.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

using namespace keystest;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t k2040 = 2208988800u; // 2040-01-01T00:00:00Z
// k2050 - k2049 is 86400, one day, so the one-day case below ends exactly at k2050, the first
// instant written as GeneralizedTime.
constexpr std::uint32_t k2049 = 2524521600u; // 2049-12-31T00:00:00Z
constexpr std::uint32_t k2050 = 2524608000u; // 2050-01-01T00:00:00Z

// As for a form attribute: the value points into the caller's string, its length comes from strlen
// and the last member is 0.
QELCertAttribute text(std::int32_t id, const char *value)
{
    return QELCertAttribute{id, std::strlen(value), reinterpret_cast<const std::uint8_t *>(value), 0};
}

// Copies the DER certificate the signature object carries so it can be written to files; an empty
// vector when the object carries none.
Bytes carried(QELKeyObject *sig)
{
    std::size_t n = 0;
    const std::uint8_t *p = qelKeyObjSigX509Data(sig, &n);
    return p != nullptr ? Bytes(p, p + n) : Bytes{};
}

// Each test builds certificates from keys of the fixture's database and hands their DER to the
// openssl command in a fresh work directory.
class Issue : public pkitest::PeerKeyDBTest {
protected:
    void SetUp() override
    {
        PeerKeyDBTest::SetUp();
        // Stops when the base set-up did not let the test go on, before any key is looked up.
        if (!goOn())
            return;
        // Keys are picked by user ID, and both must be in the database or set-up fails.
        rsa = keyWithUserID(db, "revoker@example.org");
        dsa = keyWithUserID(db, "main@example.org");
        ASSERT_NE(rsa, nullptr);
        ASSERT_NE(dsa, nullptr);
    }
    // A self-signed certificate of the key; its signature object.
    QELKeyObject *selfSigned(QELKeyObject *key, const char *cn, std::uint32_t start = 0, std::int32_t days = 30,
                             QELStatus expect = QELError_NoErr)
    {
        // basicConstraints cA TRUE, critical, passed through as DER.
        static constexpr std::uint8_t kCA[] = {0x30, 0x0F, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF,
                                               0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF};
        // The subject gets CN and O, and the third attribute passes kCA through as a ready-made
        // extension; the count 3 given below must match this array.
        QELCertAttribute attrs[] = {text(QELCertAttr_CommonName, cn), text(QELCertAttr_Organization, "Issue Test"),
                                    QELCertAttribute{QELCertAttr_Extension, sizeof kCA, kCA, 0}};
        QELKeyObject *sig = nullptr;
        // A start of 0 sends qelOptionNull and leaves the creation time to the library, while any
        // other start is passed as the creation time; sig is returned as the call left it, so
        // callers check it for null.
        EXPECT_EQ(qelCreateSelfSignedX509Certificate(key, &sig, qelOptionKind69(ctx, attrs, 3),
                                                     qelOptionPassphrase(ctx, ""), qelOptionValidityDays(ctx, days),
                                                     start != 0 ? qelOptionCreationTime(ctx, start) : qelOptionNull(ctx),
                                                     qelOptionLastOption(ctx)),
                  expect);
        return sig;
    }
    QELKeyObject *fromRequest(QELKeyObject *caSig, const Bytes &request, QELStatus *status)
    {
        // Every end entity gets a DNS subjectAltName of ee.example.org besides what the request
        // carries, and 10 days of validity.
        QELCertAttribute attrs[] = {text(QELCertAttr_DNSName, "ee.example.org")};
        QELKeyObject *sig = nullptr;
        *status = qelCreateX509CertificateFromRequest(
            caSig, &sig, qelOptionInputBuffer(ctx, request.data(), request.size()), qelOptionKind69(ctx, attrs, 1),
            qelOptionPassphrase(ctx, ""), qelOptionValidityDays(ctx, 10), qelOptionLastOption(ctx));
        return sig;
    }
    // An end entity certified from the request `openssl req` makes with
    // these arguments (its key in ee.key); the certificate in ee.pem.
    QELKeyObject *fromPeerRequest(QELKeyObject *caSig, const std::string &requestArgs)
    {
        // openssl req writes ee.key and ee.req in the work directory, and each call overwrites
        // them along with ee.der and ee.pem, so checks must read these files before the next call.
        EXPECT_EQ(dir.sh("openssl req -new -nodes -keyout ee.key -outform DER -out ee.req " + requestArgs), 0);
        QELStatus s = 0;
        QELKeyObject *eeSig = fromRequest(caSig, dir.read("ee.req"), &s);
        EXPECT_EQ(s, QELError_NoErr);
        // On refusal null is returned, no files are written, and the status expectation has
        // already failed.
        if (eeSig == nullptr)
            return nullptr;
        dir.write("ee.der", carried(eeSig));
        EXPECT_EQ(dir.sh("openssl x509 -inform DER -in ee.der -out ee.pem"), 0);
        return eeSig;
    }
    // The DER of the first CRL object the database holds with this issuer.
    static Bytes crlOf(QELKeyDB *where, std::size_t skip = 0)
    {
        // Walks every live key's children and their children; skip counts matches down, so a skip
        // of 1 passes over the first CRL found and returns the second.
        for (QELKeyObject *k : liveKeys(where))
            for (QELKeyObject *c = k->firstChild; c; c = c->next)
                for (QELKeyObject *o : {c, c->firstChild}) {
                    for (; o != nullptr; o = o->next) {
                        if (!qelKeyObjIsLive(o) || qelKeyObjType(o) != QELObjectType_CRL)
                            continue;
                        if (skip-- != 0)
                            continue;
                        const auto body = qelKeyObjPacketBody(o);
                        // Only packet bodies longer than two octets whose second octet is 1 are
                        // taken, and the DER starts after those two octets.
                        if (body.size() > 2 && body[1] == 1)
                            return Bytes(body.begin() + 2, body.end());
                    }
                    if (o == nullptr && c->firstChild == nullptr)
                        break;
                }
        return {};
    }
    QELKeyObject *rsa = nullptr;
    QELKeyObject *dsa = nullptr;
    pkitest::Workdir dir;
};

TEST_F(Issue, SelfSignedCAEndEntityFromRequestAndCRLsPassOpenSSLVerify)
{
    QELKeyObject *caSig = selfSigned(rsa, "Issue Test CA");
    ASSERT_NE(caSig, nullptr);
    const Bytes ca = carried(caSig);
    ASSERT_FALSE(ca.empty());
    dir.write("ca.der", ca);
    ASSERT_EQ(dir.sh("openssl x509 -inform DER -in ca.der -out ca.pem"), 0);
    // Self-signed: the issuer is the subject, and the signature hangs on
    // the key's own user ID.
    EXPECT_EQ(pkitest::run("openssl x509 -in " + (dir / "ca.pem") + " -noout -subject -issuer -nameopt compat"),
              "subject=/O=Issue Test/CN=Issue Test CA\nissuer=/O=Issue Test/CN=Issue Test CA\n");
    // The signature object hangs under the RSA key that signed it.
    EXPECT_EQ(qelKeyObjTopKey(caSig), rsa);
    // A self-signed CA must pass openssl verify with itself as the only trust anchor.
    EXPECT_EQ(dir.sh("openssl verify -CAfile ca.pem ca.pem"), 0);
    // Version 3, a positive 16-octet serial number, SHA-256 with RSA and a
    // validity of exactly 30 days.
    const std::string text = pkitest::run("openssl x509 -in " + (dir / "ca.pem") + " -noout -text");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    // The default of 30 days gives exactly 30 × 86400 = 2592000 seconds between creation and
    // expiration.
    EXPECT_EQ(qelSigExpiration(caSig) - qelSigCreation(caSig), 30u * 86400u);
    const std::string serial = pkitest::run("openssl x509 -in " + (dir / "ca.pem") + " -noout -serial");
    // "serial=" and the newline are 8 characters, so 40 in all means 32 hex digits, 16 octets.
    EXPECT_EQ(serial.size(), std::string("serial=\n").size() + 32) << serial;

    // An end entity from a request OpenSSL made.
    QELKeyObject *eeSig = fromPeerRequest(caSig, "-newkey rsa:1024 -sha1 -subj '/CN=End Entity/O=Peer'");
    ASSERT_NE(eeSig, nullptr);
    EXPECT_EQ(pkitest::run("cd " + (dir / "") + " && openssl verify -CAfile ca.pem ee.pem 2>&1"), "ee.pem: OK\n");
    EXPECT_EQ(pkitest::run("openssl x509 -in " + (dir / "ee.pem") + " -noout -subject -issuer -nameopt compat"),
              "subject=/CN=End Entity/O=Peer\nissuer=/O=Issue Test/CN=Issue Test CA\n");
    // The certificate carries the same public key the request was made with.
    EXPECT_EQ(pkitest::run("openssl x509 -in " + (dir / "ee.pem") + " -noout -pubkey"),
              pkitest::run("openssl pkey -in " + (dir / "ee.key") + " -pubout"));
    // The DNS name comes from the attribute fromRequest adds, not from OpenSSL's request.
    EXPECT_NE(pkitest::run("openssl x509 -in " + (dir / "ee.pem") + " -noout -ext subjectAltName")
                  .find("DNS:ee.example.org"),
              std::string::npos);

    // A CRL over a set without the end entity: not revoked.
    QELKeySet *none = nullptr;
    // An empty enumerated set revokes nothing, yet the CRL must still be signed and accepted under
    // -crl_check.
    ASSERT_EQ(qelEnumeratedSetNewEmpty(db, &none), QELError_NoErr);
    ASSERT_EQ(qelCreateX509CRL(caSig, none, qelOptionPassphrase(ctx, ""), qelOptionValidityDays(ctx, 7),
                               qelOptionLastOption(ctx)),
              QELError_NoErr);
    // The set is released once the CRL exists; the CRL itself is then read back from the database.
    EXPECT_EQ(qelKeySetRelease(none), QELError_NoErr);
    Bytes crl = crlOf(db);
    ASSERT_FALSE(crl.empty());
    dir.write("empty.der", crl);
    ASSERT_EQ(dir.sh("openssl crl -inform DER -in empty.der -out empty.pem"), 0);
    EXPECT_EQ(pkitest::run("cd " + (dir / "") + " && openssl verify -crl_check -CRLfile empty.pem -CAfile ca.pem "
                           "ee.pem 2>&1"),
              "ee.pem: OK\n");
    const std::string emptyText = pkitest::run("openssl crl -in " + (dir / "empty.pem") + " -noout -text");
    EXPECT_NE(emptyText.find("No Revoked Certificates."), std::string::npos) << emptyText;

    // A CRL over a set of the end entity and a certificate of another CA:
    // it lists the end entity alone, and OpenSSL then refuses it.
    QELKeyObject *other = selfSigned(dsa, "Other CA");
    ASSERT_NE(other, nullptr);
    QELKeySet *two = nullptr;
    ASSERT_EQ(qelEnumeratedSetNewEmpty(db, &two), QELError_NoErr);
    ASSERT_EQ(qelKeySetAddObject(eeSig, two), QELError_NoErr);
    ASSERT_EQ(qelKeySetAddObject(other, two), QELError_NoErr);
    ASSERT_EQ(qelCreateX509CRL(caSig, two, qelOptionPassphrase(ctx, ""), qelOptionLastOption(ctx)), QELError_NoErr);
    EXPECT_EQ(qelKeySetRelease(two), QELError_NoErr);
    // Two CRLs are now in the database, and a skip of 1 takes the second one found.
    crl = crlOf(db, 1);
    ASSERT_FALSE(crl.empty());
    dir.write("revoked.der", crl);
    ASSERT_EQ(dir.sh("openssl crl -inform DER -in revoked.der -out revoked.pem"), 0);
    const std::string listing = pkitest::run("openssl crl -in " + (dir / "revoked.pem") + " -noout -text");
    // openssl prints "serial=HEX\n", and substr(7, size - 8) drops the 7-character prefix and the
    // newline: "serial=0A1B\n", 12 characters, gives "0A1B".
    const std::string eeSerial = pkitest::run("openssl x509 -in " + (dir / "ee.pem") + " -noout -serial");
    // More than 8 characters keep the substring length above zero.
    ASSERT_GT(eeSerial.size(), 8u);
    EXPECT_NE(listing.find("Serial Number: " + eeSerial.substr(7, eeSerial.size() - 8)), std::string::npos)
        << listing;
    // The CA's own serial must not be listed.
    EXPECT_EQ(listing.find("Serial Number: " + serial.substr(7, serial.size() - 8)), std::string::npos) << listing;
    const std::string otherSerial = [&] {
        dir.write("other.der", carried(other));
        return pkitest::run("openssl x509 -inform DER -in " + (dir / "other.der") + " -noout -serial");
    }();
    EXPECT_EQ(listing.find("Serial Number: " + otherSerial.substr(7, otherSerial.size() - 8)), std::string::npos);
    // A second "Serial Number: " after the first would be a second entry, so exactly one
    // certificate is revoked.
    EXPECT_EQ(listing.find("Serial Number: ", listing.find("Serial Number: ") + 1), std::string::npos) << listing;
    EXPECT_NE(listing.find("Version 2"), std::string::npos);
    const std::string verdict = pkitest::run("cd " + (dir / "") +
                                             " && openssl verify -crl_check -CRLfile revoked.pem -CAfile ca.pem "
                                             "ee.pem 2>&1");
    // With the revoking CRL the same verify of ee.pem now fails.
    EXPECT_NE(verdict.find("certificate revoked"), std::string::npos) << verdict;
}

TEST_F(Issue, DSASelfSignedCertificateVerifies)
{
    // The DSA key self-signs with SHA-256 as well, and the certificate verifies against itself.
    QELKeyObject *sig = selfSigned(dsa, "DSA CA");
    ASSERT_NE(sig, nullptr);
    dir.write("dsa.der", carried(sig));
    ASSERT_EQ(dir.sh("openssl x509 -inform DER -in dsa.der -out dsa.pem"), 0);
    EXPECT_EQ(pkitest::run("cd " + (dir / "") + " && openssl verify -CAfile dsa.pem dsa.pem 2>&1"), "dsa.pem: OK\n");
    EXPECT_NE(pkitest::run("openssl x509 -in " + (dir / "dsa.pem") + " -noout -text").find("dsa_with_SHA256"),
              std::string::npos);
}

TEST_F(Issue, RequestWithBrokenSignatureIsRefused)
{
    QELKeyObject *caSig = selfSigned(rsa, "Refusing CA");
    ASSERT_NE(caSig, nullptr);
    ASSERT_EQ(dir.sh("openssl req -new -newkey rsa:1024 -nodes -keyout k.pem -sha1 -subj /CN=Forged -outform DER "
                     "-out r.der"),
              0);
    Bytes request = dir.read("r.der");
    ASSERT_GT(request.size(), 20u);
    // The untouched request verifies first, so the refusals below come from the change alone.
    EXPECT_EQ(qelX509VerifyRequest(ctx, request.data(), request.size()), QELError_NoErr);
    // Counting live keys before and after shows that a refused request adds nothing to the
    // database.
    const std::size_t keysBefore = liveKeys(db).size();
    request[request.size() - 5] ^= 0x01; // inside the signature
    QELStatus s = 0;
    EXPECT_EQ(fromRequest(caSig, request, &s), nullptr);
    EXPECT_EQ(s, QELError_BadCertificateSignature);
    EXPECT_EQ(liveKeys(db).size(), keysBefore) << "nothing of a refused request is stored";
    // A subject changed after signing is refused the same way.
    request = dir.read("r.der");
    const std::string forged = "Forger";
    // Only the five octets "Forge" are searched, which match the subject CN "Forged"; lowering its
    // 'F' changes the signed data while the signature stays as it was.
    const auto at = std::search(request.begin(), request.end(), forged.begin(), forged.begin() + 5);
    ASSERT_NE(at, request.end());
    at[0] = 'f';
    EXPECT_EQ(fromRequest(caSig, request, &s), nullptr);
    EXPECT_EQ(s, QELError_BadCertificateSignature);
}

TEST_F(Issue, TimesPast2038And2050RoundTrip)
{
    struct Case {
        std::uint32_t start;
        std::int32_t days;
        const char *notBefore; // as `openssl x509 -startdate` gives it
        const char *notAfter;
        // The tag octets of notBefore and notAfter: 0x17 for UTCTime, 0x18 for GeneralizedTime,
        // which the 2050 start and every later end need.
        std::uint8_t tags[2];
    };
    // 2040 + 100 years runs past the 32-bit calendar's end in 2106: the
    // certificate says 2139, its signature expires with the calendar.
    const Case cases[] = {
        {k2040, 36525, "Jan  1 00:00:00 2040 GMT", "Jan  1 00:00:00 2140 GMT", {0x17, 0x18}},
        {k2049, 1, "Dec 31 00:00:00 2049 GMT", "Jan  1 00:00:00 2050 GMT", {0x17, 0x18}},
        {k2050, 30, "Jan  1 00:00:00 2050 GMT", "Jan 31 00:00:00 2050 GMT", {0x18, 0x18}},
    };
    for (const Case &c : cases) {
        QELKeyObject *sig = selfSigned(rsa, "Far Future", c.start, c.days);
        ASSERT_NE(sig, nullptr);
        const Bytes der = carried(sig);
        dir.write("t.der", der);
        EXPECT_EQ(pkitest::run("openssl x509 -inform DER -in " + (dir / "t.der") + " -noout -startdate -enddate"),
                  std::string("notBefore=") + c.notBefore + "\nnotAfter=" + c.notAfter + "\n");
        // The identifiers as written.
        QELX509TBSParts parts{};
        const std::uint8_t *tbs = nullptr, *alg = nullptr, *bits = nullptr;
        std::size_t tbsN = 0, algN = 0, bitsN = 0;
        ASSERT_EQ(qelX509SplitSigned(der.data(), der.size(), &tbs, &tbsN, &alg, &algN, &bits, &bitsN),
                  QELError_NoErr);
        ASSERT_EQ(qelX509SplitTBSCertificate(tbs, tbsN, &parts), QELError_NoErr);
        // Validity begins with its SEQUENCE tag and a one-octet length, so validity[2] is the
        // notBefore tag and validity[3] its length.
        const std::uint8_t *validity = parts.part[3];
        ASSERT_NE(validity, nullptr);
        EXPECT_EQ(validity[2], c.tags[0]);
        // notAfter's tag follows the whole notBefore element: after a 13-octet UTCTime it sits at
        // 2 + 2 + 13 = 17.
        EXPECT_EQ(validity[2 + 2 + validity[3]], c.tags[1]);
        // The key database reads the start back as given.
        EXPECT_EQ(qelSigCreation(sig), c.start);
        // The expected span is worked out in 64 bits and capped at 0xFFFFFFFF: for the 2040 case
        // 2208988800 + 36525 × 86400 = 5364748800 is capped, leaving 4294967295 − 2208988800 =
        // 2085978495 seconds.
        const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(c.start) + std::uint64_t(c.days) * 86400,
                                                          0xFFFFFFFFu);
        EXPECT_EQ(qelSigExpiration(sig) - qelSigCreation(sig), end - c.start);
    }
}

TEST_F(Issue, VerifyCallbackChecksWithTheCertificatesKey)
{
    QELKeyObject *caSig = selfSigned(rsa, "Callback CA");
    ASSERT_NE(caSig, nullptr);
    const Bytes ca = carried(caSig);
    // A fresh toolkit context holds the decoded issuer, which is freed through the same context at
    // the end.
    pkitest::Context toolkit;
    QELPKICertificate *issuer = nullptr;
    ASSERT_EQ(qelPKICertificateDecode(&issuer, ca.data(), ca.size(), toolkit), 0);
    const std::uint8_t *tbs = nullptr, *alg = nullptr, *bits = nullptr;
    std::size_t tbsN = 0, algN = 0, bitsN = 0;
    // The signed certificate is split into its TBS part, algorithm and signature bit string, and
    // the signature octets are then taken out of the bit string.
    ASSERT_EQ(qelX509SplitSigned(ca.data(), ca.size(), &tbs, &tbsN, &alg, &algN, &bits, &bitsN), QELError_NoErr);
    const std::uint8_t *signature = nullptr;
    std::size_t signatureN = 0;
    ASSERT_EQ(qelX509BitStringContents(bits, bitsN, &signature, &signatureN), QELError_NoErr);
    static constexpr std::uint8_t kSHA256WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    QELPKICallbackData data{nullptr, ctx, nullptr};
    // Being self-signed, the CA's TBS verifies under its own certificate with result 0.
    EXPECT_EQ(qelPKISDKVerifyWithCertificate(tbs, tbsN, kSHA256WithRSA, sizeof kSHA256WithRSA, nullptr, 0, signature,
                                             signatureN, nullptr, 0, issuer, &data, toolkit),
              0);
    Bytes changed(tbs, tbs + tbsN);
    // One flipped bit in the middle of the TBS gives -1, as a null issuer does below.
    changed[changed.size() / 2] ^= 0x40;
    EXPECT_EQ(qelPKISDKVerifyWithCertificate(changed.data(), changed.size(), kSHA256WithRSA, sizeof kSHA256WithRSA, nullptr,
                                             0, signature, signatureN, nullptr, 0, issuer, &data, toolkit),
              -1);
    EXPECT_EQ(qelPKISDKVerifyWithCertificate(tbs, tbsN, kSHA256WithRSA, sizeof kSHA256WithRSA, nullptr, 0, signature,
                                             signatureN, nullptr, 0, nullptr, &data, toolkit),
              -1);
    // RSA-PSS is an algorithm it does not verify, which is not a bad signature.
    static constexpr std::uint8_t kRSAPSS[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
    EXPECT_EQ(qelPKISDKVerifyWithCertificate(tbs, tbsN, kRSAPSS, sizeof kRSAPSS, nullptr, 0, signature, signatureN,
                                             nullptr, 0, issuer, &data, toolkit),
              QELPKIError_UnsupportedAlgorithm);
    qelPKICertificateFree(issuer, toolkit);
}

// The callback reads RSA and DSA issuers' keys itself: OpenSSL's chains
// (data/chains/make_chains.sh) verify or fail through it as `openssl verify`
// found them, and a key it cannot read or sign with fails the link.
TEST_F(Issue, VerifyCallbackFollowsOpenSSLOnRSAAndDSAChains)
{
    const struct {
        const char *name;
        std::int32_t expected;
    } cases[] = {{"rsa_sha256_depth4", 0},   {"rsa_sha1_depth2", 0},    {"dsa_sha256_depth3", 0},
                 {"dsa_sha1_depth2", 0},     {"wrong_signature", QELPKIError_InvalidSignature}};
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/chains/cases/";
    QELPKICallbackData data{nullptr, ctx, nullptr};
    for (const auto &c : cases) {
        // A fresh toolkit per case leaves no certificate of one chain for the next; the callback
        // and its data go in before any import.
        pkitest::Context toolkit;
        toolkit.get()->verify = qelPKISDKVerifyWithCertificate;
        toolkit.get()->userData = &data;
        std::vector<Bytes> certs;
        // Reads 0.der, 1.der and so on until a number is missing; a chain needs at least two
        // certificates.
        for (int i = 0; std::filesystem::exists(dir + c.name + "/" + std::to_string(i) + ".der"); ++i)
            certs.push_back(pkitest::fileBytes(dir + c.name + "/" + std::to_string(i) + ".der"));
        ASSERT_GE(certs.size(), 2u) << c.name;
        // The end certificate goes in last, so that it heads the store.
        for (std::size_t i = certs.size(); i-- > 0;)
            ASSERT_EQ(qelPKICertificateImport(certs[i].data(), certs[i].size(), toolkit), 0) << c.name;
        // The chain is verified from the head of the store, the end certificate; wrong_signature
        // must fail with InvalidSignature.
        EXPECT_EQ(qelPKICertificateVerifyChain(toolkit.get()->certificates->certificate, 0, toolkit), c.expected)
            << c.name;
        // Only chains that verified are tampered with.
        if (c.expected != 0)
            continue;
        // The issuer's key named as another algorithm, or as ElGamal, which
        // signs nothing here: the end certificate's link fails.
        QELPKICertificate *end = toolkit.get()->certificates->certificate;
        QELPKICertificate *issuer = nullptr;
        ASSERT_EQ(qelPKIFindIssuer(&issuer, end, toolkit), 0);
        static constexpr std::uint8_t kRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
        static constexpr std::uint8_t kDSA[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
        static constexpr std::uint8_t kElGamal[] = {0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
        // A reference into the issuer's decoded key, so each assignment changes the algorithm the
        // callback reads; saved keeps the original for restoring.
        ASN1_ObjectIdentifier &keyAlgorithm = issuer->certificate->tbsCertificate.subjectPublicKeyInfo.algorithm.algorithm;
        const ASN1_ObjectIdentifier saved = keyAlgorithm;
        // The substitute is the other of the two: an RSA issuer is named DSA, any other issuer
        // RSA.
        const bool rsa = saved.length == sizeof kRSA && std::memcmp(saved.data, kRSA, sizeof kRSA) == 0;
        for (const auto &[oid, length] : {std::pair{rsa ? kDSA : kRSA, rsa ? sizeof kDSA : sizeof kRSA},
                                          std::pair{kElGamal, sizeof kElGamal}}) {
            keyAlgorithm = ASN1_ObjectIdentifier{length, const_cast<std::uint8_t *>(oid)};
            EXPECT_EQ(qelPKICertificateCheck(end, QELPKIVerify_NoValidity, toolkit), QELPKIError_InvalidSignature)
                << c.name;
        }
        // Once restored, the same check passes again, so the failures above come from the
        // algorithm name alone.
        keyAlgorithm = saved;
        EXPECT_EQ(qelPKICertificateCheck(end, QELPKIVerify_NoValidity, toolkit), 0) << c.name;
    }
}

// RSA-2048 and DSA-2048 keys (a ring GnuPG made, see
// data/make_issue_keys.sh) issue certificates, CRLs and requests signed with
// SHA-256 that OpenSSL accepts at security level 2 (no SHA-1, no key under
// 112 bits). Signing with DSA-2048 once freed the hash twice: the sanitizer
// suites run this too.
class IssueLevel2 : public Issue {
protected:
    void SetUp() override
    {
        Issue::SetUp();
        if (!goOn())
            return;
        // The 2048-bit keys come from a separate keyring file opened into its own database,
        // strong, beside the fixture's db.
        strong = openOwned(readFile(std::string(QEL_SOURCE_DIR) + "/tests/pki/data/issue_keys.gpg"));
        ASSERT_NE(strong, nullptr);
    }
    // The key's PKCS #10 request, made here, in DER.
    Bytes requestOf(QELKeyObject *key, const char *cn)
    {
        // Exports the key as a class 11000 request with one CN attribute into a buffer the library
        // allocates, of at most 1 << 16 = 65536 octets, then copies it and frees the buffer.
        const QELCertAttribute attr = text(QELCertAttr_CommonName, cn);
        void *out = nullptr;
        std::uint64_t size = 0;
        EXPECT_EQ(qelExportKeys(ctx, qelOptionKeyObject71(ctx, key), qelOptionInt66(ctx, 11000),
                                qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 16, &size), qelOptionKind69(ctx, &attr, 1),
                                qelOptionPassphrase(ctx, ""), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        Bytes b(static_cast<std::uint8_t *>(out), static_cast<std::uint8_t *>(out) + size);
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), 0);
        }
        return b;
    }
    // The DER of the newest CRL the key carries, as a child or grandchild.
    static Bytes newestCRL(QELKeyObject *key)
    {
        Bytes out;
        // Each match overwrites out, so the last CRL in walk order, where each child is followed
        // by its own children, is returned.
        auto take = [&](QELKeyObject *o) {
            const auto body = qelKeyObjPacketBody(o);
            if (qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_CRL && body.size() > 2 && body[1] == 1)
                out.assign(body.begin() + 2, body.end());
        };
        for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
            take(c);
            for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next)
                take(g);
        }
        return out;
    }
    QELKeyDB *strong = nullptr;
};

TEST_F(IssueLevel2, RSAAndDSA2048CertificatesCRLsAndRequestsPassOpenSSLAtLevel2)
{
    struct Row {
        const char *user;
        const char *ca;        // its certificate's common name
        const char *algorithm; // as openssl prints it
        const char *eeKey;     // the end entity's key, made by openssl
    } rows[] = {{"rsa2048@example.org", "Level 2 RSA CA", "sha256WithRSAEncryption", "rsa:2048"},
                {"dsa2048@example.org", "Level 2 DSA CA", "dsa_with_SHA256", "dsa:dsa.param"}};
    // 2048-bit DSA parameters are made once into dsa.param and used by the DSA row's
    // "dsa:dsa.param" key.
    ASSERT_EQ(dir.sh("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.param"), 0);
    for (const Row &row : rows) {
        // SCOPED_TRACE tags each failure with the row's user ID.
        SCOPED_TRACE(row.user);
        QELKeyObject *key = keyWithUserID(strong, row.user);
        ASSERT_NE(key, nullptr);
        QELKeyObject *caSig = selfSigned(key, row.ca);
        ASSERT_NE(caSig, nullptr);
        dir.write("ca.der", carried(caSig));
        ASSERT_EQ(dir.sh("openssl x509 -inform DER -in ca.der -out ca.pem"), 0);
        const std::string caText = pkitest::run("openssl x509 -in " + (dir / "ca.pem") + " -noout -text");
        EXPECT_NE(caText.find(std::string("Signature Algorithm: ") + row.algorithm), std::string::npos) << caText;
        // The self-signed CA must pass at -auth_level 2 before anything is issued from it.
        EXPECT_EQ(pkitest::run("cd " + (dir / "") + " && openssl verify -auth_level 2 -CAfile ca.pem ca.pem 2>&1"),
                  "ca.pem: OK\n");

        // An end entity from OpenSSL's SHA-256 request.
        QELKeyObject *eeSig = fromPeerRequest(caSig, std::string("-newkey ") + row.eeKey + " -sha256 -subj /CN=Level2EE");
        ASSERT_NE(eeSig, nullptr);
        EXPECT_EQ(pkitest::run("cd " + (dir / "") + " && openssl verify -auth_level 2 -CAfile ca.pem ee.pem 2>&1"),
                  "ee.pem: OK\n");

        // A CRL revoking it: its signature checks out, and the end entity
        // is then refused.
        QELKeySet *set = nullptr;
        ASSERT_EQ(qelEnumeratedSetNewEmpty(strong, &set), QELError_NoErr);
        ASSERT_EQ(qelKeySetAddObject(eeSig, set), QELError_NoErr);
        ASSERT_EQ(qelCreateX509CRL(caSig, set, qelOptionPassphrase(ctx, ""), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        EXPECT_EQ(qelKeySetRelease(set), QELError_NoErr);
        // The CRL is read from the key itself, since these keys live in strong rather than in db.
        const Bytes crl = newestCRL(key);
        ASSERT_FALSE(crl.empty());
        dir.write("crl.der", crl);
        ASSERT_EQ(dir.sh("openssl crl -inform DER -in crl.der -out crl.pem"), 0);
        // openssl crl -verify checks the CRL's signature against the key in ca.pem.
        const std::string checked =
            pkitest::run("openssl crl -in " + (dir / "crl.pem") + " -CAfile " + (dir / "ca.pem") + " -verify -noout 2>&1");
        EXPECT_NE(checked.find("verify OK"), std::string::npos) << checked;
        EXPECT_NE(pkitest::run("openssl crl -in " + (dir / "crl.pem") + " -noout -text").find(row.algorithm),
                  std::string::npos);
        const std::string revoked = pkitest::run("cd " + (dir / "") +
                                                 " && openssl verify -auth_level 2 -crl_check -CRLfile crl.pem "
                                                 "-CAfile ca.pem ee.pem 2>&1");
        EXPECT_NE(revoked.find("certificate revoked"), std::string::npos) << revoked;

        // A request made here, signed by the key itself.
        const Bytes request = requestOf(key, "Level 2 Requester");
        ASSERT_FALSE(request.empty());
        dir.write("mine.req", request);
        const std::string verified =
            pkitest::run("openssl req -inform DER -in " + (dir / "mine.req") + " -verify -noout -text 2>&1");
        EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
        EXPECT_NE(verified.find(row.algorithm), std::string::npos) << verified;
        // The library's own request check accepts the request it made as well.
        EXPECT_EQ(qelX509VerifyRequest(ctx, request.data(), request.size()), QELError_NoErr);
    }
}

} // namespace
