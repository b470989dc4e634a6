// Key generation: the key pair, the generation back end that writes it into
// a key database, and the option-list front ends.
#include "qelKeyGenInternal.h"

#include "qelAlgorithms.h"
#include "qelContextInternal.h"
#include "qelEventInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeyGenParamsInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyHandlesInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyPropertyInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelPassCachInternal.h"
#include "qelSigSpecInternal.h"
#include "qelRandomContextInternal.h"
#include "qelRandomSourcesInternal.h"
#include "qelSymmetricCipherInternal.h"
#include "qelOptionListInternal.h"
#include "qelPkAlgInternal.h"
#include "qelSettingsInternal.h"
#include "qelTokenInternal.h"

#include <algorithm>
#include <iterator>

namespace {

// RFC 4880 section 5.2.3.21.
constexpr std::uint32_t kFlagCertify = 0x01, kFlagSign = 0x02, kFlagEncrypt = 0x04 | 0x08;

// The generator flag: the option when given, else the settings' default.
std::uint8_t generatorFlag(QELContext *context, QELOptionList *options, QELStatus &status)
{
    std::uint8_t present = 0;
    std::uint32_t flag = 0;
    // Both flag variables start at zero, so an absent option reads as not present and the settings
    // default decides. The status of the option read is still handed back through status when the
    // default is used.
    status = qelOptionListGetValues(options, QELOption_KeyGenFlag, false, "%b%d", &present, &flag);
    if (present)
        return flag != 0;
    // The settings value counts as set when it is nonzero. Its priority and the second
    // out-parameter are not asked for.
    return qelSettingsGetInt(qelContextGetSettings(context), QELSetting_KeyGenDefaultFlag, nullptr,
                             nullptr) != 0;
}

using SecretKey = qel::Owned<QELSecretKeyObject, +[](QELSecretKeyObject *k) { return k->destroy(k); }>;
using Params = qel::Owned<QELKeyGenParams, +[](QELKeyGenParams *p) {
    // The free functions return nothing, so these deleters report QELError_NoErr, where the key
    // deleter reports the status of destroy.
    qelKeyGenParamsFree(p);
    return QELError_NoErr;
}>;
using Settings = qel::Owned<QELSettings, +[](QELSettings *s) {
    qelSettingsFree(s);
    return QELError_NoErr;
}>;

// Stirs only when the context, its descriptor and its stir hook are all present. A context without
// the hook is left as it is, and no error is raised.
void stir(QELRandomContext *random)
{
    if (random != nullptr && random->descriptor != nullptr && random->descriptor->stir != nullptr)
        random->descriptor->stir(random->state);
}

// The cipher that protects the new secret key: the first of the caller's
// own preferences that this build has, else 0 (the protection's default,
// AES-128). A subkey has no list of its own: what its master asks
// correspondents to encrypt with says nothing about protecting it.
std::uint32_t protectionCipher(const QELKeyGenRequest &r)
{
    // The list holds 32-bit ids, so its byte count is divided by 4: 10 bytes give 2 ids, and the 2
    // bytes left over are ignored. The primary and null tests sit in the loop condition, so for a
    // subkey or an absent list no id is ever read.
    for (std::size_t i = 0; r.primaryKey && r.preferredCiphers != nullptr && i < r.preferredCiphersBytes / 4; ++i)
        if (qelCipherDescriptorFind(static_cast<std::int32_t>(r.preferredCiphers[i])) != nullptr)
            return r.preferredCiphers[i];
    return 0;
}

// Key flags from what the algorithm can do: a primary key certifies, and
// either kind signs and encrypts when its algorithm can.
std::uint32_t derivedKeyFlags(const QELPkAlgEntry *entry, bool primary)
{
    // Example: an algorithm whose usage has both Sign and Encrypt gives 0x0F for a primary key
    // (certify 0x01, sign 0x02, encrypt 0x0C) and 0x0E for a subkey.
    const std::uint32_t usage = qelPkAlgGetUsage(entry);
    return (primary ? kFlagCertify : 0u) | ((usage & QELPkUsage_Sign) ? kFlagSign : 0u) |
           ((usage & QELPkUsage_Encrypt) ? kFlagEncrypt : 0u);
}

// One byte per 32-bit id.
QELStatus setIdBytes(QELKeyGenParams *params, const std::uint32_t *ids, std::size_t bytes,
                     QELStatus (*setter)(QELKeyGenParams *, const std::uint8_t *, std::uint64_t))
{
    // A null list counts as empty, and an empty list leaves the setter uncalled. Each id keeps
    // only its low byte: ids {9, 2} in 8 bytes become the bytes 0x09 0x02.
    const std::size_t n = ids != nullptr ? bytes / 4 : 0;
    if (n == 0)
        return QELError_NoErr;
    // The buffer comes from the context's memory manager and is wiped when it goes. A failed
    // allocation is reported as out of memory before the setter sees anything.
    qel::WipedBuffer<std::uint8_t> low(qelContextMemoryMgr(params->context), n, false);
    if (!low)
        return QELError_OutOfMemory;
    for (std::size_t i = 0; i < n; ++i)
        low[i] = static_cast<std::uint8_t>(ids[i]);
    return setter(params, low.get(), n);
}

// Creation, validity, version and algorithm are plain fields set before any setter runs. The
// setters then run in a fixed order, and the chain stops at the first one that fails, returning
// its status.
QELStatus fillParams(const QELKeyGenRequest &r, bool oldFormat, QELKeyGenParams *params)
{
    QELSettings *settings = qelContextGetSettings(r.context);
    // Without a given creation time, the block keeps whatever creation time qelKeyGenParamsNew put
    // there.
    if (r.creationGiven) {
        const std::int64_t offset =
            std::int64_t{qelSettingsGetInt(settings, QELSetting_TimeOffsetHours, nullptr, nullptr)} * 3600;
        // The hour offset from the settings is applied in 64 bits, and the result is clamped into
        // the 32-bit time range. For example, creation 1000 with an offset of -1 hour gives 1000 -
        // 3600 = -2600, which is stored as 0.
        const std::int64_t t = std::clamp<std::int64_t>(std::int64_t{r.creation} + offset, 0, UINT32_MAX);
        params->creation = static_cast<QELTime>(t);
    }
    params->validityDays = r.validityDays;
    // A key judged old format becomes version 3; every other key is version 4.
    params->version = oldFormat ? 3 : 4;
    params->algorithm = r.algorithm;
    // The key server is set before any other setter, so its status starts the chain.
    QELStatus status = qelKeyGenParamsSetKeyServer(params, r.keyServer, r.keyServerLength);
    // A version 4 key always states what it is for: without flags GnuPG
    // takes a key for whatever it guesses.
    if (status == QELError_NoErr && (r.keyFlagsPresent || !oldFormat))
        status = qelKeyGenParamsSetKeyFlags(params, r.keyFlagsPresent ? r.keyFlags
                                                                      : derivedKeyFlags(qelPkAlgFind(r.algorithm),
                                                                                        r.primaryKey));
    // Key server preferences are written only when the caller gave them; there is no derived
    // default.
    if (status == QELError_NoErr && r.keyServerPrefsPresent)
        status = qelKeyGenParamsSetKeyServerPrefs(params, r.keyServerPrefs);
    // Symmetric and compression preferences are written for the primary key only; a subkey's
    // request lists are ignored here.
    if (status == QELError_NoErr && r.primaryKey)
        status = setIdBytes(params, r.preferredCiphers, r.preferredCiphersBytes, qelKeyGenParamsSetPrefSymmetric);
    if (status == QELError_NoErr && r.primaryKey)
        status = setIdBytes(params, r.preferredCompression, r.preferredCompressionBytes,
                            qelKeyGenParamsSetPrefCompression);
    return status;
}

} // namespace

