// Shared by the key-database suites: the GnuPG-made rings and their listings,
// and a database opened from them.
#pragma once

#include "qelClientEncode.h"
#include "qelContextInternal.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDBInternal.h"
#include "qelKeyIOInternal.h"
#include "qelKeyObjInternal.h"
#include "qelKeyPacketBodyInternal.h"
#include "qelOptionList.h"
#include "qelOptionListInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSDK.h"
#include "qelTestEnv.h"
#include "qelTestRingPackets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace keystest {

// Every suite of a file that includes this runs with the SDK started, in a
// private home.
[[maybe_unused]] static const auto *const g_keysEnv =
    qeltest::addHomeEnvironment("qelkeys_test", qeltest::HomeEnvironment::SDK::Up);

inline std::string dataPath(const std::string &name)
{
    return std::string(QEL_SOURCE_DIR) + "/tests/keys/data/" + name;
}

inline std::vector<std::uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The records of a gpg --with-colons listing, split at the colons.
inline std::vector<std::vector<std::string>> colonRecords(std::istream &in)
{
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, ':');)
            fields.push_back(f);
        out.push_back(fields);
    }
    return out;
}

inline std::vector<std::vector<std::string>> colonRecords(const std::string &listing)
{
    std::stringstream in(listing);
    return colonRecords(in);
}

// The records of a listing kept under tests/keys/data.
inline std::vector<std::vector<std::string>> colons(const std::string &name)
{
    std::ifstream in(dataPath(name));
    return colonRecords(in);
}

inline std::string hex(const std::uint8_t *p, std::size_t n)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::vector<QELKeyObject *> liveKeys(QELKeyDB *db)
{
    std::vector<QELKeyObject *> keys;
    for (QELKeyObject *k = db->firstKey; k; k = k->next)
        if (qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key)
            keys.push_back(k);
    return keys;
}

inline std::vector<QELKeyObject *> liveChildren(QELKeyObject *o, int type)
{
    std::vector<QELKeyObject *> out;
    for (QELKeyObject *c = o->firstChild; c; c = c->next)
        if (qelKeyObjIsLive(c) && qelKeyObjType(c) == type)
            out.push_back(c);
    return out;
}

// The first live key with a live user ID whose text holds `part`; null when none.
inline QELKeyObject *keyWithUserID(QELKeyDB *db, const std::string &part)
{
    for (QELKeyObject *k : liveKeys(db))
        for (QELKeyObject *u : liveChildren(k, QELObjectType_UserID)) {
            std::size_t n = 0;
            const std::uint8_t *t = qelUserIDText(u, &n);
            if (t != nullptr && std::string(reinterpret_cast<const char *>(t), n).find(part) != std::string::npos)
                return k;
        }
    return nullptr;
}

inline std::string keyIDHex(QELKeyObject *k) { return hex(qelKeyObjKeyInfo(k)->keyID, 8); }

// The name before " <" in the key's first user ID (empty: none).
inline std::string nameOf(QELKeyObject *key)
{
    auto uids = liveChildren(key, QELObjectType_UserID);
    if (uids.empty())
        return {};
    std::size_t length = 0;
    const std::uint8_t *text = qelUserIDText(uids.front(), &length);
    std::string s(reinterpret_cast<const char *>(text), length);
    return s.substr(0, s.find(" <"));
}

// The first live key of that name (nameOf), or null.
inline QELKeyObject *keyNamedIn(QELKeyDB *db, const std::string &n)
{
    for (QELKeyObject *k : liveKeys(db))
        if (nameOf(k) == n)
            return k;
    return nullptr;
}

// The live key or subkey with this key ID (16 hex digits); null when none.
inline QELKeyObject *keyOrSubKeyByID(QELKeyDB *db, const std::string &id)
{
    for (QELKeyObject *k : liveKeys(db)) {
        if (keyIDHex(k) == id)
            return k;
        for (QELKeyObject *s : liveChildren(k, QELObjectType_SubKey))
            if (keyIDHex(s) == id)
                return s;
    }
    return nullptr;
}

