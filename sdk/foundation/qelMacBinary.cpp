// MacBinary II decoding and the creator/type table.
#include "qelMacBinaryInternal.h"

#include "qelByteOrderInternal.h"
#include "qelHelpers.h"
#include "qelFileOpenInternal.h"
#include "qelFileSpecInternal.h"
#include "qelForkInternal.h"
#include "qelIOInternal.h"
#include "qelLock.h"
#include "qelMemoryInternal.h"
#include "qelUtilitiesInternal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <type_traits>
#include <utility>
#include <unistd.h>

namespace {

// Codes shorter than four characters carry trailing spaces. The QELm and
// QELk lines name this system's own message and key files.
constexpr char kBuiltInTable[] =
    "# Mapping table for MacBinary and file name extension conversion\n"
    "# Format: \n"
    "#     <4 char Mac creator><tab><4 char Mac type><tab><1-3 letter DOS extension>\n"
    "\n"
    "# The special code **** indicates a wild card for creator or type\n"
    "# Hex may be used for creator & type in the format 0xHHHHHHHH\n"
    "# Comment lines begin with '#'\n"
    "\n"
    "CWIE\tTEXT\th\n"
    "CWIE\tTEXT\tc\n"
    "CWIE\tTEXT\tcp\n"
    "CWIE\tTEXT\tcpp\n"
    "ttxt\tTEXT\ttxt\n"
    "MOSS\tTEXT\thtm\n"
    "SITx\tTEXT\thqx\n"
    "JVWR\tJPEG\tjpg\n"
    "JVWR\tGIFf\tgif\n"
    "SIT!\tBINA\tzip\n"
    "SIT!\tBINA\tgz\n"
    "SIT!\tBINA\ttar\n"
    "SIT!\tBINA\tuu\n"
    "SIT!\tBINA\tbin\n"
    "SIT!\tBINA\tarc\n"
    "SIT!\tBINA\tz\n"
    "8BIM\tGIFf\tgif\n"
    "8BIM\t8BPS\tpsd\n"
    "8BIM\tTPIC\ttga\n"
    "8BIM\tJPEG\tjpg\n"
    "ALD3\tALB3\tpm3\n"
    "ALD4\tALB4\tpm4\n"
    "ALD5\tALB5\tpm5\n"
    "ALD6\tALB6\tpm6\n"
    "MSPJ\tMPP \tmpp\n"
    "MSPJ\tMPX \tmpp\n"
    "AnVw\t****\tgl\n"
    "arc*\tmArc\tarc\n"
    "BnHq\tTEXT\thqx\n"
    "Booz\tZoo \tzoo\n"
    "CARO\tPDF \tpdf\n"
    "CPCT\tPACT\tcpt\n"
    "DAD2\tdrw2\tcvs\n"
    "DArj\tBINA\tarj\n"
    "dCpy\tdlmg\tima\n"
    "dPro\tEPSF\teps\n"
    "dPro\tPICT\tmac\n"
    "FMPR\tFMPR\tfm\n"
    "GKON\tCGMm\tcgm\n"
    "GKON\tDLdI\tdl\n"
    "GKON\tFLI \tfli\n"
    "GKON\tICO \tico\n"
    "GKON\tILBM\tiff\n"
    "GKON\tIMGg\timg\n"
    "GKON\tILBM\tlbm\n"
    "GKON\tMSPp\tmsp\n"
    "GKON\tSTAD\tPAC\n"
    "GKON\tPPGM\tpbm\n"
    "GKON\tPICS\tpcs\n"
    "GKON\tPCXx\tpcx\n"
    "GKON\tPPGM\tpgm\n"
    "GKON\tHPGL\tplt\n"
    "GKON\tPMpm\tpm\n"
    "GKON\tPPGM\tppm\n"
    "GKON\tRIFF\trif\n"
    "GKON\tRLE \trle\n"
    "GKON\tSHPp\tshp\n"
    "GKON\tSpec\tspc\n"
    "GKON\tSUNn\tsr\n"
    "GKON\tSUNn\tsun\n"
    "GKON\tSCRN\tsup\n"
    "GKON\tTARG\ttga\n"
    "GKON\tWMF \twmf\n"
    "GKON\tFLI \tflc\n"
    "Gzip\tGzip\tgz\n"
    "JVWR\tJPEG\tjpg\n"
    "JVWR\tBMPp\tvga\n"
    "L123\tWKS \twks\n"
    "LARC\tLHA \tlha\n"
    "LARC\tLHA \tlzh\n"
    "LZIV\tZIVU\tz\n"
    "mdos\tBINA\texe\n"
    "mMPG\tMPEG\tmpg\n"
    "MSWD\tW8BN\tdoc\n"
    "MSWD\tW6BN\tdoc\n"
    "MSWD\tWDBN\tdoc\n"
    "MSWD\tWTBN\tdot\n"
    "MSWD\tTEXT\ttxt\n"
    "MSWD\tRTF \trtf\n"
    "MSWD\t****\tdoc\n"
    "OTEX\tODVI\tdvi\n"
    "OTEX\tTEXT\ttex\n"
    "QELm\tTEXT\tasc\n"
    "QELm\tsigF\tsig\n"
    "QELm\tencF\tqem\n"
    "QELm\tsgnF\tqsm\n"
    "QELm\tarmF\tasc\n"
    "QELk\tpubR\tpkr\n"
    "QELk\tsecR\tskr\n"
    "QELk\trndS\trnd\n"
    "QELk\tgrpF\tgrp\n"
    "QELk\tshrF\tshf\n"
    "PPT3\tSLD8\tppt\n"
    "PPT3\tSLD3\tppt\n"
    "PPT3\tPPOT\tpot\n"
    "pZIP\tpZIP\tzip\n"
    "SCPL\tAIFF\taif\n"
    "SCPL\tULAW\tau\n"
    "SCPL\tSTrk\tmod\n"
    "SCPL\t8SVX\tsvx\n"
    "SCPL\tWAVE\twav\n"
    "SITx\tSIT!\tsit\n"
    "SITx\tSITD\tsit\n"
    "TAR \tTARF\ttar\n"
    "ttxt\tPICT\tpct\n"
    "ttxt\tPICT\tpic\n"
    "TVOD\tMooV\tqt\n"
    "UPIT\tPIT \tpit\n"
    "WPC2\t.WP5\twp\n"
    "WPC2\t.WP5\twp5\n"
    "XCEL\tXLS8\txls\n"
    "XCEL\tXLS5\txls\n"
    "XCEL\tXLS4\txls\n"
    "XCEL\tXLC3\txlc\n"
    "XCEL\tXLM3\txlm\n"
    "XCEL\tXLW \txlw\n"
    "XCEL\tTEXT\tslk\n"
    "XCEL\t****\txls\n"
    "XPRS\tXDOC\tqxd\n"
    "****\tTEXT\ttxt\n"
    "****\tpZIP\tzip\n"
    "****\tZIVU\tzip\n"
    "****\tMidi\tmdi\n"
    "****\tPAK \tpak\n"
    "****\tmArc\tarc\n"
    "****\tZOO \tzoo\n"
    "****\tGIFf\tgif\n"
    "****\tJPEG\tjpg\n"
    "****\tTIFF\ttif\n"
    "****\tEPSF\teps\n"
    ;

// The extensions qelMacBinaryIsTextName accepts, compared without regard to case; a decoded TEXT
// file whose name already ends in one of them keeps that extension instead of taking one from the
// table.
constexpr const char *kTextExtensions[] = {
    "c",   "h",   "cpp", "cp",  "cc",  "cxx", "asm", "txt", "slk", "tex", "tx8", "rtf", "htm", "asc",
    "bas", "bat", "cmd", "csv", "dif", "faq", "hqx", "ini", "mak", "me",  "p",   "pas", "prn",
};

// The step by which EntryArray grows: the first append allocates 10 slots, and the eleventh
// reallocates to 20.
constexpr std::size_t kTableGrowth = 10;

// The process's table: read-only between start-up and clean-up. Plain
// storage, so that the table stays usable whatever the order in which
// static objects go at exit.
struct TypeTable {
    // Guards every field below, for loads, frees and lookups alike.
    QELLock lock; // held across a fork
    // Lookups refuse with QELError_BadParams until a load sets this. A load that ran out of memory
    // partway still sets it, and qelMacBinaryTableFree clears it.
    bool loaded = false;
    // A block from realloc, released with std::free: by qelMacBinaryTableFree, or by an EntryArray
    // destructor after a reload swaps it out.
    QELMacBinaryTypeEntry *entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
};
static_assert(std::is_trivially_destructible_v<QELLock>);

// Constant-initialized, so the lock and the empty table exist before any dynamic initializer can
// call into this file.
constinit TypeTable g_table;
// Takes the table's lock around a fork and lets it go again afterwards on both sides, so neither
// process sees a table halfway through a swap.
[[maybe_unused]] const bool kForkSafe = qelForkRegister(
    QELForkRank::MacBinaryTable, {[] { g_table.lock.lock(); }, [] { g_table.lock.unlock(); }, [] { g_table.lock.unlock(); }});

// A growable array of entries, growing by ten.
struct EntryArray {
    QELMacBinaryTypeEntry *entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;

