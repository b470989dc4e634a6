// The chain table that OpenSSL made (tests/pki/data/chains/make_chains.sh):
// good chains of depth 1 to 4 over RSA and DSA with SHA-1 and SHA-256, and
// one fault per case. Both verifiers, the toolkit's chain verification and
// the public certificate-list check, must give the verdict `openssl verify`
// recorded beside each case, with the status that names the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_libcrypto_callbacks.h"
#include "pki_test_util.h"
#include "qelHashInternal.h"
#include "qelPKICRLInternal.h"
#include "qelPKIChainInternal.h"
#include "qelX509.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/chains/";

struct Case {
    std::string name;
    bool sha2 = false;
    std::vector<std::string> files; // end certificate first, root last
    std::string crl;                // empty when none
    std::string verdict;            // "ok" or OpenSSL's error number
    std::string message;
};

// Test names and messages show a case by its name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<std::string> split(const std::string &text, char by)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        out.push_back(part);
    return out;
}

std::vector<Case> loadCases()
{
    std::vector<Case> cases;
    std::ifstream in(kDir + "cases.txt");
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = split(line, '|');
        if (f.size() != 6)
            continue;
        cases.push_back(Case{f[0], f[1] == "1", split(f[2], ' '), f[3] == "-" ? "" : f[3], f[4], f[5]});
    }
    return cases;
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The status each verifier gives a faulty case; every other case passes.
struct Fault {
    const char *name;
    int32_t toolkit;
    QELStatus sdk;
};
constexpr Fault kFaults[] = {
    {"expired", QELPKIError_InvalidData, QELError_CertificateExpired},
    {"not_yet_valid", QELPKIError_NotYetValid, QELError_CertificateNotYetValid},
    {"wrong_signature", QELPKIError_InvalidSignature, QELError_BadCertificateSignature},
    {"non_ca_issuer", QELPKIError_NotCA, QELError_IssuerNotCA},
    {"path_length_exceeded", QELPKIError_PathLength, QELError_PathLengthExceeded},
    {"no_keycertsign", QELPKIError_NoKeyCertSign, QELError_IssuerNoKeyCertSign},
    {"unknown_critical", QELPKIError_UnhandledCritical, QELError_UnhandledCriticalExtension},
    {"mismatched_outer", QELPKIError_SignatureOIDMismatch, QELError_SignatureAlgorithmMismatch},
    {"revoked", QELPKIError_Revoked, QELError_CertificateRevoked},
};

const Fault *faultOf(const std::string &name)
{
    for (const Fault &f : kFaults)
        if (name == f.name)
            return &f;
    return nullptr;
}

// Whether the key database verifies SHA-256 signatures yet: the SHA-2 rows
// of the public check wait for it.
bool sdkHasSHA256()
{
    std::uint8_t oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    const ASN1_ObjectIdentifier record{sizeof oid, oid};
    std::int32_t publicKey = 0, hash = 0;
    static_cast<void>(qelX509SigAlgorithmToIds(&record, &publicKey, &hash));
    return hash != 0 && qelHashDescriptorFind(hash) != nullptr;
}


class ChainTable : public keystest::ContextTest, public ::testing::WithParamInterface<Case> {
protected:
    std::vector<Bytes> certificates() const
    {
        std::vector<Bytes> out;
        for (const std::string &f : GetParam().files)
            out.push_back(readFile(kDir + "cases/" + GetParam().name + "/" + f));
        return out;
    }
    Bytes crl() const { return GetParam().crl.empty() ? Bytes{} : readFile(kDir + "cases/" + GetParam().name + "/" + GetParam().crl); }
    // The recorded verdict, and the status a verifier owes it.
    bool opensslAccepts() const { return GetParam().verdict == "ok"; }
};

TEST_P(ChainTable, ToolkitAgreesWithOpenSSL)
{
    const Case &c = GetParam();
    const std::vector<Bytes> certs = certificates();
    ASSERT_GE(certs.size(), 2u);
    pkitest::Context pki;
    int calls = 0;
    pki.get()->verify = pkicb::verify;
    pki.get()->userData = &calls;
    // The end certificate goes in last, so that it heads the store.
    for (std::size_t i = certs.size(); i-- > 0;) {
        ASSERT_FALSE(certs[i].empty()) << c.files[i];
        ASSERT_EQ(qelPKICertificateImport(certs[i].data(), certs[i].size(), pki), 0) << c.files[i];
    }
    const Bytes revocation = crl();
    if (!revocation.empty()) {
        ASSERT_EQ(qelPKIImportCRL(revocation.data(), revocation.size(), pki, 0), 0);
    }
    const int32_t ours = qelPKICertificateVerifyChain(pki.get()->certificates->certificate, 0, pki);
    const Fault *fault = faultOf(c.name);
    EXPECT_EQ(ours, fault != nullptr ? fault->toolkit : 0);
    EXPECT_EQ(ours == 0, opensslAccepts()) << "OpenSSL: " << c.verdict << " " << c.message;
}

