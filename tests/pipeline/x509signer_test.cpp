// A certificate held in a key database counts only as the key that verified
// it, on every road it came and after every reopen: an outsider's root of a
// trusted CA's name lends its leaf nothing; removing the key (or the
// certificate) that made a key of the name the signer judges again what it
// signed; a new key of a CA's name checks again what was found not valid
// under the name; a certificate no held key verifies binds and widens
// nothing; an X.509 root made axiomatic stays so. Each on the roads of a ring
// committed and opened again, a copy into another database and a decode
// run, beside a fresh database of what is held.
#include "x509signer_fixture.h"

namespace {

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509signer", qeltest::HomeEnvironment::SDK::Up);

} // namespace

using namespace x509signer;

namespace {

// A self-signed root whose private key came beside it, made axiomatic,
// stays axiomatic and valid through commits, reopens, copies and checks, as
// an OpenPGP key does; made axiomatic again it answers 0 and stays so. A
// secret key nothing of its own binds (an OpenPGP key whose user ID's
// self-signatures are left out) is refused, and says why.
TEST_F(X509Signer, AnX509RootMadeAxiomaticStaysAxiomatic)
{
    const Bytes root = cert(spec("Axiomatic Root", "Axiomatic Root", 40, 40, 1, true));
    const Bytes rootKey = pkcs8(40);
    const auto axiomatic = [&](QELKeyDB *db, const char *when) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(boolOf(db, root, QELProperty_IsAxiomatic));
        EXPECT_EQ(validity(db, root), 3);
    };
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
        QELKeyDB *db = road == Road::Copy ? newDB() : ringDB();
        ASSERT_NE(db, nullptr);
        if (road == Road::Decode) {
            ASSERT_EQ(decodeInto(db, root), 0);
        } else {
            ASSERT_EQ(importInto(db, root), 0);
        }
        trust(db, rootKey, root);
        axiomatic(db, "made axiomatic");
        ASSERT_EQ(check(db), 0);
        axiomatic(db, "checked");
        db = road == Road::Copy ? copyOf(db) : reopen(db);
        ASSERT_NE(db, nullptr);
        axiomatic(db, "carried over");
        ASSERT_EQ(check(db, nullptr, true), 0);
        axiomatic(db, "carried over and checked in full");
        EXPECT_EQ(qelKeySetAxiomatic(keyOf(db, root), 1, qelOptionLastOption(ctx)), 0);
        axiomatic(db, "made axiomatic again");
        if (road != Road::Copy) {
            db = reopen(db);
            ASSERT_EQ(check(db), 0);
            axiomatic(db, "opened once more and checked");
        }
    }
    // The standing fixture's secret keys, their user IDs' self-signatures
    // left out.
    Bytes unbound;
    bool onUserID = false;
    for (const Bytes &p :
         keystest::packetsOf(keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/secret.gpg"))) {
        const int tag = (p[0] & 0x40) ? p[0] & 0x3F : (p[0] >> 2) & 0x0F;
        onUserID = tag == 13 || (onUserID && tag == 2);
        if (!(onUserID && tag == 2))
            unbound.insert(unbound.end(), p.begin(), p.end());
    }
    QELKeyDB *db = openOwned(unbound);
    ASSERT_NE(db, nullptr);
    QELKeyObject *key = keystest::keyWithUserID(db, "<alone@example.org>");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qelKeySetAxiomatic(key, 1, qelOptionLastOption(ctx)), QELError_KeyNotSelfSigned);
    std::uint8_t value = 1;
    EXPECT_EQ(qelKeyObjGetBoolProperty(key, QELProperty_IsAxiomatic, &value), 0);
    EXPECT_EQ(value, 0);
}

