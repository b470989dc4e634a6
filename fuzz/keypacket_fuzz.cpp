// Key, signature, CRL and user-attribute packets in memory: the input is one
// packet (header included). The readers must stay inside it whatever it
// claims, and what they report must lie inside it.
#include "qelFuzzSupport.h"

#include "qelCRLPacketBodyInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSigPacketReaderInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    qelfuzz::startOnce(true);
    qel::packet::KeyPacketInfo key;
    // Any status from the parsers is accepted; only the spans and lengths they report are checked
    // against the input.
    static_cast<void>(qel::packet::qelKeyPacketParse(nullptr, data, size, &key, false)); // any status is fine
    // The same packet is parsed under both settings of the last argument.
    static_cast<void>(qel::packet::qelKeyPacketParse(nullptr, data, size, &key, true));  // any status is fine
    std::size_t end = qel::packet::qelKeyPacketPublicLength(data, size);
    qelfuzz::check(end <= size, "public part past the packet");
    // The later key readers all work on this body span rather than on the whole packet.
    const std::span<const std::uint8_t> keyBody = qel::packet::packetBody(data, size);
    // An empty body must give version 0; otherwise the version is the first body octet.
    qelfuzz::check(qel::packet::keyBodyVersion(keyBody) == (keyBody.empty() ? 0 : keyBody[0]), "key body version");
    qel::packet::OpaqueKeyFields opaque;
    // The checks below require the reader to accept a body exactly when it holds at least six
    // octets.
    if (qel::packet::readOpaqueKeyFields(keyBody, opaque)) {
        // The algorithm octet is at offset 7 for versions 2 and 3, and at offset 5 otherwise. A
        // six-octet version 4 body has it at 5, so it is present; a six-octet version 3 body has
        // none.
        const std::size_t at = opaque.version == 2 || opaque.version == 3 ? 7 : 5;
        qelfuzz::check(keyBody.size() >= 6 && opaque.version == keyBody[0] &&
                           opaque.algorithm.has_value() == (at < keyBody.size()) &&
                           (!opaque.algorithm || *opaque.algorithm == keyBody[at]),
                       "opaque key fields");
    } else {
        qelfuzz::check(keyBody.size() < 6, "opaque key fields refused");
    }
    // A nonzero public length must be at least 10, fit in the body and occur only for body
    // versions 5 and 6.
    const std::size_t widePublic = qel::packet::wideKeyPublicLength(keyBody);
    qelfuzz::check(widePublic == 0 || (widePublic >= 10 && widePublic <= keyBody.size() &&
                                       (keyBody[0] == 5 || keyBody[0] == 6)),
                   "version 5 or 6 public part inside the body");
    std::uint8_t wide[32];
    // The fingerprint must succeed exactly when the public length above is nonzero.
    qelfuzz::check(qel::packet::wideKeyFingerprint(keyBody, wide) == (widePublic != 0),
                   "a fingerprint exactly where the public part is known");
    std::span<const std::uint8_t> numbers[4];
    std::uint8_t numbersVersion = 0;
    // On success the first body octet is read, so a successful read implies a non-empty body.
    if (qel::packet::readKeyNumbers(keyBody, numbers, &numbersVersion)) {
        qelfuzz::check(numbersVersion == keyBody[0], "key numbers version");
        for (const auto &n : numbers)
            qelfuzz::check(n.data() >= keyBody.data() && n.data() + n.size() <= keyBody.data() + keyBody.size(),
                           "key number inside the body");
    }
    qel::packet::QELSigPacketInfo sig;
    static_cast<void>(qelSigPacketParse(data, size, false, QELSigWant_All, &sig)); // any status
    std::size_t hashedLength = 0;
    // The hashed part may be absent, but when present it must lie inside the packet.
    const std::uint8_t *hashed = qelSigPacketHashedPart(data, size, &hashedLength);
    qelfuzz::check(hashed == nullptr || (hashed >= data && hashed + hashedLength <= data + size),
                   "hashed part outside the packet");
    // Types 2, 9, 12 and 16 are probed alongside 100, each with index 0.
    for (std::uint32_t type : {2u, 9u, 12u, 16u, 100u}) {
        std::uint32_t length = 0;
        const std::uint8_t *d = qelSigSubpacketFind(data, size, type, 0, &length, nullptr, nullptr,
                                                    nullptr, nullptr);
        qelfuzz::check(d == nullptr || (d >= data && d + length <= data + size), "subpacket outside");
    }
    std::uint32_t count = qelUserAttributeCount(data, size);
    // Every index below the reported count must give a non-null attribute inside the packet.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint32_t length = 0;
        const std::uint8_t *d = qelUserAttributeGet(data, size, i, &type, &length);
        qelfuzz::check(d != nullptr && d >= data && d + length <= data + size, "attribute outside");
    }
    std::size_t dlen = 0;
    const std::uint8_t *der = qel::packet::qelCRLPacketDER(data, size, &dlen);
    qelfuzz::check(der == nullptr || (der >= data && der + dlen <= data + size), "CRL outside");
    // dlen is reused for the point's length after the CRL check.
    const std::uint8_t *dp = qel::packet::qelCRLPacketDistPoint(data, size, &dlen);
    qelfuzz::check(dp == nullptr || (dp >= data && dp + dlen <= data + size), "point outside");
    return 0;
}
