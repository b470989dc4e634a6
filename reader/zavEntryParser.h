// The entry parser over the inflated data region: entry headers, each
// handed to the entry actions, and file content, written to the file they
// opened.
#pragma once

#include <cstddef>
#include <cstdint>

struct ExtractionState;

// Takes the next inflated bytes; stops at a latched failure.
void consumePayload(const std::uint8_t *bytes, std::size_t count, ExtractionState *state);
// At the end of the inflated data: latches QELError_CorruptData when it
// ended inside an entry's header or content.
void finishPayload(ExtractionState *state);
