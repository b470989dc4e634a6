// What a key says about itself in its self-signatures: subpacket values in
// search order, regular expressions, the primary user ID, designated
// revokers and revocations, and the CRLs a key holds as an issuer.
#include "qelKeyObjInternal.h"

#include "qelContextInternal.h"
#include "qelCRLPacketBodyInternal.h"
#include "qelHashInternal.h"
#include "qelHelpers.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyChildIndexInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyIDInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelMemPoolInternal.h"
#include "qelMemory.h"
#include "qelPacketTypesInternal.h"
#include "qelPassCachInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRegexInternal.h"
#include "qelSHA1Internal.h"
#include "qelSigPacketReaderInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelTimeDate.h"
#include "qelTimeDateInternal.h"
#include "qelTokenInternal.h"
#include "qelX509ServicesInternal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

using qel::packet::octet;
using qel::packet::SigType;
using qel::packet::SubpacketType;
using qel::packet::isKeySignatureClass;

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

} // namespace

// ---- values from self-signatures --------------------------------------------------------------

namespace {


// One search over self-signatures: the running count, the first find, and
// whether to stop at it.
struct SelfSigSearch {
    // Subpacket type to look for, matched in each visited signature's hashed area through
    // qelSigNthSubpacket.
    u32 type;
    // Zero-based position of the wanted subpacket across all visited signatures together, not
    // within one signature.
    u32 index;
    // When true the walk continues after the find so that count ends as the total over every
    // visited signature; when false it stops at the find.
    bool counting;
    u32 count = 0;
    // The first find; once set, later signatures only add to count.
    const u8 *found = nullptr;
    // The out pointers are handed only to the signature that can hold the find, so the values
    // reported describe that one subpacket.
    u32 *outLength = nullptr;
    u8 *outCritical = nullptr;
    u8 *outFound = nullptr;
    u32 *outCreation = nullptr;
    QELStatus *outStatus = nullptr;

    // With counting on, this stays false and walkSelfSigs visits every self-signature.
    bool done() const { return found != nullptr && !counting; }
    void search(QELKeyObject *sig)
    {
        if (sig == nullptr || done())
            return;
        QELKeyObject *holder = nullptr;
        // Once a find exists, every out is passed as null, so later signatures cannot overwrite
        // the first result or its status. Their matches still advance count.
        bool before = found != nullptr;
        // Example: index 3, first signature holds 2 matches (count 0 to 2, nothing found), second
        // holds 4: 3 - 2 = 1 is below 4, so its match 1 is returned and count becomes 6.
        const u8 *d = qelSigNthSubpacket(sig, type, index, before ? nullptr : outLength,
                                         before ? nullptr : outCritical, before ? nullptr : outFound,
                                         before ? nullptr : outCreation, &count, &holder,
                                         before ? nullptr : outStatus);
        if (!before && d != nullptr)
            found = d;
    }
};

// The self-signatures that speak for the object (a key or subkey), in the
// order they are searched: the non-revocable ones in child order, then the
// newest revocable ones (the subkey's or the primary user ID's, every other
// user ID's, and the key's direct one). `visit` is given each; the walk
// stops once `done` answers true.
template <class Visit, class Done>
void walkSelfSigs(QELKeyObject *object, QELKeyObject *key, Visit &&visit, Done &&done)
{
    // Signatures that cannot be revoked are visited wherever they sit: directly under the object
    // or one level down, under each child.
    auto fixed = [&](QELKeyObject *sig) {
        if (qelSigIsSelfCertBy(sig, key) && !qelKeyObjSigIsX509(sig) && qelSigIsValid(sig) && !qelSigIsRevocable(sig))
            visit(sig);
    };
    // Only the newest self-certification of o is considered, and only when revocable;
    // non-revocable ones were already visited by fixed, so nothing is visited twice.
    auto newest = [&](QELKeyObject *o) {
        QELKeyObject *sig = qelUserIDNewestSelfCert(o, key);
        if (sig != nullptr && qelSigIsRevocable(sig))
            visit(sig);
    };
    // Children that are not live are skipped along with everything under them.
    for (QELKeyObject *c = object->firstChild; c != nullptr && !done(); c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        if (qelKeyObjType(c) == QELObjectType_Signature) {
            fixed(c);
            continue;
        }
        for (QELKeyObject *g = c->firstChild; g != nullptr && !done(); g = g->next)
            if (qelKeyObjIsLiveSignature(g))
                fixed(g);
    }
    // For a subkey its own newest revocable certification leads; for anything else it is the key's
    // primary plain user ID (selector 0), even when object is another user ID.
    QELKeyObject *first = qelKeyObjType(object) == QELObjectType_SubKey
                              ? object
                              : qelKeyObjPrimaryUserID(key, 0);
    // first may be null when the key has no plain user ID; newest then finds no signature and
    // visits nothing.
    if (!done())
        newest(first);
    // first is excluded here because it was visited above.
    for (QELKeyObject *u = key->firstChild; u != nullptr && !done(); u = u->next)
        if (u != first && qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID)
            newest(u);
    // Passing the key itself makes qelUserIDNewestSelfCert look at the key's direct signatures.
    if (!done())
        newest(key);
}

} // namespace

