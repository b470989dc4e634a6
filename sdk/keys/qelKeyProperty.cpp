// Numbered properties of key-database objects: the getters route a number
// by its range to the object kind it belongs to, check the object, then
// read the property; data properties are copied or allocated for the caller.
#include "qelKeyPropertyInternal.h"

#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeyProperty.h"
#include "qelMD5Internal.h"
#include "qelPacketTypesInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSettingsInternal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelTestHooks.h"
#include "qelTimeDate.h"
#include "qelTrustPropInternal.h"
#include "qelX509ServicesInternal.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

// ---- property copies -------------------------------------------------------

QELStatus qelPropertyDataAlloc(QELContext *context, const void *bytes, std::size_t length, void **outPointer)
{
    // Clears the out pointer first, so every early return below leaves the caller holding null
    // rather than a stale pointer.
    qel::clearOut(outPointer);
    if (outPointer == nullptr || (bytes == nullptr && length != 0))
        return QELError_BadParams;
    // An empty value counts as no property at all. The caller gets UnknownProperty rather than an
    // allocation of two zero octets.
    if (length == 0)
        return QELError_UnknownProperty;
    // The two extra octets must not wrap the size. A length of SIZE_MAX - 1 would otherwise
    // request a block of 0 octets and then copy past it.
    if (length > SIZE_MAX - 2)
        return QELError_OutOfMemory;
    // Two zero octets follow the copied bytes, so the block reads as terminated text in either
    // one- or two-octet characters. The caller receives only the pointer; the length it reports
    // excludes these octets.
    auto *block = static_cast<std::uint8_t *>(qelContextMemAlloc(context, length + 2, 0));
    if (block == nullptr)
        return QELError_OutOfMemory;
    std::memcpy(block, bytes, length);
    block[length] = 0;
    block[length + 1] = 0;
    *outPointer = block;
    return QELError_NoErr;
}

// Copies at most bufferSize octets and zero-terminates when room remains. For example, length 5
// into size 8 copies 5, writes a zero at index 5 and returns NoErr. Length 8 into size 8 copies 8,
// writes no terminator and returns NoErr.
QELStatus qelPropertyDataCopy(const void *bytes, void *buffer, std::size_t length, std::size_t bufferSize)
{
    if ((bytes == nullptr && length != 0) || (buffer == nullptr && bufferSize != 0))
        return QELError_BadParams;
    // When the value is longer than the buffer, the buffer is filled to its end with a prefix of
    // the value. The status then reports BufferTooSmall, so callers must check it before using the
    // contents.
    const std::size_t n = length > bufferSize ? bufferSize : length;
    if (n != 0)
        std::memcpy(buffer, bytes, n);
    if (n < bufferSize)
        static_cast<std::uint8_t *>(buffer)[n] = 0;
    return length > bufferSize ? QELError_BufferTooSmall : QELError_NoErr;
}

// ---- numbered properties -----------------------------------------------------------

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using Bytes = std::vector<u8>;
using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::SubpacketType;

#ifdef QEL_TEST_HOOKS
// When set, this replaces the certificate toolkit for every certificate item and for the SPKI
// bytes.
QELX509ItemProc g_x509ForTesting = nullptr;
#endif

// Accepts both primary keys and subkeys. The key-range checks and the signer test in sigBool use
// this to tell key objects from user IDs and signatures.
bool isKeyOrSubKey(QELKeyObject *o)
{
    return qelKeyObjIsValid(o) &&
           (qelKeyObjType(o) == QELObjectType_Key || qelKeyObjType(o) == QELObjectType_SubKey);
}

// Each call reads the clock again. The expiry tests in keyBool and sigBool therefore compare
// against the time at which they run.
u32 now() { return qelTimeDateNow(); }

// RSA keys above 4096 bits are beyond what this system uses.
bool sizeAcceptable(QELKeyObject *k)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    // Only algorithm numbers up to 3 are limited. An algorithm-1 key of 8192 bits gives false,
    // while an algorithm-17 key of the same size gives true.
    return !(i->algorithm <= 3 && i->bits > 4096);
}

// The secret-key locking facts. secret is true only when the locking information was read
// successfully, and the other fields keep their zeros otherwise.
struct Locking {
    bool secret = false;
    u8 needsPassphrase = 0, tokenProtected = 0;
    u32 cipher = 0, bits = 0;
};

// For a public key, this returns the zeroed defaults without touching the database.
Locking lockingOf(QELKeyObject *k)
{
    Locking l;
    if (!qelKeyObjIsSecret(k))
        return l;
    QELKeyDB *db = qelKeyObjKeyDB(k);
    // Reading the locking information may record an error on the database. The prior last error is
    // saved here and restored after the read, so a property query leaves the database's error
    // state unchanged.
    QELStatus saved = db ? qelKeyDBGetLastError(db) : QELError_NoErr;
    l.secret = qelKeyObjLockingInfoLocal(k, &l.needsPassphrase, &l.tokenProtected, &l.cipher, &l.bits) ==
               QELError_NoErr;
    if (db)
        qelKeyDBSetLastError(db, saved);
    return l;
}

// Looks only at the object's direct children. A live signature of the given type counts even if it
// has not been verified.
bool hasDirectSigOfType(QELKeyObject *k, u8 type)
{
    for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_Signature && qelSigType(c) == type)
            return true;
    return false;
}

// A designated revoker of the key whose secret is in the database.
bool hasSecretRevoker(QELKeyObject *key)
{
    // The count starts at 1 so the loop runs once. Each call then rewrites count with the real
    // number of revokers, and a key with none ends the loop after that first call.
    u32 count = 1;
    for (u32 i = 0; i < count; ++i) {
        u8 cls = 0;
        QELStatus status = QELError_NoErr;
        QELKeyObject *r = qelKeyObjNthRevoker(key, i, nullptr, nullptr, &cls, &count, &status);
        // Any failure from the revoker lookup ends the search with false; it does not skip that
        // entry and move on.
        if (status != QELError_NoErr)
            return false;
        // Only a revoker entry whose class octet has its top bit set, and whose key is present
        // with its secret part, allows revocation.
        if ((cls & 0x80) && r != nullptr && qelKeyObjIsSecret(r))
            return true;
    }
    return false;
}

