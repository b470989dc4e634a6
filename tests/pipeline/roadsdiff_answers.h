// What a user reads of an OpenPGP key in the differential test of roads
// (roadsdiff_fixture.h compares them between the database held and one
// opened fresh): per key and subkey its revocation, expiry, validity,
// usages and the parts each use takes, its primary user ID, each user ID's
// validity and withdrawal; and each signature's standing.
#ifndef QEL_TEST_ROADSDIFF_ANSWERS_H
#define QEL_TEST_ROADSDIFF_ANSWERS_H

#include "roads_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelKeySig.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace roadsdiff {

// One answer set of a database: per key (by its packet), per message.
struct Answers {
    std::map<std::vector<std::uint8_t>, std::string> keys;
    std::vector<std::string> messages;
};

class RoadsDiffAnswers : public roadstest::RoadsTest {
protected:
    void compare(const Answers &got, const Answers &want, const std::string &when)
    {
        for (const auto &[packet, answers] : want.keys) {
            const auto at = got.keys.find(packet);
            if (at == got.keys.end()) {
                ADD_FAILURE() << "a key the export holds is not held" << when << ": " << answers;
                continue;
            }
            EXPECT_EQ(at->second, answers)
                << "key " << keystest::hex(packet.data(), std::min<std::size_t>(24, packet.size())) << when;
        }
        EXPECT_EQ(got.keys.size(), want.keys.size()) << when;
        ASSERT_EQ(got.messages.size(), want.messages.size());
        for (std::size_t i = 0; i < want.messages.size(); ++i)
            EXPECT_EQ(got.messages[i], want.messages[i]) << when;
    }

    std::string keyAnswers(QELKeyObject *k)
    {
        std::ostringstream a;
        a << partAnswers(k) << " validity " << number(k, QELProperty_Validity) << " encrypt "
          << int(boolProperty(k, QELProperty_CanEncrypt)) << " sign " << int(boolProperty(k, QELProperty_CanSign))
          << " owner trust " << number(k, QELProperty_OwnerTrust) << " axiomatic "
          << int(boolProperty(k, QELProperty_IsAxiomatic));
        // The part each use takes.
        for (const std::uint32_t usage : {0x3u, 0xCu}) {
            QELKeyObject *part = nullptr;
            const QELStatus s = qelKeyPickForUsage(k, usage, &part);
            a << " use " << usage << ": " << (s == 0 && part != nullptr ? keystest::keyIDHex(part) : std::to_string(s));
        }
        QELKeyObject *primary = nullptr;
        const QELStatus s = qelKeyGetPrimaryUserID(k, &primary);
        a << " primary " << (s == 0 && primary != nullptr ? userIDText(primary) : std::to_string(s));
        // Per user ID its validity, and how many of its self-certifications
        // read revoked (all: the user ID is withdrawn); in the order of
        // their packets, not as they are stored: a database beside another
        // may hold a key's user IDs in another order than one database of
        // both does.
        std::vector<std::string> userIDs;
        for (QELKeyObject *u : keystest::liveChildren(k, QELObjectType_UserID)) {
            int self = 0, revoked = 0;
            for (QELKeyObject *sig : keystest::liveChildren(u, QELObjectType_Signature)) {
                QELKeyID id{};
                if (qelSigType(sig) < 0x10 || qelSigType(sig) > 0x13 || qelSigGetSignerID(sig, &id) != 0 ||
                    std::memcmp(id.bytes, qelKeyObjKeyInfo(k)->keyID, 8) != 0)
                    continue;
                ++self;
                revoked += boolProperty(sig, QELProperty_SigIsRevoked);
            }
            std::ostringstream line;
            line << " | " << userIDText(u) << " validity " << number(u, QELProperty_UserIDValidity) << " revoked "
                 << revoked << "/" << self;
            userIDs.push_back(line.str());
        }
        std::sort(userIDs.begin(), userIDs.end());
        for (const std::string &line : userIDs)
            a << line;
        for (QELKeyObject *sub : keystest::liveChildren(k, QELObjectType_SubKey))
            if (!qelKeyObjIsOpaque(sub))
                a << " | sub " << keystest::keyIDHex(sub) << partAnswers(sub);
        return a.str();
    }

