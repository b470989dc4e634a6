// Opening file specifications as platform streams (with optional record
// locks), stdio I/O objects and file objects; exclusive creation under a
// per-class permission mask, file sizes and temporary files.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct QELContext;
struct QELMemoryMgr;
struct QELFileSpec;
struct QELFileObject;
struct QELIO;

// Open flags.
constexpr std::uint16_t QELOpen_Read = 0x01;
constexpr std::uint16_t QELOpen_Write = 0x02;
constexpr std::uint16_t QELOpen_Append = 0x04;
constexpr std::uint16_t QELOpen_Truncate = 0x08;
constexpr std::uint16_t QELOpen_Create = 0x10;
constexpr std::uint16_t QELOpen_Text = 0x20;
constexpr std::uint16_t QELOpen_Lock = 0x400;

// File classes select the permission bits of created files: class 0 the
// platform default (0666 less the process umask), classes 1 to 12 owner
// read/write only.
constexpr int QELFileClass_Default = 0;
constexpr int QELFileClass_PublicRing = 2;
constexpr int QELFileClass_SecretRing = 3;
constexpr int QELFileClass_RandomSeed = 5;
constexpr int QELFileClass_EncodeOutput = 6;
constexpr int QELFileClassCount = 13;

[[nodiscard]] QELStatus qelFileSpecOpenFile(const QELFileSpec *spec, std::uint16_t flags, int fileClass,
                              std::FILE **outStream);
[[nodiscard]] QELStatus qelFileSpecFOpen(const QELFileSpec *spec, const char *mode, std::FILE **outStream);
[[nodiscard]] QELStatus qelFileClose(std::FILE *stream);
// Non-blocking whole-file record lock; bit 0 of the flags asks for a write lock.
[[nodiscard]] QELStatus qelFileLock(std::FILE *stream, std::uint32_t flags);
// Flags: bit 0 read/write ("r+b", else "rb"), bit 1 lock.
[[nodiscard]] QELStatus qelFileSpecOpenIO(const QELFileSpec *spec, std::uint32_t flags, QELIO **outIO);
QELFileObject *qelFileSpecOpenFileObj(QELContext *context, const QELFileSpec *spec,
                                      std::uint16_t flags, int fileClass, QELStatus *outStatus);
// A new file at the spec's path, open for writing as a file object with
// the class's permissions. The file must not exist: a file or a symbolic
// link of that name fails the open rather than being written or followed.
QELFileObject *qelFileSpecCreateFileObj(QELContext *context, const QELFileSpec *spec, int fileClass,
                                        QELStatus *outStatus);
// A new file beside the spec's file, made as qelFileSpecCreateFileObj
// makes one under a name drawn from the system's generator (another drawn
// while a name is taken), to be renamed over the spec's file once written.
// When the spec's file is a regular file, the new one takes its permission
// bits and, where the process may set them, its owner and group; a look
// at it that fails (other than for no file) fails the call with
// QELError_FileOpFailed, as the new file's permissions hang on it. On
// success *outStaging names the new file; on failure nothing is left, or
// (a new file that could not be removed) *outStaging names it.
// A file object written here, or opened for writing by
// qelFileSpecOpenFileObj, is closed through the file layer.
QELFileObject *qelFileSpecCreateStagingFileObj(QELContext *context, const QELFileSpec *spec, int fileClass,
                                               QELFileSpec **outStaging, QELStatus *outStatus);
// True when the name `path` itself (a link not followed) is the file of
// that device and inode.
bool qelFileIsAt(const char *path, std::uint64_t device, std::uint64_t inode);
// A second name (a hard link) beside the spec's file, drawn as a staging
// file's name is (another drawn while a name is taken), made with link(2),
// which replaces nothing at the name and follows no symbolic link. The file
// at the spec's path must be the one `device` and `inode` name, before the
// link and under the second name after it: QELError_FileOpFailed when it is
// not (nothing is left, or *outBackup names the second name made when it
// could not be removed). 0 with a null *outBackup when the file system
// gives the file no second name (no hard links there, the file at its most
// links, or not the caller's to link).
[[nodiscard]] QELStatus qelFileSpecLinkBackup(const QELFileSpec *spec, std::uint64_t device, std::uint64_t inode,
                                              QELFileSpec **outBackup);
// Where a file takes no second name: the file itself moved to a backup name
// drawn the same way (a rename that replaces nothing), so that it can be
// put back; its own name is then free until something is put there. The
// file at the spec's path must be the one `device` and `inode` name, before
// and after the move: QELError_FileOpFailed when it is not (a file moved
// that is not that one goes back; when it cannot, *outBackup still names
// where it is, with the failure).
[[nodiscard]] QELStatus qelFileSpecMoveBackup(const QELFileSpec *spec, std::uint64_t device, std::uint64_t inode,
                                              QELFileSpec **outBackup);
[[nodiscard]] QELStatus qelFileSpecCreateExclusive(const QELFileSpec *spec, int fileClass);
[[nodiscard]] QELStatus qelFileSpecGetSize(const QELFileSpec *spec, std::int64_t *outSize);
// A new, open (read/write) temporary file and the spec naming it; the caller
// removes the file when done.
std::FILE *qelFileSpecCreateTemp(QELContext *context, QELFileSpec **outSpec,
                                 QELStatus *outStatus);
// A spec naming a new, empty temporary file (mode 0600) that reserves a
// unique name; the caller removes it when done.
[[nodiscard]] QELStatus qelFileSpecNewTempName(QELMemoryMgr *mgr, const QELFileSpec *spec,
                                 QELFileSpec **outSpec);