// Answers the boolean properties of a key or subkey. Where noted, a subkey's state also takes in
// its top key.
QELStatus keyBool(QELKeyObject *k, u32 n, bool *out)
{
    QELKeyObject *top = qelKeyObjTopKey(k);
    bool isSub = qelKeyObjType(k) == QELObjectType_SubKey;
    // A subkey is revoked and expired with its key, and on its own.
    auto revoked = [&] {
        return qelKeyObjIsRevoked(k) || qelKeyPartIsRevoked(k, nullptr, nullptr) ||
               (isSub && top != nullptr && (qelKeyObjIsRevoked(top) || qelKeyPartIsRevoked(top, nullptr, nullptr)));
    };
    auto expired = [&] {
        return qelKeyPartIsExpired(k, now()) || (isSub && top != nullptr && qelKeyPartIsExpired(top, now()));
    };
    auto disabled = [&] { return qelKeyObjIsDisabled(k); };
    auto secret = [&] { return qelKeyObjIsSecret(k); };
    // The two usage queries differ only in the last flag passed, which selects the encryption or
    // signing view of the key's usable parts.
    auto encryptionPart = [&] { return (qelKeyObjUsage(k, false, true) & QELPkUsage_Encrypt) != 0; };
    auto signingPart = [&] { return (qelKeyObjUsage(k, false, false) & QELPkUsage_Sign) != 0; };
    switch (n) {
    case QELProperty_IsSecret: *out = secret(); break;
    case QELProperty_IsAxiomatic: *out = qelKeyObjIsAxiomatic(k); break;
    case QELProperty_IsRevoked: *out = revoked(); break;
    case QELProperty_IsDisabled: *out = disabled(); break;
    case QELProperty_AlwaysTrue: *out = true; break;
    case QELProperty_IsExpired: *out = expired(); break;
    case QELProperty_NeedsPassphrase: *out = lockingOf(k).needsPassphrase != 0; break;
    // A subkey is revoked by a subkey revocation, a key by a key revocation.
    case QELProperty_HasRevocationSig:
        *out = hasDirectSigOfType(k, octet(isSub ? SigType::SubkeyRevocation : SigType::KeyRevocation));
        break;
    // Encryption needs an unrevoked, unexpired, enabled key of acceptable size that can also serve
    // the encrypt role. None of these conditions requires the secret part.
    case QELProperty_CanEncrypt:
        *out = !revoked() && !expired() && !disabled() && sizeAcceptable(k) &&
               qelKeyObjCanServe(k, QELKeyRole_Encrypt);
        break;
    // Decryption needs the secret part and an encryption part, but ignores revocation, expiry and
    // disabling, so data already encrypted to an old key can still be read.
    case QELProperty_CanDecrypt: *out = secret() && sizeAcceptable(k) && encryptionPart(); break;
    // Signing needs the secret part and every validity condition, while verifying needs only an
    // acceptable size and a signing part.
    case QELProperty_CanSign: *out = secret() && !revoked() && !expired() && !disabled() && sizeAcceptable(k) && signingPart(); break;
    case QELProperty_CanVerify: *out = sizeAcceptable(k) && signingPart(); break;
    case QELProperty_HasEncryptionPart: *out = encryptionPart(); break;
    case QELProperty_HasSigningPart: *out = signingPart(); break;
    case QELProperty_IsTokenProtected: *out = lockingOf(k).tokenProtected != 0; break;
    // A key can be revoked by its own secret, or through any designated revoker of its top key
    // whose secret is held.
    case QELProperty_CanRevoke: *out = secret() || (top != nullptr && hasSecretRevoker(top)); break;
    case QELProperty_IsRevokedByRevoker: *out = qelKeyObjRevokedByRevoker(k, nullptr, nullptr, nullptr, nullptr); break;
    // This is the only case here that can fail after dispatch. An error from the CRL lookup is
    // returned, and *out is left unwritten.
    case QELProperty_HasValidCRL: {
        bool has = false;
        if (QELStatus s = qelKeyObjHasValidCRL(k, &has); s != QELError_NoErr)
            return s;
        *out = has;
        break;
    }
    case QELProperty_IsOnToken: *out = qelKeyObjIsOnToken(k); break;
    default: return QELError_UnknownProperty;
    }
    return QELError_NoErr;
}