// The project's web of trust (Alice axiomatic) beside a CA whose key Alice
// certifies and trusts fully: the CA's leaf reads validity 3. An outsider's
// self-signed root of the CA's name issues a leaf (naming its key, or no key
// at all): that leaf reads 1 on every road, also after a reopen and an edit
// of someone else's owner trust (which brings trust up to date from what
// the rings recorded), after a check, and after another reopen; also where
// only a second database beside the check holds the outsider's root.
TEST_F(X509Signer, AnOutsidersRootOfATrustedCAsNameLendsItsLeafNothing)
{
    const std::string caName = "Trusted Signer CA";
    const Bytes root = cert(spec("Signer Root", "Signer Root", 0, 0, 1, true));
    const Bytes ca = cert(spec(caName, "Signer Root", 1, 0, 2, true));
    const Bytes caLeaf = cert(spec("Leaf of the trusted CA", caName, 3, 1, 101, false));
    const Bytes web = keystest::readFile(keystest::dataPath("trustweb.gpg"));
    for (const bool keyIDs : {true, false})
        for (const Road road : {Road::Ring, Road::Copy, Road::Decode, Road::Beside}) {
            SCOPED_TRACE(std::string(kRoadNames[static_cast<int>(road)]) + (keyIDs ? "" : ", no key identifiers"));
            const Bytes outsider = cert(spec(caName, caName, 2, 2, 7, true, keyIDs));
            const Bytes outsiderLeaf = cert(spec("Leaf of an outsider", caName, 4, 2, 102, false, keyIDs));
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            QELKeyDB *trustWeb = openOwned(web);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(trustWeb), db, nullptr), 0);
            QELKeyObject *alice = keystest::keyWithUserID(db, "<alice@example.org>");
            ASSERT_NE(alice, nullptr);
            ASSERT_EQ(qelKeySetAxiomatic(alice, 1, qelOptionLastOption(ctx)), 0);
            for (const Bytes &c : {root, ca, caLeaf})
                ASSERT_EQ(importInto(db, c), 0);
            QELKeyObject *caSig = keystest::certificateSignature(db, ca);
            ASSERT_EQ(qelUserIDCertify(static_cast<QELKeyObject *>(qelKeyObjParent(caSig)), alice,
                                       qelOptionExportable(ctx, 1), qelOptionLastOption(ctx)),
                      0);
            ASSERT_EQ(qelKeySetOwnerTrust(qelKeyObjTopKey(caSig), 6), 0);
            ASSERT_EQ(check(db), 0);
            ASSERT_EQ(validity(db, caLeaf), 3);
            switch (road) {
            case Road::Ring:
            case Road::Copy:
                for (const Bytes &c : {outsider, outsiderLeaf})
                    ASSERT_EQ(importInto(db, c), 0);
                ASSERT_EQ(check(db), 0);
                db = road == Road::Ring ? reopen(db) : copyOf(db);
                break;
            case Road::Decode:
                ASSERT_EQ(decodeInto(db, x509gen::degeneratePKCS7({outsider, outsiderLeaf}, {})), 0);
                db = reopen(db);
                break;
            case Road::Beside: {
                QELKeyDB *second = secondHolding(outsider);
                ASSERT_EQ(importInto(db, outsiderLeaf), 0);
                ASSERT_EQ(check(db, second), 0);
                ASSERT_EQ(statesOf(db, outsiderLeaf).str(), "checked valid");
                break;
            }
            }
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(validity(db, outsiderLeaf), 1) << "at once";
            ASSERT_EQ(qelKeySetOwnerTrust(keystest::keyWithUserID(db, "<sam@example.org>"), 5), 0);
            EXPECT_EQ(validity(db, outsiderLeaf), 1) << "after an edit";
            EXPECT_EQ(validity(db, caLeaf), 3) << "after an edit";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(validity(db, outsiderLeaf), 1) << "checked";
            if (road != Road::Copy) {
                db = reopen(db);
                ASSERT_EQ(qelKeySetOwnerTrust(keystest::keyWithUserID(db, "<sam@example.org>"), 4), 0);
                EXPECT_EQ(validity(db, outsiderLeaf), 1) << "opened again";
                EXPECT_EQ(validity(db, caLeaf), 3) << "opened again";
            }
        }
}

