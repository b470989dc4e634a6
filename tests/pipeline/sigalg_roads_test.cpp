// A signature counts only under the algorithm it was made with: the table
// that data/sigalg/make_sigalg.py made holds certificates and CRLs whose
// signature algorithm inside the signed part and outside it disagree, or
// name another kind of key than the issuer's (an RSA signature labelled DSA
// and the other way round, another digest, NULL against absent parameters,
// an alias of the OID, RSASSA-PSS), and OpenPGP key signatures and signed
// messages whose algorithm octets do not fit the key that made them (DSA or
// EdDSA on an RSA signature, RSA on a DSA one, a hash octet or DigestInfo
// of another digest), each beside OpenSSL's or GnuPG's verdict. Every road reads each as the table
// says: the signature check itself, the certificate-list check, the
// toolkit's chain check with the SDK's callback, the CRL import, and the
// key database's check over a ring opened by every road (files with trust
// packets and without, a buffer, an import, a decode run, a database the
// ring was added to), beside a second database that holds the issuer, and
// after a commit and a fresh open. None of them ever calls valid what the
// table calls invalid.
#include "roads_fixture.h"

#include "../pki/pki_test_util.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelPKI.h"
#include "qelPkAlgInternal.h"
#include "qelX509.h"
#include "qelKeyCRLKeeperInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeysInternal.h"

#include <string>
#include <vector>

namespace {

using roadstest::Bytes;
using roadstest::Road;

const std::string kDir = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/sigalg/";

struct LabelCase {
    std::string kind, name;
    std::vector<std::string> files;
    std::string peer, expect, what, differs;
};

void PrintTo(const LabelCase &c, std::ostream *os) { *os << c.name; }

std::vector<LabelCase> loadCases()
{
    std::vector<LabelCase> out;
    for (const std::vector<std::string> &f : pkitest::tableRows(kDir + "cases.txt", 7))
        out.push_back(LabelCase{f[0], f[1], pkitest::listField(f[2]), f[3], f[4], f[5], f[6]});
    return out;
}

Bytes file(const std::string &name) { return keystest::readFile(kDir + name); }

constexpr std::uint8_t kCheckedValid = QELSigState_Checked | QELSigState_Valid;

// The raw packets of every live object of a database, in tree order.
Bytes packetsOf(QELKeyDB *db)
{
    Bytes out;
    const auto walk = [&](auto &&self, QELKeyObject *first) -> void {
        for (QELKeyObject *o = first; o != nullptr; o = o->next) {
            if (!qelKeyObjIsLive(o))
                continue;
            std::size_t n = 0;
            const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
            if (p != nullptr)
                out.insert(out.end(), p, p + n);
            self(self, o->firstChild);
        }
    };
    walk(walk, db->firstKey);
    return out;
}

// A private CRL packet (tag 60, no distribution point) carrying the DER.
Bytes crlPacket(const Bytes &der)
{
    Bytes body = {4, 1};
    body.insert(body.end(), der.begin(), der.end());
    Bytes out = {0xFC, 0xFF};
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(body.size() >> s));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The last packet of a ring of old-format packets with two-octet lengths.
Bytes lastPacket(const Bytes &ring)
{
    std::size_t at = 0, last = 0;
    while (at + 3 <= ring.size()) {
        last = at;
        at += 3 + ((std::size_t(ring[at + 1]) << 8) | ring[at + 2]);
    }
    return Bytes(ring.begin() + static_cast<std::ptrdiff_t>(last), ring.end());
}

// The live object of a database whose X.509 DER (signature or CRL) or
// whose raw packet is the one given.
QELKeyObject *objectWith(QELKeyDB *db, const Bytes &der, const Bytes &packet)
{
    QELKeyObject *found = nullptr;
    const auto walk = [&](auto &&self, QELKeyObject *first) -> void {
        for (QELKeyObject *o = first; o != nullptr && found == nullptr; o = o->next) {
            if (!qelKeyObjIsLive(o))
                continue;
            std::size_t n = 0;
            const std::uint8_t *held = nullptr;
            if (qelKeyObjType(o) == QELObjectType_CRL)
                held = qelKeyObjCRLDER(o, &n);
            else if (qelKeyObjType(o) == QELObjectType_Signature)
                held = qelKeyObjSigX509Data(o, &n);
            if (held != nullptr && !der.empty() && Bytes(held, held + n) == der)
                found = o;
            const std::uint8_t *raw = qelKeyObjRawPacket(o, &n);
            if (raw != nullptr && !packet.empty() && Bytes(raw, raw + n) == packet)
                found = o;
            self(self, o->firstChild);
        }
    };
    walk(walk, db->firstKey);
    return found;
}

std::uint8_t stateOf(QELKeyObject *o)
{
    return qelKeyObjType(o) == QELObjectType_CRL ? qelKeyObjCRLInfo(o)->state : qelKeyObjSigInfo(o)->state;
}

class SignatureLabels : public roadstest::RoadsTest, public ::testing::WithParamInterface<LabelCase> {
protected:
    bool valid() const { return GetParam().expect == "valid"; }
    bool x509() const { return GetParam().kind == "cert" || GetParam().kind == "crl"; }

