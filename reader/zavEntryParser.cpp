// The entry parser: the inflated data region is a run of entries, each an
// 8-byte little-endian size (all ones for a directory) and a NUL-terminated
// name, followed by the file's content. Headers are assembled across the
// groups the inflater hands over, and content is copied into the file the
// entry actions opened for it.
#include "zavEntryParser.h"

#include <algorithm>

#include "zavEntryActions.h"
#include "zavExtractionState.h"

void consumePayload(const std::uint8_t *bytes, std::size_t count, ExtractionState *state)
{
    while (count > 0 && state->latchedError == QELError_NoErr) {
        if (state->headerMode == 0) {
            if (state->outputFile == nullptr) {
                latch(state, QELError_FileOpFailed);
                return;
            }
            const std::size_t take =
                std::min<std::uint64_t>(count, state->entrySize - state->contentBytesWritten);
            if (std::fwrite(bytes, 1, take, state->outputFile) != take) {
                latch(state, QELError_WriteFailed);
                return;
            }
            state->contentBytesWritten += take;
            bytes += take;
            count -= take;
            if (state->contentBytesWritten == state->entrySize) {
                std::FILE *file = state->outputFile;
                state->outputFile = nullptr;
                state->headerMode = 1;
                if (!closeOutputFile(file)) {
                    latch(state, QELError_WriteFailed);
                    return;
                }
            }
            continue;
        }

        const std::uint8_t byte = *bytes++;
        --count;
        if (state->headerBytesSeen < 8) {
            if (state->headerBytesSeen == 0)
                state->entrySize = 0;
            state->entrySize |= std::uint64_t{byte} << (8 * state->headerBytesSeen);
            ++state->headerBytesSeen;
            continue;
        }
        const std::uint64_t index = state->headerBytesSeen - 8;
        if (byte != 0 && index + 1 >= kEntryNameArea) {
            // No NUL within the name area: longer than any path allowed.
            state->name[kEntryNameArea - 1] = '\0';
            latch(state, QELError_BufferTooSmall);
            raiseEntryFailed(state, state->name, QELError_BufferTooSmall);
            return;
        }
        state->name[index] = static_cast<char>(byte == '\\' ? '/' : byte);
        ++state->headerBytesSeen;
        if (byte == 0)
            runEntryActions(state);
    }
}

void finishPayload(ExtractionState *state)
{
    // The stream must end between entries: inside a header or inside a
    // file's content, data is missing.
    if (state->headerMode == 1 ? state->headerBytesSeen != 0
                               : state->contentBytesWritten != state->entrySize)
        latch(state, QELError_CorruptData);
}
