// Key management front ends: the public operations of key management and
// their in-process forms. A process in service mode hands each operation
// with a service form to the service.
#include "qelKeyManInternal.h"

#include "qelContextInternal.h"
#include "qelFIPSInternal.h"
#include "qelForkInternal.h"
#include "qelHelpers.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelKeyDBChangeInternal.h"
#include "qelKeyCRLSignerInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelLock.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"
#include "qelKeySetInternal.h"
#include "qelKeySigInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelOptionListInternal.h"
#include "qelPkAlgInternal.h"
#include "qelRegexInternal.h"
#include "qelTokenInternal.h"
#include "qelTrustPropInternal.h"
#include "qelWipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {


static_assert(sizeof(QELTokenInfo) == QELTokenInfoSize);

// The token layer reads secrets as NUL-terminated text: a wiped copy.
class SecretText {
public:
    SecretText(QELContext *context, const void *secret, std::size_t length)
    {
        if (secret == nullptr)
            length = 0;
        if (!text_.reset(qelContextMemoryMgr(context), length + 1))
            return;
        if (length != 0)
            std::memcpy(text_.get(), secret, length);
    }
    const char *get() const { return text_.get(); }

private:
    qel::WipedBuffer<char> text_;
};

using SecretProc = QELStatus (*)(QELContext *, std::uint32_t, const char *);

QELStatus presentSecret(SecretProc proc, QELContext *context, std::int32_t tokenIndex,
                        const void *secret, std::size_t length)
{
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    SecretText text(context, secret, length);
    if (text.get() == nullptr)
        return QELError_OutOfMemory;
    return proc(context, static_cast<std::uint32_t>(tokenIndex), text.get());
}

} // namespace

// ---- in-process forms ------------------------------------------------------

QELStatus qelTokenCountLocal(QELContext *context, std::int32_t *outCount)
{
    qel::clearOut(outCount);
    if (!qelContextIsValid(context) || outCount == nullptr)
        return QELError_BadParams;
    const auto count = static_cast<std::int32_t>(qelTokenCount());
    if (count < 0)
        return count;
    *outCount = count;
    return QELError_NoErr;
}

QELStatus qelTokenGetInfoLocal(QELContext *context, std::int32_t tokenIndex, QELTokenInfo *outInfo)
{
    qel::clearOut(outInfo);
    if (!qelContextIsValid(context) || outInfo == nullptr)
        return QELError_BadParams;
    return qelTokenGetInfo(static_cast<std::uint32_t>(tokenIndex), outInfo->data);
}

QELStatus qelTokenSubmitSecretLocal(QELContext *context, std::int32_t tokenIndex, const void *secret,
                                    std::size_t length)
{
    return presentSecret(qelTokenSubmitSecret, context, tokenIndex, secret, length);
}

QELStatus qelTokenSetSecretLocal(QELContext *context, std::int32_t tokenIndex, const void *secret,
                                 std::size_t length)
{
    return presentSecret(qelTokenSetSecret, context, tokenIndex, secret, length);
}

QELStatus qelTokenReplaceSecretLocal(QELContext *context, std::int32_t tokenIndex, const void *oldSecret,
                                     std::size_t oldLength)
{
    return presentSecret(qelTokenReplaceSecret, context, tokenIndex, oldSecret, oldLength);
}

namespace {
// The token layer's configuration string.
QELLock g_tokenConfigLock; // held across a fork
[[maybe_unused]] const bool kForkSafe = qelForkRegister(QELForkRank::TokenConfig, qelForkHeldLock<g_tokenConfigLock>());
char g_tokenConfig[256];
} // namespace

QELStatus qelTokenSetConfigStringLocal(const char *text, std::size_t length)
{
    length = text != nullptr ? strnlen(text, length) : 0;
    if (length > sizeof g_tokenConfig - 1)
        return QELError_BadParams; // does not fit the stored string
    std::lock_guard lock(g_tokenConfigLock);
    if (length == 0) {
        static_cast<void>(qelTokenReleaseAll());
        g_tokenConfig[0] = 0;
        return QELError_NoErr;
    }
    if (g_tokenConfig[0] != 0 && std::strlen(g_tokenConfig) == length && std::memcmp(g_tokenConfig, text, length) == 0)
        return QELError_NoErr;
    if (g_tokenConfig[0] != 0)
        static_cast<void>(qelTokenReleaseAll());
    std::memcpy(g_tokenConfig, text, length);
    g_tokenConfig[length] = 0;
    return QELError_NoErr;
}

QELStatus qelTokenPutDataLocal(QELContext *, const QELKeyID *, const void *, std::size_t, const void *,
                               std::size_t)
{
    return QELError_NoSecretKey;
}

QELStatus qelTokenGetDataLocal(QELContext *, const QELKeyID *, const void *, std::size_t, void **outData,
                               std::size_t *outLength)
{
    qel::clearOut(outData);
    qel::clearOut(outLength);
    return QELError_NoSecretKey;
}

QELStatus qelTokenPutCertificateLocal(QELContext *, const QELKeyID *, const void *, std::size_t, const void *,
                                      std::size_t, const void *, std::size_t)
{
    return QELError_NoErr;
}

// ---- public operations -----------------------------------------------------

QELStatus qelCountTokens(QELContext *context, std::int32_t *outCount)
{
    qel::clearOut(outCount);
    if (!qelContextIsValid(context) || outCount == nullptr)
        return QELError_BadParams;
    QEL_ENTER();
    if (qelServiceConnected())
        return qelKeysService().tokenCount(context, outCount);
    return qelTokenCountLocal(context, outCount);
}

QELStatus qelGetTokenInfo(QELContext *context, std::int32_t tokenIndex, QELTokenInfo *outInfo)
{
    qel::clearOut(outInfo);
    if (!qelContextIsValid(context) || outInfo == nullptr)
        return QELError_BadParams;
    QEL_ENTER();
    if (qelServiceConnected())
        return qelKeysService().tokenGetInfo(context, tokenIndex, outInfo->data);
    return qelTokenGetInfoLocal(context, tokenIndex, outInfo);
}

