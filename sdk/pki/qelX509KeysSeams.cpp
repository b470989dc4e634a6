// The key import and export sit below the certificate toolkit; at start-up
// the toolkit hands them its imports, exports and issuing through their
// table, and the key database its certificate readers and checks through
// its own.
#include "qelX509KeysSeamsInternal.h"

#include "qelKeyIOImportInternal.h"
#include "qelMemory.h"
#include "qelOptionList.h"
#include "qelPKCS12Internal.h"
#include "qelPKIEnrolRequestInternal.h"
#include "qelPKIPKCS7ExportInternal.h"
#include "qelPKIIssueInternal.h"
#include "qelPKIPKCS7ImportInternal.h"
#include "qelX509ExportInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeyServicesInternal.h"
#include "qelX509KeysInternal.h"
#include "qelX509ServicesInternal.h"

namespace {

// Passes every argument unchanged to qelX509ImportCRLsBeside, so that the key import and export
// can reach the CRL import through its table without depending on the certificate toolkit
// directly.
QELStatus importCRLs(const std::uint8_t *der, std::size_t length, QELContext *context, QELKeyDB *keyDB,
                     QELKeyDB *extraDB, QELKeyDB **outDB, QELStatus *outUnverified)
{
    return qelX509ImportCRLsBeside(der, length, context, keyDB, extraDB, outDB, outUnverified);
}

// The PKCS #7 import frees the list it is given: it gets a copy.
QELStatus certificatesOf(QELContext *context, const std::uint8_t *der, std::size_t length, QELKeyDB *keyDB,
                         QELOptionList *options, std::uint8_t **outCertificates, std::uint64_t *outCertificatesLength,
                         std::uint8_t **outCRLs, std::uint64_t *outCRLsLength)
{
    *outCertificates = *outCRLs = nullptr;
    *outCertificatesLength = *outCRLsLength = 0;
    // A null options list stays null. Only a non-null one is copied. If the copy fails, its status
    // is returned with all four outputs already nulled and zeroed above.
    QELOptionList *copy = nullptr;
    if (options != nullptr) {
        if (QELStatus s = qelOptionListCopyPublic(options, &copy); s != QELError_NoErr)
            return s;
    }
    // Zero-initialised, so any result field the import does not set reads as null or zero.
    QELPKCS7ImportResult result{};
    const QELStatus s = qelCertImportPKCS7(context, der, length, keyDB, copy, &result);
    // On failure the four outputs keep the null and zero values set at entry, so a caller never
    // sees part of a result.
    if (s != QELError_NoErr)
        return s;
    *outCertificates = result.certificates;
    *outCertificatesLength = result.certificatesLength;
    *outCRLs = result.crls;
    *outCRLsLength = result.crlsLength;
    return QELError_NoErr;
}

QELStatus pkcs12Export(QELContext *context, const std::uint8_t *key, std::uint64_t keyLength, const char *password,
                       std::uint64_t passwordLength, const std::uint8_t *certificates,
                       std::uint64_t certificatesLength, const char *friendlyName, std::uint64_t friendlyNameLength,
                       std::int32_t iterations, std::uint8_t **out, std::uint64_t *outLength)
{
    // The seam carries a single iteration count, so the same value fills both iteration parameters
    // of qelPKCS12Export, with 0 passed for the argument that follows them.
    return qelPKCS12Export(context, key, keyLength, password, passwordLength, certificates, certificatesLength,
                           friendlyName, friendlyNameLength, iterations, iterations, 0, out, outLength);
}

// Slots are filled either directly with toolkit functions or with the adapters above where the
// signatures differ. The table is a namespace-scope constexpr object, so the pointer handed to
// qelKeyIOSeamsInstall stays valid for the life of the program.
constexpr QELKeyIOSeams kSeams{
    .importPrivateKeyInfo = qelX509ImportPrivateKeyInfo,
    .importCertificateSet = qelX509ImportCertificateSet,
    .importCRLs = importCRLs,
    .certificatesOf = certificatesOf,
    .pkcs12Import = qelPKCS12Import,
    .pkcs12Export = pkcs12Export,
    .exportRSAPrivateKey = qelX509ExportRSAPrivateKey,
    .certificateChain = qelX509EncodeCertChain,
    .enrolmentRequest = qelCACreateEnrolmentRequest,
    .getCRLRequest = qelCertExportGetCRL,
    .createCRL = qelX509CreateCRL,
    .createCertificate = qelX509CreateCertificate,
};

// The key database's X.509 table. Like kSeams it has static storage, so its installed address
// never dangles.
constexpr QELX509Services kServices{
    .decodeCRLTimes = qelX509DecodeCRLTimes,
    .decodeCertNames = qelX509DecodeCertNames,
    .getIssuerAndSerial = qelX509GetIssuerAndSerial,
    .getNameDER = qelX509GetNameDER,
    .getNameText = qelX509GetNameText,
    .getSubjectAltName = qelX509GetSubjectAltName,
    .keyToSubjectPublicKeyInfo = qelX509KeyToSubjectPublicKeyInfo,
    .checkKeySignature = qelX509CheckKeySignature,
    .checkKeySignatureReusing = qelX509CheckKeySignatureReusing,
    .certificateMakesItsKey = qelX509CertificateMakesItsKey,
    .verifyWithKey = qelX509VerifyWithKey,
    .crlListsCertificates = qelX509CRLListsCertificates,
    .crlFacts = qelX509CRLFacts,
    .certKeys = qelX509CertKeys,
    .sameName = qelX509SameName,
    .getCRLDistributionPoint = qelX509GetCRLDistributionPoint,
};

} // namespace

// Installs both tables by address. Until this runs, the key import, export and key database have
// no route to the toolkit functions they list.
void qelX509KeysSeamsInstall()
{
    qelKeyIOSeamsInstall(&kSeams);
    qelX509ServicesInstall(&kServices);
}
