#include "qelLocksInternal.h"
#include "qelLock.h"
#include "qelForkInternal.h"
#include "qelTestHooks.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <csignal>
#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---- the SDK's own locks -----------------------------------------------------

namespace {

// A few microseconds of spinning at most: long enough for a holder running
// on another core to finish a critical section of a few dozen
// instructions, short enough to cost little when the holder is not running.
constexpr int kSpinRounds = 128;

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

long futex(std::atomic<int> &word, int op, int value)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(&word), op, value, nullptr, nullptr, 0);
}

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

void QELLock::lockContended() noexcept
{
    for (int i = 0; i < kSpinRounds; ++i) {
        int seen = state_.load(std::memory_order_relaxed);
        if (seen == kFree) {
            if (state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        if (seen == kSleepers)
            break; // others sleep on it already: the holder is slow, join them
        relax();
    }
    // Marked as having sleepers (so the holder's unlock wakes one) before
    // sleeping; a wake-up that finds the lock held sleeps again. The kernel
    // only puts this thread to sleep while the word still says so.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree)
        static_cast<void>(futex(state_, FUTEX_WAIT_PRIVATE, kSleepers));
}

void QELLock::wakeOne() noexcept { static_cast<void>(futex(state_, FUTEX_WAKE_PRIVATE, 1)); }

// ---- mutexes, thread-specific values, threads ------------------------------

int qelMutexInit(QELMutex *mutex, const QELMutexAttr *attributes)
{
    return pthread_mutex_init(mutex, attributes);
}
int qelMutexLock(QELMutex *mutex) { return pthread_mutex_lock(mutex); }
int qelMutexTryLock(QELMutex *mutex) { return pthread_mutex_trylock(mutex); }
int qelMutexUnlock(QELMutex *mutex) { return pthread_mutex_unlock(mutex); }
int qelMutexDestroy(QELMutex *mutex) { return pthread_mutex_destroy(mutex); }

int qelThreadKeyCreate(QELThreadKey *outKey, QELThreadKeyDestructor destructor)
{
    return pthread_key_create(outKey, destructor);
}
int qelThreadKeyDelete(QELThreadKey key) { return pthread_key_delete(key); }
int qelThreadSetSpecific(QELThreadKey key, const void *value)
{
    return pthread_setspecific(key, value);
}
int qelThreadGetSpecific(QELThreadKey key, void **outValue)
{
    void *v = pthread_getspecific(key);
    if (outValue != nullptr)
        *outValue = v;
    return v != nullptr ? 0 : -1;
}

int qelThreadCreate(QELThread *outThread, const QELThreadAttr *attributes,
                    QELThreadStartProc start, void *argument)
{
    return pthread_create(outThread, attributes, start, argument);
}
int qelThreadJoin(QELThread thread, void **outResult) { return pthread_join(thread, outResult); }
void qelThreadExit() { pthread_exit(nullptr); }
int qelThreadKill(QELThread thread, int signalNumber) { return pthread_kill(thread, signalNumber); }
int qelThreadAttrInit(QELThreadAttr *attributes) { return pthread_attr_init(attributes); }
int qelThreadAttrDestroy(QELThreadAttr *attributes) { return pthread_attr_destroy(attributes); }
int qelThreadAttrSetDetachState(QELThreadAttr *attributes, int detachState)
{
    return pthread_attr_setdetachstate(attributes, detachState);
}
int qelThreadAttrGetDetachState(const QELThreadAttr *attributes, int *outDetachState)
{
    return pthread_attr_getdetachstate(attributes, outDetachState);
}
void qelThreadNoOp() {}

// ---- System V semaphores ---------------------------------------------------

namespace {

int semaphoreOp(int id, short delta, short flags)
{
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = flags;
    for (;;) {
        if (semop(id, &op, 1) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// System V semaphores outlive the process. Sets still held when the process
// exits through exit() (a program that stops without SDK clean-up) are
// removed then; a forked child leaves its parent's sets alone.
struct SemaphoreRegistry {
    std::vector<std::pair<int, pid_t>> sets;
};
QELLock g_semaphoreLock; // guards the registry; held across a fork
[[maybe_unused]] const bool kSemaphoresForkSafe = qelForkRegister(QELForkRank::Semaphores, qelForkHeldLock<g_semaphoreLock>());

void removeLeftoverSemaphores();

SemaphoreRegistry &semaphoreRegistry()
{
    static SemaphoreRegistry registry;
    // Registered after the registry exists, so it runs before its destructor.
    static const bool hooked = std::atexit(removeLeftoverSemaphores) == 0;
    (void)hooked;
    return registry;
}

void removeLeftoverSemaphores()
{
    SemaphoreRegistry &r = semaphoreRegistry();
    std::lock_guard guard(g_semaphoreLock);
    const pid_t self = getpid();
    for (const auto &[id, owner] : r.sets)
        if (owner == self)
            semctl(id, 0, IPC_RMID);
    r.sets.clear();
}

void track(int id)
{
    SemaphoreRegistry &r = semaphoreRegistry();
    std::lock_guard guard(g_semaphoreLock);
    r.sets.emplace_back(id, getpid());
}

void untrack(int id)
{
    SemaphoreRegistry &r = semaphoreRegistry();
    std::lock_guard guard(g_semaphoreLock);
    std::erase_if(r.sets, [id](const auto &entry) { return entry.first == id; });
}

} // namespace

int qelSemaphoreCreate(int *outId, const QELSemaphoreParams *params)
{
    if (outId == nullptr)
        return -1;
    *outId = -1;
    const int count = (params != nullptr && params->count != 0) ? static_cast<int>(params->count) : 1;
    const int id = semget(IPC_PRIVATE, count, IPC_CREAT | 0600);
    if (id < 0)
        return -1;
    // A fresh Linux set starts at 0, but say so rather than rely on it.
    for (int i = 0; i < count; ++i) {
        if (semctl(id, i, SETVAL, 0) != 0) {
            semctl(id, 0, IPC_RMID);
            return -1;
        }
    }
    try {
        track(id);
    } catch (...) {
        semctl(id, 0, IPC_RMID);
        return -1;
    }
    *outId = id;
    return 0;
}

int qelSemaphoreRemove(int id)
{
    untrack(id);
    return semctl(id, 0, IPC_RMID) == 0 ? 0 : -1;
}
int qelSemaphoreWait(int id) { return semaphoreOp(id, -1, 0); }
int qelSemaphoreTryWait(int id) { return semaphoreOp(id, -1, IPC_NOWAIT); }
int qelSemaphorePost(int id) { return semaphoreOp(id, 1, 0); }

// ---- reader/writer lock ----------------------------------------------------

namespace {

std::atomic<bool> forceStandIn{false};

std::uintptr_t count(QELThreadKey key)
{
    return reinterpret_cast<std::uintptr_t>(pthread_getspecific(key));
}

void setCount(QELThreadKey key, std::uintptr_t n)
{
    pthread_setspecific(key, reinterpret_cast<const void *>(n));
}

// Called with the mutex held, before the first wait. A lock's semaphore
// sets are made when a thread first has to wait on it: System V sets outlive
// a process that ends without clean-up (a forked child that calls _exit or
// is killed), so a process that never waits makes none to leave behind.
// Where no set can be had, the waits run on the condition variables from
// then on; nobody waits on a set yet, so the switch loses no wake-up.
void makeWaits(QELRWLock *lock)
{
    if (lock->usesStandIn || lock->readerSemaphore >= 0)
        return;
    const QELSemaphoreParams params{1, 0};
    int readers = -1;
    int writers = -1;
    if (qelSemaphoreCreate(&readers, &params) == 0 && qelSemaphoreCreate(&writers, &params) == 0) {
        lock->readerSemaphore = readers;
        lock->writerSemaphore = writers;
        return;
    }
    if (readers >= 0)
        qelSemaphoreRemove(readers);
    lock->usesStandIn = 1;
}

// Called with the mutex held; wakes one waiter of the given kind.
QELStatus post(QELRWLock *lock, bool reader)
{
    makeWaits(lock);
    if (lock->usesStandIn) {
        if (reader) {
            ++lock->readerPosts;
            pthread_cond_signal(&lock->readerCondition);
        } else {
            ++lock->writerPosts;
            pthread_cond_signal(&lock->writerCondition);
        }
        return QELError_NoErr;
    }
    return qelSemaphorePost(reader ? lock->readerSemaphore : lock->writerSemaphore) == 0
               ? QELError_NoErr
               : QELError_Unavailable;
}

// Called with the mutex held, after this thread has counted itself as a
// waiter; returns with the mutex released and the lock handed over.
QELStatus waitAndUnlock(QELRWLock *lock, bool reader)
{
    makeWaits(lock);
    if (lock->usesStandIn) {
        pthread_cond_t *cond = reader ? &lock->readerCondition : &lock->writerCondition;
        std::uint32_t *posts = reader ? &lock->readerPosts : &lock->writerPosts;
        while (*posts == 0)
            pthread_cond_wait(cond, &lock->mutex);
        --*posts;
        pthread_mutex_unlock(&lock->mutex);
        return QELError_NoErr;
    }
    pthread_mutex_unlock(&lock->mutex);
    if (qelSemaphoreWait(reader ? lock->readerSemaphore : lock->writerSemaphore) != 0)
        return QELError_Unavailable;
    // The waker posted while holding the mutex: passing through it orders
    // everything the previous holder did before this thread's critical
    // section, for the memory model and for race checkers that do not
    // understand System V semaphores.
    pthread_mutex_lock(&lock->mutex);
    pthread_mutex_unlock(&lock->mutex);
    return QELError_NoErr;
}

} // namespace

#ifdef QEL_TEST_HOOKS
void qelRWLockForceStandIn(bool force) { forceStandIn.store(force); }
#endif

QELStatus qelRWLockInit(QELRWLock *lock)
{
    if (lock == nullptr)
        return QELError_BadParams;
    *lock = QELRWLock{};
    lock->readerSemaphore = -1; // made at the first wait
    lock->writerSemaphore = -1;
    lock->usesStandIn = forceStandIn.load() ? 1 : 0;
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0)
        return QELError_OutOfMemory;
    // Ready before any wait, so that a lock that cannot have its sets
    // still has its waits.
    const bool readerCondition = pthread_cond_init(&lock->readerCondition, nullptr) == 0;
    const bool writerCondition = readerCondition && pthread_cond_init(&lock->writerCondition, nullptr) == 0;
    const bool readKey = writerCondition && pthread_key_create(&lock->readCountKey, nullptr) == 0;
    const bool writeKey = readKey && pthread_key_create(&lock->writeCountKey, nullptr) == 0;
    if (writeKey)
        return QELError_NoErr;
    if (readKey)
        pthread_key_delete(lock->readCountKey);
    if (writerCondition)
        pthread_cond_destroy(&lock->writerCondition);
    if (readerCondition)
        pthread_cond_destroy(&lock->readerCondition);
    pthread_mutex_destroy(&lock->mutex);
    return QELError_OutOfMemory;
}

void qelRWLockDestroy(QELRWLock *lock)
{
    if (lock == nullptr)
        return;
    pthread_mutex_destroy(&lock->mutex);
    pthread_cond_destroy(&lock->readerCondition);
    pthread_cond_destroy(&lock->writerCondition);
    if (lock->readerSemaphore >= 0)
        qelSemaphoreRemove(lock->readerSemaphore);
    if (lock->writerSemaphore >= 0)
        qelSemaphoreRemove(lock->writerSemaphore);
    lock->readerSemaphore = -1;
    lock->writerSemaphore = -1;
    pthread_key_delete(lock->readCountKey);
    pthread_key_delete(lock->writeCountKey);
}

QELStatus qelRWLockReadLock(QELRWLock *lock)
{
    if (lock == nullptr)
        return QELError_BadParams;
    const std::uintptr_t n = count(lock->readCountKey);
    if (n != 0) {
        setCount(lock->readCountKey, n + 1);
        return QELError_NoErr;
    }
    pthread_mutex_lock(&lock->mutex);
    if (lock->writerActive != 0 || lock->waitingWriters != 0) {
        ++lock->waitingReaders;
        const QELStatus status = waitAndUnlock(lock, true);
        if (status != QELError_NoErr)
            return status;
    } else {
        ++lock->activeReaders;
        pthread_mutex_unlock(&lock->mutex);
    }
    setCount(lock->readCountKey, 1);
    return QELError_NoErr;
}

QELStatus qelRWLockReadUnlock(QELRWLock *lock)
{
    if (lock == nullptr)
        return QELError_BadParams;
    const std::uintptr_t n = count(lock->readCountKey);
    if (n == 0)
        return QELError_NoErr;
    setCount(lock->readCountKey, n - 1);
    if (n - 1 != 0)
        return QELError_NoErr;
    QELStatus status = QELError_NoErr;
    pthread_mutex_lock(&lock->mutex);
    --lock->activeReaders;
    if (lock->activeReaders == 0 && lock->waitingWriters != 0) {
        --lock->waitingWriters;
        lock->writerActive = 1;
        status = post(lock, false);
    }
    pthread_mutex_unlock(&lock->mutex);
    return status;
}

QELStatus qelRWLockWriteLock(QELRWLock *lock)
{
    if (lock == nullptr)
        return QELError_BadParams;
    const std::uintptr_t n = count(lock->writeCountKey);
    if (n != 0) {
        setCount(lock->writeCountKey, n + 1);
        return QELError_NoErr;
    }
    // A reader asking to write gives its read lock up completely; waiting
    // for the write lock while still counted as a reader would deadlock.
    if (count(lock->readCountKey) != 0) {
        setCount(lock->readCountKey, 1);
        const QELStatus status = qelRWLockReadUnlock(lock);
        if (status != QELError_NoErr)
            return status;
    }
    pthread_mutex_lock(&lock->mutex);
    if (lock->activeReaders != 0 || lock->writerActive != 0) {
        ++lock->waitingWriters;
        const QELStatus status = waitAndUnlock(lock, false);
        if (status != QELError_NoErr)
            return status;
    } else {
        lock->writerActive = 1;
        pthread_mutex_unlock(&lock->mutex);
    }
    setCount(lock->writeCountKey, 1);
    return QELError_NoErr;
}

QELStatus qelRWLockWriteUnlock(QELRWLock *lock)
{
    if (lock == nullptr)
        return QELError_BadParams;
    const std::uintptr_t n = count(lock->writeCountKey);
    if (n == 0)
        return QELError_NoErr;
    setCount(lock->writeCountKey, n - 1);
    if (n - 1 != 0)
        return QELError_NoErr;
    QELStatus status = QELError_NoErr;
    pthread_mutex_lock(&lock->mutex);
    lock->writerActive = 0;
    if (lock->waitingReaders != 0) {
        while (lock->waitingReaders != 0) {
            ++lock->activeReaders;
            --lock->waitingReaders;
            const QELStatus s = post(lock, true);
            if (s != QELError_NoErr)
                status = s;
        }
    } else if (lock->waitingWriters != 0) {
        --lock->waitingWriters;
        lock->writerActive = 1;
        status = post(lock, false);
    }
    pthread_mutex_unlock(&lock->mutex);
    return status;
}

bool qelRWLockHoldsWrite(QELRWLock *lock)
{
    return lock != nullptr && count(lock->writeCountKey) != 0;
}

void qelRWLockForkChild(QELRWLock *lock)
{
    pthread_mutex_init(&lock->mutex, nullptr); // another thread may have held it
    pthread_cond_init(&lock->readerCondition, nullptr);
    pthread_cond_init(&lock->writerCondition, nullptr);
    lock->readerPosts = 0;
    lock->writerPosts = 0;
    lock->activeReaders = 0;
    lock->waitingReaders = 0;
    lock->writerActive = 0;
    lock->waitingWriters = 0;
    setCount(lock->writeCountKey, 0);
    setCount(lock->readCountKey, 0);
    // The parent's sets stay the parent's: a post here must not wake its
    // waiters. The child makes its own if one of its threads has to wait.
    lock->readerSemaphore = -1;
    lock->writerSemaphore = -1;
}

bool qelRWLockHoldsRead(QELRWLock *lock)
{
    return lock != nullptr && count(lock->readCountKey) != 0;
}
