// CA enrolment requests: web-form bodies against the field tables (values,
// rules and character sets), and requests of database keys that OpenSSL
// verifies, with their subject, extensions, challenge and form wrapper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asn1Enrol.h"
#include "pki_ring_fixture.h"
#include "pki_test_util.h"
#include "qelPKIEnrolRequestInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a form field whose value points into the caller's string without copying it, with the
// length taken by strlen, so the string must outlive the field and cannot hold a NUL.
QELFormField field(const char *name, const char *value)
{
    return {name, std::strlen(value), reinterpret_cast<const std::uint8_t *>(value)};
}
// Same for a certificate attribute: the value points into the caller's string, its length comes
// from strlen and the last member is left 0.
QELCertAttribute attr(std::int32_t id, const char *value)
{
    return {id, std::strlen(value), reinterpret_cast<const std::uint8_t *>(value), 0};
}

// Every test here runs the codec against a tracking allocator, so each buffer the form code hands
// out has to go back through alloc.base before the fixture is destroyed.
class FormTest : public ::testing::Test {
protected:
    // The body, or "status N".
    std::string body(int type, std::vector<QELFormField> fields)
    {
        // The encoder gets no count, only fields.data(), so the list is closed with an all-null
        // entry; fields is a copy, so the caller's vector stays as it was.
        fields.push_back({nullptr, 0, nullptr});
        char *out = nullptr;
        const int32_t status = qelFormEncodeFields(&codec, type, fields.data(), &out);
        // On a non-zero status no body may be handed out, and the status is turned into text so
        // that a table row can expect either a body or a failure in one string.
        if (status != 0) {
            EXPECT_EQ(out, nullptr);
            return "status " + std::to_string(status);
        }
        // The text is copied before the body goes back to the allocator it came from, which keeps
        // the live-set check in the destructor passing.
        std::string text = out;
        alloc.base.free(&alloc.base, out);
        return text;
    }
    // Runs after each test body, so a body or buffer a test forgot to free fails that test.
    ~FormTest() override { EXPECT_TRUE(alloc.live.empty()); }
    // alloc must stay declared before codec: members are built in declaration order, and codec
    // takes the address of alloc.base.
    asn1test::TestAllocator alloc;
    ASN1Context codec{0, &alloc.base};
};

