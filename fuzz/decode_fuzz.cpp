// The decode job on outside bytes: the first byte picks what the event
// handler answers, whether key material is imported into a database,
// whether the input is read as certificates, whether the input is a
// detached signature over data of the caller's (the next two bytes, big
// endian, are then the signature input's length, and the bytes after it
// the data), and whether one output of the options takes all content; the
// rest is the input. Every status is acceptable; crashes, leaks, hangs and
// sanitizer reports are not.
#include "qelFuzzSupport.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelDecodeJobInternal.h"
#include "qelEvent.h"
#include "qelKeyDB.h"

#include <algorithm>
#include <cstdint>

namespace {

struct Answers {
    std::uint8_t choice;
    int passphrases; // Passphrase events answered so far
    std::uint8_t buffer[4096];
    std::uint64_t used;
};

std::int32_t handler(QELContext *ctx, QELEvent *event, void *user)
{
    auto &a = *static_cast<Answers *>(user);
    switch (event->kind) {
    case QELEvent_Output:
        event->reply->options = (a.choice & 1) != 0
                                    ? qelOptionDiscardOutput(ctx, 1)
                                    : qelOptionOutputBuffer(ctx, a.buffer, sizeof a.buffer, &a.used);
        return 0;
    case QELEvent_Passphrase:
        // A wrong passphrase twice, then none: the job gives up.
        if (a.passphrases++ < 2)
            event->reply->options = qelOptionPassphrase(ctx, "wrong");
        return 0;
    case QELEvent_Analyze:
        return (a.choice & 2) != 0 && event->data.number.value == 1 ? QELError_JobEventStop : 0;
    default:
        return 0;
    }
}

QELStatus countingImport(QELContext *, const std::uint8_t *, std::uint64_t, std::int32_t, QELKeyDB *,
                         QELOptionList *passphrase, QELCertImportResult *)
{
    static_cast<void>(qelOptionListFreePublic(passphrase));
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    qelfuzz::startOnce(true);
    QELContext *context = qelfuzz::sharedContext();
    Answers answers{data[0], 0, {}, 0};
    if ((data[0] & 4) != 0) {
        const QELDecodeJobSeams installed = qelDecodeJobSeams();
        qelDecodeJobSeams().certImport = countingImport;
        static_cast<void>(qelDecode(context, qelOptionInputBuffer(context, data + 1, size - 1),
                                    qelOptionInputFormat(context, 10000 + (data[0] >> 4) % 12),
                                    qelOptionDiscardOutput(context, 1), qelOptionLastOption(context)));
        qelDecodeJobSeams() = installed;
        return 0;
    }
    // Choice bit 16: the input is a detached signature, and the data it
    // signs is the caller's.
    const std::uint8_t *input = data + 1;
    std::size_t inputSize = size - 1;
    const std::uint8_t *signedData = nullptr;
    std::size_t signedSize = 0;
    if ((data[0] & 16) != 0) {
        if (inputSize < 2)
            return 0;
        const std::size_t length = std::size_t{input[0]} << 8 | input[1];
        input += 2;
        inputSize -= 2;
        signedData = input + std::min(length, inputSize);
        signedSize = inputSize - std::min(length, inputSize);
        inputSize = std::min(length, inputSize);
    }
    // Choice bit 8: key material goes into a database of the caller's, all
    // of it or none; the same database is searched for signers and
    // secret keys.
    QELKeyDB *keys = nullptr;
    if ((data[0] & 8) != 0 && qelKeyDBNewInMemory(context, &keys) != 0)
        return 0;
    // Choice bit 32: one output of the options for all content.
    static_cast<void>(qelDecode(
        context, qelOptionInputBuffer(context, input, inputSize), qelOptionPassphrase(context, "pw"),
        qelOptionEventHandler(context, handler, &answers), qelOptionDecompressionLimit(context, 1u << 22),
        keys != nullptr ? qelOptionKeyDB(context, keys) : qelOptionNull(context),
        keys != nullptr ? qelOptionTargetKeyDB(context, keys) : qelOptionNull(context),
        signedData != nullptr ? qelOptionDetachedSignature(context, qelOptionInputBuffer(context, signedData, signedSize),
                                                           qelOptionLastOption(context))
                              : qelOptionNull(context),
        (data[0] & 32) != 0 ? qelOptionOutputBuffer(context, answers.buffer, sizeof answers.buffer, &answers.used)
                            : qelOptionNull(context),
        qelOptionLastOption(context)));
    if (keys != nullptr)
        static_cast<void>(qelKeyDBRelease(keys));
    return 0;
}
