// Certificates, CRLs and requests are read as DER at every entry point (the
// toolkit's decoder, the certificate-list check, the key database's import):
// the hostile table that
// tests/pki/data/hostile/make_hostile.py made from good objects, each signed
// again after its one change, holds beside every file the verdicts of
// OpenSSL and of Python's cryptography. Every reader here refuses what
// either peer refuses and reads what both read; the generic BER reader keeps
// reading BER.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../keys/keys_fixture.h"
#include "asn1DERProfileInternal.h"
#include "asn1PKIX.h"
#include "pki_test_util.h"
#include "qelPKICRLInternal.h"
#include "qelPKIRequestInternal.h"
#include "qelClientKeyDB.h"
#include "qelKeyDB.h"
#include "qelOptionList.h"
#include "qelX509.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/hostile/";

struct Hostile {
    std::string kind, file;
    bool peersRead = false; // OpenSSL and cryptography both read it
    std::string what;
};

// Test names and messages show a case by its file.
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.file; }

std::vector<Hostile> loadTable()
{
    std::vector<Hostile> out;
    std::ifstream in(kDir + "cases.txt");
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = pkitest::fields(line);
        if (f.size() == 5)
            out.push_back(Hostile{f[0], f[1], f[2] == "ok" && f[3] == "ok", f[4]});
    }
    return out;
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes pemToDER(const std::string &pem)
{
    std::string body;
    std::stringstream in(pem);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0)
            body += line;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : body) {
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// A certificate list of one entry (24-bit lengths).
Bytes oneEntryList(const Bytes &der)
{
    const std::size_t n = der.size(), total = n + 3;
    Bytes out = {std::uint8_t(total >> 16), std::uint8_t(total >> 8), std::uint8_t(total),
                 std::uint8_t(n >> 16),     std::uint8_t(n >> 8),     std::uint8_t(n)};
    out.insert(out.end(), der.begin(), der.end());
    return out;
}

Bytes tlv(std::uint8_t tag, const Bytes &content)
{
    Bytes out = {tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.insert(out.end(), {0x82, std::uint8_t(n >> 8), std::uint8_t(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ContentInfo { signedData, [0] SignedData { 1, {}, { data }, [0] { certificate }, {} } }
Bytes certsOnlyPKCS7(const Bytes &certificate)
{
    const Bytes signedDataOID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes dataOID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes signedData = tlv(0x30, cat({{0x02, 0x01, 0x01}, {0x31, 0x00}, tlv(0x30, dataOID),
                                            tlv(0xA0, certificate), {0x31, 0x00}}));
    return tlv(0x30, cat({signedDataOID, tlv(0xA0, signedData)}));
}

class DERProfile : public keystest::ContextTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(DERProfile, ReadersAgreeWithThePeers)
{
    const Hostile &h = GetParam();
    const Bytes der = readFile(kDir + h.file);
    ASSERT_FALSE(der.empty()) << h.file;
    SCOPED_TRACE(h.what);
    pkitest::Context pki;
    if (h.kind == "certificate") {
        QELPKICertificate *object = nullptr;
        EXPECT_EQ(qelPKICertificateDecode(&object, der.data(), der.size(), pki) == 0, h.peersRead);
        qelPKICertificateFree(object, pki);
        ASN1Key_Certificate *record = nullptr;
        const QELStatus s = qelX509DecodeCertificate(ctx, der.data(), der.size(), &record);
        EXPECT_EQ(s == QELError_NoErr, h.peersRead) << s;
        if (!h.peersRead) {
            EXPECT_EQ(s, QELError_CodecFailed);
        }
        EXPECT_EQ(qelX509FreeCertificate(ctx, record), QELError_NoErr);
        // The public entry points read it with the same rules: the
        // certificate-list check under the CA that signed it, and the key
        // database's import of DER certificates.
        const Bytes ca = pemToDER(readText(kDir + "ca.pem"));
        const Bytes peer = oneEntryList(der), trusted = oneEntryList(ca);
        const QELStatus listed =
            qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(), nullptr, 0);
        EXPECT_EQ(listed == QELError_NoErr, h.peersRead) << listed;
        if (!h.peersRead) {
            EXPECT_EQ(listed, QELError_BadDER);
        }
        QELKeyDB *imported = nullptr;
        const QELStatus took = qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, der.data(), der.size()),
                                             qelOptionInputFormat(ctx, 10000), qelOptionLastOption(ctx));
        EXPECT_EQ(took == QELError_NoErr, h.peersRead) << took;
        if (imported != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);
        }
        // The same certificate inside a certificates-only PKCS #7.
        const Bytes p7 = certsOnlyPKCS7(der);
        imported = nullptr;
        const QELStatus wrapped = qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, p7.data(), p7.size()),
                                                qelOptionInputFormat(ctx, 10000), qelOptionLastOption(ctx));
        EXPECT_EQ(wrapped == QELError_NoErr, h.peersRead) << wrapped;
        if (imported != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(imported), QELError_NoErr);
        }
    } else if (h.kind == "crl") {
        ASN1_CertificateList *crl = nullptr;
        EXPECT_EQ(qelPKICRLDecode(&crl, der.data(), der.size(), pki) == 0, h.peersRead);
        qelPKICRLFree(crl, pki);
        ASN1Key_CertificateList *record = nullptr;
        const QELStatus s = qelX509DecodeCRL(ctx, der.data(), der.size(), &record);
        EXPECT_EQ(s == QELError_NoErr, h.peersRead) << s;
        EXPECT_EQ(qelX509FreeCRL(ctx, record), QELError_NoErr);
        // Given to the certificate-list check beside the good certificate
        // its CA issued (the good CRL does not list it).
        const Bytes peer = oneEntryList(readFile(kDir + "cert_good.der"));
        const Bytes trusted = oneEntryList(pemToDER(readText(kDir + "ca.pem"))), crls = oneEntryList(der);
        EXPECT_EQ(qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(),
                                               crls.data(), crls.size()),
                  h.peersRead ? QELError_NoErr : QELError_BadDER);
    } else {
        ASN1_CertificationRequest *request = nullptr;
        EXPECT_EQ(qelPKIRequestDecode(&request, der.data(), der.size(), pki) == 0, h.peersRead);
        qelPKIRequestFree(request, pki);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, DERProfile, ::testing::ValuesIn(loadTable()),
                         [](const ::testing::TestParamInfo<Hostile> &info) {
                             std::string name = info.param.file.substr(0, info.param.file.find('.'));
                             return name;
                         });

