// The certification path tables that tests/pki/data/paths/make_paths.py and
// tests/pki/data/revocation/make_revocation.py made with Python's
// cryptography and judged with `openssl verify -x509_strict`:
// name constraints of every form, issuers found among several candidates
// (key rollover, a re-issued intermediate, a cross-certificate, a loop,
// repeated certificates), revocation that fails closed, times from 1950 to
// 9999, policies, extended key usage, an empty subject with a critical
// subjectAltName and an ECDSA issuer; then CRLs that cannot be used (a
// broken or RSA-PSS signature, an unknown key, a delta, not DER, under a
// name no certificate holds), CRLs whose scope leaves the certificate out,
// key rollover with the CRLs of both keys, two CRLs of one key, an indirect
// CRL, a mesh of cross-certified CAs and a self-issued link between a
// root's keys. The public certificate-list check, the toolkit's chain check
// and the path builder they share must each give the verdict OpenSSL
// recorded, with the status that names the fault, except in the cases the
// table says differ and why; the key database takes no CRL the toolkit
// cannot use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../keys/keys_fixture.h"
#include "pki_libcrypto_callbacks.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyMan.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelX509FactsInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeysInternal.h"
#include "pki_test_util.h"
#include "qelPKICRLInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIPathInternal.h"
#include "qelTestEnv.h"
#include "qelX509.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kData = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/";

struct PathCase {
    std::string dir, name, target;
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

// One table: "paths" or "revocation".
std::vector<PathCase> loadCases(const std::string &table)
{
    const std::string dir = kData + table + "/";
    std::vector<PathCase> cases;
    for (const std::vector<std::string> &f : pkitest::tableRows(dir + "cases.txt", 10))
        cases.push_back(PathCase{dir, f[0], f[1], pkitest::listField(f[2]), pkitest::listField(f[3]),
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
    Bytes file(const std::string &name) const
    {
        return keystest::readFile(GetParam().dir + "cases/" + GetParam().name + "/" + name);
    }
    std::vector<Bytes> files(const std::vector<std::string> &names) const
    {
        std::vector<Bytes> out;
        for (const std::string &n : names)
            out.push_back(file(n));
        return out;
    }
    // The toolkit's store over the case, its CRLs added in the table's
    // order or the other way round, and its doors asked of the target.
    void checkInStore(const PathCase &c, bool reversed);
    // A caller option the public entry points have no way to give.
    bool callerOnly() const { return !GetParam().purpose().empty() || GetParam().has("explicit_policy"); }
    // A key database of the case's certificates (trusted, untrusted, then
    // the target; the other way round when reversed) and the more given.
    QELKeyDB *newRing(bool reversed = false, const std::vector<std::string> &more = {})
    {
        const PathCase &c = GetParam();
        std::vector<std::string> certificates = c.trusted;
        certificates.insert(certificates.end(), c.untrusted.begin(), c.untrusted.end());
        certificates.push_back(c.target);
        certificates.insert(certificates.end(), more.begin(), more.end());
        if (reversed)
            std::reverse(certificates.begin(), certificates.end());
        QELKeyDB *ring = nullptr;
        EXPECT_EQ(qelKeyDBNewInMemory(ctx, &ring), QELError_NoErr);
        for (const Bytes &b : files(certificates)) {
            QELKeyDB *one = nullptr;
            EXPECT_EQ(qelX509ImportCertificate(b.data(), b.size(), ctx, nullptr, &one), QELError_NoErr);
            if (one == nullptr)
                continue;
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(one), ring, nullptr), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(one), QELError_NoErr);
        }
        return ring;
    }
    // A CRL imported as DER under its issuer's key in the ring, and added.
    void addDER(QELKeyDB *ring, const Bytes &crl)
    {
        Bytes set = {0x31, 0x82, std::uint8_t(crl.size() >> 8), std::uint8_t(crl.size())};
        set.insert(set.end(), crl.begin(), crl.end());
        QELKeyDB *taken = nullptr;
        std::uint32_t notTaken = 0;
        if (qelX509ImportCRLs(set.data(), set.size(), ctx, ring, &taken, &notTaken) == QELError_NoErr &&
            taken != nullptr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(taken), ring, nullptr), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
        }
    }
    // The CRLs of a PKCS #7 brought into the ring by the key import (and
    // added), or by a decode run into it.
    void addPKCS7(QELKeyDB *ring, const Bytes &p7, bool decodeRun)
    {
        if (decodeRun) {
            EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, p7.data(), p7.size()), qelOptionInputFormat(ctx, 10000),
                                qelOptionKeyDB(ctx, ring), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                      QELError_NoErr);
            return;
        }
        QELKeyDB *taken = nullptr;
        if (qelImportKeys(ctx, &taken, qelOptionInputBuffer(ctx, p7.data(), p7.size()), qelOptionInputFormat(ctx, 10000),
                          qelOptionTargetKeyDB(ctx, ring), qelOptionLastOption(ctx)) == QELError_NoErr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(taken), ring, nullptr), QELError_NoErr);
            EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
        }
    }
};

TEST_P(PathTable, RecordedBesideOpenSSL)
{
    const PathCase &c = GetParam();
    ASSERT_TRUE(kOutcomes.count(c.expect)) << c.expect;
    // Our verdict is OpenSSL's unless the table says why it is not.
    EXPECT_EQ(c.expect == "ok", (c.openssl == "ok") == c.differs.empty())
        << "OpenSSL: " << c.openssl << " " << c.message << "; differs: " << c.differs;
    // Whatever the reason, never an acceptance where OpenSSL refuses for
    // revocation, but where it refuses a CRL whose signature fails that a
    // usable CRL outranks.
    if ((c.message.find("CRL") != std::string::npos || c.message.find("revoked") != std::string::npos) &&
        c.openssl != "8") {
        EXPECT_NE(c.expect, "ok") << c.message;
    }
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
    // The CRLs in the table's order and the other way round.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "CRLs last first" : "CRLs in order");
        std::vector<Bytes> given = files(c.crls);
        if (reversed)
            std::reverse(given.begin(), given.end());
        const Bytes crls = c.crls.empty() ? Bytes{} : pkitest::certificateList(given);
        const QELStatus ours = qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(),
                                                            trusted.size(), crls.empty() ? nullptr : crls.data(),
                                                            crls.size());
        EXPECT_EQ(ours, kOutcomes.at(c.expect).sdk) << "OpenSSL: " << c.openssl << " " << c.message;
    }
}

