// Path building and validation. The search is depth first from the end
// certificate: each certificate that may have issued the current one (by
// name, and by key identifier where both sides carry one) is tried in turn,
// trusted ones first, then those a trusted certificate issued, then those
// the key identifier names, never one already on the path; the first path
// that reaches a trusted certificate and validates ends the search.
// Validation walks the path from the anchor down, as RFC 5280 section 6.1
// does, and takes revocation from every CRL that claims to cover a
// certificate (section 6.3).
#include "qelPKIPathInternal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qelDERElementInternal.h"
#include "qelErrors.h"
#include "qelPKIAccessInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelX509NameEqualInternal.h"

using namespace qel::pki;

namespace {

constexpr std::uint8_t kSubjectKeyIdentifier[] = {0x55, 0x1D, 0x0E};
constexpr std::uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr std::uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};
constexpr std::uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr std::uint8_t kCRLNumber[] = {0x55, 0x1D, 0x14};
constexpr std::uint8_t kDeltaCRLIndicator[] = {0x55, 0x1D, 0x1B};
constexpr std::uint8_t kIssuingDistributionPoint[] = {0x55, 0x1D, 0x1C};
constexpr std::uint8_t kCertificateIssuer[] = {0x55, 0x1D, 0x1D};
constexpr std::uint8_t kNameConstraints[] = {0x55, 0x1D, 0x1E};
constexpr std::uint8_t kCertificatePolicies[] = {0x55, 0x1D, 0x20};
constexpr std::uint8_t kPolicyMappings[] = {0x55, 0x1D, 0x21};
constexpr std::uint8_t kAuthorityKeyIdentifier[] = {0x55, 0x1D, 0x23};
constexpr std::uint8_t kPolicyConstraints[] = {0x55, 0x1D, 0x24};
constexpr std::uint8_t kExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr std::uint8_t kInhibitAnyPolicy[] = {0x55, 0x1D, 0x36};
constexpr std::uint8_t kAnyPolicy[] = {0x55, 0x1D, 0x20, 0x00};
constexpr std::uint8_t kAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};
// emailAddress (PKCS #9), which RFC 5280 checks against rfc822Name constraints.
constexpr std::uint8_t kEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

constexpr std::uint32_t kKeyCertSign = 1u << 5;
constexpr std::uint32_t kCRLSign = 1u << 6;

template <std::size_t N>
bool isOID(const ASN1_ObjectIdentifier &oid, const std::uint8_t (&want)[N])
{
    return sameBytes(oid.data, oid.length, want, N);
}

const ASN1_TBSCertificate &tbsOf(const QELPKICertificate &c) { return c.certificate->tbsCertificate; }

bool critical(const ASN1_Extension &e) { return e.critical != nullptr && e.critical->value != 0; }

// An order of octet strings: shorter first, then by their octets.
int compareBytes(const std::uint8_t *a, std::uint64_t aLength, const std::uint8_t *b, std::uint64_t bLength)
{
    if (aLength != bLength)
        return aLength < bLength ? -1 : 1;
    return aLength == 0 || a == b ? 0 : std::memcmp(a, b, static_cast<std::size_t>(aLength));
}

template <std::size_t N>
const ASN1_Extension *findExtension(const ASN1_Extensions *list, const std::uint8_t (&oid)[N])
{
    for (std::int64_t i = 0; list != nullptr && i < list->count; ++i)
        if (list->elements[i] != nullptr && isOID(list->elements[i]->extnID, oid))
            return list->elements[i];
    return nullptr;
}

// Decodes an extension's value as one whole record: 1 with it, 0 when the
// extension is absent, -1 when its value does not decode.
template <typename R, void (*Free)(ASN1Context *, R *), std::size_t N>
int readExtension(Held<R, Free> &out, const ASN1_Extensions *list, const std::uint8_t (&oid)[N],
                  std::uint64_t (*unpack)(ASN1Context *, R **, const std::uint8_t *, std::uint64_t, std::int32_t *),
                  QELPKIContext *context)
{
    const ASN1_Extension *e = findExtension(list, oid);
    if (e == nullptr)
        return 0;
    return unpackValue(out, e, unpack, context) == 0 ? 1 : -1;
}

// A small non-negative INTEGER; -1 for one that is negative or too large to
// matter (every count here is bounded by the path length).
int smallInteger(const ASN1_Integer *value)
{
    if (value == nullptr || value->length == 0 || (value->data[0] & 0x80) != 0)
        return -1;
    std::uint64_t v = 0;
    for (std::uint64_t i = 0; i < value->length; ++i) {
        v = (v << 8) | value->data[i];
        if (v > 1000)
            return 1000;
    }
    return static_cast<int>(v);
}

bool selfIssued(const QELPKICertificate &c, QELPKIContext *context)
{
    return qelPKINameCompare(&tbsOf(c).subject, &tbsOf(c).issuer, context) == 1;
}

bool nameEmpty(const ASN1_Name &name)
{
    const auto *seq = static_cast<const ASN1_RDNSequence *>(name.alternative);
    return seq == nullptr || seq->count == 0;
}

// ---- key identifiers ----

bool subjectKeyId(const QELPKICertificate &c, QELPKIContext *context, std::vector<std::uint8_t> &out)
{
    Held<ASN1_OctetString, asn1Free_OctetString> id(context->codec);
    if (readExtension(id, tbsOf(c).extensions, kSubjectKeyIdentifier, asn1Unpack_OctetString, context) != 1)
        return false;
    out.assign(id->data, id->data + id->length);
    return true;
}

bool authorityKeyId(const ASN1_Extensions *list, QELPKIContext *context, std::vector<std::uint8_t> &out)
{
    Held<ASN1_AuthorityKeyIdentifier, asn1Free_AuthorityKeyIdentifier> aki(context->codec);
    if (readExtension(aki, list, kAuthorityKeyIdentifier, asn1Unpack_AuthorityKeyIdentifier, context) != 1 ||
        aki->keyIdentifier == nullptr)
        return false;
    out.assign(aki->keyIdentifier->data, aki->keyIdentifier->data + aki->keyIdentifier->length);
    return true;
}

// ---- name constraints (RFC 5280 section 4.2.1.10) ----

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool endsWithNoCase(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && equalNoCase(text.substr(text.size() - tail.size()), tail);
}

