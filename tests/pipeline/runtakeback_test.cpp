// A decode run with a key database that fails at its file step (the name
// of its output taken when it ends) is taken back whole: the database
// holds, marks and writes what it did before the run, whatever the run's
// keys changed (a secret key joining the public key held) and whatever
// edits were waiting for a commit when it began.
#include "roads_fixture.h"
#include "qelTestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Whether each key and subkey is secret, and the tag of the packet it holds.
std::vector<std::string> secretState(QELKeyDB *db)
{
    std::vector<std::string> out;
    for (QELKeyObject *k : keystest::liveKeys(db)) {
        std::vector<QELKeyObject *> keys{k};
        for (QELKeyObject *s : keystest::liveChildren(k, QELObjectType_SubKey))
            keys.push_back(s);
        for (QELKeyObject *o : keys) {
            std::size_t length = 0;
            const std::uint8_t *packet = qelKeyObjRawPacket(o, &length);
            out.push_back(std::to_string(qelKeyObjIsSecret(o)) + " tag " +
                          std::to_string(packet != nullptr ? qel::packet::tagOf(packet[0]) : -1));
        }
    }
    return out;
}

// A ring file's bytes and modification time.
std::string fileState(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "none";
    const Bytes bytes = keystest::readFile(path);
    return std::string(bytes.begin(), bytes.end()) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

class RunTakeBack : public roadstest::RoadsTest {
protected:
    // A decode run of the input with the database (QELOption_KeyDB), its
    // output to a file whose name someone else takes as the run ends
    // (`failing`): the run then fails at its file step.
    QELStatus decodeRun(QELKeyDB *db, const Bytes &input, bool failing)
    {
        // A literal data packet after the keys: the output the file step
        // writes.
        Bytes withMessage = input;
        const Bytes literal{0xCB, 11, 'b', 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
        withMessage.insert(withMessage.end(), literal.begin(), literal.end());
        const std::string out = dir + "/out" + std::to_string(++runs_);
        QELFileSpec *file = nullptr;
        EXPECT_EQ(qelFileSpecNewFromPath(qelContextGetMemoryMgr(ctx), out.c_str(), &file), 0);
        struct Taker {
            std::string path;
            bool failing;
        } taker{out, failing};
        const QELStatus s = qelDecode(
            ctx, qelOptionInputBuffer(ctx, withMessage.data(), withMessage.size()), qelOptionKeyDB(ctx, db), qelOptionTargetKeyDB(ctx, db),
            qelOptionOutputFile(ctx, file),
            qelOptionEventHandler(
                ctx,
                [](QELContext *, QELEvent *event, void *user) -> std::int32_t {
                    const auto *t = static_cast<Taker *>(user);
                    if (event->kind == QELEvent_Final && t->failing)
                        qeltest::writeFile(t->path, "taken\n");
                    return 0;
                },
                &taker),
            qelOptionLastOption(ctx));
        EXPECT_EQ(qelFileSpecFree(file), 0);
        const Bytes written = keystest::readFile(out);
        EXPECT_EQ(std::string(written.begin(), written.end()), failing ? "taken\n" : "hello");
        return s;
    }
    // The public ring of make_rings.sh opened writable beside a new secret
    // ring, or from a buffer.
    QELKeyDB *openPublic(bool onRings, const std::string &name)
    {
        const Bytes ring = keystest::readFile(keystest::dataPath("public.gpg"));
        QELKeyDB *db = nullptr;
        if (onRings) {
            EXPECT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, spec(name, ring), spec(name + ".sec", {}), &db),
                      0);
        } else {
            EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, ring.data(), ring.size(), &db), 0);
        }
        return db;
    }
    int runs_ = 0;
};

