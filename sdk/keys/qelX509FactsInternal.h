// What the key database's CRL checks keep of a database between checks.
//
// First, what octets alone decide, read once while the octets stay: a
// CRL's issuer, scope, times, usability and the serial numbers it lists; a
// certificate's serial number and names; whether a CRL marks a certificate.
//
// Then what the checks derive from the tree and keep in step with it: the
// database's certificates by serial number and by subject name, each key's
// CRLs grouped by issuer and scope, which of them decide, and how many
// deciding CRLs mark each certificate. The tree code tells the facts what
// changed (a CRL that joined or left, certificates that did, or anything):
// a check then reads again only what changed, so that a run that brings
// one CRL costs the same on a CA's first day and on its thousandth, and
// nothing per other key of the database.
//
// Every database's facts are guarded by one lock (qelX509FactsLock), held
// across a fork: threads that check databases at once, also beside one
// shared second database, fill and read them in turn. It is the lock of
// key verdicts: a CRL check verifies with keys (a verdict), and a verdict
// checks certificates (with the facts), so one lock taken in two orders
// would leave two threads waiting on each other for ever. What runs under
// it makes or releases no key set (those take qelKeyDBLock(), which ranks
// before it, and a release holds that while it lets its facts go).
#pragma once

#include "qelErrors.h"
#include "qelLock.h"
#include "qelX509ServicesInternal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;

// The DER of a CRL object, or null.
const std::uint8_t *qelKeyObjCRLDER(QELKeyObject *crl, std::size_t *outLength);

// A certificate as the checks ask about it: the signature object that
// carries it, its octets and keys.
struct QELX509Cert {
    QELKeyObject *sig = nullptr;
    std::span<const std::uint8_t> der;
    QELX509CertKeys keys;
};

// One CRL of a key as the kept groups hold it.
struct QELX509KeptCRL {
    QELKeyObject *crl = nullptr;
    const QELX509CRLFacts *facts = nullptr; // null: it cannot be read (it lists nothing)
    std::size_t group = 0;
    // While it decides: the certificates it marks, each counted once.
    bool deciding = false;
    std::vector<QELKeyObject *> marked;
};

// The CRLs of one key of one issuer and scope: of those that may decide,
// the newest replaces the older ones.
struct QELX509KeptGroup {
    // Members by thisUpdate (indexes into QELX509KeptKey::crls).
    std::multimap<std::int64_t, std::size_t> members;
    const QELX509CRLFacts *first = nullptr; // its issuer and scope
    // Those that decided when the marks were last set.
    std::vector<std::size_t> deciding;
};

// A key's CRLs: each once, in the order met (a CRL that went stays, dead).
struct QELX509KeptKey {
    std::vector<QELX509KeptCRL> crls;
    std::unordered_map<const QELKeyObject *, std::size_t> at;
    std::vector<QELX509KeptGroup> groups;
    // Groups by a hash of scope and issuer.
    std::unordered_multimap<std::uint64_t, std::size_t> byScope;
    // CRLs whose signature no check of this database has judged yet.
    std::unordered_set<std::size_t> unjudged;
};

