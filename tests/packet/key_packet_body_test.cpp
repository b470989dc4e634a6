// The packet layer's readers of key bodies and of the numbers in key and
// signature bodies: the MPI reader under both orders of its faults, and the
// version octet of a key body.
#include "qelKeyPacketBodyInternal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::packet::MPIFault;
using qel::packet::MPIRead;

struct MPIRow {
    const char *name;
    Bytes bytes;
    MPIRead topOctetFirst, pastEndFirst;
    std::size_t endOffset; // where the cursor stands after a PastEndFirst read
};

TEST(KeyPacketBody, ReadMPIByFaultOrder)
{
    const MPIRow rows[] = {
        {"17 bits", {0x00, 0x11, 0x01, 0x00, 0x01}, MPIRead::Ok, MPIRead::Ok, 5},
        {"zero bits", {0x00, 0x00, 0xAA}, MPIRead::Ok, MPIRead::Ok, 2},
        {"a count alone", {0x00, 0x08}, MPIRead::PastEnd, MPIRead::PastEnd, 2},
        {"no count", {0x00}, MPIRead::NoCount, MPIRead::NoCount, 0},
        {"empty", {}, MPIRead::NoCount, MPIRead::NoCount, 0},
        {"top bit too low", {0x00, 0x08, 0x7F, 0xEE}, MPIRead::BadTopOctet, MPIRead::BadTopOctet, 3},
        {"top bit too high", {0x00, 0x07, 0xFF}, MPIRead::BadTopOctet, MPIRead::BadTopOctet, 3},
        {"short", {0x00, 0x10, 0x80}, MPIRead::PastEnd, MPIRead::PastEnd, 2},
        // Both faults at once: the order decides which is named.
        {"bad top and short", {0x00, 0x10, 0x7F}, MPIRead::BadTopOctet, MPIRead::PastEnd, 2},
    };
    for (const MPIRow &row : rows) {
        SCOPED_TRACE(row.name);
        qel::ByteCursor a(row.bytes), b(row.bytes);
        std::uint32_t bits = 0;
        std::span<const std::uint8_t> value;
        EXPECT_EQ(qel::packet::readMPI(a, nullptr, nullptr), row.topOctetFirst);
        EXPECT_EQ(qel::packet::readMPI(b, &bits, &value, MPIFault::PastEndFirst), row.pastEndFirst);
        EXPECT_EQ(b.offset(), row.endOffset);
        if (row.pastEndFirst == MPIRead::Ok || row.pastEndFirst == MPIRead::BadTopOctet) {
            EXPECT_EQ(bits, (std::uint32_t(row.bytes[0]) << 8) | row.bytes[1]);
            EXPECT_EQ(value.data(), row.bytes.data() + 2);
            EXPECT_EQ(value.size(), row.endOffset - 2);
        }
    }
}

TEST(KeyPacketBody, VersionOctet)
{
    EXPECT_EQ(qel::packet::keyBodyVersion({}), 0);
    const Bytes v4 = {4, 0x5F, 0, 0, 1, 1};
    EXPECT_EQ(qel::packet::keyBodyVersion(v4), 4);
    const Bytes v3 = {3};
    EXPECT_EQ(qel::packet::keyBodyVersion(v3), 3);
}

} // namespace
