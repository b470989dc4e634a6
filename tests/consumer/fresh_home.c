/* A first run in a fresh account, through the installed package alone: no
 * ~/.qel, no seed file, and the program never feeds the random pool. It
 * starts the SDK, generates a key into a new key ring with the default
 * entropy check, commits the ring, encrypts and signs a message to that
 * key, decodes it with the passphrase (the signature checked good), reopens
 * the committed ring, and cleans up; every status must be 0, and the seed
 * file must then exist in its private folder. Run with HOME pointing at an
 * empty directory and QELPATH unset. Exit status 0 when every check
 * passes. */
#define _POSIX_C_SOURCE 200809L

#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelDecode.h"
#include "qelEncode.h"
#include "qelEvent.h"
#include "qelFIPS.h"
#include "qelKeyDB.h"
#include "qelMemory.h"
#include "qelSDK.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "../c/test_check.h"

struct Signatures {
    int seen;
    int good;
};

static int32_t onEvent(QELContext *context, QELEvent *event, void *userValue)
{
    struct Signatures *sigs = (struct Signatures *)userValue;
    (void)context;
    if (event->kind == QELEvent_Signature) {
        ++sigs->seen;
        if (event->data.signature.checked && event->data.signature.verified)
            ++sigs->good;
    }
    return 0;
}

static char *pathIn(const char *dir, const char *name)
{
    size_t n = strlen(dir) + strlen(name) + 2;
    char *path = malloc(n);
    if (path != NULL)
        snprintf(path, n, "%s/%s", dir, name);
    return path;
}

static QELStatus openRings(QELContext *ctx, const char *home, uint32_t flags, QELKeyDB **outDB)
{
    char *pub = pathIn(home, "pubring.pkr");
    char *sec = pathIn(home, "secring.skr");
    QELFileSpec *pubSpec = NULL, *secSpec = NULL;
    QELStatus status = pub != NULL && sec != NULL ? QELError_NoErr : QELError_OutOfMemory;
    if (status == QELError_NoErr)
        status = qelNewFileSpecFromFullPath(ctx, pub, &pubSpec);
    if (status == QELError_NoErr)
        status = qelNewFileSpecFromFullPath(ctx, sec, &secSpec);
    if (status == QELError_NoErr)
        status = qelKeyDBOpenFiles(ctx, flags, pubSpec, secSpec, outDB);
    if (pubSpec != NULL)
        qelFreeFileSpec(pubSpec);
    if (secSpec != NULL)
        qelFreeFileSpec(secSpec);
    free(pub);
    free(sec);
    return status;
}

static void run(QELContext *ctx, const char *home)
{
    static const char message[] = "A first message from a fresh account.";
    QELKeyDB *db = NULL;
    QELKeyObject *key = NULL;
    void *sealed = NULL, *opened = NULL;
    uint64_t sealedSize = 0, openedSize = 0;
    uint32_t count = 0;
    struct Signatures sigs = {0, 0};

    checkStatus(openRings(ctx, home, QELKeyDBOpen_Writable | QELKeyDBOpen_Create, &db), "the new rings");
    if (db == NULL)
        return;
    checkStatus(qelKeyGenerate(ctx, &key, qelOptionTargetKeyDB(ctx, db), qelOptionKeyGenParams(ctx, 1, 2048, 0),
                               qelOptionUserID(ctx, "Fresh <fresh@example.org>", 25),
                               qelOptionPassphrase(ctx, "first run"), qelOptionLastOption(ctx)),
                "qelKeyGenerate (RSA-2048, entropy checked)");
    checkStatus(qelKeyDBCommit(db), "qelKeyDBCommit");
    if (key != NULL) {
        checkStatus(qelEncode(ctx, qelOptionInputBuffer(ctx, message, sizeof message - 1),
                              qelOptionEncryptToKey(ctx, key),
                              qelOptionSignWithKey(ctx, key, qelOptionPassphrase(ctx, "first run"),
                                                   qelOptionLastOption(ctx)),
                              qelOptionOutputAllocatedBuffer(ctx, &sealed, 1u << 20, &sealedSize),
                              qelOptionLastOption(ctx)),
                    "qelEncode (encrypted and signed)");
    }
    if (sealed != NULL) {
        checkStatus(qelDecode(ctx, qelOptionInputBuffer(ctx, sealed, sealedSize), qelOptionTargetKeyDB(ctx, db),
                              qelOptionPassphrase(ctx, "first run"),
                              qelOptionEventHandler(ctx, onEvent, &sigs),
                              qelOptionOutputAllocatedBuffer(ctx, &opened, 1u << 20, &openedSize),
                              qelOptionLastOption(ctx)),
                    "qelDecode");
        check(opened != NULL && openedSize == sizeof message - 1 && memcmp(opened, message, openedSize) == 0,
              "the message comes back");
        check(sigs.seen == 1 && sigs.good == 1, "one good signature");
        qelMemFree(sealed);
    }
    if (opened != NULL)
        qelMemFree(opened);
    checkStatus(qelKeyDBRelease(db), "qelKeyDBRelease");

    /* What the commit wrote is there for the next run. */
    db = NULL;
    checkStatus(openRings(ctx, home, QELKeyDBOpen_ReadOnly, &db), "the committed rings");
    if (db != NULL) {
        checkStatus(qelKeyDBCountKeys(db, &count), "qelKeyDBCountKeys");
        check(count == 1, "the generated key was committed");
        qelKeyDBRelease(db);
    }
}

int main(void)
{
    const char *home = getenv("HOME");
    QELContext *ctx = NULL;
    struct stat folder;
    char *seedDir;
    if (home == NULL || getenv("QELPATH") != NULL) {
        fprintf(stderr, "run with HOME set and QELPATH unset\n");
        return 2;
    }
    checkStatus(qelSDKInit(QELSDKInit_NoService), "qelSDKInit");
    checkStatus(qelContextNew(QELSDKVersion, &ctx), "qelContextNew");
    if (ctx != NULL) {
        run(ctx, home);
        checkStatus(qelContextFree(ctx), "qelContextFree (the seed file's save)");
    }
    checkStatus(qelSDKCleanup(), "qelSDKCleanup");

    seedDir = pathIn(home, ".qel");
    check(seedDir != NULL && stat(seedDir, &folder) == 0 && S_ISDIR(folder.st_mode) &&
              (folder.st_mode & 0777) == 0700,
          "~/.qel was made private");
    free(seedDir);
    seedDir = pathIn(home, ".qel/randseed.rnd");
    check(seedDir != NULL && stat(seedDir, &folder) == 0 && folder.st_size == 512, "the seed file was saved");
    free(seedDir);
    printf("%s\n", g_failed == 0 ? "fresh account: all passed" : "fresh account: FAILED");
    return g_failed == 0 ? 0 : 1;
}
