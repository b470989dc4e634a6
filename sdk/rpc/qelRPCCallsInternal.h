// The calls of the service protocol as one table (call number, request
// items, reply items, whether the request carries secrets), one marshaller
// that sends any call of the table and reads its reply, the in-process
// branch of every call, and the choice between them.
//
// Item codes of the table:
//   i  a 32-bit integer (4 bytes)
//   b  a byte or boolean: sent as its low eight bits in 4 bytes; read back
//      as true exactly when the word is 1
//   h  a 64-bit value or handle (8 bytes)
//   s  a byte string (length word, bytes, padding to 4)
//   f  a file specification, sent as the byte string of its exported form
//   g  the same or none: an empty string stands for an absent one
//   k  a byte string read into secure memory (replies)
//   x  a 4-byte reply item that the client reads and drops
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct QELContext;
struct QELFileSpec;

// The one description of each call: number, name, request items, reply
// items, whether the request carries secrets. The call numbers, the
// marshaller's table and the in-process runner are all made from it.
#define QEL_RPC_CALLS(X)                                                         \
    X(0, Handshake, "ihhh", "h", false)                                          \
    X(1, KeyObjRawPacket, "h", "s", false)                                       \
    X(2, KeyDBFindKeyByID, "hsbb", "h", false)                                   \
    X(3, KeyObjEncrypt, "hsi", "s", false)                                       \
    X(4, KeyObjDecrypt, "hsbibsi", "s", true)                                    \
    X(5, KeyObjVerify, "hsisi", "i", false)                                      \
    X(6, KeyObjSign, "hsbibisi", "s", true)                                      \
    X(7, KeyObjUnlock, "hsbib", "b", true)                                       \
    X(8, KeyObjOpSizes, "hbbbi", "iii", false)                                   \
    X(9, KeyObjLockingInfo, "h", "iiii", false)                                  \
    X(10, KeyObjFetchInfo, "h", "s", false)                                      \
    X(11, KeyDBOpenFiles, "ifg", "his", false)                                   \
    X(12, KeyDBOpenFromBuffer, "s", "hixs", true)                                \
    X(13, KeyDBCommit, "h", "s", false)                                          \
    X(14, KeyDBRelease, "h", "", false)                                          \
    X(15, KeySetEnabled, "hb", "", false)                                        \
    X(16, KeySetAxiomatic, "hbbsbib", "", true)                                  \
    X(17, TrustPropagate, "hshi", "s", false)                                    \
    X(18, KeySigCheckSetWithProgress, "hshb", "s", false)                        \
    X(19, KeySigCountAndCheckCRLs, "hshb", "is", false)                          \
    X(20, KeySigCheckOne, "hhhbb", "bbb", false)                                 \
    /* DB, master, algorithm, bits, parameter, creation, expiration, user ID, */ \
    /* passphrase, is-passkey, master passphrase, cache time, cache flag, */     \
    /* handler and its value, two flags, option 78 (flag, value), option 48 */   \
    /* (ids, value), revokers (ids, class), three strings, key flags (value, */  \
    /* present), key-server preferences (value, present). */                     \
    X(21, KeyGenerate, "hhiiiiissbsibhhbbbisbsbsssibib", "sh", true)             \
    X(22, KeyAddUserID, "hbissbib", "s", true)                                   \
    X(23, UserIDCertify, "hhsbibbiibbs", "s", true)                              \
    X(24, UserIDSetPrimary, "hsbib", "s", true)                                  \
    X(25, SigRevoke, "hsbib", "s", true)                                         \
    X(26, KeyRevoke, "hsbib", "s", true)                                         \
    X(27, KeyChangePassphrase, "hhhssbib", "", true)                             \
    X(28, KeyPassphraseIsValid, "hsbib", "b", true)                              \
    X(29, KeySetOwnerTrust, "hi", "", false)                                     \
    X(30, KeyPassphraseToPasskey, "hs", "k", true)                               \
    X(31, KeyAddRevokers, "hsbibsi", "s", true)                                  \
    X(32, KeySetPreferences, "hsbibssibib", "s", true)                           \
    X(33, KeyDBCopyObject, "hh", "sh", false)                                    \
    X(34, KeyDBRemoveObject, "hh", "", false)                                    \
    X(35, KeyDBNewInMemory, "", "h", false)                                      \
    X(36, KeyDBFetchAllKeys, "h", "is", false)                                   \
    X(37, RandomPoolAddEvent, "bibb", "", false)                                 \
    X(38, RandomPoolGetStatus, "", "iiibb", false)                               \
    X(39, RandomGetBytes, "ii", "s", false)                                      \
    X(40, KeyDBTakeClientChanges, "h", "iss", false)                             \
    X(41, RandomAddBytes, "s", "", false)                                        \
    X(42, PassCachePurge, "", "", false)                                         \
    X(43, KeyDBAddKeySet, "hhsb", "s", false)                                    \
    X(44, RandomSeedFileSet, "f", "", false)                                     \
    X(45, ClientExit, "", "", false)                                             \
    X(46, Reserved46, "", "", false)                                             \
    X(47, RandomStir, "", "", false)                                             \
    X(48, KeyDBAddGeneratedKey, "hssssbsbsbib", "sh", true)                      \
    X(49, KeyDBAddGeneratedSubKey, "hsssbib", "sh", true)                        \
    X(50, TokenCount, "", "i", true)                                             \
    X(51, TokenGetInfo, "ii", "ibiiiisssii", true)                               \
    X(52, TokenKeyCommand, "hibsbsib", "", true)                                 \
    X(53, TokenCopyKey, "hsis", "", true)                                        \
    X(54, TokenSetSecret, "is", "", true)                                        \
    X(55, TokenSubmitSecret, "is", "", true)                                     \
    X(56, TokenPutCertificate, "iisss", "", true)                                \
    X(57, TokenPutData, "iiss", "", true)                                        \
    X(58, TokenGetData, "iis", "s", true)                                        \
    X(59, TokenSetConfigString, "s", "", true)                                   \
    X(60, TokenReplaceSecret, "iss", "", true)                                   \
    X(61, KeyDBCloseUnreferenced, "", "", false)                                 \
    X(62, KeyDBSetKeepAlive, "hi", "", false)                                    \
    X(63, PassCacheGetCounts, "", "iii", false)

