// The roads a step of the differential test of roads takes
// (roadsdiff_fixture.h runs them), their names and how often each is taken.
#ifndef QEL_TEST_ROADSDIFF_STEPS_H
#define QEL_TEST_ROADSDIFF_STEPS_H

#include <cstddef>
#include <iterator>

namespace roadsdiff {

// The roads a step takes.
enum class Step {
    FilesWithTrust,    // what is held and the pieces, committed to new rings and opened
    FilesWithout,      // the same bytes as one ring file without trust packets
    Buffer,            // ... from a buffer
    Import,            // ... through qelImportKeys
    DecodeFresh,       // ... the key step of a decode run into a new database
    AddKeySet,         // the pieces' database added to the one held
    ImportWithTarget,  // qelImportKeys with the database held as target, then added
    ImportWithout,     // qelImportKeys alone, then added
    Merge,             // a database holding what is held and the pieces, added
    Decode,            // a decode run with QELOption_KeyDB: one input
    DecodeArmored,     // ... armor blocks one after another
    DecodeWithMessages,// ... the pieces, then messages, in one input
    CommitReopen,      // what is held committed to rings and opened again
    FailingRun,        // a decode run bringing the pieces that fails at its file step
    Remove,            // a key, signature, user ID or subkey taken out (qelKeyObjRemove)
    OwnerTrust,        // the owner trust of a key changed (qelKeySetOwnerTrust)
    Edit,              // an edit signing with the user's own key (certify, revoke, user IDs, preferences)
    Count
};
inline const char *const kStepNames[] = {
    "files with trust packets", "files without", "buffer", "import", "decoded into a new database", "added",
    "imported with the target, then added", "imported alone, then added", "merged", "decoded", "decoded as armor",
    "decoded with messages behind", "committed and opened again", "a run failing at its file step",
    "taken out", "owner trust changed", "edited"};
static_assert(std::size(kStepNames) == std::size_t(Step::Count));
// How often each is taken: the roads that replace the database with a fresh
// open rarely, so that most steps grow it and its trust is brought up to
// date from the keys they named.
inline const int kStepWeights[] = {1, 1, 1, 1, 1, 4, 4, 2, 2, 4, 4, 3, 2, 2, 3, 3, 4};
static_assert(std::size(kStepWeights) == std::size_t(Step::Count));

inline bool replaces(Step s) { return s <= Step::DecodeFresh || s == Step::CommitReopen; }

} // namespace roadsdiff

#endif
