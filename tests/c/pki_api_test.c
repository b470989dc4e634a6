/* A C11 application of the X.509 side through the public headers alone:
 * three RSA keys of an in-memory key database issue a root, an
 * intermediate (both CAs by a basicConstraints extension passed through)
 * and an end-entity certificate with a subject and subjectAltName entries;
 * the program prints the end entity's names, signs a CRL of the
 * intermediate with the certificate toolkit and the SDK-bound callbacks,
 * and verifies the three-certificate chain with the CRL, once through the
 * certificate-list check and once through the toolkit's store, first with
 * a CRL that does not list the end entity and then with one that does. The
 * same file is a program of the installed-package test (tests/consumer).
 * Exit status 0 when every check passes. */
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelErrors.h"
#include "qelKeyDB.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelOptionList.h"
#include "qelPKI.h"
#include "qelSDK.h"
#include "qelX509.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "test_check.h"

#define PASSPHRASE "pki api test"

/* basicConstraints cA TRUE, critical (RFC 5280 4.2.1.9), as one DER
   Extension passed through. */
static const uint8_t kCAExtension[] = {0x30, 0x0F, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01,
                                       0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF};
/* sha256WithRSAEncryption (RFC 4055) and its NULL parameters. */
static const uint8_t kSHA256WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
static const uint8_t kNull[] = {0x05, 0x00};

typedef struct Bytes {
    uint8_t *data;
    uint64_t length;
} Bytes;

static QELCertAttribute text(int32_t id, const char *value)
{
    QELCertAttribute a;
    a.id = id;
    a.length = strlen(value);
    a.value = (const uint8_t *)value;
    a.reserved = 0;
    return a;
}

static QELKeyObject *generate(QELContext *ctx, QELKeyDB *db, const char *userID)
{
    QELKeyObject *key = NULL;
    checkStatus(qelKeyGenerate(ctx, &key, qelOptionTargetKeyDB(ctx, db), qelOptionKeyGenParams(ctx, 1, 2048, 0),
                               qelOptionUserID(ctx, userID, (uint32_t)strlen(userID)),
                               qelOptionPassphrase(ctx, PASSPHRASE), qelOptionLastOption(ctx)),
                "qelKeyGenerate (RSA-2048)");
    return key;
}

/* The DER certificate a signature object carries, in a block of malloc
   (the SDK's block is given back with qelContextMemFree). */
static Bytes certificateOf(QELContext *ctx, QELKeyObject *sig)
{
    Bytes out = {NULL, 0};
    void *block = NULL;
    size_t length = 0;
    int32_t type = 0;
    if (sig == NULL)
        return out;
    checkStatus(qelKeyObjGetNumberProperty(sig, QELProperty_ObjectType, &type), "QELProperty_ObjectType");
    check(type == QELObjectTypeBit_Signature, "a certificate is carried by a signature object");
    checkStatus(qelKeyObjGetDataPropertyAlloc(sig, QELProperty_X509Certificate, &block, &length),
                "QELProperty_X509Certificate");
    if (block != NULL) {
        out.data = malloc(length);
        if (out.data != NULL) {
            memcpy(out.data, block, length);
            out.length = length;
        }
        checkStatus(qelContextMemFree(ctx, block), "qelContextMemFree");
    }
    return out;
}

/* A text data property of a signature, printed; it is compared with the
   expected text when one is given. */
static void printProperty(QELKeyObject *sig, uint32_t property, const char *label, const char *expected)
{
    char text[512];
    size_t length = 0;
    QELStatus status = qelKeyObjGetDataProperty(sig, property, text, sizeof text - 1, &length);
    checkStatus(status, label);
    if (status != QELError_NoErr)
        return;
    text[length < sizeof text ? length : sizeof text - 1] = '\0';
    printf("  %s: %s\n", label, text);
    if (expected != NULL)
        check(strcmp(text, expected) == 0, label);
}

/* A name of a certificate as the toolkit's RFC 4514 text (from the
   platform's malloc: the context was made without an allocator), printed
   and compared. */
static void printName(QELPKIContext *pki, const QELPKICertificate *object, int32_t which, const char *label,
                      const char *expected)
{
    char *name = NULL;
    check(qelPKIGetNameText(&name, object, which, pki) == 0 && name != NULL, "qelPKIGetNameText");
    if (name == NULL)
        return;
    printf("  %s: %s\n", label, name);
    check(strcmp(name, expected) == 0, label);
    free(name);
}