// A null key never matches, so an unsigned-by-anyone signature cannot count as a
// self-certification.
bool qelSigIsSelfCertBy(QELKeyObject *sig, QELKeyObject *key)
{
    return key != nullptr && qelKeyObjIsLiveSignature(sig) && isKeySignatureClass(qelSigType(sig)) &&
           qelSigSigner(sig) == key;
}

QELKeyObject *qelUserIDNewestSelfCert(QELKeyObject *object, QELKeyObject *key)
{
    // The key's newest valid certification revocation here first: a
    // self-certification no newer than it is revoked (qelSigIsRevoked), and so
    // one walk of the children serves however many there are.
    bool revocation = false;
    // Meaningful only while revocation is true; a creation time of 0 is a real value, hence the
    // separate flag.
    u32 newestRevocation = 0;
    for (QELKeyObject *c = object ? object->firstChild : nullptr; c != nullptr; c = c->next)
        if (qelKeyObjIsLiveSignature(c) && qelSigSigner(c) == key && key != nullptr && qelSigIsValid(c) &&
            qelSigType(c) == octet(SigType::CertificationRevocation) &&
            (!revocation || qelSigCreation(c) > newestRevocation)) {
            revocation = true;
            newestRevocation = qelSigCreation(c);
        }
    // A revocable signature falls to a CRL or to a key revocation at the same second or later.
    // Example: revocation at 1000 revokes certifications made at 900 and 1000, not one made at
    // 1100.
    auto revoked = [&](QELKeyObject *c) {
        return qelSigIsRevocable(c) &&
               (qelSigIsRevokedByCRL(c) || (revocation && newestRevocation >= qelSigCreation(c)));
    };
    // Strictly greater creation replaces best, so of equal times the first child met is kept.
    QELKeyObject *best = nullptr;
    for (QELKeyObject *c = object ? object->firstChild : nullptr; c != nullptr; c = c->next) {
        if (!qelSigIsSelfCertBy(c, key) || qelKeyObjSigIsX509(c) || !qelSigIsValid(c) || revoked(c))
            continue;
        if (best == nullptr || qelSigCreation(c) > qelSigCreation(best))
            best = c;
    }
    return best;
}

const u8 *qelSigNthSubpacket(QELKeyObject *sig, u32 type, u32 index, u32 *outLength, u8 *outCritical,
                             u8 *outFound, u32 *outCreation, u32 *runningCount,
                             QELKeyObject **outHolder, QELStatus *outStatus)
{
    // The raw packet supplies both the count and the subpacket; both reads use the same bytes.
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(sig, &length);
    // On failure the running count is left as it was, so this signature's subpackets take no
    // positions in the numbering.
    if (packet == nullptr) {
        if (outStatus) {
            QELKeyDB *db = qelKeyObjKeyDB(sig);
            *outStatus = db ? qelKeyDBGetLastError(db) : QELError_BadParams;
        }
        return nullptr;
    }
    u32 here = 0;
    // The index-0 lookup is made only for its last argument, the number of matching subpackets in
    // this packet.
    static_cast<void>(qelSigSubpacketFind(packet, length, type, 0, nullptr, nullptr, nullptr, nullptr,
                                          &here)); // counting only
    const u8 *result = nullptr;
    u32 c = *runningCount;
    // c <= index is tested first so index - c cannot wrap; the form also avoids adding c + here.
    // Example: c 2, index 3, here 4 gives local index 1.
    if (c <= index && index - c < here) {
        u32 creation = 0;
        result = qelSigSubpacketFind(packet, length, type, index - c, outLength, outCritical, outFound,
                                     &creation, nullptr);
        if (outCreation) *outCreation = creation;
        if (outHolder) *outHolder = sig;
    }
    *runningCount = c + here;
    return result;
}

