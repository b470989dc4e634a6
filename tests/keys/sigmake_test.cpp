// Signatures made over key material with a key object's own (pass-phrase
// protected) secret: self-certifications of a new user ID and a user
// attribute, certifications of another key, a subkey binding. Each is good
// here and `sig!` in GnuPG after an import of the written ring.
#include "keys_fixture.h"

#include "qelHash.h"
#include "qelKeyIOInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySigInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSigBuildInternal.h"
#include "qelSigItemInternal.h"
#include "qelSigSpecInternal.h"
#include "qelSubpacketInternal.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <tuple>

namespace {

using namespace keystest;
using Bytes = std::vector<std::uint8_t>;

// Base creation time. Each case in the first test signs one second after the previous case, so
// GnuPG's listing can be matched back to the cases by timestamp. The re-certification test uses
// this value as its new creation time.
constexpr std::uint32_t kMadeAt = 1700005000;

// Reads sigmake.txt as one "name value" pair per line, split at the first space. Lines with no
// space are skipped, and a later line with the same name overwrites the earlier one.
std::map<std::string, std::string> fixtureFacts()
{
    std::map<std::string, std::string> facts;
    std::ifstream in(dataPath("sigmake.txt"));
    for (std::string line; std::getline(in, line);) {
        // Only the first space splits, so the value keeps any further spaces, as a pass phrase may
        // need.
        const auto space = line.find(' ');
        if (space != std::string::npos)
            facts[line.substr(0, space)] = line.substr(space + 1);
    }
    return facts;
}

// Opens a secret ring that supplies the signers alice_ and dave_, and a public ring that supplies
// bob_. bob_ serves as a certification target and as a signer that must fail.
class SigMake : public ContextTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs before anything here. A fatal ASSERT in SetUp makes gtest skip the
        // test body.
        ContextTest::SetUp();
        facts_ = fixtureFacts();
        secret_ = openOwned(readFile(dataPath("sigmake-secret.gpg")));
        public_ = openOwned(readFile(dataPath("sigmake-public.gpg")));
        ASSERT_NE(secret_, nullptr);
        ASSERT_NE(public_, nullptr);
        // Key IDs come from the facts file rather than from the code, so regenerating the fixture
        // rings only means updating sigmake.txt.
        alice_ = keyOrSubKeyByID(secret_, facts_["alice"]);
        dave_ = keyOrSubKeyByID(secret_, facts_["dave"]);
        bob_ = keyOrSubKeyByID(public_, facts_["bob"]);
        ASSERT_NE(alice_, nullptr);
        ASSERT_NE(dave_, nullptr);
        ASSERT_NE(bob_, nullptr);
    }
    // A specification by `signer` with the fixture's pass phrase (or the one given).
    QELSigSpec *spec(QELKeyObject *signer, std::uint8_t type, std::uint32_t created,
                     const std::string *pass = nullptr)
    {
        // The specification is bound to its signer key and the signature type octet from its
        // creation on.
        QELSigSpec *s = qelSigSpecNew(qelContextGetSettings(ctx), signer, type);
        EXPECT_NE(s, nullptr);
        // After a null, the EXPECT above has already recorded the failure, and each caller's
        // ASSERT_NE then stops its test.
        if (s == nullptr)
            return nullptr;
        // A given pass phrase overrides the fixture's; FailuresAddNothing uses this to supply a
        // wrong one.
        const std::string &p = pass != nullptr ? *pass : facts_["pass"];
        // The length is passed explicitly, so the pass phrase needs no terminating NUL.
        EXPECT_EQ(qelSigSpecSetPassphrase(s, p.data(), p.size(), 0), QELError_NoErr);
        EXPECT_EQ(qelSigSpecSetCreation(s, created), QELError_NoErr);
        return s;
    }
    std::map<std::string, std::string> facts_;
    QELKeyDB *secret_ = nullptr;
    QELKeyDB *public_ = nullptr;
    // Key objects found once in SetUp inside secret_ or public_ and shared by every test of the
    // fixture.
    QELKeyObject *alice_ = nullptr;
    QELKeyObject *dave_ = nullptr;
    QELKeyObject *bob_ = nullptr;
};

