// Revocation by CRL (RFC 5280 section 6.3): whether a CRL claims a
// certificate, what one CRL says of it (its times, its own extensions and
// its entries', and its scope: issuer, distribution point and reasons
// against the certificate's own distribution points), and the one status
// that the newest CRL of each signer's key and scope give it together. The
// path search (qelPKIPath.cpp) finds the key that signed each CRL; the key
// database asks what a CRL revokes and marks, and which CRLs are of one
// group.
#include "qelPKIPathInternal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qelDERElementInternal.h"
#include "qelPKIAccessInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKIExtensionReadInternal.h"

using namespace qel::pki;

namespace {

// Each verdict outranks the ones before it: one CRL that cannot tell
// refuses a certificate that another calls good, and a usable CRL that
// lists it revokes it whatever the others say.
// OutOfScope: every CRL that claims the certificate leaves it out of its
// scope, which tells nothing of it (ranked below good, so that a CRL whose
// scope holds it decides, and above none, so that it is never "no CRL").
enum class Revocation { None, OutOfScope, Good, Unknown, Revoked };

bool isSet(const ASN1_Boolean *b) { return b != nullptr && b->value != 0; }

bool isCACertificate(const QELPKICertificate &cert, QELPKIContext *context)
{
    Held<ASN1_BasicConstraints, asn1Free_BasicConstraints> bc(context->codec);
    const int read = readExtension(bc, tbsOf(cert).extensions, kBasicConstraints, asn1Unpack_BasicConstraints,
                                   context);
    return read == 1 && bc->cA != nullptr && bc->cA->value != 0;
}

// A CRL's issuingDistributionPoint: -1 when it does not decode, 0 absent.
int readIDP(Held<ASN1_IssuingDistributionPoint, asn1Free_IssuingDistributionPoint> &idp,
            const ASN1_CertificateList &crl, QELPKIContext *context)
{
    return readExtension(idp, crl.tbsCertList.crlExtensions, kIssuingDistributionPoint,
                         asn1Unpack_IssuingDistributionPoint, context);
}

// Whether a certificateIssuer entry extension names the issuer.
int namesIssuer(const ASN1_Extension &e, const ASN1_Name &issuer, QELPKIContext *context)
{
    GeneralNamesHeld names(context->codec);
    if (unpackValue(names, &e, asn1Unpack_GeneralNames, context) != 0)
        return -1;
    for (std::int64_t i = 0; i < names->count; ++i) {
        const ASN1_GeneralName *g = names->elements[i];
        if (g != nullptr && (g->identifier & 0x1F) == Directory &&
            qelPKINameCompare(static_cast<const ASN1_Name *>(g->alternative), &issuer, context) == 1)
            return 1;
    }
    return 0;
}

// Whether a CRL's scope leaves the certificate out: only user certificates
// and it is a CA's, only CA certificates and it is not, or only attribute
// certificates, which no certificate here is. The attribute flag, [5], is
// read from the value's own octets, since the decoded record ends at [4]
// and refuses a value that carries it.
bool leavesOut(const ASN1_CertificateList &crl, const QELPKICertificate &cert, QELPKIContext *context)
{
    const ASN1_Extension *e = findExtension(crl.tbsCertList.crlExtensions, kIssuingDistributionPoint);
    if (e == nullptr)
        return false;
    qel::ByteCursor value(e->extnValue.data, static_cast<std::size_t>(e->extnValue.length));
    qel::DERElement idp;
    if (qel::readDERElement(value, qel::kDERRulesMinimal, idp) && idp.identifier == 0x30) {
        qel::ByteCursor fields(idp.contents.data(), idp.contents.size());
        qel::DERElement field;
        while (qel::readDERElement(fields, qel::kDERRulesMinimal, field))
            if (field.identifier == 0x85 && field.contents.size() == 1 && field.contents[0] != 0)
                return true;
    }
    Held<ASN1_IssuingDistributionPoint, asn1Free_IssuingDistributionPoint> read(context->codec);
    return readIDP(read, crl, context) == 1 &&
           (isSet(read->onlyContainsUserCerts) || isSet(read->onlyContainsCACerts)) &&
           isSet(read->onlyContainsCACerts) != isCACertificate(cert, context);
}

// ---- the scope of a CRL: distribution points and reasons (RFC 5280
// section 6.3.3 (b) and (d)) ----

// keyCompromise through aACompromise; bit 0 is unused.
constexpr std::uint32_t kAllReasons = 0x1FE;

// A name relative to an issuer written out in full: the issuer's RDNs with
// the relative one last. The records are borrowed, never freed here.
struct JoinedName {
    std::vector<ASN1_RelativeDistinguishedName *> rdns;
    ASN1_RDNSequence sequence{};
    ASN1_Name name{};
    JoinedName(const ASN1_Name &base, const ASN1_RelativeDistinguishedName &relative)
    {
        const auto *seq = static_cast<const ASN1_RDNSequence *>(base.alternative);
        for (std::int64_t i = 0; seq != nullptr && i < seq->count; ++i)
            rdns.push_back(seq->elements[i]);
        rdns.push_back(const_cast<ASN1_RelativeDistinguishedName *>(&relative));
        sequence.count = static_cast<std::int64_t>(rdns.size());
        sequence.elements = rdns.data();
        name.identifier = base.identifier;
        name.alternative = &sequence;
    }
    JoinedName(const JoinedName &) = delete;
    JoinedName &operator=(const JoinedName &) = delete;
};

// The names of one distribution point, each as a general name or, for a
// name relative to the CRL issuer, written out in full.
struct PointNames {
    std::vector<const ASN1_GeneralName *> general;
    std::vector<std::unique_ptr<JoinedName>> joined;

