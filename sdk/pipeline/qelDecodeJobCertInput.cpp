// The decode job's certificate input: X.509 and PKCS #7 elements handed to
// the certificate import the toolkit fills in, their signatures reported,
// and their certificates and CRLs staged for option 33's database.
#include "qelDecodeJobInternal.h"

#include "qelDERElementInternal.h"
#include "qelDecodeJobStateInternal.h"
#include "qelEventInternal.h"
#include "qelJobIOInternal.h"
#include "qelJobReadInputInternal.h"
#include "qelKeyCRLCheckInternal.h"
#include "qelPemDecoderInternal.h"

#include "qelEnumeratedSet.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyID.h"
#include "qelKeySet.h"
#include "qelMemory.h"

#include <cstring>

QELDecodeJobSeams &qelDecodeJobSeams()
{
    static QELDecodeJobSeams seams{};
    return seams;
}

std::uint64_t qelDecodeDerElementLength(const std::uint8_t *bytes, std::uint64_t length)
{
    // BER as well: streamed PKCS #7 has constructed elements of indefinite
    // length, each closed by two zero octets after its contents.
    static constexpr qel::DERRules kRules{
        .maxLengthOctets = 8, .indefinite = qel::DERIndefinite::Open, .maxOpen = QELDecodeMaxBerNesting};
    qel::ByteCursor in(bytes, static_cast<std::size_t>(length));
    qel::DERElement element;
    return qel::readDERElement(in, kRules, element) ? element.whole.size() : 0;
}

namespace qel::decode {
namespace {

// What one certificate element carried, its blocks freed with it.
struct CertElement {
    QELCertImportResult r;
    CertElement() = default;
    CertElement(const CertElement &) = delete;
    CertElement &operator=(const CertElement &) = delete;
    ~CertElement() { clear(); }
    void clear()
    {
        for (std::uint8_t *block : {r.certificates, r.crls})
            if (block != nullptr)
                (void)qelMemFree(block);
        r = QELCertImportResult{};
    }
};

// The import, asking for a passphrase while an enveloped layer's key wants
// one. A handler that answers without a passphrase ends the asking with the
// refusal: retrying with none would ask for ever.
QELStatus importWithPassphrase(DecodeJob &job, const std::uint8_t *der, std::uint64_t length, std::int32_t format,
                               CertElement &element)
{
    const auto import = qelDecodeJobSeams().certImport;
    for (;;) {
        element.clear();
        QELOptionList *secret = nullptr;
        const QELJobPassphrase &p = job.passphrase;
        // Option 21's session key opens OpenPGP data only.
        if (p.bytes != nullptr && !p.other && (secret = qelJobPassphraseOption(job.context, p)) == nullptr)
            return QELError_OutOfMemory;
        QELStatus s = import(job.context, der, length, format, job.searchDB, secret, &element.r);
        if (s != QELError_BadPassphrase || job.handler == nullptr)
            return s;
        OwnedSet locked;
        if (element.r.locked != nullptr) {
            QELKeySet *set = nullptr;
            if ((s = qelEnumeratedSetFromObject(element.r.locked, &set)) != 0)
                return s;
            locked.reset(set);
        }
        if ((s = askPassphrase(job, false, locked.get())) != 0)
            return s;
        if (job.passphrase.bytes == nullptr)
            return QELError_BadPassphrase;
    }
}

} // namespace

QELStatus addCRLs(DecodeJob &job, QELKeyDB *staged)
{
    QELKeySet *added = nullptr;
    QELStatus s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(staged), job.importDB, &added);
    if (s == 0 && added != nullptr)
        s = qelKeySigSettleCRLs(added);
    if (added != nullptr)
        (void)qelKeySetRelease(added);
    return s;
}