enum QELRPCCall : std::uint32_t {
#define QEL_RPC_ENUM_ROW(number, name, request, reply, secure) QELRPCCall_##name = number,
    QEL_RPC_CALLS(QEL_RPC_ENUM_ROW)
#undef QEL_RPC_ENUM_ROW
};
inline constexpr std::uint32_t QELRPCCallCount = 64;
inline constexpr std::size_t QELRPCMaxItems = 30;

struct QELRPCCallInfo {
    std::uint32_t number;
    std::string_view name;
    std::string_view request;
    std::string_view reply;
    bool secure;
};

// The table row of a call; null outside 0-63.
const QELRPCCallInfo *qelRPCCallFind(std::uint32_t call);

// One item of a call. Integers, flags and handles travel in `value`; a
// request byte string in data/length (or, for a file specification, `spec`;
// the service side gets its exported bytes in data/length); a reply byte
// string in a new block (`block`, `length`) that its receiver frees with
// qelMemFree (qelRPCItemsRelease).
struct QELRPCItem {
    std::uint64_t value = 0;
    const void *data = nullptr;
    std::uint64_t length = 0;
    void *block = nullptr;
    const QELFileSpec *spec = nullptr;
};
void qelRPCItemsRelease(std::span<QELRPCItem> items);

// Sends a call of the table to the service and reads its reply into `out`
// (whose size is the row's reply count). The reply's status (or the local
// failure) is the result; outputs are written only when it is 0, except for
// the items read before a failing reader. Call 37's result is the reply's
// first word; call 43 reads its reply only when its last request item is
// set. A reply shorter than its items is QELError_ServiceReplyTruncated.
[[nodiscard]] QELStatus qelRPCCall(std::uint32_t call, std::span<const QELRPCItem> in, std::span<QELRPCItem> out);

// Reads a received reply's items (the read offset behind the header) into
// `out` by the call's row; what the marshaller does after the exchange.
struct QELRPCPacket;
[[nodiscard]] QELStatus qelRPCReadReply(std::uint32_t call, QELRPCPacket *reply, std::span<QELRPCItem> out);

// The in-process branch of a call: the same inputs, the same outputs in the
// same form (handles are object addresses, byte strings blocks of the
// context or of the global manager). This is also the body a service runs
// for each request it receives.
[[nodiscard]] QELStatus qelRPCRunLocal(QELContext *context, std::uint32_t call, std::span<const QELRPCItem> in,
                                       std::span<QELRPCItem> out);

// The dispatch of every call: through the service in service mode, else in
// process.
[[nodiscard]] QELStatus qelRPCInvoke(QELContext *context, std::uint32_t call, std::span<const QELRPCItem> in,
                                     std::span<QELRPCItem> out);

// Helpers of the dispatchers.
inline std::uint64_t qelRPCHandleOf(const void *object)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
}
template <typename T> T *qelRPCObjectOf(std::uint64_t handle)
{
    return reinterpret_cast<T *>(static_cast<std::uintptr_t>(handle));
}
inline QELRPCItem qelRPCValue(std::uint64_t value)
{
    QELRPCItem item;
    item.value = value;
    return item;
}
inline QELRPCItem qelRPCBytes(const void *data, std::uint64_t length)
{
    QELRPCItem item;
    item.data = data;
    item.length = data != nullptr ? length : 0;
    return item;
}