// Makes one signature per case with the secret keys, checks each with the library's own verifier,
// then has GnuPG import the rings and check every signature made here.
TEST_F(SigMake, SignaturesOverKeyMaterialAreGoodHereAndInGnuPG)
{
    const std::string uidText = "Alice Second <alice2@maker.example>";
    // The new user ID is added under alice_ and becomes the target of the first
    // self-certification.
    QELKeyObject *newUID =
        qelKeyAddUserIDPacket(alice_, reinterpret_cast<const std::uint8_t *>(uidText.data()), uidText.size());
    ASSERT_NE(newUID, nullptr);
    // An image attribute: 16-octet header (version 1, JPEG) and a tiny JPEG.
    Bytes image = {0x10, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9};
    // The attribute must report itself as an attribute, since the second case certifies it as a
    // user attribute.
    QELKeyObject *attribute = qelKeyAddUserAttributePacket(alice_, 1, image.data(), image.size());
    ASSERT_NE(attribute, nullptr);
    EXPECT_TRUE(qelUserIDIsAttribute(attribute));
    // at(0) throws if alice_ has no live subkey, and gtest reports the exception as a failure.
    QELKeyObject *aliceSub = liveChildren(alice_, QELObjectType_SubKey).at(0);
    QELKeyObject *bobUID = liveChildren(bob_, QELObjectType_UserID).at(0);

    // One signature to make: who signs, the object it is added to, the signature type, and the
    // version and hash the specification must show afterwards.
    struct Case {
        const char *what;
        QELKeyObject *signer;
        QELKeyObject *target;
        std::uint8_t type;
        std::uint32_t version; // expected after the raise rule
        std::uint8_t hash;     // expected
    };
    const Case cases[] = {
        // Version 4 keys sign keys as version 4 over SHA-256 by default.
        {"self-certification of a new user ID", alice_, newUID, 0x13, 4, 8},
        {"self-certification of a user attribute", alice_, attribute, 0x13, 4, 8},
        {"subkey binding", alice_, aliceSub, 0x18, 4, 8},
        {"RSA certification of an RSA key", alice_, bobUID, 0x10, 4, 8},
        {"DSA-2048 certification (version 4, SHA-256)", dave_, bobUID, 0x12, 4, 8},
    };
    // Ends at kMadeAt plus the number of cases, the upper bound for matching timestamps in GnuPG's
    // listing.
    std::uint32_t created = kMadeAt;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Pre-increment gives the first case kMadeAt + 1 and the fifth kMadeAt + 5, so no two
        // signatures share a creation time.
        QELSigSpec *s = spec(c.signer, c.type, ++created);
        ASSERT_NE(s, nullptr);
        // The binding carries key flags 0x0C and a key expiration of 400 days, that is 400 × 86400
        // = 34,560,000 seconds.
        if (c.type == 0x18) {
            const std::uint8_t flags = 0x0C;
            EXPECT_EQ(qelSigSpecSetKeyFlags(s, 0, &flags, 1), QELError_NoErr);
            EXPECT_EQ(qelSigSpecSetKeyExpiration(s, 0, 400 * 86400), QELError_NoErr);
        } else if (c.type == 0x13) {
            EXPECT_EQ(qelSigSpecSetPrimaryUserID(s, 0, 0), QELError_NoErr);
        }
        // Counted before signing, so the check below proves that exactly one signature was added.
        const std::size_t before = liveChildren(c.target, QELObjectType_Signature).size();
        ASSERT_EQ(qelKeyObjAddSignature(c.target, s), QELError_NoErr);
        // Version and hash are read back after the add, so they reflect the values the signature
        // was built with.
        EXPECT_EQ(qelSigSpecVersion(s), c.version);
        EXPECT_EQ(qelSigSpecHashAlgorithm(s), c.hash);
        qelSigSpecFreeList(s);
        std::vector<QELKeyObject *> sigs = liveChildren(c.target, QELObjectType_Signature);
        ASSERT_EQ(sigs.size(), before + 1);
        // The new signature is expected to be appended as the last live child.
        QELKeyObject *sig = sigs.back();
        EXPECT_EQ(qelKeyObjSigInfo(sig)->state, 0x66);
        EXPECT_EQ(qelSigCreation(sig), created);
        // Our own check agrees with the state it was given.
        QELKeyDB *signerDB = qelKeyObjKeyDB(c.signer);
        std::uint8_t found = 0, changed = 0, valid = 0;
        // An independent check of the one new signature against the signer's ring; found and valid
        // must both come back as 1.
        ASSERT_EQ(qelKeySigCheckOne(qelKeyObjKeyDB(c.target), sig, signerDB, true, false, &found, &changed, &valid),
                  QELError_NoErr);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(valid, 1);
    }

    // GnuPG imports the written rings and finds every signature made here good.
    Bytes ring = ringBytes(secret_, true);
    const Bytes others = ringBytes(public_);
    ring.insert(ring.end(), others.begin(), others.end());
    // A temporary GnuPG home keeps this import apart from any user keyring.
    qeltest::TempDir home("qelsigmake");
    qeltest::writeFile(home / "ring.gpg", std::string(ring.begin(), ring.end()));
    // Without this option, GnuPG rejects certain key signatures it considers weak, so they could
    // show as bad even when correct.
    qeltest::writeFile(home / "gpg.conf", "allow-weak-key-signatures\n");
    // Batch mode and loopback pinentry keep gpg from prompting.
    const std::string gpg = "gpg --homedir " + home.path() + " --batch --pinentry-mode loopback --quiet --no-tty";
    // Exit codes are ignored here; a failed import or listing shows up as a short listing, which
    // the counts below catch.
    static_cast<void>(std::system((gpg + " --import " + home / "ring.gpg" + " 2>/dev/null").c_str())); // listing below
    static_cast<void>(std::system(
        (gpg + " --with-colons --check-sigs > " + home / "sigs.txt" + " 2>/dev/null").c_str())); // listing below
    // Stops the agent started for this home so it does not outlive the temporary directory.
    static_cast<void>(std::system(("gpgconf --homedir " + home.path() + " --kill all >/dev/null 2>&1").c_str()));
    const std::string listing = qeltest::readFile(home / "sigs.txt");
    int good = 0;
    std::stringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // Only signature records count. In the colon listing the second field is the check result,
        // and "!" means good.
        if (line.rfind("sig:", 0) != 0)
            continue;
        // The timestamp is matched with colons on both sides so that it matches a whole field.
        // Signatures already in the fixture have other times and are not counted.
        for (std::uint32_t t = kMadeAt + 1; t <= created; ++t)
            if (line.find(":" + std::to_string(t) + ":") != std::string::npos) {
                EXPECT_EQ(line.rfind("sig:!:", 0), 0u) << line;
                ++good;
            }
    }
    // There must be exactly one match per case. A lost signature, or one GnuPG did not list,
    // changes the count.
    EXPECT_EQ(good, int(std::size(cases))) << listing;
    // A "uat:" record shows that the user attribute survived the import, and the address shows
    // that the new user ID did.
    EXPECT_NE(listing.find("uat:"), std::string::npos) << listing;
    EXPECT_NE(listing.find("alice2@maker.example"), std::string::npos) << listing;
}

