// Extraction: the run, from the block reader through the inflater and the
// entry parser to the entry actions.
//
// Everything runs in constant memory, whatever the size of the archive: a
// small ring of decrypted block batches, one inflater input chunk, one
// output chunk and one entry header at a time. The first failure is latched
// in the state; from then on nothing more is read or written and the run
// ends with it.
#include "zavExtract.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "qelWipe.h"
#include "zavBlockReader.h"
#include "zavEntryParser.h"
#include "zavInflate.h"
#include "zavReader.h"
#include "zavTerminal.h"

namespace {

constexpr std::size_t kArchiveStreamBuffer = 64 * 1024;

void runExtraction(ExtractionState *state)
{
    inflatePayload(state);
    finishPayload(state);
}

}  // namespace

QELStatus extractArchive(const ArchiveTrailer &trailer, void *keyContext, CreatedPath **createdPaths,
                         const char *archivePath, const char *outputDirectory,
                         ExtractionCallback callback, void *userData)
{
    auto state = std::make_unique<ExtractionState>();
    std::memset(state.get(), 0, sizeof(ExtractionState));
    state->outputDirectoryFd = -1;
    state->createdPaths = createdPaths != nullptr ? *createdPaths : nullptr;
    state->callback = callback;
    state->userData = userData;

    std::FILE *archive = std::fopen(archivePath, "rb");
    if (archive == nullptr)
        return QELError_CantOpenFile;
    std::setvbuf(archive, nullptr, _IOFBF, kArchiveStreamBuffer);
    fseeko(archive, static_cast<off_t>(trailer.dataOffset), SEEK_SET);

    std::string directory = outputDirectory != nullptr ? outputDirectory : "";
    std::replace(directory.begin(), directory.end(), '\\', '/');

    state->archive = archive;
    state->trailer = trailer;
    state->keyContext = keyContext;
    state->dataLength = trailer.dataLength;
    state->latchedError = QELError_NoErr;
    state->headerMode = 1;
    state->outputDirectory = directory.c_str();
    state->outputDirectoryFd = openDirectoryHandle(directory.empty() ? "/" : directory.c_str());

    {
        // Cipher work overlaps inflation and output when helper threads can
        // be had; without them the same blocks are decrypted in line.
        DecryptAheadHandle ahead = startDecryptAhead(::fileno(archive), trailer, keyContext);
        state->decryptAhead = ahead.get();
        runExtraction(state.get());
        state->decryptAhead = nullptr;
    }

    if (state->outputFile != nullptr) {
        if (!closeOutputFile(state->outputFile))
            latch(state.get(), QELError_WriteFailed);
        state->outputFile = nullptr;
    }
    qelSecureWipe(state->plaintextBlock, kArchiveBlockSize);
    qelSecureWipe(state->ciphertextBlock, kArchiveBlockSize);

    ExtractionEvent event{};
    event.kind = ExtractionEvent_Progress;
    event.a.count = state->dataLength;
    event.b.count = state->dataLength;
    raiseEvent(state.get(), event);

    if (state->outputDirectoryFd >= 0)
        ::close(state->outputDirectoryFd);
    std::fclose(archive);
    if (createdPaths != nullptr)
        *createdPaths = state->createdPaths;
    return state->latchedError;
}

QELStatus onExtractionEvent(void *, ExtractionEvent *event, void *userData)
{
    auto *settings = static_cast<ReaderSettings *>(userData);
    if (event == nullptr)
        return QELError_NoErr;
    switch (event->kind) {
    case ExtractionEvent_CreateFile: {
        const char *path = event->a.path;
        char *buffer = event->b.buffer;
        auto copyPath = [&] {
            std::strncpy(buffer, path, kCreateNameBufferSize - 1);
            buffer[kCreateNameBufferSize - 1] = '\0';
        };
        if (!pathExists(path) || (settings != nullptr && settings->overwrite)) {
            copyPath();
            return QELError_NoErr;
        }
        printOutput(std::string("File '") + path + "' already exists, do you want to overwrite it (y/N)? ");
        char answer[2] = {};
        if (readTerminalLine(answer, sizeof answer, stdout) == -1) {
            printErrorLine(settings, "Error reading keyboard input.");
            return QELError_ReadFailed;
        }
        if (answer[0] == 'Y' || answer[0] == 'y') {
            copyPath();
            return QELError_NoErr;
        }
        printOutput("\nEnter new file name : ");
        if (readTerminalLine(buffer, kCreateNameBufferSize, stdout) == -1) {
            printErrorLine(settings, "Error reading keyboard input.");
            return QELError_ReadFailed;
        }
        return QELError_NoErr;
    }
    case ExtractionEvent_EntryFailed:
        printErrorLine(settings, std::string("Error decoding file ") + event->a.path);
        return QELError_NoErr;
    default:
        return QELError_NoErr;
    }
}