    // The key database made of one certificate (its key, user ID and the
    // signature that carries it).
    Bytes certificateBlock(const Bytes &der)
    {
        QELKeyDB *one = nullptr;
        EXPECT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &one), QELError_NoErr);
        if (one == nullptr)
            return {};
        const Bytes out = packetsOf(one);
        EXPECT_EQ(qelKeyDBRelease(one), QELError_NoErr);
        return out;
    }

    // The case's signed object: the certificate or CRL, or the OpenPGP
    // signature packet the ring ends with.
    Bytes signedObject() const { return file(GetParam().files.back()); }

    // The ring a key database reads the case from: the issuer's block and
    // the certificate's, or the CRL packet under the issuer's key; the
    // OpenPGP ring as made.
    Bytes ring()
    {
        const LabelCase &c = GetParam();
        if (c.kind == "cert") {
            Bytes out = certificateBlock(file(c.files[0]));
            const Bytes leaf = certificateBlock(signedObject());
            out.insert(out.end(), leaf.begin(), leaf.end());
            return out;
        }
        if (c.kind == "crl") {
            Bytes out = certificateBlock(file(c.files[0]));
            const Bytes packet = crlPacket(signedObject());
            out.insert(out.end(), packet.begin(), packet.end());
            return out;
        }
        return file(c.files[0]);
    }

    // Whether the key database holds the case: a certificate of an
    // algorithm it does not verify is not imported; a message is not held.
    bool held() const
    {
        const LabelCase &c = GetParam();
        return c.kind != "message" && !(c.kind == "cert" && c.expect == "unsupported");
    }

    // The roads a ring takes. The DSA CA's certificate block read as
    // OpenPGP packets by an import or a decode run is refused
    // (QELError_BadPacketFormat) before any signature is checked, so those
    // two roads are asked of the RSA CA's cases only.
    std::vector<Road> roads() const
    {
        std::vector<Road> out = {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::AddKeySet};
        if (!(x509() && GetParam().files[0] == "ca_dsa.der")) {
            out.push_back(Road::Import);
            out.push_back(Road::Decode);
        }
        return out;
    }

    // The case's object in a database, found by what it carries.
    QELKeyObject *caseObject(QELKeyDB *db)
    {
        return x509() ? objectWith(db, signedObject(), {}) : objectWith(db, {}, lastPacket(signedObject()));
    }

    // The check's verdict on the case's object as the table says it.
    void expectState(QELKeyObject *o)
    {
        ASSERT_NE(o, nullptr);
        const std::uint8_t state = stateOf(o) & kCheckedValid;
        if (valid()) {
            EXPECT_EQ(state, kCheckedValid);
        } else if (GetParam().expect == "invalid" && x509()) {
            EXPECT_EQ(state, QELSigState_Checked) << "checked, not valid";
        } else {
            // An OpenPGP signature that names another algorithm than its
            // signer's is not that key's to check: unchecked or refused.
            EXPECT_EQ(state & QELSigState_Valid, 0) << "never valid";
        }
    }
};

// Our verdict is the peer's unless the table says why not; a peer's
// refusal is never our acceptance.
TEST_P(SignatureLabels, RecordedBesideThePeer)
{
    const LabelCase &c = GetParam();
    const bool peerTakes = c.peer == "ok" || c.peer == "!" || c.peer == "GOODSIG";
    EXPECT_EQ(valid(), peerTakes == c.differs.empty()) << c.peer << "; differs: " << c.differs;
    if (!peerTakes) {
        EXPECT_FALSE(valid()) << c.peer;
    }
}

