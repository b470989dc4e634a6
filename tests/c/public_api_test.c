/* A C11 application of the SDK: it includes every public header and runs
 * start-up, a context, a hash, an HMAC, a cipher with its modes, a key ring
 * (opened from its file and from memory, its keys listed and their
 * signatures checked against GnuPG's verdicts), handles used after they
 * went (a status each, none of them read) and clean-up through the
 * public operations alone. The same file is the program of the
 * installed-package test (tests/consumer). QEL_TEST_KEYS_DIR names the
 * directory of the key-ring fixtures. Exit status 0 when every check
 * passes. */
#include "asn1.h"
#include "asn1Enrol.h"
#include "asn1Key.h"
#include "asn1PKCS12.h"
#include "asn1PKCS7.h"
#include "asn1PKCS8.h"
#include "asn1PKIX.h"
#include "qelAlgorithms.h"
#include "qelCBC.h"
#include "qelCFB.h"
#include "qelClientEncode.h"
#include "qelClientKeyDB.h"
#include "qelContext.h"
#include "qelEncode.h"
#include "qelEnumeratedSet.h"
#include "qelErrors.h"
#include "qelEvent.h"
#include "qelFIPS.h"
#include "qelFeatures.h"
#include "qelFileSpec.h"
#include "qelHMAC.h"
#include "qelHash.h"
#include "qelKeyDB.h"
#include "qelKeyDBChange.h"
#include "qelKeyFilter.h"
#include "qelKeyID.h"
#include "qelKeyIter.h"
#include "qelKeyList.h"
#include "qelKeyMan.h"
#include "qelKeyObj.h"
#include "qelKeyProperty.h"
#include "qelKeySet.h"
#include "qelKeySig.h"
#include "qelMemory.h"
#include "qelOptionList.h"
#include "qelPKI.h"
#include "qelPassCach.h"
#include "qelPkAlg.h"
#include "qelPkEncode.h"
#include "qelPublicKey.h"
#include "qelRandomPool.h"
#include "qelRandomSources.h"
#include "qelSDK.h"
#include "qelSymmetricCipher.h"
#include "qelTimeDate.h"
#include "qelTrustProp.h"
#include "qelX509.h"
#include "qelDecode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "test_check.h"

/* SHA-1 of "abc" (FIPS 180-1, appendix A). */
static void hashes(QELContext *context)
{
    static const uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                         0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    QELHashContext *hash = NULL;
    uint64_t size = 0;
    uint8_t digest[20] = {0};
    /* A hash that could not be made was already counted as a failure by checkStatus; the checks
       after it would only dereference nothing. */
    checkStatus(qelHashNew(context, QELHashAlgorithm_SHA1, &hash), "qelHashNew");
    if (hash == NULL)
        return;
    /* SHA-1 reports 20 octets, the size of digest; a larger size would mean qelHashFinal writes
       past it. */
    checkStatus(qelHashGetSize(hash, &size), "qelHashGetSize");
    check(size == sizeof digest, "SHA-1 digest size");
    checkStatus(qelHashUpdate(hash, "abc", 3), "qelHashUpdate");
    checkStatus(qelHashFinal(hash, digest), "qelHashFinal");
    check(memcmp(digest, expected, sizeof digest) == 0, "SHA-1 of \"abc\"");
    checkStatus(qelHashFree(hash), "qelHashFree");
    /* NULL is passed, not the freed handle, so only the status for a null argument is checked
       here. */
    check(qelHashUpdate(NULL, "abc", 3) == QELError_BadParams, "a null hash is refused");
}

