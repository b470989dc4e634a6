// Key-generation parameters and their flat form.
#include "qelKeyGenParamsInternal.h"

#include "qelContextInternal.h"
#include "qelHelpers.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelSettingsInternal.h"

#include <bit>
#include <cstring>

namespace {

// Pairs a pointer to one of the record's byte-string fields with a pointer to its length field, so
// the copy, free, flatten and unflatten loops handle all three strings alike through kStrings.
struct StringField {
    std::uint8_t *QELKeyGenParams::*bytes;
    std::uint64_t QELKeyGenParams::*length;
};

// The three strings in the order of the flat form.
constexpr StringField kStrings[] = {
    {&QELKeyGenParams::keyServer, &QELKeyGenParams::keyServerLength},
    {&QELKeyGenParams::prefSymmetric, &QELKeyGenParams::prefSymmetricLength},
    {&QELKeyGenParams::prefCompression, &QELKeyGenParams::prefCompressionLength},
};

// Releases the block through the record's own context only when one is held, then clears pointer
// and length, so calling it again or storing afterwards finds an empty field.
void freeString(QELKeyGenParams *params, const StringField &field)
{
    if (params->*field.bytes != nullptr)
        static_cast<void>(qelContextMemFree(params->context, params->*field.bytes)); // our block
    params->*field.bytes = nullptr;
    params->*field.length = 0;
}

// Replaces a string with a copy of the bytes; on failure the field is empty.
QELStatus storeString(QELKeyGenParams *params, const StringField &field,
                      const std::uint8_t *bytes, std::uint64_t length)
{
    // The old string goes first, so a failed store leaves the field empty rather than holding the
    // previous bytes; a length that cannot be a size_t is reported as out of memory because it can
    // never be allocated.
    freeString(params, field);
    if (length > SIZE_MAX)
        return QELError_OutOfMemory;
    void *copy = qelContextMemAllocCopy(params->context, static_cast<std::size_t>(length), 0, bytes);
    if (copy == nullptr)
        return QELError_OutOfMemory;
    params->*field.bytes = static_cast<std::uint8_t *>(copy);
    params->*field.length = length;
    return QELError_NoErr;
}

// Null bytes or a zero length succeed without touching the field, so an existing string stays in
// place; this path cannot clear a string.
QELStatus setString(QELKeyGenParams *params, const StringField &field, const std::uint8_t *bytes,
                    std::uint64_t length)
{
    if (params == nullptr)
        return QELError_BadParams;
    if (bytes == nullptr || length == 0)
        return QELError_NoErr;
    return storeString(params, field, bytes, length);
}

// The block is zero-filled, so every number, presence flag and string pointer starts at 0; callers
// set the context field themselves before anything frees the record.
QELKeyGenParams *newRecord(QELContext *context)
{
    return static_cast<QELKeyGenParams *>(
        qelContextMemAlloc(context, sizeof(QELKeyGenParams), QELMemFlag_Clear));
}

// The flat form's words are in host byte order.
void putWord(std::uint8_t *out, std::uint32_t value) { std::memcpy(out, &value, 4); }

// Reads a word in the host's order to mirror putWord, so a flat form reads back correctly only on
// a machine of the same byte order.
bool takeWord(qel::ByteCursor &cursor, std::uint32_t &out)
{
    if constexpr (std::endian::native == std::endian::little)
        return cursor.le32(out);
    else
        return cursor.be32(out);
}

} // namespace

// Null when the settings give no context or allocation fails; the new record has version 3,
// creation set to now plus the settings' time-offset hours, and everything else zero and absent.
QELKeyGenParams *qelKeyGenParamsNew(QELSettings *settings)
{
    QELContext *context = qelSettingsGetContext(settings);
    if (context == nullptr)
        return nullptr;
    QELKeyGenParams *params = newRecord(context);
    if (params == nullptr)
        return nullptr;
    params->context = context;
    params->version = 3;
    params->creation =
        qelTimeDateNowPlusHours(qelSettingsGetInt(settings, QELSetting_TimeOffsetHours, nullptr, nullptr));
    return params;
}