TEST_F(FormTest, BodiesAndStatuses)
{
    // The base end-user body for type 0; each row below changes or adds one field, so it expects
    // this body apart from that change.
    const std::vector<QELFormField> endUser = {field("cert_type", "end-user"), field("corp_company", "AB Ltd"),
                                               field("org_unit", "R+D"), field("mail_email", "ann"),
                                               field("challenge", "c 1")};
    // A space becomes '+', a literal '+' becomes %2B, and the fields come out in the order given,
    // joined by '&'.
    EXPECT_EQ(body(0, endUser), "cert_type=end-user&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=ann&challenge=c+1");
    // Both helpers take the list by value, so no row changes endUser itself.
    auto with = [&](std::vector<QELFormField> base, const QELFormField &extra) {
        base.push_back(extra);
        return base;
    };
    auto withField = [&](std::vector<QELFormField> base, std::size_t i, const QELFormField &f) {
        base[i] = f;
        return base;
    };
    // Challenge lengths on either side of the limit: 32 octets pass, 33 give status -7.
    const std::string c32(32, 'c'), c33(33, 'c');
    // The rows pin the tables: '&' and '%' are in no set (-1) while '=' and '+' are escaped; the
    // mail set keeps quotes, '@', '_', brackets and ':' as they are but takes no space; a missing
    // challenge gives -3, a common_name in the server table -4, a cert_type other than the table's
    // -5 (an empty one passes), embed_email outside yes/no -6 only for type 0 ("ye" passes), a
    // challenge over 32 octets -7, and authenticate other than "pending" -8.
    struct Row {
        const char *name;
        int type;
        std::vector<QELFormField> fields;
        std::string expect;
    } rows[] = {
        {"& in no set", 0, withField(endUser, 1, field("corp_company", "A&B Ltd")), "status -1"},
        {"= and + encoded", 0, withField(endUser, 4, field("challenge", "a=b+c")),
         "cert_type=end-user&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=ann&challenge=a%3Db%2Bc"},
        {"% in no set", 0, withField(endUser, 4, field("challenge", "100%")), "status -1"},
        {"mail set", 0, withField(endUser, 3, field("mail_email", "\"a b\"@[x]")), "status -1"},
        {"mail characters", 0, withField(endUser, 3, field("mail_email", "\"a_b+c\"@[x:y].z")),
         "cert_type=end-user&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=\"a_b%2Bc\"@[x:y].z&challenge=c+1"},
        {"no challenge", 0, {endUser.begin(), endUser.end() - 1}, "status -3"},
        {"server refuses common_name", 2,
         {field("cert_type", "server"), field("corp_company", "A"), field("org_unit", "U"), field("challenge", "c"),
          field("common_name", "x")},
         "status -4"},
        {"type word", 0, withField(endUser, 0, field("cert_type", "server")), "status -5"},
        {"word and a further octet", 0, withField(endUser, 0, field("cert_type", "end-users")), "status -5"},
        {"empty word", 0, withField(endUser, 0, field("cert_type", "")),
         "cert_type=&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=ann&challenge=c+1"},
        {"embed yes/no", 0, with(endUser, field("embed_email", "maybe")), "status -6"},
        {"embed prefix", 0, with(endUser, field("embed_email", "ye")),
         "cert_type=end-user&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=ann&challenge=c+1&embed_email=ye"},
        {"ipsec embed any", 1,
         {field("cert_type", "ipsec"), field("corp_company", "A"), field("org_unit", "U"), field("mail_email", "m"),
          field("challenge", "c"), field("embed_email", "maybe")},
         "cert_type=ipsec&corp_company=A&org_unit=U&mail_email=m&challenge=c&embed_email=maybe"},
        {"challenge 33", 0, withField(endUser, 4, field("challenge", c33.c_str())), "status -7"},
        {"challenge 32", 0, withField(endUser, 4, field("challenge", c32.c_str())),
         "cert_type=end-user&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=ann&challenge=" + c32},
        {"pending", 0, with(endUser, field("authenticate", "pending")),
         "cert_type=end-user&corp_company=AB+Ltd&org_unit=R%2BD&mail_email=ann&challenge=c+1&authenticate=pending"},
        {"not pending", 0, with(endUser, field("authenticate", "later")), "status -8"},
    };
    // row.name is streamed into the failure message so the failing row can be told apart.
    for (const Row &row : rows)
        EXPECT_EQ(body(row.type, row.fields), row.expect) << row.name;
    // Statuses to codes.
    EXPECT_EQ(qelFormStatusToError(-1), QELError_EnrollmentStatus1);
    EXPECT_EQ(qelFormStatusToError(-3), QELError_EnrollmentStatus3);
    EXPECT_EQ(qelFormStatusToError(-4), QELError_EnrollmentStatus4);
    EXPECT_EQ(qelFormStatusToError(-5), QELError_EnrollmentFieldMissing);
    EXPECT_EQ(qelFormStatusToError(-6), QELError_PKIOperationFailed);
    EXPECT_EQ(qelFormStatusToError(-7), QELError_EnrollmentStatus7);
    EXPECT_EQ(qelFormStatusToError(-8), QELError_EnrollmentStatus8);
    // A status without a code of its own, whether -2, the out-of-range -9 or a positive 3, maps to
    // PKIOperationFailed, as -6 does.
    EXPECT_EQ(qelFormStatusToError(-2), QELError_PKIOperationFailed);
    EXPECT_EQ(qelFormStatusToError(-9), QELError_PKIOperationFailed);
    EXPECT_EQ(qelFormStatusToError(3), QELError_PKIOperationFailed);
}

TEST_F(FormTest, AppendGrowsFourAtATime)
{
    // Starting from a one-octet buffer, the capacity grows by four each time it is full: the first
    // octet fits in 1, the second raises it to 5, the sixth to 9, as the expectation below checks.
    std::uint64_t count = 0, capacity = 1;
    // The buffer comes from alloc, the allocator the codec holds, and each call's result replaces
    // buffer, so only the last one is freed at the end.
    auto *buffer = static_cast<std::uint8_t *>(alloc.base.alloc(&alloc.base, 1));
    for (int i = 0; i < 6; ++i)
        buffer = qelFormAppendByte(&codec, static_cast<std::uint8_t>('a' + i), buffer, &count, &capacity);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(capacity, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 6), "abcdef");
    alloc.base.free(&alloc.base, buffer);
}

