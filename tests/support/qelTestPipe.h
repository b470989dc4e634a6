// What a variable-sized memory sink at the end of a pipe chain kept, taken
// out of the chain as the tests' own bytes.
#pragma once

#include "qelMemory.h"
#include "qelPipeModuleInternal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qeltest {

// The sink's whole buffer (asked for through the chain's head), with the
// buffer freed; the container is any byte sequence built from two pointers.
template <typename Bytes = std::string>
Bytes takeSinkOutput(QELPipeModule *head)
{
    std::uint64_t total = 0;
    void *buffer = nullptr;
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_QueryTotal, &total, 8), 0);
    EXPECT_EQ(qelPipeAnnotate(head, nullptr, QELAnnotation_TakeBuffer, &buffer, sizeof buffer), 0);
    const char *bytes = static_cast<const char *>(buffer);
    Bytes out(bytes, bytes + total);
    EXPECT_EQ(qelMemFree(buffer), 0);
    return out;
}

}  // namespace qeltest