// A CA that changed its key holds two keys of one name; the root (whose
// private key is held, axiomatic) certified both, and the new key issued a
// leaf (naming its key or not). Once the new key goes, or only its
// certificate, the leaf reads as a fresh database of what is left reads it
// (its issuer not held: not valid, its key validity unknown), at once, once
// checked and after another reopen: after a ring was opened again, in a
// copy, and after a decode run brought the set.
TEST_F(X509Signer, RemovingTheKeyThatSignedACertificateJudgesItAgain)
{
    const std::string caName = "Changed Signer CA";
    const Bytes root = cert(spec("Removal Root", "Removal Root", 10, 10, 1, true));
    const Bytes rootKey = pkcs8(10);
    const Bytes oldCA = cert(spec(caName, "Removal Root", 11, 10, 2, true));
    const Bytes newCA = cert(spec(caName, "Removal Root", 12, 10, 3, true));
    for (const bool keyIDs : {true, false}) {
        const Bytes leaf = cert(spec("Leaf of the new key", caName, 13, 12, 101, false, keyIDs));
        for (const Road road : kRoads)
            for (const bool certificateOnly : {false, true}) {
                SCOPED_TRACE(std::string(kRoadNames[static_cast<int>(road)]) + (keyIDs ? "" : ", no key identifiers") +
                             (certificateOnly ? ", the new key's certificate removed" : ", the new key removed"));
                QELKeyDB *db = given(road, {root, oldCA, newCA, leaf});
                ASSERT_NE(db, nullptr);
                trust(db, rootKey, root);
                ASSERT_EQ(check(db), 0);
                ASSERT_EQ(statesOf(db, leaf, true).full(), "checked valid, key validity 3");
                db = road == Road::Copy ? copyOf(db) : reopen(db);
                ASSERT_NE(db, nullptr);
                ASSERT_EQ(removeOf(db, newCA, certificateOnly), 0);
                const std::string expected = statesOf(fresh({root, oldCA, leaf}, &rootKey, &root), leaf, true).full();
                EXPECT_EQ(statesOf(db, leaf, true).full(), expected) << "at once";
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(statesOf(db, leaf, true).full(), expected) << "checked";
                if (road != Road::Copy) {
                    db = reopen(db);
                    EXPECT_EQ(statesOf(db, leaf, true).full(), expected) << "opened again";
                }
                // Beside a second database that holds the new key (made
                // there as an OpenPGP key at another time first: another
                // key ID than the one removed here), the leaf is valid.
                QELKeyDB *second = openOwned(x509gen::v4KeyPacket(12, 1234567890));
                ASSERT_NE(second, nullptr);
                for (const Bytes &c : {root, newCA})
                    ASSERT_EQ(importInto(second, c), 0);
                ASSERT_EQ(check(db, second), 0);
                EXPECT_EQ(statesOf(db, leaf).str(), "checked valid") << "beside the new key";
            }
    }
}

// A leaf of a CA's old key that names no key, held beside the new key
// alone, reads checked and not valid: the new key refused it. Once the new
// key, or its certificate alone, is taken out, no key of the name is held
// and the leaf reads unchecked at once, as a fresh database of what is
// left reads it.
TEST_F(X509Signer, RemovingTheKeyThatRefusedACertificateJudgesItAgain)
{
    const std::string caName = "Refusing Key CA";
    const Bytes root = cert(spec("Refusal Root", "Refusal Root", 24, 24, 1, true));
    const Bytes newCA = cert(spec(caName, "Refusal Root", 26, 24, 3, true));
    const Bytes leaf = cert(spec("Leaf of the old key", caName, 27, 25, 101, false, false));
    const std::string expected = statesOf(fresh({root, leaf}), leaf).str();
    ASSERT_EQ(expected, "unchecked not valid");
    for (const Road road : kRoads)
        for (const bool certificateOnly : {false, true}) {
            SCOPED_TRACE(std::string(kRoadNames[static_cast<int>(road)]) +
                         (certificateOnly ? ", the new key's certificate removed" : ", the new key removed"));
            QELKeyDB *db = given(road, {root, newCA, leaf});
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(check(db), 0);
            ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
            db = road == Road::Copy ? copyOf(db) : reopen(db);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(removeOf(db, newCA, certificateOnly), 0);
            EXPECT_EQ(statesOf(db, leaf).str(), expected) << "at once";
            ASSERT_EQ(check(db), 0);
            EXPECT_EQ(statesOf(db, leaf).str(), expected) << "checked";
        }
}