// The shared path builder with the toolkit's signature checks through
// libcrypto, given the caller's purpose and policy requirement.
TEST_P(PathTable, PathBuilderWithCallerOptions)
{
    const PathCase &c = GetParam();
    if (c.expect == "unsupported")
        GTEST_SKIP() << "the toolkit's callback decides which algorithms it verifies";
    if (c.expect == "der")
        GTEST_SKIP() << "a CRL that is not DER is refused before any path is built";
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
    std::vector<ASN1_CertificateList *> given;
    hooks.verifyCRL = [&](std::size_t i, const QELPKICertificate &issuer) {
        std::uint8_t *tbs = nullptr;
        std::uint64_t length = 0;
        int32_t status = qelPKICRLEncodeTBS(&tbs, &length, given[i], context);
        if (status == 0)
            status = qel::pki::verifyWithKey(tbs, length, given[i]->signatureAlgorithm, given[i]->signatureValue,
                                             issuer, context);
        context->allocator->free(context->allocator, tbs);
        return status;
    };
    // The CRLs in the table's order and the other way round.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "CRLs last first" : "CRLs in order");
        given = crls;
        if (reversed)
            std::reverse(given.begin(), given.end());
        options.crls = given;
        EXPECT_EQ(qel::pki::buildPath(target, pool, options, hooks, pki), toolkitStatus(c))
            << "OpenSSL: " << c.openssl << " " << c.message;
    }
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
    // The store's roots: self-issued and signed by their own key.
    auto selfSigned = [&](const Bytes &der) {
        QELPKICertificate *object = nullptr;
        EXPECT_EQ(qelPKICertificateDecode(&object, der.data(), der.size(), pki), 0);
        const ASN1_Signed &s = *object->signedForm;
        const bool self = qelPKICertificateIsSelfIssued(object, pki) == 1 &&
                          qel::pki::verifyWithKey(s.toBeSigned.data, s.toBeSigned.length, s.signatureAlgorithm,
                                                  s.signatureValue, *object, pki) == 0;
        qelPKICertificateFree(object, pki);
        return self;
    };
    for (const Bytes &b : files(c.trusted))
        if (!selfSigned(b))
            GTEST_SKIP() << "a trusted certificate that is not self-signed";
    for (const Bytes &b : files(c.untrusted))
        if (selfSigned(b))
            GTEST_SKIP() << "an untrusted self-signed certificate would be a root of the store";
    // The CRLs in the table's order and the other way round: the order of
    // adds never changes the verdict.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "CRLs last first" : "CRLs in order");
        checkInStore(c, reversed);
    }
}

void PathTable::checkInStore(const PathCase &c, bool reversed)
{
    pkitest::Context pki;
    pki.get()->verify = pkicb::verify;
    for (const Bytes &b : files(c.trusted))
        ASSERT_EQ(qelPKICertificateImport(b.data(), b.size(), pki), 0);
    for (const Bytes &b : files(c.untrusted))
        ASSERT_EQ(qelPKICertificateImport(b.data(), b.size(), pki), 0);
    const Bytes target = file(c.target);
    ASSERT_EQ(qelPKICertificateImport(target.data(), target.size(), pki), 0);
    // The store keeps only the CRLs it verifies, and says why of the
    // others; what they claim to cover is then of unknown status.
    std::vector<Bytes> crls = files(c.crls);
    if (reversed)
        std::reverse(crls.begin(), crls.end());
    for (const Bytes &b : crls)
        if (const int32_t added = qelPKIImportCRL(b.data(), b.size(), pki, 0); added != 0) {
            if (c.expect == "der") {
                EXPECT_EQ(added, QELPKIError_ASN1Parse);
            } else if (c.name.find("pss") != std::string::npos) {
                EXPECT_EQ(added, QELPKIError_UnsupportedAlgorithm);
            } else {
                EXPECT_TRUE(added == QELPKIError_InvalidSignature || added == QELPKIError_NotFound) << added;
            }
        }
    // A CRL refused for its encoding leaves its claim; one refused beside
    // a usable CRL at least as new gives way to it.
    const int32_t expected = c.expect == "der" ? QELPKIError_RevocationUnknown : toolkitStatus(c);
    // The target went in last unless the store already held it.
    QELPKICertificate *object = nullptr;
    ASSERT_EQ(qelPKICertificateDecode(&object, target.data(), target.size(), pki), 0);
    const int32_t ours = qelPKICertificateVerifyChain(object, 0, pki);
    // The toolkit's other two doors never call good what the chain check
    // finds revoked or undetermined for the target itself, and find the
    // CRL that revokes it among every key of its CA as the chain check
    // does.
    const bool aboutTarget = c.name != "crl_all_intermediate_revoked" && c.name.rfind("crl_scope_user_only", 0) != 0;
    if (c.dir.find("/revocation/") != std::string::npos && aboutTarget &&
        (c.expect == "revoked" || c.expect == "unknown" || c.expect == "der")) {
        EXPECT_NE(qelPKICheckRevocation(pki, object, 0), 0);
        EXPECT_NE(qelPKICertificateCheck(object, 0, pki), 0);
        if (c.expect == "revoked") {
            EXPECT_EQ(qelPKICheckRevocation(pki, object, 0), QELPKIError_Revoked);
            EXPECT_EQ(qelPKICertificateCheck(object, 0, pki), QELPKIError_Revoked);
        }
    }
    qelPKICertificateFree(object, pki);
    EXPECT_EQ(ours, expected) << "OpenSSL: " << c.openssl << " " << c.message;
}

// The key database takes a CRL only under a certificate whose key verifies
// it: none that the toolkit's store refuses, whoever holds the issuer.
TEST_P(PathTable, KeyDatabaseTakesNoCRLTheToolkitRefuses)
{
    const PathCase &c = GetParam();
    if (c.crls.empty())
        GTEST_SKIP() << "no CRL";
    pkitest::Context pki;
    pki.get()->verify = pkicb::verify;
    QELKeyDB *ring = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &ring), QELError_NoErr);
    std::vector<std::string> certificates = c.trusted;
    certificates.insert(certificates.end(), c.untrusted.begin(), c.untrusted.end());
    for (const Bytes &b : files(certificates)) {
        ASSERT_EQ(qelPKICertificateImport(b.data(), b.size(), pki), 0);
        QELKeyDB *one = nullptr;
        ASSERT_EQ(qelX509ImportCertificate(b.data(), b.size(), ctx, nullptr, &one), QELError_NoErr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(one), ring, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(one), QELError_NoErr);
    }
    for (const std::string &name : c.crls) {
        SCOPED_TRACE(name);
        const Bytes crl = file(name);
        if (qelPKIImportCRL(crl.data(), crl.size(), pki, 0) == 0)
            continue;
        Bytes set = {0x31, 0x82, std::uint8_t(crl.size() >> 8), std::uint8_t(crl.size())};
        set.insert(set.end(), crl.begin(), crl.end());
        QELKeyDB *taken = nullptr;
        std::uint32_t notTaken = 9;
        const QELStatus imported = qelX509ImportCRLs(set.data(), set.size(), ctx, ring, &taken, &notTaken);
        // Octets after a CRL break the set's framing: nothing is taken.
        if (c.expect == "der" && imported != QELError_NoErr) {
            EXPECT_EQ(taken, nullptr);
            continue;
        }
        // One whose signature the database cannot check says so.
        if (c.name.find("pss") != std::string::npos) {
            EXPECT_EQ(imported, QELError_UnsupportedAlgorithm);
            EXPECT_EQ(taken, nullptr);
            continue;
        }
        ASSERT_EQ(imported, QELError_NoErr);
        EXPECT_EQ(notTaken, 1u);
        EXPECT_EQ(taken, nullptr);
        if (taken != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
        }
    }
    EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
}

