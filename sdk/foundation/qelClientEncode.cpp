// Option constructors: checks, the API entry guard, and one-item option lists
// for every option kind an application can make; the value handlers of the
// kinds that own records or hold references to SDK objects.
#include "qelClientEncodeInternal.h"

#include "qelContextInternal.h"
#include "qelFIPSInternal.h"
#include "qelFileSpecInternal.h"
#include "qelLayerSeamsInternal.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <cstring>

namespace {

// The name reported to qelAPIGate by every option constructor in this file.
constexpr const char *kGate = "qelClientEncode";

using u64 = std::uint64_t;

// Failures are reported as sentinel lists rather than null. qelOptionListIsReal distinguishes
// these from built lists.
QELOptionList *badParams() { return qelOptionSentinel(QELOptionSentinel_BadParams); }
QELOptionList *noMemory() { return qelOptionSentinel(QELOptionSentinel_NoMemory); }
QELOptionList *refused() { return qelOptionSentinel(QELOptionSentinel_Refused); }

bool guardRefuses() { return qelAPIGate(kGate, __LINE__) != QELError_NoErr; }

// Pointers travel through an option's 64-bit value slot. asPointer turns them back in the
// handlers.
u64 fromPointer(const void *p) { return static_cast<u64>(reinterpret_cast<std::uintptr_t>(p)); }
void *asPointer(u64 v) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(v)); }

// Flags and integers: the low 32 bits of the value, size 4.
QELOptionList *integerOption(QELContext *context, std::int32_t kind, std::int32_t value)
{
    if (!qelContextIsValid(context))
        return badParams();
    if (guardRefuses())
        return refused();
    // The value is narrowed to uint32 before widening, so -1 is stored as 0xFFFFFFFF rather than
    // sign-extended.
    u64 v = static_cast<std::uint32_t>(value);
    return qelOptionNewValue(context, kind, &v, 4, nullptr);
}

QELOptionList *flagOption(QELContext *context, std::int32_t kind, std::int32_t flag)
{
    // Only the low byte counts. For example, 0x1FF is stored as 0xFF, and 0x100 as 0 (off).
    return integerOption(context, kind, flag & 0xFF);
}

// Declared ahead of its definition because recordOption needs it and it must follow the seam
// accessors.
void retainKeySet(QELKeySet *set);

// Records live in the context's memory; the handler frees or copies them.
// A record naming a key set holds a reference to it (`held`) from the
// moment the handler owns the record: an option that cannot be made lets
// its record go through the handler, which releases the set.
QELOptionList *recordOption(QELContext *context, std::int32_t kind, const void *record,
                            std::size_t size, QELKeySet *held = nullptr)
{
    // Every caller has already checked the context. This function only handles the gate, the copy
    // and the reference.
    if (guardRefuses())
        return refused();
    // The record is copied into context memory, so the caller's stack record may disappear. If the
    // copy fails, nothing has been retained yet, so there is nothing to release.
    void *copy = qelContextMemAllocCopy(context, size, 0, record);
    if (copy == nullptr)
        return noMemory();
    // The retain happens only after the copy exists and before the option is made. This way, a
    // handler that frees the record on failure always finds a reference to drop.
    if (held != nullptr)
        retainKeySet(held);
    u64 v = fromPointer(copy);
    // The record's size becomes the option size, and qelOptionRecordHandler uses it to duplicate
    // the record.
    return qelOptionNewValue(context, kind, &v, size, qelOptionRecordHandler);
}

