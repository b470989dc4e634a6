// Keys added to rings the service holds, or removed from them: the client
// reads, at once, what a fresh open of the held objects computes (the
// validity a key added gets from a key held, and what it lends the keys
// held; what a key removed lent them), as a client of rings in its own
// process does, whether the keys came by an import or were added from
// another database.
#include "rpcrings_fixture.h"
#include "../pipeline/roadsdiff_x509_gen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rpctest;

auto *const g_env = qeltest::addHomeEnvironment("qelrpcadded");

class RPCAdded : public RPCRings {
protected:
    static void SetUpTestSuite() { startService(g_env->dir()); }

    // How the keys come to the rings.
    enum class Road { Import, AddFromBuffer };
    static QELStatus bring(Road road, QELKeyDB *d, const Bytes &bytes, std::int32_t format)
    {
        if (road == Road::Import)
            return importInto(d, bytes, format);
        QELKeyDB *from = nullptr;
        QELStatus s = format == kOpenPGP ? qelKeyDBOpenFromBuffer(context, bytes.data(), bytes.size(), &from)
                                         : qelImportKeys(context, &from,
                                                         qelOptionInputBuffer(context, bytes.data(), bytes.size()),
                                                         qelOptionInputFormat(context, format),
                                                         qelOptionLastOption(context));
        if (s == QELError_NoErr)
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(from), d, nullptr);
        if (from != nullptr) {
            EXPECT_EQ(qelKeyDBRelease(from), QELError_NoErr);
        }
        return s;
    }

    // Rings `name` as `given` makes them (through the service) take `added`
    // by each road: read at once, and again after a commit, they read as
    // the rings the service wrote, opened fresh (`fresh`, when given, too).
    void addedReadsAsFresh(const std::string &name, const std::function<QELKeyDB *(const std::string &)> &given,
                           const Bytes &added, std::int32_t format, std::initializer_list<Road> roads,
                           const Read &read, const std::string &fresh)
    {
        for (Road road : roads) {
            const std::string rings = name + (road == Road::Import ? "-import" : "-add");
            SCOPED_TRACE(rings);
            QELKeyDB *d = given(rings);
            ASSERT_NE(d, nullptr);
            static_cast<void>(read(d)); // what the client mirrors before the step
            ASSERT_EQ(bring(road, d, added, format), QELError_NoErr);
            const std::string atOnce = read(d);
            ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
            EXPECT_EQ(read(d), atOnce) << "after the commit";
            EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
            const std::string opened = openedFresh(rings, read);
            EXPECT_EQ(atOnce, opened) << "at once, against the rings opened fresh";
            EXPECT_EQ(opened, fresh);
        }
    }
    // Rings `name` as `given` makes them (through the service) lose what
    // `gone` picks: read at once, and again after a commit, they read as
    // the rings the service wrote, opened fresh (`fresh` too).
    void removedReadsAsFresh(const std::string &name, const std::function<QELKeyDB *(const std::string &)> &given,
                             const std::function<QELKeyObject *(QELKeyDB *)> &gone, const Read &read,
                             const std::string &fresh)
    {
        QELKeyDB *d = given(name);
        ASSERT_NE(d, nullptr);
        static_cast<void>(read(d)); // what the client mirrors before the step
        ASSERT_EQ(qelKeyObjRemove(gone(d)), QELError_NoErr);
        const std::string atOnce = read(d);
        ASSERT_EQ(qelKeyDBCommit(d), QELError_NoErr);
        EXPECT_EQ(read(d), atOnce) << "after the commit";
        EXPECT_EQ(qelKeyDBRelease(d), QELError_NoErr);
        const std::string opened = openedFresh(name, read);
        EXPECT_EQ(atOnce, opened) << "at once, against the rings opened fresh";
        EXPECT_EQ(opened, fresh);
    }

    // O, I and T of the OpenPGP rings of tsigrev.held.
    static Bytes tsigrev()
    {
        return keystest::readFile(std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/validity/tsigrev.held");
    }
    static std::string pgpValidities(QELKeyDB *db)
    {
        std::string out;
        for (const char *n : {"o", "i", "t"})
            out += std::string(out.empty() ? "" : ", ") + n + " " +
                   (named(db, n) != nullptr ? std::to_string(validity(named(db, n))) : "-");
        return out;
    }
    // The rings `name` holding X.509 `certificates` with `rootKey`'s key,
    // axiomatic, beside them.
    QELKeyDB *x509Rings(const std::string &name, std::initializer_list<Bytes> certificates, const Bytes &root,
                        std::uint64_t rootKey)
    {
        QELKeyDB *db = rings(name, certificates);
        if (db == nullptr)
            return db;
        EXPECT_EQ(importInto(db, x509gen::pkcs8(rootKey), kPKCS8), QELError_NoErr);
        QELKeyObject *sig = keystest::certificateSignature(db, root);
        EXPECT_NE(sig, nullptr);
        if (sig != nullptr) {
            EXPECT_EQ(qelKeySetAxiomatic(qelKeyObjTopKey(sig), 1, qelOptionLastOption(context)), QELError_NoErr);
        }
        return db;
    }
};