std::string_view textOf(const ASN1_OctetString *s)
{
    return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char *>(s->data), s->length);
}

// A host within a DNS-style constraint: "example.com" holds the host and
// every name under it, ".example.com" only the names under it, "" all.
bool hostWithin(std::string_view host, std::string_view base)
{
    if (base.empty())
        return true;
    if (base.front() == '.')
        return host.size() > base.size() && endsWithNoCase(host, base);
    if (equalNoCase(host, base))
        return true;
    return host.size() > base.size() && host[host.size() - base.size() - 1] == '.' && endsWithNoCase(host, base);
}

// A mailbox against an rfc822Name constraint: a whole mailbox, a host (all
// mailboxes there) or a domain with a leading dot (hosts under it).
bool mailboxWithin(std::string_view mailbox, std::string_view base)
{
    const std::size_t at = mailbox.rfind('@');
    if (at == std::string_view::npos)
        return false;
    const std::string_view local = mailbox.substr(0, at), host = mailbox.substr(at + 1);
    if (const std::size_t baseAt = base.rfind('@'); baseAt != std::string_view::npos)
        return local == base.substr(0, baseAt) && equalNoCase(host, base.substr(baseAt + 1));
    if (!base.empty() && base.front() == '.')
        return hostWithin(host, base);
    return equalNoCase(host, base);
}

// The host of a URI with an authority ("scheme://[user@]host[:port]/..."):
// false when the URI has none.
bool uriHost(std::string_view uri, std::string_view &host)
{
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos)
        return false;
    std::string_view rest = uri.substr(scheme + 3);
    rest = rest.substr(0, std::min(rest.find('/'), std::min(rest.find('?'), rest.find('#'))));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return false; // IP literals are not matched against host constraints
    rest = rest.substr(0, rest.find(':'));
    host = rest;
    return !host.empty();
}

bool addressWithin(const ASN1_OctetString *address, const ASN1_OctetString *base)
{
    if (address == nullptr || base == nullptr || base->length != 2 * address->length ||
        (address->length != 4 && address->length != 16))
        return false;
    for (std::uint64_t i = 0; i < address->length; ++i) {
        const std::uint8_t mask = base->data[address->length + i];
        if ((address->data[i] & mask) != (base->data[i] & mask))
            return false;
    }
    return true;
}

// The general-name forms checked here, by tag number.
enum Form : std::uint8_t { RFC822 = 1, DNS = 2, Directory = 4, URI = 6, IP = 7 };

bool formChecked(std::uint8_t tag) { return tag == RFC822 || tag == DNS || tag == Directory || tag == URI || tag == IP; }

// One name of a certificate in the form a constraint compares.
struct SubjectName {
    std::uint8_t form;
    std::string_view text;                     // rfc822Name, dNSName, URI
    const ASN1_OctetString *address = nullptr; // iPAddress
    const ASN1_Name *directory = nullptr;
};

// Whether a name lies in a subtree of the same form.
bool within(const SubjectName &name, const ASN1_GeneralName &base, QELPKIContext *context)
{
    switch (name.form) {
    case RFC822: return mailboxWithin(name.text, textOf(static_cast<const ASN1_OctetString *>(base.alternative)));
    case DNS: return hostWithin(name.text, textOf(static_cast<const ASN1_OctetString *>(base.alternative)));
    case Directory:
        return qelPKINameWithin(name.directory, static_cast<const ASN1_Name *>(base.alternative), context) == 1;
    case URI: {
        std::string_view host;
        return uriHost(name.text, host) &&
               hostWithin(host, textOf(static_cast<const ASN1_OctetString *>(base.alternative)));
    }
    case IP: return addressWithin(name.address, static_cast<const ASN1_OctetString *>(base.alternative));
    default: return false;
    }
}

using NameConstraintsHeld = Held<ASN1_NameConstraints, asn1Free_NameConstraints>;
using GeneralNamesHeld = Held<ASN1_GeneralNames, asn1Free_GeneralNames>;

// The constraints of one CA: the certificate's names meet each list.
int32_t namesMeet(const std::vector<SubjectName> &names, const ASN1_NameConstraints &nc, QELPKIContext *context)
{
    for (const SubjectName &name : names) {
        bool permittedOfForm = false, permitted = false;
        const ASN1_GeneralSubtrees *p = nc.permittedSubtrees;
        for (std::int64_t i = 0; p != nullptr && i < p->count; ++i) {
            const ASN1_GeneralName &base = p->elements[i]->base;
            if ((base.identifier & 0x1F) != name.form)
                continue;
            permittedOfForm = true;
            permitted = permitted || within(name, base, context);
        }
        if (permittedOfForm && !permitted)
            return QELPKIError_NameConstraints;
        const ASN1_GeneralSubtrees *x = nc.excludedSubtrees;
        for (std::int64_t i = 0; x != nullptr && i < x->count; ++i) {
            const ASN1_GeneralName &base = x->elements[i]->base;
            if ((base.identifier & 0x1F) == name.form && within(name, base, context))
                return QELPKIError_NameConstraints;
        }
    }
    return 0;
}

// A CA's nameConstraints read for use below it: subtrees with a minimum
// other than 0 or a maximum, which RFC 5280 forbids, and a critical
// extension with a form not checked here refuse the path.
int32_t readNameConstraints(const QELPKICertificate &ca, NameConstraintsHeld &out, bool &present,
                            QELPKIContext *context)
{
    present = false;
    const ASN1_Extension *e = findExtension(tbsOf(ca).extensions, kNameConstraints);
    if (e == nullptr)
        return 0;
    if (unpackValue(out, e, asn1Unpack_NameConstraints, context) != 0)
        return QELPKIError_NameConstraints;
    for (const ASN1_GeneralSubtrees *list : {out->permittedSubtrees, out->excludedSubtrees})
        for (std::int64_t i = 0; list != nullptr && i < list->count; ++i) {
            const ASN1_GeneralSubtree *s = list->elements[i];
            if ((s->minimum != nullptr && smallInteger(s->minimum) != 0) || s->maximum != nullptr)
                return QELPKIError_NameConstraints;
            if (critical(*e) && !formChecked(s->base.identifier & 0x1F))
                return QELPKIError_UnsupportedGeneralName;
        }
    present = true;
    return 0;
}

