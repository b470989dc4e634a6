// The keys of one CA name, ranked for a certificate or CRL that names the
// key that signed it by its authorityKeyIdentifier. Both the key database's
// CRL checks and the toolkit's import of CRLs and PKCS #7 bundles ask which
// keys of a name to try, and in which order; they ask it here, so that the
// two cannot rank differently.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

struct QELKeyObject;

// Fed each certificate of the name with the key that holds it; a key with
// several certificates takes the best rank any of them gives it. Anyone
// can grow the keys of a name (an outsider's roots of a held name), so a
// key is found by a table, not a search: each note costs the same however
// many keys the name has.
class QELX509KeyRanking {
public:
    // rule as qelX509KeyIDsMatch tells it of the certificate: 1 its
    // subjectKeyIdentifier is the key named, 0 it names another key, -1
    // either identifier is absent.
    void note(QELKeyObject *key, int rule);
    // The keys that may have signed, best first: those named, then those
    // whose certificates cannot tell; never one only named as another (the
    // chain checks' rule). Within a rank by key ID, then by the key packet,
    // so that the order never follows the order the keys arrived in (the
    // same key packet noted from two databases keeps the order noted).
    std::vector<QELKeyObject *> keys() const;
    std::size_t size() const { return ranked_.size(); }

private:
    std::vector<std::pair<int, QELKeyObject *>> ranked_;
    std::unordered_map<QELKeyObject *, std::size_t> at_;
};