// Failed signing attempts must leave the target's signatures untouched, and null or missing inputs
// are refused.
TEST_F(SigMake, FailuresAddNothing)
{
    QELKeyObject *bobUID = liveChildren(bob_, QELObjectType_UserID).at(0);
    const std::size_t before = liveChildren(bobUID, QELObjectType_Signature).size();
    const std::string wrong = "not the pass phrase";
    // The wrong pass phrase is given through spec()'s override.
    QELSigSpec *s = spec(alice_, 0x10, kMadeAt, &wrong);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qelKeyObjAddSignature(bobUID, s), QELError_BadPassphrase);
    // A key without a secret part cannot sign.
    ASSERT_EQ(qelSigSpecSetSignerKey(s, bob_), QELError_NoErr);
    // Only a negative status is required; the exact error code is not pinned.
    EXPECT_LT(qelKeyObjAddSignature(bobUID, s), 0);
    qelSigSpecFreeList(s);
    // Neither failed attempt left a signature behind.
    EXPECT_EQ(liveChildren(bobUID, QELObjectType_Signature).size(), before);

    EXPECT_EQ(qelKeyObjAddSignature(nullptr, nullptr), QELError_BadParams);
    EXPECT_EQ(qelSigSpecNew(qelContextGetSettings(ctx), nullptr, 0x10), nullptr);
    EXPECT_EQ(qelSigSpecNew(nullptr, alice_, 0x10), nullptr);
    EXPECT_EQ(qelKeyAddUserIDPacket(bobUID, nullptr, 0), nullptr);
}

