// Revocation lists: building, signing, encoding and decoding them, keeping
// the newest verified list of each issuer in the context, and answering
// whether a certificate is revoked.
#pragma once

// Their calls are public (qelPKI.h).
#include "qelPKIContextInternal.h"