// A leaf of a CA's old key that names no key, held beside the new key
// alone, reads checked and not valid; committed and opened again, the old
// key comes (by a decode run, an import into the database, or its ring
// added): the leaf is checked again at once, and reads as a fresh database
// of the same certificates.
TEST_F(X509Signer, ANewKeyOfACANameChecksAgainWhatItsNameFoundNotValid)
{
    const std::string caName = "Arriving Key CA";
    const Bytes root = cert(spec("Arrival Root", "Arrival Root", 20, 20, 1, true));
    const Bytes oldCA = cert(spec(caName, "Arrival Root", 21, 20, 2, true));
    const Bytes newCA = cert(spec(caName, "Arrival Root", 22, 20, 3, true));
    const Bytes leaf = cert(spec("Leaf of the old key", caName, 23, 21, 101, false, false));
    const std::string expected = statesOf(fresh({root, oldCA, newCA, leaf}), leaf).str();
    ASSERT_EQ(expected, "checked valid");
    const char *const ways[] = {"a decode run", "an import", "its ring added",
                                "a decode run failing at its file step, then again"};
    for (int way = 0; way < 4; ++way) {
        SCOPED_TRACE(ways[way]);
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {root, newCA, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
        db = reopen(db);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
        if (way == 0) {
            ASSERT_EQ(decodeInto(db, oldCA), 0);
        } else if (way == 1) {
            ASSERT_EQ(importInto(db, oldCA), 0);
        } else if (way == 2) {
            QELKeyDB *ring = importAlone(oldCA);
            ASSERT_NE(ring, nullptr);
            ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(ring), db, nullptr), 0);
        } else {
            // The failed run's take-back leaves the key's node behind; the
            // run that follows brings it back and must judge again too.
            const std::string out = temp_ / "out";
            ASSERT_EQ(decodeToFile(db, oldCA, out, true), QELError_ItemAlreadyExists);
            ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid") << "the failed run is taken back";
            std::filesystem::remove(out);
            ASSERT_EQ(decodeToFile(db, oldCA, out, false), 0);
        }
        EXPECT_EQ(statesOf(db, leaf).str(), expected) << "at once";
        ASSERT_EQ(check(db), 0);
        EXPECT_EQ(statesOf(db, leaf).str(), expected);
    }
}

// A leaf of a CA's old key that names no key, refused by the CA's new key:
// held beside the leaf, or held only in a second database beside the check.
// What follows (nothing, a commit and reopen, a copy, a check of the
// database alone) leaves the leaf as a fresh database of what the database
// then holds reads it: refused by a key it holds, checked and not valid;
// refused only by a key the second database held, unchecked (no key it
// holds judged it). Then the old key comes, by an import or a decode run:
// a leaf that read checked and not valid is judged again at once, and
// after a check every leaf reads valid, as a fresh database of the same
// certificates.
TEST_F(X509Signer, ARefusalByAKeyOnlyASecondDatabaseHeldLastsNoLongerThanIt)
{
    const std::string caName = "Refusing Beside CA";
    const Bytes root = cert(spec("Beside Root", "Beside Root", 70, 70, 1, true));
    const Bytes oldCA = cert(spec(caName, "Beside Root", 71, 70, 2, true));
    const Bytes newCA = cert(spec(caName, "Beside Root", 72, 70, 3, true));
    const Bytes leaf = cert(spec("Leaf of the old key, refused", caName, 73, 71, 101, false, false));
    const std::string valid = statesOf(fresh({root, oldCA, newCA, leaf}), leaf).str();
    ASSERT_EQ(valid, "checked valid");
    for (const bool beside : {false, true})
        for (const After after : {After::Nothing, After::Reopen, After::Copy, After::CheckAlone})
            for (const bool decode : {false, true}) {
                SCOPED_TRACE(std::string(beside ? "the new key held in a second database" : "the new key held here") +
                             ", then " + kAfterNames[static_cast<int>(after)] +
                             (decode ? ", the old key by a decode run" : ", the old key imported"));
                QELKeyDB *db = ringDB();
                ASSERT_NE(db, nullptr);
                for (const Bytes &c : beside ? std::vector<Bytes>{root, leaf} : std::vector<Bytes>{root, newCA, leaf})
                    ASSERT_EQ(importInto(db, c), 0);
                QELKeyDB *second = beside ? secondHolding({root, newCA}) : nullptr;
                ASSERT_EQ(check(db, second), 0);
                ASSERT_EQ(statesOf(db, leaf).str(), statesOf(fresh({root, newCA, leaf}), leaf).str())
                    << "checked beside the new key";
                ASSERT_EQ(statesOf(db, leaf).str(), "checked not valid");
                db = leaving(db, after);
                ASSERT_NE(db, nullptr);
                const std::string before = statesOf(db, leaf).str();
                if (after != After::Nothing) {
                    const std::vector<Bytes> held =
                        beside ? std::vector<Bytes>{root, leaf} : std::vector<Bytes>{root, newCA, leaf};
                    EXPECT_EQ(before, statesOf(fresh(held), leaf).str()) << "once the second database is gone";
                    ASSERT_EQ(check(db), 0);
                    EXPECT_EQ(statesOf(db, leaf).str(), before) << "checked alone (again)";
                }
                if (decode) {
                    ASSERT_EQ(decodeInto(db, oldCA), 0);
                } else {
                    ASSERT_EQ(importInto(db, oldCA), 0);
                }
                if (statesOf(db, leaf).str() != before || before == "checked not valid") {
                    EXPECT_EQ(statesOf(db, leaf).str(), valid) << "at once, as the old key came";
                }
                ASSERT_EQ(check(db), 0);
                EXPECT_EQ(statesOf(db, leaf).str(), valid) << "the old key come, checked";
                if (after != After::Copy) {
                    db = reopen(db);
                    ASSERT_NE(db, nullptr);
                    EXPECT_EQ(statesOf(db, leaf).str(), valid) << "the old key come, opened again";
                }
            }
}