// The content of an attribute value held as an encoded IA5String (the
// emailAddress attribute); false for any other encoding.
bool ia5Content(const ASN1_Any &value, std::string_view &out)
{
    if (value.length < 2 || value.data[0] != 0x16)
        return false;
    std::uint64_t at = 2, n = value.data[1];
    if (n == 0x81 && value.length >= 3) {
        n = value.data[2];
        at = 3;
    } else if (n == 0x82 && value.length >= 4) {
        n = (std::uint64_t{value.data[2]} << 8) | value.data[3];
        at = 4;
    } else if (n >= 0x80) {
        return false;
    }
    if (at + n != value.length)
        return false;
    out = std::string_view(reinterpret_cast<const char *>(value.data + at), n);
    return true;
}

// The names of a certificate that constraints bind: its subject (when not
// empty), the emailAddress attributes of the subject, and its
// subjectAltName entries of the checked forms. alt keeps the decoded
// entries alive.
int32_t certificateNames(const QELPKICertificate &c, GeneralNamesHeld &alt, std::vector<SubjectName> &out,
                         QELPKIContext *context)
{
    out.clear();
    const ASN1_Name &subject = tbsOf(c).subject;
    if (!nameEmpty(subject)) {
        out.push_back(SubjectName{Directory, {}, nullptr, &subject});
        const auto *seq = static_cast<const ASN1_RDNSequence *>(subject.alternative);
        for (std::int64_t r = 0; r < seq->count; ++r)
            for (std::int64_t a = 0; seq->elements[r] != nullptr && a < seq->elements[r]->count; ++a) {
                const ASN1_AttributeTypeAndValue *ava = seq->elements[r]->elements[a];
                if (ava != nullptr && isOID(ava->type, kEmailAddress)) {
                    std::string_view mailbox;
                    if (!ia5Content(ava->value, mailbox))
                        return QELPKIError_NameConstraints;
                    out.push_back(SubjectName{RFC822, mailbox, nullptr, nullptr});
                }
            }
    }
    const int read = readExtension(alt, tbsOf(c).extensions, kSubjectAltName, asn1Unpack_GeneralNames, context);
    if (read < 0)
        return QELPKIError_Extension;
    for (std::int64_t i = 0; read == 1 && i < alt->count; ++i) {
        const ASN1_GeneralName *g = alt->elements[i];
        const std::uint8_t tag = g->identifier & 0x1F;
        if (tag == Directory)
            out.push_back(SubjectName{Directory, {}, nullptr, static_cast<const ASN1_Name *>(g->alternative)});
        else if (tag == IP)
            out.push_back(SubjectName{IP, {}, static_cast<const ASN1_OctetString *>(g->alternative), nullptr});
        else if (formChecked(tag))
            out.push_back(SubjectName{tag, textOf(static_cast<const ASN1_OctetString *>(g->alternative)), nullptr,
                                      nullptr});
    }
    return 0;
}

// A leaf without a dNSName in its subjectAltName is named, for a TLS client
// that falls back to it, by the host names in its common names; DNS
// constraints bind those as OpenSSL and browsers apply them. hosts keeps
// the texts the added names point into.
constexpr std::uint8_t kCommonName[] = {0x55, 0x04, 0x03};

void commonNameHosts(const QELPKICertificate &leaf, std::vector<std::string> &hosts, std::vector<SubjectName> &names)
{
    if (std::any_of(names.begin(), names.end(), [](const SubjectName &n) { return n.form == DNS; }))
        return;
    const auto *seq = static_cast<const ASN1_RDNSequence *>(tbsOf(leaf).subject.alternative);
    for (std::int64_t r = 0; seq != nullptr && r < seq->count; ++r)
        for (std::int64_t a = 0; seq->elements[r] != nullptr && a < seq->elements[r]->count; ++a) {
            const ASN1_AttributeTypeAndValue *ava = seq->elements[r]->elements[a];
            std::string host;
            if (ava != nullptr && isOID(ava->type, kCommonName) &&
                qel::x509::hostNameOf({ava->value.data, static_cast<std::size_t>(ava->value.length)}, host))
                hosts.push_back(std::move(host));
        }
    for (const std::string &host : hosts)
        names.push_back(SubjectName{DNS, host, nullptr, nullptr});
}

// ---- certificate policies (RFC 5280 section 6.1.3 (d)-(f), 6.1.4 (a)-(b)) ----

using OID = std::vector<std::uint8_t>;

bool isAnyPolicy(const OID &oid) { return sameBytes(oid.data(), oid.size(), kAnyPolicy, sizeof kAnyPolicy); }

struct PolicyNode {
    OID valid;
    std::vector<OID> expected;
    int parent = -1;
};

// The valid_policy_tree, one vector of nodes per depth; null once empty.
class PolicyTree {
public:
    PolicyTree() { levels_.push_back({PolicyNode{anyOID(), {anyOID()}, -1}}); }
    bool null() const { return null_; }
    void clear() { null_ = true; levels_.clear(); }

    // One certificate's policies at depth i (>= 1).
    void addCertificate(int i, const std::vector<OID> &policies, bool withAny)
    {
        if (null_)
            return;
        std::vector<PolicyNode> next;
        const std::vector<PolicyNode> &above = levels_[i - 1];
        for (const OID &p : policies) {
            bool matched = false;
            for (std::size_t k = 0; k < above.size(); ++k)
                if (std::find(above[k].expected.begin(), above[k].expected.end(), p) != above[k].expected.end()) {
                    next.push_back(PolicyNode{p, {p}, static_cast<int>(k)});
                    matched = true;
                }
            for (std::size_t k = 0; !matched && k < above.size(); ++k)
                if (isAnyPolicy(above[k].valid))
                    next.push_back(PolicyNode{p, {p}, static_cast<int>(k)});
        }
        if (withAny)
            for (std::size_t k = 0; k < above.size(); ++k)
                for (const OID &e : above[k].expected) {
                    const bool child = std::any_of(next.begin(), next.end(), [&](const PolicyNode &n) {
                        return n.parent == static_cast<int>(k) && n.valid == e;
                    });
                    if (!child)
                        next.push_back(PolicyNode{e, {e}, static_cast<int>(k)});
                }
        levels_.push_back(std::move(next));
        prune();
    }

