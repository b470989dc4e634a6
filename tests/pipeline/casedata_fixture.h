// The data of a set of cases under tests/pipeline/data (key rings and
// messages a script made with gpg, and gpg's answers on them), the joining
// of their byte strings into the input of a step, and the roads a step
// takes into a held database.
#ifndef QEL_TEST_CASEDATA_FIXTURE_H
#define QEL_TEST_CASEDATA_FIXTURE_H

#include "roads_fixture.h"

#include "qelTestArmor.h"

#include <string>
#include <vector>

namespace roadstest {

// The files of one set, by name: `fixture("a.held")` reads one of them,
// `fixture.dir()` names the directory (with its closing slash).
struct CaseData {
    const char *set;

    std::string dir() const { return std::string(QEL_SOURCE_DIR) + "/tests/pipeline/data/" + set + "/"; }
    Bytes operator()(const std::string &name) const { return keystest::readFile(dir() + name); }
};

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes armored(const char *kind, const Bytes &data)
{
    const std::string text = qeltest::armorBlock(kind, data);
    return Bytes(text.begin(), text.end());
}

// The roads a step takes into a held database: the step's bytes opened as
// a database of their own and added, imported with the held database as
// the target and then added, or the key step of a decode run with it
// (binary or armored).
enum class Step { AddKeySet, ImportThenAdd, Decode, DecodeArmored };
inline const char *const kStepNames[] = {"added", "imported then added", "decoded", "decoded as armor"};

// The step's bytes taken into the database by the road; the warnings an
// import or a decode run gave.
inline std::vector<QELStatus> takeStep(QELContext *ctx, QELKeyDB *db, Step road, const Bytes &bytes)
{
    Verdict run;
    switch (road) {
    case Step::AddKeySet: {
        QELKeyDB *brought = nullptr;
        EXPECT_EQ(qelKeyDBOpenFromBuffer(ctx, bytes.data(), bytes.size(), &brought), 0);
        if (brought != nullptr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(brought), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(brought), 0);
        }
        break;
    }
    case Step::ImportThenAdd: {
        QELKeyDB *imported = nullptr;
        EXPECT_EQ(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, bytes.data(), bytes.size()),
                                qelOptionTargetKeyDB(ctx, db), qelOptionEventHandler(ctx, onEvent, &run),
                                qelOptionLastOption(ctx)),
                  0);
        if (imported != nullptr) {
            EXPECT_EQ(qelKeyDBAddKeySet(qelKeyDBGetRootSet(imported), db, nullptr), 0);
            EXPECT_EQ(qelKeyDBRelease(imported), 0);
        }
        break;
    }
    case Step::Decode:
    case Step::DecodeArmored: {
        const Bytes input = road == Step::Decode ? bytes : armored("PUBLIC KEY BLOCK", bytes);
        EXPECT_EQ(qelDecode(ctx, qelOptionInputBuffer(ctx, input.data(), input.size()), qelOptionKeyDB(ctx, db),
                            qelOptionEventHandler(ctx, onEvent, &run), qelOptionDiscardOutput(ctx, 1),
                            qelOptionLastOption(ctx)),
                  0);
        break;
    }
    }
    return run.warnings;
}

} // namespace roadstest

#endif
