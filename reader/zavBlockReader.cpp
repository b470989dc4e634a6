// Block reader: turns the encrypted data region into plaintext bytes for
// the inflater, one 512-byte block at a time, each decrypted by itself.
// Helper threads may decrypt a few batches ahead; every event stays on the
// caller's thread, in the same order.
#include "zavBlockReader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qelWipe.h"
#include "zavExtractionState.h"

namespace {

constexpr std::size_t kMaxDecryptHelpers = 8;
std::atomic<std::size_t> gDecryptHelpersForTesting{0};

// One helper with the several-block cipher decrypts a little faster than
// the inflater takes its input, even on stored (incompressible) data; a
// second one absorbs the scheduling hiccups of a busy machine, and the
// inflater decrypts a batch itself when no helper has taken it. More only
// compete with the inflater for cores (measured with bench/zavreader_bench:
// 3, 4 and 8 helpers were no faster than 2 on 8 cores), and on a single
// spare core one helper is all there is room for.
std::size_t decryptHelperCount()
{
    if (const std::size_t forced = gDecryptHelpersForTesting.load(); forced != 0)
        return std::min(forced, kMaxDecryptHelpers);
    // The cores this process may run on, not those the machine has.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return cores > 2 ? 2 : 1;
}

}  // namespace

void zavTestSetDecryptHelpers(std::size_t count)
{
    gDecryptHelpersForTesting.store(count);
}

// Reads and decrypts the data region a few batches ahead of the inflater on
// helper threads. Blocks decrypt independently of each other, so this only
// overlaps the cipher work with inflation and file output; every event,
// prompt and file operation stays on the caller's thread, in the same order.
class DecryptAhead {
public:
    static constexpr std::size_t kBlocksPerBatch = 64;
    // The ring's slots: 1 MiB of plaintext, some milliseconds of inflation,
    // so that a helper the scheduler sets aside for a time slice on a busy
    // machine does not stall the inflater while the others carry on.
    static constexpr std::size_t kBatches = 32;
    static constexpr std::size_t kWakeEvery = kBatches / 4;
    static constexpr char kThreadName[] = "zavdecrypt";

    DecryptAhead(int archiveFd, const ArchiveTrailer &trailer, void *keyContext)
        : archiveFd_(archiveFd), trailer_(trailer), keyContext_(keyContext), workerCount_(decryptHelperCount()),
          batchCount_(kBatches), batches_(batchCount_), workers_(workerCount_)
    {
        // Only blocks that hold data are worth reading ahead; the reader
        // never delivers a byte of a block past the data length.
        // (Rounded up without wrapping: a length near 2^64 is no small count.)
        const std::uint64_t blocks =
            trailer.dataLength / kArchiveBlockSize + (trailer.dataLength % kArchiveBlockSize != 0 ? 1 : 0);
        blockLimit_ = std::min<std::uint64_t>(blocks, 0xFFFFFFFFu);
    }
    DecryptAhead(const DecryptAhead &) = delete;
    DecryptAhead &operator=(const DecryptAhead &) = delete;
    ~DecryptAhead()
    {
        stopAll();
        for (Batch &batch : batches_)
            qelSecureWipe(batch.plaintext, sizeof batch.plaintext);
    }