// OpenPGP: the rings hold O, axiomatic; O's trust signature makes I a
// trusted introducer, and I certifies T. Added, I and T are valid at once.
TEST_F(RPCAdded, AnOpenPGPKeyAddedReadsItsValidityAtOnce)
{
    const Bytes held = tsigrev();
    const auto given = [&](const std::string &name) {
        madeHere(name, blocksOf(held, {"o"}), "o");
        return rings(name);
    };
    // (An OpenPGP import gives a database of this process, which a
    // database of the service does not take: that road is not here.)
    addedReadsAsFresh("pgp", given, blocksOf(held, {"i", "t"}), kOpenPGP, {Road::AddFromBuffer}, pgpValidities,
                      "o 3, i 3, t 3");
}

// X.509: the rings hold a root with its key (axiomatic); a leaf it issued
// is added. Its certificate is valid and its key valid at once.
TEST_F(RPCAdded, AnX509CertificateAddedReadsItsValidityAtOnce)
{
    const Bytes root = x509gen::makeCert("Added Root", "Added Root", 61, 61, 1);
    const Bytes leaf = x509gen::makeCert("Leaf added under the root", "Added Root", 62, 61, 101, false);
    const Read read = [&](QELKeyDB *db) { return certificate(db, root) + "; " + certificate(db, leaf); };
    const auto given = [&](const std::string &name) { return x509Rings(name, {root}, root, 61); };
    addedReadsAsFresh("x509", given, leaf, kDER, {Road::Import, Road::AddFromBuffer}, read,
                      "checked valid, key validity 3; checked valid, key validity 3");
}

using RPCRemoved = RPCAdded;

// OpenPGP: the rings hold O, axiomatic, I, whom O's trust signature makes a
// trusted introducer, and T, whom I certifies. Once I goes, T is valid no
// longer.
TEST_F(RPCRemoved, AnOpenPGPIntroducerRemovedLendsNothingAtOnce)
{
    const Bytes held = tsigrev();
    const auto given = [&](const std::string &name) {
        madeHere(name, blocksOf(held, {"o", "i", "t"}), "o");
        return rings(name);
    };
    removedReadsAsFresh("pgp-removed", given, [](QELKeyDB *db) { return named(db, "i"); }, pgpValidities,
                        "o 3, i -, t 1");
}

// X.509: the rings hold a root with its key (axiomatic), a CA it issued
// and the CA's leaf. Once the CA's key goes, the leaf's certificate stands
// by no key held.
TEST_F(RPCRemoved, AnX509CAsKeyRemovedVouchesForNothingAtOnce)
{
    const Bytes root = x509gen::makeCert("Removal Root", "Removal Root", 63, 63, 1);
    const Bytes ca = x509gen::makeCert("Removed CA", "Removal Root", 64, 63, 2);
    const Bytes leaf = x509gen::makeCert("Leaf of the removed CA", "Removed CA", 65, 64, 101, false);
    const Read read = [&](QELKeyDB *db) { return certificate(db, leaf); };
    const auto given = [&](const std::string &name) { return x509Rings(name, {root, ca, leaf}, root, 63); };
    const auto gone = [&](QELKeyDB *db) {
        QELKeyObject *sig = keystest::certificateSignature(db, ca);
        return sig != nullptr ? qelKeyObjTopKey(sig) : nullptr;
    };
    removedReadsAsFresh("x509-removed", given, gone, read, "unchecked not valid, key validity 1");
}

} // namespace
