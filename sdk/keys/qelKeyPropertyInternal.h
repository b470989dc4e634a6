// Numbered properties internals: the getters behind the public ones and the
// copy helpers of the data getters.
#pragma once

#include "qelKeyMan.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// A property's bytes in a new block of the context with two NUL bytes
// behind them; QELError_UnknownProperty for length 0.
[[nodiscard]] QELStatus qelPropertyDataAlloc(QELContext *context, const void *bytes, std::size_t length,
                                             void **outPointer);
// Copies a property's bytes into the caller's buffer, a NUL behind them when
// room is left; QELError_BufferTooSmall (with the first size bytes copied)
// when they do not fit.
[[nodiscard]] QELStatus qelPropertyDataCopy(const void *bytes, void *buffer, std::size_t length,
                                            std::size_t bufferSize);

struct QELKeyObject;

// The getters behind the public ones, without the API entry guard: routing
// by number range, the range's object checks, then the property. Outs are
// cleared first.
[[nodiscard]] QELStatus qelKeyObjBoolPropertyLocal(QELKeyObject *object, std::uint32_t property,
                                                   std::uint8_t *outValue);
[[nodiscard]] QELStatus qelKeyObjNumberPropertyLocal(QELKeyObject *object, std::uint32_t property,
                                                     std::int32_t *outValue);
[[nodiscard]] QELStatus qelKeyObjTimePropertyLocal(QELKeyObject *object, std::uint32_t property,
                                                   std::uint32_t *outValue);
[[nodiscard]] QELStatus qelKeyObjDataPropertyLocal(QELKeyObject *object, std::uint32_t property,
                                                   void *buffer, std::size_t size,
                                                   std::size_t *outLength);
[[nodiscard]] QELStatus qelKeyObjDataPropertyAllocLocal(QELKeyObject *object, std::uint32_t property,
                                                        void **outBuffer, std::size_t *outLength);
// The text of a user ID's QELProperty_UserIDName, _UserIDNamePart or
// _UserIDEmail, in the stored packet (no copy); false for an attribute, an
// ID without an address, another property.
bool qelUserIDPropertyText(QELKeyObject *userID, std::uint32_t property, std::string_view *outText);
// QELError_KeyRevoked when QELProperty_IsRevoked holds, else
// QELError_KeyExpired when QELProperty_IsExpired holds, else 0.
[[nodiscard]] QELStatus qelKeyCheckUsable(QELKeyObject *key);
