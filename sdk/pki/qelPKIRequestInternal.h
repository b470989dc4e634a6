// PKCS #10 certification requests (RFC 2986) and their attribute sets,
// signed and checked through the context's callbacks.
#pragma once

// Their calls are public (qelPKI.h).
#include "qelPKIContextInternal.h"