    EntryArray() = default;
    EntryArray(const EntryArray &) = delete;
    EntryArray &operator=(const EntryArray &) = delete;
    ~EntryArray() { std::free(entries); }

    // A failed realloc leaves entries, count and capacity as they were, so the entries already
    // appended stay owned and are freed by the destructor.
    QELStatus append(const QELMacBinaryTypeEntry &entry)
    {
        if (count == capacity) {
            void *grown = std::realloc(entries, (capacity + kTableGrowth) * sizeof(*entries));
            if (grown == nullptr)
                return QELError_OutOfMemory;
            entries = static_cast<QELMacBinaryTypeEntry *>(grown);
            capacity += kTableGrowth;
        }
        entries[count++] = entry;
        return QELError_NoErr;
    }
};

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Ends the extension field. Besides blanks and line ends, a vertical tab or form feed also closes
// it.
bool isSpaceOrEnd(char c)
{
    return isBlank(c) || isLineEnd(c) || c == '\v' || c == '\f';
}

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection.
std::uint16_t crc16Xmodem(const std::uint8_t *bytes, std::size_t length)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte is folded into the high byte and then shifted out one bit at a time. The
        // decoder runs this over header bytes 0 to 123 and compares the result with the big-endian
        // value in bytes 124 and 125.
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

const char *skipBlanks(const char *p, const char *end)
{
    while (p < end && isBlank(*p))
        ++p;
    return p;
}

const char *skipLineEnds(const char *p, const char *end)
{
    while (p < end && isLineEnd(*p))
        ++p;
    return p;
}

// Returns end when no CR or LF follows, so a last line without a line end is still parsed up to
// the end of the text.
const char *findLineEnd(const char *p, const char *end)
{
    while (p < end && !isLineEnd(*p))
        ++p;
    return p;
}

// Parses one data line [p, lineEnd) into an entry.
bool parseLine(const char *p, const char *lineEnd, QELMacBinaryTypeEntry &entry)
{
    bool creatorValid = false;
    bool typeValid = false;
    // Zeroing first leaves the extension NUL-padded. For example, "cp" is stored as c, p and two
    // zero bytes, which is what qelMacBinaryExtensionForCodes copies out as four bytes.
    entry = QELMacBinaryTypeEntry{};
    p = qelMacBinaryParseCode(p, lineEnd, &entry.creator, &creatorValid);
    p = skipBlanks(p, lineEnd);
    p = qelMacBinaryParseCode(p, lineEnd, &entry.type, &typeValid);
    p = skipBlanks(p, lineEnd);
    std::size_t n = 0;
    while (p < lineEnd && !isSpaceOrEnd(*p)) {
        // The whole line is dropped, not truncated. For example, "CWIE\tTEXT\tjpeg" yields no
        // entry.
        if (n == 3)
            return false; // a fourth character: not an extension
        entry.extension[n++] = *p++;
    }
    // Both codes must have parsed and the extension needs one to three characters. A line that
    // ends right after the type has n == 0 and is skipped.
    return creatorValid && typeValid && n >= 1;
}

// Owns a handle and releases it on every exit.
template <typename T, auto Release>
class Owned {
public:
    Owned() = default;
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { reset(); }
    T *get() const { return handle_; }
    // For calls that fill the slot as an out-parameter; each such use here starts from an empty
    // guard.
    T **out() { return &handle_; }
    // Gives up the handle without releasing it, which is how a finished result is handed to the
    // caller.
    T *release() { return std::exchange(handle_, nullptr); }
    // Releases the handle now; the release's status.
    QELStatus reset() { return handle_ != nullptr ? Release(release()) : QELError_NoErr; }

private:
    T *handle_ = nullptr;
};

using BlockGuard = Owned<char, qelMemFree>; // guarded blocks (paths of file specs)
using SpecGuard = Owned<QELFileSpec, qelFileSpecFree>;
using IOGuard = Owned<QELIO, qelIOFree>;

// Moves a file to a name that must not exist yet; never replaces a file.
// 0, 1 when the target exists, or a failure status.
int moveNoReplace(const char *from, const char *to)
{
    // RENAME_NOREPLACE makes the check for an existing target and the move one step, so a file
    // created under that name meanwhile is never overwritten.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno == EEXIST)
        return 1;
    // EINVAL or ENOSYS means the flag is not supported here; any other error is a real failure.
    if (errno != EINVAL && errno != ENOSYS)
        return QELError_FileOpFailed;
    // File systems without the no-replace rename: a hard link fails on an
    // existing name just the same.
    if (::link(from, to) != 0)
        return errno == EEXIST ? 1 : QELError_FileOpFailed;
    // After the link both names point to the file. If the old name cannot be removed, the new link
    // goes again, so only the original name remains.
    if (::unlink(from) != 0) {
        ::unlink(to);
        return QELError_FileOpFailed;
    }
    return 0;
}

// Renames the decoded file to name, or to a numbered variant of it when a
// file of that name exists; the spec follows the file.
QELStatus renameToFreeName(QELFileSpec *spec, const char *name)
{
    // The decoded file's current path, which is what each candidate is compared with and moved
    // from.
    BlockGuard from;
    QELStatus status = qelFileSpecGetPath(spec, from.out());
    if (status != QELError_NoErr)
        return status;
    // A copy whose name is changed on each try, so the caller's spec keeps its name until a move
    // succeeds.
    SpecGuard target;
    status = qelFileSpecCopy(spec, target.out());
    if (status != QELError_NoErr)
        return status;
    char candidate[QELFileSpecNameBufferSize];
    // The first try uses name as given. Tries 1 to QELFileSpecMaxUniqueTries use the numbered
    // variant qelStrMakeNumberedName builds from name and n.
    for (std::uint32_t n = 0; n <= QELFileSpecMaxUniqueTries; ++n) {
        if (n == 0) {
            if (std::strlen(name) >= sizeof(candidate))
                return QELError_BadParams;
            std::strcpy(candidate, name);
        } else {
            status = qelStrMakeNumberedName(name, "", n, sizeof(candidate), candidate);
            if (status != QELError_NoErr)
                return status;
        }
        status = qelFileSpecSetName(target.get(), candidate);
        if (status != QELError_NoErr)
            return status;
        BlockGuard to;
        status = qelFileSpecGetPath(target.get(), to.out());
        if (status != QELError_NoErr)
            return status;
        // The decoded file already has this path, so there is nothing to move and the spec stays
        // as it is.
        if (std::strcmp(from.get(), to.get()) == 0)
            return QELError_NoErr; // already there
        int moved = moveNoReplace(from.get(), to.get());
        // Only now does the caller's spec take the new name, so it names the file wherever the
        // file ended up.
        if (moved == 0)
            return qelFileSpecSetName(spec, candidate);
        // A value other than 0 or 1 is a status from moveNoReplace and ends the search.
        if (moved != 1)
            return moved;
    }
    // Every candidate name was taken.
    return QELError_ItemAlreadyExists;
}

// Picks a name that no file has in the input's directory (the input's own
// name, else temp1.tmp, temp2.tmp, ...) and creates it exclusively.
QELStatus createOutput(const QELFileSpec *input, QELFileSpec **outSpec)
{
    *outSpec = nullptr;
    // A copy of the input's spec in the same directory, renamed for each try after the first.
    SpecGuard out;
    QELStatus status = qelFileSpecCopy(input, out.out());
    if (status != QELError_NoErr)
        return status;
    char name[QELFileSpecNameBufferSize];
    for (std::uint32_t n = 0; n <= QELFileSpecMaxUniqueTries; ++n) {
        // Try 0 keeps the input's own name, which normally exists because the input is still
        // there, so the loop goes on to temp1.tmp, temp2.tmp and so on.
        if (n > 0) {
            std::snprintf(name, sizeof(name), "%s%u.%s", "temp", n, "tmp");
            status = qelFileSpecSetName(out.get(), name);
            if (status != QELError_NoErr)
                return status;
        }
        std::uint8_t exists = 0;
        status = qelFileSpecExists(out.get(), &exists);
        if (status != QELError_NoErr)
            return status;
        if (exists)
            continue;
        // Creation is exclusive, so two decoders can never both win the same name.
        status = qelFileSpecCreate(out.get());
        if (status == QELError_NoErr) {
            *outSpec = out.release();
            return QELError_NoErr;
        }
        // Someone took the name between the test and the creation.
        status = qelFileSpecExists(out.get(), &exists);
        if (status != QELError_NoErr)
            return status;
        if (!exists)
            return QELError_CantOpenFile;
    }
    return QELError_ItemAlreadyExists;
}

QELStatus copyDataFork(QELIO *input, std::uint32_t length, bool text, QELIO *output)
{
    // The data fork starts right after the header, so the position is set explicitly whatever has
    // been read before.
    QELStatus status = qelIOSetPos(input, QELMacBinaryHeaderSize);
    if (status != QELError_NoErr)
        return status;
    // Binary data is copied byte for byte, length bytes in all.
    if (!text)
        return qelIOCopy(input, length, output);
    IOGuard converter;
    // TEXT data passes through a converter writing LF line ends, so the output's length may differ
    // from length.
    status = qelLineEndIONew(output, 0, QELLineEnd_LF, converter.out());
    if (status != QELError_NoErr)
        return status;
    status = qelIOCopy(input, length, converter.get());
    // Freeing the converter writes out what it holds.
    QELStatus closeStatus = converter.reset();
    // A copy failure is reported ahead of any failure in flushing the converter.
    return status != QELError_NoErr ? status : closeStatus;
}

} // namespace