    // Policy mappings of certificate i, or their removal when mapping is inhibited.
    void map(int i, const std::vector<std::pair<OID, OID>> &mappings, bool inhibited)
    {
        if (null_)
            return;
        std::vector<OID> issuers;
        for (const auto &m : mappings)
            if (std::find(issuers.begin(), issuers.end(), m.first) == issuers.end())
                issuers.push_back(m.first);
        std::vector<PolicyNode> &level = levels_[i];
        for (const OID &idp : issuers) {
            std::vector<OID> subjects;
            for (const auto &m : mappings)
                if (m.first == idp)
                    subjects.push_back(m.second);
            if (inhibited) {
                std::erase_if(level, [&](const PolicyNode &n) { return n.valid == idp; });
                continue;
            }
            bool found = false;
            for (PolicyNode &n : level)
                if (n.valid == idp) {
                    n.expected = subjects;
                    found = true;
                }
            if (!found)
                for (std::size_t k = 0, count = level.size(); k < count; ++k)
                    if (isAnyPolicy(level[k].valid)) {
                        level.push_back(PolicyNode{idp, subjects, level[k].parent});
                        break;
                    }
        }
        prune();
    }

private:
    static OID anyOID() { return OID(std::begin(kAnyPolicy), std::end(kAnyPolicy)); }

    // Drops every node above the deepest level that has no child left.
    void prune()
    {
        for (std::size_t d = levels_.size() - 1; d > 0; --d) {
            std::vector<PolicyNode> &upper = levels_[d - 1];
            std::vector<bool> keep(upper.size(), false);
            for (const PolicyNode &n : levels_[d])
                keep[static_cast<std::size_t>(n.parent)] = true;
            std::vector<int> renumber(upper.size(), -1);
            std::vector<PolicyNode> kept;
            for (std::size_t k = 0; k < upper.size(); ++k)
                if (keep[k]) {
                    renumber[k] = static_cast<int>(kept.size());
                    kept.push_back(std::move(upper[k]));
                }
            upper = std::move(kept);
            for (PolicyNode &n : levels_[d])
                n.parent = renumber[static_cast<std::size_t>(n.parent)];
        }
        if (levels_.empty() || levels_.front().empty() || levels_.back().empty())
            clear();
    }

    std::vector<std::vector<PolicyNode>> levels_;
    bool null_ = false;
};

OID oidOf(const ASN1_ObjectIdentifier &o) { return OID(o.data, o.data + o.length); }

// ---- revocation (RFC 5280 section 6.3) ----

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

constexpr std::uint8_t kCRLDistributionPoints[] = {0x55, 0x1D, 0x1F};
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

// A signature check that neither held nor failed: the key or the algorithm
// could not be used.
bool unchecked(int32_t status)
{
    return status != 0 && status != QELPKIError_InvalidSignature && status != QELPKIError_NotFound &&
           status != QELError_BadCertificateSignature &&
           status != QELPKIError_OutOfMemory && status != QELError_OutOfMemory;
}

// ---- the search and the validation of one path ----

class PathSearch {
public:
    // nested: the search for the path of a CRL signer's certificate, where
    // a CRL of another key of a CA is not followed further.
    PathSearch(std::span<const PathCandidate> pool, const PathOptions &options, const PathHooks &hooks,
               QELPKIContext *context, bool nested = false)
        : pool_(pool), options_(options), hooks_(hooks), context_(context), nested_(nested),
          issuedByTrusted_(pool.size(), -1)
    {
        // The pool in an order of the certificates themselves, so that the
        // path found, and the failure told where none is, never follow the
        // order the caller gave them in.
        canon_.resize(pool.size());
        for (std::size_t i = 0; i < pool.size(); ++i)
            canon_[i] = i;
        std::stable_sort(canon_.begin(), canon_.end(), [&](std::size_t a, std::size_t b) {
            return certificateOrder(*pool[a].object, *pool[b].object) < 0;
        });
    }

    int32_t run(QELPKICertificate *target)
    {
        for (std::size_t i = 0; i < pool_.size(); ++i)
            if (pool_[i].trusted && sameCertificate(*pool_[i].object, *target))
                return validate({target}, true);
        path_.push_back(target);
        const int32_t status = extend();
        if (status == 0)
            return 0;
        if (signedFailure_ != 0)
            return signedFailure_;
        return firstFailure_ != 0 ? firstFailure_ : status;
    }

    bool untrustedRoot() const { return untrustedRoot_; }

private:
    static bool sameCertificate(const QELPKICertificate &a, const QELPKICertificate &b)
    {
        const ASN1_Signed &x = *a.signedForm, &y = *b.signedForm;
        return &a == &b || (sameBytes(x.toBeSigned.data, x.toBeSigned.length, y.toBeSigned.data, y.toBeSigned.length) &&
                            sameBytes(x.signatureValue.data, x.signatureValue.length, y.signatureValue.data,
                                      y.signatureValue.length));
    }

    // The same subject and key met twice on one path is a loop, whichever
    // certificates carry them.
    bool onPath(const QELPKICertificate &c) const
    {
        for (const QELPKICertificate *p : path_) {
            if (sameCertificate(*p, c))
                return true;
            const ASN1_SubjectPublicKeyInfo &k = tbsOf(*p).subjectPublicKeyInfo, &l = tbsOf(c).subjectPublicKeyInfo;
            if (qelPKINameCompare(&tbsOf(*p).subject, &tbsOf(c).subject, context_) == 1 &&
                sameBytes(k.subjectPublicKey.data, k.subjectPublicKey.length, l.subjectPublicKey.data,
                          l.subjectPublicKey.length))
                return true;
        }
        return false;
    }

