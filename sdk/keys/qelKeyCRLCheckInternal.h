// CRL checks on keys: the CRLs a key database holds under their issuers'
// keys, verified and applied to the certificates (X.509 signatures) they
// list.
#pragma once

#include "qelErrors.h"

#include <cstdint>

struct QELKeyDB;
struct QELKeySet;

// Verifies the CRLs of the set's keys (all of them with recheck) and marks
// the certificates those that decide list; with match, the certificates of
// that database, which this one's CRLs only add marks to.
[[nodiscard]] QELStatus qelKeySigCheckCRLs(QELKeySet *set, bool recheck, QELKeyDB *match, QELKeySet *changed);
[[nodiscard]] QELStatus qelKeySigCountAndCheckCRLs(QELKeySet *set, QELKeyDB *extra, bool recheck,
                                                   std::uint32_t *outCount, QELKeySet *changed);