// Rows the chain checks cannot decide where the key database, which knows
// no "unknown", keeps a mark: a newer CRL that may not be used, is not yet
// issued or has long expired does not replace the older one that lists the
// certificate; a delta CRL's entries mark.
bool keyDatabaseMarksBeyondTheChain(const std::string &name)
{
    static const char *const rows[] = {
        "crl_base_plus_delta", "keydb_newer_unknown_critical", "keydb_newer_entry_unknown_critical",
        "keydb_newer_issuer_entries_not_indirect", "keydb_newer_not_yet_issued", "keydb_newer_long_expired",
        "keydb_part_newer_unknown_critical", "keydb_indirect_newer_unknown_critical"};
    return std::any_of(std::begin(rows), std::end(rows), [&](const char *row) { return name == row; });
}

// The ring's certificate of a case's target.
QELKeyObject *certificateIn(QELKeyDB *ring, const Bytes &target)
{
    for (QELKeyObject *k = ring->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
            for (QELKeyObject *sig = u->firstChild; sig != nullptr; sig = sig->next) {
                std::size_t length = 0;
                const std::uint8_t *der =
                    qelKeyObjType(sig) == QELObjectType_Signature ? qelKeyObjSigX509Data(sig, &length) : nullptr;
                if (der != nullptr && Bytes(der, der + length) == target)
                    return sig;
            }
    return nullptr;
}

// The key database: the case's certificates in one ring (in the table's
// order, or the other way round with its CRLs), the CRLs brought in by
// each road (imported as DER together or one at a time in either order, in
// one PKCS #7, by a decode run, or held in a second database the check is
// given), and the signatures checked; the target's certificate is marked
// revoked exactly where a usable CRL revokes it, or where the chain checks
// cannot tell and the database keeps an older CRL's mark (it knows no
// "unknown": a CRL that cannot decide is not marked by, and its chain
// checks answer for it). Whatever the road, the mark ends the same: a CRL
// that stopped deciding does not keep it, and one that may not decide does
// not lift it; either key of a CA's changeover speaks for the CA, in either
// order of its certificates and CRLs.
TEST_P(PathTable, KeyDatabaseMarksWhatIsRevoked)
{
    const PathCase &c = GetParam();
    if (c.crls.empty())
        GTEST_SKIP() << "no CRL";
    const Bytes target = file(c.target);
    // It marks the certificates a CRL lists, not those above them, and
    // checks a CRL with the key of every certificate of its issuer's name:
    // either key of a changeover speaks for the CA.
    const bool listed = (c.expect == "revoked" && c.name != "crl_all_intermediate_revoked") ||
                        keyDatabaseMarksBeyondTheChain(c.name);
    // The PKCS #7 of a CRL that is not DER is the other roads' concern.
    const bool wrapped = c.dir.find("/revocation/") != std::string::npos && c.expect != "der";
    const Bytes p7 = wrapped ? file("crls.p7") : Bytes();
    for (const char *way : {"together", "one at a time", "one at a time, last first", "one PKCS #7", "a decode run",
                            "beside a second database"}) {
        SCOPED_TRACE(way);
        const std::string road = way;
        if ((road == "one PKCS #7" || road == "a decode run") && p7.empty())
            continue;
        const bool lastFirst = road.back() == 't';
        QELKeyDB *ring = newRing(lastFirst);
        if (ring == nullptr)
            return;
        QELKeyDB *second = nullptr;
        if (road == "one PKCS #7" || road == "a decode run") {
            // A PKCS #7 whose CRLs cannot be checked brings none, as the
            // import of each alone does.
            addPKCS7(ring, p7, road == "a decode run");
        } else if (road == "beside a second database") {
            second = newRing();
            for (const Bytes &crl : files(c.crls))
                addDER(second, crl);
        } else {
            const bool each = road != "together";
            std::vector<std::string> crls = c.crls;
            if (lastFirst)
                std::reverse(crls.begin(), crls.end());
            for (const Bytes &crl : files(crls)) {
                addDER(ring, crl);
                if (each) {
                    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 0, nullptr, nullptr),
                              QELError_NoErr);
                }
            }
        }
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), second, 1, nullptr, nullptr), QELError_NoErr);
        QELKeyObject *targetSig = certificateIn(ring, target);
        ASSERT_NE(targetSig, nullptr);
        EXPECT_EQ(qelSigIsRevokedByCRL(targetSig), listed) << "OpenSSL: " << c.openssl << " " << c.message;
        if (second != nullptr) {
            // A mark the second database's CRLs set is not this one's to
            // lift while it does not hold them: a check of the ring alone
            // keeps it.
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 1, nullptr, nullptr), QELError_NoErr);
            EXPECT_EQ(qelSigIsRevokedByCRL(targetSig), listed);
            EXPECT_EQ(qelKeyDBRelease(second), QELError_NoErr);
        }
        EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
    }
}

// The live CRL object of a ring that carries the given DER.
QELKeyObject *crlIn(QELKeyDB *ring, const Bytes &der)
{
    for (QELKeyObject *k = ring->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *o = k->firstChild; o != nullptr; o = o->next) {
            std::size_t length = 0;
            const std::uint8_t *held = qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_CRL
                                           ? qelKeyObjCRLDER(o, &length)
                                           : nullptr;
            if (held != nullptr && Bytes(held, held + length) == der)
                return o;
        }
    return nullptr;
}

