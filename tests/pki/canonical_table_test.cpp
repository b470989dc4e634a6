// The table that tests/pki/data/canonical/make_canonical.py made with
// Python's cryptography and judged with `openssl verify -x509_strict`:
// issuer names that differ from the CA's subject only in string type, letter
// case or spacing (in a CRL and in a certificate), a CRL under a name no
// certificate holds, leaves named by their common name alone under DNS
// constraints, and certificates whose signed TBSCertificate is not DER in
// one place (an empty ENUMERATED among them). The public certificate-list
// check and the toolkit's chain check give OpenSSL's verdict except where
// the table says why not; every non-DER certificate is refused by each entry
// point (both decoders, the key database's import, the list check, the
// toolkit), and every other certificate of the table read by each.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_libcrypto_callbacks.h"
#include "pki_test_util.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelOptionList.h"
#include "qelX509.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/canonical/";

struct CanonicalCase {
    std::string name, target;
    std::vector<std::string> untrusted, trusted, crls;
    std::string hostile, openssl, message, expect, differs;
};

void PrintTo(const CanonicalCase &c, std::ostream *os) { *os << c.name; }

std::vector<CanonicalCase> loadCases()
{
    std::vector<CanonicalCase> cases;
    for (const std::vector<std::string> &f : pkitest::tableRows(kDir + "cases.txt", 10))
        cases.push_back(CanonicalCase{f[0], f[1], pkitest::listField(f[2]), pkitest::listField(f[3]),
                                      pkitest::listField(f[4]), f[5] == "-" ? "" : f[5], f[6], f[7], f[8], f[9]});
    return cases;
}

const std::map<std::string, pkitest::Verdict> &kOutcomes = pkitest::verdicts();

class CanonicalTable : public keystest::ContextTest, public ::testing::WithParamInterface<CanonicalCase> {
protected:
    Bytes file(const std::string &name) const { return files({name}).front(); }
    std::vector<Bytes> files(const std::vector<std::string> &names) const
    {
        return pkitest::caseFiles(kDir + "cases/" + GetParam().name, names);
    }
    std::vector<std::string> certificateFiles() const
    {
        std::vector<std::string> all = {GetParam().target};
        all.insert(all.end(), GetParam().untrusted.begin(), GetParam().untrusted.end());
        all.insert(all.end(), GetParam().trusted.begin(), GetParam().trusted.end());
        return all;
    }
};

TEST_P(CanonicalTable, RecordedBesideOpenSSL)
{
    const CanonicalCase &c = GetParam();
    ASSERT_TRUE(kOutcomes.count(c.expect)) << c.expect;
    EXPECT_EQ(c.expect == "ok", (c.openssl == "ok") == c.differs.empty())
        << "OpenSSL: " << c.openssl << " " << c.message << "; differs: " << c.differs;
}

TEST_P(CanonicalTable, CertificateListCheck)
{
    const CanonicalCase &c = GetParam();
    std::vector<Bytes> peerCerts = {file(c.target)};
    for (const Bytes &b : files(c.untrusted))
        peerCerts.push_back(b);
    const Bytes peer = pkitest::certificateList(peerCerts), trusted = pkitest::certificateList(files(c.trusted));
    const Bytes crls = c.crls.empty() ? Bytes{} : pkitest::certificateList(files(c.crls));
    EXPECT_EQ(qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(),
                                           crls.empty() ? nullptr : crls.data(), crls.size()),
              kOutcomes.at(c.expect).sdk)
        << "OpenSSL: " << c.openssl << " " << c.message;
}

