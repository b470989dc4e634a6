// The key database's kept CRL and certificate facts.
#include "qelX509FactsInternal.h"

#include "qelCRLPacketBodyInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyOpsInternal.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

using u8 = std::uint8_t;

namespace {


// More CRLs noted than this between two checks are read again whole: a
// database filled without a check keeps no list of them.
constexpr std::size_t kMostNoted = 4096;

} // namespace

QELRecursiveLock &qelX509FactsLock() { return qelKeyVerdictLock(); }

const u8 *qelKeyObjCRLDER(QELKeyObject *crl, std::size_t *outLength)
{
    std::size_t packetLength = 0;
    const u8 *packet = qelKeyObjRawPacket(crl, &packetLength);
    *outLength = 0;
    return packet != nullptr ? qel::packet::qelCRLPacketDER(packet, packetLength, outLength) : nullptr;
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
                                               std::span<const QELX509Cert *const> ask)
{
    return keptEntry(
        crls_, crl, [&](std::size_t *length) { return qelKeyObjCRLDER(crl, length); },
        [&](const u8 *der, std::size_t length, CRLEntry &entry) -> QELStatus {
            // The certificates asked in the same read, whose answers are
            // kept.
            std::vector<std::span<const u8>> octets;
            std::vector<std::uint64_t> serials;
            for (const QELX509Cert *c : ask) {
                octets.push_back(c->der);
                serials.push_back(c->keys.serial);
            }
            std::vector<u8> listed(ask.size(), 0);
            const QELStatus s = qelX509Services().crlFacts(qelKeyObjContext(crl), der, length, octets, serials,
                                                           listed.data(), &entry.facts);
            if (s == QELError_NoErr)
                for (std::size_t i = 0; i < ask.size(); ++i)
                    entry.asked[ask[i]->sig] = {ask[i]->der.data(), listed[i] != 0};
            return s;
        },
        status);
}

const QELX509CRLFacts *QELX509Facts::crl(QELKeyObject *crl, QELStatus &status,
                                         std::span<const QELX509Cert *const> ask)
{
    const CRLEntry *entry = crlEntry(crl, status, ask);
    return entry != nullptr && entry->readable ? &entry->facts : nullptr;
}

const QELX509Cert *QELX509Facts::cert(QELKeyObject *sig, QELStatus &status)
{
    const CertEntry *entry = keptEntry(
        certs_, sig, [&](std::size_t *length) { return qelKeyObjSigX509Data(sig, length); },
        [&](const u8 *der, std::size_t length, CertEntry &e) {
            e.cert.sig = sig;
            e.cert.der = {der, length};
            return qelX509Services().certKeys(qelKeyObjContext(sig), der, length, &e.cert.keys);
        },
        status);
    return entry != nullptr && entry->readable ? &entry->cert : nullptr;
}

QELStatus QELX509Facts::marks(QELKeyObject *crl, const QELX509CRLFacts &facts, std::span<const QELX509Cert *const> certs,
                              std::uint8_t *outListed)
{
    std::fill_n(outListed, certs.size(), u8{0});
    // Only a certificate whose serial number the CRL lists can be marked:
    // the others cost a lookup each.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < certs.size(); ++i)
        if (std::binary_search(facts.serials.begin(), facts.serials.end(), certs[i]->keys.serial))
            candidates.push_back(i);
    if (candidates.empty())
        return QELError_NoErr;
    QELStatus status = QELError_NoErr;
    CRLEntry *entry = crlEntry(crl, status);
    if (entry == nullptr || !entry->readable)
        return status;
    // Answers are kept for this database's certificates, whose octets stay
    // while it does; those not kept are asked together, the CRL read once.
    const auto keep = [&](const QELX509Cert *c) { return owner_ == nullptr || qelKeyObjKeyDB(c->sig) == owner_; };
    std::vector<std::size_t> ask;
    std::vector<std::span<const u8>> octets;
    for (const std::size_t i : candidates) {
        const QELX509Cert *c = certs[i];
        if (const auto at = entry->asked.find(c->sig);
            keep(c) && at != entry->asked.end() && at->second.first == c->der.data()) {
            outListed[i] = at->second.second ? 1 : 0;
            continue;
        }
        ask.push_back(i);
        octets.push_back(c->der);
    }
    if (ask.empty())
        return QELError_NoErr;
    std::vector<u8> listed(ask.size(), 0);
    const QELStatus s = qelX509Services().crlListsCertificates(qelKeyObjContext(crl), entry->der, entry->length,
                                                              octets, listed.data());
    if (s == QELError_OutOfMemory)
        return s;
    if (s != QELError_NoErr)
        std::fill(listed.begin(), listed.end(), u8{0}); // a CRL that cannot be read lists nothing
    for (std::size_t k = 0; k < ask.size(); ++k) {
        const QELX509Cert *c = certs[ask[k]];
        outListed[ask[k]] = listed[k];
        if (keep(c))
            entry->asked[c->sig] = {c->der.data(), listed[k] != 0};
    }
    return QELError_NoErr;
}

