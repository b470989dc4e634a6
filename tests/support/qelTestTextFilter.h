// A plain model of the text filter's conversion, one byte at a time, for the
// tests and the fuzz target to compare the module with.
#pragma once

#include "qelTextFilterModuleInternal.h"

#include <cstdint>
#include <string>

namespace qeltest {

inline std::string textFilterModel(const std::string &in, const std::uint8_t *map, bool strip, int lineEndMode,
                                   std::size_t heldRuns = QELTextFilterHeldRuns)
{
    std::string out;
    std::string held; // white space not yet written
    std::size_t runs = 0;
    bool afterCR = false;
    const bool loneCRIsText = (lineEndMode & QELLineEnd_LoneCRIsText) != 0;
    lineEndMode &= ~QELLineEnd_LoneCRIsText;
    bool crWaiting = false; // a CR that is a line end only if an LF follows
    // The oldest run of one byte leaves the held white space as text.
    auto writeOldestRun = [&] {
        std::size_t n = 1;
        while (n < held.size() && held[n] == held[0])
            ++n;
        for (std::size_t i = 0; i < n; ++i)
            out += char(map[static_cast<unsigned char>(held[i])]);
        held.erase(0, n);
        --runs;
    };
    for (unsigned char b : in) {
        if (loneCRIsText) {
            if (crWaiting && b != '\n') {
                while (runs != 0)
                    writeOldestRun();
                out += char(map[std::uint8_t{'\r'}]);
            }
            crWaiting = b == '\r';
            if (crWaiting)
                continue;
        }
        if (lineEndMode == QELLineEnd_ClearText && b == '\n') {
            held.clear();
            runs = 0;
            out += "\r\n";
            continue;
        }
        const bool white =
            b == ' ' || b == '\t' || ((b == '\r' || b == 0) && lineEndMode == QELLineEnd_ClearText);
        if ((b == '\r' && !white) || b == '\n') {
            held.clear();
            runs = 0;
            if (lineEndMode == 0) {
                out += char(map[b]);
                continue;
            }
            if (b == '\n' && afterCR) {
                afterCR = false;
                continue;
            }
            if (lineEndMode != 1)
                out += '\r';
            if (lineEndMode != 2)
                out += '\n';
            afterCR = b == '\r';
            continue;
        }
        afterCR = false;
        if (white && (strip || lineEndMode == QELLineEnd_ClearText)) {
            if (held.empty() || static_cast<unsigned char>(held.back()) != b) {
                if (runs == heldRuns)
                    writeOldestRun();
                ++runs;
            }
            held += char(b);
            continue;
        }
        while (runs != 0)
            writeOldestRun();
        out += char(map[b]);
    }
    if (crWaiting) {
        while (runs != 0)
            writeOldestRun();
        out += char(map[std::uint8_t{'\r'}]);
    }
    return out;
}

// Clear-signed text as a reader gives it back, its lines ending in LF: CRs
// at the end of a line, or of the text, are white space the signature does
// not cover, and go with the line end.
inline std::string clearTextAsRead(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t crs = i;
        while (crs < text.size() && text[crs] == '\r')
            ++crs;
        if (crs > i && (crs == text.size() || text[crs] == '\n'))
            i = crs - 1;
        else
            out += text[i];
    }
    return out;
}

} // namespace qeltest