// The key database's steps that end where the table's CRLs alone would
// (OpenSSL's verdict is of that end): a CRL it held and removed (x0.der),
// a CA it held and removed, with its key and the CRLs under it (xu.der),
// and a mark a second database's CRL set (g0.der) once it holds that CRL
// and a newer one. The leaf is marked before the step; after it, as the
// CRLs held say, by every road the CRLs come.
TEST_P(PathTable, KeyDatabaseMarksFollowTheCRLsHeld)
{
    const PathCase &c = GetParam();
    const Bytes removedCRL = file("x0.der"), removedCA = file("xu.der"), marking = file("g0.der");
    if (removedCRL.empty() && marking.empty())
        GTEST_SKIP() << "no step";
    const Bytes target = file(c.target);
    const bool listedAfter = c.expect == "revoked";
    for (const char *way : {"DER, one at a time", "one PKCS #7", "a decode run"}) {
        SCOPED_TRACE(way);
        const std::string road = way;
        QELKeyDB *ring = newRing(false, removedCA.empty() ? std::vector<std::string>{} : std::vector<std::string>{"xu.der"});
        if (ring == nullptr)
            return;
        QELKeyObject *leaf = certificateIn(ring, target);
        ASSERT_NE(leaf, nullptr);
        const auto bring = [&](const std::vector<std::string> &crls, const char *p7) {
            if (road == "DER, one at a time") {
                for (const Bytes &crl : files(crls)) {
                    addDER(ring, crl);
                    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 0, nullptr, nullptr),
                              QELError_NoErr);
                }
                return;
            }
            addPKCS7(ring, file(p7), road == "a decode run");
        };
        if (!marking.empty()) {
            QELKeyDB *second = newRing();
            addDER(second, marking);
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), second, 1, nullptr, nullptr), QELError_NoErr);
            EXPECT_TRUE(qelSigIsRevokedByCRL(leaf)) << "marked by the second database's CRL";
            EXPECT_EQ(qelKeyDBRelease(second), QELError_NoErr);
            bring(c.crls, "crls.p7");
        } else {
            std::vector<std::string> held = c.crls;
            held.push_back("x0.der");
            bring(held, "held.p7");
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 0, nullptr, nullptr), QELError_NoErr);
            EXPECT_TRUE(qelSigIsRevokedByCRL(leaf)) << "marked by the CRL held before the step";
            // The CRL removed, or its CA's key with the CRLs under it.
            QELKeyObject *gone = removedCA.empty() ? crlIn(ring, removedCRL) : certificateIn(ring, removedCA);
            ASSERT_NE(gone, nullptr);
            ASSERT_EQ(qelKeyObjRemove(removedCA.empty() ? gone : qelKeyObjTopKey(gone)), QELError_NoErr);
        }
        for (const std::uint8_t recheck : {0, 1}) {
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, recheck, nullptr, nullptr), QELError_NoErr);
            EXPECT_EQ(qelSigIsRevokedByCRL(leaf), listedAfter) << "OpenSSL: " << c.openssl << " " << c.message;
        }
        EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
    }
}

// The revoked mark a ring holds is the one its CRLs give: set by an older
// CRL, lifted once a newer one of the same issuer and scope has dropped the
// entry, and written so across commits and opens.
class KeyRingMarks : public keystest::ContextTest {
protected:
    static QELKeyObject *targetSig(QELKeyDB *ring, const Bytes &target) { return certificateIn(ring, target); }
    void add(QELKeyDB *ring, const Bytes &der, bool crl)
    {
        QELKeyDB *one = nullptr;
        if (crl) {
            Bytes set = {0x31, 0x82, std::uint8_t(der.size() >> 8), std::uint8_t(der.size())};
            set.insert(set.end(), der.begin(), der.end());
            std::uint32_t notTaken = 9;
            ASSERT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, ring, &one, &notTaken), QELError_NoErr);
            ASSERT_EQ(notTaken, 0u);
        } else {
            ASSERT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &one), QELError_NoErr);
        }
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(one), ring, nullptr), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(one), QELError_NoErr);
    }
};

TEST_F(KeyRingMarks, ANewerCRLLiftsTheMarkOfAnOlderOneAcrossCommits)
{
    const std::string dir = kData + "revocation/cases/crl_two_of_one_key/"; // c0 lists the leaf, c1 is newer
    const Bytes target = keystest::readFile(dir + "target.der");
    qeltest::TempDir home;
    QELFileSpec *spec = nullptr;
    ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (home / "pub.gpg").c_str(), &spec), QELError_NoErr);
    const auto step = [&](const char *crl, bool markedAfter) {
        SCOPED_TRACE(crl);
        QELKeyDB *ring = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec, nullptr, &ring),
                  QELError_NoErr);
        if (targetSig(ring, target) == nullptr)
            for (const char *cert : {"t0.der", "u0.der", "target.der"})
                add(ring, keystest::readFile(dir + cert), false);
        add(ring, keystest::readFile(dir + crl), true);
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 0, nullptr, nullptr), QELError_NoErr);
        ASSERT_EQ(qelKeyDBCommit(ring), QELError_NoErr);
        ASSERT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec, nullptr, &ring), QELError_NoErr);
        QELKeyObject *sig = targetSig(ring, target);
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(qelSigIsRevokedByCRL(sig), markedAfter);
        EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
    };
    step("c0.der", true);
    step("c1.der", false);
    // The older one again changes nothing: the newer still decides.
    step("c0.der", false);
    static_cast<void>(qelFileSpecFree(spec));
}

// The ring holds a CRL that lists the leaf and a newer one that drops it;
// a second database holds the newest, which lists it again. Checked beside
// the second database the leaf is marked, and a later check of the ring
// alone keeps the mark: its own CRLs did not set it, and the CRL that did
// is newer than any of them.
TEST_F(KeyRingMarks, AMarkFromASecondDatabaseStaysWhenTheRingIsCheckedAlone)
{
    const std::string dir = kData + "revocation/cases/keydb_listed_dropped_listed/"; // c0 lists, c1 drops, c2 lists
    const Bytes target = keystest::readFile(dir + "target.der");
    QELKeyDB *ring = nullptr, *second = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &ring), QELError_NoErr);
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &second), QELError_NoErr);
    for (QELKeyDB *db : {ring, second})
        for (const char *cert : {"t0.der", "u0.der", "target.der"})
            add(db, keystest::readFile(dir + cert), false);
    add(ring, keystest::readFile(dir + "c0.der"), true);
    add(ring, keystest::readFile(dir + "c1.der"), true);
    add(second, keystest::readFile(dir + "c2.der"), true);
    QELKeyObject *sig = targetSig(ring, target);
    ASSERT_NE(sig, nullptr);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    EXPECT_FALSE(qelSigIsRevokedByCRL(sig));
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), second, 1, nullptr, nullptr), QELError_NoErr);
    EXPECT_TRUE(qelSigIsRevokedByCRL(sig));
    for (std::uint8_t recheck : {0, 1}) {
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, recheck, nullptr, nullptr), QELError_NoErr);
        EXPECT_TRUE(qelSigIsRevokedByCRL(sig));
    }
    EXPECT_EQ(qelKeyDBRelease(second), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
}

