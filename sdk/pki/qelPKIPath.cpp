// Path building and validation. The search is depth first from the end
// certificate: each certificate that may have issued the current one (by
// name, and by key identifier where both sides carry one) is tried in turn,
// trusted ones first, then those a trusted certificate issued, then those
// the key identifier names, never one already on the path; the first path
// that reaches a trusted certificate and validates ends the search.
// Validation walks the path from the anchor down, as RFC 5280 section 6.1
// does, and takes revocation from every CRL that claims to cover a
// certificate, with the certificate whose key signed each (section 6.3);
// what those CRLs say is judged in qelPKIRevocation.cpp.
#include "qelPKIPathInternal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qelErrors.h"
#include "qelPKIAccessInternal.h"
#include "qelPKIChainInternal.h"
#include "qelPKIExtensionInternal.h"
#include "qelPKIExtensionReadInternal.h"
#include "qelX509NameEqualInternal.h"

using namespace qel::pki;

namespace {

constexpr std::uint8_t kAnyPolicy[] = {0x55, 0x1D, 0x20, 0x00};
constexpr std::uint8_t kAnyExtendedKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};
// emailAddress (PKCS #9), which RFC 5280 checks against rfc822Name constraints.
constexpr std::uint8_t kEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};

constexpr std::uint32_t kKeyCertSign = 1u << 5;
constexpr std::uint32_t kCRLSign = 1u << 6;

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
    // first signature that fails on any path, nearest the end certificate.
    // What a path with a signature that fails finds above it (a CA
    // certificate revoked, lapsed) is no fact about the certificates below:
    // they are not that CA's. OutOfMemory when a signature could not be
    // asked.
    int32_t noteFailure(int32_t status)
    {
        if (signedFailure_ != 0)
            return status;
        for (std::size_t k = 0; k < path_.size(); ++k) {
            const bool anchor = k + 1 == path_.size();
            if (anchor && !options_.anchorSignature)
                break;
            const int32_t signature = signatureOf(*path_[k], anchor ? *path_[k] : *path_[k + 1]);
            if (signature == QELPKIError_OutOfMemory || signature == QELError_OutOfMemory)
                return QELPKIError_OutOfMemory;
            if (signature != 0) {
                if (firstFailure_ == 0)
                    firstFailure_ = signature;
                return status;
            }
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
    // (a CA's other key, an indirect CRL's issuer), never cert's own key
    // where another key issued it: a CA key certified by another key of
    // the CA stands by that certificate, which no CRL of its own can clear
    // or cloud. None leaves signer null. dated: a key of the CRL's issuer could not check its signature (an
    // algorithm not verified), which does not make its time a lie.
    int32_t crlSigner(std::size_t index, bool byName, const QELPKICertificate &cert, const QELPKICertificate &issuer,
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
            if (sameCertificate(candidate, issuer) || (sameKey(candidate, cert) && !sameKey(candidate, issuer)) ||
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
            if (const int32_t s = crlSigner(i, claim == kClaimByName, cert, issuer, anchor, witness.signer, dated); s != 0)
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
