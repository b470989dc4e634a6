// Revocation lists: building, signing, encoding and decoding them, keeping
// the verified lists in the context (of each issuer key and scope the
// newest decides), and answering whether a certificate is revoked.
#pragma once

// Their calls are public (qelPKI.h).
#include "qelPKIContextInternal.h"

// Frees a node of the context's lists: its CRL, its entries and itself.
void qelPKICRLNodeFree(QELPKICRLNode *node, QELPKIContext *context);

// Frees the context's index of its kept CRLs by group.
void qelPKICRLGroupsFree(QELPKIContext *context);
