// SCEP-style enrolment messages. The requester signs with a temporary
// self-signed certificate (a CA has not certified the key yet), so the
// message carries everything needed to check it; the CA's key, when given,
// gets the content enveloped so that only it reads the request.
#include "qelPKIEnrolMessageInternal.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "asn1Enrol.h"
#include "qelAlgorithms.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelHash.h"
#include "qelHelpers.h"
#include "qelKeyMan.h"
#include "qelKeyObjInternal.h"
#include "qelKeyProperty.h"
#include "qelOptionList.h"
#include "qelOptionListInternal.h"
#include "qelPKICertificateInternal.h"
#include "qelPKIConvertInternal.h"
#include "qelPKIKeyInfoInternal.h"
#include "qelPKINameInternal.h"
#include "qelPKIPKCS7Internal.h"

using qel::pki::CodecBlock;
using qel::pki::Held;
using qel::pki::packRecord;

namespace {

using u8 = std::uint8_t;

// Dotted content type handed to both the envelope and the signed data as the type of what they
// carry.
constexpr char kData[] = "1.2.840.113549.1.7.1";
// Dotted type given to the ContentInfo that wraps a non-bare envelope.
constexpr char kEnvelopedData[] = "1.2.840.113549.1.7.3";
// The content encryption of the envelope: AES-128-CBC, which every RFC
// 8894 authority takes, unless the option list names another cipher (an
// authority that announces only DES3 asks for triple DES).
struct EnvelopeCipher {
    // Matched against the value of the cipher option, or against AES-128 when the option is
    // absent.
    std::int32_t cipher;
    // Dotted identifier handed to the envelope as its content encryption algorithm.
    const char *oid;
};
// Searched in order by envelopeCipher; a cipher number outside these four rows is unsupported.
constexpr EnvelopeCipher kEnvelopeCiphers[] = {
    {QELCipherAlgorithm_AES128, "2.16.840.1.101.3.4.1.2"},
    {QELCipherAlgorithm_AES192, "2.16.840.1.101.3.4.1.22"},
    {QELCipherAlgorithm_AES256, "2.16.840.1.101.3.4.1.42"},
    {QELCipherAlgorithm_3DES, "1.2.840.113549.3.7"},
};
// The digest identifier for every signer algorithm that signingAlgorithms accepts.
constexpr char kSHA256[] = "2.16.840.1.101.3.4.2.1";
// Largest certificate, in octets, that the key export may return.
constexpr std::uint64_t kCertificateMaximum = 4096;
// Passed to the key export as its output format to ask for the key's certificate.
constexpr std::int32_t kFormatCertificate = 10000;
constexpr std::int64_t kTemporaryValidity = 86400;
constexpr std::size_t kUserIDBuffer = 255;

// RFC 8894 id-attributes arc 2.16.840.1.113733.1.9.
constexpr u8 kMessageTypeOID[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x45, 0x01, 0x09, 0x02};
constexpr u8 kSenderNonceOID[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x45, 0x01, 0x09, 0x05};
constexpr u8 kTransactionIDOID[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x45, 0x01, 0x09, 0x07};
// Content length of each of the three attribute OIDs below, which qelPKIAddAttribute assumes for
// every type it is given.
constexpr std::size_t kSCEPOIDLength = 10;
constexpr std::size_t kNonceLength = 16;
// An encoded ASN.1 NULL, used as the parameters of the digest and the signature when the signer's
// algorithm takes them.
constexpr u8 kNullParameters[] = {0x05, 0x00};

// What a kind asks for; messageType 0 marks a kind outside the table.
struct Kind {
    // Written into the message-type attribute, either as decimal text or as an INTEGER.
    int messageType;
    // True writes the message type as a PrintableString of its decimal digits; false writes it as
    // an INTEGER.
    bool typePrintable;
    // True writes the transaction ID as uppercase hex text; false writes it as an unsigned
    // INTEGER.
    bool idPrintable;
    bool request;    // the content is a PKCS #10 request (or a form request)
    // True when the PKCS #10 request sits inside an enrol form request; only kind 10002 sets it.
    bool formRequest;
};

Kind kindOf(std::int32_t kind)
{
    // Truncating division splits the offset into two digits: for example, 10013 gives tens 1 and
    // units 3.
    const std::int32_t tens = (kind - 10000) / 10, units = (kind - 10000) % 10;
    // Units above 5 and offsets above 25 are rejected, so tens is at most 2 and always indexes
    // types within bounds.
    if (kind < 10000 || kind > 10025 || kind == kQELEnrolKindPassThrough || units > 5)
        return {};
    static constexpr int types[] = {19, 20, 22};
    // Trace: 10013 gives type 20 with a printable type and ID and no request; 10004 gives type 19
    // with a printable type, an INTEGER ID and a request. Units 3 to 5 print the type, but only
    // units 3 prints the ID.
    return {types[tens], units >= 3, units == 3, tens == 0, kind == 10002};
}

// Filled by signingAlgorithms for the SignedData; a null parameters pointer with length 0 means
// the field is left out.
struct Algorithms {
    const char *digest;
    const u8 *digestParameters;
    std::uint64_t digestParametersLength;
    const char *signature;
    const u8 *signatureParameters;
    std::uint64_t signatureParametersLength;
};

using OptionsHeld = qel::Owned<QELOptionList, qelOptionListFreePublic>;
using CertificateHeld = Held<ASN1_Certificate, asn1Free_Certificate>;
using AttributesHeld = Held<ASN1_Attributes, asn1Free_Attributes>;

// Encodes a record into out through its size and pack functions; out of memory keeps its meaning,
// and every other failure becomes QELError_ASN1Error.
template <typename R>
QELStatus packValue(ASN1Context *codec, R *record, std::uint64_t (*pack)(ASN1Context *, u8 *, std::uint64_t, R *,
                                                                         std::int32_t *),
                    std::uint64_t (*size)(ASN1Context *, R *, std::int32_t), CodecBlock &out)
{
    const std::int32_t s = packRecord(&out.data, &out.length, record, codec, size, pack);
    if (s == 0)
        return 0;
    return s == QELPKIError_OutOfMemory ? QELError_OutOfMemory : QELError_ASN1Error;
}

// A PrintableString or an INTEGER value element.
QELStatus printableValue(ASN1Context *codec, const std::string &text, CodecBlock &out)
{
    // The record points into the string's own buffer, so text must stay alive until the pack below
    // is done.
    ASN1_OctetString value{text.size(), reinterpret_cast<u8 *>(const_cast<char *>(text.data()))};
    return packValue(codec, &value, asn1Pack_PrintableString, asn1Sizeof_OctetString, out);
}

// With a magnitude, its octets are set as an unsigned value; without one, the small value is set
// instead.
QELStatus integerValue(ASN1Context *codec, const u8 *magnitude, std::uint64_t length, int value, CodecBlock &out)
{
    // The temporary INTEGER is freed by its holder on every return, once its encoding is in out.
    Held<ASN1_Integer, asn1Free_OctetString> integer(codec, asn1New_OctetString(codec));
    if (integer.get() == nullptr)
        return QELError_OutOfMemory;
    const std::int32_t set = magnitude != nullptr ? asn1SetUnsignedInteger(codec, integer.get(), magnitude, length)
                                                  : asn1SetIntegerValue(codec, integer.get(), value);
    if (set != 0)
        return QELError_ASN1Error;
    return packValue(codec, integer.get(), asn1Pack_Integer, asn1Sizeof_Integer, out);
}

QELStatus addAttribute(ASN1Context *codec, const u8 *oid, const CodecBlock &value, ASN1_Attributes *set)
{
    const std::int32_t s = qelPKIAddAttribute(codec, oid, value.data, value.length, set);
    // Every failure from qelPKIAddAttribute, bad arguments included, is reported as out of memory.
    return s == 0 ? 0 : QELError_OutOfMemory;
}

// The subject of the temporary certificate from the signer's primary user
// ID: the name before an address in angle brackets. The name is escaped,
// so a comma or plus in it stays inside the one common name.
QELStatus nameFromUserID(QELKeyObject *signer, QELPKIContext *toolkit, Held<ASN1_Name, asn1Free_Name> &name)
{
    QELKeyObject *userID = nullptr;
    // A signer with no primary user ID has no name to give the certificate.
    if (qelKeyGetPrimaryUserID(signer, &userID) != 0 || userID == nullptr)
        return QELError_PKIOperationFailed;
    char buffer[kUserIDBuffer] = {};
    std::size_t length = 0;
    const QELStatus s = qelKeyObjGetDataProperty(userID, QELProperty_UserIDNamePart, buffer, sizeof buffer, &length);
    // A name that does not fit is still used: the buffer then holds its first 255 octets.
    if (s != 0 && s != QELError_BufferTooSmall)
        return QELError_PKIOperationFailed;
    // Clamps the reported length to the buffer, because after truncation the reported length can
    // be larger than the buffer.
    std::size_t n = length < sizeof buffer ? length : sizeof buffer;
    // For example, "Test User <t@x>" is cut at the bracket and the trailing space is trimmed,
    // leaving "Test User"; a name with no bracket is kept whole.
    if (const void *bracket = std::memchr(buffer, '<', n)) {
        n = static_cast<std::size_t>(static_cast<const char *>(bracket) - buffer);
        while (n != 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t'))
            --n;
    }
    std::string text = "cn=";
    qel::pki::escapeDNValue(text, reinterpret_cast<const u8 *>(buffer), n);
    ASN1_Name *raw = nullptr;
    if (qelPKINameNew(&raw, toolkit) != 0)
        return QELError_PKIOperationFailed;
    // The Name goes into its holder before parsing, so a failed parse still frees it.
    name.reset(raw);
    return qelPKINameFromText(name.get(), text.c_str(), toolkit) == 0 ? 0 : QELError_PKIOperationFailed;
}

// The caller's PKCS #10 request (inside a form request for kind 10002).
QELStatus requestOf(ASN1Context *codec, const u8 *content, std::uint64_t length, bool form,
                    Held<ASN1_CertificationRequest, asn1Free_CertificationRequest> &request)
{
    std::int32_t err = 0;
    // Each unpack must use exactly the given length with no error, so trailing octets reject the
    // input.
    if (form) {
        Held<ASN1_EnrolFormRequest, asn1Free_EnrolFormRequest> wrapper(codec);
        if (asn1Unpack_EnrolFormRequest(codec, wrapper.out(), content, length, &err) != length || err != 0 ||
            wrapper.get() == nullptr)
            return QELError_PKIOperationFailed;
        // Cleared so that the inner unpack reports only its own error.
        err = 0;
        // The inner request is decoded from the wrapper's request octets, not from the caller's
        // content.
        const std::uint64_t n = wrapper->request.length;
        if (asn1Unpack_CertificationRequest(codec, request.out(), wrapper->request.data, n, &err) != n || err != 0 ||
            request.get() == nullptr)
            return QELError_PKIOperationFailed;
        return 0;
    }
    if (asn1Unpack_CertificationRequest(codec, request.out(), content, length, &err) != length || err != 0 ||
        request.get() == nullptr)
        return QELError_PKIOperationFailed;
    return 0;
}

// Shared state for one message: the codec that owns every record built here, the toolkit for
// certificate work, the callback data for encryption and signing, and the envelope cipher.
struct Builder {
    QELContext *context;
    QELPKISDKToolkit &toolkit;
    QELPKICallbackData &callback;
    ASN1Context *codec;
    // Dotted identifier chosen by envelopeCipher.
    const char *contentCipher;

    // Finds the recipient key's certificate, makes it the only recipient, and builds an envelope
    // wrapped in a ContentInfo (bare 0); any build failure becomes QELError_PKIEnvelopeFailed.
    QELStatus envelope(QELKeyObject *recipientKey, const u8 *content, std::uint64_t length, CodecBlock &out)
    {
        ASN1_Certificate *raw = nullptr;
        const QELStatus s = qelPKIGetKeyCertificate(context, recipientKey, codec, &raw);
        if (s != 0)
            return s;
        CertificateHeld certificate(codec, raw);
        QELPKIRecipient recipient{certificate.get(), recipientKey, nullptr, nullptr, 0};
        QELPKIRecipientNode node{&recipient, nullptr};
        if (qelPKIBuildEnvelopedData(&out.data, &out.length, content, length, 0, kData, contentCipher, &node,
                                     qelPKISDKEncryptContent, &callback, codec) != 0)
            return QELError_PKIEnvelopeFailed;
        return 0;
    }

    // The temporary certificate: issuer and subject the same Name, valid
    // for a day from now, signed by the signer key.
    QELStatus temporaryCertificate(QELKeyObject *signer, const Kind &kind, const u8 *content, std::uint64_t length,
                                   const QELPublicKeyInfo &info, CertificateHeld &out)
    {
        Held<ASN1_CertificationRequest, asn1Free_CertificationRequest> request(codec);
        Held<ASN1_Name, asn1Free_Name> ownName(codec);
        const ASN1_Name *subject = nullptr;
        QELStatus s;
        // Request kinds take the subject from the PKCS #10 request; other kinds take it from the
        // signer's user ID.
        if (kind.request) {
            s = requestOf(codec, content, length, kind.formRequest, request);
            subject = request.get() != nullptr ? &request->certificationRequestInfo.subject : nullptr;
        } else {
            s = nameFromUserID(signer, toolkit.get(), ownName);
            subject = ownName.get();
        }
        if (s != 0)
            return s;
        u8 serial[8];
        if ((s = qelContextGetRandomBytes(qelKeyObjContext(signer), serial, sizeof serial)) != 0)
            return s;
        // Clearing the top bit keeps the 8-octet serial a positive INTEGER, because the first
        // octet carries the sign.
        serial[0] &= 0x7F;
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        QELPKICertificate *made = nullptr;
        if (qelPKICertificateCreate(&made, 0, serial, sizeof serial, info.signatureAlgorithm,
                                    info.signatureAlgorithmLength, info.signatureParameters,
                                    info.signatureParametersLength, subject, now, now + kTemporaryValidity, subject,
                                    nullptr, info.algorithm, info.algorithmLength, info.publicKey,
                                    info.publicKeyLength, info.parameters, info.parametersLength,
                                    toolkit.get()) != 0)
            return QELError_PKIOperationFailed;
        // The toolkit certificate is encoded and then decoded again into a codec record so that
        // later steps can read its fields. The toolkit object is freed right after encoding,
        // whatever the result.
        CodecBlock der(codec);
        const std::int32_t encoded = qelPKICertificateEncode(&der.data, &der.length, made, toolkit.get());
        qelPKICertificateFree(made, toolkit.get());
        std::int32_t err = 0;
        if (encoded != 0 || asn1Unpack_Certificate(codec, out.out(), der.data, der.length, &err) != der.length ||
            err != 0 || out.get() == nullptr)
            return QELError_PKIOperationFailed;
        return 0;
    }

    // Adds three attributes to set in this order: the message type, a fresh sender nonce and the
    // transaction ID.
    QELStatus attributes(const Kind &kind, const u8 *transactionID, std::uint64_t transactionIDLength,
                         ASN1_Certificate *certificate, ASN1_Attributes *set)
    {
        CodecBlock value(codec);
        QELStatus s = kind.typePrintable ? printableValue(codec, std::to_string(kind.messageType), value)
                                         : integerValue(codec, nullptr, 0, kind.messageType, value);
        if (s != 0 || (s = addAttribute(codec, kMessageTypeOID, value, set)) != 0)
            return s;
        // The value block is reused, so it is emptied before each new encoding.
        value.reset();
        u8 nonce[kNonceLength];
        if ((s = qelContextGetRandomBytes(context, nonce, sizeof nonce)) != 0)
            return s;
        // Sixteen fresh random octets, encoded as an OCTET STRING.
        ASN1_OctetString nonceRecord{sizeof nonce, nonce};
        if ((s = packValue(codec, &nonceRecord, asn1Pack_OctetString, asn1Sizeof_OctetString, value)) != 0 ||
            (s = addAttribute(codec, kSenderNonceOID, value, set)) != 0)
            return s;
        value.reset();
        u8 digest[16];
        // Without a caller's ID, the ID is the MD5 digest of the temporary certificate's encoded
        // public key info, so the same key gives the same ID. The local digest holds those 16
        // octets until the attribute is added.
        if (transactionID == nullptr || transactionIDLength == 0) {
            CodecBlock spki(codec);
            if ((s = packValue(codec, &certificate->tbsCertificate.subjectPublicKeyInfo,
                               asn1Pack_SubjectPublicKeyInfo, asn1Sizeof_SubjectPublicKeyInfo, spki)) != 0)
                return s;
            QELHashContext *raw = nullptr;
            if ((s = qelHashNew(context, QELHashAlgorithm_MD5, &raw)) != 0)
                return s;
            qel::Owned<QELHashContext, qelHashFree> hash(raw);
            if ((s = qelHashUpdate(hash.get(), spki.data, spki.length)) != 0 ||
                (s = qelHashFinal(hash.get(), digest)) != 0)
                return s;
            transactionID = digest;
            transactionIDLength = sizeof digest;
        }
        if (kind.idPrintable) {
            std::string hex;
            static constexpr char kDigits[] = "0123456789ABCDEF";
            // Two uppercase digits per octet, high nibble first: 0x3A gives "3A", so a 16-octet ID
            // gives 32 characters.
            for (std::uint64_t i = 0; i < transactionIDLength; ++i) {
                hex += kDigits[transactionID[i] >> 4];
                hex += kDigits[transactionID[i] & 0x0F];
            }
            s = printableValue(codec, hex, value);
        } else {
            // The ID octets become the magnitude of an unsigned INTEGER.
            s = integerValue(codec, transactionID, transactionIDLength, 0, value);
        }
        if (s != 0)
            return s;
        return addAttribute(codec, kTransactionIDOID, value, set);
    }
};

// Chooses identifiers from the signer's algorithm property. Values 1, 2 and 3 share one signature
// identifier, with encoded NULL parameters on both digest and signature; 17 uses another
// identifier with no parameters; any other value is unsupported.
QELStatus signingAlgorithms(QELKeyObject *signer, Algorithms &out)
{
    std::int32_t algorithm = 0;
    const QELStatus s = qelKeyObjGetNumberProperty(signer, QELProperty_Algorithm, &algorithm);
    if (s != 0)
        return s;
    if (algorithm == 1 || algorithm == 2 || algorithm == 3) {
        out = {kSHA256, kNullParameters, sizeof kNullParameters, "1.2.840.113549.1.1.1", kNullParameters,
               sizeof kNullParameters};
        return 0;
    }
    if (algorithm == 17) {
        out = {kSHA256, nullptr, 0, "1.2.840.10040.4.1", nullptr, 0};
        return 0;
    }
    return QELError_UnsupportedAlgorithm;
}

// The envelope's cipher: the one the options name, else AES-128-CBC.
QELStatus envelopeCipher(QELOptionList *options, const char *&oid, bool &named)
{
    std::uint8_t present = 0;
    std::int32_t asked = 0;
    // Reads a presence flag and the cipher number; a failing read is returned unchanged.
    if (const QELStatus s = qelOptionListGetValues(options, QELOption_CipherAlgorithm, false, "%b%d", &present, &asked);
        s != 0)
        return s;
    // Reported to the caller, which then narrows the options passed to the signer.
    named = present != 0;
    if (!named)
        asked = QELCipherAlgorithm_AES128;
    // A named cipher outside the four rows gives QELError_UnsupportedAlgorithm.
    for (const EnvelopeCipher &row : kEnvelopeCiphers)
        if (row.cipher == asked) {
            oid = row.oid;
            return 0;
        }
    return QELError_UnsupportedAlgorithm;
}

// What unlocks the signer key alone: the key takes no other option, so a
// list that also names the cipher gives its passphrase or passkey.
QELOptionList *signerOptions(QELContext *context, QELOptionList *options)
{
    void *secret = nullptr;
    std::uint64_t length = 0;
    // A passphrase is looked for first; a passkey is used only when no passphrase is present.
    if (qelOptionListGetValues(options, QELOption_Passphrase, false, "%p%l", &secret, &length) == 0 &&
        secret != nullptr)
        return qelOptionListBuild(context, false, qelOptionPassphraseBuffer(context, secret, length),
                                  qelOptionLastOption(context));
    if (qelOptionListGetValues(options, QELOption_Passkey, false, "%p%l", &secret, &length) == 0 && secret != nullptr)
        return qelOptionListBuild(context, false, qelOptionPasskeyBuffer(context, secret, length),
                                  qelOptionLastOption(context));
    // With neither secret, the signer is given no options at all.
    return nullptr;
}

// Envelopes first, when there is a recipient, so the signature covers the enveloped ContentInfo.
// Then it signs that content into a SignedData, using a temporary certificate and the message
// attributes.
QELStatus build(QELContext *context, const u8 *content, std::uint64_t contentLength, const u8 *transactionID,
                std::uint64_t transactionIDLength, QELKeyObject *recipient, QELKeyObject *signer,
                QELOptionList *options, const char *contentCipher, const Kind &kind, CodecBlock &output,
                QELPKISDKToolkit &toolkit)
{
    // One callback data block serves the envelope encryption, the digest and the signature.
    QELPKICallbackData callback{options, context, signer};
    ASN1Context *codec = toolkit.codec();
    Builder builder{context, toolkit, callback, codec, contentCipher};
    CodecBlock enveloped(codec);
    const u8 *signedContent = content;
    std::uint64_t signedLength = contentLength;
    if (recipient != nullptr) {
        const QELStatus s = builder.envelope(recipient, content, contentLength, enveloped);
        if (s != 0)
            return s;
        signedContent = enveloped.data;
        signedLength = enveloped.length;
    }
    // With no signer, the envelope block is handed over to output as the whole message.
    if (signer == nullptr) {
        output.data = enveloped.data;
        output.length = enveloped.length;
        enveloped.release();
        return 0;
    }
    Algorithms algorithms{};
    QELStatus s = signingAlgorithms(signer, algorithms);
    if (s != 0)
        return s;
    QELPublicKeyInfo info{};
    s = qelKeyPublicKeyInfo(signer, codec, &info);
    CertificateHeld certificate(codec);
    // The certificate is made from the original content, not the envelope, because request kinds
    // read their subject there.
    if (s == 0)
        s = builder.temporaryCertificate(signer, kind, content, contentLength, info, certificate);
    // The public key info is freed on both paths, before the status is checked.
    qelPublicKeyInfoFree(&info);
    if (s != 0)
        return s == QELError_OutOfMemory ? s : QELError_PKIOperationFailed;
    // A one-node list, so the SignedData carries the temporary certificate.
    QELPKICertificateListNode list{certificate.get(), nullptr};
    AttributesHeld attributes(codec, asn1New_Attributes(codec));
    if (attributes.get() == nullptr)
        return QELError_OutOfMemory;
    if ((s = builder.attributes(kind, transactionID, transactionIDLength, certificate.get(), attributes.get())) != 0)
        return s;
    if (qelPKISignedDataCreate(&output.data, &output.length, signedContent, signedLength, 0, kData, algorithms.digest,
                               algorithms.digestParameters, algorithms.digestParametersLength, algorithms.signature,
                               algorithms.signatureParameters, algorithms.signatureParametersLength,
                               certificate.get(), attributes.get(), &list, qelPKISDKDigest, &callback,
                               qelPKISDKSignData, &callback, codec) != 0) {
        // Emptied so that a failed signing hands back no partial block.
        output.reset();
        return QELError_SignedDataFailed;
    }
    return 0;
}

} // namespace

// Exports the key in certificate format into a buffer of at most 4096 octets, then decodes it as
// one Certificate. *out is cleared first, so any failure after the null check leaves it null.
QELStatus qelPKIGetKeyCertificate(QELContext *context, QELKeyObject *key, ASN1Context *codec, ASN1_Certificate **out)
{
    if (out == nullptr)
        return QELError_BadParams;
    *out = nullptr;
    if (context == nullptr || key == nullptr || codec == nullptr)
        return QELError_BadParams;
    void *buffer = nullptr;
    std::uint64_t size = 0;
    const QELStatus s = qelExportKeys(context, qelOptionKeyObject71(context, key),
                                      qelOptionInt66(context, kFormatCertificate),
                                      qelOptionOutputAllocatedBuffer(context, &buffer, kCertificateMaximum, &size),
                                      qelOptionLastOption(context));
    // The exported buffer is freed on every return from here on.
    qel::Owned<void, qelMemFree> held(buffer);
    if (s != 0)
        return s;
    // Success that returns no buffer is treated as a failed export.
    if (buffer == nullptr)
        return QELError_PKIDecryptFailed;
    std::int32_t err = 0;
    ASN1_Certificate *certificate = nullptr;
    const std::uint64_t used =
        asn1Unpack_Certificate(codec, &certificate, static_cast<const u8 *>(buffer), size, &err);
    // Trailing octets or any decoder error reject the certificate, and a partly decoded record is
    // freed.
    if (err != 0 || used != size || certificate == nullptr) {
        if (certificate != nullptr)
            asn1Free_Certificate(codec, certificate);
        return QELError_PKIDecryptFailed;
    }
    *out = certificate;
    return 0;
}

extern "C" {

int32_t qelPKIAddAttribute(ASN1Context *codec, const uint8_t *oid, const uint8_t *value, uint64_t valueLength,
                           ASN1_Attributes *set)
{
    if (codec == nullptr || oid == nullptr || value == nullptr || set == nullptr)
        return QELPKIError_InvalidArguments;
    // The type's length is fixed at kSCEPOIDLength, so oid must point to 10 content octets.
    const ASN1_ObjectIdentifier type{kSCEPOIDLength, const_cast<uint8_t *>(oid)};
    // The value is added as an already encoded element, not encoded again.
    const ASN1_Any element{valueLength, const_cast<uint8_t *>(value)};
    return qelPKIAttributesAddValue(set, &type, &element, codec);
}

int32_t qelPKIBuildEnvelopedData(uint8_t **out, uint64_t *outLength, const uint8_t *content, uint64_t contentLength,
                                 int32_t bare, const char *contentType, const char *contentEncryptionOID,
                                 QELPKIRecipientNode *recipients, QELPKIEncryptCallback encrypt, void *callbackData,
                                 ASN1Context *codec)
{
    // Outputs are cleared before any other check, so every later failure returns them empty.
    if (out == nullptr || outLength == nullptr)
        return QELPKIError_InvalidArguments;
    *out = nullptr;
    *outLength = 0;
    // Content may be null only when its length is 0.
    if (contentType == nullptr || contentEncryptionOID == nullptr || encrypt == nullptr || codec == nullptr ||
        (content == nullptr && contentLength != 0))
        return QELPKIError_InvalidArguments;
    Held<ASN1_EnvelopedData, asn1Free_EnvelopedData> ed(codec, asn1New_EnvelopedData(codec));
    if (ed.get() == nullptr || asn1SetIntegerValue(codec, &ed->version, 0) != 0)
        return QELPKIError_OutOfMemory;
    ASN1_EncryptedContentInfo &eci = ed->encryptedContentInfo;
    eci.encryptedContent = asn1New_OctetString(codec);
    Held<ASN1_Any, asn1Free_OctetString> parameters(codec, asn1New_OctetString(codec));
    if (eci.encryptedContent == nullptr || parameters.get() == nullptr)
        return QELPKIError_OutOfMemory;
    // The callback fills the encrypted content and the algorithm parameters, and for each
    // recipient the encryptedKey and the dotted keyEncryptionAlgorithm.
    const int rc = encrypt(eci.encryptedContent, parameters.get(), contentEncryptionOID, content, contentLength,
                           recipients, callbackData, codec);
    // The recipients' blocks are the callback's; they are taken over here
    // on every path, so none is left behind.
    struct Taken {
        ASN1Context *codec;
        QELPKIRecipientNode *list;
        ~Taken()
        {
            // Frees both blocks of each recipient with the codec's allocator and clears the
            // fields, so the list holds no freed pointers afterwards.
            for (QELPKIRecipientNode *n = list; n != nullptr; n = n->next) {
                if (n->recipient == nullptr)
                    continue;
                for (void *block : {static_cast<void *>(n->recipient->encryptedKey),
                                    static_cast<void *>(n->recipient->keyEncryptionAlgorithm)})
                    if (block != nullptr)
                        static_cast<void>(codec->allocator->free(codec->allocator, block));
                n->recipient->encryptedKey = nullptr;
                n->recipient->encryptedKeyLength = 0;
                n->recipient->keyEncryptionAlgorithm = nullptr;
            }
        }
    } taken{codec, recipients};
    // A failing callback returns here, and taken still frees any blocks it made.
    if (rc != 0)
        return rc;
    // Empty parameters are left off the algorithm and freed by their holder; non-empty ones pass
    // to the record.
    if (parameters->length != 0)
        eci.contentEncryptionAlgorithm.parameters = parameters.release();
    for (QELPKIRecipientNode *n = recipients; n != nullptr; n = n->next) {
        QELPKIRecipient *r = n->recipient;
        // One recipient missing its certificate or its key encryption algorithm fails the whole
        // build.
        if (r == nullptr || r->certificate == nullptr || r->keyEncryptionAlgorithm == nullptr)
            return QELPKIError_InvalidArguments;
        Held<ASN1_RecipientInfo, asn1Free_RecipientInfo> info(codec, asn1New_RecipientInfo(codec));
        if (info.get() == nullptr || asn1SetIntegerValue(codec, &info->version, 0) != 0)
            return QELPKIError_OutOfMemory;
        // Each recipient is named by the issuer and serial number of its certificate.
        if (qelPKIIssuerAndSerialFromCertificate(&info->issuerAndSerialNumber, r->certificate, codec) != 0)
            return QELPKIError_InvalidArguments;
        Held<ASN1_ObjectIdentifier, asn1Free_OctetString> oid(codec,
                                                               qelPKIOIDFromText(r->keyEncryptionAlgorithm, codec));
        if (oid.get() == nullptr ||
            asn1SetOctetString(codec, &info->keyEncryptionAlgorithm.algorithm, oid->data, oid->length) != 0 ||
            asn1SetOctetString(codec, &info->encryptedKey, r->encryptedKey, r->encryptedKeyLength) != 0 ||
            asn1AppendElement(codec, info.get(), &ed->recipientInfos) != 0)
            return QELPKIError_OutOfMemory;
        // The RecipientInfos list now owns the info.
        info.release();
    }
    Held<ASN1_ObjectIdentifier, asn1Free_OctetString> typeOID(codec, qelPKIOIDFromText(contentType, codec));
    Held<ASN1_ObjectIdentifier, asn1Free_OctetString> cipherOID(codec, qelPKIOIDFromText(contentEncryptionOID, codec));
    // A failure to convert either dotted text is reported as out of memory, like the failed sets.
    if (typeOID.get() == nullptr || cipherOID.get() == nullptr ||
        asn1SetOctetString(codec, &eci.contentType, typeOID->data, typeOID->length) != 0 ||
        asn1SetOctetString(codec, &eci.contentEncryptionAlgorithm.algorithm, cipherOID->data, cipherOID->length) != 0)
        return QELPKIError_OutOfMemory;
    CodecBlock der(codec);
    std::int32_t s = packRecord(&der.data, &der.length, ed.get(), codec, asn1Sizeof_EnvelopedData,
                                asn1Pack_EnvelopedData);
    if (s != 0)
        return s;
    // A non-zero bare returns the EnvelopedData itself; otherwise it is wrapped in a ContentInfo
    // of the enveloped type.
    if (bare != 0) {
        *outLength = der.length;
        *out = der.release();
        return 0;
    }
    Held<ASN1_ContentInfo, asn1Free_ContentInfo> wrapper(codec, asn1New_ContentInfo(codec));
    Held<ASN1_ObjectIdentifier, asn1Free_OctetString> envelopedOID(codec, qelPKIOIDFromText(kEnvelopedData, codec));
    if (wrapper.get() == nullptr || envelopedOID.get() == nullptr ||
        asn1SetOctetString(codec, &wrapper->contentType, envelopedOID->data, envelopedOID->length) != 0 ||
        (wrapper->content = asn1New_OctetString(codec)) == nullptr)
        return QELPKIError_OutOfMemory;
    // The encoding moves into the wrapper's content, which frees it together with the wrapper.
    wrapper->content->length = der.length;
    wrapper->content->data = der.release();
    // The final encoding is written straight into the caller's outputs.
    return packRecord(out, outLength, wrapper.get(), codec, asn1Sizeof_ContentInfo, asn1Pack_ContentInfo);
}

} // extern "C"

QELStatus qelPKIBuildEnrolMessage(QELContext *context, const std::uint8_t *content, std::uint64_t contentLength,
                                  const std::uint8_t *transactionID, std::uint64_t transactionIDLength,
                                  QELKeyObject *recipient, QELKeyObject *signer, QELOptionList *options,
                                  std::int32_t kind, std::uint8_t **out, std::uint64_t *outLength)
{
    // The option list is taken over at once and freed on every return, including the early
    // parameter checks.
    OptionsHeld optionsHeld(options);
    if (out == nullptr || outLength == nullptr)
        return QELError_BadParams;
    *out = nullptr;
    *outLength = 0;
    if (context == nullptr || (content == nullptr && contentLength != 0))
        return QELError_BadParams;
    return qel::noThrow([&]() -> QELStatus {
        // Pass-through copies the content unchanged into memory from the context's manager. At
        // least one octet is allocated, so empty content still gives a non-null buffer with length
        // 0.
        if (kind == kQELEnrolKindPassThrough) {
            auto *copy = static_cast<std::uint8_t *>(
                qelMemAlloc(qelContextGetMemoryMgr(context), contentLength != 0 ? contentLength : 1, 0));
            if (copy == nullptr)
                return QELError_OutOfMemory;
            if (contentLength != 0)
                std::memcpy(copy, content, contentLength);
            *out = copy;
            *outLength = contentLength;
            return 0;
        }
        const Kind k = kindOf(kind);
        if (k.messageType == 0)
            return QELError_UnknownPKIMessageKind;
        const char *cipher = nullptr;
        bool named = false;
        if (const QELStatus s = envelopeCipher(options, cipher, named); s != 0)
            return s;
        // When the options name a cipher, the signer gets a new list holding only the passphrase
        // or passkey, and own frees that list afterwards. Otherwise the caller's list is used.
        OptionsHeld own(named ? signerOptions(context, options) : nullptr);
        QELOptionList *signing = named ? own.get() : options;
        QELPKICallbackData signData{signing, context, signer};
        // The toolkit signs through qelPKISDKSign with the same options as the signer.
        QELPKISDKToolkit toolkit(context, qelPKISDKSign, &signData);
        if (toolkit.get() == nullptr)
            return QELError_PKIOperationFailed;
        CodecBlock output(toolkit.codec());
        const QELStatus s = build(context, content, contentLength, transactionID, transactionIDLength, recipient,
                                  signer, signing, cipher, k, output, toolkit);
        if (s != 0)
            return s;
        *outLength = output.length;
        *out = output.release();
        return 0;
    });
}
