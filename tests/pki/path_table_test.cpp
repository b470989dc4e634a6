// The certification path table that tests/pki/data/paths/make_paths.py made
// with Python's cryptography and judged with `openssl verify -x509_strict`:
// name constraints of every form, issuers found among several candidates
// (key rollover, a re-issued intermediate, a cross-certificate, a loop,
// repeated certificates), revocation that fails closed, times from 1950 to
// 9999, policies, extended key usage, an empty subject with a critical
// subjectAltName and an ECDSA issuer. The public certificate-list check, the
// toolkit's chain check and the path builder they share must each give the
// verdict OpenSSL recorded, with the status that names the fault, except in
// the cases the table says differ and why.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_libcrypto_callbacks.h"
#include "pki_test_util.h"
#include "qelPKICRLInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIPathInternal.h"
#include "qelX509.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/paths/";

struct PathCase {
    std::string name, target;
    std::vector<std::string> untrusted, trusted, crls, options;
    std::string openssl, message, expect, differs;
    bool has(const std::string &option) const
    {
        for (const std::string &o : options)
            if (o == option)
                return true;
        return false;
    }
    std::string purpose() const
    {
        for (const std::string &o : options)
            if (o.rfind("purpose=", 0) == 0)
                return o.substr(8);
        return {};
    }
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

std::vector<PathCase> loadCases()
{
    std::vector<PathCase> cases;
    for (const std::vector<std::string> &f : pkitest::tableRows(kDir + "cases.txt", 10))
        cases.push_back(PathCase{f[0], f[1], pkitest::listField(f[2]), pkitest::listField(f[3]),
                                 pkitest::listField(f[4]), pkitest::listField(f[5], ','), f[6], f[7], f[8], f[9]});
    return cases;
}

const std::map<std::string, pkitest::Verdict> &kOutcomes = pkitest::verdicts();

// A critical constraint of a form not checked is refused as such.
int32_t toolkitStatus(const PathCase &c)
{
    return c.name == "nc_unchecked_form" ? QELPKIError_UnsupportedGeneralName : kOutcomes.at(c.expect).toolkit;
}

constexpr std::uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr std::uint8_t kClientAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};

class PathTable : public keystest::ContextTest, public ::testing::WithParamInterface<PathCase> {
protected:
    Bytes file(const std::string &name) const { return keystest::readFile(kDir + "cases/" + GetParam().name + "/" + name); }
    std::vector<Bytes> files(const std::vector<std::string> &names) const
    {
        std::vector<Bytes> out;
        for (const std::string &n : names)
            out.push_back(file(n));
        return out;
    }
    // A caller option the public entry points have no way to give.
    bool callerOnly() const { return !GetParam().purpose().empty() || GetParam().has("explicit_policy"); }
};

TEST_P(PathTable, RecordedBesideOpenSSL)
{
    const PathCase &c = GetParam();
    ASSERT_TRUE(kOutcomes.count(c.expect)) << c.expect;
    // Our verdict is OpenSSL's unless the table says why it is not.
    EXPECT_EQ(c.expect == "ok", (c.openssl == "ok") == c.differs.empty())
        << "OpenSSL: " << c.openssl << " " << c.message << "; differs: " << c.differs;
}

// The public certificate-list check: the target heads the peer's list, the
// untrusted certificates follow, the trusted ones are the trusted list.
TEST_P(PathTable, CertificateListCheck)
{
    const PathCase &c = GetParam();
    if (callerOnly())
        GTEST_SKIP() << "the certificate-list check takes no purpose or policy from its caller";
    std::vector<Bytes> peerCerts = {file(c.target)};
    for (const Bytes &b : files(c.untrusted))
        peerCerts.push_back(b);
    const Bytes peer = pkitest::certificateList(peerCerts), trusted = pkitest::certificateList(files(c.trusted));
    const Bytes crls = c.crls.empty() ? Bytes{} : pkitest::certificateList(files(c.crls));
    const QELStatus ours = qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(),
                                                        crls.empty() ? nullptr : crls.data(), crls.size());
    EXPECT_EQ(ours, kOutcomes.at(c.expect).sdk) << "OpenSSL: " << c.openssl << " " << c.message;
}