// A check alone (no edit before or after it) that moves what a ring holds
// of a certificate or signature (checked and valid, checked and not valid,
// a CRL's revoked mark, a revocation found valid) is written by the next
// commit, explicit or the release's: opened again, the rings read what the
// database that checked read. Only the database checked is written: beside
// a second database, that one's rings stay as they were; a database opened
// read-only writes nothing. A second commit with nothing new writes
// nothing.
TEST_F(KeyRingMarks, ACheckAloneIsWrittenByTheNextCommit)
{
    struct Case {
        const char *name;
        // The rings before the check, written with the objects unchecked.
        std::function<void(QELFileSpec *, const std::string &)> write;
        // The signature whose state the check moves.
        std::function<QELKeyObject *(QELKeyDB *)> find;
        // A revocation is checked again whatever the ring says (a stale
        // or altered ring must not unsay it): it reads unchecked there.
        bool readAgain = false;
    };
    const std::string dir = kData + "revocation/cases/crl_two_of_one_key/"; // c0 lists the target
    const Bytes target = keystest::readFile(dir + "target.der");
    Bytes spoiled = target;
    spoiled.back() ^= 0x01; // in the signature's bits
    const auto x509 = [&](const Bytes &leaf, bool crl) {
        return [&, leaf, crl](QELFileSpec *spec, const std::string &) {
            QELKeyDB *ring = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, spec, nullptr, &ring),
                      QELError_NoErr);
            for (const char *cert : {"t0.der", "u0.der"})
                add(ring, keystest::readFile(dir + cert), false);
            add(ring, leaf, false);
            if (crl)
                add(ring, keystest::readFile(dir + "c0.der"), true);
            ASSERT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
        };
    };
    const auto leafOf = [](const Bytes &leaf) {
        return [leaf](QELKeyDB *ring) { return certificateIn(ring, leaf); };
    };
    // GnuPG's ring, as GnuPG wrote it (no trust packets): Carol certifies
    // Alice, Bob's certification of her is spoiled by one octet, and Alice
    // revoked one of her user IDs.
    const auto gnupg = [](QELFileSpec *, const std::string &path) {
        const Bytes ring = keystest::readFile(keystest::dataPath("keysig.gpg"));
        qeltest::writeFile(path, std::string(ring.begin(), ring.end()));
    };
    const auto openpgp = [](const char *userID, const char *signer, std::uint8_t type) {
        return [=](QELKeyDB *ring) -> QELKeyObject * {
            QELKeyObject *alice = keystest::keyWithUserID(ring, "Alice Rsa <alice@example.org>");
            QELKeyObject *by = keystest::keyWithUserID(ring, signer);
            if (alice == nullptr || by == nullptr)
                return nullptr;
            for (QELKeyObject *u : keystest::liveChildren(alice, QELObjectType_UserID)) {
                std::size_t n = 0;
                const std::uint8_t *text = qelUserIDText(u, &n);
                if (text == nullptr || std::string(reinterpret_cast<const char *>(text), n) != userID)
                    continue;
                for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature))
                    if (qelKeyObjSigInfo(sig)->signer == by && qelKeyObjSigInfo(sig)->type == type)
                        return sig;
            }
            return nullptr;
        };
    };
    const Case cases[] = {
        {"a certificate checked valid", x509(target, false), leafOf(target)},
        {"a certificate checked not valid", x509(spoiled, false), leafOf(spoiled)},
        {"a certificate a CRL revokes checked valid", x509(target, true), leafOf(target)},
        {"a certification checked valid", gnupg, openpgp("Alice Rsa <alice@example.org>", "Carol", 0x10)},
        {"a certification checked not valid", gnupg, openpgp("Alice Rsa <alice@example.org>", "Bob", 0x10)},
        {"a user ID's revocation checked valid", gnupg, openpgp("Alice Rsa (old) <alice@old.example>", "Alice", 0x30),
         true},
    };
    enum class Road { Commit, Release, Beside, ReadOnly };
    const std::pair<Road, const char *> roads[] = {{Road::Commit, "committed"},
                                                   {Road::Release, "released"},
                                                   {Road::Beside, "checked beside a second database"},
                                                   {Road::ReadOnly, "opened read-only"}};
    const auto verdict = [](QELKeyObject *sig) {
        const std::uint8_t state = qelKeyObjSigInfo(sig)->state;
        std::string v = (state & QELSigState_Valid)     ? "valid"
                        : (state & QELSigState_Checked) ? "not valid"
                                                        : "unchecked";
        return (state & QELSigState_RevokedByCRL) ? v + ", revoked" : v;
    };
    // A ring file as it stands: the file itself (a commit that writes puts
    // a new one in its place) and its bytes.
    struct Ring {
        ino_t file = 0;
        std::string bytes;
        bool operator==(const Ring &) const = default;
    };
    const auto identity = [](const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return Ring{st.st_ino, qeltest::readFile(path)};
    };
    for (const Case &c : cases)
        for (const auto &[road, how] : roads) {
            SCOPED_TRACE(std::string(c.name) + ", " + how);
            qeltest::TempDir home;
            QELFileSpec *spec = nullptr, *secondSpec = nullptr;
            ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (home / "pub.gpg").c_str(), &spec),
                      QELError_NoErr);
            ASSERT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), (home / "g.gpg").c_str(), &secondSpec),
                      QELError_NoErr);
            c.write(spec, home / "pub.gpg");
            c.write(secondSpec, home / "g.gpg");
            const auto written = identity(home / "pub.gpg"), secondWritten = identity(home / "g.gpg");
            QELKeyDB *ring = nullptr, *second = nullptr;
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, road == Road::ReadOnly ? QELKeyDBOpen_ReadOnly : QELKeyDBOpen_Writable,
                                        spec, nullptr, &ring),
                      QELError_NoErr);
            if (road == Road::Beside) {
                ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, secondSpec, nullptr, &second), QELError_NoErr);
            }
            QELKeyObject *sig = c.find(ring);
            ASSERT_NE(sig, nullptr);
            const std::string before = verdict(sig);
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), second, 0, nullptr, nullptr), QELError_NoErr);
            const std::string checked = verdict(sig);
            ASSERT_NE(checked, before) << "the check moves nothing the rings hold";
            if (road == Road::Commit) {
                ASSERT_EQ(qelKeyDBCommit(ring), QELError_NoErr);
                const auto once = identity(home / "pub.gpg");
                EXPECT_FALSE(once == written) << "the commit wrote nothing";
                ASSERT_EQ(qelKeyDBCommit(ring), QELError_NoErr);
                EXPECT_TRUE(identity(home / "pub.gpg") == once) << "a second commit wrote again";
            }
            if (second != nullptr) {
                EXPECT_FALSE(qelKeyDBIsChanged(second));
                EXPECT_EQ(qelKeyDBRelease(second), QELError_NoErr);
                EXPECT_TRUE(identity(home / "g.gpg") == secondWritten) << "the check wrote into the second database";
            }
            ASSERT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
            if (road == Road::ReadOnly) {
                EXPECT_TRUE(identity(home / "pub.gpg") == written) << "a read-only open wrote its rings";
            }
            ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec, nullptr, &ring), QELError_NoErr);
            sig = c.find(ring);
            ASSERT_NE(sig, nullptr);
            EXPECT_EQ(verdict(sig), road == Road::ReadOnly || c.readAgain ? before : checked) << "opened again";
            EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            static_cast<void>(qelFileSpecFree(secondSpec));
            static_cast<void>(qelFileSpecFree(spec));
        }
}

