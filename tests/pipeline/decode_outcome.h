// Shared by the decode suites that record what a run of qelDecode delivered
// through its event handler: one allocated buffer per Output event, the
// Signature events as "good KEYID", "bad KEYID" or "unknown KEYID", the
// passphrases and detached data given when asked, and every event kind in
// order.
#pragma once

#include "../keys/keys_fixture.h"

#include "qelClientEncode.h"
#include "qelEvent.h"
#include "qelMemory.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace decodetest {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    QELStatus status = 0;
    std::vector<Bytes> outputs;
    std::vector<std::string> signatures; // "good KEYID" or "bad KEYID"
    std::vector<std::int32_t> events;
    std::deque<std::string> answers;     // passphrases given when asked
    int passphraseEvents = 0;
    int keysFound = 0;
    int detachedAsked = 0;
    Bytes detachedData; // the answer to a DetachedSignature event
    std::deque<std::pair<void *, std::uint64_t>> buffers;
    Outcome() = default;
    Outcome(const Outcome &) = delete;
    Outcome &operator=(const Outcome &) = delete;
    ~Outcome()
    {
        for (auto &b : buffers)
            if (b.first != nullptr)
                static_cast<void>(qelMemFree(b.first));
    }
    // The buffers as the run left them, once it has returned.
    void collect()
    {
        for (auto &b : buffers)
            outputs.emplace_back(static_cast<std::uint8_t *>(b.first), static_cast<std::uint8_t *>(b.first) + b.second);
    }
};

inline std::int32_t handler(QELContext *ctx, QELEvent *event, void *user)
{
    auto &run = *static_cast<Outcome *>(user);
    run.events.push_back(event->kind);
    switch (event->kind) {
    case QELEvent_Output: {
        auto &b = run.buffers.emplace_back(nullptr, 0);
        event->reply->options = qelOptionOutputAllocatedBuffer(ctx, &b.first, 1 << 20, &b.second);
        return 0;
    }
    case QELEvent_Passphrase:
        ++run.passphraseEvents;
        if (!run.answers.empty()) {
            event->reply->options = qelOptionPassphrase(ctx, run.answers.front().c_str());
            run.answers.pop_front();
        }
        return 0;
    case QELEvent_KeysFound:
        ++run.keysFound;
        return 0;
    case QELEvent_DetachedSignature:
        ++run.detachedAsked;
        event->reply->options = qelOptionDetachedSignature(
            ctx, qelOptionInputBuffer(ctx, run.detachedData.data(), run.detachedData.size()), qelOptionLastOption(ctx));
        return 0;
    case QELEvent_Signature: {
        const QELEventSignature &s = event->data.signature;
        run.signatures.push_back(std::string(s.key == nullptr               ? "unknown "
                                             : s.checked && s.verified ? "good "
                                                                       : "bad ") +
                                 keystest::hex(s.signerKeyID + 4, 8));
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace decodetest
