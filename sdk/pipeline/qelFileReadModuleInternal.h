// The File Read Module: the source that pumps a file object into a chain by
// the source protocol, in blocks of up to QELFileReadModuleBufferSize bytes
// through an inline buffer. A
// read that gives nothing ends the input only when the file reports no error;
// a read error is the pump's result.
#pragma once

#include "qelPipeModuleInternal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct QELContext;
struct QELFileObject;
struct QELFileSpec;
struct QELMemoryMgr;

constexpr std::uint32_t QELFileReadModuleMagic = 0x46524D44; // "FRMD"
constexpr std::size_t QELFileReadModuleBufferSize = std::size_t{1} << 20; // few, large reads: at most this much

// Called after every piece taken downstream with (user value, bytes done,
// total); a non-zero answer stops the pump and is returned.
using QELFileReadProgressProc = QELPipeProgressProc;

struct QELFileReadModule {
    std::uint32_t magic;
    QELMemoryMgr *memoryMgr;     // the context's, which made the record
    const char *name;            // "File Read Module"
    QELFileObject *file;
    std::uint8_t *buffer;        // `capacity` bytes, aligned to a cache line
    void *bufferBlock;           // the allocation holding it
    std::size_t capacity;        // up to QELFileReadModuleBufferSize, less for a smaller file
    std::size_t touched;         // the leading bytes of buffer that reads have written
    std::uint8_t *current;       // next byte of buffer to write downstream
    std::uint64_t total;         // file size, 0 when unknown
    std::int64_t remaining;      // bytes still to come; below 0 when the size is unknown
    std::uint64_t pending;       // bytes in buffer not yet taken downstream
    QELFileReadProgressProc progress;
    void *progressUser;
    std::int32_t beginState;     // 0 before BeginInput, 1 after, 2 after EndInput
    std::int32_t announceState;  // -1 size unknown, 0 before the announcement, 1 after
    std::int32_t close;          // close the file when the source is destroyed
    QELStatus readError;         // a read failure met while peeking
    struct QELFileReadAhead *ahead; // the read-ahead, once the file proved large
};

// A source over the file object (its size decides the announcements); null
// when memory fails, the file object then still belonging to the caller.
QELFileReadModule *qelFileReadModuleCreate(QELContext *context, QELFileObject *file, std::int32_t close);
// A source over a read-mode file object over a C stream (closed with the
// source when `close` is set); null on failure (the stream stays open).
QELFileReadModule *qelFileReadModuleCreateFromStream(QELContext *context, std::FILE *stream, bool close);
// A source over the file the spec names, opened with the flags (file class
// 0); null with the opener's status, or QELError_OutOfMemory, in outStatus.
// The word is always 0.
QELFileReadModule *qelFileSpecOpenReadModule(QELContext *context, const QELFileSpec *spec,
                                             std::uint16_t flags, QELStatus *outStatus,
                                             std::int32_t *outWord);
// Closes the file when the close flag is set (its status is the result),
// then frees the source.
[[nodiscard]] QELStatus qelFileReadDestroy(QELFileReadModule *source);
void qelFileReadSetProgress(QELFileReadModule *source, QELFileReadProgressProc progress, void *userValue);
// Pumps the whole file into the chain at head. A pump that stopped on a
// failure can be called again: pending bytes are offered again first and
// nothing is announced twice.
[[nodiscard]] QELStatus qelFileReadPump(QELFileReadModule *source, QELPipeModule *head);
// The bytes at the front of the input (filling the buffer first); they stay
// pending and are pumped later. A read error met here is returned by the
// pump.
const std::uint8_t *qelFileReadPeek(QELFileReadModule *source, std::uint64_t *outLength);