// Up to four octets of a self-signature subpacket, the first one lowest.
QELStatus subpacketFlags(QELKeyObject *k, u32 type, std::int32_t *out)
{
    // Looks up only the first occurrence (index 0) of the subpacket in the key's self-signature.
    u32 length = 0;
    const u8 *d = qelKeyObjFindSelfSigSubpacket(k, type, 0, &length, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (d == nullptr)
        return QELError_UnknownProperty;
    u32 v = 0;
    // The octets are assembled little-endian and truncated at four. Octets 0x03 0x01 give 0x0103 =
    // 259, and a fifth octet is dropped.
    for (u32 b = 0; b < length && b < 4; ++b)
        v |= u32(d[b]) << (8 * b);
    *out = std::int32_t(v);
    return QELError_NoErr;
}

// Brings the database's trust up to date before reading, so the value reflects every key change
// since the last propagation. A failure there is returned unchanged.
QELStatus userIDValidity(QELKeyObject *u, std::int32_t *out)
{
    // Validity follows what key steps added since trust was propagated.
    if (QELStatus s = qelKeyDBTrustUpToDate(qelKeyObjKeyDB(u)); s != QELError_NoErr)
        return s;
    QELKeyObject *key = qelKeyObjTopKey(u);
    // A revoked top key forces validity 1 and an axiomatic one forces 3. Otherwise the user ID's
    // own name trust is masked into the range 0 to 3.
    if (key != nullptr && qelKeyObjIsRevoked(key))
        *out = 1;
    else if (key != nullptr && qelKeyObjIsAxiomatic(key))
        *out = 3;
    else
        *out = qelKeyObjUserIDInfo(u)->nameTrust & 3;
    return QELError_NoErr;
}

// Answers the number properties of a key or subkey, reading the key information of the object
// itself, not of its top key.
QELStatus keyNumber(QELKeyObject *k, u32 n, std::int32_t *out)
{
    QELKeyInfo *i = qelKeyObjKeyInfo(k);
    switch (n) {
    case QELProperty_Algorithm: *out = qelKeyIDNormaliseAlgorithm(i->algorithm); return QELError_NoErr;
    case QELProperty_Bits: *out = i->bits; return QELError_NoErr;
    // noThrow turns any exception from the trust lookup into a status. The owner trust of a subkey
    // is that of its top key.
    case QELProperty_OwnerTrust: return qel::noThrow([&] {
        QELKeyObject *top = qelKeyObjTopKey(k);
        QELSettings *settings = qelContextGetSettings(qelKeyObjContext(k));
        *out = std::int32_t(qelTrustByteToLevel(settings, qelTrustValueToByte(qelKeyTrustValue(top ? top : k))));
        return QELError_NoErr;
    });
    case QELProperty_Validity: {
        // A key without a primary user ID answers NoErr and leaves the value at the 0 its caller
        // set.
        QELKeyObject *primary = qelKeyObjPrimaryUserID(qelKeyObjTopKey(k), 0);
        return primary ? userIDValidity(primary, out) : QELError_NoErr;
    }
    // Both locking properties exist only for secret keys whose locking information could be read.
    // Other keys answer UnknownProperty.
    case QELProperty_LockingAlgorithm: case QELProperty_LockingBits: {
        Locking l = lockingOf(k);
        if (!l.secret)
            return QELError_UnknownProperty;
        *out = std::int32_t(n == QELProperty_LockingAlgorithm ? l.cipher : l.bits);
        return QELError_NoErr;
    }
    // Subpacket types 27 and 23 are read through subpacketFlags, so a key whose self-signature
    // lacks them answers UnknownProperty.
    case QELProperty_KeyFlags: return subpacketFlags(k, 27, out);
    // Keys below version 4 take the hash algorithm from the context settings, while version 4 and
    // later always report 2.
    case QELProperty_SigHashAlgorithm:
        *out = qelKeyObjKeyVersion(k) < 4
                   ? qelSettingsGetInt(qelContextGetSettings(qelKeyObjContext(k)), QELSetting_HashAlgorithm,
                                       nullptr, nullptr)
                   : 2;
        return QELError_NoErr;
    case QELProperty_KeyVersion: *out = qelKeyObjKeyVersion(k); return QELError_NoErr;
    case QELProperty_KeyServerPrefs: return subpacketFlags(k, 23, out);
    // A key that is not on a token reports slot -1, so slot 0 is never ambiguous.
    case QELProperty_TokenSlot: *out = (i->infoFlags & QELKeyInfo_OnToken) ? i->tokenSlot : -1; return QELError_NoErr;
    default: return QELError_UnknownProperty;
    }
}

QELStatus keyTime(QELKeyObject *k, u32 n, u32 *out)
{
    switch (n) {
    case QELProperty_Creation: *out = qelKeyObjCreation(k); return QELError_NoErr;
    case QELProperty_Expiration: *out = qelKeyPartExpiration(k); return QELError_NoErr;
    // Both CRL times come from the earliest CRL, with earliest judged by next update or by this
    // update according to the property.
    case QELProperty_CRLThisUpdate: case QELProperty_CRLNextUpdate: {
        QELKeyObject *crl = nullptr;
        if (QELStatus s = qelKeyObjEarliestCRL(k, n == QELProperty_CRLNextUpdate, &crl); s != QELError_NoErr)
            return s;
        // The key has no CRL at all, which differs from a failed lookup above.
        if (crl == nullptr)
            return QELError_UnknownProperty;
        *out = n == QELProperty_CRLThisUpdate ? qelKeyObjCRLInfo(crl)->thisUpdate : qelKeyObjCRLInfo(crl)->nextUpdate;
        return QELError_NoErr;
    }
    default: return QELError_UnknownProperty;
    }
}

// A data property: its bytes and how the certificate items differ.
struct DataValue {
    Bytes bytes;
    bool lengthQueryIsAnswer = false; // the SPKI hash and the certificate items
    int allocTail = 2;                // zero octets behind an allocated copy
};

// Replaces any bytes already held, so each data case starts the value afresh.
void assign(DataValue &v, const void *p, std::size_t n)
{
    const u8 *b = static_cast<const u8 *>(p);
    v.bytes.assign(b, b + n);
}

// A certificate item through the toolkit (or the test's stand-in).
QELStatus x509Item(u32 property, const u8 *der, std::size_t length, u8 *buffer, std::size_t *inOutLength)
{
#ifdef QEL_TEST_HOOKS
    if (g_x509ForTesting != nullptr)
        return g_x509ForTesting(property, der, length, buffer, inOutLength);
#endif
    switch (property) {
    case QELProperty_X509IssuerSerial: return qelX509Services().getIssuerAndSerial(der, length, buffer, inOutLength);
    case QELProperty_X509SubjectText: return qelX509Services().getNameText(der, length, false, buffer, inOutLength);
    case QELProperty_X509IssuerText: return qelX509Services().getNameText(der, length, true, buffer, inOutLength);
    case QELProperty_X509DNSName: return qelX509Services().getSubjectAltName(der, length, 0, buffer, inOutLength);
    case QELProperty_X509IPAddress: return qelX509Services().getSubjectAltName(der, length, 1, buffer, inOutLength);
    // Any certificate property not named above falls through to the subject name in DER form.
    default: return qelX509Services().getNameDER(der, length, false, buffer, inOutLength);
    }
}

// Uses the toolkit's two-call protocol: a call with a null buffer measures the item, and a second
// call fills it.
QELStatus measuredItem(DataValue &v, u32 property, const u8 *der, std::size_t length)
{
    std::size_t n = 0;
    QELStatus s = x509Item(property, der, length, nullptr, &n);
    // Only negative statuses are failures. A positive status from the measuring call is ignored.
    if (s < 0)
        return s;
    v.bytes.resize(n);
    if (n != 0) {
        s = x509Item(property, der, length, v.bytes.data(), &n);
        if (s < 0)
            return s;
        // The filling call may report fewer octets than it measured, so the value is trimmed to
        // that count.
        v.bytes.resize(n);
    }
    return QELError_NoErr;
}

// The public material of a key or subkey (secret parts left out).
QELStatus publicMaterial(QELKeyObject *k, DataValue &v)
{
    // A key object without material answers UnknownProperty before the raw packet is consulted.
    std::size_t length = 0;
    const u8 *material = qelKeyObjKeyMaterial(k, &length);
    if (material == nullptr)
        return QELError_UnknownProperty;
    std::size_t packetLength = 0;
    const u8 *packet = qelKeyObjRawPacket(k, &packetLength);
    std::size_t publicEnd = qel::packet::qelKeyPacketPublicLength(packet, packetLength);
    std::size_t start = std::size_t(material - packet);
    // The material is cut at the end of the public part when that end lies inside it. With
    // material at offset 6, a public end of 270 and length 400, 264 octets remain. A public end of
    // 0 (not measurable) keeps the full length.
    if (publicEnd > start && publicEnd - start < length)
        length = publicEnd - start;
    assign(v, material, length);
    return QELError_NoErr;
}

QELStatus keyData(QELKeyObject *k, u32 n, bool lengthOnly, DataValue &v)
{
    switch (n) {
    case QELProperty_Fingerprint: {
        // A version 5 or 6 key, kept as read, has its 32-octet fingerprint.
        if (u8 wide[32]; qelKeyObjIsOpaque(k) && qel::packet::wideKeyFingerprint(qelKeyObjPacketBody(k), wide)) {
            assign(v, wide, sizeof wide);
            return QELError_NoErr;
        }
        u8 fpr[20];
        bool v3 = qelKeyObjKeyVersion(k) < 4;
        QELStatus s = v3 ? qelKeyObjFingerprintV3(k, fpr) : qelKeyObjFingerprint(k, fpr);
        if (s < 0)
            return s;
        // Version 3 fingerprints keep only their first 16 octets of the 20-octet buffer.
        assign(v, fpr, v3 ? 16 : 20);
        return QELError_NoErr;
    }
    case QELProperty_KeyID: {
        QELKeyID id{};
        qelKeyObjGetKeyID(k, nullptr, &id);
        assign(v, &id, sizeof id);
        return QELError_NoErr;
    }
    case QELProperty_PreferredCiphers: {
        u32 length = 0;
        const u8 *d = qelKeyObjFindSelfSigSubpacket(k, octet(SubpacketType::PreferredSymmetricAlgorithms), 0, &length,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
        if (d == nullptr)
            return QELError_UnknownProperty;
        // Each preference octet is widened to a four-octet int32 in host byte order, so three
        // preferred ciphers give 12 octets.
        for (u32 b = 0; b < length; ++b) {
            std::int32_t wide = d[b];
            const u8 *w = reinterpret_cast<const u8 *>(&wide);
            v.bytes.insert(v.bytes.end(), w, w + 4);
        }
        return QELError_NoErr;
    }
    case QELProperty_RevokerShortID: {
        QELKeyID id{};
        // A key that no designated revoker has revoked answers BadParams, not UnknownProperty.
        if (!qelKeyObjRevokedByRevoker(k, nullptr, nullptr, &id, nullptr))
            return QELError_BadParams;
        // The short ID is the last four octets of the revoker's eight-octet key ID.
        assign(v, qelKeyIDAtBytes(&id) + 4, 4);
        return QELError_NoErr;
    }
    case QELProperty_KeyMaterial: return publicMaterial(k, v);
    case QELProperty_SPKIHash: {
        // A length query is answered with the 16-octet digest size and NoErr, without building or
        // hashing the public key info.
        v.lengthQueryIsAnswer = true;
        if (lengthOnly) {
            v.bytes.resize(16);
            return QELError_NoErr;
        }
        QELContext *context = qelKeyObjContext(k);
        DataValue spki;
        std::size_t length = 0;
        QELStatus s;
#ifdef QEL_TEST_HOOKS
        if (g_x509ForTesting != nullptr) {
            s = g_x509ForTesting(QELProperty_SPKIHash, nullptr, 0, nullptr, &length);
            spki.bytes.resize(length);
            if (s >= 0)
                s = g_x509ForTesting(QELProperty_SPKIHash, nullptr, 0, spki.bytes.data(), &length);
        } else
#endif
        {
            s = qelX509Services().keyToSubjectPublicKeyInfo(context, k, nullptr, &length);
            spki.bytes.resize(length);
            if (s >= 0)
                s = qelX509Services().keyToSubjectPublicKeyInfo(context, k, spki.bytes.data(), &length);
        }
        if (s < 0)
            return s;
        QELMD5State md5;
        qelMD5Init(&md5);
        // The MD5 covers only the length reported by the filling call, even if the measured buffer
        // was larger.
        qelMD5Update(&md5, spki.bytes.data(), length);
        assign(v, qelMD5Final(&md5), 16);
        return QELError_NoErr;
    }
    case QELProperty_PreferredKeyServer: {
        u32 length = 0;
        const u8 *d = qelKeyObjFindSelfSigSubpacket(k, octet(SubpacketType::PreferredKeyServer), 0, &length, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
        if (d == nullptr)
            return QELError_UnknownProperty;
        assign(v, d, length);
        return QELError_NoErr;
    }
    default: return QELError_UnknownProperty;
    }
}

// ---- user IDs

std::string_view userIDText(QELKeyObject *u)
{
    std::size_t n = 0;
    const u8 *t = qelUserIDText(u, &n);
    return t ? std::string_view(reinterpret_cast<const char *>(t), n) : std::string_view();
}

} // namespace

// Splits a plain user ID's text on the first '<'. For "Ann Lee  <id>", the name part is "Ann Lee"
// and the email is "id". Attribute user IDs and other properties answer false.
bool qelUserIDPropertyText(QELKeyObject *u, u32 n, std::string_view *out)
{
    if ((n != QELProperty_UserIDName && n != QELProperty_UserIDNamePart && n != QELProperty_UserIDEmail) ||
        qelUserIDIsAttribute(u))
        return false;
    std::string_view text = userIDText(u);
    const std::size_t open = text.find('<');
    if (n == QELProperty_UserIDNamePart) {
        // Without a '<' the name part is the whole text, and trailing spaces are then kept.
        std::string_view name = text.substr(0, open);
        if (open != std::string_view::npos)
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
        text = name;
    } else if (n == QELProperty_UserIDEmail) {
        // A user ID without '<' has no email part.
        if (open == std::string_view::npos)
            return false;
        std::string_view rest = text.substr(open + 1);
        // Without a closing '>', the email runs to the end of the text.
        text = rest.substr(0, rest.find('>'));
    }
    *out = text;
    return true;
}

namespace {

// Answers the number properties of a user ID.
QELStatus userIDNumber(QELKeyObject *u, u32 n, std::int32_t *out)
{
    switch (n) {
    case QELProperty_UserIDValidity: return userIDValidity(u, out);
    case QELProperty_UserIDOwnerTrust: *out = qelTrustByteToValue(qelKeyObjUserIDInfo(u)->ownerTrust); return QELError_NoErr;
    // An attribute user ID reports the type of its first attribute. Any other user ID answers
    // NoErr with the value left at 0.
    case QELProperty_AttributeType: {
        u8 type = 0;
        if (qelUserIDIsAttribute(u) && qelUserIDAttribute(u, 0, &type, nullptr, nullptr) != nullptr)
            *out = type;
        return QELError_NoErr;
    }
    default: return QELError_UnknownProperty;
    }
}

// Answers the data properties of a user ID. Attribute user IDs give only their first attribute's
// bytes, and plain ones give only their text parts.
QELStatus userIDData(QELKeyObject *u, u32 n, DataValue &v)
{
    bool attribute = qelUserIDIsAttribute(u);
    if (n == QELProperty_AttributeData) {
        u32 length = 0;
        const u8 *d = attribute ? qelUserIDAttribute(u, 0, nullptr, &length, nullptr) : nullptr;
        if (d == nullptr)
            return QELError_UnknownProperty;
        assign(v, d, length);
        return QELError_NoErr;
    }
    std::string_view text;
    // Name properties on an attribute user ID answer UnknownProperty.
    if (attribute || !qelUserIDPropertyText(u, n, &text))
        return QELError_UnknownProperty;
    assign(v, text.data(), text.size());
    return QELError_NoErr;
}

// ---- signatures

QELStatus sigBool(QELKeyObject *s, u32 n, bool *out)
{
    // The creation time from this signature information is compared in the revocation scan below.
    QELSigInfo *i = qelKeyObjSigInfo(s);
    switch (n) {
    case QELProperty_SigIsRevokedChecked: *out = qelSigIsRevoked(s); break;
    case QELProperty_SigAlwaysTrue: *out = true; break;
    case QELProperty_SigIsChecked: *out = qelSigIsChecked(s); break;
    case QELProperty_SigIsValid: *out = qelSigIsValid(s); break;
    // A signature is "mine" when its signer is a live key or subkey whose secret is held.
    case QELProperty_SigIsMine: {
        QELKeyObject *signer = qelSigSigner(s);
        *out = qelKeyObjIsLive(signer) && isKeyOrSubKey(signer) && qelKeyObjIsSecret(signer);
        break;
    }
    case QELProperty_SigIsExportable: *out = qelSigIsExportable(s); break;
    // Beyond the signature's own revoked mark, a sibling certification revocation counts when it
    // is live, comes from the same signer key ID and was created no earlier than this signature.
    case QELProperty_SigIsRevoked: {
        *out = qelSigIsRevoked(s);
        auto *parent = static_cast<QELKeyObject *>(s->parent);
        QELKeyID mine{};
        qelSigGetSignerKeyID(s, nullptr, &mine);
        // The loop stops at the first match, because the loop condition checks *out after each
        // sibling.
        for (QELKeyObject *c = qelKeyObjIsValid(parent) ? parent->firstChild : nullptr; c && !*out; c = c->next) {
            if (c == s || !qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_Signature ||
                qelSigType(c) != octet(SigType::CertificationRevocation) || qelSigCreation(c) < i->creation)
                continue;
            QELKeyID other{};
            qelSigGetSignerKeyID(c, nullptr, &other);
            *out = qelKeyIDEqual(mine, other);
        }
        break;
    }
    case QELProperty_SigIsExpired: {
        // An expiration of 0 means the signature never expires.
        u32 e = qelSigExpiration(s);
        *out = e != 0 && e < now();
        break;
    }
    case QELProperty_SigIsX509: *out = qelKeyObjSigIsX509(s); break;
    default: return QELError_UnknownProperty;
    }
    return QELError_NoErr;
}

QELStatus sigNumber(QELKeyObject *s, u32 n, std::int32_t *out)
{
    switch (n) {
    case QELProperty_SigAlgorithm: {
        u8 algorithm = 0;
        QELKeyID id{};
        qelSigGetSignerKeyID(s, &algorithm, &id);
        *out = qelKeyIDNormaliseAlgorithm(algorithm);
        return QELError_NoErr;
    }
    case QELProperty_SigTrustDepth: *out = qelSigTrustDepth(s); return QELError_NoErr;
    case QELProperty_SigTrustAmount: *out = qelSigTrustAmount(s); return QELError_NoErr;
    default: return QELError_UnknownProperty;
    }
}

// Answers the data properties of a signature: the signer key ID, the regular expression and the
// certificate items.
QELStatus sigData(QELKeyObject *s, u32 n, DataValue &v)
{
    if (n == QELProperty_SigSignerKeyID) {
        // Signatures whose signer is a certificate name entry have no OpenPGP key ID to report.
        if (qelKeyObjIsX509NameEntry(qelSigSigner(s)))
            return QELError_UnknownProperty;
        QELKeyID id{};
        qelSigGetSignerKeyID(s, nullptr, &id);
        assign(v, &id, sizeof id);
        return QELError_NoErr;
    }
    if (n == QELProperty_SigRegex) {
        if (!qelSigHasRegExp(s))
            return QELError_UnknownProperty;
        std::size_t length = 0;
        const u8 *packet = qelKeyObjRawPacket(s, &length);
        u32 dataLength = 0;
        const u8 *d = packet ? qelSigSubpacketFind(packet, length, octet(SubpacketType::RegularExpression), 0,
                                                   &dataLength, nullptr, nullptr, nullptr, nullptr)
                             : nullptr;
        if (d == nullptr)
            return QELError_UnknownProperty;
        // One trailing zero octet is dropped from the expression, so "a.b" stored with its
        // terminator gives three octets.
        if (dataLength != 0 && d[dataLength - 1] == 0)
            --dataLength;
        assign(v, d, dataLength);
        return QELError_NoErr;
    }
    // This range check relies on the certificate property numbers lying contiguously from the
    // certificate itself to the subject DER.
    if (n < QELProperty_X509Certificate || n > QELProperty_X509SubjectDER)
        return QELError_UnknownProperty;
    std::size_t derLength = 0;
    const u8 *der = qelKeyObjSigX509Data(s, &derLength);
    if (der == nullptr)
        return QELError_UnknownProperty;
    if (n == QELProperty_X509Certificate) {
        assign(v, der, derLength);
        return QELError_NoErr;
    }
    v.lengthQueryIsAnswer = true;
    // Text items are allocated with one terminating zero octet, and DER items with none.
    v.allocTail = (n >= QELProperty_X509SubjectText && n <= QELProperty_X509IPAddress) ? 1 : 0;
    QELStatus st = measuredItem(v, n, der, derLength);
    if (st < 0)
        return st;
    // A certificate with no DNS name or IP address gives an empty item, which is answered as
    // BadParams.
    if ((n == QELProperty_X509DNSName || n == QELProperty_X509IPAddress) && v.bytes.empty())
        return QELError_BadParams;
    return QELError_NoErr;
}

// ---- routing

enum class Kind { Bool, Number, Time, Data };

// The key property a subkey number stands for; 0 when none.
u32 subKeyMapping(Kind kind, u32 n)
{
    // Each table lists the key properties in the same order as the subkey numbers that start at
    // the base passed to pick.
    static constexpr u32 bools[] = {QELProperty_IsRevoked,        QELProperty_AlwaysTrue,
                                    QELProperty_IsExpired,        QELProperty_NeedsPassphrase,
                                    QELProperty_HasRevocationSig, QELProperty_CanRevoke,
                                    QELProperty_IsRevokedByRevoker, QELProperty_IsOnToken};
    static constexpr u32 numbers[] = {QELProperty_Algorithm,        QELProperty_Bits,
                                      QELProperty_LockingAlgorithm, QELProperty_LockingBits,
                                      QELProperty_KeyVersion,       QELProperty_KeyFlags};
    static constexpr u32 times[] = {QELProperty_Creation, QELProperty_Expiration};
    static constexpr u32 data[] = {QELProperty_KeyMaterial, QELProperty_KeyID};
    auto pick = [n](const auto &table, u32 base) -> u32 {
        // For example, the base plus 2 in the bool table maps to IsExpired. A number below the
        // base or past the table maps to 0.
        return n >= base && n - base < std::size(table) ? table[n - base] : 0;
    };
    switch (kind) {
    case Kind::Bool: return pick(bools, QELProperty_SubKeyIsRevoked);
    case Kind::Number: return pick(numbers, QELProperty_SubKeyAlgorithm);
    case Kind::Time: return pick(times, QELProperty_SubKeyCreation);
    case Kind::Data: return pick(data, QELProperty_SubKeyMaterial);
    }
    return 0;
}

enum class Range { Generic, Key, SubKey, UserID, Signature };

// Where each object kind's numbers begin.
constexpr u32 keyRangeStart = 100, subKeyRangeStart = 500, userIDRangeStart = 900, sigRangeStart = 1300;

// Places a property number in its object kind's range. For example, 950 falls in UserID and 1300
// in Signature.
Range rangeOf(Kind kind, u32 n)
{
    // Numbers below 100 are generic only for number properties. Every other kind treats them as
    // key properties.
    if (n < keyRangeStart)
        return kind == Kind::Number ? Range::Generic : Range::Key;
    if (n < subKeyRangeStart)
        return Range::Key;
    if (n < userIDRangeStart)
        return Range::SubKey;
    if (n >= sigRangeStart)
        return Range::Signature;
    return Range::UserID;
}

// The range's checks; on success the property number to read on the object.
QELStatus checkRange(QELKeyObject *o, Kind kind, Range range, u32 *n)
{
    // Object validity is checked before the range, so an invalid object always answers BadParams.
    if (!qelKeyObjIsValid(o))
        return QELError_BadParams;
    int type = qelKeyObjType(o);
    switch (range) {
    case Range::Generic: return QELError_NoErr;
    case Range::Key:
        return isKeyOrSubKey(o) ? QELError_NoErr : QELError_BadParams;
    case Range::SubKey:
        if (type != QELObjectType_SubKey)
            return QELError_BadParams;
        // Only data reads refuse a deleted subkey. Bool, number and time reads still answer on it.
        if (kind == Kind::Data && qelKeyObjIsDeleted(o))
            return QELError_DeadKeyObject;
        *n = subKeyMapping(kind, *n);
        return *n != 0 ? QELError_NoErr : QELError_UnknownProperty;
    case Range::UserID:
        if (type != QELObjectType_UserID)
            return QELError_BadParams;
        return qelKeyObjIsDeleted(o) ? QELError_DeadKeyObject : QELError_NoErr;
    case Range::Signature:
        if (type != QELObjectType_Signature)
            return QELError_BadParams;
        return qelKeyObjIsDeleted(o) ? QELError_DeadKeyObject : QELError_NoErr;
    }
    return QELError_BadParams;
}

// Threads may read one database at once while the first of them to ask
// brings stale trust up to date, and each checks what nobody checked as it
// asks, writing the trust bytes, validities and verdicts the properties
// read: every property is read after that, under the verdict lock
// (QELStandingRead), never beside it.

// Fills v with a data property; lengthOnly lets the SPKI hash answer without hashing.
QELStatus dataProperty(QELKeyObject *o, u32 n, bool lengthOnly, DataValue &v, Range *outRange,
                       QELStandingRead &standing)
{
    // The range is reported even when a check fails, because the caller uses it to decide whether
    // to clear its buffer.
    Range range = rangeOf(Kind::Data, n);
    *outRange = range;
    QELStatus s = checkRange(o, Kind::Data, range, &n);
    // The standing read is taken only after the object passes its checks, and it is held until the
    // caller's QELStandingRead goes out of scope.
    if (s == QELError_NoErr)
        s = standing.take(o);
    if (s != QELError_NoErr)
        return s;
    // Filling a vector can throw bad_alloc, which is turned into OutOfMemory here.
    try {
        switch (range) {
        case Range::Key: case Range::SubKey: return keyData(o, n, lengthOnly, v);
        case Range::UserID: return userIDData(o, n, v);
        case Range::Signature: return sigData(o, n, v);
        default: return QELError_UnknownProperty;
        }
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

} // namespace

QELStatus qelKeyObjBoolPropertyLocal(QELKeyObject *object, u32 property, u8 *outValue)
{
    qel::clearOut(outValue);
    if (outValue == nullptr)
        return QELError_BadParams;
    // The routing below follows the same order as the other getters: range, object checks,
    // standing read, then the kind's reader. The value is written only on NoErr.
    Range range = rangeOf(Kind::Bool, property);
    QELStandingRead standing;
    QELStatus s = checkRange(object, Kind::Bool, range, &property);
    if (s == QELError_NoErr)
        s = standing.take(object);
    if (s != QELError_NoErr)
        return s;
    bool value = false;
    switch (range) {
    case Range::Key: case Range::SubKey: s = keyBool(object, property, &value); break;
    case Range::UserID:
        // A user ID has a single boolean property: whether it is an attribute.
        s = property == QELProperty_IsAttribute ? QELError_NoErr : QELError_UnknownProperty;
        value = property == QELProperty_IsAttribute && qelUserIDIsAttribute(object);
        break;
    case Range::Signature: s = sigBool(object, property, &value); break;
    default: s = QELError_UnknownProperty; break;
    }
    if (s == QELError_NoErr)
        *outValue = value ? 1 : 0;
    return s;
}

QELStatus qelKeyObjNumberPropertyLocal(QELKeyObject *object, u32 property, std::int32_t *outValue)
{
    qel::clearOut(outValue);
    if (outValue == nullptr)
        return QELError_BadParams;
    Range range = rangeOf(Kind::Number, property);
    QELStandingRead standing;
    QELStatus s = checkRange(object, Kind::Number, range, &property);
    if (s == QELError_NoErr)
        s = standing.take(object);
    if (s != QELError_NoErr)
        return s;
    std::int32_t value = 0;
    switch (range) {
    // The only generic number is the object type, given as a type bit.
    case Range::Generic: {
        if (property != QELProperty_ObjectType)
            return QELError_UnknownProperty;
        // By QELObjectType_*: a CRL and other objects have no bit.
        static constexpr std::int32_t bits[] = {0, QELObjectTypeBit_Key, QELObjectTypeBit_SubKey,
                                                QELObjectTypeBit_UserID, QELObjectTypeBit_Signature, 0, 0};
        int type = qelKeyObjType(object);
        // Type numbers outside the table give 0 rather than reading past it.
        value = type >= 0 && type < int(std::size(bits)) ? bits[type] : 0;
        break;
    }
    case Range::Key: case Range::SubKey: s = keyNumber(object, property, &value); break;
    case Range::UserID: s = userIDNumber(object, property, &value); break;
    case Range::Signature: s = sigNumber(object, property, &value); break;
    }
    if (s == QELError_NoErr)
        *outValue = value;
    return s;
}

QELStatus qelKeyObjTimePropertyLocal(QELKeyObject *object, u32 property, u32 *outValue)
{
    qel::clearOut(outValue);
    if (outValue == nullptr)
        return QELError_BadParams;
    Range range = rangeOf(Kind::Time, property);
    // User IDs have no time properties. This is refused before the object is even checked.
    if (range == Range::UserID)
        return QELError_BadParams;
    QELStandingRead standing;
    QELStatus s = checkRange(object, Kind::Time, range, &property);
    if (s == QELError_NoErr)
        s = standing.take(object);
    if (s != QELError_NoErr)
        return s;
    u32 value = 0;
    // Signatures have only their creation and expiration times, and every other number in their
    // range answers UnknownProperty.
    if (range == Range::Signature) {
        if (property == QELProperty_SigCreation)
            value = qelSigCreation(object);
        else if (property == QELProperty_SigExpiration)
            value = qelSigExpiration(object);
        else
            s = QELError_UnknownProperty;
    } else {
        s = keyTime(object, property, &value);
    }
    if (s == QELError_NoErr)
        *outValue = value;
    return s;
}

// A null buffer with size 0 asks only for the length.
QELStatus qelKeyObjDataPropertyLocal(QELKeyObject *object, u32 property, void *buffer, std::size_t size,
                                     std::size_t *outLength)
{
    qel::clearOut(outLength);
    if (outLength == nullptr || (buffer == nullptr && size != 0))
        return QELError_BadParams;
    DataValue v;
    Range range = Range::Key;
    QELStandingRead standing;
    QELStatus s = dataProperty(object, property, buffer == nullptr, v, &range, standing);
    // The caller's buffer is zeroed before the status is examined, so on failure it reads as
    // empty. User ID properties leave it untouched.
    if (buffer != nullptr && range != Range::UserID)
        std::memset(buffer, 0, size);
    if (s != QELError_NoErr)
        return s;
    *outLength = v.bytes.size();
    // For a length query, an empty value or one whose length is its answer gives NoErr. Any other
    // value gives BufferTooSmall along with the length.
    if (buffer == nullptr)
        return v.bytes.empty() || v.lengthQueryIsAnswer ? QELError_NoErr : QELError_BufferTooSmall;
    // Certificate items too answer a buffer that is too small as such,
    // never with a silently cut value.
    return qelPropertyDataCopy(v.bytes.data(), buffer, v.bytes.size(), size);
}

// Returns a context-allocated copy of a data property, with any zero octets its kind asks for
// placed after the value.
QELStatus qelKeyObjDataPropertyAllocLocal(QELKeyObject *object, u32 property, void **outBuffer,
                                          std::size_t *outLength)
{
    qel::clearOut(outBuffer);
    qel::clearOut(outLength);
    if (outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    DataValue v;
    Range range = Range::Key;
    QELStandingRead standing;
    QELStatus s = dataProperty(object, property, false, v, &range, standing);
    if (s != QELError_NoErr)
        return s;
    QELContext *context = qelKeyObjContext(object);
    // Values with a two-octet tail go through qelPropertyDataAlloc, which turns an empty value
    // into UnknownProperty.
    if (v.allocTail == 2) {
        s = qelPropertyDataAlloc(context, v.bytes.data(), v.bytes.size(), outBuffer);
    } else {
        // Certificate items with a zero or one octet tail refuse an empty value in the same way.
        if (v.bytes.empty())
            return QELError_UnknownProperty;
        auto *block = static_cast<u8 *>(qelContextMemAlloc(context, v.bytes.size() + std::size_t(v.allocTail), 0));
        if (block == nullptr)
            return QELError_OutOfMemory;
        std::memcpy(block, v.bytes.data(), v.bytes.size());
        if (v.allocTail == 1)
            block[v.bytes.size()] = 0;
        *outBuffer = block;
    }
    if (s == QELError_NoErr)
        *outLength = v.bytes.size();
    return s;
}

// Revocation is tested before expiry, so a key that is both revoked and expired reports
// KeyRevoked. A property read that fails counts as not revoked or not expired.
QELStatus qelKeyCheckUsable(QELKeyObject *key)
{
    u8 value = 0;
    if (qelKeyObjBoolPropertyLocal(key, QELProperty_IsRevoked, &value) == QELError_NoErr && value)
        return QELError_KeyRevoked;
    if (qelKeyObjBoolPropertyLocal(key, QELProperty_IsExpired, &value) == QELError_NoErr && value)
        return QELError_KeyExpired;
    return QELError_NoErr;
}

// Each public getter runs QEL_ENTER on its outputs, validates the handle, and then defers to the
// matching local reader.
QELStatus qelKeyObjGetBoolProperty(QELKeyObject *object, u32 property, u8 *outValue)
{
    QEL_ENTER(outValue);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    return qelKeyObjBoolPropertyLocal(object, property, outValue);
}

QELStatus qelKeyObjGetNumberProperty(QELKeyObject *object, u32 property, std::int32_t *outValue)
{
    QEL_ENTER(outValue);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    return qelKeyObjNumberPropertyLocal(object, property, outValue);
}

QELStatus qelKeyObjGetTimeProperty(QELKeyObject *object, u32 property, u32 *outValue)
{
    QEL_ENTER(outValue);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    return qelKeyObjTimePropertyLocal(object, property, outValue);
}

QELStatus qelKeyObjGetDataProperty(QELKeyObject *object, u32 property, void *buffer, std::size_t size,
                                   std::size_t *outLength)
{
    QEL_ENTER(outLength);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    return qelKeyObjDataPropertyLocal(object, property, buffer, size, outLength);
}

QELStatus qelKeyObjGetDataPropertyAlloc(QELKeyObject *object, u32 property, void **outBuffer,
                                        std::size_t *outLength)
{
    QEL_ENTER(outBuffer, outLength);
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    return qelKeyObjDataPropertyAllocLocal(object, property, outBuffer, outLength);
}

// Only a top-level key is accepted. The standing read is held while the primary user ID is chosen,
// so the choice and the name read both see the same trust marks.
QELStatus qelKeyGetPrimaryUserIDName(QELKeyObject *key, void *buffer, std::size_t size, std::size_t *outLength)
{
    QEL_ENTER(outLength);
    if (QELStatus handle = qelKeyObjCheckHandle(key); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsKey(key) || outLength == nullptr)
        return QELError_BadParams;
    // Which user ID is primary follows marks a propagation writes.
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    // A key without a primary user ID answers ItemNotFound, unlike the key Validity property,
    // which answers NoErr.
    QELKeyObject *primary = qelKeyObjPrimaryUserID(key, 0);
    if (primary == nullptr)
        return QELError_ItemNotFound;
    return qelKeyObjDataPropertyLocal(primary, QELProperty_UserIDName, buffer, size, outLength);
}

// Reports the validity of the key's primary user ID, under the same standing read as the name
// getter above.
QELStatus qelKeyGetValidity(QELKeyObject *key, std::int32_t *outValidity)
{
    QEL_ENTER(outValidity);
    if (QELStatus handle = qelKeyObjCheckHandle(key); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsKey(key) || outValidity == nullptr)
        return QELError_BadParams;
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    QELKeyObject *primary = qelKeyObjPrimaryUserID(key, 0);
    if (primary == nullptr)
        return QELError_ItemNotFound;
    return qelKeyObjNumberPropertyLocal(primary, QELProperty_UserIDValidity, outValidity);
}

#ifdef QEL_TEST_HOOKS
// Passing null restores the certificate toolkit for later reads.
void qelKeyPropertySetX509ForTesting(QELX509ItemProc proc) { g_x509ForTesting = proc; }
#endif
