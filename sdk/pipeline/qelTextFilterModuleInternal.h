// The Text Filter Module: translates every byte through a 256-byte map, can
// drop the white space (spaces and tabs, RFC 4880 section 7.1) at the end of
// each line, and can rewrite every line end (LF, CR or CR LF) into one form.
#pragma once

#include "qelPipeModuleInternal.h"

inline constexpr std::size_t QELTextFilterBuffer = 8192;
// White space waiting for the next byte is held as runs of one byte (a run
// of spaces, a run of tabs, ...). A stretch that alternates more often than
// this has its oldest run written out as ordinary text.
inline constexpr std::size_t QELTextFilterHeldRuns = 32;

// Line-end modes.
inline constexpr std::int32_t QELLineEnd_Keep = 0; // translated like any other byte
inline constexpr std::int32_t QELLineEnd_LF = 1;
inline constexpr std::int32_t QELLineEnd_CR = 2;
inline constexpr std::int32_t QELLineEnd_CRLF = 3;

// The map is not copied and must outlive the module. With stripping, the
// spaces and tabs before a line end and at the end of the input are dropped.
// Returns the downstream slot, or null.
QELPipeModule **qelTextFilterModuleCreate(QELContext *context, QELPipeModule **slot, const std::uint8_t *charMap,
                                          bool stripTrailingSpaces, std::int32_t lineEndMode);

// The map that leaves every byte as it is.
const std::uint8_t *qelTextFilterIdentityMap();