    void add(const ASN1_GeneralNames *names)
    {
        for (std::int64_t i = 0; names != nullptr && i < names->count; ++i)
            if (names->elements[i] != nullptr)
                general.push_back(names->elements[i]);
    }
    // relativeTo: the CRL issuer's name, or null when there is none to
    // join a relative name to.
    void add(const ASN1_DistributionPointName &point, const ASN1_Name *relativeTo)
    {
        if ((point.identifier & 0x1F) == 0)
            add(static_cast<const ASN1_GeneralNames *>(point.alternative));
        else if ((point.identifier & 0x1F) == 1 && point.alternative != nullptr && relativeTo != nullptr)
            joined.push_back(std::make_unique<JoinedName>(
                *relativeTo, *static_cast<const ASN1_RelativeDistinguishedName *>(point.alternative)));
    }
    std::vector<const ASN1_Name *> directories() const
    {
        std::vector<const ASN1_Name *> out;
        for (const ASN1_GeneralName *g : general)
            if ((g->identifier & 0x1F) == Directory && g->alternative != nullptr)
                out.push_back(static_cast<const ASN1_Name *>(g->alternative));
        for (const auto &j : joined)
            out.push_back(&j->name);
        return out;
    }
};

// Whether two general names of a form other than a directory name are the
// same: their contents octet for octet (a URI, a DNS name, an address).
bool sameGeneralName(const ASN1_GeneralName &a, const ASN1_GeneralName &b)
{
    const std::uint8_t form = a.identifier & 0x1F;
    if (form != (b.identifier & 0x1F) || a.alternative == nullptr || b.alternative == nullptr)
        return false;
    if (form != RFC822 && form != DNS && form != URI && form != IP && form != 8)
        return false;
    const auto *x = static_cast<const ASN1_OctetString *>(a.alternative);
    const auto *y = static_cast<const ASN1_OctetString *>(b.alternative);
    return sameBytes(x->data, x->length, y->data, y->length);
}

bool namesMatch(const PointNames &a, const PointNames &b, QELPKIContext *context)
{
    for (const ASN1_GeneralName *x : a.general)
        for (const ASN1_GeneralName *y : b.general)
            if (sameGeneralName(*x, *y))
                return true;
    const std::vector<const ASN1_Name *> x = a.directories(), y = b.directories();
    for (const ASN1_Name *m : x)
        for (const ASN1_Name *n : y)
            if (qelPKINameCompare(m, n, context) == 1)
                return true;
    return false;
}

// Whether a cRLIssuer field names the CRL's issuer.
bool namesCRLIssuer(const ASN1_GeneralNames &issuers, const ASN1_Name &crlIssuer, QELPKIContext *context)
{
    for (std::int64_t i = 0; i < issuers.count; ++i) {
        const ASN1_GeneralName *g = issuers.elements[i];
        if (g != nullptr && (g->identifier & 0x1F) == Directory && g->alternative != nullptr &&
            qelPKINameCompare(static_cast<const ASN1_Name *>(g->alternative), &crlIssuer, context) == 1)
            return true;
    }
    return false;
}

using PointsHeld = Held<ASN1_CRLDistributionPoints, asn1Free_CRLDistributionPoints>;

// The reasons for which a CRL decides a certificate's status: those of
// every distribution point of the certificate that the CRL's issuer and
// issuingDistributionPoint match, limited to the CRL's onlySomeReasons; 0
// when none matches, -1 when the certificate's points do not decode.
// named: a matching point names the CRL issuer in its cRLIssuer field;
// mentioned: any point does.
std::int64_t crlCoverage(const ASN1_CertificateList &crl, const ASN1_IssuingDistributionPoint *idp,
                         const QELPKICertificate &cert, bool &named, bool &mentioned, QELPKIContext *context)
{
    named = mentioned = false;
    const ASN1_TBSCertList &tbs = crl.tbsCertList;
    const bool direct = qelPKINameCompare(&tbs.issuer, &tbsOf(cert).issuer, context) == 1;
    const bool indirect = idp != nullptr && isSet(idp->indirectCRL);
    const std::uint32_t crlReasons =
        idp != nullptr && idp->onlySomeReasons != nullptr ? namedBits(*idp->onlySomeReasons) & kAllReasons : kAllReasons;
    PointNames crlNames;
    if (idp != nullptr && idp->distributionPoint != nullptr)
        crlNames.add(*idp->distributionPoint, &tbs.issuer);
    const bool limited = idp != nullptr && idp->distributionPoint != nullptr;
    PointsHeld points(context->codec);
    const int read =
        readExtension(points, tbsOf(cert).extensions, kCRLDistributionPoints, asn1Unpack_CRLDistributionPoints, context);
    if (read < 0)
        return -1;
    if (read == 0) {
        // As one point named by the certificate's issuer, without reasons
        // or cRLIssuer (RFC 5280 section 6.3.3): the CA's own complete
        // CRLs, and those of its partitions that carry its name.
        if (!direct)
            return 0;
        if (!limited)
            return crlReasons;
        for (const ASN1_Name *name : crlNames.directories())
            if (qelPKINameCompare(name, &tbsOf(cert).issuer, context) == 1)
                return crlReasons;
        return 0;
    }
    std::uint32_t reasons = 0;
    for (std::int64_t i = 0; i < points->count; ++i) {
        const ASN1_DistributionPoint *point = points->elements[i];
        if (point == nullptr)
            continue;
        const ASN1_GeneralNames *issuers = point->cRLIssuer;
        const bool namesIt = issuers != nullptr && namesCRLIssuer(*issuers, tbs.issuer, context);
        mentioned = mentioned || namesIt;
        if (issuers != nullptr ? !namesIt || (!direct && !indirect) : !direct)
            continue;
        if (limited) {
            PointNames certNames;
            if (point->distributionPoint != nullptr) {
                // Relative to the CRL issuer the point names, else to the
                // certificate's issuer.
                const ASN1_Name *relativeTo = &tbsOf(cert).issuer;
                if (issuers != nullptr) {
                    PointNames named;
                    named.add(issuers);
                    const std::vector<const ASN1_Name *> d = named.directories();
                    relativeTo = d.empty() ? nullptr : d.front();
                }
                certNames.add(*point->distributionPoint, relativeTo);
            } else {
                certNames.add(issuers);
            }
            if (!namesMatch(crlNames, certNames, context))
                continue;
        }
        reasons |= (point->reasons != nullptr ? namedBits(*point->reasons) & kAllReasons : kAllReasons) & crlReasons;
        named = named || issuers != nullptr;
    }
    return reasons;
}

} // namespace

