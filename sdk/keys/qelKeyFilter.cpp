// Key filters: construction, reference counting, combination and the four
// query writers (key-server LDAP schema, plain directory schema, HTTP key
// server, hex digests).
#include "qelKeyFilterInternal.h"

#include "qelCheckWatchInternal.h"
#include "qelContextInternal.h"
#include "qelHandleRegistryInternal.h"
#include "qelHelpers.h"
#include "qelKeyIDInternal.h"
#include "qelKeyManInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyProperty.h"
#include "qelKeyPropertyInternal.h"
#include "qelMemoryInternal.h"
#include "qelTimeDateInternal.h"
#include "qelUtilitiesInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kData = 0, kNumber = 1, kTime = 2, kBool = 3;


// Gives up the holds a NOT, AND or OR filter took on its operands, which may destroy them in turn,
// then wipes and frees the record. It runs only after qelHandleRemove has reported success.
void destroy(QELKeyFilter *filter)
{
    switch (filter->kind) {
    case QELKeyFilterType_Not:
        qelKeyFilterUnhold(filter->first.operand);
        break;
    case QELKeyFilterType_And:
    case QELKeyFilterType_Or:
        qelKeyFilterUnhold(filter->first.operand);
        qelKeyFilterUnhold(filter->second.operand);
        break;
    default:
        break; // a data kind's copy lies in the record itself
    }
    std::memset(static_cast<void *>(filter), 0, sizeof *filter); // the magic and the cache go too
    static_cast<void>(qelMemFreeRecord(filter)); // our record, already out of the registry
}

// The last reference or hold takes the filter out of the registry before it
// goes: any later release or use of the handle is refused unread.
void destroyIfUnused(QELKeyFilter *filter)
{
    // Both counts must be spent before anything happens, and destroy runs only when the registry
    // removal succeeds.
    if (filter->refCount <= 0 && filter->holds <= 0 && qelHandleRemove(QELHandleKind::KeyFilter, filter))
        destroy(filter);
}

// extra: bytes kept after the record (a data kind's copy).
QELStatus newProperty(QELContext *context, std::int32_t property, int valueKind, std::int32_t criterion,
                      QELKeyFilter **outFilter, std::size_t extra = 0)
{
    // The filter's kind comes from the property's range plus the value kind. The callers fill in
    // the value only after this returns NoErr.
    QEL_ENTER(outFilter);
    if (outFilter == nullptr)
        return QELError_BadParams; // the context is checked where the record is made
    QELKeyFilter *f = nullptr;
    // extra rides along to qelKeyFilterNew, so a data filter's copy is allocated in the same block
    // as the record.
    if (QELStatus s = qelKeyFilterNew(context, qelKeyFilterKindFor(property, valueKind), criterion, &f, extra);
        s != QELError_NoErr)
        return s;
    f->first.property = property;
    *outFilter = f;
    return QELError_NoErr;
}

// NOT, AND, OR: the operands' references pass to the new filter, and are
// given up on every failure after the entry check.
QELStatus combine(std::int32_t kind, QELKeyFilter *a, QELKeyFilter *b, QELKeyFilter **outFilter)
{
    QEL_ENTER(outFilter);
    // For NOT, b is never read, validated or released.
    const bool binary = kind != QELKeyFilterType_Not;
    auto giveUp = [&](QELStatus s) {
        if (qelKeyFilterIsValid(a))
            static_cast<void>(qelKeyFilterRelease(a)); // the caller's reference, now ours
        if (binary && qelKeyFilterIsValid(b))
            static_cast<void>(qelKeyFilterRelease(b));
        return s;
    };
    // If a is invalid, giveUp cannot release it. If b alone is invalid in AND or OR, a valid a is
    // still released, so the caller loses that reference either way.
    if (outFilter == nullptr || !qelKeyFilterIsValid(a) || (binary && !qelKeyFilterIsValid(b)))
        return giveUp(QELError_BadParams);
    QELKeyFilter *f = nullptr;
    if (QELStatus s = qelKeyFilterNew(a->context, kind, QELMatchCriterion_Equal, &f); s != QELError_NoErr)
        return giveUp(s);
    // The caller's references become the new filter's holds: a release of
    // an operand after this is one too many, and is refused.
    f->first.operand = a;
    // Trace: a starts with refCount 1 and holds 0, and afterwards has refCount 0 and holds 1. A
    // later qelKeyFilterRelease(a) is refused, and a goes only when f is destroyed and unholds it.
    --a->refCount;
    ++a->holds;
    if (binary) {
        f->second.operand = b;
        --b->refCount;
        ++b->holds;
    }
    *outFilter = f;
    return QELError_NoErr;
}