INSTANTIATE_TEST_SUITE_P(OpenSSL, PathTable, ::testing::ValuesIn(loadCases("paths")),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Revocation, PathTable, ::testing::ValuesIn(loadCases("revocation")),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// The toolkit's store over the fixtures of one revocation case: its
// certificates imported, and the CRLs' issuer name at hand.
class RevocationStore : public ::testing::Test {
protected:
    // certificates: the case's certificates go into the store.
    void load(const std::string &name, bool certificates = true)
    {
        dir_ = kData + "revocation/cases/" + name + "/";
        pki_.get()->verify = pkicb::verify;
        for (const char *file : {"t0.der", "u0.der", "u1.der", "target.der"}) {
            if (!certificates)
                break;
            const Bytes der = keystest::readFile(dir_ + file);
            if (!der.empty()) {
                ASSERT_EQ(qelPKICertificateImport(der.data(), der.size(), pki_), 0) << file;
            }
        }
        const Bytes target = keystest::readFile(dir_ + "target.der");
        ASSERT_EQ(qelPKICertificateDecode(&target_, target.data(), target.size(), pki_), 0);
    }
    void TearDown() override { qelPKICertificateFree(target_, pki_); }
    int32_t import(const char *file)
    {
        const Bytes der = keystest::readFile(dir_ + file);
        return qelPKIImportCRL(der.data(), der.size(), pki_, 0);
    }
    int held() const
    {
        int n = 0;
        for (const QELPKICRLNode *node = pki_.get()->revocationLists; node != nullptr; node = node->next)
            ++n;
        return n;
    }
    const ASN1_Name *issuer() const { return &target_->certificate->tbsCertificate.issuer; }

    pkitest::Context pki_;
    std::string dir_;
    QELPKICertificate *target_ = nullptr;
};

// Each key's CRL is kept, in either order, and the one that lists the
// certificate revokes it.
TEST_F(RevocationStore, KeepsTheCRLsOfEveryKey)
{
    load("rollover_old_crl_first");
    for (const char *first : {"c0.der", "c1.der"}) {
        ASSERT_EQ(import(first), 0);
        ASSERT_EQ(import(first[1] == '0' ? "c1.der" : "c0.der"), 0);
        EXPECT_EQ(held(), 2);
        EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), QELPKIError_Revoked);
        EXPECT_EQ(qelPKIRemoveCRL(issuer(), pki_), 0); // every CRL of the name
        EXPECT_EQ(held(), 0);
        EXPECT_EQ(qelPKIRemoveCRL(issuer(), pki_), QELPKIError_NotFound);
    }
}

// Of one key the newest decides: a newer CRL frees the older ones, an older
// one added later is kept but does not decide.
TEST_F(RevocationStore, TheNewestOfOneKeyDecides)
{
    load("crl_two_of_one_key");
    ASSERT_EQ(import("c0.der"), 0); // older, lists the certificate
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), QELPKIError_Revoked);
    ASSERT_EQ(import("c1.der"), 0);
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), 0);
    ASSERT_EQ(import("c0.der"), 0);
    EXPECT_EQ(held(), 2);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), 0);
    // The same CRL again replaces the one held, and frees the older.
    ASSERT_EQ(import("c1.der"), 0);
    EXPECT_EQ(held(), 1);
}

// Where fresh CRLs are required, a stale one is refused but keeps its
// claim; older than the fresh CRL held, in either order, it gives way to
// it, from the revocation check and the chain check alike.
TEST_F(RevocationStore, AStaleCRLRefusedGivesWayToANewerFreshOne)
{
    load("stale_older_beside_fresh"); // c0 fresh, c1 older, stale and listing the leaf
    const int32_t fresh = QELPKIVerify_RequireFreshCRL;
    for (const bool staleFirst : {false, true}) {
        SCOPED_TRACE(staleFirst ? "stale first" : "fresh first");
        const Bytes c0 = keystest::readFile(dir_ + "c0.der"), c1 = keystest::readFile(dir_ + "c1.der");
        if (staleFirst) {
            EXPECT_EQ(qelPKIImportCRL(c1.data(), c1.size(), pki_, fresh), QELPKIError_CRLExpired);
            EXPECT_EQ(qelPKICheckRevocation(pki_, target_, fresh), QELPKIError_RevocationUnknown);
        }
        ASSERT_EQ(qelPKIImportCRL(c0.data(), c0.size(), pki_, fresh), 0);
        if (!staleFirst) {
            EXPECT_EQ(qelPKIImportCRL(c1.data(), c1.size(), pki_, fresh), QELPKIError_CRLExpired);
        }
        ASSERT_NE(pki_.get()->refusedLists, nullptr);
        EXPECT_EQ(held(), 1);
        EXPECT_EQ(qelPKICheckRevocation(pki_, target_, fresh), 0);
        EXPECT_EQ(qelPKICertificateVerifyChain(target_, fresh, pki_), 0);
        EXPECT_EQ(qelPKICertificateCheck(target_, fresh, pki_), 0);
        EXPECT_EQ(qelPKIRemoveCRL(issuer(), pki_), 0);
    }
}

// A CRL the store cannot verify is refused, never taken and dropped.
TEST_F(RevocationStore, RefusesWhatItCannotVerify)
{
    load("crl_signature_flipped");
    EXPECT_EQ(import("c0.der"), QELPKIError_InvalidSignature);
    EXPECT_EQ(held(), 0);
}