    // False when the helpers cannot be had; the caller then decrypts in line.
    bool start()
    {
        // Signals (an interrupt at a prompt, a stop from the terminal) stay
        // with the main thread: the helpers start with every signal blocked
        // but those a fault raises in the faulting thread itself, which must
        // still reach the fatal-signal handler (a blocked fault signal kills
        // the process outright).
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE})
            sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        bool started = true;
        for (std::size_t w = 0; w < workerCount_ && started; ++w) {
            try {
                workers_[w] = std::thread([this] { run(); });
            } catch (...) {
                started = false;
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started) {
            stopAll();
            return false;
        }
        // The run goes on once every helper is up with its own signal mask
        // and name: the inflater does not wait for helpers otherwise.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return running_ == workerCount_; });
        return true;
    }

    // The plaintext of block n (asked for in increasing order), or null for
    // a block past the data.
    const std::uint8_t *block(std::uint32_t n)
    {
        if (n >= blockLimit_)
            return nullptr;
        const std::uint64_t wanted = n / kBlocksPerBatch;
        Batch &batch = batches_[wanted % batchCount_];
        const std::size_t offset = std::size_t{n - wanted * kBlocksPerBatch} * kArchiveBlockSize;
        // A batch held stays full until the consumer hands it back.
        if (holding_ && held_ == wanted)
            return batch.plaintext + offset;
        std::unique_lock<std::mutex> lock(mutex_);
        if (holding_ && held_ != wanted) {
            // The batch before is used up: its slot may be filled again.
            // Helpers are woken once a quarter of the ring is free rather
            // than for each slot: each wake-up tends to land a helper on the
            // inflater's core, and a few long turns cost it less than many
            // short ones.
            batches_[held_ % batchCount_].full = false;
            consumed_ = held_ + 1;
            holding_ = false;
            if (consumed_ % kWakeEvery == 0)
                changed_.notify_all();
        }
        if (next_ == wanted && !batch.full) {
            // No helper has taken it yet (each may be held back by the
            // scheduler): decrypting it here is quicker than waiting.
            next_ = wanted + 1;
            lock.unlock();
            fill(wanted, ciphertext_.data());
            lock.lock();
        }
        changed_.wait(lock, [&] { return batch.full && batch.number == wanted; });
        held_ = wanted;
        holding_ = true;
        return batch.plaintext + offset;
    }

private:
    struct Batch {
        Batch() {}  // the plaintext is always written before it is read: no zeroing
        std::uint8_t plaintext[kBlocksPerBatch * kArchiveBlockSize];
        std::uint64_t number = 0;
        bool full = false;
    };

    void stopAll()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread &worker : workers_)
            if (worker.joinable())
                worker.join();
    }

    // Reads count consecutive blocks in one go. A short read leaves zeros:
    // they decrypt to noise that the inflater refuses.
    void readCiphertext(std::uint64_t firstBlock, std::size_t count, std::uint8_t *ciphertext) const
    {
        const std::size_t length = count * kArchiveBlockSize;
        off_t offset = static_cast<off_t>(trailer_.dataOffset + firstBlock * kArchiveBlockSize);
        std::size_t done = 0;
        while (done < length) {
            ssize_t got = ::pread(archiveFd_, ciphertext + done, length - done, offset + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        std::memset(ciphertext + done, 0, length - done);
    }

    // Reads and decrypts the batch taken into its slot and marks it full.
    void fill(std::uint64_t number, std::uint8_t *ciphertext)
    {
        Batch &batch = batches_[number % batchCount_];
        const std::uint64_t first = number * kBlocksPerBatch;
        const std::uint64_t count = std::min<std::uint64_t>(kBlocksPerBatch, blockLimit_ - first);
        readCiphertext(first, static_cast<std::size_t>(count), ciphertext);
        for (std::uint64_t i = 0; i < count; ++i)
            decryptArchiveBlock(trailer_, keyContext_, static_cast<std::uint32_t>(first + i),
                                ciphertext + i * kArchiveBlockSize, batch.plaintext + i * kArchiveBlockSize);
        std::lock_guard<std::mutex> lock(mutex_);
        batch.number = number;
        batch.full = true;
    }

    // Each helper takes the next batch whose slot is free, so that one the
    // scheduler holds back delays only the batch in its hands.
    void run()
    {
        ::pthread_setname_np(::pthread_self(), kThreadName);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        changed_.notify_all();
        // Ciphertext is never secret: no wiping needed.
        std::uint8_t ciphertext[kBlocksPerBatch * kArchiveBlockSize];
        for (;;) {
            std::uint64_t number = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // With every batch taken a helper waits for the run to end.
                changed_.wait(lock, [&] {
                    return stop_ || (next_ * kBlocksPerBatch < blockLimit_ && next_ < consumed_ + batchCount_ &&
                                     !batches_[next_ % batchCount_].full);
                });
                if (stop_)
                    return;
                number = next_++;
            }
            fill(number, ciphertext);
            changed_.notify_all();
        }
    }

    const int archiveFd_;
    const ArchiveTrailer trailer_;
    void *const keyContext_;
    std::uint64_t blockLimit_ = 0;
    const std::size_t workerCount_;
    const std::size_t batchCount_;
    std::vector<Batch> batches_;
    std::uint64_t consumed_ = 0;   // batches handed back by the consumer
    std::uint64_t next_ = 0;       // the next batch a helper (or the consumer) takes
    std::array<std::uint8_t, kBlocksPerBatch * kArchiveBlockSize> ciphertext_;  // the consumer's
    std::uint64_t held_ = 0;       // batch the consumer reads from
    bool holding_ = false;
    bool stop_ = false;
    std::size_t running_ = 0;      // helpers up
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> workers_;
};