// The rings of a database whose certificates a check found valid record
// which key verified each (in the trust packet after it), in octets gpg
// reads past: `gpg --list-packets` walks both rings whole, without a
// complaint, and reads each of those trust packets as one of a signature.
TEST_F(X509Signer, GnuPGReadsTheRingsThatRecordTheVerifyingKeys)
{
    keyiotest::GnuPG gpg;
    if (!gpg.available())
        GTEST_SKIP() << "gpg not available";
    const Bytes root = cert(spec("Recorded Root", "Recorded Root", 60, 60, 1, true));
    const Bytes ca = cert(spec("Recorded CA", "Recorded Root", 61, 60, 2, true));
    const Bytes leaf = cert(spec("Recorded leaf", "Recorded CA", 62, 61, 3, false));
    QELKeyDB *db = ringDB();
    ASSERT_NE(db, nullptr);
    for (const Bytes &c : {root, ca, leaf})
        ASSERT_EQ(importInto(db, c), 0);
    trust(db, pkcs8(60), root);
    ASSERT_EQ(check(db), 0);
    db = reopen(db);
    ASSERT_NE(db, nullptr);
    for (const Bytes &c : {root, ca, leaf})
        EXPECT_EQ(statesOf(db, c).str(), "checked valid");
    for (const char *ring : {"ring0.pub", "ring0.sec"}) {
        SCOPED_TRACE(ring);
        std::string listed;
        EXPECT_EQ(gpg.gpg("--list-packets " + (temp_ / ring), &listed), 0) << gpg.errors();
        EXPECT_EQ(gpg.errors().find("invalid"), std::string::npos) << gpg.errors();
        std::size_t recorded = 0;
        for (std::size_t at = listed.find(":trust packet: sig flag=6"); at != std::string::npos;
             at = listed.find(":trust packet: sig flag=6", at + 1))
            ++recorded;
        EXPECT_EQ(recorded, std::string(ring) == "ring0.pub" ? 3u : 1u) << listed;
    }
}

// The RSA key of a version 4 public key packet (its numbers).
EVP_PKEY *rsaKeyOf(const Bytes &packet)
{
    const std::size_t header = qel::packet::qelPacketHeaderSize(packet.data(), packet.size());
    std::size_t at = header + 6; // version, creation time, algorithm
    BIGNUM *numbers[2] = {};
    for (BIGNUM *&n : numbers) {
        const std::size_t bits = (std::size_t(packet[at]) << 8) | packet[at + 1];
        n = BN_bin2bn(packet.data() + at + 2, static_cast<int>((bits + 7) / 8), nullptr);
        at += 2 + (bits + 7) / 8;
    }
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, numbers[0]);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, numbers[1]);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX *make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(make);
    EVP_PKEY_fromdata(make, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(make);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(numbers[0]);
    BN_free(numbers[1]);
    return key;
}

