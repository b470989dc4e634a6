// The X.509 key code against OpenSSL: DER walkers on hostile lengths,
// certificate times, SubjectPublicKeyInfo of RSA and DSA keys, the
// certificate readers of the key properties and the X.509 signature check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>

#include "pki_peer_fixture.h"
#include "pki_test_util.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyIter.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelKeySig.h"
#include "qelPacketHeaderInternal.h"
#include "qelX509.h"
#include "qelKeyOpsInternal.h"
#include "qelPkAlgInternal.h"
#include "qelX509ExportInternal.h"
#include "qelX509KeyPacketsInternal.h"
#include "qelX509KeyServicesInternal.h"
#include "qelX509KeysInternal.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pkitest::firstKey;
using pkitest::run;

// Reads two hex digits per octet; a trailing odd digit is dropped, so "0a1" gives {0x0A}.
// std::stoi throws std::invalid_argument on a non-hex pair.
Bytes unhex(const std::string &h)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A private directory where OpenSSL makes keys and certificates.
class Workdir {
public:
    Workdir()
    {
        char tmpl[] = "/tmp/x509keysXXXXXX";
        // The directory lives under /tmp with a random suffix, and the destructor removes it with
        // all it holds.
        path_ = mkdtemp(tmpl);
    }
    ~Workdir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // The command runs inside the directory with both output streams discarded. The result is the
    // status from pclose, 0 when every step succeeded.
    int sh(const std::string &cmd) const
    {
        int status = 0;
        run("cd " + path_ + " && (" + cmd + ") >/dev/null 2>&1", &status);
        return status;
    }

private:
    std::string path_;
};

// The INTEGERs of a DER SubjectPublicKeyInfo in order (descending into
// constructed elements and the BIT STRING's content): n, e for RSA and
// p, q, g, y for DSA; as hex.
void collectIntegers(const std::uint8_t *p, std::size_t n, std::vector<std::string> &out)
{
    std::size_t i = 0;
    // Each element needs at least a tag octet and a first length octet.
    while (i + 2 <= n) {
        const std::uint8_t tag = p[i];
        std::size_t len = p[i + 1], head = 2;
        // Long form: the low seven bits give the number of length octets that follow, read
        // big-endian. For example, 0x82 0x01 0x00 gives k 2, len 256 and head 4.
        if (len & 0x80) {
            const std::size_t k = len & 0x7F;
            len = 0;
            for (std::size_t j = 0; j < k; ++j)
                len = (len << 8) | p[i + 2 + j];
            head += k;
        }
        const std::uint8_t *c = p + i + head;
        // INTEGER contents are kept as hex with any leading 00 sign octet. SEQUENCE and OCTET
        // STRING contents are searched in turn, and a BIT STRING's after its unused-bits octet.
        // Other tags, such as OIDs and NULL, are stepped over.
        if (tag == 0x02)
            out.push_back(qeltest::toHex(c, len));
        else if (tag == 0x30)
            collectIntegers(c, len, out);
        else if (tag == 0x03 && len > 1)
            collectIntegers(c + 1, len - 1, out);
        else if (tag == 0x04)
            collectIntegers(c, len, out);
        // The walk moves on by the whole element, header plus content.
        i += head + len;
    }
}

// The numbers of a key by OpenSSL's SubjectPublicKeyInfo: name -> hex.
std::map<std::string, std::string> keyNumbers(const Bytes &spki)
{
    std::vector<std::string> ints;
    collectIntegers(spki.data(), spki.size(), ints);
    std::map<std::string, std::string> m;
    // An RSA SubjectPublicKeyInfo yields n and e. A DSA one yields p, q and g from the algorithm
    // parameters, then y from the BIT STRING. Any other count leaves the map empty.
    if (ints.size() == 2) {
        m["n"] = ints[0];
        m["e"] = ints[1];
    } else if (ints.size() == 4) {
        m["p"] = ints[0];
        m["q"] = ints[1];
        m["g"] = ints[2];
        m["y"] = ints[3];
    }
    return m;
}

// "pkey" reads a key file directly. Any other command treats the input as a certificate, whose
// public key is printed as PEM and piped into pkey -pubin. The DER result is written as
// <input>.spki in the directory.
Bytes spkiByOpenSSL(const Workdir &dir, const std::string &input, const std::string &command = "pkey")
{
    const std::string out = input + ".spki";
    const std::string extract = command == "pkey" ? "openssl pkey -in " + input
                                                  : "openssl x509 -in " + input + " -noout -pubkey | openssl pkey -pubin";
    EXPECT_EQ(dir.sh(extract + " -pubout -outform DER -out " + out), 0);
    return pkitest::fileBytes(dir / out);
}

// Writes the number as a two-octet big-endian bit count followed by its magnitude with leading
// zero octets removed.
void putMPI(Bytes &out, const std::string &hex)
{
    Bytes n = unhex(hex);
    std::size_t i = 0;
    while (i < n.size() && n[i] == 0)
        ++i;
    n.erase(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(i));
    // Counts the leading zero bits of the top octet. "00C5" gives {0xC5}, lead 0 and 8 bits: 00 08
    // C5. "0101" gives lead 7 and 16 - 7 = 9 bits: 00 09 01 01.
    int lead = 0;
    for (std::uint8_t t = n[0]; !(t & 0x80); t = static_cast<std::uint8_t>(t << 1))
        ++lead;
    const std::size_t bits = n.size() * 8 - static_cast<std::size_t>(lead);
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
    out.push_back(static_cast<std::uint8_t>(bits));
    out.insert(out.end(), n.begin(), n.end());
}

