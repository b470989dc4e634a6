// The inflater: the decrypted data region is one zlib stream, inflated in
// constant memory from the chunks a sink's refill gives into the groups it
// hands over (for an extraction, from the block reader to the entry
// parser).
#include "zavInflate.h"

#include <algorithm>
#include <cstdlib>
#include <zlib.h>

#include "qelWipe.h"
#include "zavBlockReader.h"
#include "zavEntryParser.h"
#include "zavExtractionState.h"

namespace {

// The inflater's input block and output group.
constexpr std::size_t kInflateChunk = 512;
// A stream that still cannot finish in an output buffer this large is refused.
constexpr std::size_t kInflateGrowthLimit = 8 * 1024 * 1024;

}  // namespace

void *zlibAlloc(void *, unsigned items, unsigned size)
{
    return std::calloc(items, size);
}

void zlibFree(void *, void *block)
{
    std::free(block);
}

namespace {

// Room for many output groups: zlib decodes far faster into a large buffer
// than into one group at a time. A multiple of the group size, so that the
// groups never straddle its end.
constexpr std::size_t kInflateWindow = 256 * kInflateChunk;
// The most input one refill takes: the blocks between two progress events.
constexpr std::size_t kInflateInput = kBlocksPerProgressEvent * kInflateChunk;
// Input the fast path leaves to the one-group calls at the end of a block.
constexpr uInt kHeldBack = 16;

// The entry parser sees the inflated bytes in 512-byte groups, handed over
// as each group fills, and input is read one 512-byte block at a time: this
// fixes where progress events fall between entry events and what has been
// acted on when damaged data stops the run.
//
// The main loop is the plain way to get that order: each call of inflate
// has the room of one group, so it stops when the group is full (having
// decoded what needs no more output) or when it needs input; the full group
// is handed over, and the next block is read once the input is used up.
//
// zlib decodes several times faster into a large buffer, so a whole block
// read by the main loop first goes through the fast path: long calls into
// the window with the block's last few bytes held back. While input is held
// back the input cannot run out, so a long call passes through exactly the
// states the one-group calls would have stopped in, with no read between
// them. The held-back bytes then go through the main loop's one-group
// calls, which find the group at which the input runs out just as the plain
// loop does.
//
// For the extraction's own sink a refill takes all the blocks up to the
// next progress event at once, and whole groups are handed over together:
// reading a block that raises no event changes nothing anyone sees, so only
// the order of groups against events matters, and that is kept.
class Inflater {
public:
    Inflater(ExtractionState *state, const InflateSink &sink) : state_(state), sink_(sink)
    {
        stream_.zalloc = zlibAlloc;
        stream_.zfree = zlibFree;
        stream_.opaque = nullptr;
        window_ = static_cast<std::uint8_t *>(std::malloc(kInflateWindow));
        windowStart_ = window_ != nullptr ? window_ : output_;
        windowEnd_ = windowStart_ + (window_ != nullptr ? kInflateWindow : kInflateChunk);
        group_ = windowStart_;
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
    ~Inflater()
    {
        qelSecureWipe(input_, sizeof input_);
        qelSecureWipe(output_, sizeof output_);
        if (window_ != nullptr) {
            qelSecureWipe(window_, kInflateWindow);
            std::free(window_);
        }
    }

    // True when the stream ended; false when it is damaged, cut short or a
    // failure was latched.
    bool run()
    {
        if (inflateInit(&stream_) != Z_OK)
            return false;
        startGroup();
        const bool ended = mainLoop();
        inflateEnd(&stream_);
        return ended;
    }

private:
    enum class Outcome { GoOn, Ended, Stopped };

    bool latched() const { return state_->latchedError != QELError_NoErr; }
    std::size_t produced() const { return static_cast<std::size_t>(stream_.next_out - group_); }
    void handOver(const std::uint8_t *bytes, std::size_t count) { sink_.handOver(sink_.context, state_, bytes, count); }

    // An empty group to fill, back at the window's start once it is used up.
    void startGroup()
    {
        if (group_ == windowEnd_)
            group_ = windowStart_;
        stream_.next_out = group_;
        stream_.avail_out = static_cast<uInt>(kInflateChunk);
    }
    void handOverGroup()
    {
        handOver(group_, kInflateChunk);
        group_ += kInflateChunk;
    }

    void refill()
    {
        const std::size_t wanted = blocksToRead() * kInflateChunk;
        const std::size_t got = sink_.refill(sink_.context, state_, input_, wanted);
        inputEnded_ = got < wanted;
        stream_.next_in = input_;
        stream_.avail_in = static_cast<uInt>(got);
    }

    // One block; for a quiet sink, the blocks before the next one that
    // raises a progress event, as long as they are whole blocks of data: a
    // block where the data ends is read on its own, so that the end is found
    // just as block by block.
    std::size_t blocksToRead() const
    {
        if (!sink_.quietBetweenEvents)
            return 1;
        const std::uint64_t next = state_->blocksRead;
        const std::uint64_t wholeBlocks = state_->dataLength / kInflateChunk;
        const std::uint64_t beforeEnd = wholeBlocks > next ? wholeBlocks - next : 0;
        const std::uint64_t beforeEvent = kBlocksPerProgressEvent - next % kBlocksPerProgressEvent;
        return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(beforeEnd, beforeEvent)));
    }