// A certificate over a key by a pool key that no database here holds: no
// key usage, no key identifiers.
Bytes certificateOver(EVP_PKEY *key, const std::string &subject, std::size_t issuerKey)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_NAME *name = x509gen::nameOf(subject), *issuer = x509gen::nameOf("An Issuer Held Nowhere");
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(name);
    X509_NAME_free(issuer);
    ASN1_TIME_set(X509_getm_notBefore(x), x509gen::kStart);
    ASN1_TIME_set(X509_getm_notAfter(x), x509gen::kEnd);
    X509_set_pubkey(x, key);
    X509_sign(x, x509gen::KeyPool::get().key(issuerKey), EVP_sha256());
    Bytes out = x509gen::der(x, i2d_X509);
    X509_free(x);
    return out;
}

// The standing fixture's key stripped of its only self-signature is bound
// by nothing: gpg will not use it. A certificate over its numbers by an
// issuer no database holds binds it no more: its message reads as no valid
// signature of a key bound by nothing, and it is not encrypted to, on every
// road; the certificate is held all the same.
TEST_F(X509Signer, ACertificateNoHeldKeyVerifiesBindsNothing)
{
    const std::string standing = std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/standing/";
    const Bytes ring = keystest::readFile(standing + "public.gpg"), message = keystest::readFile(standing + "stripped.msg");
    QELKeyDB *alone = openOwned(ring);
    ASSERT_NE(alone, nullptr);
    QELKeyObject *stripped = keystest::keyWithUserID(alone, "<stripped@example.org>");
    ASSERT_NE(stripped, nullptr);
    std::size_t length = 0;
    const std::uint8_t *packet = qelKeyObjRawPacket(stripped, &length);
    ASSERT_NE(packet, nullptr);
    EVP_PKEY *key = rsaKeyOf(Bytes(packet, packet + length));
    ASSERT_NE(key, nullptr);
    const Bytes outsiders = certificateOver(key, "A certificate of the stripped key", 5);
    EVP_PKEY_free(key);
    const auto unbound = [&](QELKeyDB *db, const char *when) {
        SCOPED_TRACE(when);
        QELKeyObject *k = keystest::keyWithUserID(db, "<stripped@example.org>");
        ASSERT_NE(k, nullptr);
        const auto [signatures, warnings] = verdicts(db, message);
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_FALSE(signatures[0].verified || signatures[0].keyValidEnough);
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), QELError_KeyNotSelfSigned), warnings.end());
        std::uint8_t encrypts = 1;
        EXPECT_EQ(qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypts), 0);
        EXPECT_EQ(encrypts, 0);
    };
    unbound(alone, "without the certificate");
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
        QELKeyDB *db = road == Road::Copy ? newDB() : ringDB();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(alone), db, nullptr), 0);
        if (road == Road::Decode) {
            ASSERT_EQ(decodeInto(db, outsiders), 0);
        } else {
            ASSERT_EQ(importInto(db, outsiders), 0);
        }
        ASSERT_EQ(keyOf(db, outsiders), keystest::keyWithUserID(db, "<stripped@example.org>"));
        unbound(db, "brought");
        ASSERT_EQ(check(db), 0);
        unbound(db, "checked");
        db = road == Road::Copy ? copyOf(db) : reopen(db);
        ASSERT_NE(db, nullptr);
        EXPECT_NE(keystest::certificateSignature(db, outsiders), nullptr);
        unbound(db, road == Road::Copy ? "the copy" : "opened again");
    }
}