// The toolkit's store and chain check: a non-DER certificate does not get
// into the store; a CRL goes in under the CA whose name it gives.
TEST_P(CanonicalTable, ToolkitChainCheck)
{
    const CanonicalCase &c = GetParam();
    pkitest::Context pki;
    pki.get()->verify = pkicb::verify;
    for (const std::string &f : certificateFiles()) {
        const Bytes der = file(f);
        EXPECT_EQ(qelPKICertificateImport(der.data(), der.size(), pki),
                  f == c.hostile ? QELPKIError_ASN1Parse : 0)
            << f;
    }
    if (!c.hostile.empty())
        return;
    for (const Bytes &b : files(c.crls)) {
        const int32_t took = qelPKIImportCRL(b.data(), b.size(), pki, 0);
        if (c.expect == "revoked") {
            EXPECT_EQ(took, 0);
        } else {
            EXPECT_TRUE(took == 0 || took == QELPKIError_NotFound) << took;
        }
    }
    // A CRL the store refused (it names no CA the store holds) still claims
    // what its key identifier names: the status is unknown, never good.
    const std::string &expect = c.expect;
    const Bytes target = file(c.target);
    QELPKICertificate *object = nullptr;
    ASSERT_EQ(qelPKICertificateDecode(&object, target.data(), target.size(), pki), 0);
    EXPECT_EQ(qelPKICertificateVerifyChain(object, 0, pki), kOutcomes.at(expect).toolkit)
        << "OpenSSL: " << c.openssl << " " << c.message;
    qelPKICertificateFree(object, pki);
}

// Both decoders and the key database's import read every certificate of
// the table but the non-DER one, which each refuses with its DER status.
TEST_P(CanonicalTable, DecodersAndKeyDatabaseImport)
{
    const CanonicalCase &c = GetParam();
    for (const std::string &f : certificateFiles()) {
        SCOPED_TRACE(f);
        const Bytes der = file(f);
        const bool hostile = f == c.hostile;
        ASN1Key_Certificate *record = nullptr;
        EXPECT_EQ(qelX509DecodeCertificate(ctx, der.data(), der.size(), &record),
                  hostile ? QELError_CodecFailed : QELError_NoErr);
        EXPECT_EQ(qelX509FreeCertificate(ctx, record), QELError_NoErr);
        QELKeyDB *imported = nullptr;
        const QELStatus took = qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, der.data(), der.size()),
                                             qelOptionInputFormat(ctx, 10000), qelOptionLastOption(ctx));
        EXPECT_EQ(took, hostile ? QELError_BadDER : QELError_NoErr);
        if (imported != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);
        }
    }
}

// The key database takes a CRL under the certificate whose subject matches
// its issuer by the same rule as the verifiers.
TEST_P(CanonicalTable, KeyDatabaseCRLImport)
{
    const CanonicalCase &c = GetParam();
    if (c.crls.empty())
        GTEST_SKIP() << "no CRL";
    const Bytes ca = file(c.untrusted.at(0));
    QELKeyDB *caDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(ca.data(), ca.size(), ctx, nullptr, &caDB), QELError_NoErr);
    for (const Bytes &crl : files(c.crls)) {
        Bytes set = {0x31, 0x82, std::uint8_t(crl.size() >> 8), std::uint8_t(crl.size())};
        set.insert(set.end(), crl.begin(), crl.end());
        QELKeyDB *crlDB = nullptr;
        std::uint32_t notTaken = 9;
        ASSERT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, caDB, &crlDB, &notTaken), QELError_NoErr);
        EXPECT_EQ(notTaken, c.expect == "revoked" ? 0u : 1u);
        EXPECT_EQ(crlDB != nullptr, c.expect == "revoked");
        if (crlDB != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(crlDB), QELError_NoErr);
        }
    }
    EXPECT_EQ(qelKeyDBRelease(caDB), QELError_NoErr);
}

INSTANTIATE_TEST_SUITE_P(OpenSSL, CanonicalTable, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<CanonicalCase> &info) { return info.param.name; });

TEST(CanonicalTableFile, HoldsEveryKindOfCase)
{
    const std::vector<CanonicalCase> cases = loadCases();
    for (const char *name :
         {"crl_issuer_printable", "crl_issuer_case_and_spaces", "cert_issuer_printable", "cert_issuer_bmp_lower_case",
          "cn_excluded_host", "cn_permitted_outside", "cn_permitted_dns_san_decides", "der_pathlen_negative",
          "der_pathlen_nonminimal", "der_boolean_length_2", "der_boolean_01", "der_extension_value_truncated",
          "der_extension_value_long_length", "der_set_of_unsorted", "der_pathlen_zero_by_hand",
          "der_set_of_sorted_by_hand", "der_signature_parameters_empty_enumerated"}) {
        bool found = false;
        for (const CanonicalCase &c : cases)
            found = found || c.name == name;
        EXPECT_TRUE(found) << name;
    }
}

} // namespace
