// Every form of operator new and delete but the aligned ones, replaced for
// the test program that links this file (qelTestNewFaults.h).
#include "qelTestNewFaults.h"

#include <cstdlib>
#include <new>

void *operator new(std::size_t size)
{
    qeltest::g_newCount.fetch_add(1, std::memory_order_relaxed);
    if (qeltest::g_newCountdown.load(std::memory_order_relaxed) > 0 && qeltest::g_newCountdown.fetch_sub(1) == 1) {
        if (void (*told)() = qeltest::g_newRefused.load())
            told();
        throw std::bad_alloc();
    }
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