    int32_t extend()
    {
        if (static_cast<int>(path_.size()) >= kMaxPathLength || ++steps_ > kMaxPathSteps)
            return QELPKIError_IssuerMissing;
        const QELPKICertificate &child = *path_.back();
        untrustedRoot_ = untrustedRoot_ || selfIssued(child, context_);
        // Each certificate once however often the pool holds it, a trusted
        // copy before the others; then trusted candidates first, those a
        // trusted certificate issued next, then those the child's key
        // identifier names, and those that match by name alone last, so
        // that the direct route through a mesh of cross-certificates is
        // tried before the step limit runs out.
        std::vector<std::size_t> order;
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i : canon_) {
                if (pool_[i].trusted != (pass == 0) || !mayHaveIssued(*pool_[i].object, child, context_))
                    continue;
                const bool repeated = std::any_of(order.begin(), order.end(), [&](std::size_t j) {
                    return sameCertificate(*pool_[j].object, *pool_[i].object);
                });
                if (!repeated)
                    order.push_back(i);
            }
        std::vector<std::uint8_t> childAuthority, candidateKey;
        const bool childNamesKey = authorityKeyId(tbsOf(child).extensions, context_, childAuthority);
        std::vector<std::pair<int, std::size_t>> ranked;
        for (std::size_t i : order) {
            int rank = 3;
            if (pool_[i].trusted)
                rank = 0;
            else if (issuedByTrusted(i))
                rank = 1;
            else if (childNamesKey && subjectKeyId(*pool_[i].object, context_, candidateKey))
                rank = 2;
            ranked.emplace_back(rank, i);
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (std::size_t k = 0; k < ranked.size(); ++k)
            order[k] = ranked[k].second;
        for (std::size_t i : order) {
            QELPKICertificate *candidate = pool_[i].object;
            if (pool_[i].trusted) {
                path_.push_back(candidate);
                const int32_t status = validate(path_, false);
                const int32_t noted = status == 0 || status == QELPKIError_OutOfMemory ? status : noteFailure(status);
                path_.pop_back();
                if (noted == 0 || noted == QELPKIError_OutOfMemory)
                    return noted;
                continue;
            }
            if (onPath(*candidate))
                continue;
            path_.push_back(candidate);
            const int32_t status = extend();
            path_.pop_back();
            if (status == 0 || status == QELPKIError_OutOfMemory)
                return status;
        }
        return QELPKIError_IssuerMissing;
    }

    // A complete path failed. Its failure is told only where no path does
    // better: the first failure of a path whose every signature holds (one
    // its own issuers' keys made, where a certificate counts), else the
    // first of any path. OutOfMemory when a signature could not be asked.
    int32_t noteFailure(int32_t status)
    {
        if (signedFailure_ != 0)
            return status;
        if (firstFailure_ == 0)
            firstFailure_ = status;
        for (std::size_t k = 0; k < path_.size(); ++k) {
            const bool anchor = k + 1 == path_.size();
            if (anchor && !options_.anchorSignature)
                break;
            const int32_t signature = signatureOf(*path_[k], anchor ? *path_[k] : *path_[k + 1]);
            if (signature == QELPKIError_OutOfMemory || signature == QELError_OutOfMemory)
                return QELPKIError_OutOfMemory;
            if (signature != 0)
                return status;
        }
        signedFailure_ = status;
        return status;
    }

    // Whether some trusted certificate of the pool may have issued pool entry i.
    bool issuedByTrusted(std::size_t i)
    {
        if (issuedByTrusted_[i] < 0) {
            issuedByTrusted_[i] = 0;
            for (const PathCandidate &t : pool_)
                if (t.trusted && !sameCertificate(*t.object, *pool_[i].object) &&
                    mayHaveIssued(*t.object, *pool_[i].object, context_)) {
                    issuedByTrusted_[i] = 1;
                    break;
                }
        }
        return issuedByTrusted_[i] == 1;
    }

    // Signature checks are the costly part of a search; each pair is checked once.
    int32_t signatureOf(const QELPKICertificate &child, const QELPKICertificate &issuer)
    {
        const auto key = std::make_pair(&child, &issuer);
        if (const auto it = signatures_.find(key); it != signatures_.end())
            return it->second;
        int32_t status = qelPKISignatureAlgorithmsEqual(&child);
        if (status == 0)
            status = hooks_.verifyCertificate(child, issuer);
        signatures_.emplace(key, status);
        return status;
    }

    int32_t crlSignature(std::size_t index, const QELPKICertificate &signer)
    {
        const auto key = std::make_pair(index, &signer);
        if (const auto it = crlSignatures_.find(key); it != crlSignatures_.end())
            return it->second;
        const int32_t status = hooks_.verifyCRL(index, signer);
        crlSignatures_.emplace(key, status);
        return status;
    }

    // Whether pool entry i has a path of its own to the anchor (RFC 5280
    // section 6.3.3 (f)): 0, or the status of the search that failed.
    int32_t validatedTo(std::size_t i, const QELPKICertificate &anchor)
    {
        QELPKICertificate *signer = pool_[i].object;
        if (sameCertificate(*signer, anchor))
            return 0;
        const auto key = std::make_pair(static_cast<const QELPKICertificate *>(signer), &anchor);
        if (const auto it = signerPaths_.find(key); it != signerPaths_.end())
            return it->second;
        const int32_t status = signerPath(signer, anchor, pool_, options_, hooks_, context_);
        signerPaths_.emplace(key, status);
        return status;
    }

public:
    // The search for a CRL signer's own path to anchor: anchor the only
    // trusted certificate of the pool, no purpose or policy asked, and a
    // CRL of another key of a CA not followed further.
    static int32_t signerPath(QELPKICertificate *signer, const QELPKICertificate &anchor,
                              std::span<const PathCandidate> pool, const PathOptions &options, const PathHooks &hooks,
                              QELPKIContext *context, bool nested = true)
    {
        if (sameCertificate(*signer, anchor))
            return 0;
        std::vector<PathCandidate> own;
        for (const PathCandidate &c : pool)
            own.push_back(PathCandidate{c.object, sameCertificate(*c.object, anchor)});
        PathOptions asked = options;
        asked.purpose = nullptr;
        asked.purposeLength = 0;
        asked.requireExplicitPolicy = false;
        PathSearch search(own, asked, hooks, context, nested);
        return search.run(signer);
    }

private:

