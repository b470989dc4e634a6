// Which key verified a certificate: the record kept in rings and followed
// by reads.
#include "qelX509SignerInternal.h"

#include "qelKeyCRLSignerInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"

#include <cstring>
#include <new>

namespace {

using u8 = std::uint8_t;

// The first octet after the state: the key's ID and fingerprint follow.
constexpr u8 kByFingerprint = 1;

// A key that may be recorded as a certificate's signer: a live key of the
// certificate's own database, not a name entry or a placeholder.
bool recordable(QELKeyObject *sig, QELKeyObject *key)
{
    return key != nullptr && qelKeyObjIsLive(key) && qelKeyObjType(key) == QELObjectType_Key &&
           !qelKeyObjIsPlaceholder(key) && !qelKeyObjIsX509NameEntry(key) && !qelKeyObjIsOpaque(key) &&
           qelKeyObjKeyDB(key) == qelKeyObjKeyDB(sig);
}

} // namespace

QELStatus qelX509IssuerEntry(QELKeyObject *sig, QELKeyObject **outEntry)
{
    *outEntry = nullptr;
    QELKeyDB *db = qelKeyObjKeyDB(sig);
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(sig, &length);
    if (db == nullptr || packet == nullptr)
        return QELError_BadParams;
    bool point = false;
    u8 issuer[8], subject[8];
    if (QELStatus s = qelKeySigX509IDs(db, packet, length, &point, issuer, subject); s != QELError_NoErr)
        return s;
    // The certificate's build looked the name up, or made its entry.
    for (QELKeyObject *k = qelKeyDBNextWithID(db, issuer, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, issuer, k))
        if (qelKeyObjIsX509NameEntry(k)) {
            *outEntry = k;
            return QELError_NoErr;
        }
    return QELError_ItemNotFound;
}

QELKeyObject *qelKeyDBKeyWithIDAndFingerprint(QELKeyDB *db, const u8 id[8], const u8 fingerprint[20],
                                              bool &outOfMemory)
{
    outOfMemory = false;
    for (QELKeyObject *k = qelKeyDBNextWithID(db, id, nullptr); k != nullptr; k = qelKeyDBNextWithID(db, id, k)) {
        if (!qelKeyObjIsLive(k) || qelKeyObjIsX509NameEntry(k) || !qelKeyObjIsKeyOrSubKey(k) ||
            qelKeyObjIsPlaceholder(k))
            continue;
        u8 have[20];
        const QELStatus m = qelKeyObjFingerprint(k, have);
        if (m == QELError_OutOfMemory) {
            outOfMemory = true;
            return nullptr;
        }
        if (m == 20 && std::memcmp(fingerprint, have, 20) == 0)
            return k;
    }
    return nullptr;
}

namespace {

// The octets naming the key: the format octet, its ID and its fingerprint.
std::size_t keyOctets(QELKeyObject *key, u8 out[kQELX509SignerTrustOctets])
{
    out[0] = kByFingerprint;
    std::memcpy(out + 1, qelKeyObjKeyInfo(key)->keyID, 8);
    return qelKeyObjFingerprint(key, out + 9) == 20 ? kQELX509SignerTrustOctets : 0;
}

} // namespace

std::size_t qelX509KeyTrustOctets(QELKeyObject *object, QELKeyObject *key, u8 out[kQELX509SignerTrustOctets])
{
    return recordable(object, key) ? keyOctets(key, out) : 0;
}

bool qelSigVerifierRecordable(QELKeyObject *sig, QELKeyObject *key)
{
    return key != nullptr && qelKeyObjIsLive(key) && qelKeyObjIsKeyOrSubKey(key) && !qelKeyObjIsPlaceholder(key) &&
           !qelKeyObjIsX509NameEntry(key) && !qelKeyObjIsOpaque(key) && qelKeyObjKeyDB(key) == qelKeyObjKeyDB(sig);
}

std::size_t qelSigVerifierTrustOctets(QELKeyObject *sig, u8 out[kQELX509SignerTrustOctets])
{
    QELKeyObject *key = qelKeyObjSigInfo(sig)->signer;
    return !qelKeyObjSigIsX509(sig) && qelSigVerifierRecordable(sig, key) ? keyOctets(key, out) : 0;
}

std::size_t qelX509SignerTrustOctets(QELKeyObject *sig, u8 out[kQELX509SignerTrustOctets])
{
    return qelKeyObjSigIsX509(sig) ? qelX509KeyTrustOctets(sig, qelKeyObjSigInfo(sig)->signer, out) : 0;
}

bool qelX509NoteTrustSigner(QELKeyObject *object, const u8 *body, std::size_t n, QELX509SignerNotes &notes)
{
    if (n != 1 + kQELX509SignerTrustOctets || body[1] != kByFingerprint)
        return false;
    QELX509SignerNote note{object, {}, {}};
    std::memcpy(note.id, body + 2, 8);
    std::memcpy(note.fingerprint, body + 10, 20);
    try {
        notes.push_back(note);
        return true;
    } catch (const std::bad_alloc &) {
        // Unsettled, it is told by no key: as if the ring did not say.
        return false;
    }
}

u8 qelX509SignerFromTrust(QELKeyObject *sig, u8 state, const u8 *body, std::size_t n, QELX509SignerNotes &notes)
{
    if (!(state & QELSigState_Valid) || qelX509NoteTrustSigner(sig, body, n, notes))
        return state;
    // Which key verified it is not written (a ring of an older version):
    // a check finds it.
    return u8(state & ~(QELSigState_Checked | QELSigState_Valid));
}

QELStatus qelX509SettleSigners(const QELX509SignerNotes &notes)
{
    for (const QELX509SignerNote &note : notes) {
        QELKeyObject *sig = note.sig;
        const bool crl = qelKeyObjIsLive(sig) && qelKeyObjType(sig) == QELObjectType_CRL;
        if (!crl && qelKeyObjIsLiveSignature(sig) && !qelKeyObjSigIsX509(sig))
            continue; // an OpenPGP signature's: qelKeySigSettleVerifiers
        if (!crl && (!qelKeyObjIsLiveSignature(sig) || !qelSigIsValid(sig)))
            continue;
        bool outOfMemory = false;
        QELKeyObject *key = qelKeyDBKeyWithIDAndFingerprint(qelKeyObjKeyDB(sig), note.id, note.fingerprint, outOfMemory);
        if (outOfMemory)
            return QELError_OutOfMemory;
        if (crl) {
            if (QELStatus s = qelCRLSettleSigner(sig, recordable(sig, key) ? key : nullptr); s != QELError_NoErr)
                return s;
            continue;
        }
        if (recordable(sig, key)) {
            if (!qelKeyObjMoveSigner(sig, key))
                return QELError_OutOfMemory;
            continue;
        }
        // The key that verified it is not held (the ring was changed by
        // something else): it stands by no key until a check.
        QELSigInfo *si = qelKeyObjSigInfo(sig);
        si->state = u8(si->state & ~(QELSigState_Checked | QELSigState_Valid));
    }
    return QELError_NoErr;
}