const u8 *qelKeyObjFindSelfSigSubpacket(QELKeyObject *object, u32 type, u32 index, u32 *outLength,
                                        u8 *outCritical, u8 *outFound, u32 *outCreation,
                                        u32 *outCount, QELStatus *outStatus)
{
    // Every out is reset first, so early returns for an invalid object or a missing top key report
    // zero and no error.
    if (outLength) *outLength = 0;
    if (outCritical) *outCritical = 0;
    if (outFound) *outFound = 0;
    if (outCreation) *outCreation = 0;
    if (outCount) *outCount = 0;
    if (outStatus) *outStatus = QELError_NoErr;
    if (!qelKeyObjIsValid(object))
        return nullptr;
    QELKeyObject *key = qelKeyObjTopKey(object);
    if (key == nullptr)
        return nullptr;
    // Counting is turned on only when the caller asks for the count; otherwise the walk stops at
    // the find.
    SelfSigSearch s{type, index, outCount != nullptr};
    s.outLength = outLength;
    s.outCritical = outCritical;
    s.outFound = outFound;
    s.outCreation = outCreation;
    s.outStatus = outStatus;
    // The object walked is the one given, while the signer checked is the top key.
    walkSelfSigs(object, key, [&](QELKeyObject *sig) { s.search(sig); }, [&] { return s.done(); });
    if (outCount)
        *outCount = s.count;
    return s.found;
}

// Compiled expressions are cached in the signature info and released by qelKeyDBFreeSigRegexes,
// not by the caller.
QELRegex *qelSigRegex(QELKeyObject *sig)
{
    if (!qelKeyObjIsSignature(sig))
        return nullptr;
    QELSigInfo *si = qelKeyObjSigInfo(sig);
    // A cached expression is returned without touching the packet again.
    if (si->regex != nullptr)
        return static_cast<QELRegex *>(si->regex);
    // The flag check avoids reading the raw packet for signatures without the subpacket.
    if (!qelSigHasRegExp(sig))
        return nullptr;
    std::size_t length = 0;
    const u8 *packet = qelKeyObjRawPacket(sig, &length);
    u32 dataLength = 0;
    const u8 *data = packet != nullptr
                         ? qelSigSubpacketFind(packet, length, octet(SubpacketType::RegularExpression), 0, &dataLength, nullptr, nullptr, nullptr, nullptr)
                         : nullptr;
    if (data == nullptr)
        return nullptr;
    // The expression is stored with its terminating zero. A zero inside it
    // would cut the expression short and widen or narrow the restriction at
    // random: such an expression counts as one that does not compile.
    if (dataLength != 0 && data[dataLength - 1] == 0)
        --dataLength;
    // Example: stored bytes a, ., *, 0 have length 4, trimmed to 3; any zero left among those 3
    // rejects the expression.
    if (std::memchr(data, 0, dataLength) != nullptr)
        return nullptr;
    QELContext *context = qelKeyObjContext(sig);
    // One extra byte for the terminator, since qelRegexCompile takes a zero-terminated string.
    auto *text = static_cast<char *>(qelContextMemAlloc(context, dataLength + std::size_t{1}, 0));
    if (text == nullptr)
        return nullptr;
    std::memcpy(text, data, dataLength);
    text[dataLength] = 0;
    QELRegex *regex = nullptr;
    QELStatus s = qelRegexCompile(context, text, &regex);
    // The copy is freed whatever the compile result; the compiled regex does not depend on it.
    static_cast<void>(qelContextMemFree(context, text)); // our own copy
    // Failures are not cached, so each call on such a signature reads and compiles again.
    if (s != QELError_NoErr)
        return nullptr;
    si->regex = regex;
    return regex;
}

void qelKeyDBFreeSigRegexes(QELKeyDB *db)
{
    // Deleted objects keep their info blocks, so every signature is visited.
    auto release = [db](QELKeyObject *o) {
        // Objects flagged not loaded are left alone before their info is read.
        if (qelKeyObjType(o) != QELObjectType_Signature || (o->flags & QELKeyObjFlag_NotLoaded))
            return;
        auto *si = static_cast<QELSigInfo *>(o->info);
        if (si->regex != nullptr)
            static_cast<void>(qelContextMemFree(db->context, si->regex)); // cached by qelSigRegex
        // Cleared so a later qelSigRegex compiles afresh instead of returning freed memory.
        si->regex = nullptr;
    };
    // Two levels are walked: each key's children and their children, where signatures sit.
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            release(c);
            for (QELKeyObject *g = c->firstChild; g; g = g->next)
                release(g);
        }
}

// ---- primary user IDs ------------------------------------------------------------------------------

