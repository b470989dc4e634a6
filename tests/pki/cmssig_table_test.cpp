// A signed message counts only under the algorithm its signer info names:
// the table data/cmssig/make_cmssig.py made holds messages OpenSSL signed
// (CMS with and without signed attributes, PKCS #7) with an RSA and a DSA
// key, whose signer info then names another signature algorithm (another
// kind of key, another digest than its own, RSASSA-PSS, ECDSA) or another
// digest, each beside OpenSSL's verdict. The legacy labels (rsaEncryption,
// id-dsa, sha256WithRSAEncryption over SHA-256) stay good. Each is read by
// the PKCS #7 import with the signer's certificate in a key database (as
// imported, and as a ring read back from its packets) and by the toolkit's
// check with the SDK's callbacks; none calls valid what the table calls
// invalid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asn1PKCS7.h"
#include "pki_peer_fixture.h"
#include "pki_test_util.h"
#include "qelPKI.h"
#include "qelPKIPKCS7ImportInternal.h"
#include "qelPKISDKInternal.h"
#include "qelX509KeyPacketsInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/cmssig/";

struct SignerCase {
    std::string name, signer, message, peer, expect, differs;
};

void PrintTo(const SignerCase &c, std::ostream *os) { *os << c.name; }

std::vector<SignerCase> loadCases()
{
    std::vector<SignerCase> out;
    for (const std::vector<std::string> &f : pkitest::tableRows(kDir + "cases.txt", 6))
        out.push_back(SignerCase{f[0], f[1], f[2], f[3], f[4], f[5]});
    return out;
}

Bytes file(const std::string &name) { return keystest::readFile(kDir + name); }

class SignerInfoLabels : public pkitest::PeerContextTest, public ::testing::WithParamInterface<SignerCase> {
protected:
    void TearDown() override
    {
        if (imported != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);
        }
        pkitest::PeerContextTest::TearDown();
    }
    bool valid() const { return GetParam().expect == "valid"; }

    // The signer's certificate as the key database imports it.
    QELKeyDB *signerDB()
    {
        if (imported == nullptr) {
            const Bytes der = file(GetParam().signer);
            EXPECT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &imported), QELError_NoErr);
        }
        return imported;
    }

    // The PKCS #7 import's verdict on the message with the signer's key.
    void expectImport(QELKeyDB *db)
    {
        ASSERT_NE(db, nullptr);
        const Bytes message = file(GetParam().message);
        QELPKCS7ImportResult r{};
        ASSERT_EQ(qelCertImportPKCS7(ctx, message.data(), message.size(), db, nullptr, &r), QELError_NoErr);
        for (std::uint8_t *block : {r.certificates, r.crls})
            if (block != nullptr) {
                EXPECT_EQ(qelMemFree(block), QELError_NoErr);
            }
        EXPECT_EQ(r.isSigned, 1);
        EXPECT_EQ(r.signerKey, pkitest::firstKey(db));
        EXPECT_EQ(r.signerFound, 1);
        EXPECT_EQ(r.signatureValid, valid() ? 1 : 0);
    }

    QELKeyDB *imported = nullptr;
};

// Our verdict is OpenSSL's unless the table says why not; OpenSSL's
// refusal is never our acceptance.
TEST_P(SignerInfoLabels, RecordedBesideThePeer)
{
    const SignerCase &c = GetParam();
    EXPECT_EQ(valid(), (c.peer == "ok") == c.differs.empty()) << c.peer << "; differs: " << c.differs;
    if (c.peer != "ok") {
        EXPECT_FALSE(valid());
    }
}

// The import with the signer's certificate as imported.
TEST_P(SignerInfoLabels, ImportBesideTheImportedCertificate) { expectImport(signerDB()); }

// The import with the signer's certificate read back from its packets.
TEST_P(SignerInfoLabels, ImportBesideARingOfTheCertificate)
{
    ASSERT_NE(signerDB(), nullptr);
    QELKeyDB *ring = openOwned(keystest::ringBytes(signerDB()));
    expectImport(ring);
}

// The toolkit's check of the signer info with the SDK's digest and verify
// callbacks over the signer's key.
TEST_P(SignerInfoLabels, ToolkitWithTheSDKCallbacks)
{
    QELKeyDB *db = signerDB();
    ASSERT_NE(db, nullptr);
    pkitest::Context toolkit;
    ASN1Context *codec = toolkit.codec();
    const Bytes der = file(GetParam().signer), message = file(GetParam().message);
    ASN1_Certificate *certificate = nullptr;
    std::int32_t err = 0;
    ASSERT_EQ(asn1Unpack_Certificate(codec, &certificate, der.data(), der.size(), &err), der.size());
    ASN1_ContentInfo *info = qelPKIDecodeContentInfo(message.data(), message.size(), codec);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->content, nullptr);
    ASN1_SignedData *sd = qelPKIDecodeSignedData(info->content->data, info->content->length, codec);
    ASSERT_NE(sd, nullptr);
    QELPKICallbackData data{nullptr, ctx, pkitest::firstKey(db)};
    const int32_t verdict =
        qelPKISignedDataVerify(nullptr, nullptr, sd, certificate, qelPKISDKDigest, &data, qelPKISDKVerifyData, &data,
                               codec);
    if (valid()) {
        EXPECT_EQ(verdict, 0);
    } else {
        EXPECT_NE(verdict, 0);
    }
    asn1Free_SignedData(codec, sd);
    asn1Free_ContentInfo(codec, info);
    asn1Free_Certificate(codec, certificate);
}

INSTANTIATE_TEST_SUITE_P(Table, SignerInfoLabels, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<SignerCase> &info) { return info.param.name; });

TEST(SignerInfoLabelTable, HoldsEveryKindOfMismatch)
{
    int valid[2] = {}, invalid[2] = {};
    for (const SignerCase &c : loadCases())
        ++(c.expect == "valid" ? valid : invalid)[c.signer == "signer_dsa.der" ? 1 : 0];
    EXPECT_GE(valid[0], 9);
    EXPECT_GE(valid[1], 6);
    EXPECT_GE(invalid[0], 20);
    EXPECT_GE(invalid[1], 15);
}

} // namespace