namespace {

// One element: imported, its signature reported, its certificates and CRLs
// staged for option 33's database, and its CRLs (else its certificates)
// written to the output.
QELStatus importCertElement(DecodeJob &job, const std::uint8_t *der, std::uint64_t length, std::int32_t format,
                            std::int32_t minimum)
{
    const QELDecodeJobSeams &seams = qelDecodeJobSeams();
    CertElement element;
    QELStatus s = importWithPassphrase(job, der, length, format, element);
    if (s != 0)
        return s;
    const QELCertImportResult &r = element.r;
    if (r.isSigned) {
        QELEventSignature verdict{};
        if (r.signerKey != nullptr) {
            QELKeyID id{};
            if ((s = qelKeyIDFromKey(r.signerKey, &id)) != 0)
                return s;
            static_assert(sizeof verdict.signerKeyID == sizeof id);
            std::memcpy(verdict.signerKeyID, &id, sizeof id);
            signerStanding(r.signerKey, job.staged, minimum, verdict);
            verdict.checked = r.checked;
            verdict.verified = r.verified;
        }
        s = event(job, [&](QELEventReplyOut reply) {
            return qelEventSendSignature(job.context, reply, job.handler, job.userValue, verdict);
        });
        if (s != 0)
            return s;
    }
    if (r.certificates != nullptr) {
        QELKeyDB *found = nullptr;
        if ((s = seams.importCertificates(job.context, r.certificates, r.certificatesLength, job.importDB,
                                          &found)) != 0)
            return s;
        if (found != nullptr && (s = stage(job, found, &job.staged)) != 0)
            return s;
    }
    // A CRL's issuer may be in option 33's database or among the
    // certificates of this run: it is checked with the key of every
    // certificate of its issuer's name either holds.
    if (r.crls != nullptr) {
        QELKeyDB *found = nullptr;
        QELStatus unverified = 0;
        s = seams.importCRLs(job.context, r.crls, r.crlsLength, job.importDB, job.staged, &found, &unverified);
        // A CRL signed by an algorithm this database does not verify, or
        // that no certificate held verifies, is passed over, so that the
        // certificates beside it still arrive; the handler hears why.
        if (s == 0 || s == QELError_UnsupportedAlgorithm) {
            const QELStatus passedOver[] = {s, unverified};
            s = 0;
            for (const QELStatus why : passedOver)
                if (why != 0 && s == 0)
                    s = event(job, [&](QELEventReplyOut reply) {
                        return qelEventSendWarning(job.context, reply, job.handler, job.userValue, why, nullptr);
                    });
        }
        if (s == 0 && found != nullptr)
            s = stage(job, found, &job.stagedCRLs);
        else if (found != nullptr)
            static_cast<void>(qelKeyDBRelease(found)); // ours, and not staged
        if (s != 0)
            return s;
    }
    const std::uint8_t *out = r.crls != nullptr ? r.crls : r.certificates;
    const std::uint64_t outLength = r.crls != nullptr ? r.crlsLength : r.certificatesLength;
    if (out == nullptr)
        return 0;
    // Every element of the input goes to the one output the options chose.
    if (job.sink == nullptr && (s = openSink(job, job.options, false, false)) != 0)
        return s;
    return qelPipeWriteAll(job.sink, out, outLength);
}

} // namespace

// X.509 and PKCS #7 input, one DER element after another, each handed to the
// certificate import.
QELStatus runCertificates(DecodeJob &job, std::int32_t format)
{
    if (job.importDB == nullptr)
        return QELError_BadParams;
    QELStatus s = event(job, [&](QELEventReplyOut r) {
        return qelEventSendBeginSection(job.context, r, job.handler, job.userValue, 0, 0);
    });
    if (s == 0)
        s = event(job, [&](QELEventReplyOut r) {
            return qelEventSendAnalyze(job.context, r, job.handler, job.userValue, QELDecodeKind_Certificate);
        });
    if (s != 0)
        return s;
    const std::uint8_t *bytes = nullptr;
    std::uint64_t length = 0;
    std::uint8_t *owned = nullptr, *decoded = nullptr;
    std::uint64_t ownedLength = 0, decodedLength = 0;
    struct Free {
        std::uint8_t *&a, *&b;
        std::uint64_t &aLength, &bLength;
        ~Free()
        {
            qelJobFreeInput(a, aLength);
            qelJobFreeInput(b, bLength);
        }
    } release{owned, decoded, ownedLength, decodedLength};
    if ((s = qelJobReadInput(job.context, job.input, &bytes, &length, &owned)) != 0)
        return s;
    ownedLength = length;
    if (format >= 10006) {
        if ((s = qelArmorDecodePem(job.context, reinterpret_cast<const char *>(bytes), length, &decoded,
                                   &decodedLength)) != 0)
            return s;
        bytes = decoded;
        length = decodedLength;
    }
    const QELDecodeJobSeams &seams = qelDecodeJobSeams();
    if (seams.certImport == nullptr || seams.importCertificates == nullptr || seams.importCRLs == nullptr)
        return QELError_FeatureNotAvailable;
    std::int32_t minimum = 0;
    if ((s = qelJobIntOption(job.options, QELOption_MinKeySize, 0, &minimum)) != 0)
        return s;
    // Each element must be whole and take some input, so the loop ends.
    while (length != 0) {
        const std::uint64_t element = qelDecodeDerElementLength(bytes, length);
        if (element == 0)
            return QELError_BadPacketFormat;
        if ((s = importCertElement(job, bytes, element, format, minimum)) != 0)
            return s;
        bytes += element;
        length -= element;
        if (format > 10005)
            break;
    }
    return event(job, [&](QELEventReplyOut r) {
        return qelEventSendEndSection(job.context, r, job.handler, job.userValue, job.sections++);
    });
}

} // namespace qel::decode