// Null in, or a failed allocation, gives null; the record is assigned whole and then its string
// pointers are cleared, so the copy never points at or frees the source's blocks.
QELKeyGenParams *qelKeyGenParamsCopy(const QELKeyGenParams *params)
{
    if (params == nullptr)
        return nullptr;
    QELKeyGenParams *copy = newRecord(params->context);
    if (copy == nullptr)
        return nullptr;
    *copy = *params;
    for (const StringField &field : kStrings) {
        copy->*field.bytes = nullptr;
        copy->*field.length = 0;
    }
    // Only non-empty strings are copied; when one copy fails, qelKeyGenParamsFree finds the
    // strings not yet copied still null and frees just the ones already made.
    for (const StringField &field : kStrings) {
        if (params->*field.length == 0)
            continue;
        if (storeString(copy, field, params->*field.bytes, params->*field.length) != QELError_NoErr) {
            qelKeyGenParamsFree(copy);
            return nullptr;
        }
    }
    return copy;
}

// A null record is ignored; the three strings are released before the record itself, all through
// the record's context.
void qelKeyGenParamsFree(QELKeyGenParams *params)
{
    if (params == nullptr)
        return;
    for (const StringField &field : kStrings)
        freeString(params, field);
    static_cast<void>(qelContextMemFree(params->context, params)); // our block
}

// Each getter answers 0 for a null record, which is indistinguishable from a zero field.
std::int32_t qelKeyGenParamsVersion(const QELKeyGenParams *params) { return params ? params->version : 0; }
QELTime qelKeyGenParamsCreation(const QELKeyGenParams *params) { return params ? params->creation : 0; }
std::uint16_t qelKeyGenParamsValidityDays(const QELKeyGenParams *params)
{
    return params ? params->validityDays : 0;
}
std::uint8_t qelKeyGenParamsAlgorithm(const QELKeyGenParams *params) { return params ? params->algorithm : 0; }

// outPresent may be null; a null record reports absent and flags 0.
std::uint32_t qelKeyGenParamsKeyFlags(const QELKeyGenParams *params, std::uint8_t *outPresent)
{
    if (outPresent != nullptr)
        *outPresent = params ? params->keyFlagsPresent : 0;
    return params ? params->keyFlags : 0;
}

std::uint32_t qelKeyGenParamsKeyServerPrefs(const QELKeyGenParams *params, std::uint8_t *outPresent)
{
    if (outPresent != nullptr)
        *outPresent = params ? params->keyServerPrefsPresent : 0;
    return params ? params->keyServerPrefs : 0;
}

namespace {
// Hands back the record's own block, not a copy, valid until that field is replaced or the record
// is freed; outLength may be null.
const std::uint8_t *getString(const QELKeyGenParams *params, const StringField &field,
                              std::uint64_t *outLength)
{
    if (outLength != nullptr)
        *outLength = params ? params->*field.length : 0;
    return params ? params->*field.bytes : nullptr;
}
} // namespace

const std::uint8_t *qelKeyGenParamsKeyServer(const QELKeyGenParams *params, std::uint64_t *outLength)
{
    return getString(params, kStrings[0], outLength);
}
const std::uint8_t *qelKeyGenParamsPrefSymmetric(const QELKeyGenParams *params, std::uint64_t *outLength)
{
    return getString(params, kStrings[1], outLength);
}
const std::uint8_t *qelKeyGenParamsPrefCompression(const QELKeyGenParams *params, std::uint64_t *outLength)
{
    return getString(params, kStrings[2], outLength);
}

// Only versions 2 through 4 are taken; any other value leaves the record unchanged.
QELStatus qelKeyGenParamsSetVersion(QELKeyGenParams *params, std::int32_t version)
{
    if (params == nullptr)
        return QELError_BadParams;
    if (version < 2 || version > 4)
        return QELError_UnknownSignatureVersion;
    params->version = version;
    return QELError_NoErr;
}

QELStatus qelKeyGenParamsSetCreation(QELKeyGenParams *params, QELTime creation)
{
    if (params == nullptr)
        return QELError_BadParams;
    params->creation = creation;
    return QELError_NoErr;
}

QELStatus qelKeyGenParamsSetValidityDays(QELKeyGenParams *params, std::uint16_t days)
{
    if (params == nullptr)
        return QELError_BadParams;
    params->validityDays = days;
    return QELError_NoErr;
}

QELStatus qelKeyGenParamsSetAlgorithm(QELKeyGenParams *params, std::uint8_t algorithm)
{
    if (params == nullptr)
        return QELError_BadParams;
    params->algorithm = algorithm;
    return QELError_NoErr;
}