// A v4 public-key packet (old format, two-octet length) of the numbers.
Bytes keyPacket(const std::map<std::string, std::string> &numbers, std::uint32_t created = 0x5F000000)
{
    // Body: version 4, the four-octet creation time, the algorithm octet (1 when "n" is present,
    // else 17), then the numbers as MPIs.
    Bytes body = {4, std::uint8_t(created >> 24), std::uint8_t(created >> 16), std::uint8_t(created >> 8),
                  std::uint8_t(created)};
    if (numbers.count("n")) {
        body.push_back(1);
        putMPI(body, numbers.at("n"));
        putMPI(body, numbers.at("e"));
    } else {
        body.push_back(17);
        for (const char *k : {"p", "q", "g", "y"})
            putMPI(body, numbers.at(k));
    }
    // The body's size goes into two big-endian octets after 0x99.
    Bytes packet = {0x99, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// `kind` is the OpenSSL subcommand that reads the PEM (x509 or crl). The DER is written next to
// the input as <name>.der.
Bytes pemToDER(const Workdir &dir, const std::string &pemName, const std::string &kind)
{
    EXPECT_EQ(dir.sh("openssl " + kind + " -in " + pemName + " -outform DER -out " + pemName + ".der"), 0);
    return pkitest::fileBytes(dir / (pemName + ".der"));
}

class X509KeysTest : public keystest::ContextTest {
protected:
    // Two calls: the first, with a null buffer, puts the needed size in n. The second fills the
    // buffer, and resize trims it to the length written.
    Bytes spkiOf(QELKeyObject *key)
    {
        std::size_t n = 0;
        EXPECT_EQ(qelX509KeyToSubjectPublicKeyInfo(ctx, key, nullptr, &n), QELError_NoErr);
        Bytes out(n);
        EXPECT_EQ(qelX509KeyToSubjectPublicKeyInfo(ctx, key, out.data(), &n), QELError_NoErr);
        out.resize(n);
        return out;
    }
};

// ---- DER walkers ----------------------------------------------------------------------------

TEST(X509DER, SequenceLengthsStayWithinTheInput)
{
    // 30 82 01 00 is a SEQUENCE with a four-octet header and 256 content octets, 260 in all,
    // padded here with zeros.
    Bytes big = {0x30, 0x82, 0x01, 0x00};
    big.resize(260, 0);
    EXPECT_EQ(qelX509DERSequenceLength(big.data(), big.size()), 260u);
    // The same header over fewer octets than it claims is no element.
    EXPECT_EQ(qelX509DERSequenceLength(big.data(), 10), 0u);
    // Indefinite length is measured up to its end-of-contents octets: 2 + 3 + 2 = 7.
    const Bytes indefinite = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00};
    EXPECT_EQ(qelX509DERSequenceLength(indefinite.data(), indefinite.size()), indefinite.size());
    const Bytes integer = {0x02, 0x01, 0x05};
    EXPECT_EQ(qelX509DERSequenceLength(integer.data(), integer.size()), 0u);
    // Lengths near 2^64 neither wrap nor pass.
    const Bytes huge = {0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00};
    EXPECT_EQ(qelX509DERSequenceLength(huge.data(), huge.size()), 0u);
    // 0x89 announces nine length octets, more than a 64-bit length holds.
    const Bytes tooLong = {0x30, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(qelX509DERSequenceLength(tooLong.data(), tooLong.size()), 0u);
    const std::uint8_t *cursor = huge.data();
    std::uint64_t length = 7;
    // On failure the tag reader returns -1 and leaves the cursor where it was.
    EXPECT_EQ(qelX509ReadTagLength(&cursor, huge.data() + huge.size(), &length), -1);
    EXPECT_EQ(cursor, huge.data());
}

TEST(X509DER, SplitsAndFindElement)
{
    // SEQUENCE { SEQUENCE{}, SEQUENCE{}, BIT STRING 00 AB }
    const Bytes signedObject = {0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0xAB};
    // The outer SEQUENCE has length 8, so the tbs element starts two octets in. sl counts the
    // whole BIT STRING element, 03 02 00 AB, which is 4 octets.
    const std::uint8_t *tbs = nullptr, *alg = nullptr, *sig = nullptr;
    std::size_t tl = 0, al = 0, sl = 0;
    ASSERT_EQ(qelX509SplitSigned(signedObject.data(), signedObject.size(), &tbs, &tl, &alg, &al, &sig, &sl), 0);
    EXPECT_EQ(tbs, signedObject.data() + 2);
    EXPECT_EQ(sl, 4u);
    const std::uint8_t *bits = nullptr;
    std::size_t bl = 0;
    // The contents skip the unused-bits octet, leaving the single octet 0xAB.
    ASSERT_EQ(qelX509BitStringContents(sig, sl, &bits, &bl), 0);
    EXPECT_EQ(bl, 1u);
    EXPECT_EQ(bits[0], 0xAB);
    // A signature element that claims more than is there.
    Bytes cut = signedObject;
    // Octet 7 is the BIT STRING's length; 0x7F claims 127 octets where 2 remain. The split fails,
    // sets tbs back to null, and accepts null for the outputs it is not asked for.
    cut[7] = 0x7F;
    EXPECT_EQ(qelX509SplitSigned(cut.data(), cut.size(), &tbs, &tl, nullptr, nullptr, nullptr, nullptr),
              QELError_BadDER);
    EXPECT_EQ(tbs, nullptr);
    EXPECT_EQ(qelX509SplitSigned(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              QELError_BadParams);

    // Only whole elements match. `second` is the element at offset 3, while `prefix` is only the
    // start of the third element and is not found.
    const Bytes data = {0x04, 0x01, 0xAA, 0x04, 0x01, 0xBB, 0x04, 0x02, 0xCC, 0xDD};
    const Bytes second = {0x04, 0x01, 0xBB};
    const Bytes prefix = {0x04, 0x02, 0xCC};
    EXPECT_TRUE(qelX509FindEncodedElement(second.data(), second.size(), data.data(), data.size()));
    EXPECT_FALSE(qelX509FindEncodedElement(prefix.data(), prefix.size(), data.data(), data.size()));
}

TEST(X509DER, TimesAndAlgorithms)
{
    // Two-digit years 00–49 read as 20xx and 50–99 as 19xx: "491231235959Z" is 2049-12-31 23:59:59
    // = 2524607999, and "991231235959Z" is 946684799. Seconds may be left out, as in "0001010000Z"
    // = 946684800. "20380119031408Z" is 2^31, which is past a signed 32-bit time.
    struct Row {
        const char *text;
        bool generalized;
        QELStatus status;
        std::uint32_t seconds;
    } rows[] = {
        {"491231235959Z", false, 0, 2524607999u},
        {"991231235959Z", false, 0, 946684799u},
        {"700101000000Z", false, 0, 0u},
        {"0001010000Z", false, 0, 946684800u},
        {"20380119031408Z", true, 0, 2147483648u},
        {"000101000000+0100", false, QELError_BadDER, 0},
        {"00010100Z", false, QELError_BadDER, 0},
        {"0a0101000000Z", false, QELError_BadDER, 0},
        {"20Z", true, QELError_BadDER, 0},
    };
    for (const Row &r : rows) {
        // s starts at 99, while every refused row expects 0, so the reader also writes 0 on
        // failure.
        std::uint32_t s = 99;
        EXPECT_EQ(qelX509TimeTextToSeconds(reinterpret_cast<const std::uint8_t *>(r.text), std::strlen(r.text),
                                           r.generalized, &s),
                  r.status)
            << r.text;
        EXPECT_EQ(s, r.seconds) << r.text;
    }
    const std::uint8_t rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    const std::uint8_t sha1rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
    const std::uint8_t eight[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
    std::int32_t pk = -1, hash = -1;
    ASN1_ObjectIdentifier oid{sizeof rsa, const_cast<std::uint8_t *>(rsa)};
    // `rsa` gives public-key id 1 with hash 0, and `sha1rsa` gives hash 2. pk and hash carry over
    // between calls.
    EXPECT_EQ(qelX509SigAlgorithmToIds(&oid, &pk, &hash), 0);
    EXPECT_EQ(pk, 1);
    EXPECT_EQ(hash, 0);
    oid = {sizeof sha1rsa, const_cast<std::uint8_t *>(sha1rsa)};
    EXPECT_EQ(qelX509SigAlgorithmToIds(&oid, &pk, &hash), 0);
    EXPECT_EQ(hash, 2);
    // Identifiers of algorithms the key database lacks are unsupported, not
    // damaged: the bare PKCS #1 arc, ecdsa-with-SHA256, RSASSA-PSS, Ed25519.
    const std::uint8_t ecdsa[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
    const std::uint8_t pss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
    const std::uint8_t ed25519[] = {0x2B, 0x65, 0x70};
    for (const auto &[data, length] : {std::pair{eight, sizeof eight}, std::pair{ecdsa, sizeof ecdsa},
                                       std::pair{pss, sizeof pss}, std::pair{ed25519, sizeof ed25519}}) {
        oid = {length, const_cast<std::uint8_t *>(data)};
        EXPECT_EQ(qelX509SigAlgorithmToIds(&oid, &pk, &hash), QELError_UnsupportedAlgorithm);
    }
    // A null identifier is reported as damaged DER, not as an unsupported one.
    EXPECT_EQ(qelX509SigAlgorithmToIds(nullptr, &pk, &hash), QELError_BadDER);
}

// ---- keys against OpenSSL ----------------------------------------------------------------------

TEST_F(X509KeysTest, SubjectPublicKeyInfoEqualsOpenSSL)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    // The RSA key is made in one step. DSA needs its parameters first, then a key made from them.
    ASSERT_EQ(dir.sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem"), 0);
    ASSERT_EQ(dir.sh("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsap.pem && "
                     "openssl genpkey -paramfile dsap.pem -out dsa.pem"),
              0);
    for (const char *name : {"rsa.pem", "dsa.pem"}) {
        // A round trip: OpenSSL's SubjectPublicKeyInfo gives the numbers, the numbers become a v4
        // packet, the packet is opened, and the toolkit's SubjectPublicKeyInfo of that key must
        // equal OpenSSL's octet for octet.
        const Bytes expected = spkiByOpenSSL(dir, name);
        QELKeyDB *db = openOwned(keyPacket(keyNumbers(expected)));
        ASSERT_NE(db, nullptr);
        QELKeyObject *key = firstKey(db);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(spkiOf(key), expected) << name;
    }
}

TEST_F(X509KeysTest, CertificateReadersAndSignatureCheck)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    // The self-signed CA is signed with SHA-1 and carries a DNS and an IP alternative name and one
    // CRL distribution point URI. The leaf is certified twice: serial 4660 under SHA-1 (ee.pem)
    // and serial 1 under SHA-256 (ee256.pem).
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha1 "
                     "-subj '/C=US/O=Org/OU=Unit/CN=Name' "
                     "-addext 'subjectAltName=DNS:host.example,IP:10.1.2.3' "
                     "-addext 'crlDistributionPoints=URI:http://crl.example/a.crl'"),
              0);
    ASSERT_EQ(dir.sh("openssl req -newkey rsa:1024 -nodes -keyout ee.key -out ee.csr -subj '/CN=leaf' && "
                     "openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 4660 -days 5 -sha1 "
                     "-out ee.pem && openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 5 "
                     "-sha256 -out ee256.pem"),
              0);
    const Bytes ca = pemToDER(dir, "ca.pem", "x509");
    const Bytes ee = pemToDER(dir, "ee.pem", "x509");

    // Readers of the key properties.
    std::size_t n = 0;
    // First call with a null buffer for the size, second to fill the string. The text lists the
    // attributes in reverse of the -subj order.
    ASSERT_EQ(qelX509GetNameText(ca.data(), ca.size(), false, nullptr, &n), 0);
    std::string text(n, '\0');
    ASSERT_EQ(qelX509GetNameText(ca.data(), ca.size(), false, reinterpret_cast<std::uint8_t *>(text.data()), &n),
              0);
    EXPECT_EQ(text, "CN=Name, OU=Unit, O=Org, C=US");
    n = 0;
    // Index 0 is the DNS name as text. Index 1 is the IP address, whose four octets are those of
    // an IPv4 address.
    ASSERT_EQ(qelX509GetSubjectAltName(ca.data(), ca.size(), 0, nullptr, &n), 0);
    Bytes alt(n);
    ASSERT_EQ(qelX509GetSubjectAltName(ca.data(), ca.size(), 0, alt.data(), &n), 0);
    EXPECT_EQ(std::string(alt.begin(), alt.end()), "host.example");
    n = 0;
    ASSERT_EQ(qelX509GetSubjectAltName(ca.data(), ca.size(), 1, nullptr, &n), 0);
    EXPECT_EQ(n, 4u);
    n = 0;
    // The leaf has no alternative names: success with length 0.
    ASSERT_EQ(qelX509GetSubjectAltName(ee.data(), ee.size(), 1, nullptr, &n), 0);
    EXPECT_EQ(n, 0u);

    // Issuer and serial, and the names, against Python's reading.
    const std::string py = run(
        "python3 -c \"import sys;from cryptography import x509;"
        "c=x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read());"
        "print(c.issuer.public_bytes().hex());print(c.subject.public_bytes().hex());print(c.serial_number)\" " +
        (dir / "ee.pem"));
    std::istringstream lines(py);
    std::string issuerHex, subjectHex, serial;
    lines >> issuerHex >> subjectHex >> serial;
    // 4660 is 0x1234, the octets expected in the INTEGER below.
    EXPECT_EQ(serial, "4660");
    QELX509CertNames names{};
    ASSERT_EQ(qelX509DecodeCertNames(ctx, ee.data(), ee.size(), &names), 0);
    EXPECT_EQ(Bytes(names.issuer, names.issuer + names.issuerLength), unhex(issuerHex));
    EXPECT_EQ(Bytes(names.subject, names.subject + names.subjectLength), unhex(subjectHex));
    // Only the CA certificate has a distribution point extension.
    EXPECT_EQ(names.hasDistPoint, 0);
    ASSERT_EQ(qelX509DecodeCertNames(ctx, ca.data(), ca.size(), &names), 0);
    EXPECT_EQ(names.hasDistPoint, 1);
    n = 0;
    ASSERT_EQ(qelX509GetIssuerAndSerial(ee.data(), ee.size(), nullptr, &n), 0);
    Bytes ias(n);
    ASSERT_EQ(qelX509GetIssuerAndSerial(ee.data(), ee.size(), ias.data(), &n), 0);
    Bytes expected = unhex(issuerHex);
    // The expected IssuerAndSerialNumber is SEQUENCE { issuer Name, INTEGER 02 02 12 34 }. Its
    // length is written as one octet counting both.
    expected.insert(expected.end(), {0x02, 0x02, 0x12, 0x34});
    expected.insert(expected.begin(), {0x30, std::uint8_t(expected.size())});
    EXPECT_EQ(ias, expected);
    n = 0;
    // true selects the issuer name, returned as its DER.
    ASSERT_EQ(qelX509GetNameDER(ee.data(), ee.size(), true, nullptr, &n), 0);
    Bytes issuerDER(n);
    ASSERT_EQ(qelX509GetNameDER(ee.data(), ee.size(), true, issuerDER.data(), &n), 0);
    EXPECT_EQ(issuerDER, unhex(issuerHex));
    n = 0;
    ASSERT_EQ(qelX509GetCRLDistributionPoint(ctx, ca.data(), ca.size(), nullptr, &n), 0);
    Bytes point(n);
    ASSERT_EQ(qelX509GetCRLDistributionPoint(ctx, ca.data(), ca.size(), point.data(), &n), 0);
    const std::string uri = "http://crl.example/a.crl";
    // The expected point is a SEQUENCE holding one element tagged 0x86 with the URI's octets. The
    // URI has 24 characters, so this gives 30 1A 86 18 followed by the URI.
    Bytes want = {0x30, std::uint8_t(uri.size() + 2), 0x86, std::uint8_t(uri.size())};
    want.insert(want.end(), uri.begin(), uri.end());
    EXPECT_EQ(point, want);

    // Signatures with the CA's key; a tampered certificate, a key that did
    // not sign and a digest outside the table are refused.
    QELKeyDB *db = openOwned(keyPacket(keyNumbers(spkiByOpenSSL(dir, "ca.pem", "x509"))));
    ASSERT_NE(db, nullptr);
    QELPublicKeyObject *ops = qelKeyObjPublicOps(firstKey(db), QELKeyRole_Sign);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(qelX509VerifySignature(ctx, ops, ca.data(), ca.size()), QELError_NoErr);
    EXPECT_EQ(qelX509VerifySignature(ctx, ops, ee.data(), ee.size()), QELError_NoErr);
    Bytes tampered = ee;
    // One bit is flipped a third of the way in. Depending on where that lands, the certificate
    // either no longer parses (CodecFailed) or parses with a signature that fails.
    tampered[tampered.size() / 3] ^= 0x01;
    const QELStatus t = qelX509VerifySignature(ctx, ops, tampered.data(), tampered.size());
    EXPECT_TRUE(t == QELError_BadCertificateSignature || t == QELError_CodecFailed) << t;
    // SHA-256 with RSA verifies; the same certificate under an algorithm
    // of that arc the key database lacks (RSASSA-PSS, 1 1 10) is refused as
    // unsupported.
    Bytes ee256 = pemToDER(dir, "ee256.pem", "x509");
    EXPECT_EQ(qelX509VerifySignature(ctx, ops, ee256.data(), ee256.size()), QELError_NoErr);
    const Bytes sha256RSA = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    // sha256RSA is a whole OID element, and at[10] is its last octet: 0x0B becomes 0x0A at each
    // place the element occurs. A changed place no longer matches, so the next search moves on
    // past it.
    for (auto at = ee256.begin(); (at = std::search(at, ee256.end(), sha256RSA.begin(), sha256RSA.end())) != ee256.end();)
        at[10] = 0x0A;
    EXPECT_EQ(qelX509VerifySignature(ctx, ops, ee256.data(), ee256.size()), QELError_UnsupportedAlgorithm);
    // Operation objects from qelKeyObjPublicOps are released through their own destroy.
    EXPECT_EQ(ops->destroy(ops), QELError_NoErr);
    // The key from ee.key never signed the CA certificate.
    QELKeyDB *other = openOwned(keyPacket(keyNumbers(spkiByOpenSSL(dir, "ee.key"))));
    QELPublicKeyObject *wrong = qelKeyObjPublicOps(firstKey(other), QELKeyRole_Sign);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(qelX509VerifySignature(ctx, wrong, ca.data(), ca.size()), QELError_BadCertificateSignature);
    EXPECT_EQ(wrong->destroy(wrong), QELError_NoErr);
}

TEST_F(X509KeysTest, CRLTimes)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    // The smallest config openssl ca needs to issue a CRL: an empty index, CRL number 01, SHA-256
    // and a 7-day validity.
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=CA && "
                     "mkdir -p db && touch db/index && echo 01 > db/crlnumber && "
                     "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\ncrlnumber=db/crlnumber\\n"
                     "default_md=sha256\\ndefault_crl_days=7\\n' > ca.cnf && "
                     "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem"),
              0);
    ASSERT_EQ(dir.sh("openssl crl -in crl.pem -outform DER -out crl.der"), 0);
    const Bytes crl = pkitest::fileBytes(dir / "crl.der");
    QELX509CRLTimes times{};
    ASSERT_EQ(qelX509DecodeCRLTimes(ctx, crl.data(), crl.size(), &times), 0);
    // 7 days is 604800 seconds. thisUpdate must lie within an hour of now.
    EXPECT_EQ(times.nextUpdate - times.thisUpdate, 7u * 86400u);
    const std::time_t now = std::time(nullptr);
    EXPECT_LE(std::llabs(static_cast<long long>(times.thisUpdate) - static_cast<long long>(now)), 3600);
    Bytes broken(crl.begin(), crl.begin() + static_cast<std::ptrdiff_t>(crl.size() / 2));
    // The first half of the CRL does not decode.
    EXPECT_EQ(qelX509DecodeCRLTimes(ctx, broken.data(), broken.size(), &times), QELError_CodecFailed);
}

