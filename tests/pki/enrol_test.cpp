// Enrolment pieces: subjects rendered from attribute lists (escaping that
// keeps a user's comma or plus inside its value, read back by OpenSSL),
// extensions from attributes, and the public-key pieces of database keys
// compared with the SubjectPublicKeyInfo the X.509 key code writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_test_util.h"
#include "qelKeyIter.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeyObjInternal.h"
#include "qelPKIEnrolNameInternal.h"
#include "qelPKIKeyInfoInternal.h"
#include "qelX509.h"
#include "qelX509KeyServicesInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a text attribute whose length is strlen(value), so the terminating NUL is never part of
// the value; the last field is left 0.
QELCertAttribute attr(std::int32_t id, const char *value)
{
    return {id, std::strlen(value), reinterpret_cast<const std::uint8_t *>(value), 0};
}
// Flag attributes carry their setting in the value pointer itself (1 or 0 cast to a pointer) with
// length 0, not in pointed-to bytes.
QELCertAttribute flag(std::int32_t id, bool on)
{
    return {id, 0, reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(on ? 1 : 0)), 0};
}

class EnrolTest : public keystest::ContextTest {
protected:
    // Renders the attributes as DN text for one request class and checks the status; returns
    // "<null>" when no text came back, which the refusal cases expect, and frees the library's
    // string after copying it.
    std::string render(std::int32_t requestClass, const std::vector<QELCertAttribute> &attributes,
                       QELStatus expect = QELError_NoErr)
    {
        char *text = nullptr;
        EXPECT_EQ(qelDNTextFromAttributes(qelContextGetMemoryMgr(ctx), requestClass, attributes.data(),
                                          static_cast<std::uint32_t>(attributes.size()), &text),
                  expect);
        std::string out = text != nullptr ? text : "<null>";
        if (text != nullptr) {
            EXPECT_EQ(qelMemFree(text), QELError_NoErr);
        }
        return out;
    }
    // Asks for the DER Name of the attributes, copies the n octets out and frees the library's
    // buffer; an empty result fails the caller's check.
    Bytes subjectDER(const std::vector<QELCertAttribute> &attributes)
    {
        std::uint8_t *der = nullptr;
        std::uint64_t n = 0;
        EXPECT_EQ(qelDNFromAttributes(ctx, attributes.data(), static_cast<std::uint32_t>(attributes.size()), &der, &n),
                  QELError_NoErr);
        Bytes out(der, der + n);
        if (der != nullptr) {
            EXPECT_EQ(qelMemFree(der), QELError_NoErr);
        }
        return out;
    }
};

// From the expectations: class 10000 joins RDNs with commas, 11003 folds SerialNumber and
// description into the CommonName's RDN with '+', and 11004 writes SerialNumber as its own RDN and
// leaves description out.
TEST_F(EnrolTest, SubjectTextByClass)
{
    const std::vector<QELCertAttribute> base = {attr(QELCertAttr_Organization, "Acme"),
                                                attr(QELCertAttr_CommonName, "Ann")};
    EXPECT_EQ(render(10000, base), "O=Acme,CN=Ann");
    auto grouped = base;
    grouped.push_back(attr(QELCertAttr_SerialNumber, "42"));
    grouped.push_back(attr(QELCertAttr_Description, "d"));
    EXPECT_EQ(render(11003, grouped), "O=Acme,CN=Ann+SerialNumber=42+description=d");
    EXPECT_EQ(render(11004, grouped), "O=Acme,CN=Ann,SerialNumber=42");
    // Under the grouping class a later CommonName replaces the earlier one.
    auto twice = grouped;
    twice.push_back(attr(QELCertAttr_CommonName, "Bea"));
    EXPECT_EQ(render(11003, twice), "O=Acme,CN=Bea+SerialNumber=42+description=d");
    // The e-mail address goes in unless the embed flag says no, wherever it is.
    const auto mail = attr(QELCertAttr_Email, "a@b.example");
    EXPECT_EQ(render(10000, {mail}), "emailAddress=a@b.example");
    EXPECT_EQ(render(10000, {mail, flag(QELCertAttr_EmbedEmail, false)}), "");
    EXPECT_EQ(render(10000, {flag(QELCertAttr_EmbedEmail, false), mail}), "");
    EXPECT_EQ(render(10000, {flag(QELCertAttr_EmbedEmail, true), mail}), "emailAddress=a@b.example");
    // Ids without a DN role are accepted; others are refused; empty values add nothing.
    EXPECT_EQ(render(10000, {attr(29, "x"), attr(QELCertAttr_DNSName, "h"), attr(QELCertAttr_Locality, "")}), "");
    EXPECT_EQ(render(10000, {attr(44, "x")}, QELError_UnknownDNAttribute), "<null>");
    EXPECT_EQ(render(10000, {attr(1000, "x")}, QELError_UnknownDNAttribute), "<null>");
}

