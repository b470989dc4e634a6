// Signature bodies through the packet layer's view and subpacket walker: the
// input is one body. Every span of the view lies inside the body and in
// order, the fields agree with the octets they come from, and every
// subpacket the walker hands over is written back by the subpacket writer
// to the same octets (lengths of the shortest form) or to the same
// subpacket read again (longer forms). The body read as a one-pass body is
// written back to the same octets. The start of a hashed block below
// version 4 is read as a cut block too, and the numbers after the digest
// prefix are read with either order of MPI faults.
#include "qelFuzzSupport.h"

#include "qelKeyPacketBodyInternal.h"
#include "qelOnePassPacketInternal.h"
#include "qelSignaturePacketInternal.h"
#include "qelSubpacketInternal.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

using Span = std::span<const std::uint8_t>;

bool inside(Span part, Span body)
{
    return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
}

// Walks an area and writes every subpacket back.
void rewrite(Span area)
{
    std::vector<std::uint8_t> out;
    const bool walks = qel::packet::walkSubpackets(area, [&](const qel::packet::Subpacket &sp) {
        qelfuzz::check(inside(sp.data, area), "subpacket data outside its area");
        const std::size_t before = out.size();
        qelfuzz::check(qel::packet::appendSubpacket(out, sp.type, sp.critical, sp.data), "writer refuses a read subpacket");
        qel::ByteCursor again(Span(out).subspan(before));
        qel::packet::Subpacket back;
        qelfuzz::check(qel::packet::readSubpacket(again, back) && again.empty() && back.typeOctet() == sp.typeOctet() &&
                           back.data.size() == sp.data.size() &&
                           std::equal(back.data.begin(), back.data.end(), sp.data.begin()),
                       "a written subpacket reads back differently");
    });
    // Shortest-form areas come back octet for octet.
    if (walks && out.size() == area.size())
        qelfuzz::check(std::equal(out.begin(), out.end(), area.begin()), "rewritten area differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Span body(data, size);
    qel::packet::SigView view;
    const bool fits = qel::packet::sigViewOfBody(body, &view);
    for (Span part : {view.hashedArea, view.unhashedArea, view.hashedPart, view.trailer, view.keyID,
                      view.digestPrefix, view.mpis, view.issuer})
        qelfuzz::check(inside(part, body), "view part outside the body");
    qelfuzz::check(!fits || view.version == data[0], "version");
    if (fits && view.version >= 4) {
        qelfuzz::check(view.type == data[1] && view.publicKeyAlgorithm == data[2] && view.hashAlgorithm == data[3],
                       "version 4 fields");
        qelfuzz::check(view.hashedPart.size() == view.hashedArea.size() + 6 &&
                           view.trailer.data() == view.unhashedArea.data() + view.unhashedArea.size(),
                       "version 4 layout");
        qelfuzz::check(view.issuer.empty() || (view.areasWalk && view.issuer.size() == 8), "issuer");
        rewrite(view.hashedArea);
        rewrite(view.unhashedArea);
    }
    if (size >= 6 && data[0] >= 4)
        qelfuzz::check(view.statedHashedLength == ((data[4] << 8) | data[5]), "stated hashed length");
    if (fits && view.version < 4)
        qelfuzz::check(view.hashedPart.size() == data[1] && (view.keyID.empty() || view.keyID.data() == data + 2 + data[1]),
                       "version 3 layout");
    if (!view.digestPrefix.empty())
        qelfuzz::check(view.digestPrefix.size() == 2 && view.mpis.data() == view.digestPrefix.data() + 2 &&
                           view.mpis.data() + view.mpis.size() == data + size,
                       "prefix and MPIs");
    if (size != 0 && data[0] < 4) {
        // What the start of a block below version 4 states, cut or whole.
        const qel::packet::SigCutBlock block = qel::packet::sigCutBlockOfBody(body);
        qelfuzz::check(block.statedLength.has_value() == (size >= 2) && block.type.has_value() == (size >= 3) &&
                           block.creation.has_value() == (size >= 7 && data[1] > 4),
                       "cut block fields present");
        qelfuzz::check((!block.statedLength || *block.statedLength == data[1]) && (!block.type || *block.type == data[2]),
                       "cut block fields");
        if (fits && !view.hashedPart.empty())
            qelfuzz::check(*block.type == view.type && (view.hashedPart.size() <= 4 || *block.creation == view.creation),
                           "cut block against the view");
    }
    // The numbers read with either fault named first: the two orders differ
    // only for a number whose top octet is wrong and that runs past the end.
    for (qel::ByteCursor topFirst(view.mpis), endFirst(view.mpis); !endFirst.empty();) {
        using qel::packet::MPIFault;
        using qel::packet::MPIRead;
        const MPIRead a = qel::packet::readMPI(topFirst, nullptr, nullptr, MPIFault::TopOctetFirst);
        const MPIRead b = qel::packet::readMPI(endFirst, nullptr, nullptr, MPIFault::PastEndFirst);
        qelfuzz::check(a == b || (a == MPIRead::BadTopOctet && b == MPIRead::PastEnd), "MPI fault order");
        if (a != MPIRead::Ok)
            break;
        qelfuzz::check(topFirst.offset() == endFirst.offset(), "MPI lengths");
    }
    std::uint8_t trailer[6];
    const std::size_t n = qel::packet::sigHashTrailer(size != 0 ? data[0] : 0, size, trailer);
    qelfuzz::check(n == 0 || (n == 6 && trailer[0] == 4 && trailer[1] == 0xFF && trailer[5] == std::uint8_t(size)),
                   "trailer");
    qel::packet::OnePassBody onePass;
    if (qel::packet::readOnePass(body, &onePass)) {
        qelfuzz::check(size == qel::packet::kOnePassBodyLength && data[0] == qel::packet::kOnePassVersion, "one-pass body accepted");
        std::array<std::uint8_t, qel::packet::kOnePassBodyLength> out{};
        qelfuzz::check(qel::packet::writeOnePass(onePass, out) == qel::packet::kOnePassBodyLength &&
                           std::equal(out.begin(), out.end(), body.begin(), body.end()),
                       "one-pass body written back differently");
    } else {
        qelfuzz::check(size != qel::packet::kOnePassBodyLength || data[0] != qel::packet::kOnePassVersion, "one-pass body refused");
    }
    // The body read as a user attribute's subpacket sequence as well.
    rewrite(body);
    return 0;
}