// The signer decides the default hash, and the one-pass header copies the signer's algorithm and
// key ID.
TEST_F(SigMake, NewSpecificationAndOnePassBodyFollowTheSigner)
{
    struct Row {
        QELKeyObject *signer;
        std::uint8_t hash;
    };
    for (const Row &r : {Row{alice_, 8}, Row{dave_, 8}}) {
        QELSigSpec *s = qelSigSpecNew(qelContextGetSettings(ctx), r.signer, 0x00);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(qelSigSpecHashAlgorithm(s), r.hash);
        EXPECT_EQ(qelSigSpecSignerKey(s), r.signer);
        std::uint8_t one[13] = {};
        // A one-pass signature body is 13 octets: version 3, signature type, hash, public-key
        // algorithm, the 8-octet key ID, and the last argument as the final octet.
        ASSERT_EQ(qelSigSpecMakeOnePass(one, s, 1), 13);
        EXPECT_EQ(one[0], 3);
        EXPECT_EQ(one[2], r.hash);
        EXPECT_EQ(one[3], qelKeyObjKeyInfo(r.signer)->algorithm);
        EXPECT_EQ(hex(one + 4, 8), keyIDHex(r.signer));
        EXPECT_EQ(one[12], 1);
        qelSigSpecFreeList(s);
    }
}

// The subpackets of a version 4 body as (area, type with critical bit, data),
// sorted: the order of writing is the builder's own.
using SubpacketSet = std::vector<std::tuple<int, int, Bytes>>;
// Layout of a version 4 body: version, type, public-key algorithm and hash at offsets 0 to 3; the
// hashed length in octets 4 and 5; the hashed area; then a two-octet unhashed length and the
// unhashed area. With hashed = 6, the unhashed length sits at body[12] and body[13].
SubpacketSet subpacketsOf(const std::uint8_t *body, std::size_t n)
{
    SubpacketSet out;
    // A body that is not version 4, or too short for the lengths it states, gives an empty set, so
    // any two such bodies compare equal.
    if (n < 6 || body[0] != 4)
        return out;
    const std::size_t hashed = (std::size_t(body[4]) << 8) | body[5];
    if (n < 8 + hashed)
        return out;
    const std::size_t unhashed = (std::size_t(body[6 + hashed]) << 8) | body[7 + hashed];
    if (n < 8 + hashed + unhashed)
        return out;
    int area = 0;
    // area is captured by reference, so the same lambda tags hashed subpackets 0 and unhashed
    // subpackets 1.
    auto add = [&](const qel::packet::Subpacket &sp) {
        out.emplace_back(area, sp.typeOctet(), Bytes(sp.data.begin(), sp.data.end()));
    };
    EXPECT_TRUE(qel::packet::walkSubpackets({body + 6, hashed}, add));
    area = 1;
    EXPECT_TRUE(qel::packet::walkSubpackets({body + 8 + hashed, unhashed}, add));
    // Tuples sort by area, then type octet, then data, which makes the comparison independent of
    // writing order.
    std::sort(out.begin(), out.end());
    return out;
}