// Unlike protectionCipher, this walks one-byte ids. A null list, a count of 0, or a list with no
// id this build knows all give 0.
std::uint32_t qelFirstKnownCipher(const std::uint8_t *ids, std::size_t count)
{
    for (std::size_t i = 0; ids != nullptr && i < count; ++i)
        if (qelCipherDescriptorFind(ids[i]) != nullptr)
            return ids[i];
    return 0;
}

bool qelKeyGenWantsOldFormat(QELContext *context, std::uint8_t algorithm, bool keyFlagsPresent)
{
    // Only an RSA key without explicit key flags can be old format, and only when the settings ask
    // for legacy forms. Giving key flags always leads to version 4.
    return algorithm == QELPublicKeyAlgorithm_RSA && !keyFlagsPresent &&
           qelKeyWantsLegacyForms(qelContextGetSettings(context));
}

bool qelKeyWantsLegacyForms(const QELSettings *settings)
{
    // The priority is read back with the value, so a packet version left at its default never
    // counts. Version 3 set above default priority gives true; the same 3 at default priority
    // gives false, as does 0 or 4 at any priority.
    std::int32_t priority = QELSettingPriority_Default;
    const std::int32_t version = qelSettingsGetInt(settings, QELSetting_PacketVersion, &priority, nullptr);
    return priority > QELSettingPriority_Default && version != 0 && version <= 3;
}