/* A list of the certificate-list check: a 24-bit total length, then each
   entry as a 24-bit length and its DER. */
static Bytes certList(const Bytes *entries, int count)
{
    Bytes out = {NULL, 0};
    uint64_t total = 0;
    uint8_t *p;
    int i;
    for (i = 0; i < count; ++i)
        total += 3 + entries[i].length;
    out.data = malloc(3 + total);
    if (out.data == NULL)
        return out;
    p = out.data;
    *p++ = (uint8_t)(total >> 16);
    *p++ = (uint8_t)(total >> 8);
    *p++ = (uint8_t)total;
    for (i = 0; i < count; ++i) {
        *p++ = (uint8_t)(entries[i].length >> 16);
        *p++ = (uint8_t)(entries[i].length >> 8);
        *p++ = (uint8_t)entries[i].length;
        memcpy(p, entries[i].data, entries[i].length);
        p += entries[i].length;
    }
    out.length = 3 + total;
    return out;
}

/* A CRL of the intermediate, signed through the toolkit's sign callback
   (qelPKISDKSign with the intermediate's key), listing the serial number
   when one is given; its DER in a block of malloc. */
static Bytes makeCRL(QELPKIContext *pki, const QELPKICertificate *issuer, const QELPKICertificate *revoked)
{
    Bytes out = {NULL, 0};
    ASN1_Name *issuerName = NULL;
    ASN1_CertificateList *crl = NULL;
    uint8_t *serial = NULL;
    uint64_t serialLength = 0;
    const int64_t now = (int64_t)time(NULL);
    check(qelPKIGetNameCopy(&issuerName, issuer, QELPKIName_Subject, pki) == 0, "qelPKIGetNameCopy");
    check(qelPKICRLCreate(&crl, kSHA256WithRSA, sizeof kSHA256WithRSA, kNull, sizeof kNull, issuerName,
                          now + 7 * 86400, NULL, pki) == 0,
          "qelPKICRLCreate");
    if (crl != NULL && revoked != NULL) {
        check(qelPKICertificateGetSerialNumber(&serial, &serialLength, revoked, pki) == 0,
              "qelPKICertificateGetSerialNumber");
        check(qelPKICRLAddEntry(crl, serial, serialLength, now, NULL, pki) == 0, "qelPKICRLAddEntry");
        free(serial);
    }
    if (crl != NULL) {
        check(qelPKICRLSign(crl, pki) == 0, "qelPKICRLSign through qelPKISDKSign");
        check(qelPKICRLEncode(&out.data, &out.length, crl, pki) == 0, "qelPKICRLEncode");
        qelPKICRLFree(crl, pki);
    }
    if (issuerName != NULL)
        qelPKINameFree(issuerName, pki);
    return out;
}

/* Reads a CRL back: the number of certificates it revokes. */
static int64_t revokedCount(QELPKIContext *pki, Bytes der)
{
    ASN1_CertificateList *crl = NULL;
    int64_t count = -1;
    if (qelPKICRLDecode(&crl, der.data, der.length, pki) != 0 || crl == NULL)
        return -1;
    count = crl->tbsCertList.revokedCertificates != NULL ? crl->tbsCertList.revokedCertificates->count : 0;
    qelPKICRLFree(crl, pki);
    return count;
}

static int32_t verifyList(QELContext *ctx, Bytes chain, Bytes trusted, Bytes crl)
{
    Bytes crls = certList(&crl, 1);
    int32_t status = qelX509VerifyCertificateList(ctx, chain.data, chain.length, trusted.data, trusted.length,
                                                  crls.data, crls.length);
    free(crls.data);
    return status;
}

/* The chain verified by the toolkit: the three certificates in the store,
   the CRL held for the intermediate. */
static int32_t verifyToolkit(QELPKIContext *pki, const Bytes *certs, QELPKICertificate *leaf, Bytes crl)
{
    ASN1_Name *issuer = NULL;
    int32_t status;
    int i;
    for (i = 0; i < 3; ++i)
        check(qelPKICertificateImport(certs[i].data, certs[i].length, pki) == 0, "qelPKICertificateImport");
    /* A CRL of the same issuer is taken only when it is newer: drop the one
       held before. */
    if (qelPKIGetNameCopy(&issuer, leaf, QELPKIName_Issuer, pki) == 0) {
        status = qelPKIRemoveCRL(issuer, pki);
        check(status == 0 || status == QELPKIError_NotFound, "qelPKIRemoveCRL");
        qelPKINameFree(issuer, pki);
    }
    check(qelPKIImportCRL(crl.data, crl.length, pki, QELPKIVerify_RequireFreshCRL) == 0, "qelPKIImportCRL (its signature checked)");
    return qelPKICertificateVerifyChain(leaf, QELPKIVerify_RequireFreshCRL, pki);
}

