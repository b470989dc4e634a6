// The key database's kept CRL and certificate facts.
#include "qelX509FactsInternal.h"

#include "qelCRLPacketBodyInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"

#include <algorithm>
#include <memory>
#include <utility>

using u8 = std::uint8_t;

const u8 *qelKeyObjCRLDER(QELKeyObject *crl, std::size_t *outLength)
{
    std::size_t packetLength = 0;
    const u8 *packet = qelKeyObjRawPacket(crl, &packetLength);
    *outLength = 0;
    return packet != nullptr ? qel::packet::qelCRLPacketDER(packet, packetLength, outLength) : nullptr;
}

bool QELX509Facts::sameOwner(QELKeyObject *object) const
{
    // A database's packets live in its object pool until it closes: their
    // addresses name their octets. Another database's may go sooner.
    return owner_ == nullptr || qelKeyObjKeyDB(object) == owner_;
}

namespace {

// The entry of an object in a map of what was read of it, read again only
// when the object's packet is not the one read: packets live in the
// database's object pool until it closes, so their addresses name their
// octets, and an entry is found again without reading the packet.
// locate(&length) finds the X.509 object in the packet; read(der, length,
// entry) reads it. Null for an object without one.
template <typename Map, typename Locate, typename Read>
typename Map::mapped_type *keptEntry(Map &map, QELKeyObject *object, Locate locate, Read read, QELStatus &status)
{
    std::size_t packetLength = 0;
    const u8 *packet = qelKeyObjRawPacket(object, &packetLength);
    if (packet == nullptr)
        return nullptr;
    auto &entry = map[object];
    if (entry.packet != packet || entry.packetLength != packetLength) {
        entry = typename Map::mapped_type{};
        std::size_t length = 0;
        const u8 *der = locate(&length);
        if (der != nullptr) {
            const QELStatus s = read(der, length, entry);
            if (s == QELError_OutOfMemory) {
                map.erase(object);
                status = s;
                return nullptr;
            }
            entry.readable = s == QELError_NoErr;
        }
        entry.packet = packet;
        entry.packetLength = packetLength;
        entry.der = der;
        entry.length = length;
    }
    return entry.der != nullptr ? &entry : nullptr;
}

} // namespace

QELX509Facts::CRLEntry *QELX509Facts::crlEntry(QELKeyObject *crl, QELStatus &status,
                                               std::span<QELKeyObject *const> ask)
{
    return keptEntry(
        sameOwner(crl) ? crls_ : foreignCRLs_, crl, [&](std::size_t *length) { return qelKeyObjCRLDER(crl, length); },
        [&](const u8 *der, std::size_t length, CRLEntry &entry) -> QELStatus {
            // The certificates to ask in the same read, whose answers are
            // kept.
            std::vector<QELKeyObject *> sigs;
            std::vector<std::span<const u8>> certs;
            std::vector<std::uint64_t> serials;
            for (QELKeyObject *sig : ask) {
                const CertEntry *c = sameOwner(sig) ? cert(sig, status) : nullptr;
                if (status != QELError_NoErr)
                    return status;
                if (c != nullptr && c->readable) {
                    sigs.push_back(sig);
                    certs.emplace_back(c->der, c->length);
                    serials.push_back(c->serial);
                }
            }
            std::vector<u8> listed(sigs.size(), 0);
            const QELStatus s = qelX509Services().crlFacts(qelKeyObjContext(crl), der, length, certs, serials,
                                                           listed.data(), &entry.facts);
            if (s == QELError_NoErr)
                for (std::size_t i = 0; i < sigs.size(); ++i)
                    entry.asked[sigs[i]] = {certs[i].data(), listed[i] != 0};
            return s;
        },
        status);
}

const QELX509CRLFacts *QELX509Facts::crl(QELKeyObject *crl, QELStatus &status, std::span<QELKeyObject *const> ask)
{
    const CRLEntry *entry = crlEntry(crl, status, ask);
    return entry != nullptr && entry->readable ? &entry->facts : nullptr;
}