// A leaf's key certified by a held root for signing alone is not encrypted
// to, whatever an issuer no database holds says of the same key in a
// certificate without a key usage; that certificate alone, the key resting
// on nothing else, serves as it says.
TEST_F(X509Signer, ACertificateNoHeldKeyVerifiesLiftsNoUsageLimit)
{
    const Bytes root = cert(spec("Usage Root", "Usage Root", 30, 30, 1, true));
    CertSpec signOnly = spec("Leaf for signing", "Usage Root", 31, 30, 2, false);
    signOnly.usage = x509gen::Usage::SignOnly;
    CertSpec anything = spec("The same leaf, by anyone", "Nobody Held", 31, 32, 3, false, false);
    anything.usage = x509gen::Usage::None;
    const Bytes limited = cert(signOnly), unlimited = cert(anything);
    const auto encrypts = [&](QELKeyDB *db) {
        const bool property = boolOf(db, limited, QELProperty_CanEncrypt);
        const Bytes data{'h', 'i'};
        void *out = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelEncode(ctx, qelOptionInputBuffer(ctx, data.data(), data.size()),
                                      qelOptionEncryptToKey(ctx, keyOf(db, limited)),
                                      qelOptionOutputAllocatedBuffer(ctx, &out, 1 << 16, &size), qelOptionLastOption(ctx));
        if (out != nullptr) {
            EXPECT_EQ(qelMemFree(out), 0);
        }
        EXPECT_EQ(property, s == 0);
        return property;
    };
    {
        QELKeyDB *db = newDB();
        ASSERT_EQ(importInto(db, unlimited), 0);
        ASSERT_EQ(check(db), 0);
        EXPECT_TRUE(boolOf(db, unlimited, QELProperty_CanEncrypt)) << "the unverified certificate alone";
    }
    for (const Road road : kRoads) {
        SCOPED_TRACE(kRoadNames[static_cast<int>(road)]);
        QELKeyDB *db = given(road, {root, limited, unlimited});
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(keyOf(db, limited), keyOf(db, unlimited));
        ASSERT_EQ(check(db), 0);
        ASSERT_EQ(statesOf(db, limited).str(), "checked valid");
        EXPECT_FALSE(encrypts(db)) << "checked";
        db = road == Road::Copy ? copyOf(db) : reopen(db);
        ASSERT_NE(db, nullptr);
        EXPECT_FALSE(encrypts(db)) << (road == Road::Copy ? "the copy" : "opened again");
    }
}

// Keys made from one key pair at several times: a certificate of that key
// pair joins the first of them in the database's order (its key packet
// takes that key's version and creation time), whatever their order of
// creation; once that key is taken out, the next.
TEST_F(X509Signer, ACertificateJoinsTheFirstHeldKeyOfItsNumbers)
{
    const Bytes first = cert(spec("First certificate of a shared pair", "Shared Pair Issuer", 50, 51, 1, false));
    const Bytes second = cert(spec("Second certificate of a shared pair", "Shared Pair Issuer", 50, 51, 2, false));
    for (const bool newestFirst : {false, true}) {
        SCOPED_TRACE(newestFirst ? "the newest key held first" : "the oldest key held first");
        std::vector<std::uint32_t> times = {1500000000, 1500000100, 1500000200};
        if (newestFirst)
            std::reverse(times.begin(), times.end());
        Bytes ring = x509gen::v4KeyPacket(52, 1400000000);
        for (const std::uint32_t t : times) {
            const Bytes k = x509gen::v4KeyPacket(50, t);
            ring.insert(ring.end(), k.begin(), k.end());
        }
        QELKeyDB *db = newDB();
        ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(openOwned(ring)), db, nullptr), 0);
        const std::vector<QELKeyObject *> keys = keystest::liveKeys(db);
        ASSERT_EQ(keys.size(), 4u);
        ASSERT_EQ(importInto(db, first), 0);
        EXPECT_EQ(keyOf(db, first), keys[1]);
        ASSERT_EQ(qelKeyObjRemove(keys[1]), 0);
        ASSERT_EQ(importInto(db, second), 0);
        EXPECT_EQ(keyOf(db, second), keys[2]);
    }
}