// Every signature GnuPG made in the fixture ring comes out of a
// specification copied from it with the same subpackets, in the same areas,
// with the same critical bits; a signature whose digest nobody knows is
// refused with that reason.
TEST_F(SigMake, SignaturesSurviveARoundTripThroughASpecification)
{
    QELKeyDB *db = openOwned(readFile(dataPath("keysig.gpg")));
    ASSERT_NE(db, nullptr);
    int copied = 0, unknownHash = 0;
    auto visit = [&](QELKeyObject *sig) {
        std::size_t n = 0;
        // The raw packet includes its header; the header size is skipped to reach the body that
        // subpacketsOf expects.
        const std::uint8_t *p = qelKeyObjRawPacket(sig, &n);
        const std::size_t h = qel::packet::qelPacketHeaderSize(p, n);
        const std::uint8_t *body = p + h;
        // s starts non-zero, so the checks below show that qelSigSpecFromSig wrote it.
        QELStatus s = 1;
        QELSigSpec *spec = qelSigSpecFromSig(sig, &s);
        // A missing specification is accepted only for an unknown hash, and each such case is
        // counted.
        if (spec == nullptr) {
            EXPECT_EQ(s, QELError_UnknownHashAlgorithm);
            unknownHash += s == QELError_UnknownHashAlgorithm;
            return;
        }
        ASSERT_EQ(s, QELError_NoErr);
        EXPECT_EQ(qelSigSpecType(spec), qelSigType(sig));
        EXPECT_EQ(qelSigSpecVersion(spec), body[0]);
        EXPECT_EQ(qelSigSpecCreationTime(spec), qelSigCreation(sig));
        QELSigSigner signer;
        signer.algorithm = body[0] == 4 ? body[2] : body[15];
        std::memcpy(signer.keyID, qelKeyObjKeyInfo(qelKeyObjSigInfo(sig)->signer)->keyID, 8);
        // The material is a fixed one-bit MPI, since only layout is compared and the digest is
        // never checked.
        signer.sign = [](const QELSigSpec *, std::uint8_t, const std::uint8_t *, std::size_t, Bytes &m) {
            m = {0x00, 0x01, 0x01};
            return QELStatus(QELError_NoErr);
        };
        QELHashContext *hash = nullptr;
        // A fresh, empty hash is enough because the built signature only needs to be well formed,
        // not valid.
        ASSERT_EQ(qelHashNew(ctx, qelSigSpecHashAlgorithm(spec), &hash), QELError_NoErr);
        std::uint8_t *built = nullptr;
        const std::int64_t m = qelSigSpecMakePacketWith(spec, hash, signer, &built);
        ASSERT_GT(m, 0);
        EXPECT_EQ(built[body[0] == 4 ? 3 : 16], body[body[0] == 4 ? 3 : 16]); // hash algorithm
        // For version 3 bodies both sides parse to empty sets, so only version 4 signatures
        // compare real subpackets here.
        EXPECT_EQ(subpacketsOf(built, std::size_t(m)), subpacketsOf(body, n - h));
        // The built buffer was allocated through the context and goes back through
        // qelContextMemFree.
        EXPECT_EQ(qelContextMemFree(ctx, built), QELError_NoErr);
        EXPECT_EQ(qelHashFree(hash), QELError_NoErr);
        qelSigSpecFreeList(spec);
        ++copied;
    };
    // Visits both the signatures directly under a key and those under each child, such as user IDs
    // and subkeys.
    for (QELKeyObject *k : liveKeys(db))
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            if (qelKeyObjType(c) == QELObjectType_Signature)
                visit(c);
            else
                for (QELKeyObject *s : liveChildren(c, QELObjectType_Signature))
                    visit(s);
        }
    // The fixture must yield at least 20 copies and exactly one signature with an unknown digest.
    EXPECT_GE(copied, 20);
    EXPECT_EQ(unknownHash, 1);
}