// Records in their fixed layouts: 32-bit integers, pointers at 8-byte places.
struct OutputRecord {
    // Holds the caller's buffer or the void ** that receives one, depending on the option kind.
    void *first;
    u64 size;
    void *third;
};
static_assert(sizeof(OutputRecord) == 24);
struct MimeRecord {
    std::int32_t flag;
    // Padding that places both pointers at 8-byte offsets, giving the fixed 24-byte layout.
    std::uint32_t pad;
    u64 *headerLength;
    char *boundary;
};
static_assert(sizeof(MimeRecord) == 24);
struct EventRecord {
    QELOptionEventProc callback;
    void *userValue;
};
static_assert(sizeof(EventRecord) == 16);
struct KeyGenRecord {
    std::int32_t algorithm;
    std::uint32_t bits;
    std::int32_t third;
};
static_assert(sizeof(KeyGenRecord) == 12);
struct KeySetRecord {
    // Kept at offset 0 because the record handler reads it back through a KeySetRecord cast.
    QELKeySet *set;
    std::int32_t keyClass;
    std::uint32_t pad;
};
static_assert(sizeof(KeySetRecord) == 16);
struct PairRecord {
    std::int32_t first;
    std::int32_t second;
};
static_assert(sizeof(PairRecord) == 8);

// The only kinds whose records hold a KeySetRecord. The record handler takes or drops a set
// reference only for these two kinds.
bool holdsKeySet(std::int32_t kind) { return kind == QELOption_Subpacket10Keys || kind == QELOption_RevocationKeys; }

// Key objects, sets and databases belong to the key layer; before it is in
// (no SDK start-up yet) none is valid.
template <typename Check, typename T> bool keyLayerAccepts(Check QELKeysSeams::*check, const T *p)
{
    // A pointer-to-member selects the seam. A null seam means the key layer is not installed, so
    // every check rejects.
    const Check is = qelKeysSeams().*check;
    return is != nullptr && is(p);
}
bool isKeyObject(const QELKeyObject *o) { return keyLayerAccepts(&QELKeysSeams::isKeyObject, o); }
bool isKey(const QELKeyObject *o) { return keyLayerAccepts(&QELKeysSeams::isKey, o); }
bool isKeySet(const void *set) { return keyLayerAccepts(&QELKeysSeams::isKeySet, set); }
bool isKeyDB(const void *db) { return keyLayerAccepts(&QELKeysSeams::isKeyDB, db); }
// Only called on what the checks above accepted, so the key layer is in.
void retainKeySet(QELKeySet *set) { qelKeysSeams().retainKeySet(set); }
void releaseKeySet(QELKeySet *set) { qelKeysSeams().releaseKeySet(set); }

QELOptionList *keySetRecord(QELContext *context, std::int32_t kind, QELKeySet *set,
                            std::int32_t keyClass)
{
    // Passing the set as held makes recordOption take the reference that the record handler later
    // drops.
    if (!qelContextIsValid(context) || !isKeySet(set))
        return badParams();
    KeySetRecord r{set, keyClass, 0};
    return recordOption(context, kind, &r, sizeof r, set);
}

QELOptionList *callerMemory(QELContext *context, std::int32_t kind, const void *p, u64 size,
                            bool required)
{
    // When not required, a null pointer is accepted and stored as 0.
    if (!qelContextIsValid(context) || (required && p == nullptr))
        return badParams();
    if (guardRefuses())
        return refused();
    u64 v = fromPointer(p);
    // Only the address and the caller's size are stored, with no handler. The caller's bytes are
    // not copied and are not freed by the option.
    return qelOptionNewValue(context, kind, &v, size, nullptr);
}

// Performs no context check; every caller does that first.
QELOptionList *copiedBytes(QELContext *context, std::int32_t kind, const void *bytes, u64 length)
{
    if (guardRefuses())
        return refused();
    return qelOptionNewBytes(context, kind, bytes, length);
}

QELOptionList *stringOption(QELContext *context, std::int32_t kind, const char *text)
{
    if (!qelContextIsValid(context) || text == nullptr)
        return badParams();
    // The length includes the terminator, so "abc" is stored as 4 bytes.
    return copiedBytes(context, kind, text, std::strlen(text) + 1);
}