namespace qel::pki {

CRLEntries::CRLEntries(const ASN1_CertificateList &crl, bool sorted, QELPKIContext *context)
    : list_(crl.tbsCertList.revokedCertificates), sorted_(sorted)
{
    std::int64_t issuerAt = -1;
    if (list_ != nullptr && list_->count > 0)
        entries_.reserve(static_cast<std::size_t>(list_->count));
    for (std::int64_t i = 0; list_ != nullptr && i < list_->count; ++i) {
        const ASN1_RevokedCertificate &entry = *list_->elements[i];
        const ASN1_Extensions *exts = entry.crlEntryExtensions;
        for (std::int64_t j = 0; exts != nullptr && j < exts->count; ++j) {
            const ASN1_Extension &e = *exts->elements[j];
            if (isOID(e.extnID, kCertificateIssuer)) {
                // From here on the entries are the named CA's (RFC 5280
                // section 5.3.3).
                GeneralNamesHeld names(context->codec);
                if (unpackValue(names, &e, asn1Unpack_GeneralNames, context) != 0)
                    undecodable_ = true;
                issuerEntries_ = true;
                issuerAt = i;
            } else if (critical(e)) {
                unknownCritical_ = true;
            }
        }
        const ASN1_OctetString &serial = entry.userCertificate;
        entries_.push_back({serial.data, serial.length, i, issuerAt});
    }
    // CAs commonly write their entries in this order already.
    const auto before = [](const Entry &a, const Entry &b) {
        const int c = compareBytes(a.serial, a.length, b.serial, b.length);
        return c != 0 ? c < 0 : a.index < b.index;
    };
    if (sorted_ && !std::is_sorted(entries_.begin(), entries_.end(), before))
        std::sort(entries_.begin(), entries_.end(), before);
}

int CRLEntries::lists(const ASN1_OctetString &serial, const ASN1_Name &issuer, bool direct,
                      QELPKIContext *context) const
{
    const auto same = [&](const Entry &e) {
        return compareBytes(e.serial, e.length, serial.data, serial.length) == 0;
    };
    auto from = entries_.begin(), to = entries_.end();
    if (sorted_) {
        const Entry key{serial.data, serial.length, 0, 0};
        const auto less = [](const Entry &a, const Entry &b) {
            return compareBytes(a.serial, a.length, b.serial, b.length) < 0;
        };
        std::tie(from, to) = std::equal_range(entries_.begin(), entries_.end(), key, less);
    }
    for (auto e = from; e != to; ++e) {
        if (!same(*e))
            continue;
        if (e->issuerAt < 0) {
            if (direct)
                return 1;
            continue;
        }
        const ASN1_Extension *named =
            findExtension(list_->elements[e->issuerAt]->crlEntryExtensions, kCertificateIssuer);
        const int names = named != nullptr ? namesIssuer(*named, issuer, context) : 0;
        if (names != 0)
            return names;
    }
    return 0;
}

} // namespace qel::pki

