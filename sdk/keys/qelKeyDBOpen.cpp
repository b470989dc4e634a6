// Opening key databases for callers. A ring file may have been written
// before some key or signature expired: the database then gets its trust
// propagated again, so that validities read from the ring's trust packets
// are not taken as current when they are stale (qelKeyDBOpenRingFiles does
// it, under the lock of the open). Revocations are settled by every read
// of a ring, however it was opened.
#include "qelKeyDBOpenInternal.h"

#include "qelContextInternal.h"
#include "qelFileSpecInternal.h"
#include "qelHelpers.h"
#include "qelKeyDBInternal.h"
#include "qelKeysServiceSeamsInternal.h"
#include "qelWipe.h"

QELStatus qelKeyDBOpenFilesLocal(QELContext *context, std::uint32_t flags, const QELFileSpec *spec,
                                 const QELFileSpec *secondSpec, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    QELStatus s = QELError_NoErr;
    QELKeyDB *db = qelKeyDBOpenRingFiles(context, spec, secondSpec, flags, &s);
    // Same rule as the taken-buffer path: a null database always comes back with a failing status.
    if (db == nullptr)
        return s != QELError_NoErr ? s : QELError_OutOfMemory;
    *outDB = db;
    return QELError_NoErr;
}

QELStatus qelKeyDBOpenFromBufferLocal(QELContext *context, const void *bytes, std::size_t length,
                                      QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    QELStatus s = QELError_NoErr;
    QELKeyDB *db = qelKeyDBReadBuffer(context, bytes, length, &s);
    if (db == nullptr)
        return s != QELError_NoErr ? s : QELError_OutOfMemory;
    *outDB = db;
    return QELError_NoErr;
}

// Two paths for a block the open takes over. The first path is used when there is no out pointer,
// or when the service is connected and `here` is false. It goes through the copying public open,
// which reports BadParams for a null out pointer. This function then wipes and frees the block
// itself, whatever that open returned. The second path reads the block in place.
QELStatus qelKeyDBOpenFromTakenBuffer(QELContext *context, void *bytes, std::size_t length, std::size_t size,
                                      bool here, QELKeyDB **outDB)
{
    // A null `bytes` skips the wipe and free, so a missing buffer reaches qelKeyDBOpenFromBuffer's
    // own checks untouched.
    if (outDB == nullptr || (qelServiceConnected() && !here)) {
        const QELStatus s = qelKeyDBOpenFromBuffer(context, bytes, length, outDB);
        if (bytes != nullptr) {
            qelSecureWipe(bytes, size);
            static_cast<void>(qelMemFree(bytes));
        }
        return s;
    }
    *outDB = nullptr;
    // From here qelKeyDBReadTakenBuffer owns the block and wipes and frees it in every case, so
    // this path must not free it again.
    return qel::noThrow([&]() -> QELStatus {
        QELStatus s = QELError_NoErr;
        *outDB = qelKeyDBReadTakenBuffer(context, bytes, length, size, &s);
        // A null result with no status set is reported as OutOfMemory, so a failure never reads as
        // success with a null database.
        if (*outDB == nullptr)
            return s != QELError_NoErr ? s : QELError_OutOfMemory;
        return QELError_NoErr;
    });
}

QELStatus qelKeyDBOpenFiles(QELContext *context, std::uint32_t flags, const QELFileSpec *spec,
                            const QELFileSpec *secondSpec, QELKeyDB **outDB)
{
    // The out pointer is cleared before any other check, so every failure below leaves the caller
    // holding null.
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    // The second ring spec is optional. Only a non-null one must be valid.
    if (!qelContextIsValid(context) || !qelFileSpecIsValid(spec) ||
        (secondSpec != nullptr && !qelFileSpecIsValid(secondSpec)))
        return QELError_BadParams;
    QEL_ENTER();
    try {
        // With the service connected, the open runs there. Otherwise it runs in this process, and
        // an allocation failure that escapes either path becomes OutOfMemory.
        if (qelServiceConnected())
            return qelKeysService().keyDBOpenFiles(context, flags, spec, secondSpec, outDB);
        return qelKeyDBOpenFilesLocal(context, flags, spec, secondSpec, outDB);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeyDBOpenFromBuffer(QELContext *context, const void *bytes, std::size_t length, QELKeyDB **outDB)
{
    if (outDB == nullptr)
        return QELError_BadParams;
    *outDB = nullptr;
    // A null buffer is accepted only with length 0, which reads as an empty ring.
    if (!qelContextIsValid(context) || (bytes == nullptr && length != 0))
        return QELError_BadParams;
    QEL_ENTER();
    try {
        if (qelServiceConnected())
            return qelKeysService().keyDBOpenFromBuffer(context, bytes, length, outDB);
        return qelKeyDBOpenFromBufferLocal(context, bytes, length, outDB);
    } catch (const std::bad_alloc &) {
        return QELError_OutOfMemory;
    }
}