namespace {

// 0 for a plain user ID, the first attribute subpacket's type (0 to 255) for an attribute, and
// 0x100 for an attribute whose first subpacket cannot be read, which no one-byte type equals.
int selectorOf(QELKeyObject *userID)
{
    if (!qelUserIDIsAttribute(userID))
        return 0;
    u8 type = 0;
    return qelUserIDAttribute(userID, 0, &type, nullptr, nullptr) != nullptr ? type : 0x100;
}

bool isUserIDOfKind(QELKeyObject *o, int selector)
{
    // Selector -1 accepts every live user ID regardless of kind.
    return qelKeyObjIsLive(o) && qelKeyObjType(o) == QELObjectType_UserID &&
           (selector == -1 || selectorOf(o) == selector);
}

// Whether user ID u certified by cert goes ahead of the one kept: a later
// certification, or at the same second the longer user ID packet, then the
// greater one.
bool newerOrAhead(QELKeyObject *u, QELKeyObject *cert, QELKeyObject *kept, QELKeyObject *keptCert)
{
    // Creation times decide first; packets are only compared at the same second.
    if (qelSigCreation(cert) != qelSigCreation(keptCert))
        return qelSigCreation(cert) > qelSigCreation(keptCert);
    std::size_t n = 0, m = 0;
    const u8 *a = qelKeyObjRawPacket(u, &n);
    const u8 *b = qelKeyObjRawPacket(kept, &m);
    // A readable packet beats a missing one, and a longer packet beats a shorter. Example: lengths
    // 30 and 25 give true.
    if (a == nullptr || b == nullptr || n != m)
        return a != nullptr && (b == nullptr || n > m);
    // Equal packets give false, so the kept user ID stays.
    return std::memcmp(a, b, n) > 0;
}

} // namespace

// Non-key objects yield null rather than a user ID.
QELKeyObject *qelKeyObjPrimaryUserID(QELKeyObject *key, int selector)
{
    if (!qelKeyObjIsKey(key))
        return nullptr;
    // Where the key says nothing (no flag) the newest self-certification
    // speaks, and a user ID the key never bound speaks only when none is
    // bound. Equal times are settled by the user IDs themselves, never by
    // which copy of the key arrived first: one database of two copies then
    // answers as each copy does, in either order.
    QELKeyObject *first = nullptr, *flagged = nullptr, *flaggedCert = nullptr, *bound = nullptr, *boundCert = nullptr;
    for (QELKeyObject *u = key->firstChild; u != nullptr; u = u->next) {
        if (!isUserIDOfKind(u, selector))
            continue;
        // A stored primary mark wins outright; the first marked user ID in child order is
        // returned.
        if (qelUserIDIsPrimaryMarked(u))
            return u;
        if (first == nullptr)
            first = u;
        QELKeyObject *cert = qelUserIDNewestSelfCert(u, key);
        if (cert == nullptr)
            continue;
        // bound tracks the newest self-certified user ID of the kind, flag or not.
        if (bound == nullptr || newerOrAhead(u, cert, bound, boundCert)) {
            bound = u;
            boundCert = cert;
        }
        if (!qelSigMarksPrimary(cert))
            continue;
        // A kept flagged user ID whose certification is not revocable is never displaced;
        // otherwise the newer or ahead one takes its place.
        if (flagged == nullptr || (qelSigIsRevocable(flaggedCert) && newerOrAhead(u, cert, flagged, flaggedCert))) {
            flagged = u;
            flaggedCert = cert;
        }
    }
    // Precedence: flagged by its certification, then newest bound, then the first user ID of the
    // kind even if unbound; null when the key has none.
    return flagged ? flagged : bound ? bound : first;
}

void qelKeyObjClearPrimaryMarks(QELKeyObject *key, int selector)
{
    if (!qelKeyObjIsKey(key))
        return;
    // Only the mark bit is cleared; other nameTrust bits are kept.
    for (QELKeyObject *u = key->firstChild; u != nullptr; u = u->next)
        if (isUserIDOfKind(u, selector))
            qelKeyObjUserIDInfo(u)->nameTrust &= u8(~QELNameTrust_Primary);
}

void qelUserIDSetPrimaryMark(QELKeyObject *userID)
{
    if (!qelKeyObjIsUserID(userID))
        return;
    // Marks on other user IDs of the same kind are cleared first, so after this call only this
    // user ID is marked among them.
    qelKeyObjClearPrimaryMarks(qelKeyObjTopKey(userID), selectorOf(userID));
    qelKeyObjUserIDInfo(userID)->nameTrust |= QELNameTrust_Primary;
}

void qelKeyMoveUserIDFirst(QELKeyObject *userID, QELKeyObject *key)
{
    // Only a direct child user ID of this key is moved; anything else is left untouched.
    if (!qelKeyObjIsUserID(userID) || !qelKeyObjIsKey(key) || userID->parent != key)
        return;
    // The child index is dropped before the links change, so it cannot refer to the old order.
    qelChildIndexForget(key);
    // The first place after the key's direct signatures.
    QELKeyObject **slot = &key->firstChild;
    // slot ends at the link following the leading run of direct signatures.
    while (*slot != nullptr && qelKeyObjType(*slot) == QELObjectType_Signature)
        slot = &(*slot)->next;
    // Already at the front position, so the list is left as it is.
    if (*slot == userID)
        return;
    // Finds the link that points at the user ID so it can be unlinked in place.
    QELKeyObject **at = &key->firstChild;
    while (*at != nullptr && *at != userID)
        at = &(*at)->next;
    if (*at == nullptr)
        return;
    *at = userID->next;
    // Unlinking may have moved the slot's target when the user ID sat before it.
    slot = &key->firstChild;
    while (*slot != nullptr && qelKeyObjType(*slot) == QELObjectType_Signature)
        slot = &(*slot)->next;
    // Example: S1 S2 U1 U2 U3 with U3 moved becomes S1 S2 U3 U1 U2.
    userID->next = *slot;
    *slot = userID;
}