// The packets of a ring as they stand in it, headers included.
inline std::vector<std::vector<std::uint8_t>> packetsOf(const std::vector<std::uint8_t> &ring)
{
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < ring.size();) {
        const std::size_t h = qel::packet::qelPacketHeaderSize(ring.data() + i, ring.size() - i);
        std::uint64_t n = 0;
        const std::uint8_t first = ring[i];
        if ((first & 0xC0) == 0x80) {
            for (std::size_t k = 1; k < h; ++k)
                n = (n << 8) | ring[i + k];
        } else {
            const std::uint8_t o = ring[i + 1];
            n = o < 192 ? o : o == 255 ? (std::uint64_t(ring[i + 2]) << 24) | (ring[i + 3] << 16) | (ring[i + 4] << 8) | ring[i + 5]
                                       : (std::uint64_t(o - 192) << 8) + ring[i + 2] + 192;
        }
        out.emplace_back(ring.begin() + std::ptrdiff_t(i), ring.begin() + std::ptrdiff_t(i + h + n));
        i += h + std::size_t(n);
    }
    return out;
}

// A ring as commits wrote it before rings recorded the clock their trust
// was worked out at: each key's trust packet holds its trust octet, and its
// kept level where it has one.
inline std::vector<std::uint8_t> withoutRingClock(const std::vector<std::uint8_t> &ring)
{
    std::vector<std::uint8_t> out;
    const auto packets = packetsOf(ring);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        std::vector<std::uint8_t> p = packets[i];
        const std::uint8_t first = i > 0 ? packets[i - 1][0] : 0;
        const bool afterKey = ((first & 0x40) != 0 ? first & 0x3F : (first >> 2) & 0x0F) == 6;
        if (afterKey && p[0] == 0xB0 && p[1] == kQELKeyTrustWithClock && p[4] == kQELRingClockMark) {
            p.resize(p[3] != 0 ? 4 : 3);
            p[1] = std::uint8_t(p.size() - 2);
        }
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The live key with this fingerprint (40 hex digits); null when none.
inline QELKeyObject *keyByFingerprint(QELKeyDB *db, const std::string &fpr)
{
    for (QELKeyObject *k : liveKeys(db)) {
        std::uint8_t out[20];
        if (qelKeyObjFingerprint(k, out) == 20 && hex(out, 20) == fpr)
            return k;
    }
    return nullptr;
}

// The packets of a database's live objects in ring order (no trust packets);
// with publicForm keys and subkeys are written in their public form.
// The live signature object holding this DER certificate; null when none.
inline QELKeyObject *certificateSignature(QELKeyDB *db, const std::vector<std::uint8_t> &certificate)
{
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next)
        for (QELKeyObject *u = k->firstChild; u != nullptr; u = u->next)
            for (QELKeyObject *sig = u->firstChild; sig != nullptr; sig = sig->next) {
                std::size_t length = 0;
                const std::uint8_t *der = qelKeyObjType(sig) == QELObjectType_Signature && qelKeyObjIsLive(sig)
                                              ? qelKeyObjSigX509Data(sig, &length)
                                              : nullptr;
                if (der != nullptr && std::vector<std::uint8_t>(der, der + length) == certificate)
                    return sig;
            }
    return nullptr;
}

// The packets of keys as a ring holds them (the raw packets read, with
// `publicForm` the public form of secret keys), keys in the database's order.
inline std::vector<std::uint8_t> keyBlocksBytes(const std::vector<QELKeyObject *> &keys, bool publicForm = false)
{
    std::vector<std::uint8_t> out;
    auto put = [&](QELKeyObject *o) {
        std::size_t n = 0;
        const int type = qelKeyObjType(o);
        if (publicForm && (type == QELObjectType_Key || type == QELObjectType_SubKey)) {
            std::uint8_t *p = qelKeyObjPublicPacket(o, &n);
            EXPECT_NE(p, nullptr);
            if (p != nullptr) {
                out.insert(out.end(), p, p + n);
                EXPECT_EQ(qelContextMemFree(qelKeyObjContext(o), p), QELError_NoErr);
            }
            return;
        }
        const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
        out.insert(out.end(), p, p + n);
    };
    for (QELKeyObject *k : keys) {
        put(k);
        for (QELKeyObject *c = k->firstChild; c; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            put(c);
            for (QELKeyObject *s = c->firstChild; s; s = s->next)
                if (qelKeyObjIsLive(s))
                    put(s);
        }
    }
    return out;
}

inline std::vector<std::uint8_t> ringBytes(QELKeyDB *db, bool publicForm = false)
{
    return keyBlocksBytes(liveKeys(db), publicForm);
}