// The signature check itself, with the issuer's key.
TEST_P(SignatureLabels, SignatureCheck)
{
    if (!x509())
        GTEST_SKIP() << "an X.509 object";
    QELKeyDB *issuer = open(Road::Buffer, "issuer", certificateBlock(file(GetParam().files[0])));
    ASSERT_NE(issuer, nullptr);
    QELPublicKeyObject *ops = qelKeyObjPublicOps(issuer->firstKey, QELKeyRole_Sign);
    ASSERT_NE(ops, nullptr);
    const Bytes der = signedObject();
    const QELStatus s = qelX509VerifySignature(ctx, ops, der.data(), der.size());
    EXPECT_EQ(s, valid()                            ? QELError_NoErr
                 : GetParam().expect == "invalid" ? QELError_BadCertificateSignature
                                                  : QELError_UnsupportedAlgorithm);
    EXPECT_EQ(ops->destroy(ops), QELError_NoErr);
}

// The public certificate-list check: the certificate under its CA, or the
// CA's good leaf beside the CRL that lists it.
TEST_P(SignatureLabels, CertificateListCheck)
{
    const LabelCase &c = GetParam();
    if (!x509())
        GTEST_SKIP() << "an X.509 object";
    const Bytes trusted = pkitest::certificateList({file(c.files[0])});
    if (c.kind == "cert") {
        const Bytes peer = pkitest::certificateList({signedObject()});
        const QELStatus s =
            qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(), nullptr, 0);
        if (valid()) {
            EXPECT_EQ(s, QELError_NoErr);
        } else {
            EXPECT_NE(s, QELError_NoErr);
        }
        return;
    }
    const std::string leaf = c.files[0] == "ca_rsa.der" ? "leaf_rsa.der" : "leaf_dsa.der";
    const Bytes peer = pkitest::certificateList({file(leaf)}), crls = pkitest::certificateList({signedObject()});
    const QELStatus s = qelX509VerifyCertificateList(ctx, peer.data(), peer.size(), trusted.data(), trusted.size(),
                                                     crls.data(), crls.size());
    if (valid()) {
        EXPECT_EQ(s, QELError_CertificateRevoked);
    } else {
        EXPECT_NE(s, QELError_CertificateRevoked) << "a CRL taken whose signature does not count";
    }
}

// The toolkit's chain check (or its CRL import) with the SDK's own verify
// callback.
TEST_P(SignatureLabels, ToolkitWithTheSDKCallback)
{
    const LabelCase &c = GetParam();
    if (!x509())
        GTEST_SKIP() << "an X.509 object";
    QELPKICallbackData data{nullptr, ctx, nullptr};
    pkitest::Context toolkit;
    toolkit.get()->verify = qelPKISDKVerifyWithCertificate;
    toolkit.get()->userData = &data;
    const Bytes ca = file(c.files[0]), der = signedObject();
    ASSERT_EQ(qelPKICertificateImport(ca.data(), ca.size(), toolkit), 0);
    if (c.kind == "crl") {
        const int32_t took = qelPKIImportCRL(der.data(), der.size(), toolkit, 0);
        if (valid()) {
            EXPECT_EQ(took, 0);
        } else {
            EXPECT_NE(took, 0);
        }
        return;
    }
    QELPKICertificate *object = nullptr;
    ASSERT_EQ(qelPKICertificateDecode(&object, der.data(), der.size(), toolkit), 0);
    const int32_t verdict = qelPKICertificateVerifyChain(object, 0, toolkit);
    if (valid()) {
        EXPECT_EQ(verdict, 0);
    } else {
        EXPECT_NE(verdict, 0);
    }
    qelPKICertificateFree(object, toolkit);
}

// The key database takes a CRL by its DER only where the issuer's key
// verifies it.
TEST_P(SignatureLabels, CRLImport)
{
    const LabelCase &c = GetParam();
    if (c.kind != "crl")
        GTEST_SKIP() << "a CRL";
    QELKeyDB *issuer = open(Road::Buffer, "issuer", certificateBlock(file(c.files[0])));
    ASSERT_NE(issuer, nullptr);
    const Bytes crl = signedObject();
    Bytes set = {0x31, 0x82, std::uint8_t(crl.size() >> 8), std::uint8_t(crl.size())};
    set.insert(set.end(), crl.begin(), crl.end());
    QELKeyDB *taken = nullptr;
    std::uint32_t notTaken = 9;
    const QELStatus s = qelX509ImportCRLs(set.data(), set.size(), ctx, issuer, &taken, &notTaken);
    EXPECT_EQ(s, c.expect == "unsupported" ? QELError_UnsupportedAlgorithm : QELError_NoErr);
    EXPECT_EQ(taken != nullptr, valid());
    if (taken != nullptr) {
        EXPECT_EQ(qelKeyDBRelease(taken), QELError_NoErr);
    }
}