QELOptionList *algorithmArray(QELContext *context, std::int32_t kind, const std::uint32_t *ids,
                              std::uint32_t count)
{
    if (!qelContextIsValid(context) || ids == nullptr || count == 0)
        return badParams();
    // Multiplied in 64 bits: a count of 0x40000000 gives 2^32 bytes, where 32-bit arithmetic would
    // wrap to 0.
    return copiedBytes(context, kind, ids, u64(count) * 4);
}

QELOptionList *secret(QELContext *context, std::int32_t kind, const void *bytes, u64 length)
{
    if (!qelContextIsValid(context) || bytes == nullptr)
        return badParams();
    if (guardRefuses())
        return refused();
    // A length of 0 passes here. Only the passphrase constructors add a FIPS-mode length check.
    return qelOptionNewSecureBytes(context, kind, bytes, length);
}

QELOptionList *fileOption(QELContext *context, std::int32_t kind, const QELFileSpec *spec)
{
    if (!qelContextIsValid(context) || !qelFileSpecIsValid(spec))
        return badParams();
    if (guardRefuses())
        return refused();
    return qelOptionNewFileSpec(context, kind, spec);
}

QELOptionList *objectOption(QELContext *context, std::int32_t kind, void *object)
{
    if (guardRefuses())
        return refused();
    u64 v = fromPointer(object);
    // Stores the object pointer itself, with size 8. qelOptionObjectHandler takes references only
    // for set and database kinds, so key objects are not retained.
    return qelOptionNewValue(context, kind, &v, 8, qelOptionObjectHandler);
}

QELOptionList *keyObjectOption(QELContext *context, std::int32_t kind, QELKeyObject *key,
                               bool mustBeKey)
{
    // mustBeKey chooses the stricter isKey check. Otherwise any key object passes.
    if (!qelContextIsValid(context) || !(mustBeKey ? isKey(key) : isKeyObject(key)))
        return badParams();
    return objectOption(context, kind, key);
}

// An option that holds a reference to its set or database. The reference
// is taken before the option is made: an option that cannot be made lets
// its value go through its handler, which releases the reference, so that
// one taken only once the option stood was released without having been
// taken when memory ran out, freeing the caller's set or database.
QELOptionList *heldObjectOption(QELContext *context, std::int32_t kind, void *object, void (*retain)(void *))
{
    if (guardRefuses())
        return refused();
    retain(object);
    u64 v = fromPointer(object);
    return qelOptionNewValue(context, kind, &v, 8, qelOptionObjectHandler);
}

QELOptionList *setObjectOption(QELContext *context, std::int32_t kind, QELKeySet *set)
{
    if (!qelContextIsValid(context) || !isKeySet(set))
        return badParams();
    // A captureless lambda, which converts to the plain function pointer that heldObjectOption
    // expects.
    return heldObjectOption(context, kind, set, [](void *o) { retainKeySet(static_cast<QELKeySet *>(o)); });
}

QELOptionList *dbObjectOption(QELContext *context, std::int32_t kind, QELKeyDB *db)
{
    if (!qelContextIsValid(context) || !isKeyDB(db))
        return badParams();
    return heldObjectOption(context, kind, db,
                            [](void *o) { qelKeysSeams().retainKeyDB(static_cast<QELKeyDB *>(o)); });
}

// Options carrying a nested list built from the caller's argument sequence.
QELOptionList *nestedOption(QELContext *context, std::int32_t kind, QELKeyObject *key, bool withKey,
                            QELOptionList *first, std::va_list args)
{
    if (guardRefuses())
        return refused(); // the lists stay with the caller
    // Rejection frees first and every list in args, since the caller hands them over on this path.
    if (!qelContextIsValid(context) || (withKey && !isKey(key))) {
        static_cast<void>(qelOptionListFreeV(first, args)); // consumed as promised
        return badParams();
    }
    // Gathers first and the remaining variadic lists into one list, which becomes the child of the
    // new option.
    QELOptionList *nested = qelOptionListBuildV(context, false, first, args);
    // A sentinel from the build is passed straight back to the caller.
    if (!qelOptionListIsReal(nested))
        return nested;
    // With a key, the option carries the key pointer and the object handler. Without one, it
    // carries no value, size 0 and no handler.
    u64 v = withKey ? fromPointer(key) : 0;
    return qelOptionNewSingle(context, kind, QELOptionFlag_Constructed, withKey ? &v : nullptr,
                              withKey ? 8 : 0, nested, withKey ? qelOptionObjectHandler : nullptr);
}

} // namespace