void DecryptAheadStop::operator()(DecryptAhead *ahead) const
{
    std::default_delete<DecryptAhead>()(ahead);
}

DecryptAheadHandle startDecryptAhead(int archiveFd, const ArchiveTrailer &trailer, void *keyContext)
{
    auto ahead = std::make_unique<DecryptAhead>(archiveFd, trailer, keyContext);
    if (!ahead->start())
        return nullptr;
    return DecryptAheadHandle(ahead.release());
}

std::size_t readPlainBytes(ExtractionState *state, std::uint8_t *out, std::size_t count)
{
    std::size_t delivered = 0;
    while (delivered < count) {
        if (state->latchedError != QELError_NoErr)
            break;
        if (state->position == kArchiveBlockSize || state->blocksRead == 0) {
            if (state->blocksRead % kBlocksPerProgressEvent == 0) {
                ExtractionEvent event{};
                event.kind = ExtractionEvent_Progress;
                event.a.count = std::uint64_t{state->blocksRead} * kArchiveBlockSize;
                event.b.count = state->dataLength;
                if (QELStatus answer = raiseEvent(state, event); answer != QELError_NoErr) {
                    latch(state, answer);
                    break;
                }
            }
            // A whole block wanted by the caller goes straight into its
            // buffer; the block buffer is then never read again, since
            // either the block is used up or the data ends inside it.
            const bool direct = count - delivered >= kArchiveBlockSize;
            std::uint8_t *target = direct ? out + delivered : state->plaintextBlock;
            if (state->decryptAhead != nullptr) {
                const std::uint8_t *ready = state->decryptAhead->block(state->blocksRead);
                if (ready != nullptr)
                    std::memcpy(target, ready, kArchiveBlockSize);
                else
                    std::memset(target, 0, kArchiveBlockSize);
            } else {
                // A short read leaves zeros: they decrypt to noise that the
                // inflater refuses.
                std::memset(state->ciphertextBlock, 0, kArchiveBlockSize);
                std::size_t got = std::fread(state->ciphertextBlock, 1, kArchiveBlockSize, state->archive);
                (void)got;
                decryptArchiveBlock(state->trailer, state->keyContext, state->blocksRead, state->ciphertextBlock,
                                    target);
            }
            state->position = 0;
            ++state->blocksRead;
            if (direct) {
                const std::uint64_t start = std::uint64_t{state->blocksRead - 1} * kArchiveBlockSize;
                if (start >= state->dataLength)
                    break;
                const std::size_t take = std::min<std::uint64_t>(kArchiveBlockSize, state->dataLength - start);
                state->position = static_cast<std::uint32_t>(take);
                delivered += take;
                continue;
            }
        }
        const std::uint64_t consumed =
            std::uint64_t{state->blocksRead} * kArchiveBlockSize - kArchiveBlockSize + state->position;
        if (consumed >= state->dataLength)
            break;
        std::size_t take = std::min<std::uint64_t>(
            {kArchiveBlockSize - state->position, count - delivered, state->dataLength - consumed});
        std::memcpy(out + delivered, state->plaintextBlock + state->position, take);
        state->position += static_cast<std::uint32_t>(take);
        delivered += take;
    }
    return delivered;
}

int readPlainByte(ExtractionState *state)
{
    std::uint8_t byte = 0;
    return readPlainBytes(state, &byte, 1) == 1 ? byte : -1;
}
