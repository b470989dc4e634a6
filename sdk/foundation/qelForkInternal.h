// Every process-wide lock that a public call or the SDK's own threads take
// is held across fork(), so that the child finds each of them free and the
// state behind it whole, and may use the SDK at once.
//
// The locks are taken in one fixed order, outermost first (the order in
// which the SDK nests them, so preparing for a fork never waits on a thread
// that waits on it), and released in the reverse order in the parent and
// in the child. A lock whose release in the child cannot be a plain unlock
// (one that other threads wait on through the kernel, such as the manager
// list's System V semaphores, or state that only a thread that does not
// exist in the child could bring to an end) is made fresh there instead.
#pragma once

#include <cstdint>

// Outermost first. A lock taken while another is held comes after it.
enum class QELForkRank : std::uint8_t {
    TimeOffset,      // no lock: the platform's time-zone lock is not ours to hold
    ContextList,     // the list of contexts; held for a whole housekeeping pass
    Housekeeper,     // the housekeeping thread's own state
    KeyDB,           // key databases' counts, holds and lists
    APIMutex,        // the passphrase cache and its watchers
    ChangeHook,      // the key-database change callback
    TokenConfig,     // the token layer's configuration string
    PrivateKeyParts, // parts a private-key context opened for a second role
    KeyVerdicts,     // what readers find when they check a key's signatures first, and what the CRL checks keep
    UserIDIndex,     // remaking a database's user-ID index
    KeyMaterialIndex, // a database's keys by their public numbers
    KeyHandles,      // object chunks of open databases
    ContextRandom,   // making a context's random contexts
    RandomSeedFile,  // the random seed file
    RandomPool,      // the global random pool and every generator's state
    RandomSources,   // entropy sources' settings and clock
    CFBLastOutput,   // the continuous test's last output
    RSASetUps,       // Montgomery set-ups of the moduli verified last
    MacBinaryTable,  // the MacBinary type table
    ServiceClient,   // the service connection; held for a whole request and reply
    MemoryList,      // the list of memory managers (and its reader/writer lock)
    LockedPool,      // secure blocks carved from pinned regions
    PoolChunks,      // the chunks every memory pool holds
    Handles,         // the registry of live handles
    Semaphores,      // the System V semaphore sets this process made
    Count
};

struct QELForkHandlers {
    void (*prepare)(); // takes the lock (or locks) of the rank
    void (*parent)();  // gives them back in the parent
    void (*child)();   // gives them back, or makes them fresh, in the child
};

// Enters the handlers of a rank; returns true so that a module can enter
// them in a static initialiser. A rank entered while a fork is being
// prepared takes part in the next fork.
bool qelForkRegister(QELForkRank rank, const QELForkHandlers &handlers) noexcept;

// Handlers for a lock of static storage with lock() and unlock() (a
// QELLock or QELRecursiveLock): taken before the fork, released after it on
// both sides.
template <auto &lock>
constexpr QELForkHandlers qelForkHeldLock()
{
    return {[] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); }};
}
