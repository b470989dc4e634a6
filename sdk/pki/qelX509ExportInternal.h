// Keys out as X.509 and PKCS #8: an unlocked RSA secret key as a PKCS #8
// PrivateKeyInfo, and the chain of certificates above an X.509 signature.
#pragma once

#include "qelHelpers.h"

#include <cstddef>
#include <cstdint>

struct QELContext;
struct QELKeyObject;
struct QELSecretKeyObject;

// The DER contents octets of the eight INTEGERs after the version of the
// PKCS #1 RSAPrivateKey of an unlocked RSA secret-key object, in its order
// (modulus, public and private exponents, the two primes, the exponents
// reduced modulo each prime less one, the coefficient). The arithmetic on
// the secret numbers branches on none of them; each content's length, which
// the encoding shows, is the only thing handed over as public.
struct QELX509RSAIntegers {
    qel::WipedBuffer<std::uint8_t> contents[8];
};
QELStatus qelX509RSAPrivateKeyIntegers(QELSecretKeyObject *key, QELX509RSAIntegers *out);
// The DER PKCS #8 PrivateKeyInfo of an unlocked RSA secret-key object, in a
// new secure block of the key's context (freed by the caller with
// qelMemFree); QELError_AlgorithmCannotDoThis for another algorithm.
QELStatus qelX509ExportRSAPrivateKey(QELSecretKeyObject *key, std::uint8_t **outBlock, std::size_t *outLength);
// The DER SET OF the certificates from an X.509 signature object up through
// its issuers (each as received), in a new block of the context's memory
// manager; the walk ends at a self-issued certificate or at one met before.
QELStatus qelX509EncodeCertChain(QELContext *context, QELKeyObject *sig, std::uint8_t **outBlock,
                                 std::size_t *outLength);
