// The toolkit's four doors over one set of certificates and CRLs
// (tests/pki/data/doors/make_doors.py made them with Python's cryptography
// and recorded `openssl verify` beside each): the revocation check, the
// certificate check and the chain check over a store of the set, and the
// certificate-list check over the same certificates as lists. Each door
// must give the status the table records, the same whatever the order the
// certificates and CRLs are given in: an outsider's self-signed root with
// a trusted root's name is nobody's anchor (a certificate counts only as
// the key that verified it), and of a CA with several keys every key is
// tried for a certificate that names none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../keys/keys_fixture.h"
#include "pki_libcrypto_callbacks.h"
#include "pki_test_util.h"
#include "qelPKIChainInternal.h"
#include "qelX509.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/doors/";

struct DoorCase {
    std::string name, target;
    std::vector<std::string> untrusted, trusted, crls;
    std::string openssl, message;
    int32_t revocation, check, chain;
    QELStatus list;
    std::string differs;
};

void PrintTo(const DoorCase &c, std::ostream *os) { *os << c.name; }

// "any" in the table: whichever status, the same in every order.
constexpr int32_t kAny = INT32_MIN;

int32_t statusField(const std::string &text) { return text == "any" ? kAny : std::stoi(text); }

std::vector<DoorCase> loadCases()
{
    std::vector<DoorCase> cases;
    for (const std::vector<std::string> &f : pkitest::tableRows(kDir + "cases.txt", 12))
        cases.push_back(DoorCase{f[0], f[1], pkitest::listField(f[2]), pkitest::listField(f[3]),
                                 pkitest::listField(f[4]), f[5], f[6], statusField(f[7]), statusField(f[8]),
                                 statusField(f[9]), static_cast<QELStatus>(statusField(f[10])), f[11]});
    return cases;
}

// The four answers of one order.
struct Answers {
    int32_t revocation = 1, check = 1, chain = 1;
    QELStatus list = 1;
    bool operator==(const Answers &) const = default;
    std::string str() const
    {
        return "revocation " + std::to_string(revocation) + ", check " + std::to_string(check) + ", chain " +
               std::to_string(chain) + ", list " + std::to_string(list);
    }
};

class DoorsTable : public keystest::ContextTest, public ::testing::WithParamInterface<DoorCase> {
protected:
    std::vector<Bytes> files(const std::vector<std::string> &names) const
    {
        return pkitest::caseFiles(kDir + "cases/" + GetParam().name, names);
    }

    // The doors with the store given certs and crls in this order, and the
    // lists in the same order.
    Answers ask(const Bytes &target, const std::vector<Bytes> &certs, const std::vector<Bytes> &crls,
                const std::vector<Bytes> &trusted, const std::vector<Bytes> &untrusted)
    {
        Answers a;
        pkitest::Context pki;
        pki.get()->verify = pkicb::verify;
        for (const Bytes &c : certs)
            EXPECT_EQ(qelPKICertificateImport(c.data(), c.size(), pki), 0);
        for (const Bytes &c : crls)
            EXPECT_EQ(qelPKIImportCRL(c.data(), c.size(), pki, 0), 0);
        QELPKICertificate *object = nullptr;
        EXPECT_EQ(qelPKICertificateDecode(&object, target.data(), target.size(), pki), 0);
        if (object != nullptr) {
            a.revocation = qelPKICheckRevocation(pki, object, 0);
            a.check = qelPKICertificateCheck(object, 0, pki);
            a.chain = qelPKICertificateVerifyChain(object, 0, pki);
            qelPKICertificateFree(object, pki);
        }
        std::vector<Bytes> peer = {target};
        peer.insert(peer.end(), untrusted.begin(), untrusted.end());
        const Bytes peerList = pkitest::certificateList(peer), trustedList = pkitest::certificateList(trusted);
        const Bytes crlList = crls.empty() ? Bytes{} : pkitest::certificateList(crls);
        a.list = qelX509VerifyCertificateList(ctx, peerList.data(), peerList.size(), trustedList.data(),
                                              trustedList.size(), crls.empty() ? nullptr : crlList.data(),
                                              crlList.size());
        return a;
    }
};

TEST_P(DoorsTable, RecordedBesideOpenSSL)
{
    const DoorCase &c = GetParam();
    // The chain check accepts where OpenSSL does unless the table says why not.
    EXPECT_EQ(c.chain == 0, (c.openssl == "ok") == c.differs.empty())
        << "OpenSSL: " << c.openssl << " " << c.message << "; differs: " << c.differs;
    // The two path doors, and the two that judge the certificate alone, are one answer.
    EXPECT_EQ(c.chain == 0, c.list == QELError_NoErr);
    EXPECT_EQ(c.chain == kAny, c.list == kAny);
    if (c.check == QELPKIError_Revoked || c.check == 0) {
        EXPECT_EQ(c.check, c.revocation);
    }
}

TEST_P(DoorsTable, EveryOrderGivesTheRecordedAnswers)
{
    const DoorCase &c = GetParam();
    const Bytes target = files({c.target}).front();
    const std::vector<Bytes> trusted = files(c.trusted), untrusted = files(c.untrusted);
    std::vector<Bytes> certs = trusted;
    certs.insert(certs.end(), untrusted.begin(), untrusted.end());
    std::vector<Bytes> crls = files(c.crls);
    // Each order of the certificates (the table keeps them few) and of the CRLs.
    std::vector<std::size_t> certOrder(certs.size()), crlOrder(crls.size());
    for (std::size_t i = 0; i < certOrder.size(); ++i)
        certOrder[i] = i;
    Answers want{c.revocation, c.check, c.chain, c.list};
    int orders = 0;
    do {
        for (std::size_t i = 0; i < crlOrder.size(); ++i)
            crlOrder[i] = i;
        do {
            std::vector<Bytes> givenCerts, givenCRLs, givenUntrusted;
            for (std::size_t i : certOrder) {
                givenCerts.push_back(certs[i]);
                if (i >= trusted.size())
                    givenUntrusted.push_back(certs[i]);
            }
            for (std::size_t i : crlOrder)
                givenCRLs.push_back(crls[i]);
            const Answers got = ask(target, givenCerts, givenCRLs, trusted, givenUntrusted);
            // What the table leaves open the first order decides: the
            // path doors refuse alike (neither good) and every later
            // order gives the same.
            for (auto [field, seen] : {std::pair{&want.revocation, got.revocation}, {&want.check, got.check},
                                       {&want.chain, got.chain}, {&want.list, got.list}})
                if (*field == kAny)
                    *field = seen;
            if (c.chain == kAny) {
                EXPECT_NE(got.chain, 0);
                EXPECT_NE(got.list, QELError_NoErr);
            }
            EXPECT_EQ(got, want) << "order " << orders << ": " << got.str() << "; want " << want.str();
            ++orders;
        } while (std::next_permutation(crlOrder.begin(), crlOrder.end()));
    } while (std::next_permutation(certOrder.begin(), certOrder.end()));
    EXPECT_GE(orders, 1);
}

INSTANTIATE_TEST_SUITE_P(Doors, DoorsTable, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<DoorCase> &info) { return info.param.name; });

} // namespace
