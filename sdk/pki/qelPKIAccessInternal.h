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

} // extern "C"
