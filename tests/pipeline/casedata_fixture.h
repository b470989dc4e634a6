// The data of a set of cases under tests/pipeline/data (key rings and
// messages a script made with gpg, and gpg's answers on them), and the
// joining of their byte strings into the input of a step.
#ifndef QEL_TEST_CASEDATA_FIXTURE_H
#define QEL_TEST_CASEDATA_FIXTURE_H

#include "roads_fixture.h"

#include <string>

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

} // namespace roadstest

#endif
