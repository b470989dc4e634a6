// The copy road of the differential test of roads (roadsdiff_fixture.h takes
// it after a step): what the database held holds, now and then with a
// version 3 look-alike of a key's ID beside it, opened and checked, then its
// keys copied (qelKeyDBAddKeySet) into empty rings: a part of them that
// leaves out a key that verified a signature while a look-alike of its key
// ID is copied, or all of them in an order that puts the key signed and the
// look-alike ahead of the key that verified it. What the check found comes
// with each signature, but only as the key that verified it: before any
// check the copy answers as a fresh open of what it holds, and each
// signature reads as a check of that fresh open finds it (one whose
// verifier was not copied unchecked, never valid by the look-alike); after
// a check of both, the same.
#ifndef QEL_TEST_ROADSDIFF_COPIES_H
#define QEL_TEST_ROADSDIFF_COPIES_H

#include "roadsdiff_answers.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace roadsdiff {

class RoadsDiffCopies : public RoadsDiffAnswers {
protected:
    // (The fixture's: every answer, a database read from bytes, the owner
    // trust the user gives.)
    virtual Answers answersOf(QELKeyDB *db, bool withMessages, bool withSignatures) = 0;
    virtual QELKeyDB *fromBuffer(const std::vector<std::uint8_t> &bytes) = 0;
    virtual void applyTrust(QELKeyDB *db) = 0;
    // (And what the seeds reached.)
    virtual void reach(const std::string &what) = 0;

    // A signature found valid by a key (`verifier`, the top key) on another
    // key (`signedKey`), where the source holds a look-alike of the
    // verifier's key ID.
    struct LookAlike {
        QELKeyObject *verifier = nullptr, *signedKey = nullptr, *lookAlike = nullptr;
    };