TEST_F(RunTakeBack, ASecretKeyJoiningItsPublicKeyIsTakenBack)
{
    // The secret keys of the public keys held, brought by a run that fails:
    // each key is public again, as it was (it stayed secret, and a commit
    // then wrote it into the secret ring). A run that does not fail makes
    // them secret.
    const Bytes secret = keystest::readFile(keystest::dataPath("secret.gpg"));
    for (const bool onRings : {false, true}) {
        SCOPED_TRACE(onRings ? "rings" : "buffer");
        const std::string name = "secret-" + std::to_string(onRings) + ".pgp";
        QELKeyDB *db = openPublic(onRings, name);
        ASSERT_NE(db, nullptr);
        const std::string pubBefore = fileState(dir + "/" + name), secBefore = fileState(dir + "/" + name + ".sec");
        const std::vector<std::string> secrets = secretState(db), state = roadstest::stepState(db);
        const Bytes held = keystest::ringBytes(db);
        EXPECT_EQ(decodeRun(db, secret, true), QELError_ItemAlreadyExists);
        EXPECT_EQ(secretState(db), secrets);
        EXPECT_EQ(roadstest::stepState(db), state);
        EXPECT_EQ(keystest::ringBytes(db), held);
        if (onRings) {
            EXPECT_EQ(fileState(dir + "/" + name), pubBefore);
            EXPECT_EQ(fileState(dir + "/" + name + ".sec"), secBefore);
        }
        EXPECT_EQ(decodeRun(db, secret, false), 0);
        EXPECT_NE(secretState(db), secrets);
        EXPECT_EQ(qelKeyDBRelease(db), 0);
    }
}

TEST_F(RunTakeBack, EditsWaitingForACommitStayWaitingAndNothingIsWritten)
{
    // Rings a commit wrote, opened writable again, with edits not yet
    // committed (a certification taken out, a key brought by a decode run),
    // then a run bringing more keys that fails: every node and the changed
    // and trust-stale marks are as before the run, and the rings keep their
    // bytes (a run taken back once wrote the waiting edits and cleared the
    // changed mark). The edits are written by the next commit.
    const std::string name = "web.pgp";
    const Bytes ring = keystest::readFile(keystest::dataPath("trustweb.gpg"));
    QELFileSpec *pubSpec = spec(name, {}), *secSpec = spec(name + ".sec", {});
    QELKeyDB *db = nullptr, *source = nullptr;
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pubSpec, secSpec, &db), 0);
    ASSERT_EQ(qelKeyDBOpenFromBuffer(ctx, ring.data(), ring.size(), &source), 0);
    ASSERT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr), 0);
    ASSERT_EQ(qelKeyDBRelease(source), 0);
    ASSERT_EQ(qelKeyDBCommit(db), 0);
    ASSERT_EQ(qelKeyDBRelease(db), 0);
    static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
    ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, pubSpec, secSpec, &db), 0);
    QELKeyObject *sig = nullptr;
    for (QELKeyObject *k : keystest::liveKeys(db))
        for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
            for (QELKeyObject *s : keystest::liveChildren(u, QELObjectType_Signature))
                if (sig == nullptr && qelKeyObjSigInfo(s)->signer != k)
                    sig = s;
    ASSERT_NE(sig, nullptr);
    ASSERT_EQ(qelKeyObjRemove(sig), 0);
    const Bytes fresh = keystest::readFile(keystest::dataPath("fresh_public.gpg"));
    ASSERT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, fresh.data(), fresh.size()), qelOptionKeyDB(ctx, db),
                        qelOptionTargetKeyDB(ctx, db), qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)), 0);
    const std::string pub = dir + "/" + name, sec = pub + ".sec";
    const std::string pubBefore = fileState(pub), secBefore = fileState(sec);
    const std::vector<std::string> state = roadstest::stepState(db);
    ASSERT_EQ(state.front().rfind("changed 1", 0), 0u) << state.front();
    const Bytes other = keystest::readFile(keystest::dataPath("keyuse.gpg"));
    EXPECT_EQ(decodeRun(db, other, true), QELError_ItemAlreadyExists);
    EXPECT_EQ(roadstest::stepState(db), state);
    EXPECT_EQ(fileState(pub), pubBefore);
    EXPECT_EQ(fileState(sec), secBefore);
    EXPECT_EQ(qelKeyDBCommit(db), 0);
    EXPECT_NE(fileState(pub), pubBefore);
    EXPECT_EQ(qelKeyDBRelease(db), 0);
}

} // namespace