std::size_t QELX509Facts::NumbersHash::operator()(const std::array<std::uint8_t, 20> &d) const
{
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

void QELX509Facts::noteCRL(QELKeyObject *crl)
{
    if (crlsByPairMade) {
        if (crlsByPairJoined.size() >= kMostNoted) {
            crlsByPairMade = false;
        } else {
            try {
                crlsByPairJoined.push_back(crl);
            } catch (const std::bad_alloc &) {
                crlsByPairMade = false;
            }
        }
    }
    if (!kept_.built || notedOverflow_)
        return;
    if (notedCRLs_.size() >= kMostNoted) {
        noteAll();
        return;
    }
    try {
        notedCRLs_.push_back(crl);
    } catch (const std::bad_alloc &) {
        noteAll();
    }
}

void QELX509Facts::noteCertificate(QELKeyObject *sig)
{
    // A certificate that joins is indexed at the next use; what it may
    // change (the issuers found, the marks of its names' CRLs) is read
    // again there.
    if (!kept_.certsIndexed || notedOverflow_)
        return;
    if (notedCertificates_.size() >= kMostNoted) {
        noteAll();
        return;
    }
    try {
        notedCertificates_.push_back(sig);
    } catch (const std::bad_alloc &) {
        noteAll();
    }
}

void QELX509Facts::noteCertificates()
{
    // Certificates or keys went or came back: every index and count rests
    // on which certificates there are.
    noteAll();
}

void QELX509Facts::noteAll()
{
    // What the tree does not tell stays: which CRLs of another database
    // set marks here, what checks found of signatures they did not write,
    // and the names a step under way is to judge again under.
    QELX509Kept fresh;
    fresh.elsewhere = std::move(kept_.elsewhere);
    fresh.crlVerdictsBeside = std::move(kept_.crlVerdictsBeside);
    fresh.certVerdicts = std::move(kept_.certVerdicts);
    fresh.crlVerdicts = std::move(kept_.crlVerdicts);
    fresh.liftedBeside = std::move(kept_.liftedBeside);
    fresh.judgedBeside = std::move(kept_.judgedBeside);
    fresh.crlsFoundBeside = std::move(kept_.crlsFoundBeside);
    fresh.crlPairsFoundBeside = std::move(kept_.crlPairsFoundBeside);
    fresh.judgeAgainNames = std::move(kept_.judgeAgainNames);
    kept_ = std::move(fresh);
    ++madeAgain_;
    notedCRLs_.clear();
    notedCRLs_.shrink_to_fit();
    notedCertificates_.clear();
    notedCertificates_.shrink_to_fit();
    notedOverflow_ = false;
}

std::vector<QELKeyObject *> QELX509Facts::takeNotedCRLs()
{
    return std::exchange(notedCRLs_, {});
}

std::vector<QELKeyObject *> QELX509Facts::takeNotedCertificates()
{
    return std::exchange(notedCertificates_, {});
}

QELX509Facts &qelX509FactsOf(QELKeyDB *db)
{
    if (db->x509Facts == nullptr)
        db->x509Facts = std::make_unique<QELX509Facts>(db).release(); // freed by qelX509FactsForget
    return *db->x509Facts;
}

void qelX509FactsForget(QELKeyDB *db)
{
    if (db == nullptr)
        return;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    std::unique_ptr<QELX509Facts>(std::exchange(db->x509Facts, nullptr)).reset();
}

namespace {

// A note to a database's facts, where it keeps any.
template <class Note>
void note(QELKeyDB *db, Note &&tell)
{
    if (db == nullptr || db->x509Facts == nullptr)
        return;
    const std::lock_guard<QELRecursiveLock> hold(qelX509FactsLock());
    if (db->x509Facts != nullptr)
        tell(*db->x509Facts);
}

} // namespace

void qelX509FactsNoteCRL(QELKeyDB *db, QELKeyObject *crl)
{
    note(db, [crl](QELX509Facts &facts) { facts.noteCRL(crl); });
}

void qelX509FactsNoteCertificates(QELKeyDB *db)
{
    note(db, [](QELX509Facts &facts) { facts.noteCertificates(); });
}

void qelX509FactsNoteAll(QELKeyDB *db)
{
    note(db, [](QELX509Facts &facts) { facts.noteAll(); });
}