namespace {
using TokenSecretOp = QELStatus (*)(QELContext *, std::int32_t, const void *, std::size_t);

// A secret for a token handed on: to the service when this process is
// connected to one, else to the token layer here.
QELStatus presentTokenSecret(TokenSecretOp QELKeysServiceSeams::*remote, TokenSecretOp local, QELContext *context,
                             std::int32_t tokenIndex, const void *secret, std::size_t length)
{
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    QEL_ENTER();
    return (qelServiceConnected() ? qelKeysService().*remote : local)(context, tokenIndex, secret, length);
}
} // namespace

QELStatus qelSubmitTokenSecret(QELContext *context, std::int32_t tokenIndex, const void *secret,
                               std::size_t length)
{
    return presentTokenSecret(&QELKeysServiceSeams::tokenSubmitSecret, qelTokenSubmitSecretLocal, context,
                              tokenIndex, secret, length);
}

QELStatus qelSetTokenSecret(QELContext *context, std::int32_t tokenIndex, const void *secret, std::size_t length)
{
    return presentTokenSecret(&QELKeysServiceSeams::tokenSetSecret, qelTokenSetSecretLocal, context, tokenIndex,
                              secret, length);
}

QELStatus qelReplaceTokenSecret(QELContext *context, std::int32_t tokenIndex, const void *oldSecret,
                                std::size_t oldLength, const void *newSecret, std::size_t newLength)
{
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    QEL_ENTER();
    if (qelServiceConnected())
        return qelKeysService().tokenReplaceSecret(context, tokenIndex, oldSecret, oldLength, newSecret,
                                                   newLength);
    return qelTokenReplaceSecretLocal(context, tokenIndex, oldSecret, oldLength);
}

QELStatus qelTokenSetConfigString(const char *config)
{
    QEL_ENTER();
    if (qelServiceConnected())
        return qelKeysService().tokenSetConfigString(config);
    return qelTokenSetConfigStringLocal(config, config != nullptr ? std::strlen(config) + 1 : 0);
}

// ---- key management operations -------------------------------------------------------

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// What a public entry on a key object checks before its guard: the handle
// against the open databases (one of a released database answers its own
// status, and is read no further), then the object's kind and the outputs.
QELStatus checked(const QELKeyObject *object, bool (*kind)(const QELKeyObject *), bool outputsGiven = true)
{
    if (const QELStatus s = qelKeyObjCheckHandle(object); s != QELError_NoErr)
        return s;
    return kind(object) && outputsGiven ? QELError_NoErr : QELError_BadParams;
}

bool isRemote(QELKeyObject *object)
{
    QELKeyDB *db = qelKeyObjKeyDB(object);
    return db != nullptr && qelKeyDBIsRemote(db);
}

// The trust of the object's database brought up to date after an edit of
// it, QELError_NoKeyDB without one. Here that starts from the key the edit
// changed, as a key step's does (qelKeyDBMarkTrustStale): its owner trust,
// its signatures or what they are on are settled again and validity is
// searched again over the keys they reach, not over every key (the first
// time, or where the edit makes a key axiomatic or reaches the web of trust
// signatures, it is over every key all the same); the status is the
// propagation's. The service brings a mirrored database's trust up to
// date so after the edit, and notes the keys whose standing moved: those
// are fetched again.
QELStatus propagateOver(QELKeyObject *object)
{
    QELKeyDB *db = qelKeyObjKeyDB(object);
    if (db == nullptr)
        return QELError_NoKeyDB;
    if (qelKeyDBIsRemote(db))
        return qelKeysService().keyDBTakeClientChanges(db, nullptr);
    qelKeyDBMarkTrustStale(db, object);
    return qelKeyDBTrustUpToDate(db);
}

// After a service call that returned no key tree: the object is fetched
// again on its next use.
void refetchLater(QELKeyObject *object)
{
    qelKeyObjMarkNotLoaded(object, false);
    if (QELKeyDB *db = qelKeyObjKeyDB(object))
        qelKeyDBMarkChanged(db, false);
}

// An edit runs where the key's database lives: through the service for a
// mirrored one (the key is then fetched again on its next use), else here.
// Trust is propagated once the edit has succeeded.
template <class Remote, class Local>
QELStatus editThenPropagate(QELKeyObject *key, Remote remote, Local local)
{
    if (isRemote(key)) {
        const QELStatus s = remote();
        if (s != QELError_NoErr)
            return s;
        refetchLater(key);
    } else if (const QELStatus s = qel::noThrow(local); s != QELError_NoErr) {
        return s;
    }
    return propagateOver(key);
}

u32 algorithmUsage(QELKeyObject *key)
{
    return qelPkAlgGetUsage(qelPkAlgFind(qelKeyObjKeyInfo(key)->algorithm));
}

} // namespace

QELStatus qelKeyFindPrimaryUserIDOfKind(QELKeyObject *key, std::int32_t kind, QELKeyObject **outUserID)
{
    qel::clearOut(outUserID);
    if (!qelKeyObjIsKey(key) || outUserID == nullptr || kind < 0)
        return QELError_BadParams;
    QELKeyObject *primary = qelKeyObjPrimaryUserID(key, kind);
    if (primary == nullptr || !qelKeyObjIsLive(primary))
        return QELError_ItemNotFound;
    *outUserID = primary;
    return QELError_NoErr;
}