// What the checks derive from the tree and keep (see above).
struct QELX509Kept {
    // Made from the tree; and the marks set from it (a database only read
    // beside another is kept without setting its own marks).
    bool built = false;
    bool marksSet = false;
    // The certificates' indexes below are made (they may be, alone).
    bool certsIndexed = false;
    // The database's certificates (live X.509 signatures) by the key of
    // their serial number and of their subject's and issuer's names.
    std::unordered_multimap<std::uint64_t, QELKeyObject *> certsBySerial;
    std::unordered_multimap<std::uint64_t, QELKeyObject *> certsBySubject;
    std::unordered_multimap<std::uint64_t, QELKeyObject *> certsByIssuer;
    // ... and by the key that signed them when they were indexed; and which
    // are indexed.
    std::unordered_multimap<const QELKeyObject *, QELKeyObject *> certsBySigner;
    std::unordered_set<const QELKeyObject *> certsIndexedSet;
    // The same certificates by subject name in the order they were indexed:
    // the keys of a name that came since a point are those of the tail.
    std::unordered_map<std::uint64_t, std::vector<QELKeyObject *>> certsBySubjectInOrder;
    // How far along its issuer name's certificates above a certificate (its
    // octets, while they stay) was tried with every key they bring, none of
    // which verified it, and whether one of those keys refused it (the
    // others could not check it at all): a key that comes later is tried
    // alone, not with those again. Made again with the indexes.
    struct TriedUpTo {
        const std::uint8_t *der = nullptr;
        std::size_t upTo = 0;
        bool refused = false;
    };
    std::unordered_map<const QELKeyObject *, TriedUpTo> triedUpTo;
    // Each key's CRLs, and the groups a change touched since the marks
    // were last set ((key, group) pairs); those whose marks are set again
    // whole (a certificate joined that their CRLs may list, or whose key
    // may now speak for them).
    std::unordered_map<const QELKeyObject *, QELX509KeptKey> keys;
    // The keys above by their public numbers' digest: one key pair held
    // as two keys signs one series of CRLs.
    std::map<std::array<std::uint8_t, 20>, std::vector<const QELKeyObject *>> crlKeysByNumbers;
    std::vector<std::pair<const QELKeyObject *, std::size_t>> touched;
    std::vector<std::pair<const QELKeyObject *, std::size_t>> refresh;
    // The key each CRL is kept under where that is not the key it is held
    // under: a key of its issuer's name that signed it, where the key it is
    // held under did not (a key block may carry a CA's CRL under another
    // key of the CA).
    std::unordered_map<const QELKeyObject *, QELKeyObject *> crlKeys;
    // CRLs a keeper that writes nothing placed (or took from the key
    // recorded as their signer): the next check of the database's own
    // writes what they read (qelKeyCRLSignerInternal.h).
    std::vector<QELKeyObject *> placedUnwritten;
    // CRLs the key they are held under refused and no key of their
    // issuer's name signed yet, by the key of that name: a certificate of
    // the name that joins may bring their key.
    std::unordered_multimap<std::uint64_t, QELKeyObject *> unplaced;
    // The groups of each CRL issuer's name (by its key), whatever key they
    // are kept under: one that holds no certificate of the name any more
    // may still speak for the name's certificates through the other keys
    // of its key pair.
    std::unordered_multimap<std::uint64_t, std::pair<const QELKeyObject *, std::size_t>> groupsByIssuer;
    // The groups of indirect CRLs, which may mark any key's certificates.
    std::vector<std::pair<const QELKeyObject *, std::size_t>> indirect;
    // How many deciding CRLs of this database mark each certificate.
    std::unordered_map<const QELKeyObject *, std::uint32_t> counts;
    // Certificates taken in since the marks were last set: each one's mark
    // is set from its count at the next check of this database's own (a
    // copy carries the mark the database it came from set, whose CRLs this
    // one may not hold).
    std::vector<QELKeyObject *> joined;
    // The keys those certificates joined, and those whose CRLs' states a
    // reading of the tree found no longer fit their certificates: what a
    // check found of the CRLs held under them may no longer fit the key
    // identifiers their certificates carry (judged again by the next check
    // of the database's own).
    std::unordered_set<const QELKeyObject *> certsChanged;
    // The keys under each certificate's issuer name whose key verifies it
    // (a CA's changeover leaves two keys of one name), and the self-signed
    // keys each key's certificates lead up to.
    std::unordered_map<const QELKeyObject *, std::vector<QELKeyObject *>> issuers;
    std::unordered_map<const QELKeyObject *, std::vector<const QELKeyObject *>> roots;
    // Whether a key verifies a certificate, as a check found it without
    // writing it into the certificate's state; the same of a CRL and a key
    // of its issuer's name other than the one it is held under.
    std::map<std::pair<const QELKeyObject *, const QELKeyObject *>, bool> certVerdicts;
    std::map<std::pair<const QELKeyObject *, const QELKeyObject *>, bool> crlVerdicts;
    // What a check beside this database (which writes nothing into it)
    // found of the signatures of its CRLs that no check of its own judged.
    std::unordered_map<const QELKeyObject *, bool> crlVerdictsBeside;
    // The CRLs held here by a key of their octets.
    std::unordered_multimap<std::uint64_t, QELKeyObject *> crlsByOctets;
    // Marks a CRL of another database set (0x80), by the keys of the
    // octets of the CRLs that set them: lifted once this database holds
    // every one of them, and its own CRLs decide.
    std::unordered_map<const QELKeyObject *, std::vector<std::uint64_t>> elsewhere;
    // Marks a check beside another database lifted (its newer CRL replaced
    // the one of this database that set them): this database's own next
    // check sets them again.
    std::unordered_set<const QELKeyObject *> liftedBeside;
    // Certificates a check beside another database judged with keys only
    // that database holds (valid by one, or refused by those alone): the
    // next check judges them again, with the keys it is given then (what
    // this database alone holds can neither vouch for them nor refuse
    // them).
    std::unordered_set<const QELKeyObject *> judgedBeside;
    // CRLs held here that a check beside another database found valid for
    // a key only that database holds (recorded as qelCRLBesideMark, not as
    // that key, which may be gone), or not valid for the key they are held
    // under that verified them (qelCRLRefusedBesideMark): the next check,
    // of its own or beside any database, reads them again as the key they
    // are held under found them, and a ring is written with that.
    std::unordered_set<const QELKeyObject *> crlsFoundBeside;
    // Of those found valid for a key only that database holds, the public
    // numbers' digest of that key: one key pair verifies a CRL alike
    // whatever creation time a key of it was made at, so the CRL counts
    // for every key of those numbers held here (qelKeyObjCRLsValidFor),
    // as in one database of both, for as long as the mark stands. Numbers,
    // not a key: the key there may be gone before this database is asked.
    std::unordered_map<const QELKeyObject *, std::array<std::uint8_t, 20>> crlPairsFoundBeside;
    // The subject names of certificates that joined (or came back) within
    // a step under way: a key of the name may verify what was found not
    // valid under it, which the step judges before it ends
    // (qelKeyDBTakeJudgeAgain). Kept whatever else the tree tells.
    std::unordered_set<std::uint64_t> judgeAgainNames;
};

