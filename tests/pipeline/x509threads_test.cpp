// Imports of certificates and CRLs without a target database from several
// threads that share a context, beside threads that open databases, fill
// them with the same CA and release them: an import reads only its input,
// so none touches a database another thread is releasing (the suite runs
// under ThreadSanitizer), and each answers the same whichever databases
// are open meanwhile. And a check of the certificates and CRLs of one
// database runs beside threads that ask another database what its
// certificate-made keys may do: neither waits on the other for ever.
#include "roadsdiff_x509_fixture.h"

#include "qelTestEnv.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace x509roads;

const auto *const gEnv = qeltest::addHomeEnvironment("qelx509threads", qeltest::HomeEnvironment::SDK::Up);

class X509Threads : public HeldTest {};

TEST_F(X509Threads, ImportsWithoutATargetReadNoOtherThreadsDatabases)
{
    const std::string root = "Threads Root", ca = "Threads CA";
    const Bytes rootCert = x509gen::makeCert(root, root, 0, 0, 1);
    const Bytes caCert = x509gen::makeCert(ca, root, 1, 0, 2);
    const Bytes leaf = x509gen::makeCert("Threads leaf", ca, 2, 1, 100, false);
    x509gen::CRLSpec spec;
    spec.issuer = ca;
    spec.key = spec.akiKey = 1;
    spec.serials = {100};
    const Bytes crl = x509gen::makeCRL(spec);
    const Bytes bundle = x509gen::degeneratePKCS7({rootCert, caCert, leaf}, {crl});
    // What each import answers with no other database open.
    QELStatus crlAlone = 0;
    EXPECT_EQ(importAlone(crl, kDER, &crlAlone), nullptr);
    ASSERT_EQ(crlAlone, QELError_CertificateNotFound);
    QELKeyDB *reference = importAlone(bundle);
    ASSERT_NE(reference, nullptr);
    const Bytes expected = keystest::ringBytes(reference);
    constexpr int kImporters = 4, kOpeners = 2, kRounds = 25;
    std::atomic<int> wrong{0};
    keystest::runTogether(kImporters + kOpeners, [&](int t) {
        for (int round = 0; round < kRounds; ++round) {
            if (t < kImporters) {
                // The bundle, and the CRL alone, without a target.
                QELKeyDB *got = nullptr;
                if (qelImportKeys(ctx, &got, qelOptionInputBuffer(ctx, bundle.data(), bundle.size()),
                                  qelOptionInputFormat(ctx, kDER), qelOptionLastOption(ctx)) != 0 ||
                    got == nullptr || keystest::ringBytes(got) != expected)
                    ++wrong;
                if (got != nullptr && qelKeyDBRelease(got) != 0)
                    ++wrong;
                QELKeyDB *none = nullptr;
                if (qelImportKeys(ctx, &none, qelOptionInputBuffer(ctx, crl.data(), crl.size()),
                                  qelOptionInputFormat(ctx, kDER), qelOptionLastOption(ctx)) !=
                        QELError_CertificateNotFound ||
                    none != nullptr)
                    ++wrong;
                continue;
            }
            // A database of this thread's own that holds the CA (whose CRL
            // an import could otherwise take from it), then released.
            QELKeyDB *own = nullptr;
            if (qelKeyDBNewInMemory(ctx, &own) != 0) {
                ++wrong;
                continue;
            }
            for (const Bytes &c : {rootCert, caCert}) {
                QELKeyDB *taken = nullptr;
                if (qelImportKeys(ctx, &taken, qelOptionInputBuffer(ctx, c.data(), c.size()),
                                  qelOptionInputFormat(ctx, kDER), qelOptionTargetKeyDB(ctx, own),
                                  qelOptionLastOption(ctx)) != 0 ||
                    qelKeyDBAddKeySet(qelKeyDBGetRootSet(taken), own, nullptr) != 0)
                    ++wrong;
                if (taken != nullptr && qelKeyDBRelease(taken) != 0)
                    ++wrong;
            }
            if (qelKeyDBRelease(own) != 0)
                ++wrong;
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// A check of a database's certificates and CRLs (which verifies with the
// CA's keys as it goes) beside threads that ask databases of their own,
// opened from the same ring, whether the keys made from those certificates
// may be encrypted to and how valid they are (which checks the
// certificates nobody checked yet): each thread ends. A thread that waits
// on another for ever ends the run after the liveness bound, with the
// threads' progress (they cannot be joined).
TEST_F(X509Threads, ChecksBesideReadersOfOtherDatabasesAllEnd)
{
    const std::string root = "Threads Root", ca = "Threads CA";
    const Bytes rootCert = x509gen::makeCert(root, root, 0, 0, 1);
    const Bytes caCert = x509gen::makeCert(ca, root, 1, 0, 2);
    x509gen::CRLSpec spec;
    spec.issuer = ca;
    spec.key = spec.akiKey = 1;
    spec.serials = {100};
    QELKeyDB *source = newDB();
    ASSERT_NE(source, nullptr);
    for (const Bytes &c : {rootCert, caCert, x509gen::makeCert("Threads leaf", ca, 2, 1, 100, false),
                           x509gen::makeCert("Threads other leaf", ca, 3, 1, 101, false), x509gen::makeCRL(spec)})
        ASSERT_EQ(importInto(source, c), 0);
    const Bytes ring = keystest::ringBytes(source);
    constexpr int kCheckers = 2, kReaders = 2, kRounds = 40;
    std::atomic<int> ended{0}, wrong{0};
    std::atomic<int> rounds[kCheckers + kReaders] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCheckers + kReaders; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round, ++rounds[t]) {
                QELKeyDB *db = nullptr;
                if (qelKeyDBOpenFromBuffer(ctx, ring.data(), ring.size(), &db) != 0) {
                    ++wrong;
                    continue;
                }
                if (t < kCheckers) {
                    if (qelKeySigCheckKeySet(qelKeyDBGetRootSet(db), nullptr, 1, nullptr, nullptr) != 0)
                        ++wrong;
                } else {
                    for (QELKeyObject *k : keystest::liveKeys(db)) {
                        std::uint8_t encrypt = 0;
                        std::int32_t validity = 0;
                        if (qelKeyObjGetBoolProperty(k, QELProperty_CanEncrypt, &encrypt) != 0 ||
                            qelKeyObjGetNumberProperty(k, QELProperty_Validity, &validity) != 0)
                            ++wrong;
                    }
                }
                if (qelKeyDBRelease(db) != 0)
                    ++wrong;
            }
            ++ended;
        });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ended.load() < kCheckers + kReaders && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended.load() < kCheckers + kReaders) {
        std::string progress;
        for (const auto &r : rounds)
            progress += " " + std::to_string(r.load()) + "/" + std::to_string(kRounds);
        std::fprintf(stderr, "threads still waiting after 120 s (rounds done:%s): a lock taken in two orders\n",
                     progress.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