TEST_P(ChainTable, CertificateListAgreesWithOpenSSL)
{
    const Case &c = GetParam();
    if (c.sha2 && !sdkHasSHA256())
        GTEST_SKIP() << "needs SHA-256 signatures in the key database, not yet supported on this branch";
    std::vector<Bytes> certs = certificates();
    ASSERT_GE(certs.size(), 2u);
    const Bytes trusted = pkitest::certificateList({certs.back()});
    certs.pop_back();
    const Bytes peer = pkitest::certificateList(certs);
    const Bytes revocation = crl();
    const Bytes crls = revocation.empty() ? Bytes{} : pkitest::certificateList({revocation});
    const QELStatus ours = qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(),
                                                        crls.empty() ? nullptr : crls.data(), crls.size());
    const Fault *fault = faultOf(c.name);
    EXPECT_EQ(ours, fault != nullptr ? fault->sdk : QELError_NoErr);
    EXPECT_EQ(ours == QELError_NoErr, opensslAccepts()) << "OpenSSL: " << c.verdict << " " << c.message;
}

// Every faulty case is in the table, and OpenSSL refused each of them.
TEST(ChainTableFile, HoldsEveryFaultRefusedByOpenSSL)
{
    const std::vector<Case> cases = loadCases();
    ASSERT_GE(cases.size(), 16u + std::size(kFaults));
    for (const Fault &f : kFaults) {
        bool found = false;
        for (const Case &c : cases)
            if (c.name == f.name) {
                found = true;
                EXPECT_NE(c.verdict, "ok") << c.name;
            }
        EXPECT_TRUE(found) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(OpenSSL, ChainTable, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

class CertificateListLength : public keystest::ContextTest {};

// The list's length bounds every read: a list cut anywhere, in a buffer of
// exactly the octets given, is refused before anything past them is read.
TEST_F(CertificateListLength, NeverReadsPastTheBuffer)
{
    const std::string dir = kDir + "cases/rsa_sha1_depth2/";
    const Bytes peer = pkitest::certificateList({readFile(dir + "0.der"), readFile(dir + "1.der")});
    const Bytes trusted = pkitest::certificateList({readFile(dir + "2.der")});
    ASSERT_EQ(qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(), nullptr, 0),
              QELError_NoErr);
    for (std::size_t n = 1; n < peer.size(); ++n) {
        const auto cut = std::make_unique<std::uint8_t[]>(n);
        std::copy(peer.begin(), peer.begin() + static_cast<std::ptrdiff_t>(n), cut.get());
        EXPECT_EQ(qelX509VerifyCertificateList(ctx, cut.get(), n, trusted.data(), trusted.size(), nullptr, 0),
                  QELError_BadDER)
            << n;
        EXPECT_EQ(qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(),
                                               cut.get(), n),
                  QELError_BadDER)
            << n;
    }
    for (std::size_t n = 1; n < trusted.size(); ++n) {
        const auto cut = std::make_unique<std::uint8_t[]>(n);
        std::copy(trusted.begin(), trusted.begin() + static_cast<std::ptrdiff_t>(n), cut.get());
        EXPECT_EQ(qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), cut.get(), n, nullptr, 0),
                  QELError_BadDER)
            << n;
    }
    // A total length that claims more than the buffer, and an entry that
    // claims more than the total.
    Bytes longer = peer;
    longer[2] = static_cast<std::uint8_t>(longer[2] + 1);
    EXPECT_EQ(qelX509VerifyCertificateList(ctx, longer.data(), longer.size(), trusted.data(), trusted.size(), nullptr, 0),
              QELError_BadDER);
    Bytes entry = peer;
    entry[5] = static_cast<std::uint8_t>(entry[5] + 1);
    EXPECT_EQ(qelX509VerifyCertificateList(ctx, entry.data(), entry.size(), trusted.data(), trusted.size(), nullptr, 0),
              QELError_BadDER);
    // No trusted list at all: the walk reaches the peer's root.
    const Bytes whole = pkitest::certificateList({readFile(dir + "0.der"), readFile(dir + "1.der"), readFile(dir + "2.der")});
    EXPECT_EQ(qelX509VerifyCertificateList(ctx, whole.data(), whole.size(), nullptr, 0, nullptr, 0),
              QELError_CertificateMismatch);
    EXPECT_EQ(qelX509VerifyCertificateList(ctx, whole.data(), whole.size(), nullptr, 3, nullptr, 0), QELError_BadDER);
}

} // namespace