class QELX509Facts {
public:
    // owner: the database whose objects it reads, or null for facts that
    // live only as long as one check (objects of a database mirrored from
    // the service, whose packets are fetched and may go between checks).
    explicit QELX509Facts(QELKeyDB *owner) : owner_(owner) {}

    // A CRL's facts; null when it cannot be read. Only running out of
    // memory sets *status (and fails the check). Where the CRL must be
    // read, whether it marks the certificates in ask (this database's) is
    // learnt in the same read.
    const QELX509CRLFacts *crl(QELKeyObject *crl, QELStatus &status, std::span<const QELX509Cert *const> ask = {});
    // The certificate a signature carries; null when it has none that can
    // be read.
    const QELX509Cert *cert(QELKeyObject *sig, QELStatus &status);
    // Which of the certificates the CRL marks, as the toolkit's
    // crlListsCertificates says: only those whose serial number it lists
    // are asked, each once for the life of both where both are this
    // database's. Only running out of memory fails.
    QELStatus marks(QELKeyObject *crl, const QELX509CRLFacts &facts, std::span<const QELX509Cert *const> certs,
                    std::uint8_t *outListed);

    QELX509Kept &kept() { return kept_; }
    QELKeyDB *owner() const { return owner_; }
    // How many times the kept facts were made again from nothing.
    std::uint64_t madeAgain() const { return madeAgain_; }

