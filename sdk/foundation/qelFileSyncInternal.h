// Durable file replacement. A file made to take another's place is flushed
// and synced before its name changes, and its folder synced after: a power
// cut then leaves either the old file or the whole new one, never an empty
// or short one under the name. The file replaced can be kept under a second
// name (a hard link) until the replacement is known to stand. Every step goes through one table that the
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
// A second name `to` for the file at `from` (a hard link), never following
// a symbolic link at `from` and never replacing anything at `to` (EEXIST).
// 0 or -1 with errno, as link(2).
int qelFileLink(const char *from, const char *to);
