// OID, time and UTF-16 text helpers of the certificate toolkit.
//
// OID arcs are whole 64-bit numbers read from decimal digits only, and the
// text and octet forms are built in growing buffers, so no arc is truncated
// and no text can overrun a fixed area. Time texts are checked digit by digit
// and every field against its range before a date is computed; dates before
// 1970 give negative seconds.
#include "qelPKIConvertInternal.h"

#include "qelCheckWatchInternal.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qel::pki;

// The ceiling that the overflow checks on OID arcs and sub-identifiers guard against.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- times ----------------------------------------------------------------

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexed by month 0 to 11; daysInMonth adds February's leap day.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// month is 0-based, so 1 is February. For example, 2000 gives 29 days and 1900 gives 28, because
// of the 100 and 400 year rules in isLeap.
int daysInMonth(std::int64_t year, int month) { return kMonthDays[month] + (month == 1 && isLeap(year) ? 1 : 0); }

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    // January and February count as months 13 and 14 of the previous year, which puts the leap day
    // at the end of that year. Here m is 1-based. Trace of 1970-01-01: y=1969, era=4, yoe=369,
    // doy=306, doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Rounds toward negative infinity so that years before 0 land in the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// year counts from 1900 and month from 0. Full years 0 to 9999 are accepted, and a second of 60 is
// rejected.
bool fieldsValid(const QELPKITimeFields &f)
{
    const std::int64_t year = std::int64_t{f.year} + 1900;
    return year >= 0 && year <= 9999 && f.month >= 0 && f.month <= 11 && f.day >= 1 &&
           f.day <= daysInMonth(year, f.month) && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 &&
           f.second >= 0 && f.second <= 59;
}