// ---- value handlers ---------------------------------------------------------------------

QELStatus qelOptionRecordHandler(QELContext *context, std::int32_t event, std::int32_t kind,
                                 u64 value, u64 size, u64 *outValue, u64 *outSize)
{
    void *record = asPointer(value);
    if (event == QELOptionEvent_Free) {
        // The set pointer is read from the record before the record is freed.
        if (holdsKeySet(kind) && record != nullptr)
            releaseKeySet(static_cast<KeySetRecord *>(record)->set);
        if (record != nullptr)
            static_cast<void>(qelContextMemFree(context, record)); // the record we made
        return QELError_NoErr;
    }
    if (event != QELOptionEvent_Copy)
        return QELError_UnknownRequest;
    // A copy duplicates the record bytes and then takes its own set reference. Each copy releases
    // one reference on free, so the counts balance. If allocation fails, nothing is retained.
    void *copy = qelContextMemAllocCopy(context, std::size_t(size), 0, record);
    if (copy == nullptr)
        return QELError_OutOfMemory;
    if (holdsKeySet(kind))
        retainKeySet(static_cast<KeySetRecord *>(copy)->set);
    *outValue = fromPointer(copy);
    *outSize = size;
    return QELError_NoErr;
}

QELStatus qelOptionObjectHandler(QELContext *, std::int32_t event, std::int32_t kind, u64 value,
                                 u64 size, u64 *outValue, u64 *outSize)
{
    // The value is the object pointer itself. A copy shares it and takes one more reference for
    // set and database kinds.
    void *object = asPointer(value);
    bool set = kind == QELOption_EncryptToKeySet || kind == QELOption_ExportKeySet;
    bool db = kind == QELOption_KeyDB || kind == QELOption_TargetKeyDB;
    if (event == QELOptionEvent_Free) {
        // The reference is dropped only when the seam still recognizes the object. Other kinds,
        // such as key objects, pass through untouched.
        if (set && isKeySet(object))
            releaseKeySet(static_cast<QELKeySet *>(object));
        if (db && isKeyDB(object))
            qelKeysSeams().releaseKeyDB(static_cast<QELKeyDB *>(object));
        return QELError_NoErr;
    }
    if (event != QELOptionEvent_Copy)
        return QELError_UnknownRequest;
    if (set && isKeySet(object))
        retainKeySet(static_cast<QELKeySet *>(object));
    if (db && isKeyDB(object))
        qelKeysSeams().retainKeyDB(static_cast<QELKeyDB *>(object));
    *outValue = value;
    *outSize = size;
    return QELError_NoErr;
}

// ---- flags ---------------------------------------------------------------------------------

#define QEL_FLAG_OPTION(name, kind)                                                          \
    QELOptionList *name(QELContext *context, std::int32_t flag) { return flagOption(context, kind, flag); }