const QELX509Facts::CertEntry *QELX509Facts::cert(QELKeyObject *sig, QELStatus &status)
{
    // Another database's signatures are kept for one check only: that
    // database may close, and its addresses serve new objects, before this
    // one does.
    return keptEntry(
        sameOwner(sig) ? certs_ : foreign_, sig, [&](std::size_t *length) { return qelKeyObjSigX509Data(sig, length); },
        [&](const u8 *der, std::size_t length, CertEntry &entry) {
            return qelX509Services().certSerialKey(qelKeyObjContext(sig), der, length, &entry.serial);
        },
        status);
}

QELStatus QELX509Facts::serialsOf(std::span<QELKeyObject *const> sigs, std::vector<std::optional<std::uint64_t>> &out)
{
    out.assign(sigs.size(), std::nullopt);
    QELStatus status = QELError_NoErr;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        const CertEntry *c = cert(sigs[i], status);
        if (status != QELError_NoErr)
            return status;
        if (c != nullptr && c->readable)
            out[i] = c->serial;
    }
    return QELError_NoErr;
}

QELStatus QELX509Facts::marks(QELKeyObject *crl, const QELX509CRLFacts &facts, std::span<QELKeyObject *const> sigs,
                              std::span<const std::optional<std::uint64_t>> serials, std::uint8_t *outListed)
{
    std::fill_n(outListed, sigs.size(), u8{0});
    // Only a certificate whose serial number the CRL lists can be marked:
    // the others cost a lookup each.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < sigs.size(); ++i)
        if (serials[i] && std::binary_search(facts.serials.begin(), facts.serials.end(), *serials[i]))
            candidates.push_back(i);
    if (candidates.empty())
        return QELError_NoErr;
    QELStatus status = QELError_NoErr;
    CRLEntry *entry = crlEntry(crl, status);
    if (entry == nullptr || !entry->readable)
        return status;
    // Those whose answer is not kept are asked together, the CRL read once.
    std::vector<std::size_t> ask;
    std::vector<std::span<const u8>> certs;
    for (const std::size_t i : candidates) {
        const CertEntry *c = cert(sigs[i], status);
        if (status != QELError_NoErr)
            return status;
        if (c == nullptr || !c->readable)
            continue;
        const bool keep = sameOwner(sigs[i]);
        if (const auto at = entry->asked.find(sigs[i]); keep && at != entry->asked.end() && at->second.first == c->der) {
            outListed[i] = at->second.second ? 1 : 0;
            continue;
        }
        ask.push_back(i);
        certs.emplace_back(c->der, c->length);
    }
    if (ask.empty())
        return QELError_NoErr;
    std::vector<u8> listed(ask.size(), 0);
    const QELStatus s = qelX509Services().crlListsCertificates(qelKeyObjContext(crl), entry->der, entry->length, certs,
                                                              listed.data());
    if (s == QELError_OutOfMemory)
        return s;
    if (s != QELError_NoErr)
        std::fill(listed.begin(), listed.end(), u8{0}); // a CRL that cannot be read lists nothing
    for (std::size_t k = 0; k < ask.size(); ++k) {
        QELKeyObject *sig = sigs[ask[k]];
        outListed[ask[k]] = listed[k];
        if (sameOwner(sig))
            entry->asked[sig] = {certs[k].data(), listed[k] != 0};
    }
    return QELError_NoErr;
}

QELX509Facts &qelX509FactsOf(QELKeyDB *db)
{
    if (db->x509Facts == nullptr)
        db->x509Facts = std::make_unique<QELX509Facts>(db).release(); // freed by qelX509FactsForget
    return *db->x509Facts;
}

void qelX509FactsForget(QELKeyDB *db)
{
    if (db != nullptr)
        std::unique_ptr<QELX509Facts>(std::exchange(db->x509Facts, nullptr)).reset();
}
