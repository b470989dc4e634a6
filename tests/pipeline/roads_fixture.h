// The roads a key ring takes into a key database, for the tables that ask
// every road the same question: a ring file with the trust packets the SDK
// writes, one without (as gpg exports it), the same bytes from a buffer,
// the database an import returns, the key step of a decode run with
// QELOption_KeyDB, and qelKeyDBAddKeySet; with the questions asked of what
// they hold (a message's verdicts, a property, whether an encode job takes
// a key, a filter).
#ifndef QEL_TEST_ROADS_FIXTURE_H
#define QEL_TEST_ROADS_FIXTURE_H

#include "../keys/keys_fixture.h"

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEnumeratedSet.h"
#include "qelEvent.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyFilter.h"
#include "qelKeyMan.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelMemory.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace roadstest {

using Bytes = std::vector<std::uint8_t>;

enum class Road { FilesWithTrust, FilesWithout, Buffer, Import, Decode, AddKeySet };
inline const char *const kRoadNames[] = {"files with trust packets", "files without", "buffer", "import",
                                         "decode into a database", "added to a database"};

struct Verdict {
    std::vector<QELEventSignature> signatures;
    std::vector<QELStatus> warnings;
};

inline std::int32_t onEvent(QELContext *, QELEvent *event, void *user)
{
    auto *v = static_cast<Verdict *>(user);
    if (event->kind == QELEvent_Signature)
        v->signatures.push_back(event->data.signature);
    if (event->kind == QELEvent_Warning)
        v->warnings.push_back(event->data.error.status);
    return 0;
}

inline bool goodAndValid(const QELEventSignature &s)
{
    return s.key != nullptr && s.checked && s.verified && s.keyValidEnough;
}

// Everything a key step may change in a database, read without asking it
// anything (a property asked would bring stale trust up to date): every
// live node with its flags, the state its checks and trust keep and a
// signature's signer; the database's changed and trust-stale marks.
inline std::vector<std::string> stepState(QELKeyDB *db)
{
    std::vector<std::string> all{"changed " + std::to_string(db->changed) + " stale " +
                                 std::to_string(db->trustStale.load())};
    const auto walk = [&](auto &&self, QELKeyObject *first, int depth) -> void {
        for (QELKeyObject *o = first; o != nullptr; o = o->next) {
            if (!qelKeyObjIsLive(o))
                continue;
            std::ostringstream line;
            line << depth << " " << o << " flags " << o->flags << ":";
            switch (qelKeyObjType(o)) {
            case QELObjectType_Key:
            case QELObjectType_SubKey: {
                const QELKeyInfo *k = qelKeyObjKeyInfo(o);
                line << " trust " << int(k->trust) << " validity " << k->validityDays << "/" << k->validitySeconds;
                break;
            }
            case QELObjectType_UserID: {
                const QELUserIDInfo *u = qelKeyObjUserIDInfo(o);
                line << " validity " << int(u->validity) << " name " << int(u->nameTrust) << " owner "
                     << int(u->ownerTrust) << " confidence " << u->confidence;
                break;
            }
            case QELObjectType_Signature:
                line << " state " << int(qelKeyObjSigInfo(o)->state) << " signer " << qelKeyObjSigInfo(o)->signer;
                break;
            case QELObjectType_CRL: line << " crl " << int(qelKeyObjCRLInfo(o)->state); break;
            default: break;
            }
            all.push_back(line.str());
            self(self, o->firstChild, depth + 1);
        }
    };
    walk(walk, db->firstKey, 0);
    return all;
}

class RoadsTest : public keystest::RingDirTest {
protected:
    void TearDown() override
    {
        for (QELKeyDB *db : opened_)
            EXPECT_EQ(qelKeyDBRelease(db), 0);
        RingDirTest::TearDown();
    }