/* HMAC-SHA-1, RFC 2202 test case 1. */
static void hmac(QELContext *context)
{
    static const uint8_t expected[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                         0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
    uint8_t key[20];
    uint8_t mac[20] = {0};
    QELHMACContext *h = NULL;
    /* The RFC 2202 case 1 key: twenty octets, each 0x0b. */
    memset(key, 0x0b, sizeof key);
    checkStatus(qelHMACNew(context, QELHashAlgorithm_SHA1, key, sizeof key, &h), "qelHMACNew");
    if (h == NULL)
        return;
    checkStatus(qelHMACUpdate(h, "Hi There", 8), "qelHMACUpdate");
    checkStatus(qelHMACFinal(h, mac), "qelHMACFinal");
    check(memcmp(mac, expected, sizeof mac) == 0, "HMAC-SHA-1 of \"Hi There\"");
    checkStatus(qelHMACFree(h), "qelHMACFree");
}

/* AES-128, FIPS 197 appendix C.1, as a block, in CBC and in CFB. */
static void ciphers(QELContext *context)
{
    static const uint8_t key[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    static const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                         0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    /* With a zero IV, the first CBC block is plain XOR 0, which is plain itself, so the CBC output
       must equal the single-block result above. */
    static const uint8_t zeroIV[16] = {0};
    uint8_t out[16] = {0};
    uint8_t back[16] = {0};
    size_t keySize = 0, blockSize = 0;
    QELSymmetricCipher *cipher = NULL;
    QELCBCContext *cbc = NULL;
    QELCFBContext *cfb = NULL;

    /* The block cipher is checked first on its own, so a CBC or CFB failure below points at the
       mode and not at AES. */
    checkStatus(qelSymmetricCipherNew(context, QELCipherAlgorithm_AES128, &cipher),
                "qelSymmetricCipherNew");
    if (cipher == NULL)
        return;
    checkStatus(qelSymmetricCipherGetSizes(cipher, &keySize, &blockSize),
                "qelSymmetricCipherGetSizes");
    check(keySize == 16 && blockSize == 16, "AES-128 sizes");
    checkStatus(qelSymmetricCipherSetKey(cipher, key), "qelSymmetricCipherSetKey");
    checkStatus(qelSymmetricCipherEncryptBlock(cipher, plain, out), "EncryptBlock");
    check(memcmp(out, expected, sizeof out) == 0, "AES-128 block");
    checkStatus(qelSymmetricCipherDecryptBlock(cipher, out, back), "DecryptBlock");
    check(memcmp(back, plain, sizeof back) == 0, "AES-128 block decrypts");

    /* CBC over one block with a zero IV is the block cipher itself. */
    checkStatus(qelCBCCreate(cipher, &cbc), "qelCBCCreate");
    /* If the mode cannot be made, the cipher is freed here; on the success path only qelCBCFree is
       called. */
    if (cbc == NULL) {
        checkStatus(qelSymmetricCipherFree(cipher), "qelSymmetricCipherFree");
        return;
    }
    checkStatus(qelCBCInit(cbc, key, zeroIV), "qelCBCInit");
    checkStatus(qelCBCEncrypt(cbc, plain, sizeof plain, out), "qelCBCEncrypt");
    check(memcmp(out, expected, sizeof out) == 0, "AES-128 CBC");
    checkStatus(qelCBCFree(cbc), "qelCBCFree");

    /* CFB: the first block of keystream is E(IV); decrypting restores. */
    cipher = NULL;
    /* CFB gets a cipher of its own, made the same way as the first. */
    checkStatus(qelSymmetricCipherNew(context, QELCipherAlgorithm_AES128, &cipher),
                "qelSymmetricCipherNew for CFB");
    if (cipher == NULL)
        return;
    checkStatus(qelCFBCreate(cipher, 1, &cfb), "qelCFBCreate");
    if (cfb == NULL) {
        checkStatus(qelSymmetricCipherFree(cipher), "qelSymmetricCipherFree");
        return;
    }
    /* The FIPS plaintext serves as the IV and zeros are encrypted, so the output is E(plain) XOR
       0, which is the expected block again. */
    checkStatus(qelCFBInit(cfb, key, plain), "qelCFBInit");
    checkStatus(qelCFBEncrypt(cfb, zeroIV, sizeof zeroIV, out), "qelCFBEncrypt");
    check(memcmp(out, expected, sizeof out) == 0, "AES-128 CFB keystream");
    /* Setting the IV again restarts the feedback; without it, decryption would go on from the
       state left after the first block and would not give back zeros. */
    checkStatus(qelCFBInit(cfb, key, plain), "qelCFBInit again");
    checkStatus(qelCFBDecrypt(cfb, out, sizeof out, back), "qelCFBDecrypt");
    check(memcmp(back, zeroIV, sizeof back) == 0, "AES-128 CFB decrypts");
    checkStatus(qelCFBFree(cfb), "qelCFBFree");
}

/* keysig.gpg (tests/keys/data, made by GnuPG): Carol (DSA), Bob (RSA) and
 * Alice (RSA) with 22 signatures (one a user-ID revocation), of which
 * GnuPG's --check-sigs finds 18 good and 2 bad; of the other two one was
 * made by a key the ring lacks and one uses a digest GnuPG does not know. */
#define RING_KEYS 3
/* Of the 22 signatures, 18 good and 2 bad make 20; checkSignatures counts the two unchecked ones
   in sigs only. */
#define RING_SIGS 22
#define RING_GOOD 18
#define RING_BAD 2

/* Expected primary user IDs in database order; listKeys compares them as prefixes, so a longer
   stored name still matches. */
static const char *const ringNames[RING_KEYS] = {"Carol Dsa <carol@example.org>", "Bob Rsa <bob@example.org>",
                                                 "Alice Rsa"};

/* sizeof name counts the terminating NUL, so the second memcpy copies it and the path ends there.
   The caller frees the result; NULL means malloc failed. */
static char *ringPath(void)
{
    static const char name[] = "/keysig.gpg";
    size_t dirLength = strlen(QEL_TEST_KEYS_DIR);
    char *path = malloc(dirLength + sizeof name);
    if (path != NULL) {
        memcpy(path, QEL_TEST_KEYS_DIR, dirLength);
        memcpy(path + dirLength, name, sizeof name);
    }
    return path;
}

/* The file size comes from seeking to the end. An empty or unseekable file, a failed malloc or a
   short read all give NULL with *outLength 0, so a non-NULL result always has at least one octet. */
static uint8_t *readWhole(const char *path, size_t *outLength)
{
    FILE *f = fopen(path, "rb");
    uint8_t *bytes = NULL;
    long size;
    *outLength = 0;
    if (f == NULL)
        return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
        bytes = malloc((size_t)size);
        if (bytes != NULL && fread(bytes, 1, (size_t)size, f) == (size_t)size) {
            *outLength = (size_t)size;
        } else {
            free(bytes);
            bytes = NULL;
        }
    }
    fclose(f);
    return bytes;
}

/* Lists the keys in database order with their primary user IDs. */
static void listKeys(QELKeyDB *db)
{
    /* The index counts every key the iterator yields, so a ring with a fourth key fails the count
       check even though there is no name to compare it with. */
    QELKeyIter *iter = NULL;
    QELKeyObject *key = NULL;
    int index = 0;
    checkStatus(qelKeyIterNewOnDB(db, &iter), "qelKeyIterNewOnDB");
    if (iter == NULL)
        return;
    /* The walk stops at the first status other than NoErr or at a null key, whichever comes first. */
    while (qelKeyIterNext(iter, 1, &key) == QELError_NoErr && key != NULL) {
        char name[256];
        size_t length = 0;
        checkStatus(qelKeyGetPrimaryUserIDName(key, name, sizeof name, &length), "qelKeyGetPrimaryUserIDName");
        /* The bound keeps ringNames from being read past its three entries when the ring holds
           more keys. */
        if (index < RING_KEYS) {
            size_t want = strlen(ringNames[index]);
            check(length >= want && strncmp(name, ringNames[index], want) == 0, "a key's primary user ID");
        }
        /* %.*s with the clamped length prints the name without relying on a NUL terminator, since
           the buffer is filled only up to length. */
        printf("key %d: %.*s\n", index, (int)(length < sizeof name ? length : sizeof name), name);
        ++index;
    }
    check(index == RING_KEYS, "every key is listed");
    checkStatus(qelKeyIterFree(iter), "qelKeyIterFree");
}

/* Checks every signature and compares the verdicts with GnuPG's. */
static void checkSignatures(QELKeyDB *db)
{
    QELKeyIter *iter = NULL;
    QELKeyObject *object = NULL;
    int sigs = 0, good = 0, bad = 0;
    /* The whole root set is checked first, so the SigIsChecked and SigIsValid properties read
       below reflect this check. */
    checkStatus(qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), NULL, 1, NULL, NULL), "qelKeySigCheckKeySet");
    checkStatus(qelKeyIterNewOnDB(db, &iter), "qelKeyIterNewOnDB for signatures");
    if (iter == NULL)
        return;
    /* Objects that are not signatures are skipped at the failed property read just below, so sigs
       counts signatures only. */
    while (qelKeyIterNext(iter, -1, &object) == QELError_NoErr && object != NULL) {
        uint8_t checked = 0, valid = 0;
        /* Only signatures have this property. */
        if (qelKeyObjGetBoolProperty(object, QELProperty_SigIsChecked, &checked) != QELError_NoErr)
            continue;
        ++sigs;
        /* A signature that stays unchecked counts toward sigs but toward neither good nor bad,
           which is where the ring's two odd signatures go. */
        if (!checked)
            continue;
        checkStatus(qelKeyObjGetBoolProperty(object, QELProperty_SigIsValid, &valid), "QELProperty_SigIsValid");
        if (valid)
            ++good;
        else
            ++bad;
    }
    checkStatus(qelKeyIterFree(iter), "qelKeyIterFree");
    printf("%d signatures: %d good, %d bad\n", sigs, good, bad);
    check(sigs == RING_SIGS, "every signature is seen");
    check(good == RING_GOOD, "the good signatures are GnuPG's good ones");
    check(bad == RING_BAD, "the bad signatures are GnuPG's bad ones");
}