// --- the type table -----------------------------------------------------------

const char *qelMacBinaryParseCode(const char *text, const char *end, std::uint32_t *outCode,
                                  bool *outValid)
{
    if (outCode != nullptr)
        *outCode = 0;
    if (outValid != nullptr)
        *outValid = false;
    // On bad arguments or empty input, text is returned unmoved with the code 0 and invalid, so
    // the caller's next field starts at the same place.
    if (text == nullptr || end == nullptr || text >= end || outCode == nullptr ||
        outValid == nullptr)
        return text;
    // Only characters up to the line end count, so a code never reads into the next line.
    const std::size_t count = static_cast<std::size_t>(findLineEnd(text, end) - text);
    if (count >= 2 && text[0] == '0' && text[1] == 'x') {
        // A hex code needs at least six characters after "0x" before the line ends; "0x12345" is
        // refused.
        if (count <= 7)
            return text;
        std::array<std::uint8_t, 4> bytes{};
        std::size_t i = 2;
        std::size_t n = 0;
        // Up to four bytes, each from two hex digits, or from one where the next character is not
        // hex. For example, "0x01020304" gives bytes 01, 02, 03, 04, which qelReadUInt32 turns
        // into the code.
        while (n < bytes.size() && i < count && qelIsHexDigit(text[i])) {
            int value = qelHexDigitValue(text[i]);
            if (i + 1 < count && qelIsHexDigit(text[i + 1])) {
                value = value * 16 + qelHexDigitValue(text[i + 1]);
                i += 2;
            } else {
                i += 1;
            }
            bytes[n++] = static_cast<std::uint8_t>(value);
        }
        *outCode = qelReadUInt32(0, bytes.data());
        *outValid = true;
        // Never past the line: a short hex code is followed by the next field.
        return text + std::min<std::size_t>(10, count);
    }
    // A plain code takes exactly four characters, trailing spaces included, as in "MPP ".
    if (count < 4)
        return text;
    *outCode = qelReadUInt32(0, text);
    *outValid = true;
    // The caller then skips the blanks between fields.
    return text + 4;
}

