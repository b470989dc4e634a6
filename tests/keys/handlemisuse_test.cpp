// A handle used after it was freed, or freed twice, answers a status of its
// own without a byte of it being read (the sanitizer build checks the
// latter): contexts, memory blocks, key databases, key sets, lists,
// iterators and filters, file specifications, hash, HMAC, cipher, CBC and
// CFB objects, memory managers, option lists, public-key and private-key
// contexts, and key objects of a released database wherever a public
// call takes one. A hash used after its final step
// says so instead of giving a digest of something else.
#include "keys_fixture.h"

#include "qelAlgorithms.h"
#include "qelCBC.h"
#include "qelCFB.h"
#include "qelClientKeyDB.h"
#include "qelEncode.h"
#include "qelEnumeratedSet.h"
#include "qelFIPS.h"
#include "qelHMAC.h"
#include "qelHash.h"
#include "qelKeyDBChange.h"
#include "qelKeyFilter.h"
#include "qelKeyID.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyObj.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelMemory.h"
#include "qelOptionList.h"
#include "qelPkAlg.h"
#include "qelPublicKey.h"
#include "qelSymmetricCipher.h"

#include <functional>
#include <memory>

using namespace keystest;

namespace {

// One kind of handle: how to make one, free it, and use it.
struct Misuse {
    // Label shown by SCOPED_TRACE for each row; NoFreeCallTakesAnotherKindsObject and
    // MemoryCallsRefuseInteriorPointers also compare it as a string ("memory block", ", its
    // index"), so renaming a row changes what those tests pick out.
    const char *kind;
    // Returns a fresh live handle as void *; every test asserts it is not null before using it.
    std::function<void *()> make;
    // The kind's own free or release; on a handle just made it must answer QELError_NoErr.
    std::function<QELStatus(void *)> release;
    // A call on the handle whose status after the free is compared with afterFree; on a foreign
    // pointer it must answer BadParams.
    std::function<QELStatus(void *)> use;
    QELStatus afterFree; // what a use after free answers (a second free: the same or BadParams)
    // A use that leaves a live handle as it found it, where `use` does not
    // (moves it, takes a reference); empty: `use`.
    std::function<QELStatus(void *)> probe = {};
    // Chosen wherever a live handle is checked before and after another call. A `use` that changes
    // the handle (the block rows' realloc may move the block, the key list's AddRef adds a
    // reference) would make the second check differ, so those rows supply a probe.
    const std::function<QELStatus(void *)> &check() const { return probe ? probe : use; }
};

// Fixture for the handle tests; `ctx` is the context supplied by ContextTest.
class HandleMisuse : public ContextTest {
protected:
    // Opens a fresh database from the public keyring through openBuffer. A failure is recorded
    // without stopping the test, so callers may get null.
    QELKeyDB *keys()
    {
        QELKeyDB *db = openBuffer(readFile(dataPath("public.gpg")));
        EXPECT_NE(db, nullptr);
        return db;
    }
    // A handle made on a database that is released at once; the handle's
    // own release lets the record go.
    template <typename Make>
    void *onDB(Make make)
    {
        // The database is released before the handle is returned, so every handle made here
        // outlives the only release of its database.
        QELKeyDB *db = keys();
        void *h = make(db);
        EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        return h;
    }
    // Builds a fresh table on each call, so the lambdas capture the current fixture's `this` and
    // the heap manager of its context. Each test that reads the table therefore makes its handles
    // on its own context.
    std::vector<Misuse> table()
    {
        QELMemoryMgr *mgr = qelContextGetMemoryMgr(ctx);
        // Shared by both iterator rows, so they make identical handles and differ only in `use`.
        auto iterator = [this] {
            return onDB([](QELKeyDB *db) {
                QELKeyIter *it = nullptr;
                EXPECT_EQ(qelKeyIterNewOnDB(db, &it), QELError_NoErr);
                return static_cast<void *>(it);
            });
        };
        auto freeIterator = [](void *h) { return qelKeyIterFree(static_cast<QELKeyIter *>(h)); };
        return {
            {"context",
             [] {
                 // qelContextNew writes the new context through the out-pointer; the row passes it
                 // on as void *.
                 QELContext *c = nullptr;
                 EXPECT_EQ(qelContextNew(QELSDKVersion, &c), QELError_NoErr);
                 return static_cast<void *>(c);
             },
             [](void *h) { return qelContextFree(static_cast<QELContext *>(h)); },
             [](void *h) {
                 // Reading the user value is a side-effect-free call that must still check the
                 // handle.
                 void *value = nullptr;
                 return qelContextGetUserValue(static_cast<QELContext *>(h), &value);
             },
             QELError_BadParams},
            {"memory block", [mgr] { return qelMemAlloc(mgr, 48, 0); }, [](void *h) { return qelMemFree(h); },
             [mgr](void *h) { return qelMemRealloc(mgr, &h, 96, 0); }, QELError_BadParams, writeBlock},
            {"secure memory block", [mgr] { return qelMemAllocSecure(mgr, 48, 0); },
             [](void *h) { return qelMemFree(h); }, [mgr](void *h) { return qelMemRealloc(mgr, &h, 96, 0); },
             QELError_BadParams, writeBlock},
            // A block of the context's pool: known by where its pool started
            // it, not by the registry.
            {"pool memory block", [this] { return qelContextPoolMemAlloc(ctx, 48, 0); },
             [](void *h) { return qelMemFree(h); },
             [this](void *h) { return qelMemRealloc(qelContextGetPoolMemoryMgr(ctx), &h, 96, 0); },
             QELError_BadParams, writeBlock},
            {"memory manager",
             [] {
                 // A separate heap manager, owned by this row and freed by its release.
                 QELMemoryMgr *m = nullptr;
                 EXPECT_EQ(qelMemMgrNewHeap(&m), QELError_NoErr);
                 return static_cast<void *>(m);
             },
             [](void *h) { return qelMemMgrFree(static_cast<QELMemoryMgr *>(h)); },
             [](void *h) {
                 void *value = nullptr;
                 return qelMemMgrGetUserValue(static_cast<QELMemoryMgr *>(h), &value);
             },
             QELError_BadParams},
            {"option list",
             [this] {
                 QELOptionList *list = nullptr;
                 EXPECT_EQ(qelOptionListNewPublic(ctx, &list), QELError_NoErr);
                 return static_cast<void *>(list);
             },
             [](void *h) { return qelOptionListFreePublic(static_cast<QELOptionList *>(h)); },
             [](void *h) {
                 // A successful copy is freed straight away, so a live use leaves nothing behind
                 // and the list itself is unchanged.
                 QELOptionList *copy = nullptr;
                 const QELStatus s = qelOptionListCopyPublic(static_cast<QELOptionList *>(h), &copy);
                 if (s == QELError_NoErr) {
                     EXPECT_EQ(qelOptionListFreePublic(copy), QELError_NoErr);
                 }
                 return s;
             },
             QELError_BadParams},
            {"public-key context",
             [this] {
                 QELPublicKeyContext *c = nullptr;
                 // Built on the unprotected signing key from signingKey(), whose database stays
                 // open, so only the context's own handle goes stale.
                 EXPECT_EQ(qelPublicKeyContextNew(signingKey(), QELPkFormat_Raw, &c), QELError_NoErr);
                 return static_cast<void *>(c);
             },
             [](void *h) { return qelPublicKeyContextFree(static_cast<QELPublicKeyContext *>(h)); },
             [](void *h) {
                 // The three sizes are written to locals and only the status is compared.
                 std::uint64_t a = 0, b = 0, c = 0;
                 return qelPublicKeyContextGetSizes(static_cast<QELPublicKeyContext *>(h), &a, &b, &c);
             },
             QELError_BadParams},
            {"private-key context",
             [this] {
                 QELPrivateKeyContext *c = nullptr;
                 // Same as the public-key row; the last-option sentinel stands for an empty option
                 // list.
                 EXPECT_EQ(qelPrivateKeyContextNew(signingKey(), QELPkFormat_Raw, &c, qelOptionLastOption(ctx)),
                           QELError_NoErr);
                 return static_cast<void *>(c);
             },
             [](void *h) { return qelPrivateKeyContextFree(static_cast<QELPrivateKeyContext *>(h)); },
             [](void *h) {
                 std::uint64_t a = 0, b = 0, c = 0;
                 return qelPrivateKeyContextGetSizes(static_cast<QELPrivateKeyContext *>(h), &a, &b, &c);
             },
             QELError_BadParams},
            {"key database", [this] { return static_cast<void *>(keys()); },
             [](void *h) { return qelKeyDBRelease(static_cast<QELKeyDB *>(h)); },
             [](void *h) {
                 // Counting keys touches the database's contents, so a freed database must be
                 // refused before any read.
                 std::uint32_t n = 0;
                 return qelKeyDBCountKeys(static_cast<QELKeyDB *>(h), &n);
             },
             QELError_BadParams},
            {"key set",
             [this] {
                 return onDB([](QELKeyDB *db) {
                     // The set is made on a database that onDB releases at once; the set keeps its
                     // record until its own release.
                     QELKeySet *set = nullptr;
                     EXPECT_EQ(qelKeyDBNewKeySet(db, &set), QELError_NoErr);
                     return static_cast<void *>(set);
                 });
             },
             [](void *h) { return qelKeySetRelease(static_cast<QELKeySet *>(h)); },
             [](void *h) {
                 std::uint32_t n = 0;
                 return qelKeySetCount(static_cast<QELKeySet *>(h), &n);
             },
             // A key set remembers it was one, of a database now gone.
             QELError_NoKeyDB},
            {"key list",
             [this] {
                 return onDB([](QELKeyDB *db) {
                     QELKeyList *list = nullptr;
                     // A list over the root set of a database that onDB releases right after.
                     EXPECT_EQ(qelKeyListNew(qelKeyDBGetRootSet(db), 2, 0, &list), QELError_NoErr);
                     return static_cast<void *>(list);
                 });
             },
             [](void *h) { return qelKeyListRelease(static_cast<QELKeyList *>(h)); },
             [](void *h) { return qelKeyListAddRef(static_cast<QELKeyList *>(h)); }, QELError_BadParams,
             [](void *h) {
                 // AddRef followed by a matching Release leaves the reference count where it was,
                 // so the live check can run twice with the same result.
                 auto *list = static_cast<QELKeyList *>(h);
                 const QELStatus s = qelKeyListAddRef(list);
                 if (s == QELError_NoErr) {
                     EXPECT_EQ(qelKeyListRelease(list), QELError_NoErr);
                 }
                 return s;
             }},
            {"key iterator", iterator, freeIterator,
             [](void *h) {
                 // Taking the next key reads the iterator's position, so a freed iterator must be
                 // rejected before that read.
                 QELKeyObject *o = nullptr;
                 return qelKeyIterNext(static_cast<QELKeyIter *>(h), QELKeyIterLevel_Key, &o);
             },
             QELError_BadParams},
            {"key iterator, its index", iterator, freeIterator,
             // A status, never a position (-1 or more).
             [](void *h) { return QELStatus(qelKeyIterIndex(static_cast<QELKeyIter *>(h))); }, QELError_BadParams},
            {"key filter",
             [this] {
                 // A filter on the CanSign property being 1, made on the fixture context with no
                 // database behind it.
                 QELKeyFilter *filter = nullptr;
                 EXPECT_EQ(qelKeyFilterNewBoolProperty(ctx, QELProperty_CanSign, 1, &filter), QELError_NoErr);
                 return static_cast<void *>(filter);
             },
             [](void *h) { return qelKeyFilterRelease(static_cast<QELKeyFilter *>(h)); },
             [](void *h) { return qelKeyFilterAddRef(static_cast<QELKeyFilter *>(h)); }, QELError_BadParams,
             [](void *h) { return qelKeyFilterSetOwnLevel(static_cast<QELKeyFilter *>(h), 0); }},
            {"file specification",
             [this] {
                 QELFileSpec *spec = nullptr;
                 // Only the path string is recorded; the spec is made and freed without the file
                 // being opened here.
                 EXPECT_EQ(qelNewFileSpecFromFullPath(ctx, "/tmp/qel-handle-misuse", &spec), QELError_NoErr);
                 return static_cast<void *>(spec);
             },
             [](void *h) { return qelFreeFileSpec(static_cast<QELFileSpec *>(h)); },
             [](void *h) {
                 QELFileSpec *copy = nullptr;
                 return qelCopyFileSpec(static_cast<QELFileSpec *>(h), &copy);
             },
             QELError_BadParams},
            {"hash",
             [this] {
                 QELHashContext *hash = nullptr;
                 // A SHA-256 hash; `use` feeds it three bytes.
                 EXPECT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), QELError_NoErr);
                 return static_cast<void *>(hash);
             },
             [](void *h) { return qelHashFree(static_cast<QELHashContext *>(h)); },
             [](void *h) { return qelHashUpdate(static_cast<QELHashContext *>(h), "abc", 3); }, QELError_BadParams},
            {"cipher",
             [this] {
                 QELSymmetricCipher *cipher = nullptr;
                 EXPECT_EQ(qelSymmetricCipherNew(ctx, QELCipherAlgorithm_AES128, &cipher), QELError_NoErr);
                 return static_cast<void *>(cipher);
             },
             [](void *h) { return qelSymmetricCipherFree(static_cast<QELSymmetricCipher *>(h)); },
             [](void *h) {
                 const std::uint8_t key[16] = {};
                 // Setting a 16-byte key on an AES-128 cipher is a use that writes into the
                 // object's state.
                 return qelSymmetricCipherSetKey(static_cast<QELSymmetricCipher *>(h), key);
             },
             QELError_BadParams},
            {"HMAC",
             [this] {
                 QELHMACContext *hmac = nullptr;
                 EXPECT_EQ(qelHMACNew(ctx, QELHashAlgorithm_SHA256, "key", 3, &hmac), QELError_NoErr);
                 return static_cast<void *>(hmac);
             },
             [](void *h) { return qelHMACFree(static_cast<QELHMACContext *>(h)); },
             [](void *h) { return qelHMACUpdate(static_cast<QELHMACContext *>(h), "abc", 3); }, QELError_BadParams},
            {"CBC",
             [this] {
                 QELCBCContext *cbc = nullptr;
                 // Each CBC object gets its own AES-128 cipher from aes().
                 EXPECT_EQ(qelCBCCreate(aes(), &cbc), QELError_NoErr);
                 return static_cast<void *>(cbc);
             },
             [](void *h) { return qelCBCFree(static_cast<QELCBCContext *>(h)); },
             [](void *h) {
                 const std::uint8_t key[16] = {};
                 // Passed a null IV; only the status is compared, against live or stale handles.
                 return qelCBCInit(static_cast<QELCBCContext *>(h), key, nullptr);
             },
             QELError_BadParams},
            {"CFB",
             [this] {
                 QELCFBContext *cfb = nullptr;
                 // Each CFB object gets its own AES-128 cipher from aes(); the 1 is passed through
                 // as given.
                 EXPECT_EQ(qelCFBCreate(aes(), 1, &cfb), QELError_NoErr);
                 return static_cast<void *>(cfb);
             },
             [](void *h) { return qelCFBFree(static_cast<QELCFBContext *>(h)); },
             [](void *h) { return qelCFBSync(static_cast<QELCFBContext *>(h)); }, QELError_BadParams},
        };
    }
    // A block of ours stays writable while it is live.
    static QELStatus writeBlock(void *h)
    {
        // Writes all 48 bytes each block row allocates. On a live block this must succeed, and the
        // sanitizer build flags any write past the block or into freed memory.
        std::memset(h, 0x5A, 48);
        return QELError_NoErr;
    }
    // A key with its secret part, unprotected, of a database open until the
    // test ends.
    QELKeyObject *signingKey()
    {
        // Opened once per fixture and reused by every later table() call. The public-key and
        // private-key rows then share one open database.
        if (secretDB_ == nullptr)
            secretDB_ = openOwned(readFile(dataPath("keyuse_secret.gpg")));
        EXPECT_NE(secretDB_, nullptr);
        // A null database yields a null key rather than a lookup on it.
        return secretDB_ != nullptr ? keyWithUserID(secretDB_, "two@example.org") : nullptr;
    }
    QELKeyDB *secretDB_ = nullptr;

    // A new AES-128 cipher on each call, handed to qelCBCCreate or qelCFBCreate by the table's CBC
    // and CFB rows.
    QELSymmetricCipher *aes()
    {
        QELSymmetricCipher *cipher = nullptr;
        EXPECT_EQ(qelSymmetricCipherNew(ctx, QELCipherAlgorithm_AES128, &cipher), QELError_NoErr);
        return cipher;
    }
};