/* The option-list entry points called from C: merged lists are freed on
 * every path (the sanitizer build reports any leak). */
/* The ring's keys exported (armored, into a buffer the SDK allocates) and
 * imported again: the same number of keys comes back. */
static void exportAndImport(QELContext *ctx, QELKeyDB *db)
{
    void *armored = NULL;
    uint64_t size = 0;
    QELKeyDB *imported = NULL;
    uint32_t count = 0;
    /* The SDK allocates the output buffer, bounded here at 1u << 20 (1,048,576) octets, and stores
       its length in size. */
    checkStatus(qelExportKeys(ctx, qelOptionExportKeySet(ctx, qelKeyDBGetRootSet(db)),
                              qelOptionOutputAllocatedBuffer(ctx, &armored, 1u << 20, &size), qelOptionLastOption(ctx)),
                "qelExportKeys");
    if (armored == NULL)
        return;
    /* 36 is the length of the armor header line; size > 36 also requires something after it. */
    check(size > 36 && memcmp(armored, "-----BEGIN PGP PUBLIC KEY BLOCK-----", 36) == 0, "an armored key block");
    checkStatus(qelImportKeys(ctx, &imported, qelOptionInputBuffer(ctx, armored, size), qelOptionLastOption(ctx)),
                "qelImportKeys");
    checkStatus(qelMemFree(armored), "qelMemFree of the export");
    if (imported == NULL)
        return;
    checkStatus(qelKeyDBCountKeys(imported, &count), "qelKeyDBCountKeys of the import");
    check(count == RING_KEYS, "the imported keys");
    checkStatus(qelKeyDBRelease(imported), "qelKeyDBRelease of the import");
}