// ---- designated revokers --------------------------------------------------------------------------

namespace {

// A revocation-key entry (class, algorithm, fingerprint) read: the revoker
// is the key the database holds under the fingerprint, whatever else holds
// its key ID.
void readRevocationEntry(QELKeyObject *key, const u8 *d, QELRevocationKeyEntry &entry)
{
    // Entry layout read here: byte 0 class, byte 1 algorithm, bytes 2 to 21 fingerprint. Callers
    // require at least 22 bytes.
    entry.algorithm = qelKeyIDNormaliseAlgorithm(d[1]);
    entry.cls = d[0];
    entry.id = QELKeyID{};
    // The key ID is the last 8 bytes of the 20-byte fingerprint, bytes 14 to 21.
    static_cast<void>(qelKeyIDFromBytes(d + 14, entry.algorithm, 8, &entry.id)); // length 8 is valid
    std::memcpy(entry.fingerprint, d + 2, 20);
    QELKeyDB *db = qelKeyObjKeyDB(key);
    QELKeyObject *found = db ? qelKeyDBKeyWithFingerprint(db, d + 2) : nullptr;
    // A match that is not a top-level key, such as a subkey, gives no revoker.
    entry.revoker = found != nullptr && qelKeyObjType(found) == QELObjectType_Key ? found : nullptr;
}

QELKeyObject *nthRevocationEntry(QELKeyObject *key, u32 type, u32 index, u8 *outAlgorithm,
                                 QELKeyID *outID, u8 *outClass, u32 *outCount, QELStatus *outStatus)
{
    if (outAlgorithm) *outAlgorithm = 0;
    if (outID) *outID = QELKeyID{};
    if (outClass) *outClass = 0;
    if (outCount) *outCount = 0;
    if (outStatus) *outStatus = QELError_NoErr;
    QELStatus status = QELError_NoErr;
    u32 length = 0, count = 0;
    // An invalid key yields count 0 and, below, ItemNotFound.
    const u8 *d = qelKeyObjIsValid(key)
                      ? qelKeyObjFindSelfSigSubpacket(key, type, index, &length, nullptr, nullptr,
                                                      nullptr, &count, &status)
                      : nullptr;
    if (outCount) *outCount = count;
    // An entry shorter than 22 bytes is counted in outCount but reported as ItemNotFound at its
    // index.
    if (d == nullptr || length < 22) {
        if (outStatus) *outStatus = status != QELError_NoErr ? status : QELError_ItemNotFound;
        return nullptr;
    }
    QELRevocationKeyEntry entry{};
    readRevocationEntry(key, d, entry);
    if (outClass) *outClass = entry.cls;
    if (outAlgorithm) *outAlgorithm = entry.algorithm;
    if (outID) *outID = entry.id;
    return entry.revoker;
}

} // namespace

// Subkeys and other non-top objects get an empty list and no error.
QELStatus qelKeyObjRevocationKeys(QELKeyObject *key, u32 type, std::vector<QELRevocationKeyEntry> &out)
{
    out.clear();
    if (!qelKeyObjIsValid(key) || qelKeyObjTopKey(key) != key)
        return QELError_NoErr;
    QELStatus status = QELError_NoErr;
    walkSelfSigs(
        key, key,
        [&](QELKeyObject *sig) {
            std::size_t length = 0;
            const u8 *packet = qelKeyObjRawPacket(sig, &length);
            if (packet == nullptr) {
                QELKeyDB *db = qelKeyObjKeyDB(sig);
                // Setting status makes the done predicate true, which stops the walk after this
                // signature.
                status = db ? qelKeyDBGetLastError(db) : QELError_BadParams;
                return;
            }
            u32 n = 0;
            // Reads entries one by one until the lookup at index i finds none.
            for (u32 i = 0; const u8 *d = qelSigSubpacketFind(packet, length, type, i, &n, nullptr, nullptr, nullptr, nullptr);
                 ++i)
                if (n >= 22)
                    readRevocationEntry(key, d, out.emplace_back());
        },
        [&] { return status != QELError_NoErr; });
    return status;
}