namespace {

// What a CRL's times and own extensions say before any certificate is
// looked at.
struct CRLHeader {
    explicit CRLHeader(QELPKIContext *context) : idp_(context->codec) {}

    // Whether the CRL is current at now, is no delta and its
    // issuingDistributionPoint (at most one) decodes.
    bool read(const ASN1_CertificateList &crl, std::int64_t now, QELPKIContext *context)
    {
        const ASN1_TBSCertList &tbs = crl.tbsCertList;
        std::int64_t thisUpdate = 0, nextUpdate = 0;
        if (qelPKITimeSeconds(&tbs.thisUpdate, &thisUpdate) != 0 || thisUpdate > now)
            return false;
        if (tbs.nextUpdate != nullptr && (qelPKITimeSeconds(tbs.nextUpdate, &nextUpdate) != 0 || nextUpdate < now))
            return false;
        const ASN1_Extensions *exts = tbs.crlExtensions;
        for (std::int64_t i = 0; exts != nullptr && i < exts->count; ++i) {
            const ASN1_Extension &e = *exts->elements[i];
            if (isOID(e.extnID, kDeltaCRLIndicator))
                return false;
            if (isOID(e.extnID, kIssuingDistributionPoint)) {
                if (hasIDP_ || unpackValue(idp_, &e, asn1Unpack_IssuingDistributionPoint, context) != 0)
                    return false;
                hasIDP_ = true;
            } else if (critical(e) && !isOID(e.extnID, kAuthorityKeyIdentifier) && !isOID(e.extnID, kCRLNumber)) {
                unknownCritical = true;
            }
        }
        return true;
    }

    const ASN1_IssuingDistributionPoint *idp() const { return hasIDP_ ? idp_.get() : nullptr; }