QELStatus qelMacBinaryTableLoadText(const char *text, std::size_t length)
{
    if (text == nullptr)
        return QELError_BadParams;
    EntryArray built;
    QELStatus status = QELError_NoErr;
    const char *end = text + length;
    const char *p = text;
    while (p < end) {
        // Comment lines and empty lines are skipped together with their line ends.
        if (*p == '#' || isLineEnd(*p)) {
            p = skipLineEnds(findLineEnd(p, end), end);
            continue;
        }
        const char *lineEnd = findLineEnd(p, end);
        QELMacBinaryTypeEntry entry{};
        // The shortest data line, such as "CWIE\tTEXT\th", is 11 characters, so anything of 10 or
        // fewer is skipped unparsed.
        if (lineEnd - p > 10 && parseLine(p, lineEnd, entry)) {
            status = built.append(entry);
            if (status != QELError_NoErr)
                break; // keeps the entries made so far
        }
        p = skipLineEnds(lineEnd, end);
    }
    // The table is built without the lock and swapped in under it. The old entries end up in
    // built, whose destructor frees them after the lock is released, since hold is destroyed
    // first.
    std::lock_guard hold(g_table.lock);
    std::swap(g_table.entries, built.entries);
    std::swap(g_table.count, built.count);
    std::swap(g_table.capacity, built.capacity);
    // Set even after a partial load, so lookups use whatever was built.
    g_table.loaded = true;
    return status;
}

