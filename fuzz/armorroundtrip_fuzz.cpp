// What the armor writers write, the armor reader reads back. The first byte
// picks the path; the rest is the content.
//  - Bit 0 clear: the content armored (bit 1 picks a SIGNATURE label over
//    MESSAGE; bits 2-3 give several numbered parts of that many lines), with
//    a Comment header made of the content's front when that text may stand
//    as one, read back by the armor reader in pieces (bits 4-7 pick the
//    size): the same bytes come out, and the comment was one header line
//    however long.
//  - Bit 0 set: the content clear-signed by qelEncode with a key made once,
//    and read by qelDecode: status 0, one good signature, and the text as it
//    was signed (CRs at a line's end being part of its line end).
#include "qelFuzzSupport.h"

#include "qelArmorCodecInternal.h"
#include "qelArmorParserInternal.h"
#include "qelArmorWriterInternal.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContextInternal.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelMemory.h"
#include "qelSettingsInternal.h"
#include "qelTestTextFilter.h"
#include "qelVarMemoryModuleInternal.h"

#include <string>

namespace {

using Bytes = std::string;

// The whole buffer of a variable memory sink, freed.
Bytes takeSink(QELPipeModule *sink)
{
    std::uint64_t total = 0;
    void *buffer = nullptr;
    qelfuzz::check(qelPipeAnnotate(sink, nullptr, QELAnnotation_QueryTotal, &total, 8) == 0, "total");
    qelfuzz::check(qelPipeAnnotate(sink, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer) == 0, "take");
    Bytes out(static_cast<const char *>(buffer), total);
    static_cast<void>(qelMemFree(buffer));
    return out;
}

void armorRoundTrip(QELContext *context, std::uint8_t options, const Bytes &content)
{
    // The comment: the content's front up to its first NUL, when allowed.
    const Bytes comment = content.substr(0, content.find('\0'));
    QELSettings *settings = nullptr;
    qelfuzz::check(qelSettingsCreate(context, &settings) == 0, "settings");
    const bool withComment = !comment.empty() && qelArmorHeaderValueAllowed(comment.c_str());
    if (withComment)
        qelfuzz::check(qelSettingsSetString(settings, QELSetting_CommentString, comment.c_str(), 0) == 0, "comment");
    const std::int32_t kind = (options & 2) != 0 ? QELArmorKind_Signature : QELArmorKind_Message;
    const std::uint64_t lines = (options >> 2) & 3;
    QELPipeModule *head = nullptr;
    QELPipeModule **slot = qelArmorWriterCreate(context, &head, nullptr, settings, lines != 0 ? 3 : 4,
                                                qelByteFifoDescriptor(), nullptr, lines, kind, nullptr, 0);
    qelfuzz::check(slot != nullptr, "writer");
    qelfuzz::check(qelVarMemoryModuleCreatePlain(context, slot, QELVarMemoryNoLimit) != nullptr, "writer sink");
    QELPipeModule *sink = *slot;
    qelfuzz::check(qelPipeWriteAll(head, reinterpret_cast<const std::uint8_t *>(content.data()), content.size()) == 0,
                   "write");
    qelfuzz::check(qelPipeExpectBytes(head, 0) == 0, "write end");
    const Bytes armored = takeSink(sink);
    qelPipeDestroy(head);
    qelSettingsFree(settings);
    if (withComment)
        qelfuzz::check(armored.find("\nComment: " + comment + "\n") != Bytes::npos, "comment line");

    // The line machine alone, as the armor target reads: no message parser.
    const auto parser = qelArmorParserSeams().messageParser;
    qelArmorParserSeams().messageParser = nullptr;
    head = nullptr;
    slot = qelArmorParserCreate(context, &head, qelContextGetSettings(context), qelByteFifoDescriptor(), nullptr,
                                nullptr);
    qelfuzz::check(slot != nullptr, "parser");
    qelfuzz::check(qelVarMemoryModuleCreatePlain(context, slot, QELVarMemoryNoLimit) != nullptr, "parser sink");
    sink = *slot;
    const std::size_t piece = std::size_t(1) + (options >> 4) * 97;
    for (std::size_t at = 0; at < armored.size(); at += piece) {
        const std::size_t n = armored.size() - at < piece ? armored.size() - at : piece;
        qelfuzz::check(qelPipeWriteAll(head, reinterpret_cast<const std::uint8_t *>(armored.data()) + at, n) == 0,
                       "read");
    }
    qelfuzz::check(qelPipeExpectBytes(head, 0) == 0, "read end");
    const Bytes back = takeSink(sink);
    qelPipeDestroy(head);
    qelArmorParserSeams().messageParser = parser;
    qelfuzz::check(back == content, "armor round trip");
}

struct ClearRead {
    Bytes text;
    int good = 0;
    int other = 0;
    void *buffer = nullptr;
    std::uint64_t size = 0;
};

std::int32_t onEvent(QELContext *context, QELEvent *event, void *user)
{
    auto &read = *static_cast<ClearRead *>(user);
    if (event->kind == QELEvent_Output) {
        if (read.buffer != nullptr) {
            read.text.append(static_cast<const char *>(read.buffer), read.size);
            static_cast<void>(qelMemFree(read.buffer));
            read.buffer = nullptr;
        }
        event->reply->options = qelOptionOutputAllocatedBuffer(context, &read.buffer, 1 << 24, &read.size);
    } else if (event->kind == QELEvent_Signature) {
        const QELEventSignature &sig = event->data.signature;
        ++(sig.key != nullptr && sig.checked && sig.verified ? read.good : read.other);
    }
    return 0;
}

// The signing key, made once: RSA of the smallest size generation takes.
QELKeyObject *signer(QELContext *context, QELKeyDB **outDB)
{
    static QELKeyDB *db = nullptr;
    static QELKeyObject *key = nullptr;
    if (key == nullptr) {
        qelfuzz::check(qelKeyDBNewInMemory(context, &db) == 0, "key database");
        qelfuzz::check(qelKeyGenerate(context, &key, qelOptionTargetKeyDB(context, db),
                                      qelOptionKeyGenParams(context, 1, 1024, 0),
                                      qelOptionUserID(context, "Fuzz <fuzz@example.org>", 23),
                                      qelOptionLastOption(context)) == 0,
                       "key");
    }
    *outDB = db;
    return key;
}

void clearSignedRoundTrip(QELContext *context, const Bytes &text)
{
    QELKeyDB *db = nullptr;
    QELKeyObject *key = signer(context, &db);
    void *message = nullptr;
    std::uint64_t length = 0;
    qelfuzz::check(qelEncode(context, qelOptionInputBuffer(context, text.data(), text.size()),
                             qelOptionSignWithKey(context, key, qelOptionLastOption(context)),
                             qelOptionClearSign(context, 1),
                             qelOptionOutputAllocatedBuffer(context, &message, 1 << 24, &length),
                             qelOptionLastOption(context)) == 0,
                   "clear-sign");
    ClearRead read;
    const QELStatus status =
        qelDecode(context, qelOptionInputBuffer(context, message, length), qelOptionTargetKeyDB(context, db),
                  qelOptionEventHandler(context, onEvent, &read), qelOptionLastOption(context));
    static_cast<void>(qelMemFree(message));
    if (read.buffer != nullptr) {
        read.text.append(static_cast<const char *>(read.buffer), read.size);
        static_cast<void>(qelMemFree(read.buffer));
    }
    qelfuzz::check(status == 0, "verify status");
    qelfuzz::check(read.good == 1 && read.other == 0, "one good signature");
    qelfuzz::check(read.text == qeltest::clearTextAsRead(text), "clear-signed text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    qelfuzz::startOnce(true);
    QELContext *context = qelfuzz::sharedContext();
    const Bytes content(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0)
        armorRoundTrip(context, data[0], content);
    else
        clearSignedRoundTrip(context, content);
    return 0;
}
