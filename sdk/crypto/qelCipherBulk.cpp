// Which ciphers offer several-block functions, decided per call.
#include "qelCipherBulk.h"

#include "qelAESInternal.h"
#include "qelAlgorithms.h"
#include "qelCAST5Internal.h"
#include "qelCryptoCPU.h"
#include "qelSymmetricCipherInternal.h"

const QELCipherBulk *qelCipherBulkFind(const QELCipherDescriptor *descriptor)
{
    // By descriptor, not by algorithm: the constant-time twins of these
    // ciphers have no bulk path of their own.
    if (descriptor == &qelAES128Descriptor || descriptor == &qelAES192Descriptor ||
        descriptor == &qelAES256Descriptor)
        return qelCryptoUseAES() ? &qelAESBulk : nullptr;
    if (descriptor == &qelCAST5Descriptor)
        return &qelCAST5Bulk;
    return nullptr;
}

#if defined(QEL_CRYPTO_X86)
namespace {

// The kernels that run CFB and SHA-1 side by side exist for AES only, where
// the processor has both the AES and the SHA extensions (and the test switch
// allows them).
bool aesWithSHA1(const QELCipherDescriptor *descriptor)
{
    return (descriptor == &qelAES128Descriptor || descriptor == &qelAES192Descriptor ||
            descriptor == &qelAES256Descriptor) &&
           qelCryptoUseAES() && qelCryptoUseSHA();
}

} // namespace

QELCipherBulkSHA1Proc qelCipherBulkFindCFBDecryptSHA1(const QELCipherDescriptor *descriptor)
{
    return aesWithSHA1(descriptor) ? qelAESCFBDecryptSHA1Units : nullptr;
}

QELCipherBulkEncryptSHA1Proc qelCipherBulkFindCFBEncryptSHA1(const QELCipherDescriptor *descriptor)
{
    return aesWithSHA1(descriptor) ? qelAESCFBEncryptSHA1Units : nullptr;
}
#else
QELCipherBulkSHA1Proc qelCipherBulkFindCFBDecryptSHA1(const QELCipherDescriptor *) { return nullptr; }

QELCipherBulkEncryptSHA1Proc qelCipherBulkFindCFBEncryptSHA1(const QELCipherDescriptor *) { return nullptr; }
#endif