QELKeyObject *qelKeyObjNthRevoker(QELKeyObject *key, u32 index, u8 *outAlgorithm, QELKeyID *outID,
                                  u8 *outClass, u32 *outCount, QELStatus *outStatus)
{
    // Subpacket type 12 is the OpenPGP revocation-key subpacket.
    return nthRevocationEntry(key, 12, index, outAlgorithm, outID, outClass, outCount, outStatus);
}

QELKeyObject *qelKeyObjNthSubpacket10Key(QELKeyObject *key, u32 index, u8 *outAlgorithm,
                                         QELKeyID *outID, u8 *outClass, u32 *outCount,
                                         QELStatus *outStatus)
{
    return nthRevocationEntry(key, 10, index, outAlgorithm, outID, outClass, outCount, outStatus);
}

bool qelKeyIsDesignatedRevoker(QELKeyObject *key, QELKeyObject *candidate)
{
    if (!qelKeyObjIsValid(key) || !qelKeyObjIsValid(candidate))
        return false;
    bool placeholder = qelKeyObjIsPlaceholder(candidate);
    // Starts at 1 so the loop runs once; the first call then replaces count with the real total,
    // and with no entries its ItemNotFound ends the loop.
    u32 count = 1;
    for (u32 i = 0; i < count; ++i) {
        u8 algorithm = 0, cls = 0;
        QELKeyID id{};
        QELStatus status = QELError_NoErr;
        QELKeyObject *entry = qelKeyObjNthRevoker(key, i, &algorithm, &id, &cls, &count, &status);
        // Any status stops the search with false, including ItemNotFound for a short entry at
        // position i.
        if (status != QELError_NoErr)
            return false;
        // Entries whose class lacks bit 0x80 never designate a revoker here.
        if (!(cls & 0x80))
            continue;
        // A placeholder candidate is matched by normalised algorithm and 8-byte key ID instead of
        // by the object found under the fingerprint.
        if (placeholder) {
            QELKeyInfo *ci = qelKeyObjKeyInfo(candidate);
            if (qelKeyIDNormaliseAlgorithm(ci->algorithm) == algorithm &&
                std::memcmp(ci->keyID, qelKeyIDAtBytes(&id), 8) == 0)
                return true;
        } else if (entry == candidate) {
            return true;
        }
    }
    return false;
}

bool qelKeyObjRevokedByRevoker(QELKeyObject *object, QELKeyObject **outRevoker, u8 *outAlgorithm,
                               QELKeyID *outID, QELStatus *outStatus)
{
    // outStatus is only reset; nothing below reports an error through it.
    if (outRevoker) *outRevoker = nullptr;
    if (outAlgorithm) *outAlgorithm = 0;
    if (outID) *outID = QELKeyID{};
    if (outStatus) *outStatus = QELError_NoErr;
    if (!qelKeyObjIsKeyOrSubKey(object))
        return false;
    QELKeyObject *signer = qelKeyPartRevokingRevoker(object);
    if (signer == nullptr)
        return false;
    if (outRevoker) *outRevoker = signer;
    // The outs describe the signer found by qelKeyPartRevokingRevoker.
    qelKeyObjGetKeyID(signer, outAlgorithm, outID);
    return true;
}