    // The copy road over `bytes` (what the database held holds, and the
    // look-alike where one is brought); `number` draws the road. Says what
    // it took.
    std::string copyRoad(const std::vector<std::uint8_t> &bytes, std::uint64_t number)
    {
        std::mt19937_64 rng(number);
        QELKeyDB *source = fromBuffer(bytes);
        if (source == nullptr)
            return "nothing (not read)";
        applyTrust(source);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(source), nullptr, 1, nullptr, nullptr), 0);
        const std::vector<LookAlike> found = lookAlikes(source);
        std::vector<QELKeyObject *> keys;
        for (QELKeyObject *k : keystest::liveKeys(source))
            if (!qelKeyObjIsOpaque(k))
                keys.push_back(k);
        std::string what;
        if (!found.empty()) {
            const LookAlike &l = found[rng() % found.size()];
            reach("a copy of a checked database leaving out the key that verified a signature, its look-alike copied");
            reach("a copy of a checked database, the key signed and a look-alike ahead of the key that verified it");
            what = "signer " + keystest::keyIDHex(l.verifier) + " on " + keystest::keyIDHex(l.signedKey);
            // (a) all but the verifier (and now and then a few more, never
            // the key signed nor the look-alike).
            std::vector<QELKeyObject *> part;
            for (QELKeyObject *k : keys)
                if (k == l.signedKey || k == l.lookAlike || (k != l.verifier && rng() % 4 != 0))
                    part.push_back(k);
            {
                SCOPED_TRACE("a copy of part of a checked database, without " + what);
                copyAndCompare(source, part);
            }
            // (b) all, the key signed and the look-alike first, the verifier
            // last: read in that order and checked, then copied.
            std::vector<QELKeyObject *> order{l.signedKey, l.lookAlike};
            for (QELKeyObject *k : keys)
                if (k != l.signedKey && k != l.lookAlike && k != l.verifier)
                    order.push_back(k);
            order.push_back(l.verifier);
            SCOPED_TRACE("a copy of every key of a checked database, " + what + " last");
            inOrder(order);
        } else if (rng() % 2 == 0) {
            std::vector<QELKeyObject *> part;
            for (QELKeyObject *k : keys)
                if (rng() % 3 != 0)
                    part.push_back(k);
            what = "part of " + std::to_string(keys.size()) + " keys";
            SCOPED_TRACE("a copy of part of a checked database");
            copyAndCompare(source, part);
        } else {
            std::reverse(keys.begin(), keys.end());
            what = "every key in reverse";
            SCOPED_TRACE("a copy of every key of a checked database, read in reverse");
            inOrder(keys);
        }
        EXPECT_EQ(qelKeyDBRelease(source), 0);
        return what;
    }

    // The checked source's signatures found valid by a key whose key ID a
    // look-alike (another top key) shares; a key's own signatures aside.
    static std::vector<LookAlike> lookAlikes(QELKeyDB *source)
    {
        std::vector<LookAlike> out;
        const std::vector<QELKeyObject *> keys = keystest::liveKeys(source);
        const auto on = [&](QELKeyObject *k, QELKeyObject *sig) {
            QELKeyObject *signer = qelSigSigner(sig);
            if (!qelKeyObjIsLive(signer) || !qelSigIsChecked(sig) || !qelSigIsValid(sig))
                return;
            QELKeyObject *verifier = qelKeyObjTopKey(signer);
            if (verifier == k)
                return;
            for (QELKeyObject *l : keys)
                if (l != verifier && l != k && !qelKeyObjIsOpaque(l) &&
                    std::memcmp(qelKeyObjKeyInfo(l)->keyID, qelKeyObjKeyInfo(signer)->keyID, 8) == 0)
                    out.push_back({verifier, k, l});
        };
        for (QELKeyObject *k : keys) {
            if (qelKeyObjIsOpaque(k))
                continue;
            for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
                if (!qelKeyObjIsLive(c) || qelKeyObjIsOpaque(c))
                    continue;
                if (qelKeyObjType(c) == QELObjectType_Signature)
                    on(k, c);
                else
                    for (QELKeyObject *sig : keystest::liveChildren(c, QELObjectType_Signature))
                        on(k, sig);
            }
        }
        return out;
    }

    // The keys read in the order given, checked, and all copied.
    void inOrder(const std::vector<QELKeyObject *> &order)
    {
        QELKeyDB *ordered = fromBuffer(keystest::keyBlocksBytes(order));
        if (ordered == nullptr)
            return;
        applyTrust(ordered);
        EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(ordered), nullptr, 0, nullptr, nullptr), 0);
        copyAndCompare(ordered, keystest::liveKeys(ordered));
        EXPECT_EQ(qelKeyDBRelease(ordered), 0);
    }

    // The keys of `source` copied in one step into empty rings; the copy
    // then answers as a fresh open of what it holds: before any check (each
    // signature as a check of the fresh open finds it), and after a check.
    void copyAndCompare(QELKeyDB *source, const std::vector<QELKeyObject *> &keys)
    {
        if (keys.empty())
            return;
        const std::string name = "copyroad" + std::to_string(++copies_);
        QELKeyDB *copy = nullptr;
        ASSERT_EQ(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_Writable, spec(name + ".pub", {}), spec(name + ".sec", {}), &copy),
                  0);
        QELKeySet *set = nullptr;
        EXPECT_EQ(qelEnumeratedSetNewEmpty(source, &set), 0);
        for (QELKeyObject *k : keys)
            EXPECT_EQ(qelKeySetAddObject(k, set), 0);
        EXPECT_EQ(qelKeyDBAddKeySet(set, copy, nullptr), 0);
        static_cast<void>(qelKeySetRelease(set));
        applyTrust(copy);
        QELKeyDB *fresh = fromBuffer(keystest::ringBytes(copy));
        if (fresh != nullptr) {
            applyTrust(fresh);
            // Each signature as it came, read before anything reads the
            // copy's answers.
            const Answers carried = answersOf(copy, false, true);
            compare(answersOf(copy, true, false), answersOf(fresh, true, false), " (a copy, before any check)");
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(fresh), nullptr, 0, nullptr, nullptr), 0);
            Answers checked = answersOf(fresh, false, true);
            compare(carried, checked, " (a copy before any check, against a check of a fresh open)");
            EXPECT_EQ(qelKeySigCheckKeySet(qelKeyDBGetRootSet(copy), nullptr, 0, nullptr, nullptr), 0);
            compare(answersOf(copy, false, true), answersOf(fresh, false, true), " (a copy, checked)");
            EXPECT_EQ(qelKeyDBRelease(fresh), 0);
        }
        EXPECT_EQ(qelKeyDBRelease(copy), 0);
        static_cast<void>(qelKeyDBCloseUnreferenced(ctx));
    }

private:
    int copies_ = 0;
};

} // namespace roadsdiff

#endif
