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
// The text a clear-signed message's signature covers, as RFC 4880 sections
// 5.2.1 and 7.1 define it and GnuPG writes and reads it: only LF ends a line
// (a CR before it belongs to the line), spaces, tabs and CRs at the end of
// each line are dropped, and lines end in CR LF. A CR inside a line stays.
// NUL octets at a line's end are dropped too, as GnuPG drops them on both
// sides (its trimming takes NUL for one of the trailing characters).
inline constexpr std::int32_t QELLineEnd_ClearText = 4;
// Added to QELLineEnd_LF, QELLineEnd_CR or QELLineEnd_CRLF: a CR ends a line
// only with an LF after it, and a CR alone passes as text (clear-signed text
// on its way out, whose readers take only LF for a line end).
inline constexpr std::int32_t QELLineEnd_LoneCRIsText = 0x100;

// The map is not copied and must outlive the module. With stripping, the
// spaces and tabs before a line end and at the end of the input are dropped.
// Returns the downstream slot, or null.
QELPipeModule **qelTextFilterModuleCreate(QELContext *context, QELPipeModule **slot, const std::uint8_t *charMap,
                                          bool stripTrailingSpaces, std::int32_t lineEndMode);

// The map that leaves every byte as it is.
const std::uint8_t *qelTextFilterIdentityMap();
