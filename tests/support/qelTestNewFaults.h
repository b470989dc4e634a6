// C++ allocations refused on demand: every form of operator new and delete
// but the aligned ones is replaced, all over malloc and free (so that each
// block goes back the way it came: the sanitizers match them), and the
// countdown-th operator new from now, of any thread, throws
// std::bad_alloc. The replacements are definitions: include this header in
// one source file of a test program only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace qeltest {

// The C++ allocation that fails, counted down from every thread (0: none).
inline std::atomic<long> g_newCountdown{0};

} // namespace qeltest

void *operator new(std::size_t size)
{
    if (qeltest::g_newCountdown.load(std::memory_order_relaxed) > 0 && qeltest::g_newCountdown.fetch_sub(1) == 1)
        throw std::bad_alloc();
    if (void *p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return ::operator new(size, std::nothrow); }
// g++ takes every block of operator new for one that free must not see.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
