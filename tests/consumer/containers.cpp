// A C++17 application of the installed SDK: it keeps what it gets from the
// SDK in the standard containers most programs use (vector, map,
// unordered_set, function, shared_ptr, string streams) and throws and
// catches an exception beside the SDK calls, so that the program carries its
// own instances of the C++ runtime's templates, some of them the very ones the
// library has inside (a vector and an unordered set of key objects, a
// std::function's destructor). Linked with the static library, the library's
// copies must stay its own and the program's its own. Its argument names
// the directory of the key-ring fixtures (tests/keys/data). Exit status 0
// when every check passes.
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "qelContext.h"
#include "qelHash.h"
#include "qelKeyDB.h"
#include "qelKeyIter.h"
#include "qelKeyObj.h"
#include "qelSDK.h"

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void checkStatus(QELStatus status, const std::string &what)
{
    if (status != QELError_NoErr)
        throw Failure(what + " answered " + std::to_string(status));
}

std::string sha1Hex(QELContext *context, const std::string &data)
{
    QELHashContext *raw = nullptr;
    checkStatus(qelHashNew(context, QELHashAlgorithm_SHA1, &raw), "qelHashNew");
    std::shared_ptr<QELHashContext> hash(raw, [](QELHashContext *h) { qelHashFree(h); });
    checkStatus(qelHashUpdate(hash.get(), data.data(), data.size()), "qelHashUpdate");
    unsigned char digest[20];
    checkStatus(qelHashFinal(hash.get(), digest), "qelHashFinal");
    std::ostringstream hex;
    for (unsigned char b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex << two;
    }
    return hex.str();
}

// The keys of the fixture ring, kept in the containers the SDK uses inside.
std::size_t countKeys(QELContext *context, const std::string &keysDir)
{
    std::ifstream in(keysDir + "/keysig.gpg", std::ios::binary);
    std::vector<char> ring{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (ring.empty())
        throw Failure("cannot read keysig.gpg");
    QELKeyDB *db = nullptr;
    checkStatus(qelKeyDBOpenFromBuffer(context, ring.data(), ring.size(), &db), "qelKeyDBOpenFromBuffer");
    std::unique_ptr<QELKeyDB, std::function<void(QELKeyDB *)>> owner(db, [](QELKeyDB *d) {
        if (qelKeyDBRelease(d) != QELError_NoErr)
            std::fputs("qelKeyDBRelease failed\n", stderr);
    });
    QELKeyIter *iter = nullptr;
    checkStatus(qelKeyIterNewOnDB(db, &iter), "qelKeyIterNewOnDB");
    std::vector<QELKeyObject *> keys;
    std::unordered_set<QELKeyObject *> distinct;
    QELKeyObject *key = nullptr;
    while (qelKeyIterNext(iter, QELKeyIterLevel_Key, &key) == QELError_NoErr && key != nullptr) {
        keys.push_back(key);
        distinct.insert(key);
    }
    checkStatus(qelKeyIterFree(iter), "qelKeyIterFree");
    if (keys.size() != distinct.size())
        throw Failure("a key was listed twice");
    return keys.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: containers KEYS_DIR\n", stderr);
        return 2;
    }
    if (qelSDKInit(QELSDKInit_NoService) != QELError_NoErr) {
        std::fputs("qelSDKInit failed\n", stderr);
        return 1;
    }
    QELContext *context = nullptr;
    int result = 0;
    try {
        checkStatus(qelContextNew(QELSDKVersion, &context), "qelContextNew");
        // FIPS 180-1, appendix A, and the empty message.
        const std::map<std::string, std::string> vectors{
            {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        };
        std::vector<std::function<bool()>> checks;
        for (const auto &[message, digest] : vectors)
            checks.emplace_back([&, message = message, digest = digest] { return sha1Hex(context, message) == digest; });
        for (const auto &check : checks)
            if (!check())
                throw Failure("a SHA-1 digest differs from the standard's");
        const std::size_t keys = countKeys(context, argv[1]);
        if (keys != 3)
            throw Failure("the fixture ring holds 3 keys, not " + std::to_string(keys));
        try {
            QELHashContext *unknown = nullptr;
            checkStatus(qelHashNew(context, 250, &unknown), "an unknown hash");
            qelHashFree(unknown);
            throw std::logic_error("an unknown hash was accepted");
        } catch (const Failure &) {
            // the SDK's refusal, as it should be
        }
        std::printf("%s\n", sha1Hex(context, "abc").c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        result = 1;
    }
    if (context != nullptr && qelContextFree(context) != QELError_NoErr)
        result = 1;
    if (qelSDKCleanup() != QELError_NoErr)
        result = 1;
    return result;
}