QELStatus qelKeyObjGetUserValue(QELKeyObject *object, void **outValue)
{
    qel::clearOut(outValue);
    if (const QELStatus s = checked(object, qelKeyObjIsValid, outValue != nullptr); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    *outValue = object->userValue;
    return QELError_NoErr;
}

QELStatus qelKeyObjSetUserValue(QELKeyObject *object, void *value)
{
    if (const QELStatus s = checked(object, qelKeyObjIsValid); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    object->userValue = value;
    return QELError_NoErr;
}

QELStatus qelKeyGetPrimaryUserIDOfKind(QELKeyObject *key, std::int32_t kind, QELKeyObject **outUserID)
{
    qel::clearOut(outUserID);
    if (const QELStatus s = checked(key, qelKeyObjIsKey, outUserID != nullptr); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    return qelKeyFindPrimaryUserIDOfKind(key, kind, outUserID);
}

QELStatus qelKeyGetPrimaryUserID(QELKeyObject *key, QELKeyObject **outUserID)
{
    qel::clearOut(outUserID);
    if (const QELStatus s = checked(key, qelKeyObjIsKey, outUserID != nullptr); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    return qelKeyFindPrimaryUserIDOfKind(key, 0, outUserID);
}

QELStatus qelKeyPickForUsage(QELKeyObject *key, u32 usage, QELKeyObject **outObject)
{
    qel::clearOut(outObject);
    if (const QELStatus s = checked(key, qelKeyObjIsKey, outObject != nullptr); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    const bool sign = (usage & 0x3) != 0;
    const bool encrypt = (usage & 0xC) != 0;
    if (!sign && !encrypt)
        return QELError_BadParams;
    // The part chosen is the one the key operations would use: what the key
    // flags allow, neither revoked nor expired; to encrypt, the newest such
    // encryption subkey, else the key itself.
    QELStatus s = QELError_NoErr;
    QELKeyObject *chosen = nullptr;
    if (sign && encrypt) {
        if (qelKeyObjNewestUsableSubKey(key, nullptr) != nullptr)
            return QELError_AlgorithmCannotDoThis;
        if ((algorithmUsage(key) & (QELPkUsage_Sign | QELPkUsage_Encrypt)) != (QELPkUsage_Sign | QELPkUsage_Encrypt))
            return QELError_AlgorithmCannotDoThis;
        if ((chosen = qelKeyObjServingPart(key, QELKeyRole_Sign, &s)) != nullptr)
            chosen = qelKeyObjServingPart(key, QELKeyRole_Encrypt, &s);
    } else {
        chosen = qelKeyObjServingPart(key, encrypt ? QELKeyRole_Encrypt : QELKeyRole_Sign, &s);
    }
    if (chosen == nullptr)
        return s != QELError_NoErr ? s : QELError_AlgorithmCannotDoThis;
    *outObject = chosen;
    return QELError_NoErr;
}

QELStatus qelKeyObjRemove(QELKeyObject *object)
{
    if (const QELStatus s = checked(object, qelKeyObjIsValid); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    if (qelKeyObjIsDeleted(object))
        return QELError_DeadKeyObject;
    QELKeyDB *db = qelKeyObjKeyDB(object);
    if (db == nullptr)
        return QELError_NoKeyDB;
    if (!qelKeyDBIsRemote(db))
        return qelKeyObjRemoveLocal(db, object);
    // The service removes it as here, and the mirror fetches again what
    // the removal moved.
    QELStatus s = qelKeyDBRemoveObject(db, object);
    if (s == QELError_NoErr)
        qelKeyDBMarkChanged(db, true);
    return s;
}

QELStatus qelKeyObjRemoveLocal(QELKeyDB *db, QELKeyObject *object)
{
    // The certificates a key made: once it goes, those it was found to
    // sign stand by no key held; once a certificate of the key (or the user
    // ID that carries one) goes, the key may no longer be a key of the name
    // it issued them under, and every one it is recorded as signing is
    // judged again (a removal costs what the key signed).
    std::vector<QELKeyObject *> signedByIt;
    bool judgeAll = false;
    // Whether CRLs go, or the key that holds some changes what it is: their
    // marks are settled again, also where no check ran since the rings were
    // read (the marks then came from the rings).
    bool crlsMove = false;
    std::vector<std::uint64_t> namesGoing;
    QELKeyObject *key = qelKeyObjTopKey(object);
    const int type = qelKeyObjType(object);
    crlsMove = type == QELObjectType_CRL;
    for (QELKeyObject *c = key != nullptr ? key->firstChild : nullptr; c != nullptr && !crlsMove; c = c->next)
        crlsMove = qelKeyObjIsLive(c) && qelKeyObjType(c) == QELObjectType_CRL;
    bool certificate = type == QELObjectType_Signature && qelKeyObjSigIsX509(object);
    if (type == QELObjectType_UserID)
        for (QELKeyObject *s = object->firstChild; s != nullptr && !certificate; s = s->next)
            certificate = qelKeyObjIsLiveSignature(s) && qelKeyObjSigIsX509(s);
    judgeAll = certificate;
    // The CRLs held under other keys that count for it, as their
    // signer, count for it no longer once it (or its place under the
    // CA's name) goes: judged again at once.
    crlsMove = crlsMove || ((type == QELObjectType_Key || certificate) && qelKeyObjSignsCRLsHeldElsewhere(key));
    if (type == QELObjectType_Key || certificate) {
        // The certificates that go with it: what was found not valid
        // under their subjects' names may have been judged by the key,
        // as a key of the name, and is judged again once it is not.
        std::vector<QELKeyObject *> going;
        try {
            const auto add = [&](QELKeyObject *s) {
                if (qelKeyObjIsLiveSignature(s) && qelKeyObjSigIsX509(s))
                    going.push_back(s);
            };
            if (type == QELObjectType_Signature)
                add(object);
            for (QELKeyObject *u = type == QELObjectType_Signature ? nullptr : object->firstChild; u != nullptr;
                 u = u->next)
                if (type == QELObjectType_UserID)
                    add(u);
                else if (qelKeyObjIsLive(u) && qelKeyObjType(u) == QELObjectType_UserID)
                    for (QELKeyObject *g = u->firstChild; g != nullptr; g = g->next)
                        add(g);
        } catch (const std::bad_alloc &) {
            return QELError_OutOfMemory;
        }
        if (QELStatus s = qelKeyDBCertificateSubjects(db, going, namesGoing); s != QELError_NoErr)
            return s;
        try {
            for (QELKeyObject *sig = qelKeyObjKeyInfo(key)->firstSig; sig != nullptr;
                 sig = qelKeyObjSigInfo(sig)->nextBySigner)
                if (qelKeyObjSigIsX509(sig) && qelKeyObjSigInfo(sig)->signer == key && sig != object &&
                    (judgeAll ? qelSigHasCheckState(sig) : qelSigIsValid(sig)))
                    signedByIt.push_back(sig);
        } catch (const std::bad_alloc &) {
            return QELError_OutOfMemory;
        }
    }
    QELStatus s = qelKeyDBRemoveObjectLocal(db, object);
    if (s != QELError_NoErr)
        return s;
    qelKeyDBMarkChanged(db, true);
    // They read at once as a fresh database of what is left reads them.
    s = qelKeySigJudgeCertificatesAgain(db, signedByIt, judgeAll);
    if (s == QELError_NoErr && !namesGoing.empty()) {
        std::vector<QELKeyObject *> underNames;
        s = qelKeyDBFoundNotValidUnder(db, namesGoing, underNames);
        if (s == QELError_NoErr)
            s = qelKeySigJudgeCertificatesAgain(db, underNames, true);
    }
    // The marks of CRLs that went (alone or with the key they were held
    // under) go with them now; the removal stands whatever follows. The removal named the key it
    // changed, so trust is brought up to date from there; a failed
    // propagation leaves validities stale until the next one (a commit
    // propagates again), and the caller hears of it.
    if ((db->x509Facts != nullptr || crlsMove) && s == QELError_NoErr)
        s = qelKeySigSettleCRLs(qelKeyDBRootSet(db));
    const QELStatus propagated = qelKeyDBTrustUpToDate(db);
    return s != QELError_NoErr ? s : propagated;
}

QELStatus qelKeySetOwnerTrust(QELKeyObject *key, std::int32_t level)
{
    if (const QELStatus s = checked(key, qelKeyObjIsKey); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    if (level < 1 || level > 6 || qelKeyObjIsAxiomatic(key))
        return QELError_BadParams;
    QELStatus s = qelKeyCheckUsable(key);
    if (s != QELError_NoErr)
        return s;
    if (qelKeyObjKeyDB(key) == nullptr)
        return QELError_NoKeyDB;
    return editThenPropagate(
        key, [&] { return qelKeysService().keySetOwnerTrust(key, level); },
        [&] { return qelKeySetOwnerTrustLocal(key, u32(level)); });
}

QELStatus qelKeySetEnabled(QELKeyObject *key, std::int32_t enable)
{
    if (const QELStatus s = checked(key, qelKeyObjIsKey); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    QELStatus s = qelKeyCheckUsable(key);
    if (s != QELError_NoErr)
        return s;
    if (qelKeyObjKeyDB(key) == nullptr)
        return QELError_BadParams;
    return editThenPropagate(
        key, [&] { return qelKeysService().keySetEnabled(key, enable); },
        [&] { return enable != 0 ? qelKeyEnableLocal(key) : qelKeyDisableLocal(key); });
}

QELStatus qelKeyGetCRLDistributionPoints(QELKeyObject *key, u32 *outCount, u8 **outBuffer,
                                         std::uint64_t **outLengths)
{
    qel::clearOut(outCount);
    qel::clearOut(outBuffer);
    qel::clearOut(outLengths);
    if (const QELStatus s =
            checked(key, qelKeyObjIsKey, outCount != nullptr && outBuffer != nullptr && outLengths != nullptr);
        s != QELError_NoErr)
        return s;
    QEL_ENTER();
    // The walk follows the key's signer chain, which a reader propagating
    // stale trust makes again: the propagation comes first.
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    return qelKeyCollectCRLDistributionPoints(qelContextMemoryMgr(qelKeyObjContext(key)), key, outCount,
                                              outBuffer, outLengths);
}

QELStatus qelKeyGetSubpacket10Key(QELKeyObject *key, u32 index, QELKeyObject **outKey, QELKeyID *outID,
                                  u8 *outClass)
{
    qel::clearOut(outKey);
    qel::clearOut(outID);
    qel::clearOut(outClass);
    if (const QELStatus s = checked(key, qelKeyObjIsKey); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    u8 algorithm = 0;
    QELKeyID id{};
    u8 cls = 0;
    QELStatus s = QELError_NoErr;
    QELKeyObject *found = qelKeyObjNthSubpacket10Key(key, index, &algorithm, &id, &cls, nullptr, &s);
    if (s != QELError_NoErr)
        return s;
    if (outKey != nullptr)
        *outKey = found;
    if (outID != nullptr)
        *outID = id;
    if (outClass != nullptr)
        *outClass = cls;
    return QELError_NoErr;
}

QELStatus qelKeyCountSubpacket10Keys(QELKeyObject *key, u32 *outCount)
{
    qel::clearOut(outCount);
    if (const QELStatus s = checked(key, qelKeyObjIsKey, outCount != nullptr); s != QELError_NoErr)
        return s;
    QEL_ENTER();
    QELStandingRead standing;
    if (const QELStatus s = standing.take(key); s != QELError_NoErr)
        return s;
    u32 count = 0;
    QELStatus s = QELError_NoErr;
    static_cast<void>(qelKeyObjNthSubpacket10Key(key, 0, nullptr, nullptr, nullptr, &count, &s));
    if (s != QELError_NoErr && s != QELError_ItemNotFound)
        return s;
    *outCount = count;
    return QELError_NoErr;
}

QELStatus qelKeyFindIssuerCertificate(QELKeyObject *sig, QELKeyDB *second, QELKeyObject **outSig)
{
    qel::clearOut(outSig);
    if (QELStatus handle = qelKeyObjCheckHandle(sig); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsSignature(sig) || outSig == nullptr || (second != nullptr && !qelKeyDBIsValid(second)))
        return QELError_BadParams;
    QEL_ENTER();
    if (qelKeyObjIsDeleted(sig))
        return QELError_DeadKeyObject;
    u8 isX509 = 0;
    QELStatus s = qelKeyObjBoolPropertyLocal(sig, QELProperty_SigIsX509, &isX509);
    if (s != QELError_NoErr)
        return s;
    if (!isX509)
        return QELError_BadParams;
    QELKeyObject *signer = nullptr;
    s = qelSigFindSigner(sig, second, &signer);
    if (s != QELError_NoErr)
        return s;
    QELContext *context = qelKeyObjContext(sig);
    auto freeBlock = [context](void *p) {
        if (p != nullptr)
            static_cast<void>(qelContextMemFree(context, p)); // our own block
    };
    void *issuer = nullptr;
    std::size_t issuerLength = 0;
    s = qelKeyObjDataPropertyAllocLocal(sig, QELProperty_X509IssuerText, &issuer, &issuerLength);
    if (s != QELError_NoErr)
        return s;
    for (QELKeyObject *u = signer->firstChild; u != nullptr && s == QELError_NoErr; u = u->next) {
        if (!qelKeyObjIsLive(u) || qelKeyObjType(u) != QELObjectType_UserID)
            continue;
        for (QELKeyObject *c = u->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c) || qelKeyObjType(c) != QELObjectType_Signature)
                continue;
            u8 x509 = 0;
            if (qelKeyObjBoolPropertyLocal(c, QELProperty_SigIsX509, &x509) != QELError_NoErr || !x509)
                continue;
            void *subject = nullptr;
            std::size_t subjectLength = 0;
            s = qelKeyObjDataPropertyAllocLocal(c, QELProperty_X509SubjectText, &subject, &subjectLength);
            if (s != QELError_NoErr)
                break;
            const bool same = subjectLength == issuerLength &&
                              std::memcmp(subject, issuer, issuerLength) == 0;
            freeBlock(subject);
            if (same) {
                *outSig = c;
                freeBlock(issuer);
                return QELError_NoErr;
            }
        }
    }
    freeBlock(issuer);
    return s != QELError_NoErr ? s : QELError_ItemNotFound;
}

// ---- option-list front ends ----------------------------------------------------------

namespace {

template <std::size_t N>
QELStatus checkKinds(QELOptionList *options, const std::int32_t (&kinds)[N])
{
    return qelOptionListCheckTypes(options, kinds, u32(N));
}

constexpr std::int32_t kPassKinds[] = {QELOption_Passphrase, QELOption_Passkey, QELOption_CachePassphrase};

QELStatus passphraseToPasskey(QELKeyObject *object, QELOptionList *options, u8 *outPasskey)
{
    void *secret = nullptr;
    std::uint64_t length = 0;
    QELStatus s = qelOptionListGetValues(options, QELOption_Passphrase, true, "%p%l", &secret, &length);
    if (s != QELError_NoErr)
        return s;
    if (isRemote(object))
        return qelKeysService().keyPassphraseToPasskey(object, secret, std::size_t(length), outPasskey);
    return qelKeyPassphraseToPasskeyLocal(object, secret, std::size_t(length), outPasskey);
}

} // namespace

QELStatus qelOptionListReadPassArgs(QELOptionList *options, QELPassArgs &pass)
{
    pass = QELPassArgs{};
    void *secret = nullptr;
    std::uint64_t length = 0;
    QELStatus s = qelOptionListGetValues(options, QELOption_Passphrase, false, "%p%l", &secret, &length);
    if (s == QELError_NoErr && secret == nullptr) {
        length = 0;
        s = qelOptionListGetValues(options, QELOption_Passkey, false, "%p%l", &secret, &length);
        pass.isPasskey = secret != nullptr ? 1 : 0;
    }
    if (s != QELError_NoErr)
        return s;
    std::int32_t cacheTime = 0;
    u8 cacheForAll = 0;
    s = qelOptionListGetValues(options, QELOption_CachePassphrase, false, "%d%b", &cacheTime, &cacheForAll);
    if (s != QELError_NoErr)
        return s;
    pass.passphrase = secret;
    pass.length = secret != nullptr ? std::size_t(length) : 0;
    pass.cacheTime = u32(cacheTime);
    pass.cacheForAll = cacheForAll;
    return QELError_NoErr;
}

QELStatus qelKeyPassphraseToPasskeyWithOptions(QELKeyObject *key, u8 *outPasskey, QELOptionList *options)
{
    if (!qelKeyObjIsKey(key) || outPasskey == nullptr)
        return QELError_BadParams;
    return passphraseToPasskey(key, options, outPasskey);
}

QELStatus qelSubKeyPassphraseToPasskeyWithOptions(QELKeyObject *subKey, u8 *outPasskey, QELOptionList *options)
{
    if (!qelKeyObjIsSubKey(subKey) || outPasskey == nullptr)
        return QELError_BadParams;
    return passphraseToPasskey(subKey, options, outPasskey);
}

QELStatus qelKeySetAxiomaticWithOptions(QELKeyObject *key, bool set, QELOptionList *options)
{
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    QELStatus s = checkKinds(options, kPassKinds);
    QELPassArgs pass;
    if (s == QELError_NoErr)
        s = qelOptionListReadPassArgs(options, pass);
    if (s != QELError_NoErr)
        return s;
    return editThenPropagate(
        key, [&] { return qelKeysService().keySetAxiomatic(key, set, pass.passphrase, pass.length, pass.isPasskey); },
        [&] { return qelKeySetAxiomaticLocal(key, set, true, pass); });
}

namespace {

// The secrets of a passphrase change are the list's first two passphrase or
// passkey items in order: the old one, then the new one (a passkey item
// there makes the new protection a passkey's). The key form needs both.
QELStatus changePassphrase(QELKeyObject *object, QELKeyObject *key, QELOptionList *options, bool keyForm)
{
    QELStatus s = checkKinds(options, kPassKinds);
    if (s != QELError_NoErr)
        return s;
    const void *oldSecret = nullptr, *newSecret = nullptr;
    std::uint64_t oldLength = 0, newLength = 0;
    u8 newIsPasskey = 0;
    const int found = qelOptionListGetPassphrases(options, &oldSecret, &oldLength, nullptr, &newSecret, &newLength,
                                                  &newIsPasskey);
    if (keyForm) {
        if (found < 2)
            return QELError_OptionNotFound;
        u32 passphrases = 0, passkeys = 0;
        static_cast<void>(qelOptionListFindNth(options, QELOption_Passphrase, 0, false, nullptr, &passphrases));
        static_cast<void>(qelOptionListFindNth(options, QELOption_Passkey, 0, false, nullptr, &passkeys));
        if (passphrases + passkeys != 2)
            return QELError_BadParams; // a third secret would be silently dropped
    }
    std::int32_t cacheTime = 0;
    u8 cacheForAll = 0;
    s = qelOptionListGetValues(options, QELOption_CachePassphrase, false, "%d%b", &cacheTime, &cacheForAll);
    if (s != QELError_NoErr)
        return s;
    if (isRemote(object)) {
        s = qelKeysService().keyChangePassphrase(object, options);
        if (s == QELError_NoErr)
            refetchLater(object);
        return s;
    }
    return qel::noThrow([&] { return qelKeyChangePassphraseLocal(qelKeyObjKeyDB(object), object, key, oldSecret,
                                       oldSecret != nullptr ? std::size_t(oldLength) : 0, newSecret,
                                       newSecret != nullptr ? std::size_t(newLength) : 0, newIsPasskey,
                                       u32(cacheTime), cacheForAll); });
}

} // namespace

QELStatus qelKeyChangePassphraseWithOptions(QELKeyObject *key, QELOptionList *options)
{
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    return changePassphrase(key, nullptr, options, true);
}

QELStatus qelSubKeyChangePassphraseWithOptions(QELKeyObject *subKey, QELOptionList *options)
{
    QELKeyObject *key = qelKeyObjIsSubKey(subKey) ? qelKeyObjTopKey(subKey) : nullptr;
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    return changePassphrase(subKey, key, options, false);
}

int qelKeyPassphraseIsValidWithOptions(QELKeyObject *key, QELOptionList *options)
{
    if (!qelKeyObjIsKey(key) || checkKinds(options, kPassKinds) != QELError_NoErr)
        return 0;
    QELPassArgs pass;
    if (qelOptionListReadPassArgs(options, pass) != QELError_NoErr)
        return 0;
    bool valid = false;
    const QELStatus s =
        isRemote(key) ? qelKeysService().keyPassphraseIsValid(key, pass.passphrase, pass.length, pass.isPasskey, &valid)
                      : qelKeyPassphraseIsValidLocal(key, pass, &valid);
    return s == QELError_NoErr && valid ? 1 : 0;
}

// ---- token operations on keys ---------------------------------------------------------

QELStatus qelTokenCopyKeyLocal(QELContext *context, QELKeyDB *db, const QELKeyID *keyID, std::int32_t tokenIndex,
                               const void *secret, std::size_t length)
{
    static_cast<void>(secret);
    static_cast<void>(length);
    if (!qelContextIsValid(context) || !qelKeyDBIsValid(db))
        return QELError_KeyObjectInvalid;
    QELKeyObject *key = nullptr;
    if (keyID == nullptr || qelKeyDBFindKeyByIDLocal(db, keyID, false, false, &key) != QELError_NoErr ||
        key == nullptr)
        return QELError_KeyTooSmall; // the code that names an unknown key here
    const void *token = tokenIndex == -1 ? qelTokenFindByKeyID(keyID->bytes)
                                         : qelTokenGetByIndex(u32(tokenIndex));
    if (token == nullptr)
        return QELError_TokenNotAvailable;
    return QELError_TokenNotAvailable; // no token layer can take a key in this system
}

QELStatus qelKeyCopyToToken(QELKeyObject *object, std::int32_t tokenIndex, const void *secret, std::size_t length)
{
    if (QELStatus handle = qelKeyObjCheckHandle(object); handle != QELError_NoErr)
        return handle;
    if (!qelKeyObjIsKey(object) && !qelKeyObjIsSubKey(object))
        return QELError_BadParams;
    QELContext *context = qelKeyObjContext(object);
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    u8 algorithm = 0;
    QELKeyID id{};
    qelKeyObjGetKeyID(object, &algorithm, &id);
    QEL_ENTER();
    if (qelServiceConnected())
        return qelKeysService().tokenCopyKey(context, object, tokenIndex, secret, length);
    // A database held in this process has no service reference to name it by.
    const QELStatus s = qelTokenCopyKeyLocal(context, nullptr, &id, tokenIndex, secret, length);
    if (isRemote(object))
        qelKeyObjMarkNotLoaded(object, false);
    return s;
}

QELStatus qelTokenKeyCommandLocal(QELKeyObject *key, std::int32_t tokenIndex, bool flag, const void *secret,
                                  std::size_t length, u8 isPasskey, const void *data, std::size_t dataLength)
{
    static_cast<void>(secret);
    static_cast<void>(length);
    static_cast<void>(isPasskey);
    static_cast<void>(data);
    static_cast<void>(dataLength);
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    QELContext *context = qelKeyObjContext(key);
    QELStatus s = qelTokenKeyCommand(context, key, flag ? 1u : 0u);
    if (s != QELError_NoErr || !flag)
        return s;
    s = qelTokenCopyKey(context, key, u32(tokenIndex));
    if (s != QELError_NoErr) {
        const u8 *keyID = qelKeyObjKeyInfo(key)->keyID;
        static_cast<void>(qelTokenDeleteKeyByID(context, keyID, u32(tokenIndex))); // undoing; the copy's failure is reported
    }
    return s;
}

QELStatus qelTokenKeyCommandWithOptions(QELKeySet *set, QELOptionList *options)
{
    static constexpr std::int32_t kKinds[] = {QELOption_Passphrase,    QELOption_Passkey,  QELOption_CachePassphrase,
                                              QELOption_ExportKey,     QELOption_ExportKeySet, QELOption_Kind79,
                                              QELOption_Kind55};
    QELStatus s = checkKinds(options, kKinds);
    if (s != QELError_NoErr)
        return s;
    QELKeyObject *key = qelKeySetIsValid(set) ? qelKeySetFirstKey(set) : nullptr;
    if (key == nullptr)
        return QELError_BadParams;
    u8 present = 0;
    std::int32_t tokenIndex = 0;
    s = qelOptionListGetValues(options, QELOption_Kind79, false, "%b%d", &present, &tokenIndex);
    if (s != QELError_NoErr)
        return s;
    const void *secret = nullptr;
    const void *data = nullptr;
    std::uint64_t secretLength = 0;
    std::uint64_t dataLength = 0;
    u8 secretIsPasskey = 0;
    u8 dataIsPasskey = 0;
    static_cast<void>(qelOptionListGetPassphrases(options, &secret, &secretLength, &secretIsPasskey, &data,
                                                  &dataLength, &dataIsPasskey)); // absent items read as none
    if (dataIsPasskey)
        return QELError_BadParams;
    std::int32_t cacheTime = 0;
    u8 cacheForAll = 0;
    s = qelOptionListGetValues(options, QELOption_CachePassphrase, false, "%d%b", &cacheTime, &cacheForAll);
    u8 flag = 0;
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_Kind55, false, "%b", &flag);
    if (s != QELError_NoErr)
        return s;
    if (isRemote(key)) {
        s = qelKeysService().tokenKeyCommand(key, tokenIndex, flag == 0, secret, std::size_t(secretLength));
        qelKeyObjMarkNotLoaded(key, false);
        return s;
    }
    return qelTokenKeyCommandLocal(key, tokenIndex, flag == 0, secret, std::size_t(secretLength), secretIsPasskey,
                                   data, std::size_t(dataLength));
}

// ---- option-list front ends of the edits that make signatures -----------------------------

namespace {

constexpr std::int32_t kPreferenceKinds[] = {QELOption_Passphrase,      QELOption_Passkey,
                                             QELOption_CachePassphrase, QELOption_RevocationKeys,
                                             QELOption_PreferredCiphers, QELOption_PreferredKeyServer,
                                             QELOption_KeyServerPrefs,  QELOption_KeyFlags};

// Kinds checked, passphrase arguments read.
template <std::size_t N>
QELStatus openOptions(QELOptionList *options, const std::int32_t (&kinds)[N], QELPassArgs &pass)
{
    const QELStatus s = checkKinds(options, kinds);
    return s != QELError_NoErr ? s : qelOptionListReadPassArgs(options, pass);
}

// The preference and revoker edits: a usable key, their option kinds.
QELStatus openUsableKey(QELKeyObject *key, QELOptionList *options, QELPassArgs &pass)
{
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    const QELStatus s = openOptions(options, kPreferenceKinds, pass);
    return s != QELError_NoErr ? s : qelKeyCheckUsable(key);
}

// A back end's or dispatcher's failure ends the call; after success the
// propagation runs, and its failure is the call's: the edit stands, but
// the validities it should have changed are stale until trust is propagated
// again (a commit does).
QELStatus propagateAfter(QELKeyObject *object, QELStatus status)
{
    return status == QELError_NoErr ? propagateOver(object) : status;
}

enum class Then { Done, Propagate };

// The edits that take only passphrase options: the fixed arguments, the
// options read, then the edit by the service for a mirrored object, else
// here (and trust propagated after it when `then` asks).
template <typename Remote, typename Local>
QELStatus passEdit(QELKeyObject *object, bool good, QELOptionList *options, Then then, Remote remote, Local local)
{
    if (!good)
        return QELError_BadParams;
    QELPassArgs pass;
    if (const QELStatus s = openOptions(options, kPassKinds, pass); s != QELError_NoErr)
        return s;
    if (isRemote(object))
        return remote(qelKeysService());
    const QELStatus s = qel::noThrow([&] { return local(pass); });
    return then == Then::Propagate ? propagateAfter(object, s) : s;
}

} // namespace

QELStatus qelSigRevokeWithOptions(QELKeyObject *sig, QELOptionList *options)
{
    return passEdit(
        sig, qelKeyObjIsSignature(sig), options, Then::Propagate,
        [&](const QELKeysServiceSeams &service) { return service.sigRevoke(sig, options); },
        [&](const QELPassArgs &pass) { return qelSigRevokeLocal(qelKeyObjContext(sig), sig, pass); });
}

namespace {

// A key or subkey revocation: the dispatcher and the back end both take
// either kind of object.
QELStatus revokeWithOptions(QELKeyObject *object, QELOptionList *options)
{
    return passEdit(
        object, true, options, Then::Propagate,
        [&](const QELKeysServiceSeams &service) { return service.keyRevoke(object, options); },
        [&](const QELPassArgs &pass) { return qelKeyRevokeLocal(object, pass); });
}

} // namespace

QELStatus qelKeyRevokeWithOptions(QELKeyObject *key, QELOptionList *options)
{
    if (!qelKeyObjIsKey(key))
        return QELError_BadParams;
    return revokeWithOptions(key, options);
}

QELStatus qelSubKeyRevokeWithOptions(QELKeyObject *subKey, QELOptionList *options)
{
    if (!qelKeyObjIsSubKey(subKey))
        return QELError_BadParams;
    return revokeWithOptions(subKey, options);
}

QELStatus qelCertifyOptionsRead(QELOptionList *options, QELCertifyOptions &out)
{
    out = QELCertifyOptions{};
    QELStatus s = qelOptionListGetValues(options, QELOption_CreationTime, false, "%T", &out.creation);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_ValidityDays, false, "%d", &out.days);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_Exportable, false, "%d", &out.exportable);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_TrustSignature, false, "%d%d", &out.depth, &out.level);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_RegularExpression, false, "%p", &out.regex);
    return s;
}

QELStatus qelUserIDCertifyWithOptions(QELKeyObject *userID, QELKeyObject *signer, QELOptionList *options)
{
    if (!qelKeyObjIsUserID(userID) || !qelKeyObjIsKey(signer))
        return QELError_BadParams;
    static constexpr std::int32_t kKinds[] = {QELOption_Passphrase,   QELOption_Passkey,    QELOption_CachePassphrase,
                                              QELOption_ValidityDays, QELOption_CreationTime, QELOption_Exportable,
                                              QELOption_TrustSignature, QELOption_RegularExpression};
    QELPassArgs pass;
    QELStatus s = openOptions(options, kKinds, pass);
    QELCertifyOptions o;
    if (s == QELError_NoErr)
        s = qelCertifyOptionsRead(options, o);
    if (s != QELError_NoErr)
        return s;
    const u32 creation = o.creation;
    const std::int32_t days = o.days, exportable = o.exportable, depth = o.depth, level = o.level;
    void *const regex = o.regex;
    // The depth is an octet in the signature: a larger one must not wrap
    // into an ordinary certification. (The level was checked when the
    // option was made.)
    if (depth < 0 || depth > 255)
        return QELError_BadParams;
    if (regex != nullptr) {
        // Compiled once to test it.
        QELRegex *compiled = nullptr;
        if (qelRegexCompile(qelKeyObjContext(userID), static_cast<const char *>(regex), &compiled) !=
            QELError_NoErr)
            return QELError_BadParams;
        static_cast<void>(qelContextMemFree(qelKeyObjContext(userID), compiled)); // our own block
    }
    if (isRemote(userID))
        return qelKeysService().userIDCertify(userID, signer, options);
    const u32 expiration = days > 0 ? qelDaysToSeconds(u32(days)) : 0;
    return propagateAfter(userID, qel::noThrow([&] { return qelUserIDCertifyLocal(userID, signer, pass, exportable != 0, creation, expiration,
                                                        u8(depth), u8(level), static_cast<const char *>(regex)); }));
}

QELStatus qelUserIDSetPrimaryWithOptions(QELKeyObject *userID, QELOptionList *options)
{
    return passEdit(
        userID, qelKeyObjIsUserID(userID), options, Then::Done,
        [&](const QELKeysServiceSeams &service) { return service.userIDSetPrimary(userID, options); },
        [&](const QELPassArgs &pass) { return qelUserIDSetPrimaryLocal(userID, pass); });
}

QELStatus qelKeyAddUserIDWithOptions(QELKeyObject *key, const char *text, QELOptionList *options)
{
    const bool good = qelKeyObjIsKey(key) && text != nullptr;
    const std::size_t length = good ? std::strlen(text) : 0;
    return passEdit(
        key, good, options, Then::Done,
        [&](const QELKeysServiceSeams &service) { return service.keyAddUserID(key, false, 0, text, length, options); },
        [&](const QELPassArgs &pass) { return qelKeyAddUserIDLocal(key, false, 0, text, length, pass); });
}

QELStatus qelKeyAddUserAttributeWithOptions(QELKeyObject *key, u8 type, const void *bytes, std::size_t length,
                                            QELOptionList *options)
{
    return passEdit(
        key, qelKeyObjIsKey(key) && (bytes != nullptr || length == 0), options, Then::Done,
        [&](const QELKeysServiceSeams &service) { return service.keyAddUserID(key, true, type, bytes, length, options); },
        [&](const QELPassArgs &pass) { return qelKeyAddUserIDLocal(key, true, type, bytes, length, pass); });
}

QELStatus qelPreferenceOptionsRead(QELOptionList *options, QELPreferenceOptions &out)
{
    out = QELPreferenceOptions{};
    QELStatus s =
        qelOptionListGetValues(options, QELOption_PreferredCiphers, false, "%p%l", &out.ciphers, &out.cipherBytes);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_PreferredKeyServer, false, "%p%l", &out.server,
                                   &out.serverLength);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_KeyFlags, false, "%b%d", &out.flagsPresent, &out.flags);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_KeyServerPrefs, false, "%b%d", &out.prefsPresent, &out.prefs);
    return s;
}

