// The decode job on outside bytes: the first byte picks what the event
// handler answers, whether key material is imported into a database,
// whether the input is read as certificates, whether the input is a
// detached signature over data of the caller's (the next two bytes, big
// endian, are then the signature input's length, and the bytes after it
// the data), whether one output of the options takes all content, and
// whether the outputs are files; the rest is the input. Every status is
// acceptable; crashes, leaks, hangs and sanitizer reports are not. Into
// files, a run that fails must leave the folder as it was (and add no key),
// and a run that succeeds no staging file or backup.
#include "qelFuzzSupport.h"

#include "qelClientEncode.h"
#include "qelDecode.h"
#include "qelDecodeJobInternal.h"
#include "qelEvent.h"
#include "qelFileSpec.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Answers {
    std::uint8_t choice;
    int passphrases; // Passphrase events answered so far
    std::uint8_t buffer[4096];
    std::uint64_t used;
    const char *folder = nullptr; // Output events name files there
    int outputs = 0;              // Output events answered so far
};

// The names Output events give in turn: an existing file, a second name
// of it (a hard link), a new file.
constexpr const char *kNames[] = {"a", "h", "b"};
const std::string kOld = "old a\n";

QELOptionList *fileOutput(QELContext *ctx, Answers &a)
{
    const std::string path = std::string(a.folder) + "/" + kNames[a.outputs++ % std::size(kNames)];
    QELFileSpec *spec = nullptr;
    if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &spec) != 0)
        return nullptr;
    QELOptionList *option = qelOptionOutputFile(ctx, spec); // the option keeps its own copy
    static_cast<void>(qelFileSpecFree(spec));
    return option;
}

// Before a run into files: "a" holds old bytes under two names.
void setUpFolder(const std::string &dir)
{
    const std::string a = dir + "/a", h = dir + "/h";
    qelfuzz::check(qelfuzz::writeFile(a, reinterpret_cast<const std::uint8_t *>(kOld.data()), kOld.size()) &&
                       ::chmod(a.c_str(), 0640) == 0 && ::link(a.c_str(), h.c_str()) == 0,
                   "the output folder not set up");
}

// After it: a failed run left the folder as it was, one that succeeded no
// name of its own (a staging file or a backup).
void checkFolder(const std::string &dir, QELStatus status)
{
    const std::set<std::string> names = qelfuzz::listTree(dir);
    if (status == 0) {
        for (const std::string &name : names)
            qelfuzz::check(name.empty() || name[0] != '.', "a staging file or backup left by a run that succeeded");
        return;
    }
    qelfuzz::check(names == std::set<std::string>{"a", "h"}, "a failed run changed the folder's names");
    struct stat st {};
    const std::string a = dir + "/a";
    qelfuzz::check(::lstat(a.c_str(), &st) == 0 && st.st_nlink == 2 && (st.st_mode & 07777) == 0640 &&
                       qelfuzz::readFile(a) == kOld,
                   "a failed run changed a file");
}

std::int32_t handler(QELContext *ctx, QELEvent *event, void *user)
{
    auto &a = *static_cast<Answers *>(user);
    switch (event->kind) {
    case QELEvent_Output:
        if (a.folder != nullptr) {
            event->reply->options = fileOutput(ctx, a);
            return 0;
        }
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
    // Choice bit 64: Output events name files in a folder of their own, in
    // turn an existing file, a second name of it and a new file; appended
    // to with bit 128.
    std::unique_ptr<qelfuzz::ScratchDir> folder;
    if ((data[0] & 64) != 0) {
        folder = std::make_unique<qelfuzz::ScratchDir>();
        setUpFolder(folder->path());
        answers.folder = folder->path().c_str();
    }
    // Choice bit 32: one output of the options for all content.
    const QELStatus status = qelDecode(
        context, qelOptionInputBuffer(context, input, inputSize), qelOptionPassphrase(context, "pw"),
        qelOptionEventHandler(context, handler, &answers), qelOptionDecompressionLimit(context, 1u << 22),
        keys != nullptr ? qelOptionKeyDB(context, keys) : qelOptionNull(context),
        keys != nullptr ? qelOptionTargetKeyDB(context, keys) : qelOptionNull(context),
        signedData != nullptr ? qelOptionDetachedSignature(context, qelOptionInputBuffer(context, signedData, signedSize),
                                                           qelOptionLastOption(context))
                              : qelOptionNull(context),
        (data[0] & 32) != 0 ? qelOptionOutputBuffer(context, answers.buffer, sizeof answers.buffer, &answers.used)
                            : qelOptionNull(context),
        qelOptionAppendOutput(context, (data[0] & 128) != 0 ? 1 : 0), qelOptionLastOption(context));
    if (folder != nullptr) {
        checkFolder(folder->path(), status);
        std::uint32_t count = 0;
        qelfuzz::check(status == 0 || keys == nullptr || (qelKeyDBCountKeys(keys, &count) == 0 && count == 0),
                       "a failed run added keys");
    }
    if (keys != nullptr)
        static_cast<void>(qelKeyDBRelease(keys));
    return 0;
}