// Each expansion defines one exported constructor that forwards to flagOption with its kind.
QEL_FLAG_OPTION(qelOptionAppendOutput, QELOption_AppendOutput)
QEL_FLAG_OPTION(qelOptionDiscardOutput, QELOption_DiscardOutput)
QEL_FLAG_OPTION(qelOptionOmitLiteralPacket, QELOption_OmitLiteralPacket)
QEL_FLAG_OPTION(qelOptionKind26, QELOption_Kind26)
QEL_FLAG_OPTION(qelOptionSendKeysFound, QELOption_SendKeysFound)
QEL_FLAG_OPTION(qelOptionAskEntropy, QELOption_AskEntropy)
QEL_FLAG_OPTION(qelOptionArmorOutput, QELOption_ArmorOutput)
QEL_FLAG_OPTION(qelOptionTextMode, QELOption_TextMode)
QEL_FLAG_OPTION(qelOptionClearSign, QELOption_ClearSign)
QEL_FLAG_OPTION(qelOptionForYourEyesOnly, QELOption_ForYourEyesOnly)
QEL_FLAG_OPTION(qelOptionKind41, QELOption_Kind41)
QEL_FLAG_OPTION(qelOptionKind42, QELOption_Kind42)
QEL_FLAG_OPTION(qelOptionNoEntropyCheck, QELOption_NoEntropyCheck)
QEL_FLAG_OPTION(qelOptionKeyGenFlag, QELOption_KeyGenFlag)
QEL_FLAG_OPTION(qelOptionExportPrivateKeys, QELOption_ExportPrivateKeys)
QEL_FLAG_OPTION(qelOptionKind55, QELOption_Kind55)
QEL_FLAG_OPTION(qelOptionExportable, QELOption_Exportable)
QEL_FLAG_OPTION(qelOptionCompress, QELOption_Compress)
QEL_FLAG_OPTION(qelOptionOmitMimeVersion, QELOption_OmitMimeVersion)
QEL_FLAG_OPTION(qelOptionKind62, QELOption_Kind62)
QEL_FLAG_OPTION(qelOptionKind63, QELOption_Kind63)
#undef QEL_FLAG_OPTION

// ---- integers -------------------------------------------------------------------------------

#define QEL_INT_OPTION(name, kind)                                                           \
    QELOptionList *name(QELContext *context, std::int32_t value) { return integerOption(context, kind, value); }
QEL_INT_OPTION(qelOptionCipherAlgorithm, QELOption_CipherAlgorithm)
QEL_INT_OPTION(qelOptionMinKeySize, QELOption_MinKeySize)
QEL_INT_OPTION(qelOptionWarnKeySize, QELOption_WarnKeySize)
QEL_INT_OPTION(qelOptionSendProgress, QELOption_SendProgress)
QEL_INT_OPTION(qelOptionValidityDays, QELOption_ValidityDays)
QEL_INT_OPTION(qelOptionInt66, QELOption_ExportFormat)
QEL_INT_OPTION(qelOptionOutputFormat, QELOption_OutputFormat)
QEL_INT_OPTION(qelOptionInputFormat, QELOption_InputFormat)
QEL_INT_OPTION(qelOptionKeyServerPrefs, QELOption_KeyServerPrefs)
QEL_INT_OPTION(qelOptionKeyFlags, QELOption_KeyFlags)
QEL_INT_OPTION(qelOptionTokenNumber, QELOption_TokenNumber)
QEL_INT_OPTION(qelOptionKind79, QELOption_Kind79)
#undef QEL_INT_OPTION

QELOptionList *qelOptionCreationTime(QELContext *context, std::uint32_t time)
{
    // The time is cast to int32 and back to uint32 in integerOption, so all 32 bits survive. For
    // example, 0x80000000 is stored unchanged.
    return integerOption(context, QELOption_CreationTime, std::int32_t(time));
}

QELOptionList *qelOptionLineEndFlags(QELContext *context, std::int32_t flags)
{
    // Rejects values with both low bits set, such as 3 or 7. Values 0, 1 and 2 pass, and higher
    // bits are not checked.
    if ((flags & 3) == 3)
        return badParams();
    return integerOption(context, QELOption_LineEndFlags, flags);
}

QELOptionList *qelOptionHashAlgorithm(QELContext *context, std::int32_t algorithm)
{
    // MD5, SHA-1, RIPEMD-160, SHA-256, SHA-384, SHA-512 and SHA-224 by their
    // RFC 4880 ids.
    static constexpr std::int32_t kIds[] = {1, 2, 3, 8, 9, 10, 11};
    // A linear search through seven ids. For example, 4 is rejected.
    if (std::find(std::begin(kIds), std::end(kIds), algorithm) == std::end(kIds))
        return badParams();
    return integerOption(context, QELOption_HashAlgorithm, algorithm);
}

