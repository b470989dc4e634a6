// Tagged items: allocated from the context's memory manager with their bytes
// inline, wiped when freed.
#include "qelTaggedItemInternal.h"

QELTaggedItem *qelTaggedItemNew(QELContext *context, std::int32_t tag, const void *bytes, std::uint64_t length)
{
    QELTaggedItem *item = qelInlineItemNew<QELTaggedItem>(context, bytes, length);
    if (item != nullptr)
        item->tag = tag; // the block is zero-filled: next is null
    return item;
}

void qelTaggedItemFree(QELTaggedItem *item)
{
    if (item != nullptr)
        qelInlineItemFree(item);
}

void qelTaggedItemFreeList(QELTaggedItem *first) { qelInlineListFree(first, qelTaggedItemFree); }