// The shared path builder with the toolkit's signature checks through
// libcrypto, given the caller's purpose and policy requirement.
TEST_P(PathTable, PathBuilderWithCallerOptions)
{
    const PathCase &c = GetParam();
    if (c.expect == "unsupported")
        GTEST_SKIP() << "the toolkit's callback decides which algorithms it verifies";
    pkitest::Context pki;
    pki.get()->verify = pkicb::verify;
    std::vector<QELPKICertificate *> owned;
    std::vector<qel::pki::PathCandidate> pool;
    auto decode = [&](const Bytes &der) {
        QELPKICertificate *object = nullptr;
        EXPECT_EQ(qelPKICertificateDecode(&object, der.data(), der.size(), pki), 0);
        owned.push_back(object);
        return object;
    };
    for (const Bytes &b : files(c.trusted))
        pool.push_back({decode(b), true});
    for (const Bytes &b : files(c.untrusted))
        pool.push_back({decode(b), false});
    QELPKICertificate *target = decode(file(c.target));
    std::vector<ASN1_CertificateList *> crls;
    for (const Bytes &b : files(c.crls)) {
        ASN1_CertificateList *crl = nullptr;
        EXPECT_EQ(qelPKICRLDecode(&crl, b.data(), b.size(), pki), 0);
        crls.push_back(crl);
    }
    qel::pki::PathOptions options;
    options.now = static_cast<std::int64_t>(std::time(nullptr));
    options.crls = crls;
    options.requireExplicitPolicy = c.has("explicit_policy");
    if (c.purpose() == "serverAuth") {
        options.purpose = kServerAuth;
        options.purposeLength = sizeof kServerAuth;
    } else if (c.purpose() == "clientAuth") {
        options.purpose = kClientAuth;
        options.purposeLength = sizeof kClientAuth;
    }
    QELPKIContext *context = pki.get();
    qel::pki::PathHooks hooks;
    hooks.verifyCertificate = [context](const QELPKICertificate &child, const QELPKICertificate &issuer) {
        const ASN1_Signed &s = *child.signedForm;
        return qel::pki::verifyWithKey(s.toBeSigned.data, s.toBeSigned.length, s.signatureAlgorithm,
                                       s.signatureValue, issuer, context);
    };
    hooks.verifyCRL = [&](std::size_t i, const QELPKICertificate &issuer) {
        std::uint8_t *tbs = nullptr;
        std::uint64_t length = 0;
        int32_t status = qelPKICRLEncodeTBS(&tbs, &length, crls[i], context);
        if (status == 0)
            status = qel::pki::verifyWithKey(tbs, length, crls[i]->signatureAlgorithm, crls[i]->signatureValue,
                                             issuer, context);
        context->allocator->free(context->allocator, tbs);
        return status;
    };
    EXPECT_EQ(qel::pki::buildPath(target, pool, options, hooks, pki), toolkitStatus(c))
        << "OpenSSL: " << c.openssl << " " << c.message;
    for (ASN1_CertificateList *crl : crls)
        qelPKICRLFree(crl, pki);
    for (QELPKICertificate *o : owned)
        qelPKICertificateFree(o, pki);
}

// The toolkit's public chain check over its store, where every stored
// self-issued certificate is a root: the cases whose trusted certificates
// are exactly the self-issued ones.
TEST_P(PathTable, ToolkitChainCheck)
{
    const PathCase &c = GetParam();
    if (callerOnly() || c.expect == "unsupported")
        GTEST_SKIP() << "needs caller options or an algorithm of the callback's choosing";
    pkitest::Context pki;
    pki.get()->verify = pkicb::verify;
    auto selfIssued = [&](const Bytes &der) {
        QELPKICertificate *object = nullptr;
        EXPECT_EQ(qelPKICertificateDecode(&object, der.data(), der.size(), pki), 0);
        const int32_t self = qelPKICertificateIsSelfIssued(object, pki);
        qelPKICertificateFree(object, pki);
        return self == 1;
    };
    for (const Bytes &b : files(c.trusted))
        if (!selfIssued(b))
            GTEST_SKIP() << "a trusted certificate that is not self-issued";
    for (const Bytes &b : files(c.untrusted))
        if (selfIssued(b))
            GTEST_SKIP() << "an untrusted self-issued certificate would be a root of the store";
    for (const Bytes &b : files(c.trusted))
        ASSERT_EQ(qelPKICertificateImport(b.data(), b.size(), pki), 0);
    for (const Bytes &b : files(c.untrusted))
        ASSERT_EQ(qelPKICertificateImport(b.data(), b.size(), pki), 0);
    const Bytes target = file(c.target);
    ASSERT_EQ(qelPKICertificateImport(target.data(), target.size(), pki), 0);
    for (const Bytes &b : files(c.crls))
        ASSERT_EQ(qelPKIImportCRL(b.data(), b.size(), pki, 0), 0);
    // The target went in last unless the store already held it.
    QELPKICertificate *object = nullptr;
    ASSERT_EQ(qelPKICertificateDecode(&object, target.data(), target.size(), pki), 0);
    const int32_t ours = qelPKICertificateVerifyChain(object, 0, pki);
    qelPKICertificateFree(object, pki);
    EXPECT_EQ(ours, toolkitStatus(c)) << "OpenSSL: " << c.openssl << " " << c.message;
}

INSTANTIATE_TEST_SUITE_P(OpenSSL, PathTable, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// The table covers what it was made for.
TEST(PathTableFile, HoldsEveryKindOfCase)
{
    const std::vector<PathCase> cases = loadCases();
    EXPECT_GE(cases.size(), 50u);
    for (const char *name :
         {"nc_dns_bad", "nc_email_bad", "nc_email_subject_bad", "nc_dirname_bad", "nc_ip_bad", "nc_uri_bad",
          "nc_unchecked_form", "rollover_two_root_keys", "reissued_intermediate", "cross_certificate", "loop",
          "duplicates", "second_candidate", "trusted_self_signed_target", "trusted_intermediate",
          "crl_unknown_critical_revoked", "crl_entry_unknown_critical", "crl_delta", "crl_indirect", "crl_expired",
          "crl_signer_without_crlsign", "time_1950_to_2050", "time_1950_to_9999", "policy_required_absent",
          "policy_required_present", "policy_explicit_by_caller_absent", "eku_purpose_refused",
          "eku_critical_no_purpose", "empty_subject_critical_san", "ecdsa_issuer"}) {
        bool found = false;
        for (const PathCase &c : cases)
            found = found || c.name == name;
        EXPECT_TRUE(found) << name;
    }
}

} // namespace
