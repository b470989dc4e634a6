// The inflater over the data region's plaintext, feeding the groups it
// inflates to a sink.
#pragma once

#include <cstddef>
#include <cstdint>

struct ExtractionState;

// Where the inflater takes its input chunks from and hands its output groups
// to. The extraction uses the block reader and the entry parser; a caller
// may interpose to watch the exact order of chunks and groups.
struct InflateSink {
    void *context;
    std::size_t (*refill)(void *context, ExtractionState *state, std::uint8_t *input, std::size_t count);
    void (*handOver)(void *context, ExtractionState *state, const std::uint8_t *bytes, std::size_t count);
    // True when nothing the sink does is seen between the blocks that raise
    // no event, nor between whole groups (the entry parser stops at a
    // latched failure by itself): a refill may then take the blocks up to
    // the next one that raises an event, and a hand-over several whole
    // groups. A sink that watches every block and group leaves it false.
    bool quietBetweenEvents = false;
};
// Inflates the whole data region from the block reader into the entry
// parser; latches QELError_CorruptData when it is damaged or cut short.
void inflatePayload(ExtractionState *state);
// The same through any sink.
void inflatePayloadTo(ExtractionState *state, const InflateSink &sink);
void *zlibAlloc(void *opaque, unsigned items, unsigned size);
void zlibFree(void *opaque, void *block);