    // The CRLs held under one key whose valid state stands for another
    // (QELCRLInfo::signer), by that key: entries are added as signers are
    // recorded and read as they are now (a CRL's signer may have changed
    // since). Not made again with the kept facts; made whole at its first
    // use, and again after a step taken back put signers back.
    std::unordered_multimap<const QELKeyObject *, QELKeyObject *> crlsBySigner;
    bool crlsBySignerMade = false;

    // The CRLs by the public numbers of the keys they may be valid for:
    // each under the numbers of the key it is held under and, once one is
    // recorded, of its signer (or of the key beside a check that found it
    // valid: QELX509Kept::crlPairsFoundBeside). One key pair signs alike
    // whatever creation time a key of it was made at, so a CRL valid for
    // one key of a pair is found from every other (qelKeyObjCRLsValidFor)
    // in a lookup, not a walk of the pair's keys. Entries are read as the
    // CRLs are now and never taken out; made whole at its first use, a CRL
    // that joins after waits in crlsByPairJoined until the next use (past
    // kMostNoted of them, the map is made again).
    struct NumbersHash {
        std::size_t operator()(const std::array<std::uint8_t, 20> &d) const;
    };
    std::unordered_multimap<std::array<std::uint8_t, 20>, QELKeyObject *, NumbersHash> crlsByPair;
    std::vector<QELKeyObject *> crlsByPairJoined;
    bool crlsByPairMade = false;

    // The tree changed (called by the tree code, under the lock): a CRL
    // joined or left; a certificate joined; certificates or keys went or
    // came back; anything else.
    void noteCRL(QELKeyObject *crl);
    void noteCertificate(QELKeyObject *sig);
    void noteCertificates();
    void noteAll();
    // The CRLs and certificates noted since the last call.
    std::vector<QELKeyObject *> takeNotedCRLs();
    std::vector<QELKeyObject *> takeNotedCertificates();

private:
    // What was read of an object, kept while its packet is the one read:
    // the X.509 object within (null when there is none) and whether it
    // could be read.
    struct Kept {
        const std::uint8_t *packet = nullptr;
        std::size_t packetLength = 0;
        const std::uint8_t *der = nullptr;
        std::size_t length = 0;
        bool readable = false;
    };
    struct CRLEntry : Kept {
        QELX509CRLFacts facts;
        // Signature object -> whether the CRL marks its certificate (and
        // the certificate's octets then).
        std::unordered_map<const QELKeyObject *, std::pair<const std::uint8_t *, bool>> asked;
    };
    struct CertEntry : Kept {
        QELX509Cert cert;
    };
    CRLEntry *crlEntry(QELKeyObject *crl, QELStatus &status, std::span<const QELX509Cert *const> ask = {});

    QELKeyDB *owner_;
    std::unordered_map<const QELKeyObject *, CRLEntry> crls_;
    std::unordered_map<const QELKeyObject *, CertEntry> certs_;
    QELX509Kept kept_;
    std::vector<QELKeyObject *> notedCRLs_;
    std::vector<QELKeyObject *> notedCertificates_;
    bool notedOverflow_ = false;
    std::uint64_t madeAgain_ = 0;
};

// The lock of every database's facts (the key verdicts' lock), held across
// a fork. Whoever reads or changes facts holds it.
QELRecursiveLock &qelX509FactsLock();
// The database's kept facts, made at the first use (std::bad_alloc when
// memory runs out); the caller holds the lock.
QELX509Facts &qelX509FactsOf(QELKeyDB *db);
// Its objects go (the database closes, or hands its nodes to another).
void qelX509FactsForget(QELKeyDB *db);
// The tree code's notes (each takes the lock; nothing when the database
// keeps no facts): a CRL object joined the tree, left it or came back;
// certificates (or keys, user IDs) did; the tree changed in a way not told.
void qelX509FactsNoteCRL(QELKeyDB *db, QELKeyObject *crl);
void qelX509FactsNoteCertificates(QELKeyDB *db);
void qelX509FactsNoteAll(QELKeyDB *db);
