// The packet layer's readers of key bodies and of the numbers in key and
// signature bodies: the MPI reader under both orders of its faults, the
// version octet of a key body, and the leading fields of a key body the key
// parser refuses.
#include "qelKeyPacketBodyInternal.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qel::packet::MPIFault;
using qel::packet::MPIRead;

// Each row gives two expected results: one for the default order, in which a bad top octet is
// named before a short value, and one for MPIFault::PastEndFirst.
struct MPIRow {
    const char *name;
    Bytes bytes;
    MPIRead topOctetFirst, pastEndFirst;
    std::size_t endOffset; // where the cursor stands after a PastEndFirst read
};

// An MPI is a two-octet big-endian bit count and then (count + 7) / 8 octets whose top octet's
// highest set bit must match the count: for "17 bits", 0x0011 asks for three octets and the top
// octet 0x01 holds exactly the 17th bit, ending at offset 5; "zero bits" takes no octets and stops
// at 2, before 0xAA.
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
        // Two cursors over the same bytes, so each fault order reads from the start.
        qel::ByteCursor a(row.bytes), b(row.bytes);
        std::uint32_t bits = 0;
        std::span<const std::uint8_t> value;
        // The default order is called with null outputs, which it accepts.
        EXPECT_EQ(qel::packet::readMPI(a, nullptr, nullptr), row.topOctetFirst);
        EXPECT_EQ(qel::packet::readMPI(b, &bits, &value, MPIFault::PastEndFirst), row.pastEndFirst);
        EXPECT_EQ(b.offset(), row.endOffset);
        // On Ok and on BadTopOctet the count and value are still filled, the value pointing into
        // the input: "top bit too low" gives count 8 and one value octet, 0x7F.
        if (row.pastEndFirst == MPIRead::Ok || row.pastEndFirst == MPIRead::BadTopOctet) {
            EXPECT_EQ(bits, (std::uint32_t(row.bytes[0]) << 8) | row.bytes[1]);
            EXPECT_EQ(value.data(), row.bytes.data() + 2);
            EXPECT_EQ(value.size(), row.endOffset - 2);
        }
    }
}

TEST(KeyPacketBody, VersionOctet)
{
    // The version is the first octet, and an empty body gives 0.
    EXPECT_EQ(qel::packet::keyBodyVersion({}), 0);
    const Bytes v4 = {4, 0x5F, 0, 0, 1, 1};
    EXPECT_EQ(qel::packet::keyBodyVersion(v4), 4);
    const Bytes v3 = {3};
    EXPECT_EQ(qel::packet::keyBodyVersion(v3), 3);
}

struct OpaqueRow {
    const char *name;
    Bytes body;
    bool read;
    std::uint8_t version;
    std::uint32_t creation;
    // Empty when the body ends before the algorithm octet.
    std::optional<std::uint8_t> algorithm;
};

// Version 4, and any version but 2 and 3, reads as the version, a four-octet big-endian creation
// time and the algorithm; versions 2 and 3 have two validity octets before the algorithm. Six
// octets are the least taken: "version 3, six octets" reads with no algorithm, while "five octets"
// is refused.
TEST(KeyPacketBody, OpaqueKeyFields)
{
    const OpaqueRow rows[] = {
        {"version 4", {4, 0x5F, 0, 0, 1, 17, 0xAA}, true, 4, 0x5F000001, 17},
        {"version 4, algorithm last", {4, 0x5F, 0, 0, 1, 1}, true, 4, 0x5F000001, 1},
        // Validity days stand before the algorithm of versions 2 and 3 only.
        {"version 3", {3, 0x5F, 0, 0, 1, 0, 9, 1, 0xAA}, true, 3, 0x5F000001, 1},
        {"version 2", {2, 0x5F, 0, 0, 1, 0, 9, 16}, true, 2, 0x5F000001, 16},
        {"version 3 without algorithm", {3, 0x5F, 0, 0, 1, 0, 9}, true, 3, 0x5F000001, std::nullopt},
        {"version 3, six octets", {3, 0x5F, 0, 0, 1, 0}, true, 3, 0x5F000001, std::nullopt},
        {"version 5 as version 4", {5, 0x5F, 0, 0, 1, 22, 0, 0, 0, 0}, true, 5, 0x5F000001, 22},
        {"unknown version as version 4", {9, 0, 0, 0, 2, 19}, true, 9, 2, 19},
        {"five octets", {4, 0x5F, 0, 0, 1}, false, 0, 0, std::nullopt},
        {"empty", {}, false, 0, 0, std::nullopt},
    };
    for (const OpaqueRow &row : rows) {
        SCOPED_TRACE(row.name);
        qel::packet::OpaqueKeyFields fields;
        fields.version = 0xEE; // left as given when refused
        ASSERT_EQ(qel::packet::readOpaqueKeyFields(row.body, fields), row.read);
        if (!row.read) {
            EXPECT_EQ(fields.version, 0xEE);
            continue;
        }
        EXPECT_EQ(fields.version, row.version);
        EXPECT_EQ(fields.creation, row.creation);
        EXPECT_EQ(fields.algorithm, row.algorithm);
    }
}

} // namespace