    bool unknownCritical = false;

private:
    Held<ASN1_IssuingDistributionPoint, asn1Free_IssuingDistributionPoint> idp_;
    bool hasIDP_ = false;
};

// What one CRL says of a certificate, and for which reasons when it calls
// it good.
struct CRLVerdict {
    Revocation says = Revocation::Unknown;
    std::uint32_t reasons = 0;
};

// What one CRL, signed by a key that may speak for the certificate's CA,
// says of it. A current CRL decides for the reasons its scope covers for
// the certificate (its issuer, distribution point and onlySomeReasons
// against the certificate's distribution points). A CRL that RFC 5280 does
// not allow to be used (certificateIssuer entries without indirectCRL, an
// unknown critical CRL or entry extension) or whose scope leaves the
// certificate out says nothing of it, whatever it lists. An expired or not
// yet issued CRL, or a delta CRL, which is never applied to its base,
// cannot tell. An indirect CRL the certificate does not name as its CRL
// issuer cannot call it good, but still revokes what it lists under the
// certificate's issuer.
CRLVerdict crlSays(const ASN1_CertificateList &crl, const QELPKICertificate &cert, std::int64_t now,
                   const CRLEntries *entries, QELPKIContext *context)
{
    if (leavesOut(crl, cert, context))
        return {Revocation::OutOfScope, 0};
    const ASN1_TBSCertList &tbs = crl.tbsCertList;
    CRLHeader header(context);
    if (!header.read(crl, now, context))
        return {};
    const ASN1_IssuingDistributionPoint *idp = header.idp();
    const bool hasIDP = idp != nullptr;
    bool unusable = header.unknownCritical;
    const bool indirect = hasIDP && isSet(idp->indirectCRL);
    const bool direct = qelPKINameCompare(&tbs.issuer, &tbsOf(cert).issuer, context) == 1;
    // The entries are read once per CRL where a caller keeps them; else
    // here, in one pass.
    std::optional<CRLEntries> read;
    if (entries == nullptr)
        entries = &read.emplace(crl, false, context);
    if (entries->undecodable())
        return {};
    // certificateIssuer entries belong in an indirect CRL only (RFC 5280
    // section 5.3.3).
    unusable = unusable || entries->unknownCritical() || (entries->issuerEntries() && !indirect);
    const int listing = entries->lists(tbsOf(cert).serialNumber, tbsOf(cert).issuer, direct, context);
    if (listing < 0)
        return {};
    const bool listed = listing == 1;
    if (unusable)
        return {Revocation::OutOfScope, 0};
    bool named = false, mentioned = false;
    const std::int64_t reasons = crlCoverage(crl, idp, cert, named, mentioned, context);
    if (reasons < 0)
        return {};
    const bool limited = hasIDP && (idp->distributionPoint != nullptr || idp->onlySomeReasons != nullptr);
    if (listed && (reasons != 0 || (indirect && !limited)))
        return {Revocation::Revoked, static_cast<std::uint32_t>(reasons)};
    if (reasons == 0) {
        // An indirect CRL of another issuer that names the certificate's
        // issuer for other certificates only, and that the certificate
        // names nowhere, says nothing of it. One that lists it under its
        // issuer claims it, even where its scope leaves it out: then its
        // status is unknown unless a CRL that covers it decides.
        std::vector<std::uint8_t> crlKey, issuerKey;
        const bool byKey = authorityKeyId(tbs.crlExtensions, context, crlKey) &&
                           authorityKeyId(tbsOf(cert).extensions, context, issuerKey) && crlKey == issuerKey;
        return {indirect && !direct && !mentioned && !byKey && !listed ? Revocation::None : Revocation::OutOfScope,
                0};
    }
    // An indirect CRL can call good only the certificates whose distribution
    // point names its issuer as theirs.
    if (indirect && !named)
        return {};
    return {Revocation::Good, static_cast<std::uint32_t>(reasons)};
}

// Two CRLs of one signer that cover the same part of its certificates:
// the same issuingDistributionPoint (or none), both delta or both not.
bool sameScope(const ASN1_CertificateList &a, const ASN1_CertificateList &b)
{
    const ASN1_Extension *x = findExtension(a.tbsCertList.crlExtensions, kIssuingDistributionPoint);
    const ASN1_Extension *y = findExtension(b.tbsCertList.crlExtensions, kIssuingDistributionPoint);
    const bool sameIDP = (x == nullptr && y == nullptr) ||
                         (x != nullptr && y != nullptr &&
                          sameBytes(x->extnValue.data, x->extnValue.length, y->extnValue.data, y->extnValue.length));
    return sameIDP && (findExtension(a.tbsCertList.crlExtensions, kDeltaCRLIndicator) == nullptr) ==
                          (findExtension(b.tbsCertList.crlExtensions, kDeltaCRLIndicator) == nullptr);
}

// An order of CRLs by signer key and scope (as sameKey and sameScope tell
// them apart): 0 for CRLs of one group.
int groupOrder(const CRLWitness &a, const CRLWitness &b)
{
    const ASN1_BitString &x = tbsOf(*a.signer).subjectPublicKeyInfo.subjectPublicKey;
    const ASN1_BitString &y = tbsOf(*b.signer).subjectPublicKeyInfo.subjectPublicKey;
    if (const int c = compareBytes(x.data, x.length, y.data, y.length); c != 0)
        return c;
    const ASN1_Extensions *xs = a.crl->tbsCertList.crlExtensions, *ys = b.crl->tbsCertList.crlExtensions;
    const ASN1_Extension *xIDP = findExtension(xs, kIssuingDistributionPoint),
                         *yIDP = findExtension(ys, kIssuingDistributionPoint);
    if ((xIDP == nullptr) != (yIDP == nullptr))
        return xIDP == nullptr ? -1 : 1;
    if (xIDP != nullptr)
        if (const int c = compareBytes(xIDP->extnValue.data, xIDP->extnValue.length, yIDP->extnValue.data,
                                       yIDP->extnValue.length);
            c != 0)
            return c;
    const bool xDelta = findExtension(xs, kDeltaCRLIndicator) != nullptr,
               yDelta = findExtension(ys, kDeltaCRLIndicator) != nullptr;
    return xDelta == yDelta ? 0 : xDelta ? 1 : -1;
}

bool fresh(const ASN1_CertificateList &crl, std::int64_t now)
{
    std::int64_t next = 0;
    return crl.tbsCertList.nextUpdate != nullptr && qelPKITimeSeconds(crl.tbsCertList.nextUpdate, &next) == 0 &&
           next > now;
}

} // namespace