    // The certificate whose key signed CRL index and that may speak for the
    // CA: the path's issuer when the CRL carries its name, or a certificate
    // of the CRL issuer's name with a path of its own to the same anchor
    // (a CA's other key, an indirect CRL's issuer). None leaves signer null.
    // dated: a key of the CRL's issuer could not check its signature (an
    // algorithm not verified), which does not make its time a lie.
    int32_t crlSigner(std::size_t index, bool byName, const QELPKICertificate &issuer,
                      const QELPKICertificate &anchor, const QELPKICertificate *&signer, bool &dated)
    {
        signer = nullptr;
        dated = false;
        const ASN1_CertificateList &crl = *options_.crls[index];
        // The path's issuer speaks for its CA only with the key the CRL
        // names, where both name their keys.
        // A key certified more than once may sign CRLs by one certificate
        // and not by another: the issuer's that does not is passed over for
        // another certificate of its key that does, where one has a path.
        if (byName && crlKeyIdentifiersMatch(issuer, crl, context_) != 0) {
            const int32_t status = crlSignature(index, issuer);
            dated = unchecked(status);
            if (status == 0)
                signer = &issuer;
            if (status == QELPKIError_OutOfMemory || (status == 0 && (nested_ || maySignCRLs(issuer, context_))))
                return status;
        }
        if (nested_)
            return 0;
        for (std::size_t i : canon_) {
            const QELPKICertificate &candidate = *pool_[i].object;
            if (sameCertificate(candidate, issuer) ||
                qelPKINameCompare(&tbsOf(candidate).subject, &crl.tbsCertList.issuer, context_) != 1 ||
                (signer != nullptr && !(sameKey(candidate, issuer) && maySignCRLs(candidate, context_))))
                continue;
            // Key identifiers, where both carry one, tell the keys apart
            // without a signature check.
            if (crlKeyIdentifiersMatch(candidate, crl, context_) == 0)
                continue;
            int32_t status = crlSignature(index, candidate);
            dated = dated || unchecked(status);
            if (status == 0)
                status = validatedTo(i, anchor);
            if (status == QELPKIError_OutOfMemory)
                return status;
            if (status == 0) {
                signer = &candidate;
                return 0;
            }
        }
        return 0;
    }

    // Every CRL that claims to cover cert counts: one that cannot be used
    // makes the status unknown rather than being passed over.
    int32_t revocation(const QELPKICertificate &cert, const QELPKICertificate &issuer,
                       const QELPKICertificate &anchor)
    {
        std::vector<CRLWitness> witnesses;
        std::vector<const QELPKICertificate *> named;
        for (std::size_t i = 0; i < options_.crls.size(); ++i) {
            named.clear();
            for (const PathCandidate &c : pool_)
                if (qelPKINameCompare(&tbsOf(*c.object).subject, &options_.crls[i]->tbsCertList.issuer, context_) == 1)
                    named.push_back(c.object);
            const int claim = crlClaim(*options_.crls[i], cert, &issuer, context_, named);
            if (claim == kNoClaim)
                continue;
            CRLWitness witness{options_.crls[i], nullptr};
            witness.entries = i < options_.crlEntries.size() ? options_.crlEntries[i] : nullptr;
            bool dated = false;
            if (const int32_t s = crlSigner(i, claim == kClaimByName, issuer, anchor, witness.signer, dated); s != 0)
                return s;
            witness.timeless = witness.signer == nullptr && !dated;
            witnesses.push_back(witness);
        }
        const int32_t status = revocationStatus(witnesses, cert, options_.now, false, context_);
        return status == QELPKIError_NoIssuerCRL && !options_.requireCRL ? 0 : status;
    }

    // RFC 5280 section 6.1 over path (end certificate first, anchor last).
    // anchorOnly: the end certificate is itself trusted.
    int32_t validate(const std::vector<QELPKICertificate *> &path, bool anchorOnly)
    {
        const QELPKICertificate &anchor = *path.back();
        if (options_.anchorSignature)
            if (const int32_t s = signatureOf(anchor, anchor); s != 0)
                return s;
        if (options_.checkValidity)
            if (const int32_t s = qelPKICertificateValidAt(&anchor, options_.now); s != 0)
                return s;
        if (anchorOnly)
            return purposeOf(anchor);
        const int n = static_cast<int>(path.size()) - 1;
        int explicitPolicy = options_.requireExplicitPolicy ? 0 : n + 1;
        int inhibitAny = n + 1, policyMapping = n + 1;
        int maxPathLength = n;
        PolicyTree tree;
        std::vector<std::unique_ptr<NameConstraintsHeld>> constraints;
        // The anchor's path length and name constraints bind the path below it.
        if (const int32_t s = caRules(anchor, true, maxPathLength, constraints); s != 0)
            return s;
        for (int i = 1; i <= n; ++i) {
            const QELPKICertificate &cert = *path[static_cast<std::size_t>(n - i)];
            const QELPKICertificate &issuer = *path[static_cast<std::size_t>(n - i + 1)];
            const bool last = i == n;
            const bool self = selfIssued(cert, context_);
            if (const int32_t s = signatureOf(cert, issuer); s != 0)
                return s;
            if (options_.checkValidity)
                if (const int32_t s = qelPKICertificateValidAt(&cert, options_.now); s != 0)
                    return s;
            if (const int32_t s = revocation(cert, issuer, anchor); s != 0)
                return s;
            if (!self || last) {
                GeneralNamesHeld alt(context_->codec);
                std::vector<SubjectName> names;
                std::vector<std::string> hosts;
                if (const int32_t s = certificateNames(cert, alt, names, context_); s != 0)
                    return s;
                if (last)
                    commonNameHosts(cert, hosts, names);
                for (const auto &nc : constraints)
                    if (const int32_t s = namesMeet(names, *nc->get(), context_); s != 0)
                        return s;
            }
            if (const int32_t s = policies(cert, i, n, self, inhibitAny, tree); s != 0)
                return s;
            if (explicitPolicy == 0 && tree.null())
                return QELPKIError_PolicyMissing;
            if (const int32_t s = qelPKIExtensionsCheck(tbsOf(cert).extensions, const_cast<QELPKICertificate *>(&cert),
                                                        context_);
                s != 0)
                return s;
            if (last)
                break;
            if (const int32_t s = mappings(cert, i, policyMapping, tree); s != 0)
                return s;
            if (!self) {
                explicitPolicy -= explicitPolicy > 0 ? 1 : 0;
                policyMapping -= policyMapping > 0 ? 1 : 0;
                inhibitAny -= inhibitAny > 0 ? 1 : 0;
            }
            if (const int32_t s = policyLimits(cert, explicitPolicy, policyMapping, inhibitAny); s != 0)
                return s;
            if (!self) {
                if (maxPathLength <= 0)
                    return QELPKIError_PathLength;
                --maxPathLength;
            }
            if (const int32_t s = caRules(cert, false, maxPathLength, constraints); s != 0)
                return s;
        }
        const QELPKICertificate &end = *path.front();
        explicitPolicy -= explicitPolicy > 0 ? 1 : 0;
        {
            Held<ASN1_PolicyConstraints, asn1Free_PolicyConstraints> pc(context_->codec);
            const int read = readExtension(pc, tbsOf(end).extensions, kPolicyConstraints, asn1Unpack_PolicyConstraints,
                                           context_);
            if (read < 0)
                return QELPKIError_Extension;
            if (read == 1 && pc->requireExplicitPolicy != nullptr && smallInteger(pc->requireExplicitPolicy) == 0)
                explicitPolicy = 0;
        }
        if (explicitPolicy == 0 && tree.null())
            return QELPKIError_PolicyMissing;
        return purposeOf(end);
    }

