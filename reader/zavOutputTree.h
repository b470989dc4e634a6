// The tree beneath the output directory: making files and directories there
// without following a link out of it, and the list of created paths that a
// failed run removes again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "qelErrors.h"

// One created path; the list's head is the newest.
struct CreatedPath {
    char *path;
    std::uint8_t isDirectory;       // 0 a file, 1 a directory, or kPreexistingDirectory
    CreatedPath *next;
};

// Marks a listed directory that existed before the run (the output
// directory): a rollback passes over it, never removing it even when empty.
inline constexpr std::uint8_t kPreexistingDirectory = 2;

// 1, or -1 on a failure other than an existing or inaccessible directory.
// Each directory the call makes (never one that existed) is added to
// *created when that is given.
int makeDirectories(const char *base, const char *relative, CreatedPath **created = nullptr);
// QELError_OutOfMemory when the node or the path copy cannot be allocated.
QELStatus recordCreatedPath(CreatedPath **head, const char *path);
void rollbackCreatedPaths(CreatedPath *head);

// True when a relative entry name has a ".." component.
bool entryNameClimbs(const char *name);

// Splits a relative path at "/" into its non-empty components.
std::vector<std::string_view> splitPath(std::string_view path);

// A handle on the directory at the path, held as a path only (creating
// beneath a directory needs write and search permission on it, never read
// permission); -1 when it cannot be opened.
int openDirectoryHandle(const char *path);

// True when following the name beneath the output directory could lead
// anywhere else: an existing component is a symbolic link, or the entry
// itself already exists as something other than a file or a directory (a
// pipe would block the run, a device is nothing an archive may write to).
bool nameIsUnsafe(int outputDirectoryFd, const char *name);

// Creates (truncating) the file named by the relative name beneath the
// output directory without following a symbolic link anywhere on the way.
std::FILE *createFileBeneath(int outputDirectoryFd, const char *name);
