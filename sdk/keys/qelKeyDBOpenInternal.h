// Opening key databases for callers: from key-ring files, with the signature
// checks and trust propagation a ring written some time ago needs, and from
// a key ring held in memory.
#pragma once

#include "qelKeyDB.h"

#include <cstddef>
#include <cstdint>

struct QELFileSpec;

// The in-process back ends of qelKeyDBOpenFiles and qelKeyDBOpenFromBuffer:
// the result is null on every failure.
[[nodiscard]] QELStatus qelKeyDBOpenFilesLocal(QELContext *context, std::uint32_t flags,
                                               const QELFileSpec *spec, const QELFileSpec *secondSpec,
                                               QELKeyDB **outDB);
[[nodiscard]] QELStatus qelKeyDBOpenFromBufferLocal(QELContext *context, const void *bytes,
                                                    std::size_t length, QELKeyDB **outDB);
// qelKeyDBOpenFromBuffer for bytes in a block of `size` bytes from the
// SDK's memory manager, which the open takes over: wiped and freed in every
// case, in process as soon as the database holds its own copy. With `here`
// the bytes are read in this process even where the service is connected:
// keys bound for a database whose signatures alone are placed here (under
// copies of the keys they were made over, which a mirror of the service's
// database would keep from the service).
[[nodiscard]] QELStatus qelKeyDBOpenFromTakenBuffer(QELContext *context, void *bytes, std::size_t length,
                                                    std::size_t size, bool here, QELKeyDB **outDB);