QELOptionList *qelOptionOutputLineEnd(QELContext *context, std::int32_t lineEnd)
{
    // Only 1, 2 or 3 are accepted.
    if (lineEnd < 1 || lineEnd > 3)
        return badParams();
    return integerOption(context, QELOption_OutputLineEnd, lineEnd);
}

// ---- records ---------------------------------------------------------------------------------

QELOptionList *qelOptionOutputBuffer(QELContext *context, void *buffer, u64 size, u64 *outUsed)
{
    // outUsed is cleared before validation, so a caller's counter reads 0 even when the option is
    // refused.
    if (outUsed != nullptr)
        *outUsed = 0;
    if (!qelContextIsValid(context) || outUsed == nullptr || buffer == nullptr || size == 0)
        return badParams();
    // The third field carries outUsed through the record.
    OutputRecord r{buffer, size, outUsed};
    return recordOption(context, QELOption_OutputBuffer, &r, sizeof r);
}

QELOptionList *qelOptionOutputRecord(QELContext *context, void **outBuffer, u64 maximum,
                                     u64 *outSize, std::int32_t kind)
{
    // Both outputs are cleared before validation, so a failed call leaves no stale buffer pointer
    // behind.
    if (outBuffer != nullptr)
        *outBuffer = nullptr;
    if (outSize != nullptr)
        *outSize = 0;
    if (!qelContextIsValid(context) || outBuffer == nullptr || outSize == nullptr || maximum == 0)
        return badParams();
    // The first field holds the caller's void ** that will receive the allocated buffer, and
    // maximum caps its size.
    OutputRecord r{outBuffer, maximum, outSize};
    return recordOption(context, kind, &r, sizeof r);
}

QELOptionList *qelOptionOutputAllocatedBuffer(QELContext *context, void **outBuffer, u64 maximum,
                                              u64 *outSize)
{
    return qelOptionOutputRecord(context, outBuffer, maximum, outSize, QELOption_OutputAllocatedBuffer);
}

QELOptionList *qelOptionKind80(QELContext *context, void **outBuffer, u64 maximum, u64 *outSize)
{
    return qelOptionOutputRecord(context, outBuffer, maximum, outSize, QELOption_Kind80);
}

QELOptionList *qelOptionMimeEncoding(QELContext *context, std::int32_t flag, u64 *outHeaderLength,
                                     char *outBoundary)
{
    // With flag 0, the record carries null pointers and the output arguments are neither touched
    // nor required.
    MimeRecord r{flag, 0, nullptr, nullptr};
    // A nonzero flag clears both outputs and then requires both, storing them in the record.
    if (flag != 0) {
        if (outHeaderLength != nullptr)
            *outHeaderLength = 0;
        if (outBoundary != nullptr)
            outBoundary[0] = 0;
        if (outHeaderLength == nullptr || outBoundary == nullptr)
            return badParams();
        r.headerLength = outHeaderLength;
        r.boundary = outBoundary;
    }
    if (!qelContextIsValid(context))
        return badParams();
    return recordOption(context, QELOption_MimeEncoding, &r, sizeof r);
}

QELOptionList *qelOptionEventHandler(QELContext *context, QELOptionEventProc callback,
                                     void *userValue)
{
    if (!qelContextIsValid(context) || callback == nullptr)
        return badParams();
    EventRecord r{callback, userValue};
    return recordOption(context, QELOption_EventHandler, &r, sizeof r);
}

QELOptionList *qelOptionKeyGenParams(QELContext *context, std::int32_t algorithm, std::uint32_t bits,
                                     std::int32_t third)
{
    // The bit count must exceed the minimum. For algorithm 18 or 19, 163 passes and 162 fails; for
    // any other algorithm, 512 passes and 511 fails.
    std::uint32_t minimum = (algorithm == 18 || algorithm == 19) ? 162 : 511;
    if (!qelContextIsValid(context) || bits <= minimum)
        return badParams();
    KeyGenRecord r{algorithm, bits, third};
    return recordOption(context, QELOption_KeyGenParams, &r, sizeof r);
}

