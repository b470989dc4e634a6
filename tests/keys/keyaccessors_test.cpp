// The info-block accessors of key objects: signature status codes, self
// certifications, user-ID validity and owner trust in both forms, the token
// marks, the axiomatic state, the cached packet's references, expiry over a
// database and the service reference of a local object.
#include "keys_fixture.h"

#include "qelKeySigInternal.h"
#include "qelMemory.h"
#include "qelTrustPropInternal.h"

using namespace keystest;

namespace {

class KeyAccessors : public KeyUseTest {
protected:
    void SetUp() override
    {
        KeyUseTest::SetUp();
        ASSERT_EQ(qelSigSigner(cert), key);
    }
};

TEST_F(KeyAccessors, SignatureStatusCodeFollowsTheCheck)
{
    EXPECT_EQ(qelSigStatusCode(cert), 11) << "not checked";
    EXPECT_TRUE(qelUserIDHasSelfCert(uid, false)) << "unchecked counts without the flag";
    EXPECT_FALSE(qelUserIDHasSelfCert(uid, true));
    ASSERT_EQ(qelKeySigCheckOne(db, cert, nullptr, true, false, nullptr, nullptr, nullptr), QELError_NoErr);
    ASSERT_TRUE(qelSigIsValid(cert));
    EXPECT_EQ(qelSigStatusCode(cert), qelKeyObjSigInfo(cert)->state & 7);
    EXPECT_TRUE(qelUserIDHasSelfCert(uid, true));
    // Checked and not valid; no signer at all.
    QELSigInfo *info = qelKeyObjSigInfo(cert);
    const QELSigInfo saved = *info;
    info->state = QELSigState_Checked;
    EXPECT_EQ(qelSigStatusCode(cert), 13);
    EXPECT_FALSE(qelUserIDHasSelfCert(uid, false));
    info->signer = nullptr;
    EXPECT_EQ(qelSigStatusCode(cert), 8);
    EXPECT_EQ(qelSigSignerTrustValue(cert), 0);
    *info = saved;
    EXPECT_EQ(qelSigSignerTrustValue(cert), qelKeyTrustValue(key));
    qelKeyObjKeyInfo(key)->trust |= QELKeyTrust_Revoked;
    EXPECT_EQ(qelSigSignerTrustValue(cert), 0) << "a revoked signer";
    qelKeyObjKeyInfo(key)->trust &= std::uint8_t(~QELKeyTrust_Revoked);
}

TEST_F(KeyAccessors, UserIDValidityAndOwnerTrust)
{
    QELUserIDInfo *info = qelKeyObjUserIDInfo(uid);
    info->nameTrust = 2;
    info->validity = 120;
    EXPECT_EQ(qelUserIDValidityLevel(uid), 2);
    EXPECT_EQ(qelUserIDValidityValue(uid), qelTrustByteToValue(120));
    qelKeyObjSetAxiomatic(key);
    ASSERT_TRUE(qelKeyObjIsAxiomatic(key));
    EXPECT_EQ(qelUserIDValidityLevel(uid), 3);
    EXPECT_EQ(qelUserIDValidityValue(uid), QELTrustValue_Certain);
    EXPECT_EQ(qelUserIDOwnerTrustValue(uid), qelTrustByteToValue(255));
    // Unset once; a key that is not axiomatic is refused.
    EXPECT_EQ(qelKeyUnsetAxiomaticLocal(key), QELError_NoErr);
    EXPECT_FALSE(qelKeyObjIsAxiomatic(key));
    EXPECT_EQ(qelKeyUnsetAxiomaticLocal(key), QELError_BadParams);
    EXPECT_EQ(qelKeyUnsetAxiomaticLocal(uid), QELError_BadParams);
    EXPECT_TRUE(qelUserIDOwnerTrustUndefined(uid));
    qelKeyObjKeyInfo(key)->trust |= QELKeyTrust_Revoked;
    EXPECT_EQ(qelUserIDValidityLevel(uid), 1);
    EXPECT_EQ(qelUserIDValidityValue(uid), 0);
    qelKeyObjKeyInfo(key)->trust &= std::uint8_t(~QELKeyTrust_Revoked);
    for (std::uint16_t value : {std::uint16_t(0), std::uint16_t(1000), std::uint16_t(40000), QELTrustValue_Certain}) {
        qelUserIDSetOwnerTrust(uid, value);
        EXPECT_EQ(info->ownerTrust, qelTrustValueToByte(value)) << value;
        EXPECT_EQ(qelUserIDOwnerTrustValue(uid), qelTrustByteToValue(qelTrustValueToByte(value))) << value;
    }
}

TEST_F(KeyAccessors, TokenMarks)
{
    ASSERT_TRUE(qelKeyObjIsSecret(key));
    qelKeyObjMarkOnToken(key);
    EXPECT_TRUE(qelKeyObjIsOnToken(key));
    EXPECT_TRUE(qelKeyObjIsAxiomatic(key));
    qelKeyObjKeyInfo(key)->tokenSlot = 3;
    qelKeyObjClearOnToken(key);
    EXPECT_FALSE(qelKeyObjIsOnToken(key));
    EXPECT_EQ(qelKeyObjKeyInfo(key)->tokenSlot, 0);
    EXPECT_TRUE(qelKeyObjIsAxiomatic(key)) << "the ring still holds the secret";
    // A key whose secret lived on the token alone stops being axiomatic.
    qelKeyObjMarkOnToken(key);
    qelKeyObjKeyInfo(key)->infoFlags &= ~QELKeyInfo_SecretInRing;
    qelKeyObjClearOnToken(key);
    EXPECT_FALSE(qelKeyObjIsAxiomatic(key));
}

TEST_F(KeyAccessors, CachedPacketReferencesAndServiceReference)
{
    auto *raw = static_cast<QELRawPacket *>(*qelKeyObjPacketSlot(cert));
    ASSERT_NE(raw, nullptr);
    const std::uint32_t start = raw->refCount;
    qelRawPacketAddRef(cert);
    EXPECT_EQ(raw->refCount, start + 1);
    for (std::uint32_t i = 0; i < start + 3; ++i)
        qelRawPacketRelease(cert);
    EXPECT_EQ(raw->refCount, 0u) << "never below 0";
    raw->refCount = start;
    EXPECT_FALSE(qelKeyObjIsRemote(key));
    EXPECT_EQ(qelKeyObjServiceRef(key), 0u);
    EXPECT_EQ(qelKeyObjServiceRef(cert), 0u);
    // A local database knows no service IDs: the array is taken and freed.
    auto *ids = static_cast<std::uint64_t *>(qelContextMemAlloc(ctx, 16, 0));
    ASSERT_NE(ids, nullptr);
    ids[0] = 1;
    ids[1] = 2;
    EXPECT_EQ(qelKeyDBMarkObjectsNotLoaded(db, ids, 16), QELError_NoErr);
    EXPECT_EQ(qelKeyObjServiceRef(key), 0u);
}

// The half-day key of the fixture expires twelve hours after its creation:
// found in a window that holds that second, not in one that ends there.
TEST_F(KeyAccessors, AnyExpiryWithinAWindow)
{
    QELKeyObject *half = keyWithUserID(db, "half@example.org");
    ASSERT_NE(half, nullptr);
    for (QELKeyObject *u : liveChildren(half, QELObjectType_UserID))
        for (QELKeyObject *s : liveChildren(u, QELObjectType_Signature))
            ASSERT_EQ(qelKeySigCheckOne(db, s, nullptr, true, false, nullptr, nullptr, nullptr), QELError_NoErr);
    const std::uint32_t expiry = qelKeyObjCreation(half) + 43200;
    ASSERT_EQ(qelKeyObjExpiration(half), expiry);
    EXPECT_TRUE(qelKeyDBAnyExpiryWithin(db, expiry, expiry + 1));
    EXPECT_TRUE(qelKeyDBAnyExpiryWithin(db, expiry - 100, expiry + 100));
    EXPECT_FALSE(qelKeyDBAnyExpiryWithin(db, expiry - 100, expiry));
    EXPECT_FALSE(qelKeyDBAnyExpiryWithin(db, expiry + 1, expiry + 100));
    // A deleted key's expiry does not count.
    ASSERT_EQ(qelKeyObjMarkDeleted(half), QELError_NoErr);
    EXPECT_FALSE(qelKeyDBAnyExpiryWithin(db, expiry, expiry + 1));
}

} // namespace