// A version 3 RSA key packet, made a day before the trust web, whose
// modulus ends in the eight octets given, with a user ID of its own. The
// key ID of a version 3 key is the low 64 bits of its modulus, and an RSA
// modulus is odd: octets ending in an even one make a packet the database
// refuses as a key (kept as read, of no key ID), which a test may want.
inline std::vector<std::uint8_t> versionThreeKeyEndingIn(const std::uint8_t id[8], const std::string &userID)
{
    qeltest::RingBytes body{3};
    qeltest::ringBE32(body, 1700000000u - 86400u);
    qeltest::ringBE16(body, 0); // no expiry
    body.push_back(1);          // RSA
    qeltest::ringBE16(body, 1024);
    for (int k = 0; k < 128; ++k)
        body.push_back(std::uint8_t(k == 0 ? 0x80 : k >= 120 ? id[k - 120] : 0x5A));
    qeltest::ringBE16(body, 17);
    body.insert(body.end(), {0x01, 0x00, 0x01});
    qeltest::RingBytes out;
    qeltest::ringPacket(out, 6, body);
    qeltest::ringPacket(out, 13, qeltest::RingBytes(userID.begin(), userID.end()));
    return out;
}

// A version 3 RSA key that shares the key ID given, with a user ID of its
// own. Only an odd ID can be a version 3 key's: an even one fails the test
// (versionThreeKeyEndingIn makes that packet where it is wanted).
inline std::vector<std::uint8_t> versionThreeKeyOfID(const std::uint8_t id[8], const std::string &userID)
{
    EXPECT_EQ(id[7] & 1, 1) << "no version 3 key has the even key ID " << hex(id, 8);
    return versionThreeKeyEndingIn(id, userID);
}

struct ListFree {
    void operator()(QELOptionList *list) const { qelOptionListFree(list); }
};
using Options = std::unique_ptr<QELOptionList, ListFree>;

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qelContextNew(QELSDKVersion, &ctx), QELError_NoErr); }
    void TearDown() override
    {
        for (QELKeyDB *db : owned_)
            EXPECT_EQ(qelKeyDBReleaseLocal(db), QELError_NoErr);
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
        static_cast<void>(qelContextFree(ctx));
    }
    // As openBuffer; the database is released when the test ends.
    QELKeyDB *openOwned(const std::vector<std::uint8_t> &bytes, QELStatus *status = nullptr)
    {
        QELKeyDB *db = openBuffer(bytes, status);
        if (db != nullptr)
            owned_.push_back(db);
        return db;
    }
    QELKeyDB *openBuffer(const std::vector<std::uint8_t> &bytes, QELStatus *status = nullptr)
    {
        QELStatus s = 0;
        QELKeyDB *db = qelKeyDBReadBuffer(ctx, bytes.data(), bytes.size(), &s);
        if (status) *status = s;
        return db;
    }
    // One option list of the items, freed with the handle.
    template <typename... Items>
    Options options(Items... items)
    {
        return Options(qelOptionListBuild(ctx, false, items..., qelOptionLastOption(ctx)));
    }
    QELContext *ctx = nullptr;

private:
    std::vector<QELKeyDB *> owned_;
};

// A context with GnuPG's unprotected key-use keys open: the RSA key with two
// encryption subkeys, its user ID and that user ID's self-certification.
class KeyUseTest : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        db = openOwned(readFile(dataPath("keyuse_secret.gpg")));
        ASSERT_NE(db, nullptr);
        key = keyWithUserID(db, "two@example.org");
        ASSERT_NE(key, nullptr);
        uid = liveChildren(key, QELObjectType_UserID).at(0);
        cert = liveChildren(uid, QELObjectType_Signature).at(0);
    }
    QELKeyDB *db = nullptr;
    QELKeyObject *key = nullptr, *uid = nullptr, *cert = nullptr;
};

// A context test with a folder of its own for ring files, removed at the
// end with the file specs made in it.
class RingDirTest : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        char tmpl[] = "/tmp/qelringsXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        static_cast<void>(qelKeyDBCloseUnreferencedLocal(ctx));
        for (QELFileSpec *s : specs)
            static_cast<void>(qelFileSpecFree(s));
        ContextTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A file of the folder with these bytes, and its spec.
    QELFileSpec *spec(const std::string &name, const std::vector<std::uint8_t> &content)
    {
        const std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            if (!content.empty()) {
                EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
            }
            std::fclose(f);
        }
        QELFileSpec *s = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), path.c_str(), &s), 0);
        specs.push_back(s);
        return s;
    }

    std::string dir;
    std::vector<QELFileSpec *> specs;
};

// Runs f(i) for i in [0, threads) on threads of their own, released at one
// moment so that they overlap as much as they can, and joins them.
template <class F>
void runTogether(int threads, F f)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < threads)
                std::this_thread::yield();
            f(i);
        });
    for (std::thread &t : running)
        t.join();
}

} // namespace keystest