    // basicConstraints, keyUsage, pathLenConstraint and nameConstraints of a
    // CA above the rest of the path; the anchor is a CA by being trusted.
    int32_t caRules(const QELPKICertificate &ca, bool anchor, int &maxPathLength,
                    std::vector<std::unique_ptr<NameConstraintsHeld>> &constraints)
    {
        Held<ASN1_BasicConstraints, asn1Free_BasicConstraints> bc(context_->codec);
        const int read = readExtension(bc, tbsOf(ca).extensions, kBasicConstraints, asn1Unpack_BasicConstraints,
                                       context_);
        if (read < 0)
            return QELPKIError_Extension;
        const bool isCA = read == 1 && bc->cA != nullptr && bc->cA->value != 0;
        if (!anchor) {
            if (!isCA)
                return QELPKIError_NotCA;
            Held<ASN1_BitString, asn1Free_BitString> usage(context_->codec);
            const int ku = readExtension(usage, tbsOf(ca).extensions, kKeyUsage, asn1Unpack_BitString, context_);
            if (ku < 0)
                return QELPKIError_Extension;
            if (ku == 1 && (namedBits(*usage.get()) & kKeyCertSign) == 0)
                return QELPKIError_NoKeyCertSign;
        }
        if (isCA && bc->pathLenConstraint != nullptr) {
            const int limit = smallInteger(bc->pathLenConstraint);
            if (limit < 0)
                return QELPKIError_Extension;
            maxPathLength = std::min(maxPathLength, limit);
        }
        auto nc = std::make_unique<NameConstraintsHeld>(context_->codec);
        bool present = false;
        if (const int32_t s = readNameConstraints(ca, *nc, present, context_); s != 0)
            return s;
        if (present)
            constraints.push_back(std::move(nc));
        return 0;
    }

    int32_t policies(const QELPKICertificate &cert, int i, int n, bool self, int inhibitAny, PolicyTree &tree)
    {
        Held<ASN1_CertificatePolicies, asn1Free_CertificatePolicies> cp(context_->codec);
        const int read = readExtension(cp, tbsOf(cert).extensions, kCertificatePolicies,
                                       asn1Unpack_CertificatePolicies, context_);
        if (read < 0)
            return QELPKIError_Extension;
        if (read == 0) {
            tree.clear();
            return 0;
        }
        std::vector<OID> listed;
        bool withAny = false;
        for (std::int64_t k = 0; k < cp->count; ++k) {
            OID oid = oidOf(cp->elements[k]->policyIdentifier);
            if (std::find(listed.begin(), listed.end(), oid) != listed.end())
                return QELPKIError_Extension; // RFC 5280: a policy appears once
            if (isAnyPolicy(oid))
                withAny = true;
            else
                listed.push_back(std::move(oid));
        }
        tree.addCertificate(i, listed, withAny && (inhibitAny > 0 || (i < n && self)));
        return 0;
    }

    int32_t mappings(const QELPKICertificate &cert, int i, int policyMapping, PolicyTree &tree)
    {
        Held<ASN1_PolicyMappings, asn1Free_PolicyMappings> pm(context_->codec);
        const int read = readExtension(pm, tbsOf(cert).extensions, kPolicyMappings, asn1Unpack_PolicyMappings,
                                       context_);
        if (read < 0)
            return QELPKIError_Extension;
        if (read == 0)
            return 0;
        std::vector<std::pair<OID, OID>> pairs;
        for (std::int64_t k = 0; k < pm->count; ++k) {
            OID from = oidOf(pm->elements[k]->issuerDomainPolicy), to = oidOf(pm->elements[k]->subjectDomainPolicy);
            if (isAnyPolicy(from) || isAnyPolicy(to))
                return QELPKIError_PolicyMappingForbidden;
            pairs.emplace_back(std::move(from), std::move(to));
        }
        tree.map(i, pairs, policyMapping == 0);
        return 0;
    }

    int32_t policyLimits(const QELPKICertificate &cert, int &explicitPolicy, int &policyMapping, int &inhibitAny)
    {
        Held<ASN1_PolicyConstraints, asn1Free_PolicyConstraints> pc(context_->codec);
        const int read = readExtension(pc, tbsOf(cert).extensions, kPolicyConstraints, asn1Unpack_PolicyConstraints,
                                       context_);
        if (read < 0)
            return QELPKIError_Extension;
        if (read == 1) {
            if (pc->requireExplicitPolicy == nullptr && pc->inhibitPolicyMapping == nullptr)
                return QELPKIError_Extension; // RFC 5280: one of the two is present
            if (pc->requireExplicitPolicy != nullptr) {
                const int v = smallInteger(pc->requireExplicitPolicy);
                if (v < 0)
                    return QELPKIError_Extension;
                explicitPolicy = std::min(explicitPolicy, v);
            }
            if (pc->inhibitPolicyMapping != nullptr) {
                const int v = smallInteger(pc->inhibitPolicyMapping);
                if (v < 0)
                    return QELPKIError_Extension;
                policyMapping = std::min(policyMapping, v);
            }
        }
        Held<ASN1_OctetString, asn1Free_OctetString> skip(context_->codec);
        const int any = readExtension(skip, tbsOf(cert).extensions, kInhibitAnyPolicy, asn1Unpack_Integer, context_);
        if (any < 0)
            return QELPKIError_Extension;
        if (any == 1) {
            const int v = smallInteger(skip.get());
            if (v < 0)
                return QELPKIError_Extension;
            inhibitAny = std::min(inhibitAny, v);
        }
        return 0;
    }