// For every kind: make, free once, use the freed handle, then free it twice more. Each answer must
// be the kind's own status and not a crash or a sanitizer report.
TEST_F(HandleMisuse, EveryKindAnswersASecondFreeAndAUseAfterFree)
{
    for (const Misuse &m : table()) {
        SCOPED_TRACE(m.kind);
        void *h = m.make();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(m.release(h), QELError_NoErr);
        // For example, the key set row answers QELError_NoKeyDB here, not BadParams.
        EXPECT_EQ(m.use(h), m.afterFree);
        // Two extra frees, so the third free of one handle is covered as well as the second.
        for (int again = 0; again < 2; ++again) {
            const QELStatus s = m.release(h);
            // A repeated free may answer either the after-free status or BadParams.
            EXPECT_TRUE(s == m.afterFree || s == QELError_BadParams) << s;
        }
    }
}

// Handles that were never ours are refused the same way, whatever lies in
// front of them.
TEST_F(HandleMisuse, ForeignPointersAreRefused)
{
    // Each byte is i*37 truncated to 8 bits, so for example byte 7 holds 259 - 256 = 3. Bytes
    // before a pointer into the array are therefore nonzero and varied.
    alignas(16) std::uint8_t junk[256];
    for (std::size_t i = 0; i < sizeof junk; ++i)
        junk[i] = std::uint8_t(i * 37);
    // 64 bytes in, so any header the library reads in front of the pointer lies inside the array.
    // The pointer is 16-byte aligned, so a refusal cannot come from misalignment.
    void *p = junk + 64;
    for (const Misuse &m : table()) {
        SCOPED_TRACE(m.kind);
        // The foreign pointer is freed before it is used, so a free that wrongly accepted it would
        // show at the use.
        EXPECT_EQ(m.release(p), QELError_BadParams);
        EXPECT_EQ(m.use(p), QELError_BadParams);
    }
}