QELStatus qelKeyProtect(QELContext *context, QELSecretKeyObject *key, QELRandomContext *random,
                        std::uint32_t cipher, const void *oldPassphrase, std::size_t oldLength,
                        const void *newPassphrase, std::size_t newLength, std::uint8_t newIsPasskey,
                        bool version3Key)
{
    if (!qelContextIsValid(context) || key == nullptr)
        return QELError_BadParams;
    // The unsalted MD5 form is cheap to search: a version 3 RSA key knows no
    // other, and a version 4 one gets it only when the caller asks for it.
    const bool legacyRSA = key->algorithm == QELPublicKeyAlgorithm_RSA &&
                           (version3Key || qelKeyWantsLegacyForms(qelContextGetSettings(context)));
    // A passkey always takes type 5, even for a legacy RSA key. Otherwise legacy RSA takes type 0
    // and every other key takes type 3.
    const std::uint32_t s2kType = newIsPasskey ? 5 : (legacyRSA ? 0 : 3);
    QELSettings *copyRaw = nullptr;
    // The cipher override goes into a private copy of the settings at job priority, so the
    // context's own settings never change. Settings frees the copy on every return, including a
    // failed set.
    if (qelSettingsCopy(qelContextGetSettings(context), &copyRaw) != QELError_NoErr)
        return QELError_OutOfMemory;
    Settings copy(copyRaw);
    if (cipher != 0) {
        const QELStatus set = qelSettingsSetInt(copy.get(), QELSetting_CipherAlgorithm,
                                                static_cast<std::int32_t>(cipher), QELSettingPriority_Job);
        if (set != QELError_NoErr)
            return set;
    }
    // The old passphrase comes from the caller. Key generation passes none, so a fresh key gets
    // its first protection here.
    return key->changeProtection(key, copy.get(), random, oldPassphrase, oldLength, 0, newPassphrase, newLength,
                                 s2kType);
}