class EnrolRequestTest : public pkitest::RingTest {
protected:
    void SetUp() override
    {
        pkitest::RingTest::SetUp();
        // Every check here hands the DER to the openssl command, so without it the test is skipped
        // once the ring is set up.
        if (!pkitest::havePeers())
            GTEST_SKIP() << "no OpenSSL";
    }
    QELStatus request(QELKeyObject *key, const char *pass, std::int32_t requestClass,
                      const std::vector<QELCertAttribute> &attributes, Bytes &out)
    {
        // Builds an option list carrying the passphrase, asks for a request of the given class and
        // copies the library's buffer into out before freeing it with qelMemFree; when no buffer
        // comes back, out ends up empty, as the refusal checks below expect.
        QELOptionList *options = nullptr;
        EXPECT_EQ(qelOptionListBuildPublic(ctx, &options, qelOptionPassphrase(ctx, pass), qelOptionLastOption(ctx)),
                  QELError_NoErr);
        std::uint8_t *data = nullptr;
        std::uint64_t length = 0;
        const QELStatus s = qelCACreateEnrolmentRequest(ctx, key, requestClass, attributes.data(),
                                                        static_cast<std::uint32_t>(attributes.size()), options, &data,
                                                        &length);
        out.assign(data, data + length);
        if (data != nullptr) {
            EXPECT_EQ(qelMemFree(data), QELError_NoErr);
        }
        return s;
    }
    // OpenSSL's text of a request it verified; empty when it does not verify.
    std::string verified(const Bytes &der)
    {
        // The request must first pass openssl req -verify and is printed only on exit status 0;
        // RFC2253 naming escapes ',' and '+' with a backslash, which the subject checks look for.
        dir.write("req.der", der);
        if (dir.sh("openssl req -verify -noout -inform DER -in req.der") != 0)
            return "";
        return pkitest::run("openssl req -text -noout -nameopt RFC2253 -inform DER -in " + (dir / "req.der") +
                            " 2>/dev/null");
    }
    pkitest::Workdir dir;
};

TEST_F(EnrolRequestTest, RequestsOpenSSLVerifies)
{
    // An empty token comes before tok1 and tok2, and the text must show tok1 as the challenge
    // password and nothing of tok2: the empty one is passed over and only the first non-empty
    // token is used.
    const std::vector<QELCertAttribute> attributes = {
        attr(QELCertAttr_Organization, "Acme"), attr(QELCertAttr_CommonName, "Doe, John+OU=Admins"),
        attr(QELCertAttr_DNSName, "h.example"), attr(QELCertAttr_OnsiteToken, ""),
        attr(QELCertAttr_OnsiteToken, "tok1"), attr(QELCertAttr_OnsiteToken, "tok2")};
    Bytes der;
    // The same attributes are signed with both ring keys, each unlocked by its own passphrase.
    for (auto [key, pass] : {std::pair{keys[0], "alice-pass"}, std::pair{keys[1], "bob-pass"}}) {
        ASSERT_EQ(request(key, pass, 11000, attributes, der), QELError_NoErr);
        const std::string text = verified(der);
        ASSERT_FALSE(text.empty());
        // The user's comma and plus stay inside the one common name.
        EXPECT_NE(text.find("Subject: O=Acme,CN=Doe\\, John\\+OU=Admins"), std::string::npos) << text;
        EXPECT_NE(text.find("DNS:h.example"), std::string::npos) << text;
        EXPECT_NE(text.find("challengePassword        :tok1"), std::string::npos) << text;
        EXPECT_EQ(text.find("tok2"), std::string::npos);
        // signingTime must be among the request's attributes as well.
        EXPECT_NE(text.find("signingTime"), std::string::npos) << text;
    }
    // der still holds the second key's request from the loop's last pass, which OpenSSL shows
    // signed with DSA over SHA-256.
    EXPECT_NE(verified(der).find("dsa_with_SHA256"), std::string::npos);
    // A wrong passphrase: the request cannot be signed.
    EXPECT_EQ(request(keys[0], "wrong", 11000, attributes, der), QELError_CertRequestFailed);
    EXPECT_TRUE(der.empty());
    // A challenge outside the PrintableString set does not encode.
    EXPECT_EQ(request(keys[0], "alice-pass", 11000, {attr(QELCertAttr_OnsiteToken, "a@b")}, der), QELError_ASN1Error);
    // An attribute id the subject encoder has no entry for, here 44, is refused with
    // UnknownDNAttribute rather than dropped.
    EXPECT_EQ(request(keys[0], "alice-pass", 11000, {attr(44, "x")}, der), QELError_UnknownDNAttribute);
    // The grouping class ends the subject in one multi-valued RDN.
    ASSERT_EQ(request(keys[0], "alice-pass", 11003,
                      {attr(QELCertAttr_CommonName, "Ann"), attr(QELCertAttr_Organization, "Acme"),
                       attr(QELCertAttr_SerialNumber, "7")},
                      der),
              QELError_NoErr);
    EXPECT_NE(verified(der).find("Subject: O=Acme,CN=Ann+serialNumber=7"), std::string::npos) << verified(der);
}