    bool mainLoop()
    {
        // Once a failure is latched every further byte would be ignored: stop.
        while (!latched()) {
            int result;
            if (inputEnded_) {
                result = inflate(&stream_, Z_FINISH);
            } else {
                if (stream_.avail_in == 0) {
                    refill();
                    if (!inputEnded_ && window_ != nullptr) {
                        const Outcome outcome = fastPath();
                        if (outcome == Outcome::GoOn)
                            continue;
                        return outcome == Outcome::Ended;
                    }
                }
                result = inflate(&stream_, Z_NO_FLUSH);
            }
            if (result == Z_OK && stream_.avail_out == 0) {
                handOverGroup();
                startGroup();
            }
            if (result == Z_BUF_ERROR && (result = growUntilProgress()) == Z_BUF_ERROR)
                return false;
            if (result == Z_OK)
                continue;
            if (result != Z_STREAM_END)
                return false;  // damaged data: what it made since the last full group is not acted on
            handOver(group_, produced());
            return true;
        }
        return false;
    }

    // The fast path over a whole block just read: long calls into the
    // window, each with the held-back bytes kept from it, handing over the
    // groups the one-group calls would have handed over by then. Bounded by
    // the block: it returns to the main loop when only the held-back bytes
    // are left.
    Outcome fastPath()
    {
        while (stream_.avail_in > kHeldBack && !latched()) {
            const std::size_t before = produced();  // a partial group, never a full one
            stream_.avail_in -= kHeldBack;
            stream_.avail_out = static_cast<uInt>(windowEnd_ - stream_.next_out);
            const int result = inflate(&stream_, Z_NO_FLUSH);
            stream_.avail_in += kHeldBack;
            if (result == Z_BUF_ERROR)
                break;  // no progress at all: the main loop takes over
            const std::size_t total = produced();
            // A group filled right where the call stopped: the one-group call
            // that filled it would have gone on with the steps that need no
            // room, and ended where this call ended or after it.
            const bool filledAtStop = total % kInflateChunk == 0 && total > before;
            const std::size_t groups = total / kInflateChunk;
            if (result == Z_STREAM_END) {
                // That call found the end and handed its group over whole.
                handOverGroups(groups);
                if (latched())
                    return Outcome::Stopped;
                if (!filledAtStop)
                    handOver(group_, produced());
                return Outcome::Ended;
            }
            // Damaged data: neither a group the failing call filled nor the
            // partial one is acted on.
            handOverGroups(filledAtStop ? groups - 1 : groups);
            if (result != Z_OK || latched())
                return Outcome::Stopped;
            if (filledAtStop) {
                const Outcome rest = finishHeldGroup();
                if (rest != Outcome::GoOn)
                    return rest;
            }
        }
        // The main loop's one-group calls continue in the group in progress.
        stream_.avail_out = static_cast<uInt>(group_ + kInflateChunk - stream_.next_out);
        return latched() ? Outcome::Stopped : Outcome::GoOn;
    }