QELStatus qelMacBinaryTableLoad()
{
    // The size minus one leaves out the literal's terminating NUL.
    return qelMacBinaryTableLoadText(kBuiltInTable, sizeof(kBuiltInTable) - 1);
}

void qelMacBinaryTableFree()
{
    std::lock_guard hold(g_table.lock);
    std::free(g_table.entries);
    g_table.entries = nullptr;
    g_table.count = 0;
    g_table.capacity = 0;
    g_table.loaded = false;
}

// The first matching entry in table order wins, so specific rows must come before wildcard rows.
// For example, MSWD with type RTF gives "rtf", while MSWD with an unlisted type reaches "MSWD
// ****" and gives "doc".
QELStatus qelMacBinaryExtensionForCodes(std::uint32_t creator, std::uint32_t type,
                                        char *outExtension)
{
    if (outExtension == nullptr)
        return QELError_BadParams;
    // outExtension must hold four bytes: up to three letters and a NUL.
    std::memset(outExtension, 0, 4);
    std::lock_guard hold(g_table.lock);
    if (!g_table.loaded)
        return QELError_BadParams;
    for (std::size_t i = 0; i < g_table.count; ++i) {
        const QELMacBinaryTypeEntry &e = g_table.entries[i];
        if ((e.creator == creator || e.creator == QELMacBinaryWildcard) &&
            (e.type == type || e.type == QELMacBinaryWildcard)) {
            std::memcpy(outExtension, e.extension, 4);
            return QELError_NoErr;
        }
    }
    // "bin" is filled in, but the error status tells callers it came from no entry; the decoder
    // then leaves the name alone.
    std::memcpy(outExtension, "bin", 4);
    return QELError_MacBinaryHeaderError;
}

