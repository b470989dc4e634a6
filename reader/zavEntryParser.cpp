// The entry parser: the inflated data region is a run of entries, each an
// 8-byte little-endian size (all ones for a directory) and a NUL-terminated
// name, followed by the file's content. Headers are assembled across the
// groups the inflater hands over, and content is copied into the file the
// entry actions opened for it.
#include "zavEntryParser.h"

#include <algorithm>

#include "zavEntryActions.h"
#include "zavExtractionState.h"

namespace {

// Copies the current file's next content bytes, up to the end of its entry,
// and closes the file at that end; the count taken (0 once a failure is
// latched).
std::size_t consumeContent(const std::uint8_t *bytes, std::size_t count, ExtractionState *state)
{
    if (state->outputFile == nullptr) {
        latch(state, QELError_FileOpFailed);
        return 0;
    }
    const std::size_t take = std::min<std::uint64_t>(count, state->entrySize - state->contentBytesWritten);
    if (std::fwrite(bytes, 1, take, state->outputFile) != take) {
        latch(state, QELError_WriteFailed);
        return 0;
    }
    state->contentBytesWritten += take;
    if (state->contentBytesWritten == state->entrySize) {
        std::FILE *file = state->outputFile;
        state->outputFile = nullptr;
        state->headerMode = 1;
        if (!closeOutputFile(file)) {
            latch(state, QELError_WriteFailed);
            return 0;
        }
    }
    return take;
}

// One byte of an entry's header: the size's eight bytes, least significant
// first, then the name up to its NUL, which hands the entry to the entry
// actions.
void consumeHeaderByte(std::uint8_t byte, ExtractionState *state)
{
    if (state->headerBytesSeen < 8) {
        if (state->headerBytesSeen == 0)
            state->entrySize = 0;
        state->entrySize |= std::uint64_t{byte} << (8 * state->headerBytesSeen);
        ++state->headerBytesSeen;
        return;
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

}  // namespace

void consumePayloadByte(std::uint8_t byte, ExtractionState *state)
{
    if (state->latchedError != QELError_NoErr)
        return;
    if (state->headerMode == 0)
        static_cast<void>(consumeContent(&byte, 1, state));
    else
        consumeHeaderByte(byte, state);
}

// File content is copied in runs as long as the entry allows; header bytes
// go one at a time.
void consumePayload(const std::uint8_t *bytes, std::size_t count, ExtractionState *state)
{
    while (count > 0 && state->latchedError == QELError_NoErr) {
        if (state->headerMode == 0) {
            const std::size_t taken = consumeContent(bytes, count, state);
            bytes += taken;
            count -= taken;
            continue;
        }
        consumePayloadByte(*bytes++, state);
        --count;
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