/* The first key of the ring serves every call below; it is still used after the iterator that
   yielded it is freed. */
static void optionEntryPoints(QELContext *ctx, QELKeyDB *db)
{
    QELKeyIter *iter = NULL;
    QELKeyObject *key = NULL;
    QELKeyDB *imported = NULL;
    checkStatus(qelKeyIterNewOnDB(db, &iter), "qelKeyIterNewOnDB for options");
    if (iter == NULL)
        return;
    checkStatus(qelKeyIterNext(iter, 1, &key), "the first key");
    checkStatus(qelKeyIterFree(iter), "qelKeyIterFree");
    if (key == NULL)
        return;
    /* Each call builds its option list inline, ended by qelOptionLastOption, and expects the
       status it names. */
    check(qelKeyReservedOperation(key, qelOptionPassphrase(ctx, "secret"), qelOptionLastOption(ctx)) ==
              QELError_FeatureNotAvailable,
          "qelKeyReservedOperation");
    check(qelKeyPassphraseIsValid(key, qelOptionPassphrase(ctx, "secret"), qelOptionLastOption(ctx)) == 0,
          "a public key takes no passphrase");
    check(qelKeyAddUserID(NULL, "Nobody", qelOptionPassphrase(ctx, "secret"), qelOptionLastOption(ctx)) ==
              QELError_BadParams,
          "qelKeyAddUserID without a key");
    check(qelKeySetPreferences(key, qelOptionLastOption(ctx)) == QELError_NoErr,
          "no preferences change nothing");
    /* Two things are checked together: the option is refused, and the output pointer is left NULL,
       so nothing needs releasing. */
    check(qelImportKeys(ctx, &imported, qelOptionArmorOutput(ctx, 1), qelOptionLastOption(ctx)) ==
                  QELError_BadParams &&
              imported == NULL,
          "qelImportKeys refuses an option it does not take");
    /* The export runs over the same database, so RING_KEYS must come back from the import. */
    exportAndImport(ctx, db);
}

/* Handles used after they went answer a status of their own: a key of a
 * released database, the index of a freed iterator, a second release of a
 * key filter and a second free of a file spec. The database's last failed
 * commit is none for a ring read from memory. */
