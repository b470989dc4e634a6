// Option lists: records and items, lookups and format readers, merging of
// argument sequences, copies and freeing.
#include "qelOptionListInternal.h"

#include "qelContextInternal.h"
#include "qelFIPSInternal.h"
#include "qelFileSpecInternal.h"
#include "qelHandleRegistryInternal.h"
#include "qelMemoryInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The public option operations report themselves under this name.
constexpr const char *kGateFile = "qelClientEncode";

// Capacity ceiling equal to the largest value of the 16-bit item count. qelOptionListAppendItem
// stops growing here and latches OutOfMemory instead of wrapping.
constexpr std::uint16_t kMaxItems = 0xFFFF;
// Capacity grows in small steps of five: 1, 6, 11, 16, and so on. Each step is clamped to
// kMaxItems, so 65532 becomes 65535 rather than 65537.
constexpr std::uint16_t kGrowBy = 5;

// Sentinels are small integer codes passed where a list pointer is expected, so they are compared
// as integers, never dereferenced.
std::intptr_t rawValue(const QELOptionList *list)
{
    return reinterpret_cast<std::intptr_t>(list);
}

// Treats every value in the closed range from the refused code to the end code as a sentinel.
// Every sentinel code handled by the switches below must therefore lie between these two bounds.
bool isSentinel(const QELOptionList *list)
{
    std::intptr_t v = rawValue(list);
    return v <= QELOptionSentinel_End && v >= QELOptionSentinel_Refused;
}

// A list record we may read through: live before a byte of it is read.
bool isRealList(const QELOptionList *list)
{
    // The handle registry is consulted before the magic is read, and && short-circuits. A freed or
    // foreign pointer is rejected without any of its bytes being touched.
    return list != nullptr && !isSentinel(list) && qelHandleLive(QELHandleKind::OptionList, list) &&
           list->magic == QELOptionListMagic;
}

// What a list built with a refused constructor carries: the guard's refusal.
QELStatus refusedError()
{
    // Returns the status latched by the FIPS guard if there is one. If nothing has been latched,
    // it returns SelfTestsNotExecuted, so a refused list never reports success.
    QELStatus latched = qelFIPSGetError();
    return latched != QELError_NoErr ? latched : QELError_SelfTestsNotExecuted;
}

// Item values are 64-bit words. Pointers go in and out through uintptr_t so they round-trip on any
// pointer width up to 64 bits.
void *asPointer(std::uint64_t value)
{
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(value));
}

// Inverse of asPointer: stores a pointer in an item's 64-bit value word.
std::uint64_t fromPointer(const void *p)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The handler is sent the Free event first, then the nested list is force-disposed, even if it is
// persistent. Finally the item is zeroed, so its handler and nested list become null and a second
// release does nothing.
void releaseValue(QELContext *context, QELOptionItem &item)
{
    if (item.handler != nullptr)
        item.handler(context, QELOptionEvent_Free, item.kind, item.value, item.size, nullptr,
                     nullptr);
    if (item.nested != nullptr)
        qelOptionListDispose(item.nested, true);
    item = QELOptionItem{};
}

