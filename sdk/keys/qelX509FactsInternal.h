// What the key database's CRL checks learn of its CRLs and certificates
// that their octets alone decide: a CRL's issuer, scope, times, usability
// and the serial numbers it lists, a certificate's serial number, and
// whether a CRL marks a certificate. Each is read once and kept with the
// database while the octets stay, so that a check run again after each CRL
// a CA publishes decodes the new CRL, not all of them again.
#pragma once

#include "qelErrors.h"
#include "qelX509ServicesInternal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;

// The DER of a CRL object, or null.
const std::uint8_t *qelKeyObjCRLDER(QELKeyObject *crl, std::size_t *outLength);

class QELX509Facts {
public:
    // owner: the database whose objects it reads, or null for facts that
    // live only as long as one check (objects of a database mirrored from
    // the service, whose packets are fetched and may go between checks).
    explicit QELX509Facts(QELKeyDB *owner) : owner_(owner) {}

    // A check starts: what it keeps of another database's objects is its
    // own.
    void beginCheck()
    {
        foreignCRLs_.clear();
        foreign_.clear();
    }
    // A CRL's facts; null when it cannot be read. Only running out of
    // memory sets *status (and fails the check). Where the CRL must be
    // read, whether it marks the certificates of the signatures in ask is
    // learnt in the same read.
    const QELX509CRLFacts *crl(QELKeyObject *crl, QELStatus &status, std::span<QELKeyObject *const> ask);
    // Which of the certificates (the X.509 data of signatures) the CRL
    // marks, as the toolkit's crlListsCertificates says: only those whose
    // serial number it lists are asked, each once for the life of both.
    // A certificate that cannot be read is marked by none.
    // serials: the keys of the certificates' serial numbers as serialsOf
    // gave them, which many CRLs are asked about in one check.
    QELStatus marks(QELKeyObject *crl, const QELX509CRLFacts &facts, std::span<QELKeyObject *const> sigs,
                    std::span<const std::optional<std::uint64_t>> serials, std::uint8_t *outListed);
    // The keys of the serial numbers of the signatures' certificates (none
    // for a signature without one that can be read).
    QELStatus serialsOf(std::span<QELKeyObject *const> sigs, std::vector<std::optional<std::uint64_t>> &out);

private:
    // What was read of an object, kept while its packet is the one read:
    // the X.509 object within (null when there is none) and whether it
    // could be read.
    struct Kept {
        const std::uint8_t *packet = nullptr;
        std::size_t packetLength = 0;
        const std::uint8_t *der = nullptr;
        std::size_t length = 0;
        bool readable = false;
    };
    struct CRLEntry : Kept {
        QELX509CRLFacts facts;
        // Signature object -> whether the CRL marks its certificate (and
        // the certificate's octets then).
        std::unordered_map<const QELKeyObject *, std::pair<const std::uint8_t *, bool>> asked;
    };
    struct CertEntry : Kept {
        std::uint64_t serial = 0;
    };
    CRLEntry *crlEntry(QELKeyObject *crl, QELStatus &status, std::span<QELKeyObject *const> ask = {});
    const CertEntry *cert(QELKeyObject *sig, QELStatus &status);
    bool sameOwner(QELKeyObject *object) const;

    QELKeyDB *owner_;
    std::unordered_map<const QELKeyObject *, CRLEntry> crls_, foreignCRLs_;
    std::unordered_map<const QELKeyObject *, CertEntry> certs_, foreign_;
};

// The database's kept facts, made at the first use (std::bad_alloc when
// memory runs out).
QELX509Facts &qelX509FactsOf(QELKeyDB *db);
// Its objects go (the database closes, or hands its nodes to another).
void qelX509FactsForget(QELKeyDB *db);