// Setting the flags also marks them present, and no setter here marks them absent again.
QELStatus qelKeyGenParamsSetKeyFlags(QELKeyGenParams *params, std::uint32_t flags)
{
    if (params == nullptr)
        return QELError_BadParams;
    params->keyFlags = flags;
    params->keyFlagsPresent = 1;
    return QELError_NoErr;
}

// Like the key flags, setting the preferences marks them present for good.
QELStatus qelKeyGenParamsSetKeyServerPrefs(QELKeyGenParams *params, std::uint32_t prefs)
{
    if (params == nullptr)
        return QELError_BadParams;
    params->keyServerPrefs = prefs;
    params->keyServerPrefsPresent = 1;
    return QELError_NoErr;
}

// All three string setters go through setString, so null or empty input keeps whatever string was
// there.
QELStatus qelKeyGenParamsSetKeyServer(QELKeyGenParams *params, const std::uint8_t *bytes,
                                      std::uint64_t length)
{
    return setString(params, kStrings[0], bytes, length);
}
QELStatus qelKeyGenParamsSetPrefSymmetric(QELKeyGenParams *params, const std::uint8_t *bytes,
                                          std::uint64_t length)
{
    return setString(params, kStrings[1], bytes, length);
}
QELStatus qelKeyGenParamsSetPrefCompression(QELKeyGenParams *params, const std::uint8_t *bytes,
                                            std::uint64_t length)
{
    return setString(params, kStrings[2], bytes, length);
}

// The flat form is eleven 32-bit host-order words (version, creation, validity days, algorithm,
// key flags, their presence, key-server prefs, their presence, then the three string lengths)
// followed by the key server, preferred-symmetric and preferred-compression bytes back to back.
// Both outputs are cleared first, so any failure leaves them null and 0; the buffer comes from the
// record's context for the caller to free.
QELStatus qelKeyGenParamsFlatten(const QELKeyGenParams *params, std::uint8_t **outBuffer,
                                 std::uint64_t *outLength)
{
    if (outBuffer != nullptr)
        *outBuffer = nullptr;
    if (outLength != nullptr)
        *outLength = 0;
    if (params == nullptr || outBuffer == nullptr || outLength == nullptr)
        return QELError_BadParams;
    // Each length travels in one 32-bit word.
    std::uint64_t total = QELKeyGenParamsFlatHeaderSize;
    for (const StringField &field : kStrings) {
        // A string too long for its 32-bit length word is refused rather than cut; for example, a
        // 10-byte key server and empty preferences give a total of the header size plus 10.
        if (params->*field.length > UINT32_MAX)
            return QELError_BadParams;
        total += params->*field.length;
    }
    auto *flat = static_cast<std::uint8_t *>(
        qelContextMemAlloc(params->context, static_cast<std::size_t>(total), 0));
    if (flat == nullptr)
        return QELError_OutOfMemory;
    const std::uint32_t words[11] = {
        static_cast<std::uint32_t>(params->version),
        params->creation,
        params->validityDays,
        params->algorithm,
        params->keyFlags,
        params->keyFlagsPresent ? 1u : 0u,
        params->keyServerPrefs,
        params->keyServerPrefsPresent ? 1u : 0u,
        static_cast<std::uint32_t>(params->keyServerLength),
        static_cast<std::uint32_t>(params->prefSymmetricLength),
        static_cast<std::uint32_t>(params->prefCompressionLength),
    };
    // Word i lands at offset 4 times i, so the lengths sit in words 8 to 10, where
    // qelKeyGenParamsUnflatten looks for them.
    for (std::size_t i = 0; i < 11; ++i)
        putWord(flat + 4 * i, words[i]);
    std::uint8_t *p = flat + QELKeyGenParamsFlatHeaderSize;
    for (const StringField &field : kStrings) {
        if (params->*field.length != 0)
            std::memcpy(p, params->*field.bytes, static_cast<std::size_t>(params->*field.length));
        p += params->*field.length;
    }
    *outBuffer = flat;
    *outLength = total;
    return QELError_NoErr;
}