// ---- certificates and PKCS #8 keys into key rings -------------------------------------------------

QELKeyObject *child(QELKeyObject *parent, int type)
{
    // Returns the first live direct child of the given type. A null parent gives null.
    for (QELKeyObject *c = parent != nullptr ? parent->firstChild : nullptr; c != nullptr; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == type)
            return c;
    return nullptr;
}

// Returns the packet without its header. An object with no raw packet gives an empty body.
Bytes rawBody(QELKeyObject *o)
{
    std::size_t n = 0;
    const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
    if (p == nullptr)
        return {};
    const std::size_t h = qel::packet::qelPacketHeaderSize(p, n);
    return Bytes(p + h, p + n);
}

// openssl prints notBefore as text, and date -u -d turns it into epoch seconds. std::stoul throws
// if the output is not a number.
std::uint32_t notBefore(const Workdir &dir, const std::string &pem)
{
    return static_cast<std::uint32_t>(std::stoul(
        run("date -u -d \"$(openssl x509 -in " + (dir / pem) + " -noout -startdate | cut -d= -f2)\" +%s")));
}

TEST_F(X509KeysTest, CertificatesBecomeKeyRingsWhoseSignaturesCheck)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    // The CA's subject adds an emailAddress, and its extensions make it a CA with pathlen 0 and
    // certificate and CRL signing. The user ID and the trust and key-flag subpackets checked below
    // come from this certificate.
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha1 "
                     "-subj '/O=Org/CN=Root CA/emailAddress=ca@example.org' "
                     "-addext 'basicConstraints=critical,CA:TRUE,pathlen:0' -addext 'keyUsage=keyCertSign,cRLSign'"),
              0);
    // The leaf's OU attribute carries "QELKeyCreation=0x5F5E1000", which becomes the key's
    // creation time. That is why the expected body has 5F 5E 10 00.
    ASSERT_EQ(dir.sh("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsap.pem && "
                     "openssl genpkey -paramfile dsap.pem -out ee.key && "
                     "openssl req -new -key ee.key -out ee.csr -subj '/CN=Leaf/OU=QELKeyCreation=0x5F5E1000' && "
                     "openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 5 -sha1 -out ee.pem"),
              0);
    const Bytes ca = pemToDER(dir, "ca.pem", "x509");
    const Bytes ee = pemToDER(dir, "ee.pem", "x509");

    // The CA alone: an RSA key no database holds becomes a version 3 key
    // created at notBefore.
    QELKeyDB *caDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(ca.data(), ca.size(), ctx, nullptr, &caDB), QELError_NoErr);
    ASSERT_NE(caDB, nullptr);
    QELKeyObject *caKey = firstKey(caDB);
    ASSERT_NE(caKey, nullptr);
    const auto caNumbers = keyNumbers(spkiByOpenSSL(dir, "ca.pem", "x509"));
    const std::uint32_t created = notBefore(dir, "ca.pem");
    // The expected v3 body: version 3, the four-octet creation time, two octets of validity days
    // (0), algorithm 1, then n and e as MPIs.
    Bytes want = {3, std::uint8_t(created >> 24), std::uint8_t(created >> 16), std::uint8_t(created >> 8),
                  std::uint8_t(created), 0, 0, 1};
    putMPI(want, caNumbers.at("n"));
    putMPI(want, caNumbers.at("e"));
    EXPECT_EQ(rawBody(caKey), want);
    // Its v3 fingerprint is MD5 over the magnitudes of n and e.
    std::uint8_t fp[16];
    ASSERT_EQ(qelKeyObjFingerprintV3(caKey, fp), 16);
    {
        std::ofstream f(dir / "ne.bin", std::ios::binary);
        // unhex keeps the DER sign octet, so leading zeros are stripped before hashing.
        Bytes n = unhex(caNumbers.at("n")), e = unhex(caNumbers.at("e"));
        for (Bytes *b : {&n, &e})
            while (!b->empty() && b->front() == 0)
                b->erase(b->begin());
        f.write(reinterpret_cast<const char *>(n.data()), static_cast<std::streamsize>(n.size()));
        f.write(reinterpret_cast<const char *>(e.data()), static_cast<std::streamsize>(e.size()));
    }
    // dgst -r prints the digest in hex before the file name, so its first 32 characters are
    // compared.
    const std::string md5 = run("openssl dgst -md5 -r " + (dir / "ne.bin") + " | cut -c1-32");
    EXPECT_EQ(qeltest::toHex(fp, 16), md5.substr(0, 32));
    QELKeyObject *caUser = child(caKey, QELObjectType_UserID);
    ASSERT_NE(caUser, nullptr);
    const Bytes uid = rawBody(caUser);
    // The user ID comes from CN and emailAddress; O does not appear in it.
    EXPECT_EQ(std::string(uid.begin(), uid.end()), "Root CA <ca@example.org>");
    QELKeyObject *caSig = child(caUser, QELObjectType_Signature);
    ASSERT_NE(caSig, nullptr);
    const Bytes sigBody = rawBody(caSig);
    ASSERT_GT(sigBody.size(), 30u);
    // v4 certification by algorithm 100 with SHA-1; creation notBefore,
    // 30 days; trust depth 1; key flags "certify".
    EXPECT_EQ(Bytes(sigBody.begin(), sigBody.begin() + 4), (Bytes{4, 0x10, 100, 2}));
    // Two subpackets of length 5: type 2 with the creation time, and type 3 with 0x00278D00 =
    // 2592000 seconds = 30 × 86400.
    const Bytes validity = {5, 2, std::uint8_t(created >> 24), std::uint8_t(created >> 16),
                            std::uint8_t(created >> 8), std::uint8_t(created), 5, 3, 0x00, 0x27, 0x8D, 0x00};
    EXPECT_EQ(Bytes(sigBody.begin() + 6, sigBody.begin() + 18), validity);
    // Octets 18–20 are length 3, type 5 and depth 1. Octet 21 is not compared. Octets 22–24 are
    // length 2, type 0x1B and flags 0x01.
    EXPECT_EQ(sigBody[18], 3);
    EXPECT_EQ(sigBody[19], 5);
    EXPECT_EQ(sigBody[20], 1);
    EXPECT_EQ(Bytes(sigBody.begin() + 22, sigBody.begin() + 25), (Bytes{2, 0x1B, 0x01}));
    // The certificate is carried as received.
    std::size_t carriedLength = 0;
    const std::uint8_t *carried = qelKeyObjSigX509Data(caSig, &carriedLength);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(Bytes(carried, carried + carriedLength), ca);

    // A self-signed certificate checks good.
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(caDB), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    EXPECT_EQ(qelKeyObjSigInfo(caSig)->state & (QELSigState_Checked | QELSigState_Valid),
              QELSigState_Checked | QELSigState_Valid);

    // The leaf: DSA, version 4, its creation time from the name attribute;
    // in one database with the CA its signature checks good too.
    QELKeyDB *eeDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(ee.data(), ee.size(), ctx, nullptr, &eeDB), QELError_NoErr);
    QELKeyObject *eeKey = firstKey(eeDB);
    const auto eeNumbers = keyNumbers(spkiByOpenSSL(dir, "ee.pem", "x509"));
    // The expected v4 body: version 4, the creation time taken from the OU attribute, algorithm
    // 17, then p, q, g and y.
    Bytes eeWant = {4, 0x5F, 0x5E, 0x10, 0x00, 17};
    for (const char *k : {"p", "q", "g", "y"})
        putMPI(eeWant, eeNumbers.at(k));
    EXPECT_EQ(rawBody(eeKey), eeWant);
    std::uint8_t fp20[20];
    ASSERT_EQ(qelKeyObjFingerprint(eeKey, fp20), 20);
    // The v4 fingerprint is SHA-1 over 0x99, the body's two-octet length and the body.
    Bytes packet = {0x99, std::uint8_t(eeWant.size() >> 8), std::uint8_t(eeWant.size())};
    packet.insert(packet.end(), eeWant.begin(), eeWant.end());
    {
        std::ofstream f(dir / "ee.pkt", std::ios::binary);
        f.write(reinterpret_cast<const char *>(packet.data()), static_cast<std::streamsize>(packet.size()));
    }
    EXPECT_EQ(qeltest::toHex(fp20, 20), run("openssl dgst -sha1 -r " + (dir / "ee.pkt") + " | cut -c1-40").substr(0, 40));
    // The CA's key set is added to the leaf's database, so the first key may change. The loop then
    // looks for the key whose user ID is exactly "Leaf", which has no email part.
    EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(caDB), eeDB, nullptr), QELError_NoErr);
    eeKey = firstKey(eeDB);
    for (QELKeyObject *k = eeKey; k != nullptr; k = k->next)
        if (child(k, QELObjectType_UserID) != nullptr &&
            rawBody(child(k, QELObjectType_UserID)) == Bytes{'L', 'e', 'a', 'f'})
            eeKey = k;
    QELKeyObject *eeSig = child(child(eeKey, QELObjectType_UserID), QELObjectType_Signature);
    ASSERT_NE(eeSig, nullptr);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(eeDB), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    EXPECT_EQ(qelKeyObjSigInfo(eeSig)->state & (QELSigState_Checked | QELSigState_Valid),
              QELSigState_Checked | QELSigState_Valid);

    // A certificate whose signature was tampered with checks bad.
    Bytes tampered = ca;
    // Flips a bit five octets from the end, inside the signature value. Import still succeeds and
    // the check runs with NoErr, but the state is Checked without Valid.
    tampered[tampered.size() - 5] ^= 0x40;
    QELKeyDB *badDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(tampered.data(), tampered.size(), ctx, nullptr, &badDB), QELError_NoErr);
    QELKeyObject *badSig = child(child(firstKey(badDB), QELObjectType_UserID), QELObjectType_Signature);
    ASSERT_NE(badSig, nullptr);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(badDB), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    EXPECT_EQ(qelKeyObjSigInfo(badSig)->state & (QELSigState_Checked | QELSigState_Valid), QELSigState_Checked);

    for (QELKeyDB *db : {caDB, eeDB, badDB})
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