// A CRL refused leaves a claim on what it covers, by its issuer's name in
// any form or by its key identifier: their status is unknown, from the
// revocation check and the chain check alike, until the claim is removed
// under the CRL's name.
TEST(RevocationClaims, KeepsTheClaimOfWhatItRefuses)
{
    for (const char *name : {"crl_other_name_lists_leaf", "crl_other_name_leaf_unlisted", "crl_rsa_pss",
                             "crl_rsa_pss_leaf_unlisted", "crl_signature_flipped", "crl_non_der_leaf_unlisted"}) {
        SCOPED_TRACE(name);
        const std::string dir = kData + "revocation/cases/" + name + "/";
        pkitest::Context pki;
        pki.get()->verify = pkicb::verify;
        for (const char *file : {"t0.der", "u0.der", "target.der"}) {
            const Bytes der = keystest::readFile(dir + file);
            ASSERT_EQ(qelPKICertificateImport(der.data(), der.size(), pki), 0) << file;
        }
        const Bytes der = keystest::readFile(dir + "c0.der"), leaf = keystest::readFile(dir + "target.der");
        QELPKICertificate *target = nullptr;
        ASSERT_EQ(qelPKICertificateDecode(&target, leaf.data(), leaf.size(), pki), 0);
        // Refused twice, claimed once.
        for (int i = 0; i < 2; ++i)
            EXPECT_NE(qelPKIImportCRL(der.data(), der.size(), pki, 0), 0);
        EXPECT_EQ(pki.get()->revocationLists, nullptr);
        ASSERT_NE(pki.get()->refusedLists, nullptr);
        EXPECT_EQ(pki.get()->refusedLists->next, nullptr);
        EXPECT_EQ(qelPKICheckRevocation(pki, target, 0), QELPKIError_RevocationUnknown);
        EXPECT_EQ(qelPKICertificateVerifyChain(target, 0, pki), QELPKIError_RevocationUnknown);
        // Removed under the CRL's own name, whatever the certificate's.
        const ASN1_Name issuer = pki.get()->refusedLists->crl->tbsCertList.issuer;
        ASN1_Name *copy = nullptr;
        ASSERT_EQ(qelPKINameCopy(&copy, &issuer, pki), 0);
        EXPECT_EQ(qelPKIRemoveCRL(copy, pki), 0);
        EXPECT_EQ(qelPKIRemoveCRL(copy, pki), QELPKIError_NotFound);
        EXPECT_EQ(qelPKINameFree(copy, pki), 0);
        EXPECT_EQ(qelPKICheckRevocation(pki, target, 0), 0);
        EXPECT_EQ(qelPKICertificateVerifyChain(target, 0, pki), 0);
        qelPKICertificateFree(target, pki);
    }
}

// A CRL given before its issuer's certificate is refused and claims the
// issuer's certificates; given again once the store holds the issuer, it
// is kept and its claim goes.
TEST_F(RevocationStore, KeepsTheCRLItRefusedBeforeItsIssuer)
{
    load("crl_scope_attribute_only_beside_complete", false);
    EXPECT_EQ(import("c1.der"), QELPKIError_NotFound);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), QELPKIError_RevocationUnknown);
    for (const char *file : {"t0.der", "u0.der", "target.der"}) {
        const Bytes der = keystest::readFile(dir_ + file);
        ASSERT_EQ(qelPKICertificateImport(der.data(), der.size(), pki_), 0) << file;
    }
    EXPECT_EQ(qelPKICertificateVerifyChain(target_, 0, pki_), QELPKIError_RevocationUnknown);
    ASSERT_EQ(import("c1.der"), 0);
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), 0);
    EXPECT_EQ(qelPKICertificateVerifyChain(target_, 0, pki_), 0);
    // The CRL of attribute certificates lists the leaf but leaves it out.
    ASSERT_EQ(import("c0.der"), 0);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), 0);
    // Alone it cannot tell: never "no CRL", whatever the flags.
    EXPECT_EQ(qelPKIRemoveCRL(issuer(), pki_), 0);
    ASSERT_EQ(import("c0.der"), 0);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, 0), QELPKIError_RevocationUnknown);
    EXPECT_EQ(qelPKICheckRevocation(pki_, target_, QELPKIVerify_RequireCRL), QELPKIError_RevocationUnknown);
}

// A self-issued link from a root's old key to its new one is issued by the
// old root, not by itself.
TEST_F(RevocationStore, FindsTheIssuerOfASelfIssuedLink)
{
    load("self_issued_rollover_link");
    const Bytes link = keystest::readFile(dir_ + "u1.der");
    QELPKICertificate *object = nullptr, *issuer = nullptr;
    ASSERT_EQ(qelPKICertificateDecode(&object, link.data(), link.size(), pki_), 0);
    EXPECT_EQ(qelPKICertificateIsSelfIssued(object, pki_), 1);
    ASSERT_EQ(qelPKIFindIssuer(&issuer, object, pki_), 0);
    ASSERT_NE(issuer, object);
    // The old root, whose key verifies the link.
    EXPECT_EQ(qelPKICertificateIsSelfIssued(issuer, pki_), 1);
    EXPECT_EQ(qelPKICertificateCheck(object, 0, pki_), 0);
    qelPKICertificateFree(object, pki_);
}