// Every call that frees, releases or resizes, given a handle of every kind:
// one of another kind (live, freed, freed twice), a null and a foreign
// pointer are refused with BadParams (a handle of its own kind freed before
// may answer that kind's after-free status) and nothing is freed: a live
// handle still works afterwards and its own release lets it go. The
// sanitizer build sees any byte read after its free.
TEST_F(HandleMisuse, NoFreeCallTakesAnotherKindsObject)
{
    // Built once and kept for the whole test, so every call below meets the same rows and the kind
    // strings stay comparable.
    const std::vector<Misuse> kinds = table();
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(ctx);
    struct FreeCall {
        // Shown by SCOPED_TRACE; "qelMemRealloc" is also matched by name to skip the null case.
        std::string name;
        std::function<QELStatus(void *)> run;
        std::vector<std::string> own; // the kinds it frees
    };
    // Any block kind counts as owned by the generic frees qelContextMemFree and qelMemFree.
    const std::vector<std::string> blocks = {"memory block", "secure memory block", "pool memory block"};
    std::vector<FreeCall> calls = {
        {"qelContextMemFree", [this](void *h) { return qelContextMemFree(ctx, h); }, blocks},
        // Of the heap manager's blocks only: another manager's block is not
        // its to resize.
        {"qelMemRealloc",
         [mgr](void *h) {
             void *p = h;
             return qelMemRealloc(mgr, &p, 64, 0);
         },
         {"memory block", "secure memory block"}},
    };
    // Appends each kind's own release as a further call. The memory block row's release is
    // qelMemFree, and it owns all three block kinds. The secure and pool rows are skipped because
    // their release is the same call, and the index row because its release duplicates the key
    // iterator's.
    for (const Misuse &m : kinds) {
        const std::string kind = m.kind;
        if (kind == "memory block")
            calls.push_back({"qelMemFree", m.release, blocks});
        else if (kind != "secure memory block" && kind != "pool memory block" &&
                 kind.find(", its index") == std::string::npos)
            calls.push_back({"release of " + kind, m.release, {kind}});
    }

    // Same pattern as ForeignPointersAreRefused: byte i holds i*37 mod 256.
    alignas(16) std::uint8_t junk[256];
    for (std::size_t i = 0; i < sizeof junk; ++i)
        junk[i] = std::uint8_t(i * 37);
    for (const FreeCall &call : calls) {
        SCOPED_TRACE(call.name);
        // A null block is an allocation to qelMemRealloc.
        if (call.name != "qelMemRealloc") {
            // A null handle must be refused by every other call.
            EXPECT_EQ(call.run(nullptr), QELError_BadParams);
        }
        EXPECT_EQ(call.run(junk + 64), QELError_BadParams);
        for (const Misuse &m : kinds) {
            // The index row's handles and release are the same as the key iterator's, so it adds
            // nothing here.
            if (std::string(m.kind).find(", its index") != std::string::npos)
                continue;
            SCOPED_TRACE(m.kind);
            // Whether this call is the kind's own free. A live handle of its own kind is not
            // handed to it, since the call would free it.
            const bool own = std::find(call.own.begin(), call.own.end(), m.kind) != call.own.end();
            if (!own) {
                void *live = m.make();
                ASSERT_NE(live, nullptr);
                // The status before the foreign call, so any change to the handle shows as a
                // different status after it.
                const QELStatus before = m.check()(live);
                EXPECT_EQ(call.run(live), QELError_BadParams);
                EXPECT_EQ(m.check()(live), before);
                // A NoErr from the handle's own release shows the foreign call freed nothing.
                EXPECT_EQ(m.release(live), QELError_NoErr);
            }
            // frees == 1 passes a handle freed once; frees == 2 one freed twice. The status of the
            // second free is ignored here because EveryKindAnswersASecondFreeAndAUseAfterFree
            // checks it.
            for (int frees = 1; frees <= 2; ++frees) {
                void *gone = m.make();
                ASSERT_NE(gone, nullptr);
                EXPECT_EQ(m.release(gone), QELError_NoErr);
                if (frees == 2)
                    static_cast<void>(m.release(gone));
                const QELStatus s = call.run(gone);
                // The after-free status is accepted only from the kind's own free. A stale key set
                // given to qelKeySetRelease may answer NoKeyDB, but the same set given to
                // qelKeyListRelease must answer BadParams.
                EXPECT_TRUE(s == QELError_BadParams || (own && s == m.afterFree)) << s << " after " << frees;
            }
        }
    }
}