// The fields must already have passed fieldsValid. For example, year 70, month 0, day 2 at
// 01:00:00 gives 86400+3600 = 90000.
std::int64_t secondsOf(const QELPKITimeFields &f)
{
    return daysFromCivil(std::int64_t{f.year} + 1900, f.month + 1, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
           f.second;
}

// Reads exactly count decimal digits starting at at. A field running past the end or any non-digit
// fails.
bool digits(std::string_view s, std::size_t at, std::size_t count, int &value)
{
    if (at + count > s.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!isDigit(s[i]))
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// The part after the minutes: optional seconds, optional fraction (only
// GeneralizedTime), then 'Z' or a differential +HHMM / -HHMM, and the end.
std::optional<std::int64_t> finishTime(std::string_view s, std::size_t pos, QELPKITimeFields f, bool fraction)
{
    // Seconds are optional. A fraction is allowed only for GeneralizedTime; it needs at least one
    // digit, is skipped and does not change the result.
    if (pos < s.size() && isDigit(s[pos])) {
        if (!digits(s, pos, 2, f.second))
            return std::nullopt;
        pos += 2;
        if (fraction && pos < s.size() && s[pos] == '.') {
            ++pos;
            const std::size_t start = pos;
            while (pos < s.size() && isDigit(s[pos]))
                ++pos;
            if (pos == start)
                return std::nullopt;
        }
    }
    // A text that ends here has no 'Z' and no differential, so a local time with no zone is
    // rejected.
    if (!fieldsValid(f) || pos >= s.size())
        return std::nullopt;
    std::int64_t differential = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int hh = 0, mm = 0;
        // The differential must be exactly four digits, with hours up to 23 and minutes up to 59.
        if (!digits(s, pos + 1, 2, hh) || !digits(s, pos + 3, 2, mm) || hh > 23 || mm > 59)
            return std::nullopt;
        differential = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 5;
    } else {
        return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;
    // Subtracting the differential turns local time into UTC. For example, "700101010000+0100" is
    // 3600 local seconds minus 3600, which is 0.
    return secondsOf(f) - differential;
}

// A null record or null data gives an empty view, which every length check after it rejects.
std::string_view textOf(const ASN1_OctetString *r)
{
    if (r == nullptr || r->data == nullptr)
        return {};
    return {reinterpret_cast<const char *>(r->data), static_cast<std::size_t>(r->length)};
}

// A time text as seconds since 1970 (negative before it); nothing for text
// that is not a valid time of its type.
std::optional<std::int64_t> utcSeconds(const ASN1_OctetString *record)
{
    // Requires more than the ten digits YYMMDDhhmm, because a zone must follow. Two-digit years 00
    // to 49 become 2000 to 2049 and 50 to 99 become 1950 to 1999. For example, "491231235959Z" is
    // in 2049.
    const std::string_view s = textOf(record);
    QELPKITimeFields f{};
    int yy = 0, mon = 0;
    if (s.size() <= 10 || !digits(s, 0, 2, yy) || !digits(s, 2, 2, mon) || !digits(s, 4, 2, f.day) ||
        !digits(s, 6, 2, f.hour) || !digits(s, 8, 2, f.minute))
        return std::nullopt;
    f.year = yy <= 49 ? yy + 100 : yy;
    f.month = mon - 1;
    return finishTime(s, 10, f, false);
}

std::optional<std::int64_t> generalizedSeconds(const ASN1_OctetString *record)
{
    const std::string_view s = textOf(record);
    QELPKITimeFields f{};
    int year = 0, mon = 0;
    if (s.size() < 12 || !digits(s, 0, 4, year) || !digits(s, 4, 2, mon) || !digits(s, 6, 2, f.day) ||
        !digits(s, 8, 2, f.hour) || !digits(s, 10, 2, f.minute))
        return std::nullopt;
    // Stored as an offset from 1900, which is negative for earlier years. fieldsValid still
    // accepts any year down to 0.
    f.year = year - 1900;
    f.month = mon - 1;
    return finishTime(s, 12, f, true);
}


// A value that does not survive the round trip through time_t, or that gmtime_r cannot convert, is
// refused. UTCTime writes YYMMDDhhmmssZ (13 characters) and GeneralizedTime writes YYYYMMDDhhmmssZ
// (15). The 16-octet buffer holds the longer form and its terminator.
int32_t timeFromSeconds(ASN1_OctetString **out, std::int64_t seconds, QELPKIContext *context, bool utc)
{
    if (out == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *out = nullptr;
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (static_cast<std::int64_t>(t) != seconds || gmtime_r(&t, &tm) == nullptr)
        return QELPKIError_InvalidArguments;
    const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
    // UTCTime holds 1950-2049 only; a GeneralizedTime four year digits.
    if (utc ? (year < 1950 || year > 2049) : (year < 0 || year > 9999))
        return QELPKIError_InvalidArguments;
    char buf[16];
    const std::size_t n = std::strftime(buf, sizeof buf, utc ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &tm);
    // Output of any other length is refused, so only the fixed-width forms are stored.
    if (n != (utc ? 13u : 15u))
        return QELPKIError_InvalidArguments;
    ASN1_OctetString *r = asn1New_OctetString(context->codec);
    if (r == nullptr)
        return QELPKIError_OutOfMemory;
    if (asn1SetOctetString(context->codec, r, reinterpret_cast<const std::uint8_t *>(buf), n) != 0) {
        asn1Free_OctetString(context->codec, r);
        return QELPKIError_OutOfMemory;
    }
    *out = r;
    return 0;
}

// ---- UTF-8 and UTF-16 -----------------------------------------------------

// One UTF-8 sequence at p (at most avail octets): its length and value, or
// 0 when it is not the shortest form of a scalar value (surrogates and
// values above 0x10FFFF included).
int decodeUTF8(const std::uint8_t *p, std::uint64_t avail, bool allowFour, std::uint32_t &value)
{
    // Lead octets 0x80 to 0xBF and 0xF5 to 0xFF are refused outright. Overlong forms pass the lead
    // test but fail the minimum check. For example, C0 80 decodes to 0, which is below 0x80, so it
    // gives 0. With allowFour false, every four-octet sequence is refused.
    const std::uint8_t c = p[0];
    int len;
    std::uint32_t min;
    if (c < 0x80) {
        value = c;
        return 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
        len = 2, min = 0x80, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4 && allowFour) {
        len = 4, min = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    // Checked before any continuation octet is read, so a truncated sequence never reads past
    // avail.
    if (avail < static_cast<std::uint64_t>(len))
        return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return len;
}

// Walks the text until the limit, a zero octet, a full output or an invalid sequence, and returns
// the number of octets consumed. With out null it only counts. A character above 0xFFFF counts as
// two units (a surrogate pair).
uint64_t utf8ToUnits(const uint8_t *text, uint64_t limit, uint16_t *out, uint64_t room, uint64_t *count,
                     bool allowFour)
{
    std::uint64_t i = 0, units = 0;
    bool full = false, invalid = false;
    if (text != nullptr) {
        while (i < limit) {
            if (out != nullptr && units >= room) {
                full = true;
                break;
            }
            if (text[i] == 0)
                break;
            std::uint32_t v = 0;
            const int len = decodeUTF8(text + i, limit - i, allowFour, v);
            if (len == 0) {
                invalid = true;
                break;
            }
            if (v <= 0xFFFF) {
                if (out != nullptr)
                    out[units] = static_cast<std::uint16_t>(v);
                units += 1;
            } else {
                if (out != nullptr && units + 2 <= room) {
                    v -= 0x10000;
                    out[units] = static_cast<std::uint16_t>(0xD800 | (v >> 10));
                    out[units + 1] = static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF));
                }
                units += 2;
            }
            i += static_cast<std::uint64_t>(len);
        }
    }
    // Invalid text reports a count of 0, the same count empty text gives.
    if (invalid)
        units = 0;
    // The terminating zero is written only when a unit of room is left after the text.
    if (out != nullptr && !full && units < room)
        out[units] = 0;
    if (count != nullptr)
        *count = units;
    return i;
}

// Returns the number of units consumed and reports octets in *count. With out null it only
// estimates: 1 octet below 0x80, 2 below 0x800, otherwise 3, except that in pair mode each
// surrogate counts 2. For example, U+20AC counts 3 and the pair D83D DE00 counts 2+2 = 4.
uint64_t unitsToUTF8(const uint16_t *units, uint64_t limit, uint8_t *out, uint64_t room, uint64_t *count, bool pair)
{
    std::uint64_t i = 0, n = 0;
    if (units == nullptr) {
        if (count != nullptr)
            *count = 0;
        return 0;
    }
    if (out == nullptr) {
        for (; i < limit && units[i] != 0; ++i) {
            const std::uint16_t u = units[i];
            const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
            n += u < 0x80 ? 1 : (u >= 0x800 && (!pair || !surrogate)) ? 3 : 2;
        }
        if (count != nullptr)
            *count = n;
        return i;
    }
    while (i < limit && units[i] != 0 && n < room) {
        std::uint32_t cp = units[i];
        std::uint64_t used = 1;
        // In pair mode a high surrogate followed by a low one becomes one code point, and any lone
        // surrogate ends the text. In UCS-2 mode each surrogate unit is encoded on its own as
        // three octets.
        if (pair && cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp > 0xDBFF || i + 1 >= limit || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                out[n] = 0; // a lone surrogate ends the text
                if (count != nullptr)
                    *count = n;
                return i;
            }
            // Example: D83D DC00 gives 0x10000 + (0x3D << 10) + 0 = 0x1F400.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            used = 2;
        }
        std::uint8_t b[4];
        int len;
        if (cp < 0x80) {
            b[0] = static_cast<std::uint8_t>(cp), len = 1;
        } else if (cp < 0x800) {
            b[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6)), b[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F)),
            len = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
            b[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            b[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            b[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            len = 4;
        }
        if (n + static_cast<std::uint64_t>(len) <= room) {
            std::memcpy(out + n, b, static_cast<std::size_t>(len));
            n += static_cast<std::uint64_t>(len);
        }
        i += used;
    }
    // As with the other direction, the terminator is added only if an octet of room remains.
    if (n < room)
        out[n] = 0;
    if (count != nullptr)
        *count = n;
    return i;
}

} // namespace

namespace qel::pki {

// Splits on dots. Each arc must be a non-empty run of decimal digits that fits in 64 bits, so
// "1..2", "1.2." and "+1" all fail. The first two arcs are merged into one sub-identifier. For
// example, "1.2.840" yields 1*40+2 = 42 and then 840.
bool oidTextToBytes(std::string_view text, std::vector<std::uint8_t> &out)
{
    out.clear();
    std::vector<std::uint64_t> arcs;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = text.find('.', pos);
        const std::string_view arc = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (arc.empty())
            return false;
        std::uint64_t v = 0;
        for (char c : arc) {
            if (!isDigit(c))
                return false;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Refuses the digit if v*10+d would pass kMax.
            if (v > (kMax - d) / 10)
                return false;
            v = v * 10 + d;
        }
        arcs.push_back(v);
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    // A single arc of 0, 1 or 2 is accepted but leaves out empty; the callers below turn that into
    // an empty record or a refusal.
    if (arcs.size() == 1)
        return arcs[0] <= 2; // a lone arc has no sub-identifier
    // The first arc must be 0 to 2, and under 0 or 1 the second arc must be below 40. For example,
    // "2.999" is allowed and merges to 1079.
    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > kMax - arcs[0] * 40)
        return false;
    putSubidentifier(out, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i)
        putSubidentifier(out, arcs[i]);
    return true;
}

// Each sub-identifier is a run of 7-bit groups, and a set high bit means another group follows.
// Example: 0x2A gives 42, which is "1.2", and 0x86 0x48 gives (6 << 7) | 0x48 = 840.
bool oidBytesToText(const std::uint8_t *p, std::uint64_t n, std::string &out)
{
    out.clear();
    if (p == nullptr || n == 0)
        return false;
    std::uint64_t i = 0;
    bool first = true;
    while (i < n) {
        // Only the first octet of each sub-identifier can be this padding.
        if (p[i] == 0x80)
            return false; // a sub-identifier padded with a leading zero
        std::uint64_t v = 0;
        while (true) {
            if (i >= n)
                return false; // ends inside a sub-identifier
            // Checked before the shift, so a value that would lose high bits is refused.
            if (v > (kMax >> 7))
                return false;
            v = (v << 7) | (p[i] & 0x7F);
            if ((p[i++] & 0x80) == 0)
                break;
        }
        // 48 characters hold two 20-digit numbers, the separator and the terminator.
        char buf[48];
        if (first) {
            // The first sub-identifier is split into two arcs: below 40 means arc 0, below 80
            // means arc 1, and anything else is arc 2 with the remainder.
            const std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            std::snprintf(buf, sizeof buf, "%llu.%llu", static_cast<unsigned long long>(a),
                          static_cast<unsigned long long>(v - a * 40));
            first = false;
        } else {
            std::snprintf(buf, sizeof buf, ".%llu", static_cast<unsigned long long>(v));
        }
        out += buf;
    }
    return true;
}

} // namespace qel::pki