QELStatus qelKeyGenMakeKeyPair(const QELKeyGenRequest &r, QELSecretKeyObject **outKey, QELKeyGenParams **outParams)
{
    // Both outputs are cleared first, so on any failure the caller sees null pointers and owns
    // nothing.
    qel::clearOut(outKey);
    qel::clearOut(outParams);
    // A passphrase length without a pointer is refused. A null pointer with length 0 means an
    // unprotected key.
    if (!qelContextIsValid(r.context) || outKey == nullptr || outParams == nullptr ||
        (r.passphrase == nullptr && r.passphraseLength != 0))
        return QELError_BadParams;
    const QELPkAlgEntry *entry = qelPkAlgFind(r.algorithm);
    // A primary key must be able to sign and a subkey must be able to encrypt. So an
    // encryption-only algorithm is refused as a primary key, and a signature-only one is refused
    // as a subkey.
    const std::uint32_t role = r.primaryKey ? QELPkUsage_Sign : QELPkUsage_Encrypt;
    if (entry == nullptr || (qelPkAlgGetUsage(entry) & role) == 0)
        return QELError_BadParams;
    // The format is decided once and passed to the entropy estimate, the generator, the protection
    // and the parameters, so all four agree on it.
    const bool oldFormat = qelKeyGenWantsOldFormat(r.context, r.algorithm, r.keyFlagsPresent);

    // System entropy goes into the pool once, credited to nothing.
    if (QELRandomContext *pool = qelContextGetPoolRandomContext(r.context))
        static_cast<void>(qelRandomGatherSystemEntropy(pool, 0)); // a source that fails adds nothing
    // The available count is multiplied by 8 before it is compared with the estimate. For example,
    // needing 1024 with 100 available gives 800 < 1024 and QELError_OutOfEntropy. A negative count
    // also fails.
    if (r.entropyCheck) {
        const std::uint32_t needed =
            qelPkAlgKeyGenEntropyNeeded(entry, r.bits, r.fastGeneration, oldFormat ? 1 : 0, nullptr);
        const std::int64_t available = qelContextReserveRandomBytes(r.context, 0);
        if (available < 0 || std::uint64_t(available) * 8 < needed)
            return QELError_OutOfEntropy;
    }

    // Without the context's random context no key is generated, and the call reports a lack of
    // entropy.
    QELRandomContext *random = qelContextGetRandomContext(r.context);
    if (random == nullptr)
        return QELError_OutOfEntropy;
    QELStatus status = QELError_NoErr;
    // The generator also receives the passphrase and the primary role. From here SecretKey owns
    // the key, so every later early return destroys it.
    SecretKey key(qelPkAlgGenerateKey(r.context, entry, r.bits, r.subgroupBits, r.fastGeneration,
                                      oldFormat ? 1 : 0, random, r.progress, r.progressData, nullptr,
                                      r.passphrase, r.passphraseLength, r.primaryKey ? 1 : 0, &status));
    // A null key with no status from the generator is reported as out of memory.
    if (key == nullptr)
        return status != QELError_NoErr ? status : QELError_OutOfMemory;
    // The random context is stirred after the key is drawn, and again once the parameters are
    // ready, just before both are handed out.
    stir(random);
    // Protection runs only for a nonempty passphrase; otherwise the key stays unprotected.
    // oldFormat is passed as version3Key, so an old-format RSA key gets the legacy protection
    // form.
    if (r.passphrase != nullptr && r.passphraseLength != 0) {
        status = qelKeyProtect(r.context, key.get(), random, protectionCipher(r), nullptr, 0, r.passphrase,
                               r.passphraseLength, r.isPasskey, oldFormat);
        if (status != QELError_NoErr)
            return status;
    }
    // Parameters are built from the context's settings only after the key exists and is protected.
    // A failure in fillParams frees both the key and the parameters through their owners.
    Params params(qelKeyGenParamsNew(qelContextGetSettings(r.context)));
    if (params == nullptr)
        return QELError_OutOfMemory;
    status = fillParams(r, oldFormat, params.get());
    if (status != QELError_NoErr)
        return status;
    stir(random);
    *outKey = key.release();
    *outParams = params.release();
    return QELError_NoErr;
}

// Returns the entropy estimate for the options, or 0 when the check is turned off. It returns -1
// when the context is invalid, an option cannot be read, the algorithm is unknown or beyond an
// octet, a token is found, or the estimate exceeds INT32_MAX.
std::int32_t qelKeyGenEntropyNeededWithOptions(QELContext *context, QELOptionList *options)
{
    static constexpr std::int32_t kAccepted[] = {QELOption_KeyGenParams, QELOption_KeyGenFlag,
                                                 QELOption_KeyFlags, QELOption_NoEntropyCheck,
                                                 QELOption_TokenNumber};
    if (!qelContextIsValid(context))
        return -1;
    if (qelOptionListCheckTypes(options, kAccepted, static_cast<std::uint32_t>(std::size(kAccepted))) != QELError_NoErr)
        return QELError_BadParams;
    // The check is decided before anything else is read, so with it off even a missing
    // KeyGenParams option gives 0.
    std::uint32_t noCheck = 0;
    if (qelOptionListGetValues(options, QELOption_NoEntropyCheck, false, "%d", &noCheck) != QELError_NoErr)
        return -1;
    if (noCheck != 0)
        return 0;

    std::uint32_t algorithm = 0, bits = 0, third = 0;
    std::uint8_t keyFlagsPresent = 0, tokenPresent = 0;
    std::uint32_t keyFlags = 0, tokenNumber = 0;
    QELStatus flagStatus = QELError_NoErr;
    // The generation parameters are mandatory. For key flags only their presence matters to the
    // estimate, and the token number is used only for the token lookup below.
    if (qelOptionListGetValues(options, QELOption_KeyGenParams, true, "%d%d%d", &algorithm, &bits, &third) !=
            QELError_NoErr ||
        qelOptionListGetValues(options, QELOption_KeyFlags, false, "%b%d", &keyFlagsPresent, &keyFlags) !=
            QELError_NoErr ||
        qelOptionListGetValues(options, QELOption_TokenNumber, false, "%b%d", &tokenPresent, &tokenNumber) !=
            QELError_NoErr)
        return -1;
    const std::uint8_t fast = generatorFlag(context, options, flagStatus);
    // An algorithm id above 0xFF cannot name a packet algorithm, so it fails here instead of being
    // truncated.
    if (flagStatus != QELError_NoErr || algorithm > 0xFF)
        return -1;
    const QELPkAlgEntry *entry = qelPkAlgFind(static_cast<std::uint8_t>(algorithm));
    if (entry == nullptr)
        return -1;
    // No token is ever found, so the estimate is always the software one.
    if (tokenPresent && qelTokenGetByIndex(tokenNumber) != nullptr)
        return -1;
    // Uses the same old-format rule as qelKeyGenMakeKeyPair, so the estimate matches the figure
    // that generation checks.
    const std::uint8_t oldFormat = qelKeyGenWantsOldFormat(context, std::uint8_t(algorithm), keyFlagsPresent != 0);
    const std::uint32_t needed = qelPkAlgKeyGenEntropyNeeded(entry, bits, fast, oldFormat, nullptr);
    // The estimate is unsigned. One that does not fit the signed result becomes -1, the error
    // value.
    return needed > INT32_MAX ? -1 : static_cast<std::int32_t>(needed);
}