// A pointer into a live handle of any kind, past its start, is no block:
// every memory call refuses it without reading in front of it (the sanitizer
// build sees a misaligned or stray read), and the handle is left as it was.
TEST_F(HandleMisuse, MemoryCallsRefuseInteriorPointers)
{
    // A resize through the manager, which leaves the pointer as it was.
    auto resizeWith = [](QELMemoryMgr *manager) {
        // The pointer is copied into q, so the handle's own pointer is never changed. A refused
        // resize must also leave q unchanged.
        return [manager](void *p) {
            void *q = p;
            const QELStatus s = qelMemRealloc(manager, &q, 64, 0);
            EXPECT_EQ(q, p);
            return s;
        };
    };
    // Both generic frees and a resize through each of the two managers. Each must reject an
    // interior pointer even when the handle itself is a block of that manager.
    const std::vector<std::pair<const char *, std::function<QELStatus(void *)>>> calls = {
        {"qelMemFree", [](void *p) { return qelMemFree(p); }},
        {"qelContextMemFree", [this](void *p) { return qelContextMemFree(ctx, p); }},
        {"qelMemRealloc", resizeWith(qelContextGetMemoryMgr(ctx))},
        {"qelMemRealloc of the pool", resizeWith(qelContextGetPoolMemoryMgr(ctx))},
    };
    for (const Misuse &m : table()) {
        // Skipped for the same reason as in NoFreeCallTakesAnotherKindsObject: its handle is a
        // plain key iterator.
        if (std::string(m.kind).find(", its index") != std::string::npos)
            continue;
        SCOPED_TRACE(m.kind);
        void *live = m.make();
        ASSERT_NE(live, nullptr);
        // Taken before any interior pointer is passed, and compared again after all twelve calls
        // (three offsets by four calls).
        const QELStatus before = m.check()(live);
        // One octet in, one word in, and one header's length in (the start
        // of a pool block's header when the pointer is a pool block's).
        for (const std::size_t offset : {std::size_t(1), std::size_t(8), std::size_t(32)}) {
            SCOPED_TRACE(offset);
            for (const auto &[name, call] : calls) {
                SCOPED_TRACE(name);
                // For a block row, offset 32 still lies inside the 48-byte block, so the pointer
                // is readable memory that is not a block start.
                EXPECT_EQ(call(static_cast<std::uint8_t *>(live) + offset), QELError_BadParams);
            }
        }
        EXPECT_EQ(m.check()(live), before);
        // The handle's own release succeeding shows no interior call freed or resized it.
        EXPECT_EQ(m.release(live), QELError_NoErr);
    }
}

