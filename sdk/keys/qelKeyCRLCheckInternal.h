// CRL checks on keys: the CRLs a key database holds under their issuers'
// keys, verified and applied to the certificates (X.509 signatures) they
// list.
#pragma once

#include "qelErrors.h"

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

struct QELKeyDB;
struct QELKeyObject;
struct QELKeySet;

// Verifies the CRLs of the set's keys (all of them with recheck) and marks
// the certificates those that decide list; with match, the certificates of
// that database, which this one's CRLs only add marks to. The keys whose
// marks moved join `changed` (when given) after the check has let the
// X.509 facts go.
[[nodiscard]] QELStatus qelKeySigCheckCRLs(QELKeySet *set, bool recheck, QELKeyDB *match, QELKeySet *changed);
// The same without match, adding to standing each key whose certificates'
// marks changed (whose validity follows them).
[[nodiscard]] QELStatus qelKeySigCheckCRLsOf(QELKeySet *set, bool recheck, std::vector<QELKeyObject *> &standing);
// A step added CRLs to the set's keys: their CRLs are checked as
// qelKeySigCheckCRLs checks them (those not yet judged), and the keys whose
// certificates' marks changed, whose standing follows them, are named for
// the next propagation (qelKeyDBMarkTrustStale), which starts from them. A
// step that changes no mark leaves the trust as it is; none costs anything
// per other key of the database.
[[nodiscard]] QELStatus qelKeySigSettleCRLs(QELKeySet *set);
// Whether any key of the database carries a live CRL.
bool qelKeyDBHoldsCRLs(QELKeyDB *db);
[[nodiscard]] QELStatus qelKeySigCountAndCheckCRLs(QELKeySet *set, QELKeyDB *extra, bool recheck,
                                                   std::uint32_t *outCount, QELKeySet *changed);
// The live certificates (X.509 signatures under live user IDs of live
// keys) of a database whose subject name has the given key (the key the
// X.509 services give a certificate's names), appended to out from the
// index the CRL checks keep: a lookup, not a walk of the database. Names
// with one key need not match.
[[nodiscard]] QELStatus qelKeyDBCertsBySubjectKey(QELKeyDB *db, std::uint64_t nameKey,
                                                  std::vector<QELKeyObject *> &out);
// The keys that may have issued the certificate a signature carries, in
// the order to try them: the keys of every live certificate of its
// issuer's name that its database holds (and, after them, `extra`, when
// given), those its authorityKeyIdentifier names first, then those whose
// certificates carry no identifier, never one it names as another key.
// Whichever came first, every key of a CA that changed its key is tried.
// A lookup in the indexes the CRL checks keep, not a walk.
[[nodiscard]] QELStatus qelKeyDBCertificateIssuers(QELKeyObject *sig, QELKeyDB *extra,
                                                   std::vector<QELKeyObject *> &out);
// The keys a check of the certificate a signature carries is to try, as
// qelKeyDBCertificateIssuers gives them, and what the keys of its own
// database tried before found of it: where every key of its issuer's name
// that the certificates indexed before some point bring was tried and none
// verified it (qelKeyDBNoteTriedAll), only the keys the name's later
// certificates bring are given (a key one step brings is tried alone, not
// with every key held before it). Ranked among themselves as among all the
// name's keys; the earlier keys verify nothing of it, so the first of these
// that does is the one a check with all of them finds.
struct QELX509IssuersToTry {
    std::vector<QELKeyObject *> keys;
    // The earlier keys were left out; one of them refused the certificate
    // (the rest could not check it).
    bool sinceTried = false;
    bool refusedBefore = false;
    // Where the name's certificates indexed ended, and whether the keys are
    // this database's alone (what is tried can then be noted).
    std::size_t upTo = 0;
    std::uint64_t made = 0;
    bool ownOnly = false;
};
[[nodiscard]] QELStatus qelKeyDBCertificateIssuersToTry(QELKeyObject *sig, QELKeyDB *extra,
                                                        QELX509IssuersToTry &out);