bool qelMacBinaryIsTextName(std::uint32_t, std::uint32_t type, const char *extension)
{
    // The creator plays no part; only the TEXT type code with a known extension counts.
    if (type != QELMacBinaryTypeText || extension == nullptr)
        return false;
    for (const char *known : kTextExtensions)
        if (qelStrCompareNoCase(extension, known) == 0)
            return true;
    return false;
}

// --- decoding -----------------------------------------------------------------

QELStatus qelMacBinaryDecode(const QELFileSpec *spec, QELFileSpec **outSpec,
                             std::uint32_t *outCreator, std::uint32_t *outType)
{
    // The outputs are cleared first, so every failure leaves them null or zero.
    if (outSpec != nullptr)
        *outSpec = nullptr;
    if (outCreator != nullptr)
        *outCreator = 0;
    if (outType != nullptr)
        *outType = 0;
    if (!qelFileSpecIsValid(spec) || outSpec == nullptr)
        return QELError_BadParams;

    IOGuard input;
    QELStatus status = qelFileSpecOpenIO(spec, 0, input.out());
    if (status != QELError_NoErr)
        return status;
    std::array<std::uint8_t, QELMacBinaryHeaderSize> header{};
    status = qelIORead(input.get(), QELMacBinaryHeaderSize, header.data(), nullptr);
    if (status != QELError_NoErr)
        return status;

    // The fields in header order: version 0, name length, name, type,
    // creator, Finder flags, 0, position and folder, protection, 0, the data
    // fork's length, the rest up to the two version bytes, and the CRC of
    // the 124 bytes before it.
    qel::ByteCursor in(header);
    std::uint8_t version = 0, nameLength = 0, zero74 = 0, zero82 = 0, written = 0, needed = 0;
    std::uint32_t type = 0, creator = 0, dataLength = 0;
    std::uint16_t crc = 0;
    // Offsets follow from the skips: type at 65, creator at 69, zero bytes at 74 and 82, data
    // length at 83, the two version bytes at 122 and 123, and the CRC at 124. Any short read fails
    // the chain.
    const bool read = in.u8(version) && in.u8(nameLength) && in.skip(63) && in.be32(type) &&
                      in.be32(creator) && in.skip(1) && in.u8(zero74) && in.skip(7) &&
                      in.u8(zero82) && in.be32(dataLength) && in.skip(35) && in.u8(written) &&
                      in.u8(needed) && in.be16(crc);
    // Every header inconsistency is reported as a CRC error. The name length must be 1 to 63 and
    // both version bytes must be 0x81.
    if (!read || version != 0 || zero74 != 0 || zero82 != 0 || nameLength < 1 ||
        nameLength > 63 || written != 0x81 || needed != 0x81 ||
        crc16Xmodem(header.data(), 124) != crc)
        return QELError_MacBinaryCRCError;
    // An empty data fork has nothing to decode.
    if (dataLength == 0)
        return QELError_MacBinaryHeaderError;
    if (outCreator != nullptr)
        *outCreator = creator;
    if (outType != nullptr)
        *outType = type;

    // A header that claims more data than the file holds is refused before
    // anything is written or removed.
    std::int64_t fileSize = 0;
    status = qelIOGetSize(input.get(), &fileSize);
    if (status != QELError_NoErr)
        return status;
    // For example, a data length of 1000 needs a file of at least QELMacBinaryHeaderSize plus 1000
    // bytes. The sum is done in 64 bits, so a length near the 32-bit limit cannot wrap.
    if (fileSize < static_cast<std::int64_t>(QELMacBinaryHeaderSize) + dataLength)
        return QELError_EOF;

    SpecGuard output;
    status = createOutput(spec, output.out());
    if (status != QELError_NoErr)
        return status;
    {
        IOGuard out;
        // The output is opened for writing, and the guard closes it before its status is checked.
        status = qelFileSpecOpenIO(output.get(), 1, out.out());
        if (status == QELError_NoErr)
            status = copyDataFork(input.get(), dataLength, type == QELMacBinaryTypeText, out.get());
        QELStatus closeStatus = out.reset();
        if (status == QELError_NoErr)
            status = closeStatus;
    }
    // The input is closed before its file is deleted below.
    input.reset();
    if (status != QELError_NoErr) {
        // Nothing is lost: the MacBinary file stays and the partial output
        // goes.
        static_cast<void>(qelFileSpecDelete(output.get()));
        return status;
    }

    // The data fork takes the MacBinary file's place only when that file can
    // go; otherwise the decoded copy goes again and nothing has changed.
    status = qelFileSpecDelete(spec);
    if (status != QELError_NoErr) {
        static_cast<void>(qelFileSpecDelete(output.get())); // the failure to report is the one above
        return status;
    }

    char name[QELFileSpecNameBufferSize];
    // The new name starts from the MacBinary file's name.
    status = qelFileSpecGetName(spec, sizeof(name), name);
    if (status == QELError_NoErr) {
        const char *extension = qelStrFileExtension(name);
        // When the name lacks a known text extension, the table's extension replaces whatever
        // extension the name has.
        if (extension == nullptr || !qelMacBinaryIsTextName(creator, type, extension)) {
            char tableExtension[4];
            if (qelMacBinaryExtensionForCodes(creator, type, tableExtension) == QELError_NoErr) {
                char *dot = qelStrExtensionStart(name);
                // base is how much of the name is kept before the new "." and extension.
                const std::size_t base = static_cast<std::size_t>(dot - name);
                const std::size_t extLength = std::strlen(tableExtension);
                // Room is needed for the dot, the extension and the NUL; otherwise the name stays
                // unchanged.
                if (base + 1 + extLength + 1 <= sizeof(name)) {
                    name[base] = '.';
                    std::memcpy(name + base + 1, tableExtension, extLength + 1);
                }
            }
        }
        // A rename failure still hands the decoded file's spec to the caller, together with the
        // failure status.
        status = renameToFreeName(output.get(), name);
    }
    *outSpec = output.release();
    // On success outSpec names the decoded file, which may carry a numbered name if the wanted one
    // was taken.
    return status;
}
