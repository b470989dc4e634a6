// The process-wide registry of live handles. Every object a caller holds
// by pointer (contexts, memory managers and blocks, key databases, sets,
// lists, iterators and filters, file specifications, hash, cipher, CBC,
// CFB and HMAC objects, option lists, public-key and private-key contexts)
// is entered when it is made and taken out when it is freed, so
// that a handle can be checked before a single byte of it is read: a
// second free or a use after free answers a status instead of reading freed
// memory. A freed address that the heap hands out again for a new object of
// the same kind passes as that object; nothing short of handles that are not
// addresses could tell them apart.
#pragma once

#include <cstddef>
#include <cstdint>

enum class QELHandleKind : std::uint8_t {
    MemoryMgr,
    MemoryBlock,
    Context,
    KeyDB,
    KeySet,
    KeyList,
    KeyIter,
    KeyFilter,
    FileSpec,
    Hash,
    Cipher,
    CBC,
    CFB,
    HMAC,
    OptionList,
    PublicKeyContext,
    PrivateKeyContext,
    Count
};

// Enters a handle with an optional owner (a block's manager, a database's
// context); false when the registry has no memory for it, and the object
// must then not be handed out. Entering a live handle again replaces its owner.
[[nodiscard]] bool qelHandleAdd(QELHandleKind kind, const void *handle, const void *owner = nullptr) noexcept;
// Takes a handle out; false when it was not live (a second free).
bool qelHandleRemove(QELHandleKind kind, const void *handle) noexcept;
bool qelHandleLive(QELHandleKind kind, const void *handle) noexcept;
// Takes a handle out and gives its owner; false when it was not live. Of
// two threads freeing the same handle at once, one only gets true.
bool qelHandleTake(QELHandleKind kind, const void *handle, const void **outOwner) noexcept;
// True when the address is live as an object of any kind but a memory
// manager or block. Objects are made of memory blocks, but a block that is
// an object is freed by its own release call only: the memory calls ask
// this first and leave such a block alone.
bool qelHandleIsObject(const void *handle) noexcept;
// The owner the handle was entered with; false when it is not live.
bool qelHandleOwner(QELHandleKind kind, const void *handle, const void **outOwner) noexcept;
// Live handles of the kind entered with this owner.
std::size_t qelHandleCountOwned(QELHandleKind kind, const void *owner) noexcept;