// The numbers of a key body the key parser took, found by their bit counts:
// after validity days only for versions 2 and 3, and nothing read past the
// body.
TEST(KeyPacketBody, KeyNumbers)
{
    struct Row {
        const char *name;
        Bytes body;
        // How many numbers are asked for; the body must hold at least that many.
        std::size_t wanted;
        bool read;
        std::vector<Bytes> numbers;
    };
    const Bytes created = {0x5F, 0x00, 0x00, 0x01};
    // Builds a body of the version, the creation time 0x5F000001, the validity octets as given,
    // algorithm 1 and then the numbers.
    auto body = [&](std::uint8_t version, const Bytes &validity, const Bytes &rest) {
        Bytes b;
        b.reserve(1 + created.size() + validity.size() + 1 + rest.size());
        b.push_back(version);
        for (const Bytes *part : {&created, &validity})
            for (std::uint8_t octet : *part)
                b.push_back(octet);
        b.push_back(1); // the algorithm octet
        for (std::uint8_t octet : rest)
            b.push_back(octet);
        return b;
    };
    // Two MPIs: 9 bits in 0x01 0x23, then 2 bits in 0x03, so reading both stops exactly at the
    // body's end.
    const Bytes rsa = {0x00, 0x09, 0x01, 0x23, 0x00, 0x02, 0x03};
    // In "a number past the end", the count 9 needs two value octets but only one is there, so
    // even a single number asked for is refused.
    const Row rows[] = {
        {"version 4", body(4, {}, rsa), 2, true, {{0x01, 0x23}, {0x03}}},
        {"version 3 with its validity days", body(3, {0x00, 0x10}, rsa), 2, true, {{0x01, 0x23}, {0x03}}},
        {"version 5 read as version 4", body(5, {}, rsa), 2, true, {{0x01, 0x23}, {0x03}}},
        {"fewer asked than held", body(4, {}, rsa), 1, true, {{0x01, 0x23}}},
        {"a number past the end", body(4, {}, {0x00, 0x09, 0x01}), 1, false, {}},
        {"more asked than held", body(4, {}, rsa), 3, false, {}},
        {"no fixed fields", {0x04, 0x5F, 0x00}, 1, false, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Room for four views, though only the first wanted are handed to the reader as a span.
        std::span<const std::uint8_t> out[4];
        std::uint8_t version = 0xEE;
        // version is written only when every number asked for was read.
        const bool read = qel::packet::readKeyNumbers(row.body, std::span(out, row.wanted), &version);
        ASSERT_EQ(read, row.read);
        if (!read) {
            EXPECT_EQ(version, 0xEE);
            continue;
        }
        EXPECT_EQ(version, row.body[0]);
        for (std::size_t i = 0; i < row.wanted; ++i)
            EXPECT_EQ(Bytes(out[i].begin(), out[i].end()), row.numbers[i]);
    }
}
