// Block reader: the plaintext of the archive's data region, read and
// decrypted block by block for the inflater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zavArchive.h"

struct ExtractionState;

// The block reader raises a progress event at every tenth block.
inline constexpr std::uint32_t kBlocksPerProgressEvent = 10;

// Block reader: the next plaintext byte, or -1 at the end of the data or
// after a latched error.
int readPlainByte(ExtractionState *state);
// The same for up to count bytes at once; fewer only at the end or after a
// latched error.
std::size_t readPlainBytes(ExtractionState *state, std::uint8_t *out, std::size_t count);

// Helper threads decrypting the data region ahead of the block reader.
class DecryptAhead;
struct DecryptAheadStop {
    void operator()(DecryptAhead *ahead) const;
};
using DecryptAheadHandle = std::unique_ptr<DecryptAhead, DecryptAheadStop>;
// Starts the helpers for the archive open on archiveFd; null when they
// cannot be had, and the block reader then decrypts in line.
DecryptAheadHandle startDecryptAhead(int archiveFd, const ArchiveTrailer &trailer, void *keyContext);

// Test switch: the number of decrypt-ahead helpers (1 .. 8) instead of the
// machine's choice; 0 restores that choice.
void zavTestSetDecryptHelpers(std::size_t count);