// A self-certification made again from a copy of GnuPG's: the copy keeps
// every subpacket but the creation time, and the new one is good.
TEST_F(SigMake, SelfCertificationMadeAgainFromItsCopy)
{
    QELKeyObject *uid = liveChildren(alice_, QELObjectType_UserID).at(0);
    // The first signature on alice's first user ID is the self-certification that GnuPG made.
    QELKeyObject *old = liveChildren(uid, QELObjectType_Signature).at(0);
    QELStatus s = 1;
    QELSigSpec *spec = qelSigSpecFromSig(old, &s);
    ASSERT_NE(spec, nullptr) << s;
    const std::string &pass = facts_["pass"];
    // A specification taken from a signature carries no pass phrase, so one must be set before
    // signing.
    ASSERT_EQ(qelSigSpecSetPassphrase(spec, pass.data(), pass.size(), 0), QELError_NoErr);
    ASSERT_EQ(qelSigSpecSetCreation(spec, kMadeAt), QELError_NoErr);
    ASSERT_EQ(qelKeyObjAddSignature(uid, spec), QELError_NoErr);
    qelSigSpecFreeList(spec);
    QELKeyObject *made = liveChildren(uid, QELObjectType_Signature).back();
    ASSERT_NE(made, old);
    std::uint8_t found = 0, changed = 0, valid = 0;
    // Checked within secret_, with no separate signer ring given.
    ASSERT_EQ(qelKeySigCheckOne(secret_, made, nullptr, true, false, &found, &changed, &valid), QELError_NoErr);
    EXPECT_EQ(valid, 1);
    auto withoutCreation = [](QELKeyObject *sig) {
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(sig, &n);
        const std::size_t h = qel::packet::qelPacketHeaderSize(p, n);
        SubpacketSet set = subpacketsOf(p + h, n - h);
        // Type 2 is the creation-time subpacket. The type compared includes the critical bit, so
        // only the non-critical form matches.
        std::erase_if(set, [](const auto &t) { return std::get<1>(t) == 2; });
        return set;
    };
    EXPECT_EQ(withoutCreation(made), withoutCreation(old));
}

// Version 3 stays only for RSA (1) over RSA with hash ids up to 3; a key
// revocation on a key keeps whatever version it was given.
TEST(SigMakeVersion, RaiseRule)
{
    struct Row {
        std::uint32_t version;
        std::uint8_t type;
        bool onKey;
        std::uint8_t signer, hash, holder;
        std::uint32_t expected;
    };
    // For example, {3, 0x10, false, 1, 8, 1, 4} rises to 4 because hash 8 is above 3; with signer
    // 17 or holder 17 it rises too. {2, 0x13, ...} stays at 2 with hash 2. A 0x20 row stays at 3
    // only with onKey true, and version 4 rows never drop.
    const Row rows[] = {
        {3, 0x10, false, 1, 1, 1, 3},  {3, 0x10, false, 1, 2, 1, 3},  {3, 0x10, false, 1, 3, 1, 3},
        {3, 0x10, false, 1, 8, 1, 4},  {3, 0x10, false, 17, 2, 1, 4}, {3, 0x10, false, 1, 2, 17, 4},
        {3, 0x10, false, 2, 2, 1, 4},  {2, 0x13, false, 1, 2, 1, 2},  {2, 0x13, false, 1, 8, 1, 4},
        {3, 0x20, true, 17, 8, 17, 3}, {3, 0x20, false, 17, 8, 17, 4}, {3, 0x28, false, 17, 2, 1, 4},
        {4, 0x10, false, 1, 1, 1, 4},  {4, 0x20, true, 1, 1, 1, 4},
    };
    // The streamed values name the failing row.
    for (const Row &r : rows)
        EXPECT_EQ(qelSigVersionFor(r.version, r.type, r.onKey, r.signer, r.hash, r.holder), r.expected)
            << r.version << " type " << int(r.type) << " signer " << int(r.signer) << " hash " << int(r.hash)
            << " holder " << int(r.holder);
}

} // namespace