// A PKCS #7 SignedData without signers that carries the CRLs (RFC 5652
// section 5.1).
Bytes degeneratePKCS7(const std::vector<Bytes> &crls)
{
    const auto tlv = [](std::uint8_t tag, const Bytes &contents) {
        Bytes out{tag};
        const std::size_t n = contents.size();
        if (n < 0x80) {
            out.push_back(std::uint8_t(n));
        } else {
            out.insert(out.end(), {0x82, std::uint8_t(n >> 8), std::uint8_t(n)});
        }
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    Bytes all;
    for (const Bytes &c : crls)
        all.insert(all.end(), c.begin(), c.end());
    const Bytes data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    Bytes body = {0x02, 0x01, 0x01, 0x31, 0x00};
    for (const Bytes &part : {tlv(0x30, data), tlv(0xA1, all), Bytes{0x31, 0x00}})
        body.insert(body.end(), part.begin(), part.end());
    Bytes outer = signedData;
    const Bytes content = tlv(0xA0, tlv(0x30, body));
    outer.insert(outer.end(), content.begin(), content.end());
    return tlv(0x30, outer);
}

std::int32_t collectWarnings(QELContext *, QELEvent *event, void *user)
{
    if (event->kind == QELEvent_Warning)
        static_cast<std::vector<QELStatus> *>(user)->push_back(event->data.error.status);
    return 0;
}

// A CRL that no certificate the database holds verifies gets one answer on
// every road: the key import refuses it with why, alone, in a PKCS #7 alone
// and beside a CRL its issuer's key verifies (then nothing is imported);
// a decode run passes it over and warns with the same status, and takes
// the CRL beside it. Never 0 with the CRL dropped in silence.
class KeyDatabaseRoads : public keystest::ContextTest {};

TEST_F(KeyDatabaseRoads, ACRLNoHeldCertificateVerifiesGetsOneAnswer)
{
    struct Row {
        const char *name, *crl, *beside;
        QELStatus why;
    };
    // The stranger's CRL names the stranger's key by identifier: no
    // certificate of that key is held, and the CA's key, named as another,
    // is not asked (the refusal of a key the CRL names is in x509held_test).
    const Row rows[] = {
        {"crl_from_unknown_key_beside_own", "c1.der", "c0.der", QELError_CertificateNotFound},
        {"crl_other_name_lists_leaf", "c0.der", nullptr, QELError_CertificateNotFound},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = kData + "revocation/cases/" + row.name + "/";
        const Bytes crl = keystest::readFile(dir + row.crl);
        const Bytes beside = row.beside != nullptr ? keystest::readFile(dir + row.beside) : Bytes();
        std::vector<std::pair<std::string, Bytes>> inputs = {{"alone", crl}, {"in a PKCS #7", degeneratePKCS7({crl})}};
        if (!beside.empty())
            inputs.emplace_back("in a PKCS #7 beside a CRL its issuer's key verifies", degeneratePKCS7({beside, crl}));
        for (const auto &[how, input] : inputs) {
            SCOPED_TRACE(how);
            for (const bool run : {false, true}) {
                SCOPED_TRACE(run ? "a decode run" : "the key import");
                QELKeyDB *ring = nullptr;
                ASSERT_EQ(qelKeyDBNewInMemory(ctx, &ring), QELError_NoErr);
                for (const char *cert : {"t0.der", "u0.der", "target.der"}) {
                    const Bytes der = keystest::readFile(dir + cert);
                    QELKeyDB *one = nullptr;
                    ASSERT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &one), QELError_NoErr);
                    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(one), ring, nullptr), QELError_NoErr);
                    EXPECT_EQ(qelKeyDBRelease(one), QELError_NoErr);
                }
                if (run) {
                    std::vector<QELStatus> warnings;
                    EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                        qelOptionInputFormat(ctx, 10000), qelOptionKeyDB(ctx, ring),
                                        qelOptionDiscardOutput(ctx, 1),
                                        qelOptionEventHandler(ctx, collectWarnings, &warnings), qelOptionLastOption(ctx)),
                              QELError_NoErr);
                    EXPECT_EQ(warnings, std::vector<QELStatus>{row.why});
                } else {
                    QELKeyDB *taken = nullptr;
                    EXPECT_EQ(qelImportKeys(ctx, &taken, qelOptionInputBuffer(ctx, input.data(), input.size()),
                                            qelOptionInputFormat(ctx, 10000), qelOptionTargetKeyDB(ctx, ring),
                                            qelOptionLastOption(ctx)),
                              row.why);
                    EXPECT_EQ(taken, nullptr);
                }
                EXPECT_EQ(crlIn(ring, crl), nullptr);
                // What came beside it comes in a decode run.
                if (!beside.empty() && input.size() > crl.size() + beside.size()) {
                    EXPECT_EQ(crlIn(ring, beside) != nullptr, run);
                }
                EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
            }
        }
    }
}

bool holds(const std::vector<PathCase> &cases, const std::string &name)
{
    return std::any_of(cases.begin(), cases.end(), [&](const PathCase &c) { return c.name == name; });
}

// The tables cover what they were made for.
TEST(PathTableFile, HoldsEveryKindOfCase)
{
    const std::vector<PathCase> cases = loadCases("paths");
    EXPECT_GE(cases.size(), 50u);
    for (const char *name :
         {"nc_dns_bad", "nc_email_bad", "nc_email_subject_bad", "nc_dirname_bad", "nc_ip_bad", "nc_uri_bad",
          "nc_unchecked_form", "rollover_two_root_keys", "reissued_intermediate", "cross_certificate", "loop",
          "duplicates", "second_candidate", "trusted_self_signed_target", "trusted_intermediate",
          "crl_unknown_critical_revoked", "crl_entry_unknown_critical", "crl_delta", "crl_indirect", "crl_expired",
          "crl_signer_without_crlsign", "time_1950_to_2050", "time_1950_to_9999", "policy_required_absent",
          "policy_required_present", "policy_explicit_by_caller_absent", "eku_purpose_refused",
          "eku_critical_no_purpose", "empty_subject_critical_san", "ecdsa_issuer"})
        EXPECT_TRUE(holds(cases, name)) << name;
    const std::vector<PathCase> revocation = loadCases("revocation");
    for (const char *name :
         {"crl_signature_flipped", "crl_rsa_pss", "rollover_old_crl_first", "rollover_new_crl_first",
          "crl_from_new_key", "crl_from_key_of_other_anchor", "crl_from_unknown_key", "crl_base_plus_delta", "crl_two_of_one_key",
          "crl_indirect_names_ca", "crl_split_user_and_ca", "mesh_direct_route", "self_issued_rollover_link",
          "crl_scope_ca_only_lists_leaf", "crl_scope_ca_only_leaf_unlisted", "crl_scope_attribute_only_lists_leaf",
          "crl_scope_attribute_only_leaf_unlisted", "crl_scope_attribute_only_beside_complete",
          "crl_scope_user_only_lists_ca", "crl_scope_user_only_ca_unlisted", "crl_rsa_pss_leaf_unlisted",
          "crl_non_der_lists_leaf", "crl_non_der_leaf_unlisted", "crl_empty_enumerated_lists_leaf",
          "crl_other_name_lists_leaf", "crl_other_name_leaf_unlisted", "part_newer_drops_leaf",
          "complete_older_lists_beside_newer_reasons", "indirect_newer_drops_leaf", "stale_older_beside_fresh",
          "indirect_partition_lists_leaf_same_point", "indirect_partition_lists_leaf_other_point",
          "indirect_partition_lists_leaf_no_points", "issuer_named_point_lists_leaf",
          "keydb_newer_unknown_critical", "keydb_newer_entry_unknown_critical",
          "keydb_newer_issuer_entries_not_indirect", "keydb_newer_not_yet_issued", "keydb_newer_long_expired",
          "keydb_part_newer_unknown_critical", "keydb_indirect_newer_unknown_critical", "keydb_delta_removes_unlisted",
          "keydb_delta_removes_base_entry", "keydb_listed_dropped_listed", "keydb_newer_issuer_printable",
          "changeover_new_key_lists", "changeover_old_key_lists", "removed_newer_listing_crl",
          "removed_ca_of_listing_crl", "second_db_mark_lifted", "crl_from_unknown_key_beside_own"})
        EXPECT_TRUE(holds(revocation, name)) << name;
}

} // namespace
