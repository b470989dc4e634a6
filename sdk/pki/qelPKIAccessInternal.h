// Certificate accessors (copies of the signature, key, serial number and
// version) and the comparisons of names, byte strings and times.
// The calls applications use are declared in qelPKI.h.
#pragma once

#include <cstdint>

#include "asn1PKIX.h"
#include "qelPKIContextInternal.h"

extern "C" {

// Reduces each run of white space to its first character, in place.
void qelPKICollapseWhitespace(char *text);
// 1 when name lies in the directory subtree (its leading RDNs match every
// RDN of subtree, compared as qelPKINameCompare compares), 0 when not, -1
// for a null one.
int32_t qelPKINameWithin(const ASN1_Name *name, const ASN1_Name *subtree, QELPKIContext *context);

} // extern "C"