// The status goes to outStatus when given, else to a local scratch; a null buffer is accepted only
// with length 0, which then fails as truncated because eleven words cannot be read.
QELKeyGenParams *qelKeyGenParamsUnflatten(QELContext *context, const std::uint8_t *flat,
                                          std::uint64_t flatLength, QELStatus *outStatus)
{
    QELStatus scratch = QELError_NoErr;
    QELStatus &status = outStatus != nullptr ? *outStatus : scratch;
    status = QELError_NoErr;
    if (!qelContextIsValid(context) || (flat == nullptr && flatLength != 0)) {
        status = QELError_BadParams;
        return nullptr;
    }
    // Lengths beyond SIZE_MAX are clamped for the cursor; the later exact-length check then
    // decides.
    qel::ByteCursor cursor(flat, static_cast<std::size_t>(flatLength > SIZE_MAX ? SIZE_MAX : flatLength));
    std::uint32_t w[11];
    for (std::uint32_t &word : w) {
        if (!takeWord(cursor, word)) {
            status = QELError_TruncatedPacket;
            return nullptr;
        }
    }
    const std::int32_t version = static_cast<std::int32_t>(w[0]);
    if (version < 2 || version > 4) {
        status = QELError_UnknownSignatureVersion;
        return nullptr;
    }
    // Validity days must fit 16 bits, the algorithm 8 bits and each presence word be 0 or 1;
    // larger values are refused as bad format instead of being narrowed.
    if (w[2] > UINT16_MAX || w[3] > UINT8_MAX || w[5] > 1 || w[7] > 1) {
        status = QELError_BadPacketFormat;
        return nullptr;
    }
    // The three lengths must account for exactly the bytes behind the
    // header; summed in 64 bits, so no length can wrap the check.
    const std::uint64_t strings = std::uint64_t{w[8]} + w[9] + w[10];
    // For example, lengths 5, 0 and 3 need exactly 8 bytes after the header; 7 remaining is a
    // short buffer and 9 means trailing bytes, and both are refused.
    if (strings != cursor.remaining()) {
        status = QELError_TruncatedPacket;
        return nullptr;
    }

    QELKeyGenParams *params = newRecord(context);
    if (params == nullptr) {
        status = QELError_OutOfMemory;
        return nullptr;
    }
    params->context = context;
    params->version = version;
    params->creation = w[1];
    params->validityDays = static_cast<std::uint16_t>(w[2]);
    params->algorithm = static_cast<std::uint8_t>(w[3]);
    params->keyFlags = w[4];
    params->keyFlagsPresent = static_cast<std::uint8_t>(w[5]);
    params->keyServerPrefs = w[6];
    params->keyServerPrefsPresent = static_cast<std::uint8_t>(w[7]);
    // Strings are read in kStrings order; an empty one is skipped, leaving its field null with
    // length 0, as the zero-filled record has it.
    for (std::size_t i = 0; i < 3; ++i) {
        std::span<const std::uint8_t> bytes;
        if (!cursor.bytes(w[8 + i], bytes)) { // cannot fail after the check above
            qelKeyGenParamsFree(params);
            status = QELError_TruncatedPacket;
            return nullptr;
        }
        if (bytes.empty())
            continue;
        // A failed copy frees the partial record, whose uncopied strings are still null, and
        // reports out of memory.
        if (storeString(params, kStrings[i], bytes.data(), bytes.size()) != QELError_NoErr) {
            qelKeyGenParamsFree(params);
            status = QELError_OutOfMemory;
            return nullptr;
        }
    }
    return params;
}

// ---- key packet prefix -------------------------------------------------------------------------

std::size_t qelKeyGenParamsMaterialOffset(const QELKeyGenParams *params)
{
    // Where the key material starts in a key packet body: the length of the version's fixed key
    // fields. The record must not be null, since its version is read unchecked.
    return qel::packet::keyFieldsLength(static_cast<std::uint8_t>(params->version));
}

// Writes the key packet's fixed fields from the record's version, creation (narrowed to 32 bits)
// and validity days, with the algorithm taken from the argument, not from the record.
void qelKeyGenParamsWritePrefix(std::uint8_t *out, const QELKeyGenParams *params, std::uint8_t algorithm)
{
    static_cast<void>(qel::packet::writeKeyFields(out, static_cast<std::uint8_t>(params->version),
                                                  static_cast<std::uint32_t>(params->creation),
                                                  params->validityDays, algorithm));
}