    // The ring's bytes opened by the road; null on failure.
    QELKeyDB *open(Road road, const std::string &name, const Bytes &bytes)
    {
        QELKeyDB *db = nullptr;
        QELStatus s = 0;
        switch (road) {
        case Road::Buffer: s = qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &db); break;
        case Road::FilesWithout:
            s = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec(name, bytes), nullptr, &db);
            break;
        case Road::Import:
            s = qelImportKeys(ctx, &db, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                              qelOptionLastOption(ctx));
            break;
        case Road::Decode:
            // The key step of a decode run into an empty database.
            s = qelKeyDBNewInMemory(ctx, &db);
            if (s == 0)
                s = qelDecode(ctx, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()), qelOptionKeyDB(ctx, db),
                              qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx));
            break;
        case Road::AddKeySet: {
            QELKeyDB *source = nullptr;
            s = qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &source);
            if (s == 0)
                s = qelKeyDBNewInMemory(ctx, &db);
            if (s == 0)
                s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), db, nullptr);
            if (source != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(source), 0);
            }
            break;
        }
        case Road::FilesWithTrust: {
            // The rings as the SDK writes them: every key added to new ring
            // files (public and secret) and committed, with trust packets
            // that say which signatures are good; then opened again.
            QELKeyDB *source = nullptr, *target = nullptr;
            QELFileSpec *file = spec(name + ".pub.sdk", {}), *secretFile = spec(name + ".sec.sdk", {});
            s = qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &source);
            if (s == 0)
                s = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, file, secretFile, &target);
            if (s == 0)
                s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(source), target, nullptr);
            if (s == 0)
                s = qelKeyDBCommit(target);
            if (target != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(target), 0);
            }
            if (source != nullptr) {
                EXPECT_EQ(qelKeyDBRelease(source), 0);
            }
            static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
            if (s == 0)
                s = qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, file, secretFile, &db);
            break;
        }
        }
        EXPECT_EQ(s, 0) << kRoadNames[int(road)] << " " << name;
        if (db != nullptr)
            opened_.push_back(db);
        return db;
    }

    // The message checked against the database; the detached data, when
    // given, from a buffer.
    Verdict decode(QELKeyDB *db, const Bytes &message, const Bytes *detached = nullptr)
    {
        Verdict v;
        QELOptionList *data =
            detached != nullptr
                ? qelOptionDetachedSignature(ctx, qelOptionInputBuffer(ctx, detached->data(), detached->size()),
                                             qelOptionLastOption(ctx))
                : qelOptionNull(ctx);
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, message.data(), message.size()),
                            qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onEvent, &v), data,
                            qelOptionDiscardOutput(ctx, 1), qelOptionLastOption(ctx)),
                  0);
        return v;
    }

    bool boolProperty(QELKeyObject *object, std::int32_t property)
    {
        std::uint8_t value = 0;
        EXPECT_EQ(qelKeyObjGetBoolProperty(object, property, &value), 0);
        return value != 0;
    }

    // Whether an encode job takes the key, encrypting to it or signing with it.
    bool encodes(QELOptionList *use)
    {
        const Bytes data{'h', 'i'};
        void *buffer = nullptr;
        std::uint64_t size = 0;
        const QELStatus s = qelEncode(ctx, qelOptionInputBuffer(ctx, data.data(), data.size()), use,
                                      qelOptionOutputAllocatedBuffer(ctx, &buffer, 1 << 20, &size),
                                      qelOptionLastOption(ctx));
        if (buffer != nullptr) {
            EXPECT_EQ(qelMemFree(buffer), 0);
        }
        return s == 0;
    }

    // The keys of the database a bool-property filter lets through.
    std::vector<QELKeyObject *> filtered(QELKeyDB *db, std::int32_t property)
    {
        QELKeyFilter *filter = nullptr;
        QELKeySet *set = nullptr;
        std::vector<QELKeyObject *> out;
        EXPECT_EQ(qelKeyFilterNewBoolProperty(ctx, property, 1, &filter), 0);
        EXPECT_EQ(qelKeyDBNewFilteredSet(db, filter, &set), 0);
        for (QELKeyObject *k : keystest::liveKeys(db))
            if (set != nullptr && qelKeySetIsMember(k, set))
                out.push_back(k);
        if (set != nullptr) {
            EXPECT_EQ(qelKeySetRelease(set), 0);
        }
        if (filter != nullptr) {
            EXPECT_EQ(qelKeyFilterRelease(filter), 0);
        }
        return out;
    }

    std::vector<QELKeyDB *> opened_;
};

} // namespace roadstest

#endif