// The signature packet a certificate becomes, octet for octet, against the
// packets written for the same certificates before (data/x509sig): with the
// trust and key-flags subpackets, and with neither.
TEST_F(X509KeysTest, CertificateSignaturePacketIsWrittenAsBefore)
{
    // Each .hex file holds on its first line the whole expected packet, header and body, in hex.
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/pki/data/x509sig/";
    for (const char *name : {"ca", "plain"}) {
        const Bytes der = pkitest::fileBytes(dir + name + ".der");
        ASSERT_FALSE(der.empty()) << name;
        std::ifstream hex(dir + name + ".hex");
        std::string want;
        ASSERT_TRUE(std::getline(hex, want)) << name;
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelX509ImportCertificate(der.data(), der.size(), ctx, nullptr, &db), QELError_NoErr) << name;
        QELKeyObject *sig = child(child(firstKey(db), QELObjectType_UserID), QELObjectType_Signature);
        ASSERT_NE(sig, nullptr) << name;
        std::size_t n = 0;
        const std::uint8_t *packet = qelKeyObjRawPacket(sig, &n);
        ASSERT_NE(packet, nullptr) << name;
        EXPECT_EQ(qeltest::toHex(packet, n), want) << name;
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    }
}

TEST_F(X509KeysTest, PKCS8KeyBecomesSecretKeyOfTheCertificateKey)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    ASSERT_EQ(dir.sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -out c.pem -days 3 -sha1 -subj /CN=K && "
                     "openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.p8 && "
                     "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dp.pem && "
                     "openssl genpkey -paramfile dp.pem -out d.pem && "
                     "openssl pkcs8 -topk8 -nocrypt -in d.pem -outform DER -out d.p8"),
              0);
    const Bytes cert = pemToDER(dir, "c.pem", "x509");
    const Bytes p8 = pkitest::fileBytes(dir / "k.p8");
    QELKeyDB *certDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(cert.data(), cert.size(), ctx, nullptr, &certDB), QELError_NoErr);
    QELKeyDB *keyDB = nullptr;
    // Without the certificate's database there is no public key to join.
    QELKeyDB *none = nullptr;
    QELKeyDB *empty = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &empty), QELError_NoErr);
    // No key in an empty database matches, so no database is made and `none` stays null.
    EXPECT_EQ(qelX509ImportPrivateKeyInfo(p8.data(), p8.size(), ctx, empty, &none), QELError_PublicKeyNotFound);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(qelX509ImportPrivateKeyInfo(p8.data(), p8.size(), ctx, certDB, &keyDB), QELError_NoErr);
    QELKeyObject *key = firstKey(keyDB);
    ASSERT_NE(key, nullptr);
    std::size_t n = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(key, &n);
    ASSERT_NE(packet, nullptr);
    // 0x95 is the old-format header octet of a secret-key packet with a two-octet length.
    EXPECT_EQ(packet[0], 0x95);
    std::vector<std::string> ints;
    collectIntegers(p8.data(), p8.size(), ints);
    ASSERT_EQ(ints.size(), 10u); // outer version, then version n e d p1 p2 dp dq qinv
    const Bytes pub = rawBody(firstKey(certDB));
    // The secret body is the public body, one zero octet, the MPIs d, p, q and u, then a two-octet
    // checksum. The checksum is the sum of the MPI octets, of which only the low 16 bits are
    // written.
    Bytes want = pub;
    want.push_back(0);
    Bytes secret;
    for (int i : {4, 6, 5, 9}) // d, p = prime2, q = prime1, u = coefficient
        putMPI(secret, ints[static_cast<std::size_t>(i)]);
    std::uint32_t sum = 0;
    for (std::uint8_t b : secret)
        sum += b;
    want.insert(want.end(), secret.begin(), secret.end());
    want.push_back(std::uint8_t(sum >> 8));
    want.push_back(std::uint8_t(sum));
    EXPECT_EQ(rawBody(key), want);
    // A DSA PKCS #8 key is not taken.
    const Bytes dsa = pkitest::fileBytes(dir / "d.p8");
    // An RSA certificate is in certDB, but no public key there matches the DSA key.
    EXPECT_EQ(qelX509ImportPrivateKeyInfo(dsa.data(), dsa.size(), ctx, certDB, &none), QELError_PublicKeyNotFound);
    for (QELKeyDB *db : {certDB, keyDB, empty})
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

