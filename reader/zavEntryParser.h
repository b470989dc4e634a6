// The entry parser over the inflated data region: entry headers, each
// handed to the entry actions, and file content, written to the file they
// opened.
#pragma once

#include <cstddef>
#include <cstdint>

struct ExtractionState;

// Advances the parser by one inflated byte; ignored once a failure is
// latched.
void consumePayloadByte(std::uint8_t byte, ExtractionState *state);
// Takes the next inflated bytes, as that many consumePayloadByte calls
// would; stops at a latched failure.
void consumePayload(const std::uint8_t *bytes, std::size_t count, ExtractionState *state);
// At the end of the inflated data: latches QELError_CorruptData when it
// ended inside an entry's header or content.
void finishPayload(ExtractionState *state);