TEST(DERProfileTable, HoldsTheKindsOfFaultRefused)
{
    const std::vector<Hostile> table = loadTable();
    int refused = 0;
    for (const Hostile &h : table)
        refused += h.peersRead ? 0 : 1;
    EXPECT_GE(table.size(), 25u);
    EXPECT_GE(refused, 18);
    for (const char *file : {"cert_version_99.der", "cert_month_13.der", "cert_time_without_z.der",
                             "cert_duplicate_extension.der", "cert_null_with_content.der",
                             "cert_nonminimal_serial.der", "cert_oid_padded_arc.der", "cert_extensions_in_v1.der",
                             "cert_extension_list_empty.der", "cert_indefinite_length_in_tbs.der",
                             "cert_constructed_serial.der", "cert_signature_unused_bits.der"}) {
        bool found = false;
        for (const Hostile &h : table)
            found = found || (h.file == file && !h.peersRead);
        EXPECT_TRUE(found) << file;
    }
}

// The generic reader stays a BER reader for every other use: a length in
// a longer form than needed still decodes there.
TEST(DERProfileTable, GenericReaderKeepsReadingBER)
{
    const Bytes ber = readFile(kDir + "cert_long_form_length.der");
    ASSERT_FALSE(ber.empty());
    EXPECT_NE(asn1DERProfileCertificate(ber.data(), ber.size()), 0);
    ASN1Context codec{0, &asn1DefaultAllocator};
    ASN1_Certificate *record = nullptr;
    std::int32_t err = 0;
    EXPECT_EQ(asn1Unpack_Certificate(&codec, &record, ber.data(), ber.size(), &err), ber.size());
    EXPECT_EQ(err, 0);
    asn1Free_Certificate(&codec, record);
    // Every prefix of a good certificate is refused without reading past it.
    const Bytes good = readFile(kDir + "cert_good.der");
    for (std::size_t n = 1; n < good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NE(asn1DERProfileCertificate(cut.data(), cut.size()), 0) << n;
    }
    EXPECT_EQ(asn1DERProfileCertificate(good.data(), good.size()), 0);
}

} // namespace