static void staleHandles(QELContext *ctx, const uint8_t *ring, size_t length)
{
    QELKeyDB *db = NULL;
    QELKeyIter *iter = NULL;
    QELKeyObject *key = NULL;
    QELKeyFilter *filter = NULL;
    QELFileSpec *spec = NULL;
    /* Starts at -1 so that a call which never writes lastError fails the NoErr check. */
    QELStatus lastError = -1;
    QELKeyID id;

    /* A database of its own, opened from the same bytes, so releasing it does not touch the one
       keyRing is still using. */
    checkStatus(qelKeyDBOpenFromBuffer(ctx, ring, length, &db), "qelKeyDBOpenFromBuffer for stale handles");
    if (db == NULL)
        return;
    checkStatus(qelKeyDBGetLastError(db, &lastError), "qelKeyDBGetLastError");
    check(lastError == QELError_NoErr, "no failed commit");
    checkStatus(qelKeyIterNewOnDB(db, &iter), "qelKeyIterNewOnDB for stale handles");
    checkStatus(qelKeyIterNext(iter, QELKeyIterLevel_Key, &key), "qelKeyIterNext for stale handles");
    check(qelKeyIterIndex(iter) == 0, "the first key's index");
    checkStatus(qelKeyIterFree(iter), "qelKeyIterFree for stale handles");
    /* The freed iterator is passed on purpose: its index call must answer BadParams instead of an
       index. */
    check(qelKeyIterIndex(iter) == QELError_BadParams, "a freed iterator's index is a status");
    checkStatus(qelKeyDBRelease(db), "qelKeyDBRelease for stale handles");
    /* The key outlives its released database; the call returns NoKeyDB, a different status from
       BadParams. */
    check(qelKeyIDFromKey(key, &id) == QELError_NoKeyDB, "a key of a released database");
    check(qelKeyListCompareKeys(key, key, 2) == 0, "keys of a released database compare as nothing");
    check(qelKeyDBGetLastError(db, &lastError) == QELError_BadParams, "a released database has no last error");

    checkStatus(qelKeyFilterNewBoolProperty(ctx, QELProperty_CanSign, 1, &filter), "qelKeyFilterNewBoolProperty");
    checkStatus(qelKeyFilterRelease(filter), "qelKeyFilterRelease");
    /* A second release of the same filter must answer with a status and not release it again. */
    check(qelKeyFilterRelease(filter) == QELError_BadParams, "a second release of a key filter");
    checkStatus(qelNewFileSpecFromFullPath(ctx, "/tmp/qel-stale-spec", &spec), "qelNewFileSpecFromFullPath");
    checkStatus(qelFreeFileSpec(spec), "qelFreeFileSpec");
    check(qelFreeFileSpec(spec) == QELError_BadParams, "a second free of a file spec");
}

static void keyRing(QELContext *ctx)
{
    char *path = ringPath();
    QELFileSpec *spec = NULL;
    QELKeyDB *db = NULL;
    QELKeyDB *fromBuffer = NULL;
    uint32_t count = 0;
    uint8_t *bytes;
    size_t length = 0;

    /* check(0, ...) records the failure, so a failed malloc is counted and not silently skipped. */
    if (path == NULL) {
        check(0, "room for the ring's path");
        return;
    }
    checkStatus(qelNewFileSpecFromFullPath(ctx, path, &spec), "qelNewFileSpecFromFullPath");
    if (spec != NULL) {
        /* Opened read-only, which is why the writable check below must be false. */
        checkStatus(qelKeyDBOpenFiles(ctx, QELKeyDBOpen_ReadOnly, spec, NULL, &db), "qelKeyDBOpenFiles");
        checkStatus(qelFreeFileSpec(spec), "qelFreeFileSpec");
    }
    if (db != NULL) {
        check(!qelKeyDBIsWritable(db), "a ring opened read-only is not writable");
        checkStatus(qelKeyDBCountKeys(db, &count), "qelKeyDBCountKeys");
        check(count == RING_KEYS, "the ring's keys");
        listKeys(db);
        checkSignatures(db);
        optionEntryPoints(ctx, db);
        checkStatus(qelKeyDBRelease(db), "qelKeyDBRelease");
    }

    /* The same file is read again into memory for the buffer-based openings. */
    bytes = readWhole(path, &length);
    check(bytes != NULL, "the ring file can be read");
    if (bytes != NULL) {
        /* A ring cut short in its last packet is refused whole. */
        check(qelKeyDBOpenFromBuffer(ctx, bytes, length - 1, &fromBuffer) != QELError_NoErr &&
                  fromBuffer == NULL,
              "a truncated ring is refused");
        /* fromBuffer is NULL again after the refused opening, so this opening writes into an empty
           handle. */
        checkStatus(qelKeyDBOpenFromBuffer(ctx, bytes, length, &fromBuffer), "qelKeyDBOpenFromBuffer");
        staleHandles(ctx, bytes, length);
        free(bytes); /* the database keeps its own copy */
        if (fromBuffer != NULL) {
            count = 0;
            checkStatus(qelKeyDBCountKeys(fromBuffer, &count), "qelKeyDBCountKeys from a buffer");
            check(count == RING_KEYS, "the buffer's keys");
            listKeys(fromBuffer);
            checkSignatures(fromBuffer);
            checkStatus(qelKeyDBRelease(fromBuffer), "qelKeyDBRelease from a buffer");
        }
    }
    free(path);
}