// ---- progress ------------------------------------------------------------------------

std::int32_t qelKeyGenProgress(void *progressContext, std::int32_t value)
{
    // Forwards a generator progress value to the caller's event handler. Without a context or
    // handler it returns 0 and sends nothing.
    const auto *p = static_cast<const QELKeyGenProgressContext *>(progressContext);
    if (p == nullptr || p->handler == nullptr)
        return 0;
    QELOptionList *reply = nullptr;
    // The handler's status is returned to the generator unchanged.
    std::int32_t status = qelEventSendKeyGen(p->context, &reply, p->handler, p->userValue, value);
    qelOptionListFreeAndClear(&reply); // generation takes no answer
    return status;
}

// ---- generation ----------------------------------------------------------------------

namespace {

using ContextBlock = qel::Owned<std::uint8_t, +[](std::uint8_t *p) { return qelMemFree(p); }>;

// A locked master key opens only with its passphrase: none, or one it
// refuses, is QELError_BadPassphrase; any other failure of the key object is
// its own.
QELStatus openMaster(QELKeyObject *master, const QELPassArgs &pass)
{
    // The secret operations object is owned for this call only and destroyed when the call
    // returns. If none is obtained, the key object's own error is returned.
    SecretKey ops(qelKeyObjSecretOps(master, QELKeyRole_Sign));
    if (ops == nullptr)
        return qelKeyObjSecretOpsError(master);
    return qelSecretOpsOpen(ops.get(), pass.passphrase, pass.length, pass.isPasskey);
}

// A service-client database: the new key goes to the service, which writes
// it and hands back the installed object.
QELStatus addThroughService(QELContext *context, const QELKeyGenJob &job, QELSecretKeyObject *key,
                            const QELKeyGenParams *params, QELKeyObject **outObject)
{
    std::uint8_t *flatRaw = nullptr;
    std::uint64_t flatLength = 0;
    // The parameter block is flattened into one allocation. ContextBlock frees it on every path,
    // including when flattening fails.
    QELStatus s = qelKeyGenParamsFlatten(params, &flatRaw, &flatLength);
    ContextBlock flat(flatRaw);
    if (s != QELError_NoErr)
        return s;
    // The secret material is exported into a buffer of exactly secretDataLength bytes. This local
    // copy is wiped when the buffer goes out of scope.
    qel::WipedBuffer<std::uint8_t> secret(qelContextMemoryMgr(context), key->secretDataLength(key));
    if (!secret)
        return QELError_OutOfMemory;
    key->exportSecretData(key, secret.get());
    // Without a master, the service adds a primary key with the user ID, additional keys, revokers
    // and the caller's passphrase arguments.
    if (job.master == nullptr)
        return qelKeysService().keyDBAddGeneratedKey(job.db, secret.get(), secret.size(), flat.get(),
                                                     std::size_t(flatLength), job.userID, job.userIDLength,
                                                     job.additional, job.additionalClass, job.revokers,
                                                     job.revokerClass, job.pass, outObject);
    // The master's passphrase only unlocks it: it is not cached.
    const QELPassArgs masterPass{job.masterPass.passphrase, job.masterPass.length, job.masterPass.isPasskey};
    return qelKeysService().keyDBAddGeneratedSubKey(job.master, secret.get(), secret.size(), flat.get(),
                                                    std::size_t(flatLength), masterPass, outObject);
}

} // namespace