// Collects a sequence of lists up to (not including) the end sentinel.
bool collectArgs(QELOptionList *first, std::va_list args, std::vector<QELOptionList *> &out)
{
    // push_back may throw when memory runs out. The exception is turned into false so no exception
    // crosses this C-style interface.
    try {
        QELOptionList *arg = first;
        // The walk stops only at the end sentinel. Null and error sentinels, and pointers of any
        // other kind, are collected too, and callers sort them out.
        while (rawValue(arg) != QELOptionSentinel_End) {
            out.push_back(arg);
            arg = va_arg(args, QELOptionList *);
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// --- validity and errors ----------------------------------------------------

bool qelOptionListIsReal(const QELOptionList *list)
{
    // Excludes only sentinel values. It neither checks the handle registry nor reads the magic,
    // unlike qelOptionListIsValid.
    return !isSentinel(list);
}

bool qelOptionListIsValid(const QELOptionList *list)
{
    // A value is valid if it is either a sentinel or a live, registered list with the right magic.
    // A null pointer or a freed list fails both tests.
    return isSentinel(list) || isRealList(list);
}

// Sentinels map to a fixed status, and a real list reports its sticky first error. Here End and
// Null count as no error, so they pass through argument sequences harmlessly.
QELStatus qelOptionListGetError(const QELOptionList *list)
{
    if (!qelOptionListIsValid(list))
        return QELError_BadParams;
    switch (rawValue(list)) {
    case QELOptionSentinel_End:
    case QELOptionSentinel_Null:
        return QELError_NoErr;
    case QELOptionSentinel_NoMemory:
        return QELError_OutOfMemory;
    case QELOptionSentinel_BadParams:
        return QELError_BadParams;
    case QELOptionSentinel_Refused:
        return refusedError();
    default:
        return list->firstError;
    }
}

// Used when a caller expected a made list and got a sentinel instead. That is why End and Null
// count as BadParams here. The default branch returns NoErr for real lists and for any other
// pointer.
QELStatus qelOptionSentinelError(const QELOptionList *list)
{
    switch (rawValue(list)) {
    case QELOptionSentinel_End:
    case QELOptionSentinel_BadParams:
    case QELOptionSentinel_Null:
        return QELError_BadParams;
    case QELOptionSentinel_NoMemory:
        return QELError_OutOfMemory;
    case QELOptionSentinel_Refused:
        return refusedError();
    default:
        return QELError_NoErr;
    }
}

// Keeps only the first error. Later calls, and calls on sentinels or invalid pointers, leave the
// list unchanged.
void qelOptionListSetError(QELOptionList *list, QELStatus status)
{
    if (isRealList(list) && list->firstError == QELError_NoErr)
        list->firstError = status;
}

// --- making and filling -----------------------------------------------------

QELOptionList *qelOptionListNew(QELContext *context, bool persistent)
{
    // Failures come back as sentinels rather than statuses, so the result can go straight into an
    // argument sequence, which carries the error onward.
    if (!qelContextIsValid(context))
        return qelOptionSentinel(QELOptionSentinel_BadParams);
    // Cleared memory, so fields not set below start at zero.
    auto *list = static_cast<QELOptionList *>(
        qelContextMemAlloc(context, sizeof(QELOptionList), QELMemFlag_Clear));
    if (list == nullptr)
        return qelOptionSentinel(QELOptionSentinel_NoMemory);
    // Every list starts with room for one item, matching a capacity of 1. Single-item constructors
    // then never need a realloc.
    auto *items = static_cast<QELOptionItem *>(
        qelContextMemAlloc(context, sizeof(QELOptionItem), QELMemFlag_Clear));
    if (items == nullptr) {
        // Unwinds the list record so that a failed construction leaves no block behind.
        static_cast<void>(qelContextMemFree(context, list));
        return qelOptionSentinel(QELOptionSentinel_NoMemory);
    }
    list->magic = QELOptionListMagic;
    list->word1 = 1;
    list->word2 = 1;
    list->context = context;
    list->firstError = QELError_NoErr;
    // A persistent list survives non-forced disposal. When it is passed as an argument,
    // qelOptionListAppendV copies it instead of moving its items out.
    list->flags = persistent ? QELOptionListFlag_Persistent : 0;
    list->capacity = 1;
    list->count = 0;
    list->items = items;
    // The list is registered last, so isRealList can succeed only on a fully initialised record.
    // If registration fails, both blocks are freed and the caller sees NoMemory.
    if (!qelHandleAdd(QELHandleKind::OptionList, list)) {
        static_cast<void>(qelContextMemFree(context, items));
        static_cast<void>(qelContextMemFree(context, list));
        return qelOptionSentinel(QELOptionSentinel_NoMemory);
    }
    return list;
}

// The list takes over the item's value, nested list and handler. They are released when the list
// is disposed, so the caller must not release its own copy afterwards.
QELStatus qelOptionListAppendItem(QELOptionList *list, const QELOptionItem *item)
{
    if (!isRealList(list) || item == nullptr)
        return QELError_BadParams;
    // Sticky error: once a list has failed, every further append returns that same error and
    // stores nothing.
    if (list->firstError != QELError_NoErr)
        return list->firstError;
    if (list->count == list->capacity) {
        // The count is 16 bits wide: a full list refuses more items rather
        // than wrapping and overwriting the first ones.
        if (list->capacity == kMaxItems) {
            list->firstError = QELError_OutOfMemory;
            return QELError_OutOfMemory;
        }
        // Widened to 32 bits before adding so the sum cannot wrap. For example, a capacity of 6
        // becomes 11, and 65532 is clamped to 65535.
        std::uint16_t newCapacity = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(std::uint32_t{list->capacity} + kGrowBy, kMaxItems));
        void *block = list->items;
        // Reallocates through a temporary pointer, so list->items stays valid and unchanged when
        // the realloc fails.
        QELStatus status = qelContextMemRealloc(list->context, &block,
                                                std::size_t{newCapacity} * sizeof(QELOptionItem),
                                                0);
        if (status != QELError_NoErr) {
            list->firstError = status;
            return status;
        }
        list->items = static_cast<QELOptionItem *>(block);
        // Only the new slots beyond the old capacity are zeroed, because the realloc is called
        // without the clear flag.
        std::memset(list->items + list->capacity, 0,
                    std::size_t(newCapacity - list->capacity) * sizeof(QELOptionItem));
        list->capacity = newCapacity;
    }
    // A shallow copy into the first free slot.
    QELOptionItem &slot = list->items[list->count];
    slot = *item;
    // Taken marks and the reserved bit from wherever the item came from are not carried into this
    // list.
    slot.flags &= ~(QELOptionFlag_Taken | QELOptionFlag_Reserved);
    ++list->count;
    return QELError_NoErr;
}

// If qelOptionListNew returned a sentinel, its error is non-zero, so the append is skipped and the
// sentinel is returned as it is.
QELOptionList *qelOptionListNewWithItem(QELContext *context, const QELOptionItem *item)
{
    QELOptionList *list = qelOptionListNew(context, false);
    // A failed append is kept in the list as its sticky error.
    if (qelOptionListGetError(list) == QELError_NoErr)
        static_cast<void>(qelOptionListAppendItem(list, item));
    return list;
}

// Takes ownership of the nested list and of the value, through its handler. Failures are reported
// as sentinels, and what was handed in is released on the way out.
QELOptionList *qelOptionNewSingle(QELContext *context, std::int32_t kind, std::int32_t flags,
                                  const void *value, std::uint64_t size, QELOptionList *nested,
                                  QELOptionHandler handler)
{
    // Only a real list is kept as the nested list; a sentinel or a foreign
    // pointer contributes its error instead.
    QELOptionList *keptNested = isRealList(nested) ? nested : nullptr;
    // The nested list was handed over, so it is disposed here rather than left to leak, even
    // though no list is made.
    if (!qelContextIsValid(context)) {
        if (keptNested != nullptr)
            qelOptionListDispose(keptNested, true);
        return qelOptionSentinel(QELOptionSentinel_BadParams);
    }
    QELOptionItem item{};
    item.kind = kind;
    item.flags = flags;
    // Exactly eight raw bytes are copied from value. A null value leaves the word at 0.
    if (value != nullptr)
        std::memcpy(&item.value, value, sizeof(item.value));
    item.size = size;
    item.nested = keptNested;
    item.handler = handler;

    QELOptionList *list = qelOptionListNew(context, false);
    // releaseValue sends Free to the handler and disposes the nested list, so nothing handed in
    // leaks. The sentinel from qelOptionListNew goes back unchanged.
    if (!isRealList(list)) {
        releaseValue(context, item);
        return list;
    }
    // On an append failure both the value and the fresh list are released. The result is reported
    // as NoMemory whatever the append actually returned.
    if (qelOptionListAppendItem(list, &item) != QELError_NoErr) {
        releaseValue(context, item);
        qelOptionListDispose(list, true);
        return qelOptionSentinel(QELOptionSentinel_NoMemory);
    }
    // The original argument is checked, not keptNested. A sentinel or foreign pointer passed as
    // the nested list latches its error, such as NoMemory or BadParams, into the new list. End and
    // Null add no error.
    if (nested != nullptr) {
        QELStatus nestedError = qelOptionListGetError(nested);
        if (nestedError != QELError_NoErr)
            qelOptionListSetError(list, nestedError);
    }
    return list;
}

QELOptionList *qelOptionNewValue(QELContext *context, std::int32_t kind, const void *value,
                                 std::uint64_t size, QELOptionHandler handler)
{
    // Leaf value: flagged as constructed and given no nested list.
    return qelOptionNewSingle(context, kind, QELOptionFlag_Constructed, value, size, nullptr,
                              handler);
}

namespace {

// A copy of size bytes in a block of the context's manager (secure or
// plain); null when memory fails.
void *copyBlock(QELContext *context, const void *source, std::uint64_t size, bool secure)
{
    // A secure copy is taken from the context's memory manager through qelMemAllocSecure, and a
    // plain copy through the context's allocator.
    void *block = secure ? qelMemAllocSecure(qelContextGetMemoryMgr(context), size, 0)
                         : qelContextMemAlloc(context, size, 0);
    // For a zero-length copy the memcpy is skipped; the allocated block is returned all the same.
    if (block != nullptr && size != 0)
        std::memcpy(block, source, size);
    return block;
}

QELOptionList *newCopiedBytes(QELContext *context, std::int32_t kind, const void *bytes,
                              std::uint64_t length, bool secure)
{
    // The limit matches the 30-bit size field of a memory block header. A null source is refused
    // even when the length is 0.
    if (!qelContextIsValid(context) || bytes == nullptr || length > QELMemMaxBlockSize)
        return qelOptionSentinel(QELOptionSentinel_BadParams);
    void *block = copyBlock(context, bytes, length, secure);
    if (block == nullptr)
        return qelOptionSentinel(QELOptionSentinel_NoMemory);
    // The copy's address becomes the item's value. The handler chosen below frees it on dispose
    // and duplicates it when the list is copied.
    std::uint64_t value = fromPointer(block);
    // If this fails after the block was made, qelOptionNewSingle releases the value through the
    // handler's Free event, so the copy does not leak.
    return qelOptionNewValue(context, kind, &value, length,
                             secure ? qelOptionCopySecureHandler : qelOptionCopyBytesHandler);
}

} // namespace

QELOptionList *qelOptionNewBytes(QELContext *context, std::int32_t kind, const void *bytes,
                                 std::uint64_t length)
{
    return newCopiedBytes(context, kind, bytes, length, false);
}

QELOptionList *qelOptionNewSecureBytes(QELContext *context, std::int32_t kind, const void *bytes,
                                       std::uint64_t length)
{
    return newCopiedBytes(context, kind, bytes, length, true);
}

// The spec is copied, so the caller keeps and frees its own. The item stores the copy's address
// with a size of eight bytes.
QELOptionList *qelOptionNewFileSpec(QELContext *context, std::int32_t kind,
                                    const QELFileSpec *spec)
{
    if (!qelContextIsValid(context) || !qelFileSpecIsValid(spec))
        return qelOptionSentinel(QELOptionSentinel_BadParams);
    QELFileSpec *copy = nullptr;
    if (qelFileSpecCopy(spec, &copy) != QELError_NoErr || copy == nullptr)
        return qelOptionSentinel(QELOptionSentinel_NoMemory);
    std::uint64_t value = fromPointer(copy);
    return qelOptionNewValue(context, kind, &value, sizeof(value), qelOptionCopyFileSpecHandler);
}

// --- generic value handlers ---------------------------------------------------

namespace {

// Free frees the block and ignores a null value. Copy makes a fresh block of the same size in the
// chosen kind of memory. Any other event is UnknownRequest. The kind argument plays no part.
QELStatus copyOrFreeBlock(QELContext *context, std::int32_t event, std::uint64_t value,
                          std::uint64_t size, std::uint64_t *outValue, std::uint64_t *outSize,
                          bool secure)
{
    if (event == QELOptionEvent_Free) {
        void *block = asPointer(value);
        if (block != nullptr)
            static_cast<void>(qelMemFree(block));
        return QELError_NoErr;
    }
    if (event != QELOptionEvent_Copy)
        return QELError_UnknownRequest;
    // The size is a 64-bit word, so it is checked against the 30-bit block limit before any
    // allocation.
    if (outValue == nullptr || outSize == nullptr || size > QELMemMaxBlockSize)
        return QELError_BadParams;
    void *block = copyBlock(context, asPointer(value), size, secure);
    if (block == nullptr)
        return QELError_OutOfMemory;
    *outValue = fromPointer(block);
    *outSize = size;
    return QELError_NoErr;
}

} // namespace

// Handler for plain byte copies made by qelOptionNewBytes.
QELStatus qelOptionCopyBytesHandler(QELContext *context, std::int32_t event, std::int32_t,
                                    std::uint64_t value, std::uint64_t size,
                                    std::uint64_t *outValue, std::uint64_t *outSize)
{
    return copyOrFreeBlock(context, event, value, size, outValue, outSize, false);
}

// Handler for copies made by qelOptionNewSecureBytes; its copies go into secure memory.
QELStatus qelOptionCopySecureHandler(QELContext *context, std::int32_t event, std::int32_t,
                                     std::uint64_t value, std::uint64_t size,
                                     std::uint64_t *outValue, std::uint64_t *outSize)
{
    return copyOrFreeBlock(context, event, value, size, outValue, outSize, true);
}

// Free returns qelFileSpecFree's status. Copy makes a new spec and passes the stored size through
// unchanged.
QELStatus qelOptionCopyFileSpecHandler(QELContext *, std::int32_t event, std::int32_t,
                                       std::uint64_t value, std::uint64_t size,
                                       std::uint64_t *outValue, std::uint64_t *outSize)
{
    auto *spec = static_cast<QELFileSpec *>(asPointer(value));
    if (event == QELOptionEvent_Free)
        return qelFileSpecFree(spec);
    if (event != QELOptionEvent_Copy)
        return QELError_UnknownRequest;
    if (outValue == nullptr || outSize == nullptr)
        return QELError_BadParams;
    QELFileSpec *copy = nullptr;
    QELStatus status = qelFileSpecCopy(spec, &copy);
    if (status == QELError_NoErr) {
        *outValue = fromPointer(copy);
        *outSize = size;
    }
    return status;
}

// --- lookups ----------------------------------------------------------------

QELStatus qelOptionListFindNth(QELOptionList *list, std::int32_t kind, std::uint32_t n,
                               bool mark, QELOptionItem *outItem, std::uint32_t *outCount)
{
    // Outputs are cleared first, so every failure path leaves zeros behind.
    if (outCount != nullptr)
        *outCount = 0;
    if (outItem != nullptr)
        *outItem = QELOptionItem{};
    if (!isRealList(list))
        return QELError_BadParams;
    std::uint32_t seen = 0;
    bool found = false;
    // The scan runs to the end even after the match, so outCount gives the total number of items
    // of that kind. For kinds [A,B,A,A] with n=1, the item at index 2 is returned and the count is
    // 3.
    for (std::uint32_t i = 0; i < list->count; ++i) {
        QELOptionItem &item = list->items[i];
        if (item.kind != kind)
            continue;
        if (seen == n) {
            found = true;
            // Only the nth match is marked taken.
            if (mark)
                item.flags |= QELOptionFlag_Taken;
            if (outItem != nullptr)
                *outItem = item;
        }
        ++seen;
    }
    if (outCount != nullptr)
        *outCount = seen;
    return found ? QELError_NoErr : QELError_OptionNotFound;
}

// Direct indexed access. An index at or past the count is OptionNotFound, which is what ends the
// scan in qelOptionListGetPassphrases.
QELStatus qelOptionListGetItem(QELOptionList *list, std::uint32_t index, bool mark,
                               QELOptionItem *outItem)
{
    if (outItem != nullptr)
        *outItem = QELOptionItem{};
    if (!isRealList(list))
        return QELError_BadParams;
    if (index >= list->count)
        return QELError_OptionNotFound;
    QELOptionItem &item = list->items[index];
    if (mark)
        item.flags |= QELOptionFlag_Taken;
    if (outItem != nullptr)
        *outItem = item;
    return QELError_NoErr;
}

// A null list means no options and yields NoErr with a zeroed item. The first match is marked
// taken. Two or more matches give RedundantOptions. Not found is NoErr with kind 0, which
// qelOptionListGetValuesV reads as absent.
QELStatus qelOptionListFindOne(QELOptionList *list, std::int32_t kind, QELOptionItem *outItem)
{
    if (outItem != nullptr)
        *outItem = QELOptionItem{};
    if (list == nullptr)
        return QELError_NoErr;
    QELOptionItem item{};
    std::uint32_t count = 0;
    QELStatus status = qelOptionListFindNth(list, kind, 0, true, &item, &count);
    if (status != QELError_NoErr && status != QELError_OptionNotFound)
        return status;
    if (count > 1)
        return QELError_RedundantOptions;
    if (count == 1 && outItem != nullptr)
        *outItem = item;
    return QELError_NoErr;
}

// Picks the nth item of a kind without checking for duplicates. A missing item is not an error.
QELStatus qelOptionListFindOneOptional(QELOptionList *list, std::int32_t kind, std::uint32_t n,
                                       QELOptionItem *outItem)
{
    if (outItem != nullptr)
        *outItem = QELOptionItem{};
    if (list == nullptr)
        return QELError_NoErr;
    QELStatus status = qelOptionListFindNth(list, kind, n, true, outItem, nullptr);
    return status == QELError_OptionNotFound ? QELError_NoErr : status;
}

// An empty list passes even with no allowed kinds. Otherwise every item's kind must appear in
// kinds. For example, items of kinds {3,7} against kinds [3] fail with BadParams.
QELStatus qelOptionListCheckTypes(const QELOptionList *list, const std::int32_t *kinds,
                                  std::uint32_t count)
{
    if (!isRealList(list))
        return QELError_BadParams;
    if (list->count == 0)
        return QELError_NoErr;
    if (count == 0 || kinds == nullptr)
        return QELError_BadParams;
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const std::int32_t kind = list->items[i].kind;
        if (std::find(kinds, kinds + count, kind) == kinds + count)
            return QELError_BadParams;
    }
    return QELError_NoErr;
}

// Takes the low 32 bits of the value and reinterprets them as signed, so 0xFFFFFFFF reads as -1.
QELStatus qelOptionGetInt(const QELOptionItem *item, std::int32_t *outValue)
{
    if (outValue != nullptr)
        *outValue = 0;
    if (item == nullptr || outValue == nullptr)
        return QELError_BadParams;
    *outValue = static_cast<std::int32_t>(static_cast<std::uint32_t>(item->value));
    return QELError_NoErr;
}

// Returns the value word as a pointer, without its size.
QELStatus qelOptionGetPointer(const QELOptionItem *item, void **outPointer)
{
    if (outPointer != nullptr)
        *outPointer = nullptr;
    if (item == nullptr || outPointer == nullptr)
        return QELError_BadParams;
    *outPointer = asPointer(item->value);
    return QELError_NoErr;
}

// Like qelOptionGetPointer, but also returns the item's size.
QELStatus qelOptionGetPointerSize(const QELOptionItem *item, void **outPointer,
                                  std::uint64_t *outSize)
{
    if (outPointer != nullptr)
        *outPointer = nullptr;
    if (outSize != nullptr)
        *outSize = 0;
    if (item == nullptr || outPointer == nullptr || outSize == nullptr)
        return QELError_BadParams;
    *outPointer = asPointer(item->value);
    *outSize = item->size;
    return QELError_NoErr;
}

// The value points to a record of at least three pointers. memcpy reads each one without relying
// on the record's alignment.
QELStatus qelOptionGetRecord3(const QELOptionItem *item, void **outFirst, void **outSecond,
                              void **outThird)
{
    void **outs[3] = {outFirst, outSecond, outThird};
    for (void **o : outs)
        if (o != nullptr)
            *o = nullptr;
    if (item == nullptr || item->value == 0 || item->size < 3 * sizeof(void *))
        return QELError_BadParams;
    const auto *record = static_cast<const std::uint8_t *>(asPointer(item->value));
    for (int i = 0; i < 3; ++i)
        if (outs[i] != nullptr)
            std::memcpy(outs[i], record + i * sizeof(void *), sizeof(void *));
    return QELError_NoErr;
}

// Returns the first two passphrase or passkey items in list order, together with how many were
// found (0 to 2). Every item visited is marked taken, including items of other kinds passed over
// on the way.
int qelOptionListGetPassphrases(QELOptionList *list, const void **outValue1,
                                std::uint64_t *outSize1, std::uint8_t *outIsPasskey1,
                                const void **outValue2, std::uint64_t *outSize2,
                                std::uint8_t *outIsPasskey2)
{
    const void **values[2] = {outValue1, outValue2};
    std::uint64_t *sizes[2] = {outSize1, outSize2};
    std::uint8_t *passkeys[2] = {outIsPasskey1, outIsPasskey2};
    for (int i = 0; i < 2; ++i) {
        if (values[i] != nullptr)
            *values[i] = nullptr;
        if (sizes[i] != nullptr)
            *sizes[i] = 0;
        if (passkeys[i] != nullptr)
            *passkeys[i] = 0;
    }
    if (!isRealList(list))
        return 0;
    int found = 0;
    QELOptionItem item{};
    // The loop stops after two matches, or when qelOptionListGetItem fails past the end of the
    // list.
    for (std::uint32_t i = 0; found < 2 && qelOptionListGetItem(list, i, true, &item) == 0; ++i) {
        if (item.kind != QELOption_Passphrase && item.kind != QELOption_Passkey)
            continue;
        if (values[found] != nullptr)
            *values[found] = asPointer(item.value);
        if (sizes[found] != nullptr)
            *sizes[found] = item.size;
        if (passkeys[found] != nullptr)
            *passkeys[found] = item.kind == QELOption_Passkey ? 1 : 0;
        ++found;
    }
    return found;
}

// Reads one option through a format of two-character tokens. The widths are 32 bits for d, t and
// T, 8 bits for b, and 64 bits for p, f and l. Each token consumes one pointer argument of exactly
// that width.
QELStatus qelOptionListGetValuesV(QELOptionList *list, std::int32_t kind, bool required,
                                  const char *format, std::va_list args)
{
    if (format == nullptr)
        return QELError_BadParams;
    QELOptionItem item{};
    // Fails on a duplicated kind and marks the found item taken. A missing item comes back zeroed.
    QELStatus status = qelOptionListFindOne(list, kind, &item);
    if (status != QELError_NoErr)
        return status;
    // Stores a value through the next argument, a pointer of the value's type.
    auto store = [&](auto value) -> QELStatus {
        // va_arg reads a pointer to the exact type of value. Passing a pointer of another width is
        // undefined behaviour.
        auto *out = va_arg(args, decltype(value) *);
        if (out == nullptr)
            return QELError_BadParams;
        *out = value;
        return QELError_NoErr;
    };
    // qelOptionListFindOne leaves kind 0 when nothing matched, so an item of kind 0 never counts
    // as present.
    const bool present = item.kind != 0;
    const char *f = format;
    // A leading %b reports presence as a byte before any value tokens are read.
    if (f[0] == '%' && f[1] == 'b') {
        if (store(std::uint8_t{present}) != QELError_NoErr)
            return QELError_BadParams;
        f += 2;
    }

    if (!present) {
        // When the option is absent, each remaining token is zero-filled at its width. An unknown
        // letter gives BadParams. The walk stops at the first character that is not %.
        for (; f[0] == '%'; f += 2) {
            QELStatus status = QELError_BadParams;
            switch (f[1]) {
            case 'd':
            case 't':
            case 'T':
                status = store(std::uint32_t{0});
                break;
            case 'b':
                status = store(std::uint8_t{0});
                break;
            case 'p':
            case 'f':
            case 'l':
                status = store(std::uint64_t{0});
                break;
            }
            if (status != QELError_NoErr)
                return status;
        }
        return required ? QELError_OptionNotFound : QELError_NoErr;
    }

    // rest is the length of the format left after the optional %b.
    const std::size_t rest = std::strlen(f);
    // A single token reads the value word itself. A lone b or l is refused here.
    if (rest == 2) {
        if (f[0] != '%')
            return QELError_BadParams;
        switch (f[1]) {
        case 'd':
        case 't':
        case 'T':
            // Truncated to the low 32 bits of the value.
            return store(static_cast<std::uint32_t>(item.value));
        case 'p':
        case 'f':
            return store(std::uint64_t{item.value});
        default:
            return QELError_BadParams;
        }
    }
    // This format reads the value word and its size as a pair.
    if (std::strcmp(f, "%p%l") == 0) {
        auto *outPointer = va_arg(args, std::uint64_t *);
        auto *outSize = va_arg(args, std::uint64_t *);
        if (outPointer == nullptr || outSize == nullptr)
            return QELError_BadParams;
        *outPointer = item.value;
        *outSize = item.size;
        return QELError_NoErr;
    }

    // A record: the fields are read in order from the record's start, never
    // past the size the option gave for it.
    const auto *record = static_cast<const std::uint8_t *>(asPointer(item.value));
    // offset is the position of the next field from the record's start.
    std::uint64_t offset = 0;
    for (; f[0] == '%'; f += 2) {
        switch (f[1]) {
        case 'd':
        case 't':
        case 'T':
        case 'b': {
            // Each field is bounds-checked against the option's size. With size 12 and "%d%p", the
            // 32-bit field takes bytes 0 to 4. The 64-bit field is aligned to 8 and would need
            // bytes up to 16, so the call fails.
            if (record == nullptr || offset + 4 > item.size)
                return QELError_BadParams;
            std::uint32_t field = 0;
            std::memcpy(&field, record + offset, sizeof(field));
            offset += 4;
            // A b field still takes four bytes of the record, and only its low byte is stored.
            QELStatus status = f[1] == 'b' ? store(static_cast<std::uint8_t>(field)) : store(field);
            if (status != QELError_NoErr)
                return status;
            break;
        }
        case 'p':
        case 'f': {
            // Rounds up to a multiple of 8: an offset of 4 becomes 8, 12 becomes 16, and 8 stays
            // 8.
            offset = (offset + 7) & ~std::uint64_t{7};
            if (record == nullptr || offset + 8 > item.size)
                return QELError_BadParams;
            std::uint64_t field = 0;
            std::memcpy(&field, record + offset, sizeof(field));
            offset += 8;
            if (store(field) != QELError_NoErr)
                return QELError_BadParams;
            break;
        }
        default:
            return QELError_BadParams;
        }
    }
    // Bytes of the record past the last token are never read.
    return QELError_NoErr;
}

// Variadic wrapper around qelOptionListGetValuesV.
QELStatus qelOptionListGetValues(QELOptionList *list, std::int32_t kind, bool required,
                                 const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    QELStatus status = qelOptionListGetValuesV(list, kind, required, format, args);
    va_end(args);
    return status;
}

// --- copying, merging and freeing --------------------------------------------

QELStatus qelOptionItemCopy(QELContext *context, const QELOptionItem *item,
                            QELOptionItem *outItem)
{
    // Without a handler, the value word is copied bit for bit, so a pointer it holds is shared.
    // With one, the handler makes the copy. A nested list is always copied in full.
    if (outItem != nullptr)
        *outItem = QELOptionItem{};
    if (item == nullptr || outItem == nullptr)
        return QELError_BadParams;
    QELOptionItem copy{};
    copy.kind = item->kind;
    copy.flags = item->flags;
    copy.value = item->value;
    copy.size = item->size;
    // A handler failure returns before any nested copy exists, so nothing needs releasing.
    if (item->handler != nullptr) {
        QELStatus status = item->handler(context, QELOptionEvent_Copy, item->kind, item->value,
                                         item->size, &copy.value, &copy.size);
        if (status != QELError_NoErr)
            return status;
        copy.handler = item->handler;
    }
    if (isRealList(item->nested)) {
        QELOptionList *nested = qelOptionListCopy(item->nested);
        QELStatus status = qelOptionListGetError(nested);
        if (status != QELError_NoErr) {
            // A half-made copy is released here, since no list will own it.
            qelOptionListDispose(nested, true);
            // copy.nested is still null at this point, so releaseValue frees only the handler's
            // copy, and the disposed nested copy is not touched twice.
            releaseValue(context, copy);
            return status;
        }
        copy.nested = nested;
    }
    *outItem = copy;
    return QELError_NoErr;
}

// The copy uses the source's context and is never persistent. A source carrying an error yields an
// empty copy with the same error.
QELOptionList *qelOptionListCopy(const QELOptionList *list)
{
    if (!isRealList(list))
        return qelOptionSentinel(QELOptionSentinel_BadParams);
    QELOptionList *copy = qelOptionListNew(list->context, false);
    if (!isRealList(copy))
        return copy;
    if (list->firstError != QELError_NoErr) {
        qelOptionListSetError(copy, list->firstError);
        return copy;
    }
    for (std::uint32_t i = 0; i < list->count; ++i) {
        QELOptionItem item{};
        // Each item is copied and appended in turn. If the append fails, the copied item is
        // released, since no list owns it yet.
        QELStatus status = qelOptionItemCopy(list->context, &list->items[i], &item);
        if (status == QELError_NoErr) {
            status = qelOptionListAppendItem(copy, &item);
            if (status != QELError_NoErr)
                releaseValue(list->context, item);
        }
        // Stops at the first failure. The copy keeps the items made so far and latches the error.
        if (status != QELError_NoErr) {
            qelOptionListSetError(copy, status);
            break;
        }
    }
    return copy;
}

// Consumes its arguments. Items of each non-persistent list are moved into the target, and the
// emptied list is disposed. Persistent lists are copied first. After any failure, the remaining
// arguments are only disposed.
QELStatus qelOptionListAppendV(QELOptionList *target, QELOptionList *first, std::va_list args)
{
    // A sentinel target gives its own status. The Null sentinel reports NoErr, then fails the
    // real-list check below.
    QELStatus status = qelOptionListGetError(target);
    // Only a real list can receive items.
    if (status == QELError_NoErr && !isRealList(target))
        status = QELError_BadParams;

    std::vector<QELOptionList *> arguments;
    if (!collectArgs(first, args, arguments)) {
        // Without room to look at the arguments they cannot be told apart
        // safely; they stay with the caller.
        qelOptionListSetError(target, QELError_OutOfMemory);
        return QELError_OutOfMemory;
    }

    for (std::size_t a = 0; a < arguments.size(); ++a) {
        QELOptionList *arg = arguments[a];
        // The Null sentinel is skipped, with no effect on the status.
        if (rawValue(arg) == QELOptionSentinel_Null)
            continue;
        // The target among its own arguments, or a list named twice, would be
        // moved into itself or freed twice: it counts as a bad argument.
        // Compared by address only: an earlier occurrence may be freed by now.
        const bool repeated =
            !isSentinel(arg) &&
            (arg == target ||
             std::find(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(a),
                       arg) != arguments.begin() + static_cast<std::ptrdiff_t>(a));
        // Repeated or invalid arguments are left alone and counted as BadParams.
        if (repeated || !qelOptionListIsValid(arg)) {
            if (status == QELError_NoErr)
                status = QELError_BadParams;
            continue;
        }
        // After a failure the remaining lists are only released.
        if (status == QELError_NoErr)
            status = qelOptionListGetError(arg);
        if (status != QELError_NoErr) {
            // Non-forced disposal, so persistent argument lists stay with the caller.
            qelOptionListDispose(arg, false);
            continue;
        }
        // Re-read each time, since a previous argument may have latched an error in the target.
        status = qelOptionListGetError(target);
        if (status != QELError_NoErr) {
            qelOptionListDispose(arg, false);
            qelOptionListSetError(target, status);
            continue;
        }
        if (!isRealList(arg))
            continue; // the end or null-option sentinel: nothing to move
        QELOptionList *source = arg;
        // A persistent list stays with the caller, and its copy is the one moved and then
        // disposed.
        if (arg->flags & QELOptionListFlag_Persistent) {
            source = qelOptionListCopy(arg);
            status = qelOptionListGetError(source);
            if (status != QELError_NoErr) {
                qelOptionListDispose(source, false);
                continue;
            }
        }
        // Each moved slot is zeroed so the source's disposal does not release values the target
        // now owns. Items left after a failed append stay in the source and are released with it.
        for (std::uint32_t i = 0; i < source->count; ++i) {
            status = qelOptionListAppendItem(target, &source->items[i]);
            if (status != QELError_NoErr)
                break;
            source->items[i] = QELOptionItem{};
        }
        // The emptied source is always a non-persistent list at this point, so this disposal frees
        // it.
        qelOptionListDispose(source, false);
        qelOptionListSetError(target, status);
    }
    // Also latches errors that never reached the loop's own calls, such as BadParams from a
    // repeated argument.
    qelOptionListSetError(target, status);
    return status;
}

// Variadic wrapper around qelOptionListAppendV.
QELStatus qelOptionListAppendVarArgs(QELOptionList *target, QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELStatus status = qelOptionListAppendV(target, first, args);
    va_end(args);
    return status;
}

// Even when qelOptionListNew returns a sentinel, qelOptionListAppendV still runs, so the argument
// lists are disposed rather than leaked.
QELOptionList *qelOptionListBuildV(QELContext *context, bool persistent, QELOptionList *first,
                                   std::va_list args)
{
    QELOptionList *list = qelOptionListNew(context, persistent);
    // A failed append is kept in the list as its sticky error.
    static_cast<void>(qelOptionListAppendV(list, first, args));
    return list;
}

// Builds a non-persistent list from the sequence and returns it wrapped together with its error.
// On failure the wrapped value may be a sentinel.
qel::MergedOptions qel::mergeOptions(QELContext *context, QELOptionList *first, std::va_list args)
{
    QELOptionList *list = qelOptionListBuildV(context, false, first, args);
    const QELStatus error = qelOptionListGetError(list);
    return {OwnedOptionList(list), error};
}

// Variadic wrapper around qelOptionListBuildV.
QELOptionList *qelOptionListBuild(QELContext *context, bool persistent, QELOptionList *first,
                                  ...)
{
    std::va_list args;
    va_start(args, first);
    QELOptionList *list = qelOptionListBuildV(context, persistent, first, args);
    va_end(args);
    return list;
}

// With no holder, the arguments are freed so they do not leak. On success the new list is stored
// in the holder. On failure the holder is left as it was.
QELStatus qelOptionListBuildIntoV(QELOptionListHolder *holder, QELOptionList *first,
                                  std::va_list args)
{
    if (holder == nullptr) {
        static_cast<void>(qelOptionListFreeV(first, args));
        return QELError_BadParams;
    }
    QELOptionList *list = qelOptionListBuildV(holder->context, false, first, args);
    QELStatus status = qelOptionListGetError(list);
    if (status == QELError_NoErr && isRealList(list)) {
        holder->list = list;
        return QELError_NoErr;
    }
    // Forced disposal of a failed build. For a sentinel this does nothing.
    qelOptionListDispose(list, true);
    return status != QELError_NoErr ? status : QELError_BadParams;
}

// Variadic wrapper around qelOptionListBuildIntoV.
QELStatus qelOptionListBuildInto(QELOptionListHolder *holder, QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELStatus status = qelOptionListBuildIntoV(holder, first, args);
    va_end(args);
    return status;
}

// Without force, persistent lists survive. The handle removal acts as the claim on the list: only
// the caller that removes it goes on to release it.
void qelOptionListDispose(QELOptionList *list, bool force)
{
    if (!isRealList(list))
        return;
    if ((list->flags & QELOptionListFlag_Persistent) && !force)
        return;
    // Of two frees racing for it, one only takes it out.
    if (!qelHandleRemove(QELHandleKind::OptionList, list))
        return;
    QELContext *context = list->context;
    // The item values are released before the items array and the record are freed, and the magic
    // is cleared before the record goes.
    for (std::uint32_t i = 0; i < list->count; ++i)
        releaseValue(context, list->items[i]);
    static_cast<void>(qelContextMemFree(context, list->items));
    list->magic = 0;
    list->items = nullptr;
    static_cast<void>(qelContextMemFree(context, list));
}

// Always forced, so persistent lists are freed too.
void qelOptionListFree(QELOptionList *list)
{
    qelOptionListDispose(list, true);
}

// Nulls the caller's pointer so it cannot be freed a second time.
void qelOptionListFreeAndClear(QELOptionList **list)
{
    if (list == nullptr || *list == nullptr)
        return;
    qelOptionListFree(*list);
    *list = nullptr;
}

// Frees each list in a sequence ending with the end sentinel. Sentinels are skipped and persistent
// lists survive. An invalid pointer gives BadParams, but the remaining lists are still freed.
QELStatus qelOptionListFreeV(QELOptionList *first, std::va_list args)
{
    QELStatus status = QELError_NoErr;
    std::vector<QELOptionList *> seen;
    for (QELOptionList *arg = first; rawValue(arg) != QELOptionSentinel_End;
         arg = va_arg(args, QELOptionList *)) {
        if (isSentinel(arg))
            continue; // nothing to free
        // A list named twice is freed once; compared by address only, since
        // the earlier occurrence is gone by now.
        if (std::find(seen.begin(), seen.end(), arg) != seen.end())
            continue;
        if (!isRealList(arg)) {
            if (status == QELError_NoErr)
                status = QELError_BadParams;
            continue;
        }
        // If recording fails, the list is still freed; only the duplicate check misses that one
        // list.
        try {
            seen.push_back(arg);
        } catch (...) {
        }
        qelOptionListDispose(arg, false);
    }
    return status;
}

// Variadic wrapper around qelOptionListFreeV.
QELStatus qelOptionListFreeVarArgs(QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELStatus status = qelOptionListFreeV(first, args);
    va_end(args);
    return status;
}

// The length includes the terminator, so "ab" takes 3 bytes from the context's allocator.
char *qelContextStrDup(QELContext *context, const char *string)
{
    if (string == nullptr)
        return nullptr;
    std::size_t length = std::strlen(string) + 1;
    return static_cast<char *>(qelContextMemAllocCopy(context, length, 0, string));
}

// --- public operations ------------------------------------------------------

namespace {

// Hands a made list to the caller; a sentinel in its place becomes a status.
QELStatus deliverList(QELOptionList *list, QELOptionList **outList)
{
    // On failure outList is left untouched. Every public caller has already set it to null.
    if (!isRealList(list))
        return qelOptionSentinelError(list);
    *outList = list;
    return QELError_NoErr;
}

} // namespace

// Public lists are persistent. Passing one into a build or append copies it rather than consuming
// it, and qelOptionListFreePublic frees it with force.
QELStatus qelOptionListNewPublic(QELContext *context, QELOptionList **outList)
{
    if (outList == nullptr)
        return QELError_BadParams;
    *outList = nullptr;
    if (!qelContextIsValid(context))
        return QELError_BadParams;
    // The API gate runs only after the parameters have been checked.
    QELStatus status = qelAPIGate(kGateFile, __LINE__);
    if (status != QELError_NoErr)
        return status;
    return deliverList(qelOptionListNew(context, true), outList);
}

// va_start comes before any check, so the argument sequence can be freed when the parameters are
// bad.
QELStatus qelOptionListBuildPublic(QELContext *context, QELOptionList **outList,
                                   QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELStatus status = QELError_NoErr;
    if (outList != nullptr)
        *outList = nullptr;
    if (outList == nullptr || !qelContextIsValid(context)) {
        static_cast<void>(qelOptionListFreeV(first, args));
        status = QELError_BadParams;
    } else if ((status = qelAPIGate(kGateFile, __LINE__)) == QELError_NoErr) {
        // The built list is persistent, like one from qelOptionListNewPublic.
        status = deliverList(qelOptionListBuildV(context, true, first, args), outList);
    }
    va_end(args);
    return status;
}

// The gate runs before va_start, so a refusal returns without touching the arguments.
QELStatus qelOptionListAppendPublic(QELOptionList *target, QELOptionList *first, ...)
{
    QELStatus status = qelAPIGate(kGateFile, __LINE__);
    if (status != QELError_NoErr)
        return status;
    std::va_list args;
    va_start(args, first);
    status = qelOptionListAppendV(target, first, args);
    va_end(args);
    return status;
}

// With no holder, the arguments are freed; otherwise the gate runs before the build.
QELStatus qelOptionListBuildIntoPublic(QELOptionListHolder *holder, QELOptionList *first, ...)
{
    std::va_list args;
    va_start(args, first);
    QELStatus status = QELError_NoErr;
    if (holder == nullptr) {
        static_cast<void>(qelOptionListFreeV(first, args));
        status = QELError_BadParams;
    } else if ((status = qelAPIGate(kGateFile, __LINE__)) == QELError_NoErr) {
        status = qelOptionListBuildIntoV(holder, first, args);
    }
    va_end(args);
    return status;
}

// The copy comes from qelOptionListCopy and so is not persistent.
QELStatus qelOptionListCopyPublic(const QELOptionList *list, QELOptionList **outCopy)
{
    if (outCopy == nullptr)
        return QELError_BadParams;
    *outCopy = nullptr;
    if (!isRealList(list))
        return QELError_BadParams;
    QELStatus status = qelAPIGate(kGateFile, __LINE__);
    if (status != QELError_NoErr)
        return status;
    return deliverList(qelOptionListCopy(list), outCopy);
}

// A sentinel passes validation and is accepted. qelOptionListFree ignores it, and the call returns
// NoErr.
QELStatus qelOptionListFreePublic(QELOptionList *list)
{
    if (!qelOptionListIsValid(list))
        return QELError_BadParams;
    QELStatus status = qelAPIGate(kGateFile, __LINE__);
    if (status != QELError_NoErr)
        return status;
    qelOptionListFree(list);
    return QELError_NoErr;
}

// The Null sentinel is skipped when merged. If the gate refuses, the Refused sentinel takes its
// place, and merging it latches the guard's error into the target.
QELOptionList *qelOptionNull(QELContext *context)
{
    if (!qelContextIsValid(context))
        return qelOptionSentinel(QELOptionSentinel_BadParams);
    if (qelAPIGate(kGateFile, __LINE__) != QELError_NoErr)
        return qelOptionSentinel(QELOptionSentinel_Refused);
    return qelOptionSentinel(QELOptionSentinel_Null);
}

// The end sentinel closes every argument sequence, so it is returned even
// for an invalid context or a refused call: anything else would leave the
// sequence open and send the reader past the caller's arguments. The
// operation that receives the sequence checks the context and the guard
// itself.
QELOptionList *qelOptionLastOption(QELContext *)
{
    // The context argument is ignored.
    return qelOptionSentinel(QELOptionSentinel_End);
}