extern "C" {

ASN1_ObjectIdentifier *qelPKIOIDFromText(const char *text, ASN1Context *codec)
{
    if (text == nullptr || codec == nullptr)
        return nullptr;
    try {
        std::vector<std::uint8_t> octets;
        if (!oidTextToBytes(text, octets))
            return nullptr;
        // Text with a single arc leaves octets empty, so an empty record comes back. A failed
        // asn1New also returns null here.
        ASN1_ObjectIdentifier *r = asn1New_OctetString(codec);
        if (r != nullptr && !octets.empty() && asn1SetOctetString(codec, r, octets.data(), octets.size()) != 0) {
            asn1Free_OctetString(codec, r);
            return nullptr;
        }
        return r;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int32_t qelPKIOIDTextToDER(uint8_t **octets, uint64_t *length, const char *text, QELPKIContext *context)
{
    if (octets == nullptr || length == nullptr || context == nullptr)
        return QELPKIError_InvalidArguments;
    *octets = nullptr;
    *length = 0;
    if (text == nullptr)
        return QELPKIError_InvalidArguments;
    try {
        std::vector<std::uint8_t> bytes;
        // An empty encoding, which comes from single-arc text, is refused. On success the octets
        // come from the context's allocator.
        if (!oidTextToBytes(text, bytes) || bytes.empty())
            return QELPKIError_InvalidArguments;
        std::uint8_t *p = copyBytes(context, bytes.data(), bytes.size());
        if (p == nullptr)
            return QELPKIError_OutOfMemory;
        *octets = p;
        *length = bytes.size();
        return 0;
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
}

// Null for an encoding oidBytesToText refuses or a failed allocation. The text is allocated from
// the codec's allocator.
char *qelPKIOIDToText(const ASN1_ObjectIdentifier *oid, ASN1Context *codec)
{
    if (oid == nullptr || codec == nullptr || codec->allocator == nullptr)
        return nullptr;
    try {
        std::string text;
        if (!oidBytesToText(oid->data, oid->length, text))
            return nullptr;
        auto *p = static_cast<char *>(codec->allocator->alloc(codec->allocator, text.size() + 1));
        if (p != nullptr)
            std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    } catch (const std::bad_alloc &) {
        // Null reads as an identifier with no text: a watching call hears
        // that memory ran out instead.
        qelCheckWatchNote(QELError_OutOfMemory);
        return nullptr;
    }
}

int32_t qelPKIUTCTimeFromSeconds(ASN1_OctetString **out, int64_t seconds, QELPKIContext *context)
{
    return timeFromSeconds(out, seconds, context, true);
}

int32_t qelPKIGeneralizedTimeFromSeconds(ASN1_OctetString **out, int64_t seconds, QELPKIContext *context)
{
    return timeFromSeconds(out, seconds, context, false);
}

// Invalid text gives 0, which is also 1970-01-01T00:00:00Z. qelPKITimeSeconds reports failure
// separately.
int64_t qelPKIUTCTimeToSeconds(const ASN1_OctetString *record)
{
    return utcSeconds(record).value_or(0);
}

int64_t qelPKIGeneralizedTimeToSeconds(const ASN1_OctetString *record)
{
    return generalizedSeconds(record).value_or(0);
}

// Masking with 0xDF clears the constructed bit, so 23 (UTCTime) and 24 (GeneralizedTime) are
// matched in either form. A null time or another tag gives -1, which is also the second before
// 1970.
int64_t qelPKITimeToSeconds(const ASN1_Time *time)
{
    if (time == nullptr)
        return -1;
    const auto *value = static_cast<const ASN1_OctetString *>(time->alternative);
    switch (time->identifier & 0xDF) {
    case 23:
        return qelPKIUTCTimeToSeconds(value);
    case 24:
        return qelPKIGeneralizedTimeToSeconds(value);
    default:
        return -1;
    }
}

// Unlike the calls above it, this one separates failure from the result: any other tag or
// malformed text gives ASN1Parse and leaves *seconds untouched.
int32_t qelPKITimeSeconds(const ASN1_Time *time, int64_t *seconds)
{
    if (time == nullptr || seconds == nullptr)
        return QELPKIError_InvalidArguments;
    const auto *value = static_cast<const ASN1_OctetString *>(time->alternative);
    std::optional<std::int64_t> parsed;
    switch (time->identifier & 0xDF) {
    case 23: parsed = utcSeconds(value); break;
    case 24: parsed = generalizedSeconds(value); break;
    default: break;
    }
    if (!parsed)
        return QELPKIError_ASN1Parse;
    *seconds = *parsed;
    return 0;
}

// Fields use the same convention as fieldsValid. Invalid fields give -1, which valid fields also
// give for 1969-12-31 23:59:59.
int64_t qelPKITimeFromFields(const QELPKITimeFields *fields)
{
    if (fields == nullptr || !fieldsValid(*fields))
        return -1;
    return secondsOf(*fields);
}

uint64_t qelUTF8ToUTF16(const uint8_t *text, uint64_t limit, uint16_t *out, uint64_t room, uint64_t *count)
{
    return utf8ToUnits(text, limit, out, room, count, true);
}

// A first pass counts units. If it stops before the limit on anything but a zero octet, the text
// is not UTF-8. A second pass writes only when room exceeds the count, which leaves a unit for the
// terminator. For example, "abc" needs room 4, and room 3 gives BufferTooSmall.
int32_t qelUTF8ToUTF16Checked(const uint8_t *text, uint64_t limit, uint16_t *out, uint64_t room,
                              uint64_t *outUnits, uint64_t *outConsumed)
{
    if (outUnits == nullptr || (text == nullptr && limit != 0))
        return QELError_BadParams;
    *outUnits = 0;
    if (outConsumed != nullptr)
        *outConsumed = 0;
    std::uint64_t units = 0;
    const std::uint64_t used = utf8ToUnits(text, limit, nullptr, 0, &units, true);
    // The text ends at the limit or at a zero octet; anything else stopped
    // the walk at a sequence that is not UTF-8.
    if (used != limit && text[used] != 0)
        return QELError_BadParams;
    if (out != nullptr) {
        if (units >= room)
            return QELError_BufferTooSmall;
        static_cast<void>(utf8ToUnits(text, limit, out, room, nullptr, true));
    }
    *outUnits = units;
    if (outConsumed != nullptr)
        *outConsumed = used;
    return QELError_NoErr;
}

// Same walk as UTF-16, except that four-octet sequences are refused because UCS-2 cannot hold
// them.
uint64_t qelUTF8ToUCS2(const uint8_t *text, uint64_t limit, uint16_t *out, uint64_t room, uint64_t *count)
{
    return utf8ToUnits(text, limit, out, room, count, false);
}

uint64_t qelUTF16ToUTF8(const uint16_t *units, uint64_t limit, uint8_t *out, uint64_t room, uint64_t *count)
{
    return unitsToUTF8(units, limit, out, room, count, true);
}

uint64_t qelUCS2ToUTF8(const uint16_t *units, uint64_t limit, uint8_t *out, uint64_t room, uint64_t *count)
{
    return unitsToUTF8(units, limit, out, room, count, false);
}

// Scans up to the limit or the first zero octet, and returns 1 at the first octet above 0x7F.
int32_t qelHasNonASCII(const uint8_t *text, uint64_t limit)
{
    for (std::uint64_t i = 0; text != nullptr && i < limit && text[i] != 0; ++i)
        if (text[i] > 0x7F)
            return 1;
    return 0;
}

// Relies on a count of 0 for invalid text, so empty text also gives 1.
int32_t qelUTF8IsInvalid(const uint8_t *text, uint64_t limit)
{
    std::uint64_t units = 0;
    qelUTF8ToUCS2(text, limit, nullptr, 0, &units);
    return units == 0 ? 1 : 0;
}

} // extern "C"
