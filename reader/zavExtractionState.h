// The state one extraction run shares between the block reader, the entry
// parser and the entry actions, the events the run raises to its caller,
// and the run's failure handling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qelErrors.h"
#include "zavArchive.h"

inline constexpr std::size_t kEntryNameArea = 4103;
inline constexpr std::size_t kMaxEntryPath = 4095;
inline constexpr std::size_t kCreateNameBufferSize = 4096;
inline constexpr std::uint64_t kDirectoryEntrySize = ~std::uint64_t{0};

enum ExtractionEventKind : std::int32_t {
    ExtractionEvent_Progress = 0,     // a: bytes done, b: total bytes
    ExtractionEvent_EntryFound = 1,   // a: full path
    ExtractionEvent_CreateFile = 4,   // a: full path, b: buffer for the name to create
    ExtractionEvent_EntryFailed = 5,  // a: entry or file name, b: status
};

struct ExtractionEvent {
    std::int32_t kind;
    union {
        std::uint64_t count;
        const char *path;
    } a;
    union {
        std::uint64_t count;
        char *buffer;               // kCreateNameBufferSize bytes
        std::int32_t status;
    } b;
};

// Answers 0 to go on; any other value stops the run with that status.
using ExtractionCallback = QELStatus (*)(void *reserved, ExtractionEvent *event, void *userData);

struct CreatedPath;
class DecryptAhead;

struct ExtractionState {
    std::FILE *archive;
    std::FILE *outputFile;          // file receiving content, or null
    ArchiveTrailer trailer;
    void *keyContext;
    std::uint32_t blocksRead;       // also the number of the next block
    std::uint32_t position;         // next byte in the plaintext block
    std::uint64_t dataLength;
    std::uint8_t plaintextBlock[kArchiveBlockSize];
    std::uint8_t ciphertextBlock[kArchiveBlockSize];
    QELStatus latchedError;         // first failure of the run
    std::uint8_t headerMode;        // 1 while a header is read, 0 for content
    char name[kEntryNameArea];
    std::uint64_t entrySize;
    std::uint64_t contentBytesWritten;
    std::uint64_t headerBytesSeen;
    const char *outputDirectory;    // ends in "/"
    int outputDirectoryFd;          // entries are created beneath it
    CreatedPath *createdPaths;
    ExtractionCallback callback;
    void *userData;
    DecryptAhead *decryptAhead;     // helper decrypting ahead, or null
};

// Keeps the run's first failure; later ones are dropped.
void latch(ExtractionState *state, QELStatus status);
// The callback's answer to the event, or 0 without a callback.
QELStatus raiseEvent(ExtractionState *state, ExtractionEvent &event);
void raiseEntryFailed(ExtractionState *state, const char *name, QELStatus status);
// False when the file could not be written out or closed.
bool closeOutputFile(std::FILE *file);