// An object that others hold, released once more than the caller got it:
// the release beyond answers BadParams and the holder keeps its hold, so it
// still works, its own release lets everything go and the context frees.
TEST_F(HandleMisuse, AReleaseTooManyLeavesTheHoldsOfOthers)
{
    // One object that another object holds. The caller releases its own hold once too often, and
    // the holder must still reach the object.
    struct Held {
        const char *name;
        // The held object (made on the database) and its holder.
        std::function<std::pair<void *, void *>(QELContext *, QELKeyDB *)> make;
        std::function<QELStatus(void *)> release; // the caller's release of the held object
        std::function<QELStatus(void *)> use;     // of the holder, reaching the held object
        // Drops the holder; once it returns, nothing of the row should remain but the database and
        // the context.
        std::function<QELStatus(void *)> freeHolder;
        // Set only when the held object is the database itself. The test then counts its keys
        // after the over-release and skips its own final release of the database.
        bool heldIsDB = false;
    };
    auto newSet = [](QELKeyDB *db) {
        QELKeySet *set = nullptr;
        EXPECT_EQ(qelKeyDBNewKeySet(db, &set), QELError_NoErr);
        return set;
    };
    auto releaseSet = [](void *h) { return qelKeySetRelease(static_cast<QELKeySet *>(h)); };
    auto newList = [](QELKeySet *set) {
        QELKeyList *list = nullptr;
        EXPECT_EQ(qelKeyListNew(set, 2, 0, &list), QELError_NoErr);
        return list;
    };
    // Makes an iterator on the list, takes one key and frees the iterator. It returns the first
    // failure, or the status of Next.
    auto walkList = [](void *h) {
        QELKeyIter *it = nullptr;
        QELStatus s = qelKeyIterNewOnList(static_cast<QELKeyList *>(h), &it);
        if (s == QELError_NoErr) {
            QELKeyObject *key = nullptr;
            s = qelKeyIterNext(it, QELKeyIterLevel_Key, &key);
            EXPECT_EQ(qelKeyIterFree(it), QELError_NoErr);
        }
        return s;
    };
    auto nextKey = [](void *h) {
        QELKeyObject *key = nullptr;
        return qelKeyIterNext(static_cast<QELKeyIter *>(h), QELKeyIterLevel_Key, &key);
    };
    auto freeIterator = [](void *h) { return qelKeyIterFree(static_cast<QELKeyIter *>(h)); };
    // Besides the status, the set must still count at least one key, so a set emptied by the
    // over-release fails too. On failure n stays 0, which also fails the check.
    auto setOnSet = [](void *h) {
        std::uint32_t n = 0;
        const QELStatus s = qelKeySetCount(static_cast<QELKeySet *>(h), &n);
        EXPECT_GT(n, 0u);
        return s;
    };
    // A filter on the revoked property being 0. setOnSet's count check needs at least one key of
    // the keyring to pass it.
    auto anyKey = [](QELContext *c) {
        QELKeyFilter *filter = nullptr;
        EXPECT_EQ(qelKeyFilterNewBoolProperty(c, QELProperty_IsRevoked, 0, &filter), QELError_NoErr);
        return filter;
    };
    auto copyOption = [](void *h) {
        QELOptionList *copy = nullptr;
        const QELStatus s = qelOptionListCopyPublic(static_cast<QELOptionList *>(h), &copy);
        if (s == QELError_NoErr) {
            EXPECT_EQ(qelOptionListFreePublic(copy), QELError_NoErr);
        }
        return s;
    };
    auto freeOption = [](void *h) { return qelOptionListFreePublic(static_cast<QELOptionList *>(h)); };
    // What the first row builds on its set.
    struct OnSet {
        QELKeyList *list = nullptr;
        QELKeyIter *iter = nullptr;
        QELKeySet *filtered = nullptr;
    };
    // Owned by unique_ptr, so each OnSet keeps its address when the vector grows, and it lives
    // until the test ends.
    std::vector<std::unique_ptr<OnSet>> onSets;
    const std::vector<Held> rows = {
        {"set with a list, an iterator and a filtered set",
         [&](QELContext *c, QELKeyDB *db) {
             QELKeySet *set = newSet(db);
             auto on = std::make_unique<OnSet>();
             on->list = newList(set);
             EXPECT_EQ(qelKeyIterNewOnSet(set, &on->iter), QELError_NoErr);
             QELKeyFilter *filter = anyKey(c);
             EXPECT_EQ(qelFilteredSetNew(set, filter, &on->filtered), QELError_NoErr);
             // The caller's reference to the filter is dropped right away, so the filtered set
             // runs on a reference of its own.
             EXPECT_EQ(qelKeyFilterRelease(filter), QELError_NoErr);
             onSets.push_back(std::move(on));
             return std::pair<void *, void *>{set, onSets.back().get()};
         },
         releaseSet,
         [&](void *h) {
             auto *on = static_cast<OnSet *>(h);
             // Each of the three, in turn: the first failure.
             for (const QELStatus s : {walkList(on->list), nextKey(on->iter), setOnSet(on->filtered)})
                 if (s != QELError_NoErr)
                     return s;
             // Spelled as QELStatus so that both returns deduce the same type for the lambda.
             return QELStatus(QELError_NoErr);
         },
         [&](void *h) {
             auto *on = static_cast<OnSet *>(h);
             EXPECT_EQ(qelKeyListRelease(on->list), QELError_NoErr);
             EXPECT_EQ(freeIterator(on->iter), QELError_NoErr);
             // The filtered set's release status is returned; the list and iterator frees are
             // checked directly.
             return releaseSet(on->filtered);
         }},
        {"set with an option",
         [&](QELContext *c, QELKeyDB *db) {
             QELKeySet *set = newSet(db);
             // The option list is the holder; copyOption reaches the set through it and freeOption
             // lets it go.
             return std::pair<void *, void *>{set, qelOptionEncryptToKeySet(c, set)};
         },
         releaseSet, copyOption, freeOption},
        {"list with an iterator",
         [&](QELContext *, QELKeyDB *db) {
             // The list is made on the root set and the iterator on the list, so releasing the
             // list too often must leave the iterator's hold.
             QELKeyList *list = newList(qelKeyDBGetRootSet(db));
             QELKeyIter *it = nullptr;
             EXPECT_EQ(qelKeyIterNewOnList(list, &it), QELError_NoErr);
             return std::pair<void *, void *>{list, it};
         },
         [](void *h) { return qelKeyListRelease(static_cast<QELKeyList *>(h)); }, nextKey, freeIterator},
        {"filter with a filtered set",
         [&](QELContext *c, QELKeyDB *db) {
             QELKeyFilter *filter = anyKey(c);
             QELKeySet *filtered = nullptr;
             // The filtered set on the root set holds the filter, which the row then releases once
             // too often.
             EXPECT_EQ(qelFilteredSetNew(qelKeyDBGetRootSet(db), filter, &filtered), QELError_NoErr);
             return std::pair<void *, void *>{filter, filtered};
         },
         [](void *h) { return qelKeyFilterRelease(static_cast<QELKeyFilter *>(h)); }, setOnSet, releaseSet},
        {"filter with a filter built on it",
         [&](QELContext *c, QELKeyDB *) {
             QELKeyFilter *filter = anyKey(c);
             QELKeyFilter *negated = nullptr;
             EXPECT_EQ(qelKeyFilterAddRef(filter), QELError_NoErr); // the reference NOT takes over
             // The negated filter is the holder; setting its own level must still work after the
             // caller's extra releases of the inner filter.
             EXPECT_EQ(qelKeyFilterNot(filter, &negated), QELError_NoErr);
             return std::pair<void *, void *>{filter, negated};
         },
         [](void *h) { return qelKeyFilterRelease(static_cast<QELKeyFilter *>(h)); },
         [](void *h) { return qelKeyFilterSetOwnLevel(static_cast<QELKeyFilter *>(h), 0); },
         [](void *h) { return qelKeyFilterRelease(static_cast<QELKeyFilter *>(h)); }},
        {"database with an option",
         [&](QELContext *c, QELKeyDB *db) {
             // The database itself is held: the option takes a hold, so the test's release in
             // row.release is the only one it is given.
             return std::pair<void *, void *>{db, qelOptionKeyDB(c, db)};
         },
         [](void *h) { return qelKeyDBRelease(static_cast<QELKeyDB *>(h)); }, copyOption, freeOption, true},
    };
    // Read once and opened anew by each row in that row's context.
    const std::vector<std::uint8_t> ring = readFile(dataPath("public.gpg"));
    for (const Held &row : rows) {
        SCOPED_TRACE(row.name);
        QELContext *c = nullptr;
        // A context per row, so the closing qelContextFree checks that the row left nothing
        // behind.
        ASSERT_EQ(qelContextNew(QELSDKVersion, &c), QELError_NoErr);
        QELStatus s = 0;
        // On failure the read status in s is printed with the assertion.
        QELKeyDB *db = qelKeyDBReadBuffer(c, ring.data(), ring.size(), &s);
        ASSERT_NE(db, nullptr) << s;
        auto [held, holder] = row.make(c, db);
        ASSERT_NE(held, nullptr);
        ASSERT_NE(holder, nullptr);
        // The caller's one hold is used up here. Both further releases must be refused, with no
        // effect on the holder's hold.
        EXPECT_EQ(row.release(held), QELError_NoErr);
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(row.release(held), QELError_BadParams);
        // The holder still reaches the held object after the refused releases.
        EXPECT_EQ(row.use(holder), QELError_NoErr);
        if (row.heldIsDB) {
            std::uint32_t n = 0;
            // The test's own hold of the database was used up at row.release, yet it stays
            // readable while the option holds it.
            EXPECT_EQ(qelKeyDBCountKeys(db, &n), QELError_NoErr); // open while the option holds it
            EXPECT_GT(n, 0u);
        }
        EXPECT_EQ(row.freeHolder(holder), QELError_NoErr);
        // When the database was the held object, freeHolder has already dropped its last hold, so
        // no release is owed.
        if (!row.heldIsDB) {
            EXPECT_EQ(qelKeyDBRelease(db), QELError_NoErr);
        }
        // Freeing the context last checks that every object the row made has been let go.
        EXPECT_EQ(qelContextFree(c), QELError_NoErr);
    }
}