// Generates a key or subkey in software and adds it to its database, either directly or through
// the service. The output is set only on success.
QELStatus qelKeyGenerateLocal(const QELKeyGenJob &job, QELKeyObject **outObject)
{
    qel::clearOut(outObject);
    // The presence of a master decides the rest. With one, the subkey goes into the master's
    // database and the master must be a key object. Without one, the job's database is used, and a
    // user ID length needs a user ID.
    const bool primary = job.master == nullptr;
    QELKeyDB *db = primary ? job.db : qelKeyObjKeyDB(job.master);
    if (outObject == nullptr || !qelKeyDBIsValid(db) || (!primary && !qelKeyObjIsKey(job.master)) ||
        (primary && job.userID == nullptr && job.userIDLength != 0))
        return QELError_BadParams;
    // No token is ever found here: the software generator makes every key,
    // whatever token number was given.

    QELKeyGenRequest r = job.request;
    // The request is a copy, so the job stays unchanged. The context always comes from the
    // database, overriding any context in the request.
    r.context = db->context;
    r.primaryKey = primary;
    r.passphrase = job.pass.passphrase;
    // A null passphrase forces length 0, so a stray length cannot ask for protection or caching.
    r.passphraseLength = job.pass.passphrase != nullptr ? job.pass.length : 0;
    r.isPasskey = job.pass.isPasskey;
    // The progress context lives on this stack frame. It is used only while qelKeyGenMakeKeyPair
    // runs, and that call returns before this function does.
    QELKeyGenProgressContext progress{db->context, job.handler, job.userValue};
    r.progress = qelKeyGenProgress;
    r.progressData = &progress;

    QELSecretKeyObject *keyRaw = nullptr;
    QELKeyGenParams *paramsRaw = nullptr;
    QELStatus s = qelKeyGenMakeKeyPair(r, &keyRaw, &paramsRaw);
    // The owners take whatever was returned, so outputs left null by a failure are harmless.
    SecretKey key(keyRaw);
    Params params(paramsRaw);
    if (s != QELError_NoErr)
        return s;
    // For a service-client database, the local add and the master unlock below are skipped; both
    // are left to the service.
    if (qelKeyDBIsRemote(db))
        return addThroughService(r.context, job, key.get(), params.get(), outObject);

    QELKeyObject *made = nullptr;
    if (primary) {
        made = qelKeyDBAddGeneratedKey(db, key.get(), params.get(), job.userID, job.userIDLength, job.additional,
                                       job.additionalClass, job.revokers, job.revokerClass, job.pass, &s);
    } else {
        // The master is opened with its passphrase before the subkey is added. A locked master
        // without the right passphrase fails here, and no subkey is written.
        s = openMaster(job.master, job.masterPass);
        if (s == QELError_NoErr)
            made = qelKeyDBAddGeneratedSubKey(job.master, key.get(), params.get(), job.masterPass, &s);
    }
    // A null object with no status is reported as out of memory.
    if (made == nullptr)
        return s != QELError_NoErr ? s : QELError_OutOfMemory;
    // The passphrase is cached only after the key is in the database, and only when both a cache
    // time and a passphrase were given. A caching failure does not undo the add, and the call
    // still succeeds.
    if (job.pass.cacheTime != 0 && r.passphraseLength != 0)
        static_cast<void>(qelPassCacheAddForKey(key.get(), r.passphrase, r.passphraseLength, r.isPasskey,
                                                job.pass.cacheTime, job.pass.cacheForAll)); // the key stands uncached
    *outObject = made;
    return QELError_NoErr;
}

// ---- option-list front ends ------------------------------------------------------------

