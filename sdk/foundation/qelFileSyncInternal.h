// Durable file replacement. A file made to take another's place is flushed
// and synced before its name changes, and its folder synced after: a power
// cut then leaves either the old file or the whole new one, never an empty
// or short one under the name. Every step goes through one table that the
// test build can swap (qelFileSetSyncLayerForTesting) to watch the order or
// make a step fail.
#pragma once

#include "qelErrors.h"

#include <cstdio>

// The stream's buffered bytes written out and the file synced to its disk.
[[nodiscard]] QELStatus qelFileSyncStream(std::FILE *stream);
// The file behind a descriptor synced to its disk.
[[nodiscard]] QELStatus qelFileSyncDescriptor(int fd);
// The folder holding `path` synced, so that a rename in it lasts. A file
// system that cannot sync a folder (EINVAL) has nothing to do.
[[nodiscard]] QELStatus qelFileSyncFolderOf(const char *path);
// Renames `from` to `to`; with `noReplace` the rename fails (EEXIST) when
// anything, a link included, is at `to`, and nothing at `to` is touched.
// 0 or -1 with errno, as rename(2).
int qelFileRename(const char *from, const char *to, bool noReplace);
// `from`, already synced, takes its place at `to` (see qelFileRename) and the
// folder of `to` is synced. QELError_ItemAlreadyExists when `noReplace`
// found something at `to`; QELError_FileOpFailed for any other failure, the
// folder sync's included.
[[nodiscard]] QELStatus qelFilePutInPlace(const char *from, const char *to, bool noReplace);
