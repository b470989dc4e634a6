// The reader of CRL packets (tag 60) that the key database keeps: the
// packet layer's body fields with the times of the X.509 CRL inside.
#pragma once

#include "qelErrors.h"

#include <cstddef>
#include <cstdint>

struct QELContext;

// The body's fields, with the times of its X.509 CRL when either is asked
// for (the CRL is decoded whole for them; a CRL that does not decode is an
// error then, and goes unread otherwise).
QELStatus qelCRLPacketParse(QELContext *context, const std::uint8_t *packet, std::size_t length,
                            std::uint8_t *outVersion, std::uint8_t *outType,
                            std::uint32_t *outThisUpdate, std::uint32_t *outNextUpdate,
                            const std::uint8_t **outDistPoint, std::size_t *outDistLength);