TEST_F(EnrolRequestTest, WebFormRequest)
{
    const std::vector<QELCertAttribute> ipsec = {
        attr(QELCertAttr_CertType, "ipsec"),      attr(QELCertAttr_CommonName, "gw one"),
        attr(QELCertAttr_Email, "gw@x.example"), attr(QELCertAttr_Organization, "Acme"),
        attr(QELCertAttr_OrganizationalUnit, "Net"), attr(QELCertAttr_Challenge, "s3cret"),
        attr(QELCertAttr_OnsiteToken, "tok")};
    Bytes der;
    // Class 11002 returns an EnrolFormRequest that wraps the signed request together with a form
    // body built from the same attributes.
    ASSERT_EQ(request(keys[0], "alice-pass", 11002, ipsec, der), QELError_NoErr);
    asn1test::TestAllocator alloc;
    ASN1Context codec{0, &alloc.base};
    ASN1_EnrolFormRequest *wrapper = nullptr;
    std::int32_t err = 0;
    // The unpacked length must equal the whole DER, so nothing trails the wrapper.
    ASSERT_EQ(asn1Unpack_EnrolFormRequest(&codec, &wrapper, der.data(), der.size(), &err), der.size());
    ASSERT_NE(wrapper->formFields, nullptr);
    // Attributes map to form names (Email to mail_email, Organization to corp_company,
    // OrganizationalUnit to org_unit) in the order given; the space in "gw one" becomes '+' while
    // '@' stays.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wrapper->formFields->data), wrapper->formFields->length),
              "cert_type=ipsec&common_name=gw+one&mail_email=gw@x.example&corp_company=Acme&org_unit=Net&"
              "challenge=s3cret&onsite_token=tok");
    // The inner request is copied out before the wrapper is freed, so its bytes no longer depend
    // on the wrapper.
    const Bytes inner(wrapper->request.data, wrapper->request.data + wrapper->request.length);
    asn1Free_EnrolFormRequest(&codec, wrapper);
    const std::string text = verified(inner);
    ASSERT_FALSE(text.empty());
    // Unlike class 11000, the challenge and token travel only in the form body, so the inner
    // request carries no challengePassword.
    EXPECT_EQ(text.find("challengePassword"), std::string::npos);
    // 30 L (request) (04 L body)
    EXPECT_EQ(der[0], 0x30);

    // Copies ipsec without every attribute of the given id.
    auto without = [&](std::int32_t id) {
        std::vector<QELCertAttribute> v;
        for (const QELCertAttribute &a : ipsec)
            if (a.id != id)
                v.push_back(a);
        return v;
    };
    // A server request that keeps its common name: the form's status -4 reaches the caller as
    // EnrollmentStatus4, and no output is left.
    auto server = without(QELCertAttr_Email);
    server[0] = attr(QELCertAttr_CertType, "server");
    EXPECT_EQ(request(keys[0], "alice-pass", 11002, server, der), QELError_EnrollmentStatus4);
    EXPECT_TRUE(der.empty());
    // Without a challenge, form status -3 surfaces as EnrollmentStatus3; without a cert type, or
    // with one no table knows, the result is EnrollmentFieldMissing, the code status -5 maps to.
    EXPECT_EQ(request(keys[0], "alice-pass", 11002, without(QELCertAttr_Challenge), der), QELError_EnrollmentStatus3);
    EXPECT_EQ(request(keys[0], "alice-pass", 11002, without(QELCertAttr_CertType), der),
              QELError_EnrollmentFieldMissing);
    auto other = ipsec;
    other[0] = attr(QELCertAttr_CertType, "router");
    EXPECT_EQ(request(keys[0], "alice-pass", 11002, other, der), QELError_EnrollmentFieldMissing);
    // The embed flag becomes "yes" or "no"; the end-user table takes it.
    const std::vector<QELCertAttribute> endUser = {
        attr(QELCertAttr_CertType, "end-user"), attr(QELCertAttr_Organization, "Acme"),
        attr(QELCertAttr_OrganizationalUnit, "Net"), attr(QELCertAttr_Email, "a@x.example"),
        attr(QELCertAttr_Challenge, "c"),
        {QELCertAttr_EmbedEmail, 0, reinterpret_cast<const std::uint8_t *>(std::uintptr_t{0}), 0}};
    // The embed attribute has a null value pointer and zero length, and the body must still carry
    // "&embed_email=no", so a zero flag reads as "no".
    ASSERT_EQ(request(keys[0], "alice-pass", 11002, endUser, der), QELError_NoErr);
    // The whole DER is searched as hex for the 15 octets of "&embed_email=no", which finds the
    // text wherever it sits without treating the DER as a C string.
    const std::string hex = pkitest::toHex(der.data(), der.size());
    EXPECT_NE(hex.find(pkitest::toHex(reinterpret_cast<const std::uint8_t *>("&embed_email=no"), 15)),
              std::string::npos);
}

} // namespace
