// Imports of certificates and CRLs without a target database from several
// threads that share a context, beside threads that open databases, fill
// them with the same CA and release them: an import reads only its input,
// so none touches a database another thread is releasing (the suite runs
// under ThreadSanitizer), and each answers the same whichever databases
// are open meanwhile.
#include "roadsdiff_x509_fixture.h"

#include "qelTestEnv.h"

#include <atomic>
#include <string>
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

} // namespace