namespace qel::pki {

int crlClaim(const ASN1_CertificateList &crl, const QELPKICertificate &cert, const QELPKICertificate *issuer,
             QELPKIContext *context, std::span<const QELPKICertificate *const> named)
{
    // A CRL whose scope leaves the certificate out still claims it: only
    // its verified contents can say that it does not hold it.
    const ASN1_TBSCertList &tbs = crl.tbsCertList;
    if (qelPKINameCompare(&tbs.issuer, &tbsOf(cert).issuer, context) == 1)
        return kClaimByName;
    // The issuer's key identifier; without a path, the one the certificate names.
    std::vector<std::uint8_t> crlKey, issuerKey;
    const bool issuerKnown = issuer != nullptr ? subjectKeyId(*issuer, context, issuerKey)
                                               : authorityKeyId(tbsOf(cert).extensions, context, issuerKey);
    if (issuerKnown && authorityKeyId(tbs.crlExtensions, context, crlKey) && crlKey == issuerKey) {
        // A certificate of the CRL's issuer name whose key may be the one
        // named (it carries that identifier, or none) lets the claim stand,
        // as does a name no certificate at hand holds.
        const bool ofItsName = named.empty() || std::any_of(named.begin(), named.end(), [&](const QELPKICertificate *c) {
                                   std::vector<std::uint8_t> own;
                                   return !subjectKeyId(*c, context, own) || own == crlKey;
                               });
        if (ofItsName)
            return kClaimOther;
    }
    // A CRL issuer that one of the certificate's distribution points names.
    PointsHeld points(context->codec);
    if (readExtension(points, tbsOf(cert).extensions, kCRLDistributionPoints, asn1Unpack_CRLDistributionPoints,
                      context) == 1)
        for (std::int64_t i = 0; i < points->count; ++i)
            if (points->elements[i] != nullptr && points->elements[i]->cRLIssuer != nullptr &&
                namesCRLIssuer(*points->elements[i]->cRLIssuer, tbs.issuer, context))
                return kClaimOther;
    // An entry of the certificate's serial number under a certificateIssuer
    // that names the issuer (given there or inherited from the entry
    // before), with or without the indirectCRL flag that allows it.
    const ASN1_RevokedCertificates *list = tbs.revokedCertificates;
    bool issuersEntries = false;
    for (std::int64_t i = 0; list != nullptr && i < list->count; ++i) {
        const ASN1_Extension *e = findExtension(list->elements[i]->crlEntryExtensions, kCertificateIssuer);
        // One that does not decode might name the issuer.
        if (e != nullptr)
            issuersEntries = namesIssuer(*e, tbsOf(cert).issuer, context) != 0;
        if (issuersEntries && qelPKISerialNumberEqual(&list->elements[i]->userCertificate, &tbsOf(cert).serialNumber))
            return kClaimOther;
    }
    return kNoClaim;
}

bool sameIssuerAndScope(const ASN1_CertificateList &a, const ASN1_CertificateList &b, QELPKIContext *context)
{
    return sameScope(a, b) && qelPKINameCompare(&a.tbsCertList.issuer, &b.tbsCertList.issuer, context) == 1;
}

bool sameCRLGroup(const ASN1_CertificateList &a, const QELPKICertificate &aSigner, const ASN1_CertificateList &b,
                  const QELPKICertificate &bSigner, QELPKIContext *context)
{
    return sameKey(aSigner, bSigner) && sameIssuerAndScope(a, b, context);
}

std::string crlScopeKey(const ASN1_CertificateList &crl)
{
    const ASN1_Extensions *exts = crl.tbsCertList.crlExtensions;
    std::string key(1, findExtension(exts, kDeltaCRLIndicator) != nullptr ? 'd' : 'c');
    if (const ASN1_Extension *idp = findExtension(exts, kIssuingDistributionPoint); idp != nullptr)
        key.append(reinterpret_cast<const char *>(idp->extnValue.data), static_cast<std::size_t>(idp->extnValue.length));
    return key;
}

bool crlRevokes(const ASN1_CertificateList &crl, const QELPKICertificate &cert, QELPKIContext *context)
{
    std::int64_t thisUpdate = 0;
    if (qelPKITimeSeconds(&crl.tbsCertList.thisUpdate, &thisUpdate) != 0)
        return false;
    // Judged at its own thisUpdate, when it was current.
    return crlSays(crl, cert, thisUpdate, nullptr, context).says == Revocation::Revoked;
}

bool crlMayDecide(const ASN1_CertificateList &crl, std::int64_t now, QELPKIContext *context)
{
    // The usability crlSays asks of a CRL, without a certificate.
    CRLHeader header(context);
    if (!header.read(crl, now, context) || header.unknownCritical)
        return false;
    const bool indirect = header.idp() != nullptr && isSet(header.idp()->indirectCRL);
    const CRLEntries entries(crl, false, context);
    return !entries.undecodable() && !entries.unknownCritical() && !(entries.issuerEntries() && !indirect);
}

namespace {

bool isRemoveFromCRL(const ASN1_RevokedCertificate &entry)
{
    static constexpr std::uint8_t kReasonCode[] = {0x55, 0x1D, 0x15};
    static constexpr std::uint8_t kRemoveFromCRL[] = {0x0A, 0x01, 0x08};
    const ASN1_Extension *e = findExtension(entry.crlEntryExtensions, kReasonCode);
    return e != nullptr && findExtension(entry.crlEntryExtensions, kCertificateIssuer) == nullptr &&
           sameBytes(e->extnValue.data, e->extnValue.length, kRemoveFromCRL, sizeof kRemoveFromCRL);
}

} // namespace

namespace {

// A delta CRL read as a complete one: without its indicator, and without
// the entries that take a certificate off its base (which revoke nothing).
// The records are borrowed from it, never freed here; f is asked of the
// CRL so read.
template <class F>
bool readAsComplete(const ASN1_CertificateList &crl, F &&f)
{
    std::vector<ASN1_Extension *> extensions;
    const ASN1_Extensions *exts = crl.tbsCertList.crlExtensions;
    for (std::int64_t i = 0; exts != nullptr && i < exts->count; ++i)
        if (!isOID(exts->elements[i]->extnID, kDeltaCRLIndicator))
            extensions.push_back(exts->elements[i]);
    std::vector<ASN1_RevokedCertificate *> entries;
    const ASN1_RevokedCertificates *list = crl.tbsCertList.revokedCertificates;
    for (std::int64_t i = 0; list != nullptr && i < list->count; ++i)
        if (!isRemoveFromCRL(*list->elements[i]))
            entries.push_back(list->elements[i]);
    ASN1_Extensions keptExtensions{static_cast<std::int64_t>(extensions.size()), extensions.data()};
    ASN1_RevokedCertificates keptEntries{static_cast<std::int64_t>(entries.size()), entries.data()};
    ASN1_CertificateList read = crl;
    read.tbsCertList.crlExtensions = extensions.empty() ? nullptr : &keptExtensions;
    read.tbsCertList.revokedCertificates = entries.empty() ? nullptr : &keptEntries;
    return f(static_cast<const ASN1_CertificateList &>(read));
}

bool isDelta(const ASN1_CertificateList &crl)
{
    return findExtension(crl.tbsCertList.crlExtensions, kDeltaCRLIndicator) != nullptr;
}

} // namespace

bool crlMarks(const ASN1_CertificateList &crl, const QELPKICertificate &cert, QELPKIContext *context)
{
    if (crlRevokes(crl, cert, context))
        return true;
    if (!isDelta(crl))
        return false;
    return readAsComplete(crl, [&](const ASN1_CertificateList &read) { return crlRevokes(read, cert, context); });
}

bool crlMayReplace(const ASN1_CertificateList &crl, std::int64_t now, QELPKIContext *context)
{
    if (!isDelta(crl))
        return crlMayDecide(crl, now, context);
    return readAsComplete(crl, [&](const ASN1_CertificateList &read) { return crlMayDecide(read, now, context); });
}

int32_t revocationStatus(std::span<const CRLWitness> witnesses, const QELPKICertificate &cert, std::int64_t now,
                         bool freshRequired, QELPKIContext *context)
{
    // The newest CRL of each signer and scope decides; equally new ones all
    // do. The CRLs are sorted by signer key, scope and time, so that a CA's
    // thousands of partitions cost N log N comparisons, not N squared.
    struct Dated {
        const CRLWitness *witness;
        std::int64_t at;
    };
    std::vector<Dated> dated;
    std::vector<const CRLWitness *> deciding, refused;
    for (const CRLWitness &w : witnesses) {
        if (w.crl == nullptr)
            continue;
        std::int64_t at = 0;
        if (w.signer == nullptr || qelPKITimeSeconds(&w.crl->tbsCertList.thisUpdate, &at) != 0)
            refused.push_back(&w);
        else
            dated.push_back({&w, at});
    }
    std::sort(dated.begin(), dated.end(), [](const Dated &a, const Dated &b) {
        const int group = groupOrder(*a.witness, *b.witness);
        return group != 0 ? group < 0 : a.at > b.at;
    });
    for (std::size_t i = 0; i < dated.size(); ++i) {
        // The first of a group is its newest; those as new follow it.
        const bool newest = i == 0 || groupOrder(*dated[i - 1].witness, *dated[i].witness) != 0;
        if (newest || (!deciding.empty() && deciding.back() == dated[i - 1].witness && dated[i - 1].at == dated[i].at))
            deciding.push_back(dated[i].witness);
    }
    Revocation verdict = Revocation::None;
    std::uint32_t reasons = 0;
    std::int64_t newestCovering = 0;
    bool covering = false, stale = false;
    // Whether each signer may sign CRLs, read once per signer.
    std::map<const QELPKICertificate *, bool> signsCRLs;
    for (const CRLWitness *d : deciding) {
        CRLVerdict says;
        auto [may, first] = signsCRLs.try_emplace(d->signer, false);
        if (first)
            may->second = maySignCRLs(*d->signer, context);
        if (may->second)
            says = crlSays(*d->crl, cert, now, d->entries, context);
        if (says.says == Revocation::Good || says.says == Revocation::Revoked) {
            std::int64_t at = 0;
            static_cast<void>(qelPKITimeSeconds(&d->crl->tbsCertList.thisUpdate, &at)); // read above
            newestCovering = covering ? std::max(newestCovering, at) : at;
            covering = true;
            stale = stale || !fresh(*d->crl, now);
        }
        if (says.says == Revocation::Good)
            reasons |= says.reasons;
        verdict = std::max(verdict, says.says);
    }
    // A refused CRL's claim stands unless a usable CRL that covers the
    // certificate is at least as new; one that cannot say when it was made
    // (its signature fails or has no signer) gives way to any such CRL.
    for (const CRLWitness *r : refused) {
        std::int64_t at = 0;
        const bool dated = !r->timeless && qelPKITimeSeconds(&r->crl->tbsCertList.thisUpdate, &at) == 0;
        if (!covering || (dated && at > newestCovering))
            verdict = std::max(verdict, Revocation::Unknown);
    }
    if (verdict == Revocation::Revoked)
        return QELPKIError_Revoked;
    if (verdict == Revocation::None)
        return QELPKIError_NoIssuerCRL;
    // Good only when the CRLs used together cover every reason.
    if (verdict != Revocation::Good || reasons != kAllReasons)
        return QELPKIError_RevocationUnknown;
    return freshRequired && stale ? QELPKIError_CRLExpired : 0;
}

} // namespace qel::pki
