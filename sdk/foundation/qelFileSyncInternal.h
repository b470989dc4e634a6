// Durable file replacement. A file made to take another's place is flushed
// and synced before its name changes, and its folder synced after: a power
// cut then leaves either the old file or the whole new one, never an empty
// or short one under the name. The file replaced can be kept under a second
// name (a hard link) until the replacement is known to stand. Every step,
// and every look whose answer decides one, goes through one table that the
// test build can swap (qelFileSetSyncLayerForTesting) to watch the order or
// make a step fail.
#pragma once

#include "qelErrors.h"

#include <cstdint>
#include <cstdio>

#include <sys/stat.h>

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
// stat(2), lstat(2), fstat(2), unlink(2), ftruncate(2) and fclose: 0 or
// -1 with errno. A look that fails is a failure of the step it decides,
// never an answer ("no file", "no link").
int qelFileStat(const char *path, struct stat *out);
int qelFileLstat(const char *path, struct stat *out);
int qelFileFstat(int fd, struct stat *out);
int qelFileUnlink(const char *path);
int qelFileTruncate(int fd, std::int64_t length);
// Closes a stream written; its descriptor is gone whatever the answer.
int qelFileCloseStream(std::FILE *stream);