namespace {

// The options both front ends read beyond their mandatory ones.
QELStatus readCommonOptions(QELContext *context, QELOptionList *options, QELKeyGenJob &job)
{
    // The option reads run in a chain that stops at the first failure. The request's fields are
    // written only after every read has succeeded, though job.pass and job.userValue are filled
    // during the reads.
    QELKeyGenRequest &r = job.request;
    std::int32_t algorithm = 0, third = 0, days = 0, noCheck = 0, keyFlags = 0, tokenNumber = 0;
    std::uint32_t bits = 0, creation = 0;
    std::uint8_t keyFlagsPresent = 0, tokenPresent = 0;
    void *handler = nullptr;
    QELStatus s = qelOptionListGetValues(options, QELOption_KeyGenParams, true, "%d%d%d", &algorithm, &bits, &third);
    if (s == QELError_NoErr)
        s = qelOptionListReadPassArgs(options, job.pass);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_ValidityDays, false, "%d", &days);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_CreationTime, false, "%T", &creation);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_EventHandler, false, "%p%p", &handler, &job.userValue);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_KeyFlags, false, "%b%d", &keyFlagsPresent, &keyFlags);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_NoEntropyCheck, false, "%d", &noCheck);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_TokenNumber, false, "%b%d", &tokenPresent, &tokenNumber);
    if (s != QELError_NoErr)
        return s;
    // The generator flag is read after the other options and reports through its own status. The
    // option decides it when given, otherwise the settings default does.
    r.fastGeneration = generatorFlag(context, options, s);
    if (s != QELError_NoErr)
        return s;
    // An id that does not fit the octet of a key packet names no algorithm.
    r.algorithm = algorithm >= 0 && algorithm <= 0xFF ? std::uint8_t(algorithm) : 0;
    r.bits = bits;
    r.subgroupBits = std::uint32_t(third);
    // Validity days are clamped into 16 bits: -5 gives 0 and 70000 gives 65535.
    r.validityDays = std::uint16_t(std::clamp(days, 0, 0xFFFF));
    // A creation time of 0 counts as not given, so fillParams keeps the parameter block's own
    // creation time.
    r.creationGiven = creation != 0;
    r.creation = creation;
    r.keyFlagsPresent = keyFlagsPresent != 0;
    r.keyFlags = std::uint32_t(keyFlags);
    // The entropy check stays on unless the option holds a nonzero value.
    r.entropyCheck = noCheck == 0;
    job.handler = reinterpret_cast<QELEventHandler>(handler);
    job.tokenPresent = tokenPresent != 0;
    job.tokenNumber = std::uint32_t(tokenNumber);
    return QELError_NoErr;
}

// A service-client database with a token number hands the whole generation
// to the service; otherwise it runs here.
QELStatus generate(QELKeyDB *db, const QELKeyGenJob &job, QELOptionList *, QELKeyObject **outObject)
{
    // Only a service-client database combined with a token number goes wholly to the service.
    // Every other job, including a local database given a token number, runs here.
    if (qelKeyDBIsRemote(db) && job.tokenPresent)
        return qelKeysService().keyGenerate(job, outObject);
    return qelKeyGenerateLocal(job, outObject);
}

} // namespace