TEST_F(HandleMisuse, AHashAfterItsFinalStepSaysSoUntilReset)
{
    // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    QELHashContext *hash = nullptr;
    ASSERT_EQ(qelHashNew(ctx, QELHashAlgorithm_SHA256, &hash), QELError_NoErr);
    ASSERT_EQ(qelHashUpdate(hash, "abc", 3), QELError_NoErr);
    // Both buffers start zeroed, so after a refused Final the bytes of `again` show whether
    // anything was written.
    std::uint8_t digest[32] = {}, again[32] = {};
    ASSERT_EQ(qelHashFinal(hash, digest), QELError_NoErr);
    EXPECT_EQ(hex(digest, sizeof digest), abc);
    // After Final, a further Update is refused instead of starting a new digest from the old
    // state.
    EXPECT_EQ(qelHashUpdate(hash, "abc", 3), QELError_HashFinished);
    EXPECT_EQ(qelHashFinal(hash, again), QELError_HashFinished);
    EXPECT_EQ(hex(again, sizeof again), std::string(64, '0')); // nothing written
    // A copy of a finished hash is finished too.
    QELHashContext *copy = nullptr;
    // The copy succeeds but keeps the finished state.
    ASSERT_EQ(qelHashCopy(hash, &copy), QELError_NoErr);
    EXPECT_EQ(qelHashFinal(copy, again), QELError_HashFinished);
    EXPECT_EQ(qelHashFree(copy), QELError_NoErr);
    // Reset starts it again.
    ASSERT_EQ(qelHashReset(hash), QELError_NoErr);
    ASSERT_EQ(qelHashUpdate(hash, "abc", 3), QELError_NoErr);
    ASSERT_EQ(qelHashFinal(hash, again), QELError_NoErr);
    EXPECT_EQ(hex(again, sizeof again), abc);
    EXPECT_EQ(qelHashFree(hash), QELError_NoErr);
}

} // namespace

// Every key-object parameter of the public headers, given a key of a
// released database (the other parameters live and sound): a status of its
// own, QELError_NoKeyDB where a status is returned, and not a byte of the
// key read (the sanitizer build checks that). Calls that answer no status
// answer their "no" (0, -1, an option that refuses with QELError_BadParams).
class StaleKeyObjects : public KeyUseTest {
protected:
    // A key of a database released at once.
    QELKeyObject *staleKey()
    {
        // Each call opens its own copy of the secret keyring, so every row gets a key of a
        // database no other row has touched.
        QELKeyDB *gone = openBuffer(readFile(dataPath("keyuse_secret.gpg")));
        EXPECT_NE(gone, nullptr);
        // The key is looked up while the database is open and kept as a raw pointer after the
        // release that follows.
        QELKeyObject *stale = keyOrSubKeyByID(gone, "A339E8FA7AA93E51");
        EXPECT_NE(stale, nullptr);
        EXPECT_EQ(qelKeyDBRelease(gone), QELError_NoErr);
        return stale;
    }
    // The last-option sentinel, which ends the option lists passed to the calls below.
    QELOptionList *end() { return qelOptionLastOption(ctx); }
    static QELStatus optionStatus(QELOptionList *list)
    {
        // A real list means the option was accepted (NoErr); a sentinel carries the status of the
        // refusal.
        const QELStatus s = qelOptionListIsReal(list) ? QELError_NoErr : qelOptionSentinelError(list);
        // An accepted list is freed here so a row that wrongly accepts a stale key leaks nothing.
        if (qelOptionListIsReal(list))
            qelOptionListFree(list);
        return s;
    }
};