TEST_F(EnrolTest, UserNamesWithSpecialsStayOneValue)
{
    // A name that, written as it is, would add an attribute and an RDN.
    const char *hostile = "Doe, John+OU=Admins";
    // The comma and plus are backslash-escaped, so the text still holds a single CN attribute.
    EXPECT_EQ(render(10000, {attr(QELCertAttr_CommonName, hostile)}), "CN=Doe\\, John\\+OU=Admins");
    const Bytes der = subjectDER({attr(QELCertAttr_Organization, "Acme"), attr(QELCertAttr_CommonName, hostile),
                                  attr(QELCertAttr_OrganizationalUnit, " #lead;<q>\"\\ ")});
    ASSERT_FALSE(der.empty());
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL";
    // OpenSSL's reading of the DER Name: three RDNs, each value whole.
    pkitest::Workdir dir;
    dir.write("name.der", der);
    const std::string parse = "openssl asn1parse -inform DER -in " + (dir / "name.der");
    // Each RDN appears as one SET in asn1parse output, so a count of 3 means the Organization,
    // CommonName and OrganizationalUnit each stayed in their own RDN and nothing was split off.
    const std::string sets = pkitest::run(parse + " | grep -c ' SET '");
    EXPECT_EQ(sets, "3\n");
    // Keeps the text after the last colon of each line, which is where asn1parse prints a string's
    // value; the leading and trailing spaces must survive too.
    const std::string values = pkitest::run(parse + " | grep -o ':[^:]*$'");
    EXPECT_NE(values.find(":Doe, John+OU=Admins\n"), std::string::npos) << values;
    EXPECT_NE(values.find(": #lead;<q>\"\\ \n"), std::string::npos) << values;
}

