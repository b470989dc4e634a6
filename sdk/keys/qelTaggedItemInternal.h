// Tagged items: bytes held inline behind a small header, chained into a list
// whose owner chooses what the tag word says (a signature specification's
// subpacket type and flags; a session-key item's kind).
#pragma once

#include "qelContextInternal.h"
#include "qelMemoryInternal.h"
#include "qelWipe.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// One item: a header and `length` bytes inline behind it; zero-filled when
// made, wiped (header and bytes) when freed.
struct QELTaggedItem {
    QELContext *context;
    QELTaggedItem *next;
    std::int32_t tag; // chosen by the list's owner
    std::uint64_t length;
    // bytes follow
};

inline std::uint8_t *qelTaggedItemBytes(QELTaggedItem *item) { return reinterpret_cast<std::uint8_t *>(item + 1); }
inline const std::uint8_t *qelTaggedItemBytes(const QELTaggedItem *item)
{
    return reinterpret_cast<const std::uint8_t *>(item + 1);
}

// Items of any list whose bytes follow the header inline (the header has
// `context` and `length` members): one block from the context's memory
// manager, zero-filled, with a copy of the bytes; null when memory runs out
// or the length is over 4 GiB.
template <class Item>
Item *qelInlineItemNew(QELContext *context, const void *bytes, std::uint64_t length)
{
    if (length > (std::uint64_t{1} << 32) || (bytes == nullptr && length != 0))
        return nullptr;
    auto *item = static_cast<Item *>(
        qelMemAlloc(qelContextGetMemoryMgr(context), sizeof(Item) + std::size_t(length), QELMemFlag_Clear));
    if (item == nullptr)
        return nullptr;
    item->context = context;
    item->length = length;
    if (length != 0)
        std::memcpy(item + 1, bytes, std::size_t(length));
    return item;
}

// Wipes the header and the bytes, and releases the block.
template <class Item> void qelInlineItemFree(Item *item)
{
    qelSecureWipe(item, sizeof(Item) + std::size_t(item->length));
    static_cast<void>(qelMemFree(item)); // a block of our own making
}

// Frees a chain through its `next` links, each item with freeOne.
template <class Item, class Free> void qelInlineListFree(Item *first, Free freeOne)
{
    while (first != nullptr) {
        Item *next = first->next;
        freeOne(first);
        first = next;
    }
}

// A new item (null when memory runs out or the length is over 4 GiB).
QELTaggedItem *qelTaggedItemNew(QELContext *context, std::int32_t tag, const void *bytes, std::uint64_t length);
void qelTaggedItemFree(QELTaggedItem *item);
void qelTaggedItemFreeList(QELTaggedItem *first);
