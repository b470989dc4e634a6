// Toolkit context: creation over given and default allocators, the lists it
// starts with, the status messages and the codec-status translation, and
// certificate objects decoded from OpenSSL-made DER.
#include "pki_test_util.h"

#include "qelPKIExtensionInternal.h"
#include "qelPKINameInternal.h"

using namespace pkitest;

TEST(PKIContext, CreationAndTheListsItStartsWith)
{
    QELPKIContext *ctx = nullptr;
    // With every optional argument null, the context and its codec both take asn1DefaultAllocator,
    // and the codec's reserved field starts at zero.
    ASSERT_EQ(qelPKIContextNew(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ctx->allocator, &asn1DefaultAllocator);
    EXPECT_EQ(ctx->codec->allocator, &asn1DefaultAllocator);
    EXPECT_EQ(ctx->codec->reserved, 0u);
    // The DN list is the table in reverse; the understood list holds the
    // extensions path validation processes, then keyUsage, nameConstraints
    // and basicConstraints.
    int n = 0;
    // The list head is the table's last entry, and walking next meets indexes 29, 28 down to 0: n
    // = 0 checks index 29 and n = 29 checks index 0. Exactly 30 nodes shows each table row was
    // pushed at the front.
    const QELDNAttribute *a = ctx->dnAttributes;
    EXPECT_STREQ(a->keyword, "unstructuredAddress");
    for (; a != nullptr; a = a->next, ++n)
        EXPECT_STREQ(a->keyword, qelDNAttributeTable[29 - n].keyword);
    EXPECT_EQ(n, 30);
    ASSERT_NE(ctx->understoodExtensions, nullptr);
    const QELPKIExtensionNode *understood = ctx->understoodExtensions;
    // Each OID here is three content octets long, so toHex over three octets compares the whole
    // OID; the loop checks the first six nodes and the lines after it check the last three and the
    // null end.
    for (const char *oid : {"551d36", "551d25", "551d24", "551d21", "551d20", "551d11"}) {
        EXPECT_EQ(toHex(understood->entry->oid, 3), oid);
        understood = understood->next;
    }
    EXPECT_EQ(toHex(understood->entry->oid, 3), "551d0f");
    EXPECT_EQ(toHex(understood->next->entry->oid, 3), "551d1e");
    EXPECT_EQ(toHex(understood->next->next->entry->oid, 3), "551d13");
    EXPECT_EQ(understood->next->next->next, nullptr);
    EXPECT_EQ(qelPKIContextFree(ctx), 0);

    // An allocator with no free function is refused with -1; ctx is preset to a non-null value so
    // the test shows a failed call writes nullptr back.
    asn1test::TestAllocator broken;
    broken.base.free = nullptr;
    ctx = reinterpret_cast<QELPKIContext *>(1);
    EXPECT_EQ(qelPKIContextNew(&ctx, &broken.base, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(qelPKIContextNew(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(PKIContext, EveryFailedAllocationDuringCreationLeavesNothing)
{
    // failAt makes the allocator refuse that numbered request, so each pass lets one more
    // allocation through. Until creation succeeds, every failure must report -3, leave ctx null
    // and leave nothing live.
    for (long failAt = 0;; ++failAt) {
        asn1test::TestAllocator alloc;
        alloc.failAt = failAt;
        QELPKIContext *ctx = nullptr;
        const int32_t status = qelPKIContextNew(&ctx, &alloc.base, nullptr, nullptr, nullptr, nullptr);
        if (status == 0) {
            qelPKIContextFree(ctx);
            EXPECT_TRUE(alloc.live.empty());
            // Success only after 60 allocations means more than 60 failure points were walked.
            EXPECT_GT(failAt, 60);
            break;
        }
        EXPECT_EQ(status, -3);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(alloc.live.empty()) << "fail at " << failAt;
    }
}

TEST(PKIContext, MessagesAndTranslation)
{
    EXPECT_STREQ(qelPKIErrorMessage(-1), "invalid arguments");
    EXPECT_STREQ(qelPKIErrorMessage(-27), "one of notBefore or notAfter must be defined in privateKeyUsagePeriod");
    EXPECT_STREQ(qelPKIErrorMessage(-42), "certicicate policy does not match acceptable use");
    EXPECT_STREQ(qelPKIErrorMessage(-48), "inner and outer signature OIDs in cert do not match ");
    EXPECT_STREQ(qelPKIErrorMessage(-52), "v1 cert has version field present");
    EXPECT_STREQ(qelPKIErrorMessage(-53), "certificate is not yet valid");
    EXPECT_EQ(qelPKIErrorMessage(0), nullptr);
    EXPECT_STREQ(qelPKIErrorMessage(-54), "revocation status of certificate is unknown");
    EXPECT_STREQ(qelPKIErrorMessage(-55), "certificate purpose not allowed by extended key usage");
    EXPECT_STREQ(qelPKIErrorMessage(-56), "signature algorithm not supported");
    EXPECT_EQ(qelPKIErrorMessage(-57), nullptr);

    // Each row pairs a codec status with the toolkit status it becomes; codes with no row of their
    // own, such as -70, -99 or the positive 5, fall to -21.
    const int32_t table[][2] = {{0, 0},     {-1, -2},   {-2, -2},   {-3, -2},   {-4, -21}, {-5, -2},
                                {-6, -1},   {-7, -1},   {-8, -1},   {-9, -2},   {-13, -2}, {-16, -2},
                                {-17, -3},  {-18, -2},  {-19, -2},  {-20, -21}, {-50, -2}, {-60, -24},
                                {-61, -25}, {-70, -21}, {-99, -21}, {5, -21}};
    for (const auto &row : table)
        EXPECT_EQ(qelPKIErrorFromASN1(row[0]), row[1]) << row[0];
}

TEST(PKIContext, CertificateObjectsFromOpenSSL)
{
    Context ctx;
    for (const char *file : {"cert_rsa_v3_ca.der", "cert_rsa_v1.der", "cert_dsa_v3_gentime.der"}) {
        SCOPED_TRACE(file);
        const Bytes der = asn1test::fixture(file);
        QELPKICertificate *cert = nullptr;
        ASSERT_EQ(qelPKICertificateDecode(&cert, der.data(), der.size(), ctx), 0);
        EXPECT_EQ(cert->certificate, cert->owned);
        // The signed form keeps the to-be-signed octets as received.
        const ASN1_Any &tbs = cert->signedForm->toBeSigned;
        ASSERT_GT(tbs.length, 4u);
        // The to-be-signed octets start after the outer SEQUENCE header: tag and length octet,
        // plus der[1] & 0x7F more length octets in long form. For der[1] = 0x82 the offset is 2 +
        // 2 = 4.
        EXPECT_EQ(0, std::memcmp(tbs.data, der.data() + (der[1] & 0x80 ? 2 + (der[1] & 0x7F) : 2), tbs.length));
        qelPKICertificateFree(cert, ctx);
    }
    QELPKICertificate *cert = reinterpret_cast<QELPKICertificate *>(1);
    // A SEQUENCE holding one INTEGER is valid DER but not a certificate, so decoding gives -2 and
    // nulls the preset pointer; a zero length is an argument error, -1.
    const Bytes junk = hex("30 03 02 01 01");
    EXPECT_EQ(qelPKICertificateDecode(&cert, junk.data(), junk.size(), ctx), -2);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(qelPKICertificateDecode(&cert, junk.data(), 0, ctx), -1);
}
