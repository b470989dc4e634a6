// The edits of the differential test of roads (roadsdiff_fixture.h takes
// them as a step): a user signs with a key of their own through the public
// entries, and the database held then answers as a fresh open of what it
// holds.
#ifndef QEL_TEST_ROADSDIFF_EDITS_H
#define QEL_TEST_ROADSDIFF_EDITS_H

#include "roadsdiff_copies.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelRandomPoolInternal.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace roadsdiff {

class RoadsDiffEdits : public RoadsDiffCopies {
protected:
    // A user edits with a key of their own (its secret held, unprotected),
    // through the public entries: certifies a user ID of another key (now
    // and then as a trust signature, with a regular expression, an expiry,
    // or for local use only; or revokes it at once, in the same second),
    // revokes a certification it made (its own user ID's among them), adds
    // a user ID or attribute to its key or makes one primary, sets its
    // preferences, revokes a subkey of its own, or, as a designated
    // revoker, a key that names it (now and then its own key). Says what
    // it did; a refusal the key's or the target's standing explains is no
    // failure.
    std::string editOne(QELKeyDB *held, std::uint64_t number)
    {
        qelRandomPoolSetSeeded(); // signing draws on the pool
        QELKeyObject *own = nullptr;
        std::vector<QELKeyObject *> others;
        for (QELKeyObject *k : keystest::liveKeys(held)) {
            if (qelKeyObjIsOpaque(k))
                continue;
            if (own == nullptr && qelKeyObjIsSecret(k))
                own = k;
            else
                others.push_back(k);
        }
        if (own == nullptr)
            return "nothing (no key of the user's own)";
        const auto choose = [&](const auto &from) { return from[(number >> 8) % from.size()]; };
        std::ostringstream what;
        QELStatus s = 0;
        std::vector<QELStatus> fine{0, QELError_KeyRevoked, QELError_KeyExpired};
        // (Most edits are about other keys: one of the user's own key
        // reaches every key's trust.)
        switch (number % 12) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: { // a certification
            std::vector<QELKeyObject *> userIDs;
            for (QELKeyObject *k : others)
                for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                    userIDs.push_back(u);
            if (userIDs.empty())
                return "nothing to certify";
            QELKeyObject *u = choose(userIDs);
            const std::uint64_t shape = number >> 24;
            QELOptionList *trust = qelOptionNull(ctx), *regex = qelOptionNull(ctx), *days = qelOptionNull(ctx);
            what << "certification of a user ID of " << keystest::keyIDHex(qelKeyObjTopKey(u));
            if (shape % 3 == 0) {
                trust = qelOptionTrustSignature(ctx, 1 + std::int32_t(shape / 3 % 2), shape / 6 % 2 ? 6 : 5);
                what << " as a trust signature";
                if (shape / 12 % 3 == 0) {
                    regex = qelOptionRegularExpression(ctx, "<[^>]+[@.]example\\.org>$");
                    what << " with a regular expression";
                }
            }
            if (shape / 36 % 5 == 0) {
                days = qelOptionValidityDays(ctx, 30);
                what << " for 30 days";
            }
            const bool exportable = shape / 180 % 4 != 0;
            if (!exportable)
                what << " for local use";
            s = qelUserIDCertify(u, own, qelOptionExportable(ctx, exportable ? 1 : 0), trust, regex, days,
                                 qelOptionLastOption(ctx));
            fine.push_back(QELError_DuplicateSignature);
            break;
        }
        case 5: { // a certification it made revoked: of another key, now and then of its own user ID (withdrawn)
            std::vector<QELKeyObject *> made;
            const bool itsOwn = (number >> 20) % 4 == 0;
            for (QELKeyObject *k : itsOwn ? std::vector<QELKeyObject *>{own} : others)
                for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                    for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature)) {
                        QELKeyID id{};
                        if (qelSigType(sig) >= 0x10 && qelSigType(sig) <= 0x13 &&
                            qelSigGetSignerID(sig, &id) == 0 && std::memcmp(id.bytes, qelKeyObjKeyInfo(own)->keyID, 8) == 0)
                            made.push_back(sig);
                    }
            if (made.empty())
                return "nothing it certified";
            QELKeyObject *sig = choose(made);
            what << (itsOwn ? "its own user ID's self-certification" : "its certification of " + keystest::keyIDHex(qelKeyObjTopKey(sig)))
                 << " revoked";
            s = qelSigRevoke(sig, qelOptionLastOption(ctx));
            break;
        }
        case 6: { // a user ID or a user attribute added
            const std::string n = std::to_string(++edits_);
            if ((number >> 20) % 3 == 0) {
                // An image attribute: its header (version 1, JPEG), then the image's first octets.
                const std::string image = std::string("\x10\x00\x01\x01") + std::string(12, '\0') + "\xFF\xD8\xFF" + n;
                what << "user attribute " << n << " added";
                s = qelKeyAddUserAttribute(own, 1, image.data(), image.size(), qelOptionLastOption(ctx));
                break;
            }
            const std::string text = "Added " + n + " <added" + n + "@example.org>";
            what << "user ID \"" << text << "\" added";
            s = qelKeyAddUserID(own, text.c_str(), qelOptionLastOption(ctx));
            break;
        }
        case 7: { // a user ID made primary
            const std::vector<QELKeyObject *> userIDs = keystest::liveChildren(own, QELObjectType_UserID);
            if (userIDs.empty())
                return "no user ID of its own";
            QELKeyObject *u = choose(userIDs);
            what << "its user ID " << std::find(userIDs.begin(), userIDs.end(), u) - userIDs.begin() << " made primary";
            s = qelUserIDSetPrimary(u, qelOptionLastOption(ctx));
            break;
        }
        case 8: { // preferences
            static const std::uint32_t ciphers[] = {9, 7};
            what << "preferences set";
            s = qelKeySetPreferences(own, qelOptionPreferredCiphers(ctx, ciphers, sizeof ciphers), qelOptionLastOption(ctx));
            break;
        }
        case 9:
        case 10: { // a certification, revoked at once (in the same second, as a rule)
            std::vector<QELKeyObject *> userIDs;
            for (QELKeyObject *k : others)
                for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID))
                    userIDs.push_back(u);
            if (userIDs.empty())
                return "nothing to certify and revoke";
            QELKeyObject *u = choose(userIDs);
            what << "certification of a user ID of " << keystest::keyIDHex(qelKeyObjTopKey(u)) << " revoked at once";
            const std::vector<QELKeyObject *> before = keystest::liveChildren(u, QELObjectType_Signature);
            s = qelUserIDCertify(u, own, qelOptionLastOption(ctx));
            fine.push_back(QELError_DuplicateSignature);
            if (s != 0)
                break;
            QELKeyObject *made = nullptr;
            for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature))
                if (std::find(before.begin(), before.end(), sig) == before.end())
                    made = sig;
            if (made == nullptr) {
                ADD_FAILURE() << what.str() << ": the certification is not held";
                break;
            }
            s = qelSigRevoke(made, qelOptionLastOption(ctx));
            reach("shape: a certification revoked at once by an edit");
            // Revoked as soon as it is, though made in the same second:
            // every road reads it so, and none would show it otherwise.
            if (s == 0) {
                EXPECT_TRUE(boolProperty(made, QELProperty_SigIsRevoked))
                    << what.str() << ": the certification revoked reads not revoked";
            }
            break;
        }
        default: { // a revocation: a subkey of its own, a key naming it as revoker, rarely its own key
            std::vector<QELKeyObject *> targets = keystest::liveChildren(own, QELObjectType_SubKey);
            for (QELKeyObject *k : others)
                for (std::uint32_t i = 0;; ++i) {
                    QELStatus found = 0;
                    QELKeyObject *revoker = qelKeyObjNthRevoker(k, i, nullptr, nullptr, nullptr, nullptr, &found);
                    if (found != 0)
                        break;
                    if (revoker == own) {
                        targets.push_back(k);
                        break;
                    }
                }
            if (targets.empty() || (number >> 16) % 16 == 0)
                targets = {own};
            QELKeyObject *target = choose(targets);
            what << (target == own                    ? "its own key revoked"
                     : qelKeyObjType(target) == QELObjectType_SubKey ? "its subkey " + keystest::keyIDHex(target) + " revoked"
                                                                     : "key " + keystest::keyIDHex(target) +
                                                                           " revoked as its designated revoker");
            s = qelKeyRevoke(target, qelOptionLastOption(ctx));
            break;
        }
        }
        if (s != 0) {
            EXPECT_NE(std::find(fine.begin(), fine.end(), s), fine.end()) << what.str() << ": " << s;
            what << " (refused: " << s << ")";
        } else {
            ++editsMade_;
        }
        return what.str();
    }

    // User IDs added by edits (each a new text), and edits that stood.
    int edits_ = 0, editsMade_ = 0;
};

} // namespace roadsdiff

#endif