QELOptionList *qelOptionSubpacket10Keys(QELContext *context, QELKeySet *set, std::int32_t keyClass)
{
    return keySetRecord(context, QELOption_Subpacket10Keys, set, keyClass);
}

QELOptionList *qelOptionRevocationKeys(QELContext *context, QELKeySet *set)
{
    // The key class is fixed at 128 for this kind. Subpacket10Keys takes it from the caller.
    return keySetRecord(context, QELOption_RevocationKeys, set, 128);
}

QELOptionList *qelOptionTrustSignature(QELContext *context, std::int32_t depth, std::int32_t level)
{
    // Only the level is range-checked (1 to 7); the depth is stored as given.
    if (!qelContextIsValid(context) || level < 1 || level > 7)
        return badParams();
    PairRecord r{depth, level};
    return recordOption(context, QELOption_TrustSignature, &r, sizeof r);
}

QELOptionList *qelOptionCachePassphrase(QELContext *context, std::int32_t seconds, std::int32_t flag)
{
    if (!qelContextIsValid(context))
        return badParams();
    // Only the low byte of the flag is kept, as in flagOption.
    PairRecord r{seconds, flag & 0xFF};
    return recordOption(context, QELOption_CachePassphrase, &r, sizeof r);
}

// ---- caller memory, copies and secrets ----------------------------------------------------------

QELOptionList *qelOptionInputBuffer(QELContext *context, const void *buffer, u64 size)
{
    return callerMemory(context, QELOption_InputBuffer, buffer, size, true);
}

QELOptionList *qelOptionKind69(QELContext *context, const void *records, std::uint32_t count)
{
    // Each record counts as 32 bytes, multiplied in 64 bits. A null pointer is accepted.
    return callerMemory(context, QELOption_Kind69, records, u64(count) * 32, false);
}

QELOptionList *qelOptionKind81(QELContext *context, const void *buffer, u64 size)
{
    return callerMemory(context, QELOption_Kind81, buffer, size, false);
}

QELOptionList *qelOptionUserID(QELContext *context, const void *bytes, std::uint32_t length)
{
    // The length must be 1 to 255 bytes. The bytes are copied as given, with no terminator added.
    if (!qelContextIsValid(context) || bytes == nullptr || length < 1 || length > 255)
        return badParams();
    return copiedBytes(context, QELOption_UserID, bytes, length);
}

QELOptionList *qelOptionPreferredCiphers(QELContext *context, const std::uint32_t *ids, std::uint32_t count)
{
    return algorithmArray(context, QELOption_PreferredCiphers, ids, count);
}

QELOptionList *qelOptionPreferredCompression(QELContext *context, const std::uint32_t *ids,
                                             std::uint32_t count)
{
    return algorithmArray(context, QELOption_PreferredCompression, ids, count);
}

// Each string option copies its text with the terminator included.
QELOptionList *qelOptionCommentString(QELContext *c, const char *t) { return stringOption(c, QELOption_CommentString, t); }
QELOptionList *qelOptionVersionString(QELContext *c, const char *t) { return stringOption(c, QELOption_VersionString, t); }
QELOptionList *qelOptionRegularExpression(QELContext *c, const char *t) { return stringOption(c, QELOption_RegularExpression, t); }
QELOptionList *qelOptionLiteralName(QELContext *c, const char *t) { return stringOption(c, QELOption_LiteralName, t); }
QELOptionList *qelOptionPreferredKeyServer(QELContext *c, const char *t) { return stringOption(c, QELOption_PreferredKeyServer, t); }

