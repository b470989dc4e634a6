// Names as text and the chain a PKCS #12 export carries: UTF8String and
// BMPString values as escaped text, the key-creation attribute left out of a
// certificate's user ID whatever quoting its "=" calls for, and a chain that
// ends where its issuer is not in any open database.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_test_util.h"
#include "qelKeyObjInternal.h"
#include "qelMemory.h"
#include "qelPKINameInternal.h"
#include "qelX509ExportInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string nameText(ASN1_Name *name, QELPKIContext *ctx)
{
    char *text = nullptr;
    EXPECT_EQ(qelPKINameToText(&text, name, ctx), 0);
    const std::string out = text != nullptr ? text : "";
    qel::pki::release(ctx, text);
    return out;
}

TEST(NameText, UnicodeValuesAreEscapedText)
{
    pkitest::Context ctx;
    // The text parses to a UTF8String and renders the same way back.
    ASN1_Name *name = nullptr;
    ASSERT_EQ(qelPKINameNew(&name, ctx), 0);
    ASSERT_EQ(qelPKINameFromText(name, "CN=caf\\C3\\A9", ctx), 0);
    EXPECT_EQ(nameText(name, ctx), "CN=caf\\C3\\A9");
    EXPECT_EQ(qelPKINameFree(name, ctx), 0);
    // A BMPString of the same characters, with a special that needs its
    // backslash, and one of three UTF-8 octets.
    ASSERT_EQ(qelPKINameNew(&name, ctx), 0);
    const std::uint8_t cn[] = {0x55, 0x04, 0x03};
    const std::uint8_t bmp[] = {0x1E, 0x0A, 0x00, 0x63, 0x00, 0x61, 0x00, 0x66, 0x00, 0xE9, 0x00, 0x2C};
    const std::uint8_t utf8[] = {0x0C, 0x05, 0x78, 0xE2, 0x82, 0xAC, 0x2B};
    const std::uint8_t o[] = {0x55, 0x04, 0x0A};
    ASSERT_EQ(qelPKINameAddAttribute(name, o, 3, utf8, sizeof utf8, ctx), 0);
    ASSERT_EQ(qelPKINameAddAttribute(name, cn, 3, bmp, sizeof bmp, ctx), 0);
    EXPECT_EQ(nameText(name, ctx), "CN=caf\\C3\\A9\\,,O=x\\E2\\82\\AC\\+");
    EXPECT_EQ(qelPKINameFree(name, ctx), 0);
    // Octets that are not UTF-8 stay hexadecimal.
    ASSERT_EQ(qelPKINameNew(&name, ctx), 0);
    const std::uint8_t broken[] = {0x0C, 0x02, 0xC3, 0x28};
    ASSERT_EQ(qelPKINameAddAttribute(name, cn, 3, broken, sizeof broken, ctx), 0);
    EXPECT_EQ(nameText(name, ctx), "CN=#0c02c328");
    EXPECT_EQ(qelPKINameFree(name, ctx), 0);
}

class X509Text : public keystest::ContextTest {};

TEST_F(X509Text, KeyCreationAttributeIsNotPartOfTheUserID)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL";
    pkitest::Workdir dir;
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 30 "
                     "-subj '/O=Org/OU=QELKeyCreation=0x5F5E1000/OU=Sales=North/CN=Holder' && "
                     "openssl x509 -in c.pem -outform DER -out c.der"),
              0);
    const Bytes der = dir.read("c.der");
    ASN1Key_Certificate *cert = nullptr;
    ASSERT_EQ(qelX509DecodeCertificate(ctx, der.data(), der.size(), &cert), QELError_NoErr);
    QELX509Codec codec(qelContextGetMemoryMgr(ctx));
    char text[256] = {};
    std::size_t size = sizeof text - 1;
    ASSERT_EQ(qelX509NameText(codec.get(), &cert->tbsCertificate.subject, reinterpret_cast<std::uint8_t *>(text),
                              &size),
              QELError_NoErr);
    // Another OU whose value holds "=" is quoted and kept.
    EXPECT_EQ(std::string(text, size), "CN=Holder, OU=\"Sales=North\", O=Org");
    EXPECT_EQ(qelX509FreeCertificate(ctx, cert), QELError_NoErr);
}

TEST_F(X509Text, ExportedChainEndsWhereTheIssuerIsMissing)
{
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/chains/cases/rsa_sha1_depth2/";
    const Bytes leaf = readFile(dir + "0.der");
    ASSERT_FALSE(leaf.empty());
    Bytes set = {0x31, 0x82, std::uint8_t(leaf.size() >> 8), std::uint8_t(leaf.size())};
    set.insert(set.end(), leaf.begin(), leaf.end());
    QELKeyDB *db = nullptr;
    ASSERT_EQ(qelX509ImportCertificateSet(set.data(), set.size(), ctx, nullptr, &db), QELError_NoErr);
    QELKeyObject *sig = nullptr;
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
            for (QELKeyObject *g = u->firstChild; g != nullptr; g = g->next) {
                std::size_t n = 0;
                if (qelKeyObjSigX509Data(g, &n) != nullptr)
                    sig = g;
            }
    ASSERT_NE(sig, nullptr);
    std::uint8_t *block = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(qelX509EncodeCertChain(ctx, sig, &block, &length), QELError_NoErr);
    EXPECT_EQ(Bytes(block, block + length), set);
    EXPECT_EQ(qelMemFree(block), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

} // namespace
