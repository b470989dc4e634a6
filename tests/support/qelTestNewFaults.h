// C++ allocations refused on demand, in a test program whose operator new
// is replaced (support/faults/qelTestNewFaults.cpp, linked into each layer's
// program that holds one of the files tests/CMakeLists.txt names in
// QEL_NEW_FAULT_TESTS): every form of operator new and delete but the
// aligned ones, all over malloc and free (so that each block goes back the
// way it came: the sanitizers match them), and the countdown-th operator
// new from now, of any thread, throws std::bad_alloc.
#pragma once

#include <atomic>

namespace qeltest {

// The C++ allocation that fails, counted down from every thread (0: none).
inline std::atomic<long> g_newCountdown{0};
// The C++ allocations asked since the program started.
inline std::atomic<long> g_newCount{0};
// Told of each allocation refused, before it throws; must not allocate
// (null: nothing).
inline std::atomic<void (*)()> g_newRefused{nullptr};

} // namespace qeltest