// A CA's key whose only certificate (a renewal from a later start) was
// taken out alone, the key kept; the CA's next key, linked from it under
// the CA's own name and naming no key, has a leaf held (naming no key
// either). Then the linking certificate and the older key's first
// certificate by the axiomatic root come in one step, in either order, as
// PEM or DER imports one by one, one PKCS #7 imported, or one PKCS #7 in a
// decode run. Nobody checked the linking certificate: filed under the new
// key it certifies, it was not found under the older key that made it by
// what hands trust down from that key, and the leaf read marginal until a
// check. It reads as a fresh database of the same certificates at once,
// after a commit and reopen, and after a check.
TEST_F(X509Signer, ALinkedKeyHandsDownOnceTheKeyThatLinkedItIsCertified)
{
    const std::string ca = "Linked Key CA", rootName = "Linked Key Root";
    const Bytes root = cert(spec(rootName, rootName, 60, 60, 1, true));
    const Bytes rootKey = pkcs8(60);
    const Bytes older = cert(spec(ca, rootName, 61, 60, 2, true));
    CertSpec renewal = spec(ca, rootName, 61, 60, 3, true);
    renewal.notBefore = x509gen::kStart + 86400 * 30;
    const Bytes renewed = cert(renewal);
    const Bytes link = cert(spec(ca, ca, 62, 61, 4, true, false));
    const Bytes leaf = cert(spec("Leaf of the linked key", ca, 64, 62, 101, false, false));
    const std::int32_t expected = validity(fresh({root, older, link, leaf}, &rootKey, &root), leaf);
    ASSERT_EQ(expected, 3);
    for (const Brought by : {Brought::PEMImports, Brought::DERImports, Brought::PKCS7Imported, Brought::PKCS7Decoded})
        for (const bool linkFirst : {true, false}) {
            SCOPED_TRACE(std::string(kBroughtNames[static_cast<int>(by)]) +
                         (linkFirst ? ", the link first" : ", the older key first"));
            QELKeyDB *db = ringDB();
            ASSERT_NE(db, nullptr);
            for (const Bytes &c : {root, renewed, leaf})
                ASSERT_EQ(importInto(db, c), 0);
            trust(db, rootKey, root);
            ASSERT_EQ(check(db), 0);
            db = reopen(db);
            ASSERT_NE(db, nullptr);
            ASSERT_EQ(removeOf(db, renewed, true), 0);
            db = reopen(db);
            ASSERT_NE(db, nullptr);
            bring(db, by, linkFirst ? std::vector<Bytes>{link, older} : std::vector<Bytes>{older, link});
            expectLinkHandsDown(db, link, leaf, expected);
        }
}

// The same link, found valid only beside a second database that held the
// older key's certificate: valid by no key this database can name, it is
// written unchecked and read back so, filed under the key it certifies.
// The older key's certificate then comes in a step of its own (PEM or DER
// import, or a decode run): the link is judged with it at once, and the
// leaf reads as a fresh database of the same certificates, at once, after
// a commit and reopen, and after a check.
TEST_F(X509Signer, ALinkFoundValidOnlyBesideHandsDownOnceItsMakerComes)
{
    const std::string ca = "Beside Link CA", rootName = "Beside Link Root";
    const Bytes root = cert(spec(rootName, rootName, 70, 70, 1, true));
    const Bytes rootKey = pkcs8(70);
    const Bytes older = cert(spec(ca, rootName, 71, 70, 2, true));
    const Bytes link = cert(spec(ca, ca, 72, 71, 4, true, false));
    const Bytes leaf = cert(spec("Leaf of the beside link", ca, 74, 72, 101, false, false));
    const std::int32_t expected = validity(fresh({root, older, link, leaf}, &rootKey, &root), leaf);
    ASSERT_EQ(expected, 3);
    for (const Brought by : {Brought::PEMImports, Brought::DERImports, Brought::DERDecoded}) {
        SCOPED_TRACE(kBroughtNames[static_cast<int>(by)]);
        QELKeyDB *db = ringDB();
        ASSERT_NE(db, nullptr);
        for (const Bytes &c : {root, link, leaf})
            ASSERT_EQ(importInto(db, c), 0);
        trust(db, rootKey, root);
        QELKeyDB *second = secondHolding(older);
        ASSERT_EQ(check(db, second), 0);
        ASSERT_EQ(statesOf(db, link).str(), "checked valid");
        db = reopen(db);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(statesOf(db, link).str(), "unchecked not valid");
        bring(db, by, {older});
        expectLinkHandsDown(db, link, leaf, expected);
    }
}
} // namespace