// Generates a primary key from an option list. The target database, user ID and generation
// parameters are mandatory; the rest are optional.
QELStatus qelKeyGenerateWithOptions(QELKeyObject **outKey, QELOptionList *options)
{
    static constexpr std::int32_t kAccepted[] = {
        QELOption_TargetKeyDB,     QELOption_KeyGenParams,   QELOption_UserID,
        QELOption_Passphrase,      QELOption_Passkey,        QELOption_CachePassphrase,
        QELOption_ValidityDays,    QELOption_CreationTime,   QELOption_EventHandler,
        QELOption_PreferredCiphers, QELOption_PreferredCompression, QELOption_PreferredKeyServer,
        QELOption_KeyServerPrefs,  QELOption_KeyFlags,       QELOption_Subpacket10Keys,
        QELOption_RevocationKeys,  QELOption_KeyGenFlag,     QELOption_NoEntropyCheck,
        QELOption_TokenNumber};
    // The output is cleared before the type check, so once the pointer itself is valid it is null
    // on every failure.
    qel::clearOut(outKey);
    if (qelOptionListCheckTypes(options, kAccepted, static_cast<std::uint32_t>(std::size(kAccepted))) !=
            QELError_NoErr ||
        outKey == nullptr)
        return QELError_BadParams;
    QELKeyGenJob job{};
    void *db = nullptr, *userID = nullptr, *ciphers = nullptr, *compression = nullptr, *server = nullptr;
    void *additional = nullptr, *revokers = nullptr;
    std::uint64_t userIDLength = 0, cipherBytes = 0, compressionBytes = 0, serverLength = 0;
    std::int32_t additionalClass = 0, revokerClass = 0, serverPrefs = 0;
    std::uint8_t serverPrefsPresent = 0;
    QELStatus s = qelOptionListGetValues(options, QELOption_TargetKeyDB, true, "%p", &db);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_UserID, true, "%p%l", &userID, &userIDLength);
    // The database is validated before readCommonOptions, because that step dereferences it to
    // reach its context.
    if (s == QELError_NoErr && !qelKeyDBIsValid(db))
        s = QELError_BadParams;
    if (s == QELError_NoErr)
        s = readCommonOptions(static_cast<QELKeyDB *>(db)->context, options, job);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_PreferredCiphers, false, "%p%l", &ciphers, &cipherBytes);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_PreferredCompression, false, "%p%l", &compression,
                                   &compressionBytes);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_PreferredKeyServer, false, "%p%l", &server, &serverLength);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_KeyServerPrefs, false, "%b%d", &serverPrefsPresent,
                                   &serverPrefs);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_Subpacket10Keys, false, "%p%d", &additional,
                                   &additionalClass);
    if (s == QELError_NoErr)
        s = qelOptionListGetValues(options, QELOption_RevocationKeys, false, "%p%d", &revokers, &revokerClass);
    if (s != QELError_NoErr)
        return s;
    job.db = static_cast<QELKeyDB *>(db);
    job.userID = userID;
    // Each length counts only with its pointer, so a length given without data drops to 0. The
    // same holds below for ciphers, compression and the key server.
    job.userIDLength = userID != nullptr ? std::size_t(userIDLength) : 0;
    QELKeyGenRequest &r = job.request;
    r.preferredCiphers = static_cast<const std::uint32_t *>(ciphers);
    r.preferredCiphersBytes = ciphers != nullptr ? std::size_t(cipherBytes) : 0;
    r.preferredCompression = static_cast<const std::uint32_t *>(compression);
    r.preferredCompressionBytes = compression != nullptr ? std::size_t(compressionBytes) : 0;
    r.keyServer = static_cast<const std::uint8_t *>(server);
    r.keyServerLength = server != nullptr ? std::size_t(serverLength) : 0;
    r.keyServerPrefsPresent = serverPrefsPresent != 0;
    r.keyServerPrefs = std::uint32_t(serverPrefs);
    job.additional = static_cast<QELKeySet *>(additional);
    // Only the low byte of each class is kept.
    job.additionalClass = std::uint8_t(additionalClass);
    job.revokers = static_cast<QELKeySet *>(revokers);
    job.revokerClass = std::uint8_t(revokerClass);
    return generate(job.db, job, options, outKey);
}

// Generates a subkey for an existing key from an option list. The master key and the generation
// parameters are mandatory.
QELStatus qelSubKeyGenerateWithOptions(QELKeyObject **outSubKey, QELOptionList *options)
{
    static constexpr std::int32_t kAccepted[] = {
        QELOption_MasterKey,    QELOption_KeyGenParams, QELOption_Passphrase,   QELOption_Passkey,
        QELOption_CachePassphrase, QELOption_ValidityDays, QELOption_CreationTime, QELOption_EventHandler,
        QELOption_KeyFlags,     QELOption_KeyGenFlag,   QELOption_NoEntropyCheck, QELOption_TokenNumber};
    qel::clearOut(outSubKey);
    if (qelOptionListCheckTypes(options, kAccepted, static_cast<std::uint32_t>(std::size(kAccepted))) !=
            QELError_NoErr ||
        outSubKey == nullptr)
        return QELError_BadParams;
    QELKeyGenJob job{};
    void *master = nullptr;
    QELStatus s = qelOptionListGetValues(options, QELOption_MasterKey, true, "%p", &master);
    job.master = static_cast<QELKeyObject *>(master);
    // The option holds no reference: its key may have gone with its database.
    if (s == QELError_NoErr)
        s = qelKeyObjCheckHandle(job.master);
    // The kind test, the context read and the usability check all run after the handle check, so a
    // stale master fails before it is dereferenced.
    if (s == QELError_NoErr && !qelKeyObjIsKey(job.master))
        s = QELError_BadParams;
    if (s == QELError_NoErr)
        s = readCommonOptions(qelKeyObjContext(job.master), options, job);
    // The master must also be usable. Any failure up to here returns before generation starts.
    if (s == QELError_NoErr)
        s = qelKeyCheckUsable(job.master);
    if (s != QELError_NoErr)
        return s;
    // A subkey is protected with its master's passphrase: the one given
    // serves both.
    job.masterPass = job.pass;
    return generate(qelKeyObjKeyDB(job.master), job, options, outSubKey);
}