    // The caller's purpose against the end certificate's extendedKeyUsage;
    // no extension allows every purpose, as does anyExtendedKeyUsage.
    int32_t purposeOf(const QELPKICertificate &end)
    {
        if (options_.purpose == nullptr)
            return 0;
        Held<ASN1_ExtKeyUsageSyntax, asn1Free_ExtKeyUsageSyntax> eku(context_->codec);
        const int read = readExtension(eku, tbsOf(end).extensions, kExtKeyUsage, asn1Unpack_ExtKeyUsageSyntax,
                                       context_);
        if (read < 0)
            return QELPKIError_Extension;
        if (read == 0)
            return 0;
        for (std::int64_t k = 0; k < eku->count; ++k) {
            const ASN1_ObjectIdentifier &o = *eku->elements[k];
            if (isOID(o, kAnyExtendedKeyUsage) ||
                sameBytes(o.data, o.length, options_.purpose, options_.purposeLength))
                return 0;
        }
        return QELPKIError_PurposeMismatch;
    }

    std::span<const PathCandidate> pool_;
    const PathOptions &options_;
    const PathHooks &hooks_;
    QELPKIContext *context_;
    std::vector<QELPKICertificate *> path_;
    std::map<std::pair<const QELPKICertificate *, const QELPKICertificate *>, int32_t> signatures_;
    std::map<std::pair<std::size_t, const QELPKICertificate *>, int32_t> crlSignatures_;
    std::map<std::pair<const QELPKICertificate *, const QELPKICertificate *>, int32_t> signerPaths_;
    bool nested_ = false;
    std::vector<int> issuedByTrusted_;
    std::vector<std::size_t> canon_;
    int32_t firstFailure_ = 0, signedFailure_ = 0;
    int steps_ = 0;
    bool untrustedRoot_ = false;
};

} // namespace

namespace qel::pki {

int keyIdentifiersMatch(const QELPKICertificate &candidate, const QELPKICertificate &child, QELPKIContext *context)
{
    std::vector<std::uint8_t> authority, subject;
    if (!authorityKeyId(tbsOf(child).extensions, context, authority) || !subjectKeyId(candidate, context, subject))
        return -1;
    return authority == subject ? 1 : 0;
}

int crlKeyIdentifiersMatch(const QELPKICertificate &signer, const ASN1_CertificateList &crl, QELPKIContext *context)
{
    std::vector<std::uint8_t> authority, subject;
    if (!authorityKeyId(crl.tbsCertList.crlExtensions, context, authority) || !subjectKeyId(signer, context, subject))
        return -1;
    return authority == subject ? 1 : 0;
}

bool subjectKeyIdOf(const QELPKICertificate &c, QELPKIContext *context, std::vector<std::uint8_t> &out)
{
    return subjectKeyId(c, context, out);
}

bool authorityKeyIdOf(const ASN1_Extensions *list, QELPKIContext *context, std::vector<std::uint8_t> &out)
{
    return authorityKeyId(list, context, out);
}

int certificateOrder(const QELPKICertificate &a, const QELPKICertificate &b)
{
    const ASN1_Signed &x = *a.signedForm, &y = *b.signedForm;
    if (const int c = compareBytes(x.toBeSigned.data, x.toBeSigned.length, y.toBeSigned.data, y.toBeSigned.length);
        c != 0)
        return c;
    return compareBytes(x.signatureValue.data, x.signatureValue.length, y.signatureValue.data, y.signatureValue.length);
}

bool maySignCRLs(const QELPKICertificate &c, QELPKIContext *context)
{
    Held<ASN1_BitString, asn1Free_BitString> usage(context->codec);
    const int read = readExtension(usage, tbsOf(c).extensions, kKeyUsage, asn1Unpack_BitString, context);
    return read == 0 || (read == 1 && (namedBits(*usage.get()) & kCRLSign) != 0);
}

bool sameKey(const QELPKICertificate &a, const QELPKICertificate &b)
{
    const ASN1_BitString &x = tbsOf(a).subjectPublicKeyInfo.subjectPublicKey;
    const ASN1_BitString &y = tbsOf(b).subjectPublicKeyInfo.subjectPublicKey;
    return sameBytes(x.data, x.length, y.data, y.length);
}

bool mayHaveIssued(const QELPKICertificate &candidate, const QELPKICertificate &child, QELPKIContext *context)
{
    return qelPKINameCompare(&tbsOf(candidate).subject, &tbsOf(child).issuer, context) == 1 &&
           keyIdentifiersMatch(candidate, child, context) != 0;
}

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

bool crlMarks(const ASN1_CertificateList &crl, const QELPKICertificate &cert, QELPKIContext *context)
{
    if (crlRevokes(crl, cert, context))
        return true;
    if (findExtension(crl.tbsCertList.crlExtensions, kDeltaCRLIndicator) == nullptr)
        return false;
    // The delta read as a complete CRL: the records are borrowed from it,
    // never freed here. Its entries that take a certificate off its base
    // revoke nothing.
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
    return crlRevokes(read, cert, context);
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

int32_t pathTo(QELPKICertificate *cert, const QELPKICertificate &anchor, std::span<const PathCandidate> pool,
               const PathOptions &options, const PathHooks &hooks, QELPKIContext *context, bool asSigner)
{
    if (cert == nullptr || cert->certificate == nullptr || cert->signedForm == nullptr || context == nullptr ||
        !hooks.verifyCertificate || !hooks.verifyCRL)
        return QELPKIError_InvalidArguments;
    try {
        return PathSearch::signerPath(cert, anchor, pool, options, hooks, context, asSigner);
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
}

int32_t buildPath(QELPKICertificate *target, std::span<const PathCandidate> pool, const PathOptions &options,
                  const PathHooks &hooks, QELPKIContext *context, bool *untrustedRoot)
{
    if (target == nullptr || target->certificate == nullptr || target->signedForm == nullptr || context == nullptr ||
        !hooks.verifyCertificate || !hooks.verifyCRL)
        return QELPKIError_InvalidArguments;
    try {
        PathSearch search(pool, options, hooks, context);
        const int32_t status = search.run(target);
        if (untrustedRoot != nullptr)
            *untrustedRoot = search.untrustedRoot();
        return status;
    } catch (const std::bad_alloc &) {
        return QELPKIError_OutOfMemory;
    }
}

} // namespace qel::pki