// ---- certificate lists against openssl verify -------------------------------------------------


TEST_F(X509KeysTest, CertificateListsAgreeWithOpenSSLVerify)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    // `ca` adds the CA extensions to self-signed certificates made by req -addext. ca.ext gives
    // x509 -req the same two extensions.
    const std::string ca = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign";
    const std::string ext = "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext";
    // The fake CA's subject is the same /CN=Int as the real intermediate, so the forged leaf names
    // Int as its issuer. a.pem is issued by the self-signed b0.pem, and b.pem by a.pem.
    ASSERT_EQ(dir.sh(ext + " && openssl req -x509 -newkey rsa:1024 -nodes -keyout root.key -out root.pem -days 9 -sha1 "
                     "-subj /CN=Root " + ca +
                     " && openssl req -newkey rsa:1024 -nodes -keyout int.key -out int.csr -subj /CN=Int"
                     " && openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 9 -sha1"
                     " -extfile ca.ext -out int.pem"
                     " && openssl req -newkey rsa:1024 -nodes -keyout ee.key -out ee.csr -subj /CN=Leaf"
                     " && openssl x509 -req -in ee.csr -CA int.pem -CAkey int.key -set_serial 3 -days 9 -sha1 -out ee.pem"
                     // A leaf whose issuer name is Int's but whose signer is another key.
                     " && openssl req -x509 -newkey rsa:1024 -nodes -keyout fake.key -out fake.pem -days 9 -sha1"
                     " -subj /CN=Int " + ca +
                     " && openssl x509 -req -in ee.csr -CA fake.pem -CAkey fake.key -set_serial 4 -days 9 -sha1"
                     " -out forged.pem"
                     // Two authorities that issue each other.
                     " && openssl req -x509 -newkey rsa:1024 -nodes -keyout a.key -out a0.pem -days 9 -subj /CN=A " + ca +
                     " && openssl req -x509 -newkey rsa:1024 -nodes -keyout b.key -out b0.pem -days 9 -subj /CN=B " + ca +
                     " && openssl req -new -key a.key -out a.csr -subj /CN=A && openssl req -new -key b.key -out b.csr -subj /CN=B"
                     " && openssl x509 -req -in a.csr -CA b0.pem -CAkey b.key -set_serial 5 -days 9 -sha1 -extfile ca.ext -out a.pem"
                     " && openssl x509 -req -in b.csr -CA a.pem -CAkey a.key -set_serial 6 -days 9 -sha1 -extfile ca.ext -out b.pem"),
              0);
    std::map<std::string, Bytes> der;
    for (const char *n : {"root", "int", "ee", "forged", "a", "b"})
        der[n] = pemToDER(dir, std::string(n) + ".pem", "x509");
    auto opensslVerify = [&](const std::string &args) { return dir.sh("openssl verify " + args); };
    struct Case {
        const char *what;
        std::vector<std::string> peer, trusted;
        std::string openssl;
        QELStatus want;
    } cases[] = {
        {"good chain", {"ee", "int", "root"}, {"root"}, "-CAfile root.pem -untrusted int.pem ee.pem", QELError_NoErr},
        {"issuer trusted", {"ee"}, {"int"}, "-partial_chain -CAfile int.pem ee.pem", QELError_NoErr},
        {"forged link", {"forged", "int", "root"}, {"root"}, "-CAfile root.pem -untrusted int.pem forged.pem",
         QELError_BadCertificateSignature},
        {"no issuer", {"ee"}, {"root"}, "-CAfile root.pem ee.pem", QELError_CertificateNotFound},
        {"nothing trusted", {"ee", "int", "root"}, {}, "-no-CAfile -no-CApath -untrusted int.pem -untrusted root.pem ee.pem",
         QELError_CertificateMismatch},
        {"cycle", {"a", "b"}, {}, "-no-CAfile -no-CApath -untrusted b.pem a.pem", QELError_CertificateNotFound},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> peer, trusted;
        for (const std::string &n : c.peer)
            peer.push_back(der[n]);
        for (const std::string &n : c.trusted)
            trusted.push_back(der[n]);
        // An empty trusted list becomes 00 00 00, a list of no entries.
        const Bytes p = pkitest::certificateList(peer), t = pkitest::certificateList(trusted);
        EXPECT_EQ(qelX509VerifyCertificateList(ctx, p.data(), p.size(), t.data(), t.size(), nullptr, 0), c.want) << c.what;
        EXPECT_EQ(opensslVerify(c.openssl) == 0, c.want == QELError_NoErr) << c.what;
    }
    // Chains out of a key ring: a SET OF the certificates up to the root;
    // issuers that issue each other end the walk.
    auto setOf = [](std::vector<Bytes> certs) {
        std::sort(certs.begin(), certs.end());
        Bytes content;
        for (const Bytes &c : certs)
            content.insert(content.end(), c.begin(), c.end());
        Bytes out = {0x31, 0x82, std::uint8_t(content.size() >> 8), std::uint8_t(content.size())};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    for (const auto &[chain, from] : {std::pair{std::vector<std::string>{"ee", "int", "root"}, std::string("ee")},
                                      std::pair{std::vector<std::string>{"a", "b"}, std::string("a")}}) {
        std::vector<Bytes> certs;
        for (const std::string &n : chain)
            certs.push_back(der[n]);
        const Bytes set = setOf(certs);
        QELKeyDB *db = nullptr;
        ASSERT_EQ(qelX509ImportCertificateSet(set.data(), set.size(), ctx, nullptr, &db), QELError_NoErr);
        QELKeyObject *start = nullptr;
        // Walks keys, then their user IDs, then the signatures under them. The start is the
        // signature whose carried X.509 data is the starting certificate.
        for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
            for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
                for (QELKeyObject *g = u->firstChild; g != nullptr; g = g->next) {
                    std::size_t n = 0;
                    const std::uint8_t *d = qelKeyObjSigX509Data(g, &n);
                    if (d != nullptr && Bytes(d, d + n) == der[from])
                        start = g;
                }
        ASSERT_NE(start, nullptr) << from;
        std::uint8_t *block = nullptr;
        std::size_t length = 0;
        ASSERT_EQ(qelX509EncodeCertChain(ctx, start, &block, &length), QELError_NoErr) << from;
        // From the leaf the chain is all three certificates. From `a` it is a and b, with the walk
        // ending where they issue each other.
        EXPECT_EQ(Bytes(block, block + length), set) << from;
        EXPECT_EQ(qelMemFree(block), QELError_NoErr);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
    }

    // An entry that claims more than its list holds.
    Bytes broken = pkitest::certificateList({der["ee"]});
    // Octets 0–2 hold the list's length and octets 3–5 the first entry's. Adding 1 to octet 5
    // makes the entry claim one octet more than the list holds.
    broken[5] = static_cast<std::uint8_t>(broken[5] + 1);
    const Bytes t = pkitest::certificateList({der["int"]});
    EXPECT_EQ(qelX509VerifyCertificateList(ctx, broken.data(), broken.size(), t.data(), t.size(), nullptr, 0),
              QELError_BadDER);
}