// The key database's check over the ring opened by every road, then again
// with every signature checked anew.
TEST_P(SignatureLabels, KeyDatabaseCheckOnEveryRoad)
{
    if (!held())
        GTEST_SKIP() << "not held by a key database";
    const Bytes bytes = ring();
    ASSERT_FALSE(bytes.empty());
    for (Road road : roads()) {
        SCOPED_TRACE(roadstest::kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "ring", bytes);
        ASSERT_NE(db, nullptr);
        for (const std::uint8_t recheck : {0, 1}) {
            ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, recheck, nullptr, nullptr),
                      QELError_NoErr);
            expectState(caseObject(db));
        }
    }
}

// The certificate held alone, its issuer in a second database the check is
// given; and the check committed to ring files and read by a fresh open.
TEST_P(SignatureLabels, BesideASecondDatabaseAndAfterReopen)
{
    const LabelCase &c = GetParam();
    if (!held())
        GTEST_SKIP() << "not held by a key database";
    if (c.kind == "cert") {
        QELKeyDB *leaf = open(Road::Buffer, "leaf", certificateBlock(signedObject()));
        QELKeyDB *second = open(Road::Buffer, "issuer", certificateBlock(file(c.files[0])));
        ASSERT_NE(leaf, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(leaf), second, 1, nullptr, nullptr), QELError_NoErr);
        expectState(caseObject(leaf));
    }
    const Bytes bytes = ring();
    QELKeyDB *source = open(Road::Buffer, "ring", bytes);
    ASSERT_NE(source, nullptr);
    QELFileSpec *pub = spec("checked.pub", {}), *sec = spec("checked.sec", {});
    QELKeyDB *files = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pub, sec, &files), QELError_NoErr);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), files, nullptr), QELError_NoErr);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(files), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    expectState(caseObject(files));
    ASSERT_EQ(qelKeyDBCommit(files), QELError_NoErr);
    ASSERT_EQ(qelKeyDBRelease(files), QELError_NoErr);
    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
    QELKeyDB *reopened = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, pub, sec, &reopened), QELError_NoErr);
    expectState(caseObject(reopened));
    EXPECT_EQ(qelKeyDBRelease(reopened), QELError_NoErr);
}

// The signed message, read against its signer's ring on every road.
TEST_P(SignatureLabels, MessageVerdictOnEveryRoad)
{
    const LabelCase &c = GetParam();
    if (c.kind != "message")
        GTEST_SKIP() << "a message";
    const Bytes signer = file(c.files[0]), message = signedObject();
    for (Road road : {Road::FilesWithTrust, Road::FilesWithout, Road::Buffer, Road::Import, Road::Decode,
                      Road::AddKeySet}) {
        SCOPED_TRACE(roadstest::kRoadNames[int(road)]);
        QELKeyDB *db = open(road, "signer", signer);
        ASSERT_NE(db, nullptr);
        const roadstest::Verdict v = decode(db, message);
        ASSERT_EQ(v.signatures.size(), 1u);
        EXPECT_EQ(v.signatures[0].verified == 1, valid());
        if (!valid()) {
            EXPECT_EQ(v.signatures[0].checked, 1) << "checked, not valid";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignatureLabels, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<LabelCase> &info) { return info.param.name; });

TEST(SignatureLabelTable, HoldsEveryKindOfMismatch)
{
    const std::vector<LabelCase> cases = loadCases();
    int invalid[4] = {};
    for (const LabelCase &c : cases)
        if (c.expect == "invalid")
            ++invalid[c.kind == "cert" ? 0 : c.kind == "crl" ? 1 : c.kind == "pgp" ? 2 : 3];
    EXPECT_GE(invalid[0], 10);
    EXPECT_GE(invalid[1], 10);
    EXPECT_GE(invalid[2], 8);
    EXPECT_GE(invalid[3], 2);
}

} // namespace