QELStatus qelKeySetPreferencesWithOptions(QELKeyObject *key, QELOptionList *options)
{
    QELPassArgs pass;
    QELStatus s = openUsableKey(key, options, pass);
    QELPreferenceOptions o;
    if (s == QELError_NoErr)
        s = qelPreferenceOptionsRead(options, o);
    if (s != QELError_NoErr)
        return s;
    if (o.ciphers == nullptr && o.server == nullptr && !o.flagsPresent && !o.prefsPresent)
        return QELError_NoErr;
    if (isRemote(key))
        return qelKeysService().keySetPreferences(key, options);
    return propagateAfter(key, qel::noThrow([&] {
                              return qelKeySetPreferencesLocal(
                                  key, pass, static_cast<const u32 *>(o.ciphers),
                                  o.ciphers != nullptr ? std::size_t(o.cipherBytes) : 0, o.server,
                                  o.server != nullptr ? std::size_t(o.serverLength) : 0, u32(o.flags),
                                  o.flagsPresent != 0, u32(o.prefs), o.prefsPresent != 0);
                          }));
}

QELStatus qelKeyAddRevokersWithOptions(QELKeyObject *key, QELOptionList *options)
{
    QELPassArgs pass;
    QELStatus s = openUsableKey(key, options, pass);
    if (s != QELError_NoErr)
        return s;
    void *set = nullptr;
    std::int32_t keyClass = 0;
    s = qelOptionListGetValues(options, QELOption_RevocationKeys, true, "%p%d", &set, &keyClass);
    if (s != QELError_NoErr)
        return s;
    if (isRemote(key))
        return qelKeysService().keyAddRevokers(key, options);
    return propagateAfter(key, qel::noThrow([&] { return qelKeyAddRevokersLocal(key, pass, static_cast<QELKeySet *>(set), u8(keyClass)); }));
}