    // Hands over full groups, each only while nothing has been latched (as
    // each would be after a call of its own).
    void handOverGroups(std::size_t count)
    {
        if (sink_.quietBetweenEvents && count > 1 && !latched()) {
            handOver(group_, count * kInflateChunk);
            group_ += count * kInflateChunk;
            return;
        }
        for (std::size_t i = 0; i < count && !latched(); ++i)
            handOverGroup();
    }

    // The rest of the one-group call that filled the group at a long call's
    // stop: a call without room does what needs none with the input
    // restored, and decides whether that group is acted on.
    Outcome finishHeldGroup()
    {
        stream_.avail_out = 0;
        int result = inflate(&stream_, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR)
            result = Z_OK;  // nothing left to do without room
        if (result != Z_OK && result != Z_STREAM_END)
            return Outcome::Stopped;
        handOverGroup();
        startGroup();
        if (result == Z_STREAM_END)
            return latched() ? Outcome::Stopped : Outcome::Ended;
        return Outcome::GoOn;
    }

    // No progress in the group at hand (at the end of the input the rest of
    // the stream may need more room): hand over what it holds and try again
    // in a buffer twice the size, up to the limit.
    int growUntilProgress()
    {
        std::uint8_t *current = group_;
        std::uint8_t *grown = nullptr;
        std::size_t size = kInflateChunk;
        bool handedOver = false;
        int result = Z_BUF_ERROR;
        while (result == Z_BUF_ERROR && size < kInflateGrowthLimit) {
            handOver(current, static_cast<std::size_t>(stream_.next_out - current));
            handedOver = true;
            // A fresh block rather than a reallocation, so that no copy of
            // inflated data is left behind unwiped.
            auto *larger = static_cast<std::uint8_t *>(std::malloc(size * 2));
            if (larger == nullptr)
                break;  // the stream cannot be finished: not ended, so refused
            if (grown != nullptr) {
                qelSecureWipe(grown, size);
                std::free(grown);
            }
            size *= 2;
            grown = current = larger;
            stream_.next_out = grown;
            stream_.avail_out = static_cast<uInt>(size);
            handedOver = false;
            result = inflate(&stream_, inputEnded_ ? Z_FINISH : Z_NO_FLUSH);
        }
        if (grown != nullptr) {
            if (!handedOver)
                handOver(grown, static_cast<std::size_t>(stream_.next_out - grown));
            qelSecureWipe(grown, size);
            std::free(grown);
            startGroup();
        }
        return result;
    }

    ExtractionState *const state_;
    const InflateSink sink_;
    z_stream stream_{};
    std::uint8_t input_[kInflateInput];
    std::uint8_t output_[kInflateChunk];   // the one group when no window can be had
    std::uint8_t *window_ = nullptr;
    std::uint8_t *windowStart_ = nullptr;
    std::uint8_t *windowEnd_ = nullptr;
    std::uint8_t *group_ = nullptr;        // start of the group being filled
    bool inputEnded_ = false;              // the block reader has reported the end
};

}  // namespace

void inflatePayloadTo(ExtractionState *state, const InflateSink &sink)
{
    Inflater inflater(state, sink);
    if (!inflater.run())
        latch(state, QELError_CorruptData);
}

namespace {

std::size_t refillFromBlockReader(void *, ExtractionState *state, std::uint8_t *input, std::size_t count)
{
    return readPlainBytes(state, input, count);
}

void handOverToEntryParser(void *, ExtractionState *state, const std::uint8_t *bytes, std::size_t count)
{
    consumePayload(bytes, count, state);
}

}  // namespace

void inflatePayload(ExtractionState *state)
{
    inflatePayloadTo(state, InflateSink{nullptr, refillFromBlockReader, handOverToEntryParser, true});
}