QELOptionList *qelOptionPassphraseBuffer(QELContext *context, const void *bytes, u64 length)
{
    if (!qelContextIsValid(context) || bytes == nullptr)
        return badParams();
    // The gate is checked before the FIPS rule. An empty buffer is refused only in FIPS mode.
    if (guardRefuses())
        return refused();
    if (qelFIPSModeEnabled() && length == 0)
        return badParams();
    return qelOptionNewSecureBytes(context, QELOption_Passphrase, bytes, length);
}

QELOptionList *qelOptionPassphrase(QELContext *context, const char *passphrase)
{
    // Here the FIPS check comes before the gate, because the empty-string test needs only the
    // first character.
    if (!qelContextIsValid(context) || passphrase == nullptr ||
        (qelFIPSModeEnabled() && passphrase[0] == 0))
        return badParams();
    // The stored length excludes the terminator, unlike stringOption.
    return secret(context, QELOption_Passphrase, passphrase, std::strlen(passphrase));
}

QELOptionList *qelOptionPasskeyBuffer(QELContext *context, const void *bytes, u64 length)
{
    return secret(context, QELOption_Passkey, bytes, length);
}

QELOptionList *qelOptionSessionKey(QELContext *context, const void *bytes, u64 length)
{
    return secret(context, QELOption_SessionKey, bytes, length);
}

// ---- files and objects -------------------------------------------------------------------------

QELOptionList *qelOptionInputFile(QELContext *c, const QELFileSpec *s) { return fileOption(c, QELOption_InputFile, s); }
// Both file kinds share fileOption, which validates the spec and lets qelOptionNewFileSpec store
// it.
QELOptionList *qelOptionOutputFile(QELContext *c, const QELFileSpec *s) { return fileOption(c, QELOption_OutputFile, s); }
// Any key object is accepted for EncryptToKey and ExportKey. MasterKey requires isKey.
QELOptionList *qelOptionEncryptToKey(QELContext *c, QELKeyObject *k) { return keyObjectOption(c, QELOption_EncryptToKey, k, false); }
QELOptionList *qelOptionKeyObject71(QELContext *c, QELKeyObject *k) { return keyObjectOption(c, QELOption_ExportKey, k, false); }
QELOptionList *qelOptionMasterKey(QELContext *c, QELKeyObject *k) { return keyObjectOption(c, QELOption_MasterKey, k, true); }
// Set and database options take a reference through heldObjectOption, which qelOptionObjectHandler
// drops on free.
QELOptionList *qelOptionEncryptToKeySet(QELContext *c, QELKeySet *s) { return setObjectOption(c, QELOption_EncryptToKeySet, s); }
QELOptionList *qelOptionExportKeySet(QELContext *c, QELKeySet *s) { return setObjectOption(c, QELOption_ExportKeySet, s); }
QELOptionList *qelOptionKeyDB(QELContext *c, QELKeyDB *d) { return dbObjectOption(c, QELOption_KeyDB, d); }
QELOptionList *qelOptionTargetKeyDB(QELContext *c, QELKeyDB *d) { return dbObjectOption(c, QELOption_TargetKeyDB, d); }

// ---- nested lists ------------------------------------------------------------------------------

QELOptionList *qelOptionSignWithKey(QELContext *context, QELKeyObject *key, QELOptionList *first, ...)
{
    std::va_list args;
    // The variadic lists start after first. nestedOption consumes args, and va_end closes them
    // once it returns.
    va_start(args, first);
    QELOptionList *list = nestedOption(context, QELOption_SignWithKey, key, true, first, args);
    va_end(args);
    return list;
}

QELOptionList *qelOptionConventionalEncrypt(QELContext *context, QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELOptionList *list = nestedOption(context, QELOption_ConventionalEncrypt, nullptr, false, first, args);
    va_end(args);
    return list;
}

QELOptionList *qelOptionDetachedSignature(QELContext *context, QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELOptionList *list = nestedOption(context, QELOption_DetachedSignature, nullptr, false, first, args);
    va_end(args);
    return list;
}