// ---- revocation lists ------------------------------------------------------------------------------

TEST_F(X509KeysTest, EveryCRLOfASetIsTakenOrCounted)
{
    if (!pkitest::havePeers())
        GTEST_SKIP() << "no OpenSSL or Python cryptography";
    Workdir dir;
    const std::string cnf = "printf '[ca]\\ndefault_ca=c\\n[c]\\ndatabase=db/index\\ncrlnumber=db/crlnumber\\n"
                            "default_md=sha1\\ndefault_crl_days=7\\n' > ca.cnf";
    // The leaf (serial 4660) is revoked in db/index before the CRL is issued, so crl.pem lists it.
    // The stranger X issues its CRL from the same database, so xcrl.pem is signed by a key caDB
    // does not hold.
    ASSERT_EQ(dir.sh("mkdir -p db && touch db/index && echo 01 > db/crlnumber && " + cnf +
                     " && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha1 -subj /CN=CA"
                     " && openssl req -newkey rsa:1024 -nodes -keyout ee.key -out ee.csr -subj /CN=Leaf"
                     " && openssl x509 -req -in ee.csr -CA ca.pem -CAkey ca.key -set_serial 4660 -days 5 -sha1 -out ee.pem"
                     " && openssl ca -config ca.cnf -revoke ee.pem -keyfile ca.key -cert ca.pem"
                     " && openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem"
                     " && openssl req -x509 -newkey rsa:1024 -nodes -keyout x.key -out x.pem -days 30 -sha1 -subj /CN=X"
                     " && openssl ca -config ca.cnf -gencrl -keyfile x.key -cert x.pem -out xcrl.pem"),
              0);
    const Bytes ca = pemToDER(dir, "ca.pem", "x509");
    const Bytes crl = pemToDER(dir, "crl.pem", "crl");
    const Bytes stranger = pemToDER(dir, "xcrl.pem", "crl");
    // SET OF CRLs: the stranger's first, then the CA's.
    Bytes set = {0x31, 0x82, std::uint8_t((crl.size() + stranger.size()) >> 8), std::uint8_t(crl.size() + stranger.size())};
    set.insert(set.end(), stranger.begin(), stranger.end());
    set.insert(set.end(), crl.begin(), crl.end());
    QELKeyDB *caDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(ca.data(), ca.size(), ctx, nullptr, &caDB), QELError_NoErr);
    QELKeyDB *crlDB = nullptr;
    // Starts at 9 so the test can tell the count was written.
    std::uint32_t notTaken = 9;
    ASSERT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, caDB, &crlDB, &notTaken), QELError_NoErr);
    EXPECT_EQ(notTaken, 1u);
    ASSERT_NE(crlDB, nullptr);
    QELKeyObject *key = firstKey(crlDB);
    QELKeyObject *crlObject = child(key, QELObjectType_CRL);
    ASSERT_NE(crlObject, nullptr);
    const Bytes body = rawBody(crlObject);
    ASSERT_GT(body.size(), 2u);
    // The CRL body is the two octets 4, 1 followed by the CRL exactly as received.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 2), (Bytes{4, 1}));
    EXPECT_EQ(Bytes(body.begin() + 2, body.end()), crl);
    EXPECT_EQ(qelKeyObjCRLInfo(crlObject)->nextUpdate - qelKeyObjCRLInfo(crlObject)->thisUpdate, 7u * 86400u);

    // One ring with the CA, the leaf and the CRL: the CRL checks good and
    // marks the leaf's certificate revoked, not the CA's own.
    const Bytes ee = pemToDER(dir, "ee.pem", "x509");
    QELKeyDB *eeDB = nullptr;
    ASSERT_EQ(qelX509ImportCertificate(ee.data(), ee.size(), ctx, nullptr, &eeDB), QELError_NoErr);
    QELKeyDB *ring = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &ring), QELError_NoErr);
    // The three databases are merged into one ring, so the CRL, its issuer and the revoked
    // certificate are checked together.
    for (QELKeyDB *db : {caDB, eeDB, crlDB})
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBRootSet(db), ring, nullptr), QELError_NoErr);
    ASSERT_EQ(qelKeySigCheckKeySet(qelKeyDBRootSet(ring), nullptr, 1, nullptr, nullptr), QELError_NoErr);
    QELKeyObject *leafSig = nullptr, *caSig = nullptr, *ringCRL = nullptr;
    for (QELKeyObject *k = ring->firstKey; k != nullptr; k = k->next) {
        QELKeyObject *uid = child(k, QELObjectType_UserID);
        if (uid == nullptr)
            continue;
        (rawBody(uid) == Bytes{'C', 'N', '=', 'C', 'A'} ? caSig : leafSig) = child(uid, QELObjectType_Signature);
        if (child(k, QELObjectType_CRL) != nullptr)
            ringCRL = child(k, QELObjectType_CRL);
    }
    ASSERT_NE(leafSig, nullptr);
    ASSERT_NE(caSig, nullptr);
    ASSERT_NE(ringCRL, nullptr);
    // The CRL is checked against the CA's key and found valid.
    EXPECT_EQ(qelKeyObjCRLInfo(ringCRL)->state, QELSigState_Checked | QELSigState_Valid);
    EXPECT_TRUE(qelKeyObjSigInfo(leafSig)->state & QELSigState_RevokedByCRL);
    EXPECT_FALSE(qelKeyObjSigInfo(caSig)->state & QELSigState_RevokedByCRL);
    EXPECT_TRUE(qelSigIsRevoked(leafSig));
    EXPECT_EQ(qelKeyDBRelease(eeDB), QELError_NoErr);
    EXPECT_EQ(qelKeyDBRelease(ring), QELError_NoErr);
    // With no issuer anywhere nothing is taken.
    QELKeyDB *none = nullptr;
    QELKeyDB *empty = nullptr;
    ASSERT_EQ(qelKeyDBNewInMemory(ctx, &empty), QELError_NoErr);
    // The call still returns NoErr. Both CRLs are counted as not taken, and no database is made.
    ASSERT_EQ(qelX509ImportCRLs(set.data(), set.size(), ctx, empty, &none, &notTaken), QELError_NoErr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(notTaken, 2u);
    for (QELKeyDB *db : {caDB, crlDB, empty})
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
}

} // namespace