static void run(QELContext *ctx, QELKeyDB *db)
{
    QELKeyObject *rootKey = generate(ctx, db, "Test Root <root@example.org>");
    QELKeyObject *interKey = generate(ctx, db, "Test Intermediate <ca@example.org>");
    QELKeyObject *leafKey = generate(ctx, db, "Leaf <leaf@example.org>");
    QELKeyObject *rootSig = NULL, *interSig = NULL, *leafSig = NULL;
    QELCertAttribute rootAttrs[3], interAttrs[3], leafAttrs[5];
    Bytes certs[3] = {{NULL, 0}, {NULL, 0}, {NULL, 0}};
    QELPKICallbackData bound = {NULL, NULL, NULL};
    QELPKIContext *pki = NULL;
    QELPKICertificate *leaf = NULL, *inter = NULL;
    Bytes chain, trusted, goodCRL = {NULL, 0}, badCRL = {NULL, 0};
    int i;
    if (rootKey == NULL || interKey == NULL || leafKey == NULL)
        return;

    rootAttrs[0] = text(QELCertAttr_CommonName, "Test Root");
    rootAttrs[1] = text(QELCertAttr_Organization, "Example");
    rootAttrs[2].id = QELCertAttr_Extension;
    rootAttrs[2].length = sizeof kCAExtension;
    rootAttrs[2].value = kCAExtension;
    rootAttrs[2].reserved = 0;
    interAttrs[0] = text(QELCertAttr_CommonName, "Test Intermediate");
    interAttrs[1] = text(QELCertAttr_Organization, "Example");
    interAttrs[2] = rootAttrs[2];
    leafAttrs[0] = text(QELCertAttr_CommonName, "leaf.example.org");
    leafAttrs[1] = text(QELCertAttr_Organization, "Example");
    leafAttrs[2] = text(QELCertAttr_Country, "DE");
    leafAttrs[3] = text(QELCertAttr_DNSName, "leaf.example.org");
    leafAttrs[4] = text(QELCertAttr_RFC822Name, "leaf@example.org");

    /* Each issuer's passphrase unlocks the key that signs. */
    checkStatus(qelCreateSelfSignedX509Certificate(rootKey, &rootSig, qelOptionKind69(ctx, rootAttrs, 3),
                                                   qelOptionPassphrase(ctx, PASSPHRASE),
                                                   qelOptionValidityDays(ctx, 30), qelOptionLastOption(ctx)),
                "qelCreateSelfSignedX509Certificate (root)");
    if (rootSig != NULL)
        checkStatus(qelCreateX509Certificate(rootSig, interKey, &interSig, qelOptionKind69(ctx, interAttrs, 3),
                                             qelOptionPassphrase(ctx, PASSPHRASE), qelOptionValidityDays(ctx, 30),
                                             qelOptionLastOption(ctx)),
                    "qelCreateX509Certificate (intermediate)");
    if (interSig != NULL)
        checkStatus(qelCreateX509Certificate(interSig, leafKey, &leafSig, qelOptionKind69(ctx, leafAttrs, 5),
                                             qelOptionPassphrase(ctx, PASSPHRASE), qelOptionValidityDays(ctx, 30),
                                             qelOptionLastOption(ctx)),
                    "qelCreateX509Certificate (end entity with subjectAltName)");
    if (leafSig == NULL)
        return;

    /* The end entity's names, as the key database reads them. */
    printf("end-entity certificate:\n");
    printProperty(leafSig, QELProperty_X509SubjectText, "subject", "CN=leaf.example.org, O=Example, C=DE");
    printProperty(leafSig, QELProperty_X509IssuerText, "issuer", "CN=Test Intermediate, O=Example");
    printProperty(leafSig, QELProperty_X509DNSName, "subjectAltName dNSName", "leaf.example.org");

    certs[0] = certificateOf(ctx, leafSig);
    certs[1] = certificateOf(ctx, interSig);
    certs[2] = certificateOf(ctx, rootSig);
    if (certs[0].data == NULL || certs[1].data == NULL || certs[2].data == NULL)
        goto done;

    /* The toolkit over the platform's allocator, signing and verifying with
       the intermediate's key through the SDK-bound callbacks. */
    bound.options = qelOptionPassphrase(ctx, PASSPHRASE);
    bound.context = ctx;
    bound.key = interKey;
    check(qelPKIContextNew(&pki, NULL, qelPKISDKSign, &bound, qelPKISDKVerifyWithCertificate, &bound) == 0,
          "qelPKIContextNew");
    if (pki == NULL)
        goto done;
    check(qelPKICertificateDecode(&leaf, certs[0].data, certs[0].length, pki) == 0, "qelPKICertificateDecode");
    check(qelPKICertificateDecode(&inter, certs[1].data, certs[1].length, pki) == 0, "qelPKICertificateDecode");
    if (leaf == NULL || inter == NULL)
        goto done;

    /* The same names through the toolkit. */
    printName(pki, leaf, QELPKIName_Subject, "toolkit subject", "CN=leaf.example.org,O=Example,C=DE");
    printName(pki, leaf, QELPKIName_Issuer, "toolkit issuer", "CN=Test Intermediate,O=Example");

    goodCRL = makeCRL(pki, inter, NULL);
    badCRL = makeCRL(pki, inter, leaf);
    check(revokedCount(pki, goodCRL) == 0, "the first CRL revokes nothing");
    check(revokedCount(pki, badCRL) == 1, "the second CRL revokes the end entity");

    /* The certificate-list check: end entity and intermediate from the
       peer, the root trusted, the intermediate's CRL given. */
    chain = certList(certs, 2);
    trusted = certList(&certs[2], 1);
    check(chain.data != NULL && trusted.data != NULL, "the certificate lists");
    if (chain.data == NULL || trusted.data == NULL) {
        free(chain.data);
        free(trusted.data);
        goto done;
    }
    check(verifyList(ctx, chain, trusted, goodCRL) == QELError_NoErr,
          "qelX509VerifyCertificateList: the chain verifies with a CRL that does not list it");
    check(verifyList(ctx, chain, trusted, badCRL) == QELError_CertificateRevoked,
          "qelX509VerifyCertificateList: QELError_CertificateRevoked with a CRL that lists it");
    /* The last octet of the end entity's signature changed: the link to
       the intermediate fails. */
    chain.data[chain.length - 1 - certs[1].length - 3] ^= 0x01;
    check(verifyList(ctx, chain, trusted, goodCRL) == QELError_BadCertificateSignature,
          "qelX509VerifyCertificateList: QELError_BadCertificateSignature for a changed signature");
    free(chain.data);
    free(trusted.data);

    /* The toolkit's chain verification over its store. */
    check(verifyToolkit(pki, certs, leaf, goodCRL) == 0, "qelPKICertificateVerifyChain with a CRL");
    check(verifyToolkit(pki, certs, leaf, badCRL) == QELPKIError_Revoked,
          "qelPKICertificateVerifyChain: QELPKIError_Revoked");
    check(qelPKIErrorMessage(QELPKIError_Revoked) != NULL &&
              strcmp(qelPKIErrorMessage(QELPKIError_Revoked), "certificate revoked") == 0,
          "qelPKIErrorMessage");

done:
    qelPKICertificateFree(leaf, pki);
    qelPKICertificateFree(inter, pki);
    if (pki != NULL)
        qelPKIContextFree(pki);
    if (bound.options != NULL)
        qelOptionListFreePublic(bound.options);
    free(goodCRL.data);
    free(badCRL.data);
    for (i = 0; i < 3; ++i)
        free(certs[i].data);
}

int main(void)
{
    QELContext *ctx = NULL;
    QELKeyDB *db = NULL;
    checkStatus(qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping), "qelSDKInit");
    checkStatus(qelContextNew(QELSDKVersion, &ctx), "qelContextNew");
    if (ctx != NULL) {
        checkStatus(qelKeyDBNewInMemory(ctx, &db), "qelKeyDBNewInMemory");
        if (db != NULL) {
            run(ctx, db);
            checkStatus(qelKeyDBRelease(db), "qelKeyDBRelease");
        }
        checkStatus(qelContextFree(ctx), "qelContextFree");
    }
    checkStatus(qelSDKCleanup(), "qelSDKCleanup");
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
