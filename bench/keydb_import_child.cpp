// The programs behind keydb_bench's import figures.
//
//   keydb_import_child import RING COUNT
//     imports the ring through the public entry point and nothing else, so
//     that its figures hold no benchmark harness; exits 0 when COUNT keys
//     arrived.
//   keydb_import_child job RING NEWRING COUNT
//   keydb_import_child job-copy RING NEWRING COUNT
//     the whole job of gpg --import into a new ring file (below); exits 0
//     when the committed ring holds COUNT keys.
//   keydb_import_child measure PROGRAM ARGS...
//     runs the program as a child of this small process and prints "exit
//     status, processor seconds, peak resident KB" as wait4 gives them. A
//     child's peak counts what it held before its exec, a copy of its
//     parent: started from the benchmark, which has opened large rings by
//     then, both sides would be measured at the benchmark's size.
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelDecode.h"
#include "qelFileSpecInternal.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyDBInternal.h"
#include "qelKeyObj.h"
#include "qelKeyObjInternal.h"
#include "qelKeySig.h"
#include "qelSDK.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int import(const char *path, long expected)
{
    QELContext *context = nullptr;
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &context) != 0)
        return 2;
    QELFileSpec *spec = nullptr;
    if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), path, &spec) != 0)
        return 3;
    QELKeyDB *db = nullptr;
    const QELStatus s = qelImportKeys(context, &db, qelOptionInputFile(context, spec), qelOptionLastOption(context));
    long keys = 0;
    for (QELKeyObject *k = db != nullptr ? db->firstKey : nullptr; k != nullptr; k = k->next)
        keys += qelKeyObjIsLive(k) && qelKeyObjType(k) == QELObjectType_Key;
    if (db != nullptr)
        static_cast<void>(qelKeyDBRelease(db));
    static_cast<void>(qelFileSpecFree(spec));
    static_cast<void>(qelContextFree(context));
    static_cast<void>(qelSDKCleanup());
    return s == 0 && keys == expected ? 0 : 4;
}

// The whole job gpg --import does, into a new ring file: the import (the
// decode job gathers the keys and hands them to the ring's database, which
// holds none yet, whole), the signature check, the commit. With `copy` the
// caller imports into a database of its own (qelImportKeys), checks it,
// adds it to the ring (qelKeyDBAddKeySet) and releases it only then: the
// imported keys stay the caller's meanwhile, so the ring takes a copy.
int job(const char *path, const char *ringPath, long expected, bool copy)
{
    QELContext *context = nullptr;
    if (qelSDKInit(6) != 0 || qelContextNew(QELSDKVersion, &context) != 0)
        return 2;
    QELFileSpec *spec = nullptr, *ringSpec = nullptr;
    if (qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), path, &spec) != 0 ||
        qelFileSpecNewFromPath(qelContextGetMemoryMgr(context), ringPath, &ringSpec) != 0)
        return 3;
    QELKeyDB *ring = nullptr;
    QELStatus s = qelKeyDBOpenFiles(context, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, ringSpec, nullptr, &ring);
    if (s == 0 && copy) {
        QELKeyDB *db = nullptr;
        s = qelImportKeys(context, &db, qelOptionInputFile(context, spec), qelOptionLastOption(context));
        if (s == 0)
            s = qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 0, nullptr, nullptr);
        if (s == 0)
            s = qelKeyDBAddKeySet(qelKeyDBGetRootSet(db), ring, nullptr);
        if (db != nullptr)
            static_cast<void>(qelKeyDBRelease(db));
    } else if (s == 0) {
        s = qelDecode(context, qelOptionInputFile(context, spec), qelOptionKeyDB(context, ring),
                      qelOptionDiscardOutput(context, 1), qelOptionLastOption(context));
        if (s == 0)
            s = qelKeySigCheckKeySet(qelKeyDBGetRootSet(ring), nullptr, 0, nullptr, nullptr);
    }
    if (s == 0)
        s = qelKeyDBCommit(ring);
    std::uint32_t keys = 0;
    if (s == 0)
        s = qelKeyDBCountKeys(ring, &keys);
    if (ring != nullptr)
        static_cast<void>(qelKeyDBRelease(ring));
    static_cast<void>(qelFileSpecFree(spec));
    static_cast<void>(qelFileSpecFree(ringSpec));
    static_cast<void>(qelContextFree(context));
    static_cast<void>(qelSDKCleanup());
    return s == 0 && keys == expected ? 0 : 4;
}

int measure(char **argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 1;
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%d %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128, cpu, usage.ru_maxrss);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "import") == 0)
        return import(argv[2], std::atol(argv[3]));
    if (argc == 5 && (std::strcmp(argv[1], "job") == 0 || std::strcmp(argv[1], "job-copy") == 0))
        return job(argv[2], argv[3], std::atol(argv[4]), argv[1][3] == '-');
    if (argc >= 3 && std::strcmp(argv[1], "measure") == 0)
        return measure(argv + 2);
    std::fprintf(stderr, "usage: %s import RING COUNT | measure PROGRAM ARGS...\n", argv[0]);
    return 1;
}