static void context(void)
{
    QELContext *ctx = NULL;
    QELOptionList *options = NULL;
    void *value = NULL;
    int marker = 0;
    uint32_t bits = 0;

    /* Every later step runs on this context, and it is freed only after the key ring is done. */
    checkStatus(qelContextNew(QELSDKVersion, &ctx), "qelContextNew");
    if (ctx == NULL)
        return;
    check(qelContextGetMemoryMgr(ctx) != NULL, "the context has a memory manager");
    /* A pointer to a local goes in and must come back identical; the context only holds it. */
    checkStatus(qelContextSetUserValue(ctx, &marker), "qelContextSetUserValue");
    checkStatus(qelContextGetUserValue(ctx, &value), "qelContextGetUserValue");
    check(value == &marker, "the user value comes back");
    checkStatus(qelOptionListNewPublic(ctx, &options), "qelOptionListNewPublic");
    checkStatus(qelOptionListFreePublic(options), "qelOptionListFreePublic");
    checkStatus(qelPublicKeySubgroupBits(2048, &bits), "qelPublicKeySubgroupBits");
    check(bits > 0, "a subgroup size");
    check(qelRandomPoolGetSize() == 10240, "the random pool's size");
    /* One day after 1970-01-01 must give 86400, the number of seconds in a day. */
    check(qelTimeDateFromDate(1970, 1, 2) == 86400, "SDK time of 1970-01-02");
    {
        int32_t own = -1, named = -1, others = -1;
        /* The counts start at -1, so an output the call leaves unwritten fails the zero check. */
        checkStatus(qelPassCacheGetCounts(ctx, &own, &named, &others), "qelPassCacheGetCounts");
        check(own == 0 && named == 0 && others == 0, "an empty passphrase cache");
        checkStatus(qelPassCachePurge(ctx), "qelPassCachePurge");
    }
    {
        int32_t tokens = -1;
        checkStatus(qelCountTokens(ctx, &tokens), "qelCountTokens");
        check(tokens == 0, "no hardware token");
    }
    /* Both arguments are NULL; only the refusal is checked. */
    check(qelKeySetPropagateTrust(NULL, NULL) == QELError_BadParams, "propagation over no set is refused");

    hashes(ctx);
    hmac(ctx);
    ciphers(ctx);
    keyRing(ctx);
    checkStatus(qelContextFree(ctx), "qelContextFree");
}

int main(void)
{
    /* qelSDKInit installs every layer's tables before qelSDKStart runs with these flags. */
    checkStatus(qelSDKInit(QELSDKInit_NoService | QELSDKInit_NoHousekeeping), "qelSDKInit");
    check(qelSDKIsInitialized(), "the SDK is started");
    check(qelFIPSGetError() == QELError_NoErr, "no self-test failure is latched");
    context();
    checkStatus(qelSDKCleanup(), "qelSDKCleanup");
    /* After clean-up the SDK reports itself down, and a second clean-up is refused with BadParams
       instead of being done again. */
    check(!qelSDKIsInitialized(), "the SDK is down again");
    check(qelSDKCleanup() == QELError_BadParams, "a second clean-up is refused");
    printf("%d passed, %d failed\n", g_passed, g_failed);
    /* The exit status is 0 only when g_failed is zero. */
    return g_failed == 0 ? 0 : 1;
}