    // Each signature's standing as a user reads it (after a check): where
    // it stands, its class and signer, whether it is valid (where its
    // signer is held: one checked before its signer was taken out keeps
    // what that check found, and a fresh open has nothing to check it
    // with), revoked and expired.
    std::string signatureAnswers(QELKeyObject *k)
    {
        // In a sorted order: a step may put a signature beside others in
        // another order than a read of the ring does.
        std::vector<std::string> lines;
        const auto one = [&](QELKeyObject *sig, const std::string &under) {
            std::ostringstream a;
            QELKeyID id{};
            const QELStatus s = qelSigGetSignerID(sig, &id);
            std::size_t n = 0;
            const std::uint8_t *p = qelKeyObjRawPacket(sig, &n);
            a << " | sig " << keystest::hex(p, std::min<std::size_t>(n, 40)).substr(20) << " on " << under << " class "
              << int(qelSigType(sig)) << " by " << (s == 0 ? keystest::hex(id.bytes, 8) : std::to_string(s)) << " valid "
              << (qelKeyObjIsLive(qelSigSigner(sig)) ? std::to_string(int(boolProperty(sig, QELProperty_SigIsValid))) : "-")
              << verifier(sig)
              << " revoked "
              << int(boolProperty(sig, QELProperty_SigIsRevoked)) << " expired "
              << int(boolProperty(sig, QELProperty_SigIsExpired));
            lines.push_back(a.str());
        };
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c) || qelKeyObjIsOpaque(c))
                continue;
            if (qelKeyObjType(c) == QELObjectType_Signature) {
                one(c, "the key");
                continue;
            }
            const std::string under = qelKeyObjType(c) == QELObjectType_UserID ? userIDText(c)
                                      : qelKeyObjType(c) == QELObjectType_SubKey ? "sub " + keystest::keyIDHex(c)
                                                                                  : "other";
            for (QELKeyObject *sig : keystest::liveChildren(c, QELObjectType_Signature))
                if (!qelKeyObjIsOpaque(sig))
                    one(sig, under);
        }
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string &line : lines)
            out += line;
        return out;
    }

    // The key that verified a signature found valid, by the first octets
    // of its packet (a version 3 look-alike of its key ID reads apart):
    // a signature counts only as that key.
    static std::string verifier(QELKeyObject *sig)
    {
        QELKeyObject *signer = qelSigSigner(sig);
        if (!qelKeyObjIsLive(signer) || !qelSigIsChecked(sig) || !qelSigIsValid(sig))
            return "";
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(signer, &n);
        return " verified by " + (p != nullptr ? keystest::hex(p, std::min<std::size_t>(n, 24)) : std::string("?"));
    }

    static std::string userIDText(QELKeyObject *u)
    {
        std::size_t n = 0;
        const std::uint8_t *t = qelUserIDText(u, &n);
        return t != nullptr ? std::string(reinterpret_cast<const char *>(t), n) : std::string("(attribute)");
    }

    std::int32_t number(QELKeyObject *object, std::int32_t property)
    {
        std::int32_t value = 0;
        EXPECT_EQ(qelKeyObjGetNumberProperty(object, property, &value), 0);
        return value;
    }

    std::string partAnswers(QELKeyObject *part)
    {
        std::uint32_t expires = 0;
        EXPECT_EQ(qelKeyObjGetTimeProperty(part, QELProperty_Expiration, &expires), 0);
        std::ostringstream a;
        a << " revoked " << int(boolProperty(part, QELProperty_IsRevoked)) << " expired "
          << int(boolProperty(part, QELProperty_IsExpired)) << " expires " << expires;
        return a.str();
    }
};

} // namespace roadsdiff

#endif