TEST_F(StaleKeyObjects, EveryKeyObjectParameterAnswersWithoutBeingRead)
{
    using K = QELKeyObject *;
    struct Row {
        const char *call;
        std::function<QELStatus(K stale)> run;
        QELStatus want;
    };
    // Expected from every call that returns a status.
    constexpr QELStatus kNoKeyDB = QELError_NoKeyDB;
    // Option builders return a sentinel list instead of a status, and optionStatus reads its
    // error.
    constexpr QELStatus kRefusedOption = QELError_BadParams; // the option's sentinel
    // Calls that answer a verdict, not a status, must say no (0) for a stale key.
    constexpr QELStatus kNo = 0;                              // a verdict of "no"
    // Shared out-parameters; the checks after the loop require that no row wrote a result through
    // them.
    K out = nullptr;
    std::uint8_t u8 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::size_t size = 0;
    void *pointer = nullptr;
    QELKeyID id{};
    char buffer[64];
    std::uint8_t *bytes = nullptr;
    std::uint64_t *lengths = nullptr;
    QELKeySet *set = nullptr;
    // The root set of the fixture's own live database, used where a call needs a set beside the
    // key.
    QELKeySet *root = qelKeyDBGetRootSet(db);
    QELKeyIter *iter = nullptr;
    // A live iterator for the qelKeyIterSeek row; seeking a stale key must answer -1 and leave the
    // iterator to be freed at the end.
    ASSERT_EQ(qelKeyIterNewOnDB(db, &iter), QELError_NoErr);
    QELPublicKeyContext *publicContext = nullptr;
    QELPrivateKeyContext *privateContext = nullptr;
    std::uint8_t passkey[64];
    const Row rows[] = {
        // qelClientEncode.h
        {"qelOptionEncryptToKey", [&](K k) { return optionStatus(qelOptionEncryptToKey(ctx, k)); }, kRefusedOption},
        {"qelOptionKeyObject71", [&](K k) { return optionStatus(qelOptionKeyObject71(ctx, k)); }, kRefusedOption},
        {"qelOptionMasterKey", [&](K k) { return optionStatus(qelOptionMasterKey(ctx, k)); }, kRefusedOption},
        {"qelOptionSignWithKey", [&](K k) { return optionStatus(qelOptionSignWithKey(ctx, k, end())); },
         kRefusedOption},
        // qelClientKeyDB.h
        {"qelUserIDSetPrimary", [&](K k) { return qelUserIDSetPrimary(k, end()); }, kNoKeyDB},
        {"qelUserIDCertify (user ID)", [&](K k) { return qelUserIDCertify(k, key, end()); }, kNoKeyDB},
        {"qelUserIDCertify (signer)", [&](K k) { return qelUserIDCertify(uid, k, end()); }, kNoKeyDB},
        {"qelSigRevoke", [&](K k) { return qelSigRevoke(k, end()); }, kNoKeyDB},
        {"qelKeyRevoke", [&](K k) { return qelKeyRevoke(k, end()); }, kNoKeyDB},
        {"qelKeyAddUserID", [&](K k) { return qelKeyAddUserID(k, "New <new@example.org>", end()); }, kNoKeyDB},
        {"qelKeyAddUserAttribute", [&](K k) { return qelKeyAddUserAttribute(k, 1, "x", 1, end()); }, kNoKeyDB},
        {"qelKeyChangePassphrase", [&](K k) { return qelKeyChangePassphrase(k, end()); }, kNoKeyDB},
        {"qelKeyPassphraseIsValid", [&](K k) { return QELStatus(qelKeyPassphraseIsValid(k, end())); }, kNo},
        {"qelKeySetAxiomatic", [&](K k) { return qelKeySetAxiomatic(k, 1, end()); }, kNoKeyDB},
        {"qelKeyPassphraseToPasskey", [&](K k) { return qelKeyPassphraseToPasskey(k, passkey, end()); }, kNoKeyDB},
        {"qelKeyAddRevokers", [&](K k) { return qelKeyAddRevokers(k, end()); }, kNoKeyDB},
        {"qelKeyReservedOperation", [&](K k) { return qelKeyReservedOperation(k, end()); }, kNoKeyDB},
        {"qelKeySetPreferences", [&](K k) { return qelKeySetPreferences(k, end()); }, kNoKeyDB},
        {"qelCreateSelfSignedX509Certificate",
         [&](K k) { return qelCreateSelfSignedX509Certificate(k, &out, end()); }, kNoKeyDB},
        {"qelCreateX509Certificate (issuer)", [&](K k) { return qelCreateX509Certificate(k, key, &out, end()); },
         kNoKeyDB},
        {"qelCreateX509Certificate (subject)",
         [&](K k) { return qelCreateX509Certificate(cert, k, &out, end()); }, kNoKeyDB},
        {"qelCreateX509CertificateFromRequest",
         [&](K k) { return qelCreateX509CertificateFromRequest(k, &out, end()); }, kNoKeyDB},
        {"qelCreateX509CRL", [&](K k) { return qelCreateX509CRL(k, root, end()); }, kNoKeyDB},
        // qelEnumeratedSet.h, qelKeyDBChange.h, qelKeyID.h
        {"qelEnumeratedSetFromObject", [&](K k) { return qelEnumeratedSetFromObject(k, &set); }, kNoKeyDB},
        {"qelKeyDBAddObject", [&](K k) { return qelKeyDBAddObject(k, db, &out); }, kNoKeyDB},
        {"qelKeyIDFromKey", [&](K k) { return qelKeyIDFromKey(k, &id); }, kNoKeyDB},
        // qelKeyIter.h, qelKeyList.h
        {"qelKeyIterSeek", [&](K k) { return QELStatus(qelKeyIterSeek(iter, k)); }, -1},
        {"qelKeyFirstSubKey", [&](K k) { return qelKeyFirstSubKey(k, &out); }, kNoKeyDB},
        {"qelKeyListCompareKeys (first)", [&](K k) { return QELStatus(qelKeyListCompareKeys(k, key, 2)); }, kNo},
        {"qelKeyListCompareKeys (second)", [&](K k) { return QELStatus(qelKeyListCompareKeys(key, k, 2)); },
         kNo},
        // qelKeyMan.h
        {"qelKeyObjGetBoolProperty", [&](K k) { return qelKeyObjGetBoolProperty(k, QELProperty_CanSign, &u8); },
         kNoKeyDB},
        {"qelKeyObjGetNumberProperty", [&](K k) { return qelKeyObjGetNumberProperty(k, QELProperty_ObjectType, &i32); },
         kNoKeyDB},
        {"qelKeyObjGetTimeProperty", [&](K k) { return qelKeyObjGetTimeProperty(k, QELProperty_ObjectType, &u32); },
         kNoKeyDB},
        {"qelKeyObjGetDataProperty",
         [&](K k) { return qelKeyObjGetDataProperty(k, QELProperty_ObjectType, buffer, sizeof buffer, &size); },
         kNoKeyDB},
        {"qelKeyObjGetDataPropertyAlloc",
         [&](K k) { return qelKeyObjGetDataPropertyAlloc(k, QELProperty_ObjectType, &pointer, &size); }, kNoKeyDB},
        {"qelKeyGetPrimaryUserIDName", [&](K k) { return qelKeyGetPrimaryUserIDName(k, buffer, sizeof buffer, &size); },
         kNoKeyDB},
        {"qelKeyGetValidity", [&](K k) { return qelKeyGetValidity(k, &i32); }, kNoKeyDB},
        {"qelKeyObjGetUserValue", [&](K k) { return qelKeyObjGetUserValue(k, &pointer); }, kNoKeyDB},
        {"qelKeyObjSetUserValue", [&](K k) { return qelKeyObjSetUserValue(k, &u8); }, kNoKeyDB},
        {"qelKeyGetPrimaryUserIDOfKind", [&](K k) { return qelKeyGetPrimaryUserIDOfKind(k, 0, &out); }, kNoKeyDB},
        {"qelKeyGetPrimaryUserID", [&](K k) { return qelKeyGetPrimaryUserID(k, &out); }, kNoKeyDB},
        {"qelKeyPickForUsage", [&](K k) { return qelKeyPickForUsage(k, 1, &out); }, kNoKeyDB},
        {"qelKeyObjRemove", [&](K k) { return qelKeyObjRemove(k); }, kNoKeyDB},
        {"qelKeySetOwnerTrust", [&](K k) { return qelKeySetOwnerTrust(k, 2); }, kNoKeyDB},
        {"qelKeySetEnabled", [&](K k) { return qelKeySetEnabled(k, 1); }, kNoKeyDB},
        {"qelKeyGetCRLDistributionPoints",
         [&](K k) { return qelKeyGetCRLDistributionPoints(k, &u32, &bytes, &lengths); }, kNoKeyDB},
        {"qelKeyGetSubpacket10Key", [&](K k) { return qelKeyGetSubpacket10Key(k, 0, &out, &id, &u8); }, kNoKeyDB},
        {"qelKeyCountSubpacket10Keys", [&](K k) { return qelKeyCountSubpacket10Keys(k, &u32); }, kNoKeyDB},
        {"qelKeyFindIssuerCertificate", [&](K k) { return qelKeyFindIssuerCertificate(k, nullptr, &out); }, kNoKeyDB},
        {"qelKeyCopyToToken", [&](K k) { return qelKeyCopyToToken(k, 0, "secret", 6); }, kNoKeyDB},
        // qelKeyObj.h, qelKeySet.h
        {"qelSigGetSigner", [&](K k) { return qelSigGetSigner(k, nullptr, &out); }, kNoKeyDB},
        {"qelKeyGetRevoker", [&](K k) { return qelKeyGetRevoker(k, 0, &out, &id); }, kNoKeyDB},
        {"qelKeyCountRevokers", [&](K k) { return qelKeyCountRevokers(k, &u32); }, kNoKeyDB},
        {"qelKeySetIsMember", [&](K k) { return QELStatus(qelKeySetIsMember(k, root)); }, kNo},
        {"qelKeySetAddObject", [&](K k) { return qelKeySetAddObject(k, root); }, kNoKeyDB},
        // qelPublicKey.h
        {"qelPublicKeyContextNew", [&](K k) { return qelPublicKeyContextNew(k, QELPkFormat_Raw, &publicContext); },
         kNoKeyDB},
        {"qelPrivateKeyContextNew",
         [&](K k) { return qelPrivateKeyContextNew(k, QELPkFormat_Raw, &privateContext, end()); }, kNoKeyDB},
    };
    // Every one of the 57 key-object parameters of the public headers.
    EXPECT_EQ(std::size(rows), 57u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.call);
        // Each row gets a fresh stale key from staleKey(), so no row can be affected by what an
        // earlier one did to its key.
        EXPECT_EQ(row.run(staleKey()), row.want);
    }
    // No row may hand back an object made from a stale key.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(publicContext, nullptr);
    EXPECT_EQ(privateContext, nullptr);
    // The iterator was only used by the Seek row and is freed here.
    EXPECT_EQ(qelKeyIterFree(iter), QELError_NoErr);
}