// Quoted values name the same DER as the same values escaped: a quoted
// comma, plus or equals sign never starts an attribute, and an escape inside
// quotes is kept once.
TEST_F(EnrolTest, QuotedNameTextIsTheEscapedName)
{
    struct Row {
        const char *quoted, *escaped;
    };
    const Row rows[] = {
        {"CN=\"Doe, John\",O=Acme", "CN=Doe\\, John,O=Acme"},
        {"CN=\"a+OU=b\"", "CN=a\\+OU\\=b"},
        {"CN=\"x\\,y\"", "CN=x\\,y"},
        {"CN=\"say \\\"hi\\\"\"", "CN=say\\ \\\"hi\\\""},
        {"CN=\"back\\\\slash\"", "CN=back\\\\slash"},
        {"O=Plain,CN=\"#1 <a;b>\"", "O=Plain,CN=\\#1\\ \\<a\\;b\\>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.quoted);
        std::uint8_t *a = nullptr, *b = nullptr;
        std::uint64_t na = 0, nb = 0;
        // The quoted form goes through the X.509 name parser and the escaped form through the DN
        // text parser; both must give identical DER.
        ASSERT_EQ(qelX509NameTextToDER(ctx, row.quoted, &a, &na), QELError_NoErr);
        ASSERT_EQ(qelDNTextToDER(ctx, row.escaped, &b, &nb), QELError_NoErr);
        EXPECT_EQ(Bytes(a, a + na), Bytes(b, b + nb));
        EXPECT_EQ(qelMemFree(a), QELError_NoErr);
        EXPECT_EQ(qelMemFree(b), QELError_NoErr);
    }
    // Outputs start non-empty so the test can see that each refused call clears them, even when
    // the other output pointer is null.
    std::uint8_t *der = reinterpret_cast<std::uint8_t *>(1);
    std::uint64_t n = 7;
    EXPECT_EQ(qelX509NameTextToDER(ctx, "CN=x", &der, nullptr), QELError_BadParams);
    EXPECT_EQ(qelX509NameTextToDER(ctx, "CN=x", nullptr, &n), QELError_BadParams);
    EXPECT_EQ(qelX509NameTextToDER(ctx, nullptr, &der, &n), QELError_BadParams);
    EXPECT_EQ(der, nullptr);
    EXPECT_EQ(n, 0u);
}

// The IP address is given as its four raw octets, not as text.
TEST_F(EnrolTest, ExtensionsFromAttributes)
{
    // A basicConstraints extension passed through comes first, then the
    // subjectAltName with the names in attribute order.
    static const std::uint8_t basic[] = {0x30, 0x0C, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01,
                                         0x01, 0xFF, 0x04, 0x02, 0x30, 0x00};
    static const std::uint8_t ip[] = {10, 0, 0, 1};
    const std::vector<QELCertAttribute> attributes = {
        attr(QELCertAttr_DNSName, "h.example"), {QELCertAttr_Extension, sizeof basic, basic, 0},
        attr(QELCertAttr_RFC822Name, "a@b.example"), {QELCertAttr_IPAddress, sizeof ip, ip, 0},
        attr(QELCertAttr_CommonName, "ignored")};
    std::uint8_t *der = nullptr;
    std::uint64_t n = 0;
    ASSERT_EQ(qelExtensionsFromAttributes(ctx, attributes.data(), static_cast<std::uint32_t>(attributes.size()), &der,
                                          &n),
              QELError_NoErr);
    const Bytes got(der, der + n);
    EXPECT_EQ(qelMemFree(der), QELError_NoErr);
    const std::string expected = "3037" + pkitest::toHex(basic, sizeof basic) +
                                 "3027" "0603551d11" "0420" "301e" "8209682e6578616d706c65" "810b6140622e6578616d706c65"
                                 "87040a000001";
    // The CommonName attribute contributes nothing: the output is only the passed-through
    // extension followed by the subjectAltName.
    EXPECT_EQ(pkitest::toHex(got.data(), got.size()), expected);
    // Nothing to make: no output. A broken extension: refused.
    const std::vector<QELCertAttribute> none = {attr(QELCertAttr_CommonName, "x"), attr(QELCertAttr_DNSName, "")};
    // A CommonName alone and an empty DNS name give nothing to encode, so success comes with a
    // null buffer and zero length.
    ASSERT_EQ(qelExtensionsFromAttributes(ctx, none.data(), 2, &der, &n), QELError_NoErr);
    EXPECT_EQ(der, nullptr);
    EXPECT_EQ(n, 0u);
    // Length 3 cuts the valid extension to its first three octets, which must be refused rather
    // than copied through.
    const QELCertAttribute broken = {QELCertAttr_Extension, 3, basic, 0};
    EXPECT_EQ(qelExtensionsFromAttributes(ctx, &broken, 1, &der, &n), QELError_PKIRequestFailed);
}

TEST_F(EnrolTest, PublicKeyInfoOfDatabaseKeys)
{
    // The key database is opened from a test data file; every primary key and subkey in it is
    // checked, and other object types are skipped.
    QELKeyDB *db = openOwned(keystest::readFile(keystest::dataPath("keyedit_secret.gpg")));
    ASSERT_NE(db, nullptr);
    QELKeyIter *iter = nullptr;
    ASSERT_EQ(qelKeyIterNewOnDB(db, &iter), QELError_NoErr);
    // The loop must meet at least one key of each of the three kinds, so the data file has to hold
    // all of them.
    int seen[3] = {}; // RSA, DSA, ElGamal
    QELKeyObject *object = nullptr;
    while (qelKeyIterNext(iter, -1, &object) == QELError_NoErr) {
        if (qelKeyObjType(object) != QELObjectType_Key && qelKeyObjType(object) != QELObjectType_SubKey)
            continue;
        std::int32_t algorithm = 0;
        ASSERT_EQ(qelKeyObjGetNumberProperty(object, QELProperty_Algorithm, &algorithm), QELError_NoErr);
        QELX509Codec codec(qelContextGetMemoryMgr(ctx));
        QELPublicKeyInfo info{};
        const QELStatus s = qelKeyPublicKeyInfo(object, codec.get(), &info);
        // Keys of algorithm 16 must be refused as unsupported and leave info.algorithm null; they
        // count in the third slot and skip the comparison.
        if (algorithm == 16) {
            EXPECT_EQ(s, QELError_UnsupportedAlgorithm);
            EXPECT_EQ(info.algorithm, nullptr);
            ++seen[2];
            continue;
        }
        ASSERT_EQ(s, QELError_NoErr);
        // The pieces make the SubjectPublicKeyInfo the key code writes
        // (itself checked against OpenSSL).
        std::size_t n = 0;
        // The first call with a null buffer only reports the size; the second fills a buffer of
        // that size.
        ASSERT_EQ(qelX509KeyToSubjectPublicKeyInfo(ctx, object, nullptr, &n), QELError_NoErr);
        Bytes spki(n);
        ASSERT_EQ(qelX509KeyToSubjectPublicKeyInfo(ctx, object, spki.data(), &n), QELError_NoErr);
        const std::string hex = pkitest::toHex(spki.data(), spki.size());
        // Rebuilds the algorithm OBJECT IDENTIFIER with tag 06, the first in-memory octet of
        // algorithmLength as its one-octet length, then the parameters, and expects that run
        // inside the SubjectPublicKeyInfo.
        EXPECT_NE(hex.find("06" + pkitest::toHex(reinterpret_cast<const std::uint8_t *>(&info.algorithmLength), 1) +
                           pkitest::toHex(info.algorithm, info.algorithmLength) +
                           pkitest::toHex(info.parameters, info.parametersLength)),
                  std::string::npos);
        // The "00" is the BIT STRING's unused-bits octet, which precedes the public key bytes.
        EXPECT_NE(hex.find("00" + pkitest::toHex(info.publicKey, info.publicKeyLength)), std::string::npos);
        if (algorithm == 17) {
            // dsa-with-sha256 (RFC 5758)
            EXPECT_EQ(pkitest::toHex(info.signatureAlgorithm, info.signatureAlgorithmLength), "608648016503040302");
            EXPECT_EQ(info.signatureParameters, nullptr);
            // DSA parameters must begin as a SEQUENCE (0x30) and the public key as an INTEGER
            // (0x02).
            EXPECT_EQ(info.parameters[0], 0x30);
            EXPECT_EQ(info.publicKey[0], 0x02);
            ++seen[1];
        } else {
            // sha256WithRSAEncryption (RFC 4055)
            EXPECT_EQ(pkitest::toHex(info.signatureAlgorithm, info.signatureAlgorithmLength), "2a864886f70d01010b");
            // Every algorithm other than 17 that reaches here is checked as RSA, whose signature
            // and key parameters are both the DER NULL 0500.
            EXPECT_EQ(pkitest::toHex(info.signatureParameters, info.signatureParametersLength), "0500");
            EXPECT_EQ(pkitest::toHex(info.parameters, info.parametersLength), "0500");
            ++seen[0];
        }
        // Freed only on the success path; the refused algorithm 16 case continues before reaching
        // here.
        qelPublicKeyInfoFree(&info);
    }
    EXPECT_EQ(qelKeyIterFree(iter), QELError_NoErr);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

} // namespace