// Every key given (ownOnly) was tried on the certificate and none verified
// it; refused: one of them, or of the earlier ones, refused it. False: memory
// ran out (nothing is noted, and the next check tries every key again).
[[nodiscard]] bool qelKeyDBNoteTriedAll(QELKeyObject *sig, const QELX509IssuersToTry &tried, bool refused);
// The certificates of `second` that the CRLs of both databases, with the
// certificates of both, revoke (as one database of both marks them),
// added to out. Both are only read.
[[nodiscard]] QELStatus qelKeyDBCertificatesRevokedBeside(QELKeyDB *second, QELKeyDB *home,
                                                          std::unordered_set<const QELKeyObject *> &out);
// Whether a certificate's revoked mark rests on CRLs only another database
// held, found by a check beside it (it stays until this database holds
// them, whatever the check or propagation beside).
bool qelSigIsRevokedElsewhere(QELKeyObject *sig);
// Whether a check judged a certificate with keys only another database
// beside it holds (found valid by such a key, or refused by such keys
// alone, no key of its own database judging it), or with a key of its own
// database (false: memory ran out). The next check takes those judged
// beside (qelKeyDBTakeJudgedBeside) and judges them again.
[[nodiscard]] bool qelKeyDBNoteJudgedBeside(QELKeyObject *sig, bool beside);
[[nodiscard]] QELStatus qelKeyDBTakeJudgedBeside(QELKeyDB *db, std::vector<QELKeyObject *> &out);
// A signature's state as what its own database holds accounts for it: what
// a check beside a second database alone found (a certificate judged with
// keys only that database holds, a revoked mark only its CRLs set) left
// out, and a revoked mark of its own CRLs that such a check lifted put
// back. Written to rings and carried into another database in its place:
// those answer as a fresh open of the objects they hold.
std::uint8_t qelSigHeldState(QELKeyObject *sig);
// Whether a check beside a second database left findings of that database
// in this one's signatures (qelSigHeldState then differs for some).
bool qelKeyDBHoldsBesideFindings(QELKeyDB *db);
// Those signatures (each of them, perhaps with others whose held state is
// their state), into `out`. May throw std::bad_alloc.
void qelKeyDBBesideFindingSigs(QELKeyDB *db, std::vector<QELKeyObject *> &out);
// The tree code's note that a certificate (a live X.509 signature) joined
// or came back: where the database keeps its certificates indexed, it is
// taken in at the next check, and the certificates issued under its
// subject's name that a check found not valid (a key that may have signed
// them has come) are judged again: within a step under way, by that step
// before it ends (qelKeyDBTakeJudgeAgain, which indexes the certificates
// once where nothing did yet, after a ring was read); else they are
// appended to recheck, to be checked at the next check. False: memory ran
// out, and the kept facts are made again at the next check.
[[nodiscard]] bool qelKeyDBNoteCertificate(QELKeyDB *db, QELKeyObject *sig, std::vector<QELKeyObject *> &recheck);
// The certificates a step is to judge again before it ends (see above).
[[nodiscard]] QELStatus qelKeyDBTakeJudgeAgain(QELKeyDB *db, std::vector<QELKeyObject *> &out);
// The subject names of certificates (X.509 signatures) of the database, as
// its kept facts key them, appended to names.
[[nodiscard]] QELStatus qelKeyDBCertificateSubjects(QELKeyDB *db, std::span<QELKeyObject *const> sigs,
                                                    std::vector<std::uint64_t> &names);
// The live certificates issued under these names that a check found not
// valid, appended to out (the certificates indexed first where they are
// not: once, not per name).
[[nodiscard]] QELStatus qelKeyDBFoundNotValidUnder(QELKeyDB *db, std::span<const std::uint64_t> names,
                                                   std::vector<QELKeyObject *> &out);