// The filter's data as a key ID; false unless it holds a whole, valid one.
bool dataAsKeyID(const QELKeyFilter *f, QELKeyID &out)
{
    // A data value shorter than a QELKeyID cannot be read as one. Only the first sizeof(QELKeyID)
    // bytes are copied, whatever dataLength is.
    if (f->second.data == nullptr || f->dataLength < sizeof(QELKeyID))
        return false;
    std::memcpy(&out, f->second.data, sizeof out);
    return qelKeyIDIsValid(&out);
}

// Writes two upper-case digits per byte, high nibble first, so byte 0xA7 gives "A7" and the result
// is always 2 * length characters.
std::string hexUpper(const std::uint8_t *bytes, std::size_t length)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// "%4d%02d%02d%02d%02d%02dZ" of a time in UTC.
std::string timeText(QELTime time)
{
    std::time_t t = std::time_t(qelTimeDateToPlatform(time));
    std::tm tm{};
    // If the platform time cannot be broken down, the value becomes empty, and the term is still
    // written around it.
    if (gmtime_r(&t, &tm) == nullptr)
        return {};
    char buf[32];
    // tm counts months from 0 and years from 1900, hence the +1 and +1900. "%4d" pads the year to
    // at least four columns.
    std::snprintf(buf, sizeof buf, "%4d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Replaces each "%s" with a and copies every other character, including a lone '%'. For example,
// "(|(qelKeySize>=%s)(qelKeySize=%s))" with "02048" gives
// "(|(qelKeySize>=02048)(qelKeySize=02048))".
std::string format(const char *fmt, const std::string &a)
{
    // Every format here holds one, two or three %s of the same value.
    std::string out;
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += a;
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

enum class Schema { KeyServer, Directory };

// Walks the filter tree depth first, appending one parenthesised term per node to text.
// disabledTested records whether any key-server term tested IsDisabled, so writeLDAP knows whether
// to add its default.
struct LDAPWriter {
    Schema schema;
    std::string text;
    bool disabledTested = false;

    // Combinations recurse into their operands, and the first failing operand fails the whole
    // query. Leaf kinds go to the schema's own writer.
    QELStatus term(const QELKeyFilter *f)
    {
        switch (f->kind) {
        case QELKeyFilterType_Not:
            text += "(!";
            if (QELStatus s = term(f->first.operand); s != QELError_NoErr)
                return s;
            text += ")";
            return QELError_NoErr;
        case QELKeyFilterType_And:
        case QELKeyFilterType_Or:
            text += f->kind == QELKeyFilterType_And ? "(&" : "(|";
            if (QELStatus s = term(f->first.operand); s != QELError_NoErr)
                return s;
            if (QELStatus s = term(f->second.operand); s != QELError_NoErr)
                return s;
            text += ")";
            return QELError_NoErr;
        default:
            return schema == Schema::KeyServer ? keyServerTerm(f) : directoryTerm(f);
        }
    }

    // A user-ID value with the wildcard the criterion asks for.
    std::string userIDValue(const QELKeyFilter *f) const
    {
        return qelLDAPEscape(f->second.data, std::size_t(f->dataLength));
    }
    // An empty value or a lone '*' both mean any user ID. They are written as a bare presence test
    // instead of the escaped "*\2a*".
    bool isBareWildcard(const QELKeyFilter *f) const
    {
        return f->dataLength == 0 || (f->dataLength == 1 && f->second.data[0] == '*');
    }

    // A 4-byte ID takes fmt4 and every other length takes fmt8. An ID that cannot be read fails
    // the whole query with BadParams rather than being dropped.
    QELStatus keyIDTerm(const QELKeyFilter *f, const char *fmt4, const char *fmt8)
    {
        QELKeyID id;
        if (!dataAsKeyID(f, id))
            return QELError_BadParams;
        std::string hex = hexUpper(qelKeyIDAtBytes(&id), qelKeyIDLength(&id));
        text += format(qelKeyIDLength(&id) == 4 ? fmt4 : fmt8, hex);
        return QELError_NoErr;
    }

    // The >= and <= forms are ORed with an equality term on the same value. Any criterion other
    // than the three fails the query.
    QELStatus rangeTerm(std::int32_t criterion, const char *eq, const char *ge, const char *le, const std::string &v)
    {
        switch (criterion) {
        case QELMatchCriterion_Equal:
            text += format(eq, v);
            return QELError_NoErr;
        case QELMatchCriterion_GreaterOrEqual:
            text += format(ge, v);
            return QELError_NoErr;
        case QELMatchCriterion_LessOrEqual:
            text += format(le, v);
            return QELError_NoErr;
        default:
            return QELError_BadFilterCriterion;
        }
    }

    QELStatus keyServerTerm(const QELKeyFilter *f)
    {
        const std::int32_t p = f->first.property;
        switch (f->kind) {
        case QELKeyFilterType_KeyData:
            if (p == QELProperty_KeyID)
                return keyIDTerm(f, "(qelKeyID=%s)", "(qelCertID=%s)");
            return QELError_NoErr;
        case QELKeyFilterType_KeyNumber:
        case QELKeyFilterType_SubKeyNumber:
            if ((f->kind == QELKeyFilterType_KeyNumber && p == QELProperty_Algorithm) ||
                (f->kind == QELKeyFilterType_SubKeyNumber && p == QELProperty_SubKeyAlgorithm)) {
                const std::int32_t v = f->value.number;
                // Numbers 1 to 3 write the RSA term and 16 or 17 the DSS/DH term. Any other number
                // fails the whole query, and the criterion is not consulted.
                if (v >= 1 && v <= 3)
                    text += "(qelKeyType=RSA)";
                else if (v == 16 || v == 17)
                    text += "(qelKeyType=DSS/DH)";
                else
                    return QELError_BadFilterCriterion;
                return QELError_NoErr;
            }
            if (f->kind == QELKeyFilterType_KeyNumber && p == QELProperty_Bits) {
                char v[16];
                // Sizes are zero-padded to five digits, so 2048 becomes "02048" and every size up
                // to 99999 is written with the same width.
                std::snprintf(v, sizeof v, "%05d", f->value.number);
                return rangeTerm(f->criterion, "(qelKeySize=%s)", "(|(qelKeySize>=%s)(qelKeySize=%s))",
                                 "(|(qelKeySize<=%s)(qelKeySize=%s))", v);
            }
            return QELError_NoErr;
        case QELKeyFilterType_KeyTime:
            // A zero time, or any time property other than creation or expiration, contributes no
            // term.
            if (f->value.time == 0 || (p != QELProperty_Creation && p != QELProperty_Expiration))
                return QELError_NoErr;
            if (p == QELProperty_Creation)
                return rangeTerm(f->criterion, "(qelKeyCreateTime=%s)",
                                 "(|(qelKeyCreateTime>=%s)(qelKeyCreateTime=%s))",
                                 "(|(qelKeyCreateTime<=%s)(qelKeyCreateTime=%s))", timeText(f->value.time));
            return rangeTerm(f->criterion, "(qelKeyExpireTime=%s)", "(|(qelKeyExpireTime>=%s)(qelKeyExpireTime=%s))",
                             "(|(qelKeyExpireTime<=%s)(qelKeyExpireTime=%s))", timeText(f->value.time));
        case QELKeyFilterType_KeyBool: {
            // The stored byte is written in decimal, so a truth of 1 gives "(qelRevoked=1)". Other
            // boolean properties write nothing.
            const std::string v = std::to_string(int(f->value.truth));
            if (p == QELProperty_IsRevoked) {
                text += "(qelRevoked=" + v + ")";
            } else if (p == QELProperty_IsDisabled) {
                text += "(qelDisabled=" + v + ")";
                disabledTested = true;
            }
            return QELError_NoErr;
        }
        case QELKeyFilterType_UserIDData:
            // For a name, Contains with "bob" gives "(qelUserID=*bob*)" and any other criterion is
            // exact. For an email, "a@x" becomes "(qelUserID=*<a@x>*)", or "(qelUserID=*<*a@x*>*)"
            // for Contains.
            if (p == QELProperty_UserIDName) {
                if (f->criterion == QELMatchCriterion_Contains)
                    text += isBareWildcard(f) ? std::string("(qelUserID=*)") : "(qelUserID=*" + userIDValue(f) + "*)";
                else
                    text += "(qelUserID=" + userIDValue(f) + ")";
            } else if (p == QELProperty_UserIDEmail) {
                if (f->criterion == QELMatchCriterion_Contains)
                    text += "(qelUserID=*<*" + userIDValue(f) + "*>*)";
                else
                    text += "(qelUserID=*<" + userIDValue(f) + ">*)";
            }
            return QELError_NoErr;
        case QELKeyFilterType_SigData:
            if (p == QELProperty_SigSignerKeyID)
                return keyIDTerm(f, "(qelSignerID=%s)", "(qelSignerID=%s)");
            return QELError_NoErr;
        case QELKeyFilterType_SubKeyData:
            if (p == QELProperty_SubKeyID)
                return keyIDTerm(f, "(qelSubKeyID=%s)", "(qelSubKeyID=%s)");
            return QELError_NoErr;
        default:
            return QELError_BadFilterType;
        }
    }

    QELStatus directoryTerm(const QELKeyFilter *f)
    {
        // Key kinds are refused as unsupported by this schema, and signature and subkey kinds as
        // bad types. Only a user-ID name writes anything, as a cn term, and other user-ID
        // properties write nothing.
        if (f->kind >= QELKeyFilterType_KeyData && f->kind <= QELKeyFilterType_KeyBool)
            return QELError_FilterNotSupportedBySchema;
        if (f->kind != QELKeyFilterType_UserIDData)
            return QELError_BadFilterType;
        if (f->first.property != QELProperty_UserIDName)
            return QELError_NoErr;
        if (f->criterion == QELMatchCriterion_Contains)
            text += isBareWildcard(f) ? std::string("(cn=*)") : "(cn=*" + userIDValue(f) + "*)";
        else
            text += "(cn=" + userIDValue(f) + ")";
        return QELError_NoErr;
    }
};

// Copies a text into a block of the filter's context's memory manager.
QELStatus hand(const QELKeyFilter *f, const std::string &text, char **outText)
{
    // The size + 1 copies the terminator with the text. The block comes from the filter's
    // context's memory manager.
    auto *out = static_cast<char *>(qelMemAlloc(qelContextGetMemoryMgr(f->context), text.size() + 1, 0));
    if (out == nullptr)
        return QELError_OutOfMemory;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *outText = out;
    return QELError_NoErr;
}

// *outText is set only by hand, so it is not written on any failure. std::string allocation
// failures are caught and reported as OutOfMemory.
QELStatus writeLDAP(QELKeyFilter *filter, char **outText, Schema schema)
{
    QEL_ENTER(outText);
    if (outText == nullptr || !qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    try {
        LDAPWriter w{schema, {}};
        if (QELStatus s = w.term(filter); s != QELError_NoErr)
            return s;
        // Example: a name filter containing "bob" becomes "(&(qelUserID=*bob*)(qelDisabled=0))". A
        // query that already tested IsDisabled is left unwrapped.
        if (schema == Schema::KeyServer && !w.disabledTested)
            w.text = "(&" + w.text + "(qelDisabled=0))";
        return hand(filter, w.text, outText);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

} // namespace

std::int32_t qelKeyFilterKindFor(std::int32_t property, int valueKind)
{
    // The property's range picks the group base: at or above 1300 signature, then 900 user ID,
    // then 500 subkey, and key below that. For example, property 950 with kNumber gives UserIDData
    // + 1.
    std::int32_t base = QELKeyFilterType_KeyData;
    if (property >= 1300)
        base = QELKeyFilterType_SigData;
    else if (property >= 900)
        base = QELKeyFilterType_UserIDData;
    else if (property >= 500)
        base = QELKeyFilterType_SubKeyData;
    return base + valueKind;
}

QELStatus qelKeyFilterNew(QELContext *context, std::int32_t kind, std::int32_t criterion, QELKeyFilter **outFilter,
                          std::size_t extra)
{
    if (outFilter == nullptr)
        return QELError_BadParams;
    *outFilter = nullptr;
    // The context is checked where the record is made: a refusal there is a
    // bad context, or no memory.
    auto *f = extra <= QELMemMaxBlockSize - sizeof(QELKeyFilter)
                  ? static_cast<QELKeyFilter *>(qelContextRecordAlloc(context, sizeof(QELKeyFilter) + extra, QELMemFlag_Clear))
                  : nullptr;
    if (f == nullptr)
        return qelContextIsValid(context) ? QELError_OutOfMemory : QELError_BadParams;
    // A filter must be in the registry before it is handed out, because qelKeyFilterIsValid
    // refuses any filter the registry does not know.
    if (!qelHandleAdd(QELHandleKind::KeyFilter, f, context)) {
        static_cast<void>(qelMemFreeRecord(f)); // never handed out
        return QELError_OutOfMemory;
    }
    f->magic = QELKeyFilterMagic;
    f->context = context;
    // The single reference belongs to the caller. Holds are added only when another filter is
    // built on this one.
    f->refCount = 1;
    f->holds = 0;
    f->kind = kind;
    f->criterion = criterion;
    *outFilter = f;
    return QELError_NoErr;
}

// A filter is read only once the registry knows it as live: one released
// for good (a second release, a copy of the pointer kept past it) is refused
// without being read.
bool qelKeyFilterIsValid(const QELKeyFilter *filter)
{
    // The registry is asked first, so the magic is read only from a record that is still live.
    return qelHandleLive(QELHandleKind::KeyFilter, filter) && filter->magic == QELKeyFilterMagic;
}

void qelKeyFilterClearCache(QELKeyFilter *filter)
{
    if (!qelKeyFilterIsValid(filter))
        return;
    // Zero never equals a key's address, so the next qelKeyFilterMatch evaluates afresh. Operands
    // are cleared too, since each keeps its own cache.
    filter->cached.store(0, std::memory_order_relaxed);
    if (filter->kind == QELKeyFilterType_Not) {
        qelKeyFilterClearCache(filter->first.operand);
    } else if (filter->kind == QELKeyFilterType_And || filter->kind == QELKeyFilterType_Or) {
        qelKeyFilterClearCache(filter->first.operand);
        qelKeyFilterClearCache(filter->second.operand);
    }
}

// Only '*', '(', ')', '\\' and NUL are escaped, as a backslash and two lower-case hex digits. So
// "a(b" becomes "a\28b", and every byte up to length is kept, NUL included.
std::string qelLDAPEscape(const std::uint8_t *value, std::size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = value[i];
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            out.push_back('\\');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

// Letters, digits and '-' pass unchanged, a space becomes '+', and everything else becomes %XX.
// Copying stops at the first NUL or at length, so "a b@" gives "a+b%40".
std::string qelURLEscape(const std::uint8_t *value, std::size_t length)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < length && value[i] != 0; ++i) {
        const std::uint8_t c = value[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

QELStatus qelKeyFilterNewBoolProperty(QELContext *context, std::int32_t property, std::uint8_t value,
                                      QELKeyFilter **outFilter)
{
    // Boolean filters always use Equal, whatever the caller might want.
    QELStatus s = newProperty(context, property, kBool, QELMatchCriterion_Equal, outFilter);
    if (s == QELError_NoErr)
        (*outFilter)->value.truth = value;
    return s;
}

QELStatus qelKeyFilterNewNumberProperty(QELContext *context, std::int32_t property, std::int32_t value,
                                        std::int32_t criterion, QELKeyFilter **outFilter)
{
    QELStatus s = newProperty(context, property, kNumber, criterion, outFilter);
    if (s == QELError_NoErr)
        (*outFilter)->value.number = value;
    return s;
}

QELStatus qelKeyFilterNewTimeProperty(QELContext *context, std::int32_t property, QELTime time, std::int32_t criterion,
                                      QELKeyFilter **outFilter)
{
    QELStatus s = newProperty(context, property, kTime, criterion, outFilter);
    if (s == QELError_NoErr)
        (*outFilter)->value.time = time;
    return s;
}

QELStatus qelKeyFilterNewDataProperty(QELContext *context, std::int32_t property, const void *data, std::size_t length,
                                      std::int32_t criterion, QELKeyFilter **outFilter)
{
    // NULL data with a nonzero length is refused. NULL with length 0 is accepted and gives an
    // empty value.
    if (data == nullptr && length != 0) {
        if (outFilter != nullptr)
            *outFilter = nullptr;
        return QELError_BadParams;
    }
    // The copy lives right after the record, in the same block: a lookup by
    // user ID makes and drops a filter each time, and one allocation fewer
    // is a good part of its cost. Readers never go past dataLength.
    QELStatus s = newProperty(context, property, kData, criterion, outFilter, length);
    if (s != QELError_NoErr)
        return s;
    QELKeyFilter *f = *outFilter;
    // f + 1 is the first byte past the record, inside the extra bytes newProperty asked for.
    f->second.data = reinterpret_cast<std::uint8_t *>(f + 1);
    if (length != 0)
        std::memcpy(f->second.data, data, length);
    f->dataLength = length;
    return QELError_NoErr;
}

QELStatus qelKeyFilterNot(QELKeyFilter *filter, QELKeyFilter **outFilter)
{
    return combine(QELKeyFilterType_Not, filter, nullptr, outFilter);
}

QELStatus qelKeyFilterAnd(QELKeyFilter *a, QELKeyFilter *b, QELKeyFilter **outFilter)
{
    return combine(QELKeyFilterType_And, a, b, outFilter);
}

QELStatus qelKeyFilterOr(QELKeyFilter *a, QELKeyFilter *b, QELKeyFilter **outFilter)
{
    return combine(QELKeyFilterType_Or, a, b, outFilter);
}

QELStatus qelKeyFilterAddRef(QELKeyFilter *filter)
{
    if (!qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    QEL_ENTER();
    // References are plain counters with no locking.
    ++filter->refCount;
    return QELError_NoErr;
}

QELStatus qelKeyFilterRelease(QELKeyFilter *filter)
{
    if (!qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    QEL_ENTER();
    // Only the caller's own references are given up: one more release
    // leaves the holds of filters and sets built on it alone.
    if (filter->refCount <= 0)
        return QELError_BadParams;
    // When this was the last reference and no holds remain, the filter leaves the registry and is
    // freed here.
    --filter->refCount;
    destroyIfUnused(filter);
    return QELError_NoErr;
}

// A hold keeps the filter alive without being a caller reference, so qelKeyFilterRelease cannot
// spend it.
void qelKeyFilterHold(QELKeyFilter *filter) { ++filter->holds; }

void qelKeyFilterUnhold(QELKeyFilter *filter)
{
    // The count never drops below zero.
    if (filter->holds > 0)
        --filter->holds;
    destroyIfUnused(filter);
}

QELStatus qelKeyFilterSetOwnLevel(QELKeyFilter *filter, std::uint8_t ownLevel)
{
    if (!qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    QEL_ENTER();
    // ownLevel makes evaluate try the matched object's own ancestry first, before scanning the
    // key's children.
    filter->ownLevel = ownLevel;
    return QELError_NoErr;
}

QELStatus qelKeyFilterToLDAPQuery(QELKeyFilter *filter, char **outText)
{
    return writeLDAP(filter, outText, Schema::KeyServer);
}

QELStatus qelKeyFilterToDirectoryQuery(QELKeyFilter *filter, char **outText)
{
    return writeLDAP(filter, outText, Schema::Directory);
}

QELStatus qelKeyFilterToHTTPQuery(QELKeyFilter *filter, char **outText)
{
    QEL_ENTER(outText);
    if (outText == nullptr || !qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    try {
        // Only one leaf kind can be sent this way. Combinations and number or boolean filters are
        // refused outright.
        std::string text = "exact=off&search=";
        switch (filter->kind) {
        case QELKeyFilterType_KeyData: {
            QELKeyID id;
            if (!dataAsKeyID(filter, id))
                return QELError_BadParams;
            const std::uint8_t length = qelKeyIDLength(&id);
            const std::uint8_t *bytes = qelKeyIDAtBytes(&id);
            // Only four bytes are sent: for an 8-byte ID, the last four. IDs of bytes 01 through
            // 08 give "0x05060708".
            text += "0x" + hexUpper(bytes + (length == 8 ? 4 : 0), 4);
            break;
        }
        case QELKeyFilterType_UserIDData:
            // This query only searches, so an exact or other criterion cannot be expressed.
            if (filter->criterion != QELMatchCriterion_Contains)
                return QELError_FilterNotSupportedByHTTP;
            text += qelURLEscape(filter->second.data, std::size_t(filter->dataLength));
            break;
        case QELKeyFilterType_KeyNumber:
        case QELKeyFilterType_KeyBool:
        case QELKeyFilterType_Not:
        case QELKeyFilterType_And:
        case QELKeyFilterType_Or:
            return QELError_FilterNotSupportedByHTTP;
        default:
            return QELError_BadFilterType;
        }
        return hand(filter, text, outText);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

QELStatus qelKeyFilterToHexQuery(QELKeyFilter *filter, char **outText)
{
    QEL_ENTER(outText);
    if (outText == nullptr || !qelKeyFilterIsValid(filter))
        return QELError_BadParams;
    // Only a fingerprint or a public-key digest held as key data can be written. Everything else
    // is refused.
    if (filter->kind != QELKeyFilterType_KeyData ||
        (filter->first.property != QELProperty_Fingerprint && filter->first.property != QELProperty_PublicKeyInfoDigest))
        return QELError_FilterNotExpressible;
    try {
        // The prefix depends only on the property, and the whole value follows in upper-case hex.
        std::string text = filter->first.property == QELProperty_Fingerprint ? "md5=" : "cnk=";
        text += hexUpper(filter->second.data, std::size_t(filter->dataLength));
        return hand(filter, text, outText);
    } catch (...) {
        return QELError_OutOfMemory;
    }
}

// ---- evaluation ------------------------------------------------------------------------

namespace {

// p is the object's value and v the filter's, so GreaterOrEqual 2048 matches a key of 4096. An
// unknown criterion never matches.
bool compareNumber(std::int32_t criterion, std::int32_t p, std::int32_t v)
{
    switch (criterion) {
    case QELMatchCriterion_Equal: return p == v;
    case QELMatchCriterion_GreaterOrEqual: return p >= v;
    case QELMatchCriterion_LessOrEqual: return p <= v;
    default: return false;
    }
}

// Example with expiration, GreaterOrEqual, p = 0 and v = 100: p is not v and p <= v, but p == 0
// turns before to false, so !before is true. A key that never expires counts as expiring at or
// after any time.
bool qelKeyFilterCompareTime(std::int32_t criterion, std::int32_t property, QELTime p, QELTime v)
{
    if (p == v)
        return true;
    if (criterion == QELMatchCriterion_Equal)
        return false;
    bool before = p <= v;
    if (property == QELProperty_Expiration || property == QELProperty_SubKeyExpiration) {
        // 0 is "never": nothing lies after it, and it lies after every time.
        if (v == 0)
            before = true;
        else if (p == 0)
            before = false;
    }
    return criterion == QELMatchCriterion_GreaterOrEqual ? !before : before;
}

// Case-insensitive search of the filter's bytes in the property's; a NUL in
// either ends the text that can match.
bool qelTextFindNoCase(const std::uint8_t *text, std::size_t n, const std::uint8_t *part, std::size_t l)
{
    // This length test is made on the full lengths, before either side is cut at a NUL.
    if (l > n)
        return false;
    l = std::size_t(std::find(part, part + l, 0) - part);
    n = std::size_t(std::find(text, text + n, 0) - text);
    // An empty search part, or one that begins with NUL, matches any text.
    if (l == 0)
        return true;
    auto lower = [](std::uint8_t c) { return std::uint8_t(qelCharToLower(char(c))); };
    // Tries each start position, comparing case-insensitively. For example, "Alice <a@x>" contains
    // "aLiCe".
    for (std::size_t i = 0; i + l <= n; ++i) {
        std::size_t j = 0;
        while (j < l && lower(text[i + j]) == lower(part[j]))
            ++j;
        if (j == l)
            return true;
    }
    return false;
}

bool qelKeyFilterCompareData(const QELKeyFilter *f, const std::uint8_t *p, std::size_t n)
{
    const std::int32_t property = f->first.property;
    // Key IDs are compared with qelKeyIDEqual whatever the criterion is.
    if (property == QELProperty_KeyID || property == QELProperty_SubKeyID ||
        property == QELProperty_SigSignerKeyID) {
        // Only whole IDs on both sides are read.
        if (f->dataLength != sizeof(QELKeyID) || n != sizeof(QELKeyID))
            return false;
        QELKeyID a{}, b{};
        std::memcpy(&a, f->second.data, sizeof a);
        std::memcpy(&b, p, sizeof b);
        return qelKeyIDEqual(a, b);
    }
    // Equal is an exact, case-sensitive byte comparison, and an empty value equals an empty
    // property. Every other criterion becomes a substring search.
    if (f->criterion == QELMatchCriterion_Equal)
        return n == f->dataLength && (n == 0 || std::memcmp(p, f->second.data, n) == 0);
    return qelTextFindNoCase(p, n, f->second.data, std::size_t(f->dataLength));
}

// Whether the getter answered; memory that ran out as it read is told to
// the watching call, which must not take the object for one that does not
// match.
bool answered(QELStatus s)
{
    qelCheckWatchNote(s);
    return s == QELError_NoErr;
}

// The filter's property on one object; a property that cannot be read does
// not match.
bool propertyMatches(const QELKeyFilter *f, QELKeyObject *object, int valueKind)
{
    const std::uint32_t property = std::uint32_t(f->first.property);
    switch (valueKind) {
    // Cases 3, 1 and 2 are kBool, kNumber and kTime, and the default is kData.
    case 3: {
        std::uint8_t v = 0;
        // Truth values are compared by zero or nonzero, so a filter byte of 2 matches an object's
        // 1.
        return answered(qelKeyObjBoolPropertyLocal(object, property, &v)) && (v != 0) == (f->value.truth != 0);
    }
    case 1: {
        std::int32_t v = 0;
        return answered(qelKeyObjNumberPropertyLocal(object, property, &v)) &&
               compareNumber(f->criterion, v, f->value.number);
    }
    case 2: {
        std::uint32_t v = 0;
        return answered(qelKeyObjTimePropertyLocal(object, property, &v)) &&
               qelKeyFilterCompareTime(f->criterion, f->first.property, v, f->value.time);
    }
    default: {
        void *bytes = nullptr;
        std::size_t n = 0;
        if (!answered(qelKeyObjDataPropertyAllocLocal(object, property, &bytes, &n)))
            return false;
        const bool r = qelKeyFilterCompareData(f, static_cast<const std::uint8_t *>(bytes), n);
        // The getter returns its own copy, which is freed here once the comparison is done.
        static_cast<void>(qelContextMemFree(qelKeyObjContext(object), bytes)); // the getter's copy
        return r;
    }
    }
}

// Kinds 50..65 in groups of four: key, user ID, signature, subkey; within a
// group data, number, time, boolean.
bool evaluate(QELKeyFilter *f, QELKeyObject *object, QELKeyObject *key)
{
    // NOT, AND and OR go back through qelKeyFilterMatch, so each operand consults and fills its
    // own cache. AND and OR stop at the first decisive operand.
    switch (f->kind) {
    case QELKeyFilterType_Not: return !qelKeyFilterMatch(f->first.operand, object);
    case QELKeyFilterType_And:
        return qelKeyFilterMatch(f->first.operand, object) && qelKeyFilterMatch(f->second.operand, object);
    case QELKeyFilterType_Or:
        return qelKeyFilterMatch(f->first.operand, object) || qelKeyFilterMatch(f->second.operand, object);
    default: break;
    }
    // Kinds outside the leaf range never match.
    if (f->kind < QELKeyFilterType_KeyData || f->kind > QELKeyFilterType_SubKeyBool)
        return false;
    // Example: SubKeyNumber is KeyData + 13, which is group 3 and value kind 1.
    const int group = (f->kind - QELKeyFilterType_KeyData) / 4;
    const int valueKind = (f->kind - QELKeyFilterType_KeyData) % 4;
    // Key properties are always read from the top key, whichever of its objects is being asked
    // about.
    if (group == 0)
        return propertyMatches(f, key, valueKind);
    if (f->kind == QELKeyFilterType_UserIDTime)
        return false; // user IDs have no times
    const int wanted = group == 1 ? QELObjectType_UserID : group == 3 ? QELObjectType_SubKey : QELObjectType_Signature;
    // With ownLevel set, the nearest ancestor of the wanted type decides alone, whether it matches
    // or not. Only when there is none does the scan of the whole key follow.
    if (f->ownLevel) {
        for (QELKeyObject *o = object; o != nullptr && o != key; o = static_cast<QELKeyObject *>(qelKeyObjParent(o)))
            if (qelKeyObjType(o) == wanted)
                return propertyMatches(f, o, valueKind);
    }
    // Any live child of the wanted type is enough, and dead children are skipped.
    for (QELKeyObject *c = key->firstChild; c != nullptr; c = c->next) {
        if (!qelKeyObjIsLive(c))
            continue;
        if (wanted != QELObjectType_Signature) {
            if (qelKeyObjType(c) == wanted && propertyMatches(f, c, valueKind))
                return true;
            continue;
        }
        // Signatures are looked for one level down, under each live child of the key.
        for (QELKeyObject *s = c->firstChild; s != nullptr; s = s->next)
            if (qelKeyObjIsLive(s) && qelKeyObjType(s) == QELObjectType_Signature && propertyMatches(f, s, valueKind))
                return true;
    }
    return false;
}

} // namespace

bool qelKeyFilterMatch(QELKeyFilter *filter, QELKeyObject *object)
{
    // Called for every member a filtered set is asked about, on a filter
    // the set (or the filter above it) holds a reference to: live, so its
    // magic is check enough here.
    if (filter == nullptr || filter->magic != QELKeyFilterMagic || !qelKeyObjIsValid(object))
        return false;
    // Every object is judged against its top key. An object with no top key never matches.
    QELKeyObject *key = qelKeyObjTopKey(object);
    if (key == nullptr)
        return false;
    const bool isKey = object == key;
    const std::uintptr_t keyWord = reinterpret_cast<std::uintptr_t>(key);
    const std::uintptr_t cached = filter->cached.load(std::memory_order_relaxed);
    // The cache holds the key's address with bit 0 carrying the answer. For another object of that
    // key without ownLevel, the key's answer is reused. With ownLevel, a cached false still ends
    // it, but a cached true is evaluated again.
    if (!isKey && (cached & ~std::uintptr_t(1)) == keyWord) {
        if (!filter->ownLevel)
            return (cached & 1) != 0;
        if (!(cached & 1))
            return false;
    }
    // An answer memory failed is not kept for the key's other objects.
    const QELCheckWatch watch;
    const bool result = evaluate(filter, object, key);
    // Only an evaluation of the key itself is cached, and only when no getter reported a failure
    // during it.
    if (isKey && watch.failure() == QELError_NoErr)
        filter->cached.store(keyWord | (result ? 1 : 0), std::memory_order_relaxed);
    return result;
}
