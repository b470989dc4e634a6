// A certificate subject as a caller describes it: a flat array of numbered
// attributes (QELCertAttribute and its ids, public in qelX509.h). Key
// import and export read the array from the options and add the
// key-creation attribute; the PKI layer renders it into names and extensions.
#pragma once

#include "qelX509.h"

static_assert(sizeof(QELCertAttribute) == 32);