QELStatus qelKeyGetRevoker(QELKeyObject *key, std::uint32_t index, QELKeyObject **outKey,
                           QELKeyID *outID)
{
    QEL_ENTER(outKey, outID);
    if (QELStatus handle = qelKeyObjCheckHandle(key); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    // Which self-signatures count is a verdict a reader propagating stale
    // trust, or checking them, may be writing: read under the verdict lock.
    QELStandingRead standing;
    QELStatus status = standing.take(key);
    if (status != QELError_NoErr)
        return status;
    // The class and algorithm of the entry are not requested; outKey gets null when the database
    // lacks the revoker.
    QELKeyObject *revoker = qelKeyObjNthRevoker(key, index, nullptr, outID, nullptr, nullptr, &status);
    if (outKey) *outKey = revoker;
    return status;
}

QELStatus qelKeyCountRevokers(QELKeyObject *key, std::uint32_t *outCount)
{
    QEL_ENTER(outCount);
    if (QELStatus handle = qelKeyObjCheckHandle(key); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsKey(key) || outCount == nullptr)
        return QELError_BadParams;
    QELStandingRead standing;
    QELStatus status = standing.take(key); // as above
    if (status != QELError_NoErr)
        return status;
    // Asking for entry 0 fills outCount with the total whether or not entry 0 is usable.
    static_cast<void>(qelKeyObjNthRevoker(key, 0, nullptr, nullptr, nullptr, outCount, &status));
    // ItemNotFound only means there is nothing at index 0; the count already written, possibly 0,
    // stands.
    return status == QELError_ItemNotFound ? QELError_NoErr : status;
}

// ---- revocation lists under a key -------------------------------------------------------------------

const u8 *qelCRLDistPoint(QELKeyObject *crl, std::size_t *outLength)
{
    *outLength = 0;
    std::size_t length = 0;
    // Objects that are not valid CRLs give null with outLength left 0.
    const u8 *packet = qelKeyObjIsValid(crl) && qelKeyObjType(crl) == QELObjectType_CRL
                           ? qelKeyObjRawPacket(crl, &length)
                           : nullptr;
    return packet ? qel::packet::qelCRLPacketDistPoint(packet, length, outLength) : nullptr;
}

namespace {

// Whether a CRL valid for a key is current among the others valid for it:
// not replaced by a newer one of the same distribution point.
bool isCurrentAmong(QELKeyObject *crl, const std::vector<QELKeyObject *> &validFor)
{
    // Example: A of thisUpdate 100 and B of 200 with the same point: A is not current, B is.
    QELCRLInfo *info = qelKeyObjCRLInfo(crl);
    std::size_t pointLength = 0;
    const u8 *point = qelCRLDistPoint(crl, &pointLength);
    for (QELKeyObject *s : validFor) {
        // Only strictly newer lists can replace; two lists of equal thisUpdate are both current.
        if (s == crl || qelKeyObjCRLInfo(s)->thisUpdate <= info->thisUpdate)
            continue;
        std::size_t otherLength = 0;
        const u8 *other = qelCRLDistPoint(s, &otherLength);
        // A list without a point competes only with other lists without one.
        if ((point == nullptr) != (other == nullptr))
            continue;
        if (point == nullptr || (otherLength == pointLength && std::memcmp(point, other, pointLength) == 0))
            return false;
    }
    return true;
}

} // namespace

bool qelCRLIsCurrent(QELKeyObject *crl, u32 time)
{
    if (!qelKeyObjIsValid(crl) || qelKeyObjType(crl) != QELObjectType_CRL)
        return false;
    QELCRLInfo *info = qelKeyObjCRLInfo(crl);
    // A time of 0 skips the expiry test; at exactly nextUpdate the list is still current.
    if (time != 0 && info->nextUpdate < time)
        return false;
    if (qelCRLIsBesideMark(info->signer))
        return false; // found valid beside a second database: its rivals are held there
    // Lists with no recorded signer are judged against the key they sit under.
    auto *key = info->signer != nullptr ? info->signer : static_cast<QELKeyObject *>(crl->parent);
    std::vector<QELKeyObject *> validFor;
    // An error while gathering the valid lists makes the answer false.
    return qelKeyObjCRLsValidFor(key, validFor) == QELError_NoErr && isCurrentAmong(crl, validFor);
}

QELStatus qelKeyObjHasValidCRL(QELKeyObject *key, bool *out)
{
    *out = false;
    std::vector<QELKeyObject *> validFor;
    const QELStatus s = qelKeyObjCRLsValidFor(key, validFor, true);
    *out = s == QELError_NoErr && !validFor.empty();
    return s;
}

QELStatus qelKeyObjCurrentCRLs(QELKeyObject *key, std::vector<QELKeyObject *> &out)
{
    std::vector<QELKeyObject *> validFor;
    if (QELStatus s = qelKeyObjCRLsValidFor(key, validFor); s != QELError_NoErr)
        return s;
    // Results are appended to out; on bad_alloc out may hold the ones pushed before it.
    try {
        for (QELKeyObject *c : validFor)
            if (isCurrentAmong(c, validFor))
                out.push_back(c);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
    return QELError_NoErr;
}

QELStatus qelKeyObjEarliestCRL(QELKeyObject *key, bool byNextUpdate, QELKeyObject **outCRL)
{
    *outCRL = nullptr;
    std::vector<QELKeyObject *> current;
    if (QELStatus s = qelKeyObjCurrentCRLs(key, current); s != QELError_NoErr)
        return s;
    // Selects which time is compared: nextUpdate or thisUpdate.
    auto when = [byNextUpdate](QELKeyObject *c) {
        QELCRLInfo *i = qelKeyObjCRLInfo(c);
        return byNextUpdate ? i->nextUpdate : i->thisUpdate;
    };
    // Strict less-than keeps the first met among equal times; an empty list leaves null with
    // NoErr.
    for (QELKeyObject *c : current)
        if (*outCRL == nullptr || when(c) < when(*outCRL))
            *outCRL = c;
    return QELError_NoErr;
}

namespace {

// Distinct DER items gathered into one block and a length array.
class PointCollector {
public:
    // The manager given here is used for growth; the blocks are freed with qelMemFree.
    explicit PointCollector(QELMemoryMgr *mgr) : mgr_(mgr) {}
    ~PointCollector()
    {
        if (data_ != nullptr)
            static_cast<void>(qelMemFree(data_)); // dropped: the caller did not take it
        if (lengths_ != nullptr)
            static_cast<void>(qelMemFree(lengths_)); // likewise
    }
    PointCollector(const PointCollector &) = delete;
    PointCollector &operator=(const PointCollector &) = delete;
    // Duplicates, same length and same bytes, are dropped with success, so each item appears once.
    QELStatus add(const u8 *item, std::size_t length)
    {
        std::size_t at = 0;
        for (u32 i = 0; i < count_; ++i) {
            if (lengths_[i] == length && std::memcmp(data_ + at, item, length) == 0)
                return QELError_NoErr;
            at += std::size_t(lengths_[i]);
        }
        void *data = data_, *lengths = lengths_;
        // Temporaries are reallocated so the members change only on success and the old block
        // stays owned on failure.
        QELStatus s = qelMemRealloc(mgr_, &data, size_ + length, 0);
        if (s != QELError_NoErr)
            return s;
        data_ = static_cast<u8 *>(data);
        // If this second growth fails, data_ already holds the larger block while count_ and size_
        // are unchanged; the destructor frees both.
        s = qelMemRealloc(mgr_, &lengths, (count_ + 1) * sizeof(u64), 0);
        if (s != QELError_NoErr)
            return s;
        lengths_ = static_cast<u64 *>(lengths);
        std::memcpy(data_ + size_, item, length);
        lengths_[count_++] = length;
        size_ += length;
        return QELError_NoErr;
    }
    // Ownership passes to the caller; with members cleared the destructor frees nothing.
    void release(u32 *outCount, u8 **outData, u64 **outLengths)
    {
        *outCount = count_;
        *outData = data_;
        *outLengths = lengths_;
        data_ = nullptr;
        lengths_ = nullptr;
    }

private:
    QELMemoryMgr *mgr_;
    u8 *data_ = nullptr;
    u64 *lengths_ = nullptr;
    // Total bytes in data_, the offset where the next item is copied.
    std::size_t size_ = 0;
    u32 count_ = 0;
};

} // namespace

QELStatus qelKeyCollectCRLDistributionPoints(QELMemoryMgr *mgr, QELKeyObject *key, u32 *outCount, u8 **outData,
                                             u64 **outLengths)
{
    // Outs are cleared before validation, so every failure leaves them null and zero.
    if (outCount) *outCount = 0;
    if (outData) *outData = nullptr;
    if (outLengths) *outLengths = nullptr;
    if (!qelKeyObjIsKey(key) || outCount == nullptr || outData == nullptr || outLengths == nullptr)
        return QELError_BadParams;
    // Declared before any early return so partly collected blocks are freed on failure.
    PointCollector points(mgr);
    std::vector<QELKeyObject *> current;
    if (QELStatus s = qelKeyObjCurrentCRLs(key, current); s != QELError_NoErr)
        return s;
    for (QELKeyObject *crl : current) {
        std::size_t length = 0;
        const u8 *point = qelCRLDistPoint(crl, &length);
        // Empty or absent points add nothing.
        if (point != nullptr && length != 0) {
            QELStatus s = points.add(point, length);
            if (s != QELError_NoErr)
                return s;
        }
    }
    QELContext *context = qelKeyObjContext(key);
    // Follows the chain of signatures made by this key through nextBySigner.
    for (QELKeyObject *sig = qelKeyObjKeyInfo(key)->firstSig; sig != nullptr;
         sig = qelKeyObjSigInfo(sig)->nextBySigner) {
        // Only certificate signatures flagged as carrying a distribution point are read.
        const u32 wanted = QELSigInfo_X509 | QELSigInfo_DistPoint;
        if (!qelKeyObjIsLiveSignature(sig) || (qelKeyObjSigInfo(sig)->flags & wanted) != wanted)
            continue;
        std::size_t derLength = 0;
        const u8 *der = qelKeyObjSigX509Data(sig, &derLength);
        std::size_t length = 0;
        // A certificate that cannot be read names no point.
        if (der == nullptr ||
            qelX509Services().getCRLDistributionPoint(context, der, derLength, nullptr, &length) < 0 || length == 0)
            continue;
        QELMemoryMgr *scratchMgr = qelContextMemoryMgr(context);
        qel::WipedBuffer<u8> point;
        if (!point.reset(scratchMgr, length))
            return QELError_OutOfMemory;
        // A second-pass failure skips this certificate without failing the whole collection.
        if (qelX509Services().getCRLDistributionPoint(context, der, derLength, point.get(), &length) < 0)
            continue;
        QELStatus s = points.add(point.get(), length);
        if (s != QELError_NoErr)
            return s;
    }
    // Reached only when every add succeeded, so the caller gets all blocks or none.
    points.release(outCount, outData, outLengths);
    return QELError_NoErr;
}