// An option holds no reference to its key: a job that reads one whose
// database went meanwhile answers for it instead of reading it.
TEST_F(StaleKeyObjects, AJobReadingAKeyOptionAfterItsDatabaseWentAnswers)
{
    // The options are built while the database is still open, so both are real lists naming the
    // key.
    QELKeyDB *gone = openBuffer(readFile(dataPath("keyuse_secret.gpg")));
    ASSERT_NE(gone, nullptr);
    QELKeyObject *stale = keyOrSubKeyByID(gone, "A339E8FA7AA93E51");
    ASSERT_NE(stale, nullptr);
    QELOptionList *exportKey = qelOptionKeyObject71(ctx, stale);
    QELOptionList *encryptTo = qelOptionEncryptToKey(ctx, stale);
    ASSERT_TRUE(qelOptionListIsReal(exportKey));
    ASSERT_TRUE(qelOptionListIsReal(encryptTo));
    // Released after the options exist, so each option now names a key of a gone database.
    ASSERT_EQ(qelKeyDBRelease(gone), QELError_NoErr);
    std::uint8_t written[4096];
    std::uint64_t length = 0;
    // The export must notice the gone database when it reads the option and answer NoKeyDB.
    EXPECT_EQ(qelExportKeys(ctx, exportKey, qelOptionOutputBuffer(ctx, written, sizeof written, &length), end()),
              QELError_NoKeyDB);
    // Encoding to the stale key is refused the same way, before any input is encrypted.
    EXPECT_EQ(qelEncode(ctx, encryptTo, qelOptionInputBuffer(ctx, "abc", 3),
                        qelOptionOutputBuffer(ctx, written, sizeof written, &length), end()),
              QELError_NoKeyDB);
    // Both jobs refused, so neither wrote a byte into the output buffer.
    EXPECT_EQ(length, 0u);
}
