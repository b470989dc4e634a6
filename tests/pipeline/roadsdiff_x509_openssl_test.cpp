// The differential test of roads for X.509 beside OpenSSL: the sets of
// the CI seeds written out for make_openssl_table.sh, the rules every road
// holds beside `openssl verify -crl_check` (data/x509roads/rules.txt), the
// delta CRL rule beside `-use_deltas` (data/x509roads/deltas.txt), and the
// toolkit's doors and the key database on a sample of every
// certificate of the CI seeds' sets (data/x509roads/openssl.txt). The
// fixture is the one of roadsdiff_x509_test.cpp (roadsdiff_x509_roads.h).
#include "roadsdiff_x509_roads.h"

namespace {

using namespace x509roadsdiff;

// Each row of a table of fixed cases beside OpenSSL ("index|first|second"),
// with the case its index names: `row(line, case, first, second)`. Every
// case has its row.
template <class Row>
void eachRow(const std::string &file, const std::vector<x509gen::RuleCase> &cases, Row row)
{
    std::ifstream table(kData + file);
    ASSERT_TRUE(table.good());
    std::string line;
    std::size_t rows = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string index, first, second;
        std::getline(fields, index, '|');
        std::getline(fields, first, '|');
        std::getline(fields, second);
        const std::size_t r = std::stoul(index);
        ASSERT_LT(r, cases.size()) << line;
        row(line, cases[r], first, second);
        ++rows;
    }
    EXPECT_EQ(rows, cases.size());
}

// The sets of the CI seeds written out for make_openssl_table.sh, which
// runs `openssl verify` on each certificate (QEL_X509ROADS_DUMP names the
// folder; without it the test does nothing).
TEST_F(X509Roads, WritesTheSampleForOpenSSL)
{
    const char *folder = std::getenv("QEL_X509ROADS_DUMP");
    if (folder == nullptr || *folder == 0)
        GTEST_SKIP() << "QEL_X509ROADS_DUMP names no folder";
    for (const std::uint64_t seed : kSeeds) {
        const World w = x509gen::makeWorld(seed);
        const std::string dir = std::string(folder) + "/" + std::to_string(seed);
        std::filesystem::create_directories(dir);
        const auto write = [&](const std::string &name, const std::string &text) {
            std::ofstream(dir + "/" + name, std::ios::binary) << text;
        };
        std::string untrusted, crls;
        for (std::size_t i = 0; i < w.certs.size(); ++i) {
            const std::string text = x509gen::pem(w.certs[i].der, "CERTIFICATE");
            write("cert" + std::to_string(i) + ".pem", text);
            if (i == 0)
                write("root.pem", text);
            else
                untrusted += text;
        }
        for (std::size_t i = 0; i < w.drawnCRLs; ++i)
            crls += x509gen::pem(w.crls[i].der, "X509 CRL");
        write("untrusted.pem", untrusted);
        write("crls.pem", crls);
        write("count", std::to_string(w.certs.size()) + "\n");
    }
    // A fixed case: its CRLs also in the reverse order, for a peer whose
    // answer follows their order.
    const auto writeCase = [](const std::string &dir, const x509gen::RuleCase &c) {
        std::filesystem::create_directories(dir);
        const auto write = [&](const std::string &name, const std::string &text) {
            std::ofstream(dir + "/" + name, std::ios::binary) << text;
        };
        std::string untrusted, crls, reversed;
        for (std::size_t i = 1; i < c.certs.size(); ++i)
            if (i != c.target)
                untrusted += x509gen::pem(c.certs[i], "CERTIFICATE");
        for (const Bytes &crl : c.crls) {
            crls += x509gen::pem(crl, "X509 CRL");
            reversed.insert(0, x509gen::pem(crl, "X509 CRL"));
        }
        write("root.pem", x509gen::pem(c.certs[0], "CERTIFICATE"));
        write("untrusted.pem", untrusted);
        write("crls.pem", crls);
        write("reversed.pem", reversed);
        write("target.pem", x509gen::pem(c.certs[c.target], "CERTIFICATE"));
        write("name", c.name + "\n");
    };
    const std::vector<x509gen::RuleCase> rules = x509gen::ruleCases();
    for (std::size_t r = 0; r < rules.size(); ++r)
        writeCase(std::string(folder) + "/rules/" + std::to_string(r), rules[r]);
    const std::vector<x509gen::RuleCase> deltas = x509gen::deltaCases();
    for (std::size_t r = 0; r < deltas.size(); ++r)
        writeCase(std::string(folder) + "/deltas/" + std::to_string(r), deltas[r]);
}

// The rules the doors, the key database and OpenSSL hold alike, beside
// `openssl verify -crl_check` on the same certificates and CRLs
// (data/x509roads/rules.txt): the four doors give one answer, good exactly
// where OpenSSL accepts; the key database, with the root's PKCS #8 key
// made axiomatic, gives the certificate full validity exactly where
// OpenSSL finds a good path, and marks it revoked exactly where the doors
// say revoked.
TEST_F(X509Roads, TheRulesOfEveryRoadAgreeWithOpenSSL)
{
    eachRow("rules.txt", x509gen::ruleCases(), [&](const std::string &line, const x509gen::RuleCase &c,
                                                   const std::string &verdict, const std::string &) {
        const Bytes &target = c.certs[c.target];
        const Doors d = doors(target, c.certs, c.crls, {c.certs[0]});
        SCOPED_TRACE(line + ": " + c.name + ": " + d.str());
        const Door revocation = fromToolkit(d.revocation), checked = fromToolkit(d.check),
                   chain = fromToolkit(d.chain), list = fromSDK(d.list);
        // (The key database asks for no CRL: a certificate OpenSSL finds no
        // usable CRL of (3) has a good path there.)
        const bool ok = verdict == "ok", pathOK = ok || verdict == "3";
        EXPECT_STREQ(doorName(chain), doorName(list));
        EXPECT_EQ(chain == Door::Good, ok);
        if (checked != Door::Other) {
            EXPECT_STREQ(doorName(checked), doorName(revocation));
        }
        if (ok) {
            EXPECT_STREQ(doorName(revocation), doorName(Door::Good));
        }
        // The key database given them at once, the root made axiomatic.
        const States s = heldWithTheRootAxiomatic(c.certs, c.crls, target, false);
        EXPECT_EQ(s.valid && !s.revoked && s.validity == 3, pathOK) << s.full();
        EXPECT_EQ(s.revoked, revocation == Door::Revoked) << s.full();
    });
}

// The delta CRL rule beside `openssl verify -crl_check -use_deltas` on the
// same certificates and CRLs (data/x509roads/deltas.txt): a newer delta
// CRL replaces the older deltas of its key and scope, so the key database,
// given the CRLs in either order, marks the leaf revoked exactly where
// OpenSSL, given the newest delta first, finds it revoked, and gives it
// full validity exactly where OpenSSL accepts it. (OpenSSL applies the
// first delta of the base that its list holds, whatever its number: given
// the oldest first, it answers as that delta says.)
TEST_F(X509Roads, TheDeltaRuleAgreesWithOpenSSL)
{
    eachRow("deltas.txt", x509gen::deltaCases(), [&](const std::string &line, const x509gen::RuleCase &c,
                                                     const std::string &, const std::string &newestFirst) {
        const Bytes &target = c.certs[c.target];
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(line + ": " + c.name + (reversed ? ", the CRLs taken newest first" : ""));
            std::vector<Bytes> crls = c.crls;
            if (reversed)
                std::reverse(crls.begin(), crls.end());
            const States s = heldWithTheRootAxiomatic(c.certs, crls, target, true);
            EXPECT_EQ(s.revoked, newestFirst == "23") << s.full();
            EXPECT_EQ(s.valid && !s.revoked && s.validity == 3, newestFirst == "ok") << s.full();
        }
    });
}

// The doors beside `openssl verify -crl_check -extended_crl` on every
// certificate of the CI seeds' sets (data/x509roads/openssl.txt): what
// OpenSSL finds revoked no door calls good, and what the chain checks call
// good OpenSSL accepts, or refuses only because no CRL of the certificate's
// CA is held (3: these checks ask for none) or because it took a CRL whose
// signature fails where a usable CRL decides (8). Where they refuse and
// OpenSSL accepts, it is for a CRL OpenSSL does not read: one of another
// key of the CA (a changeover, RFC 5280 section 5.2.1), a CRL of a
// certificate above the leaf (OpenSSL -crl_check reads only the leaf's),
// or a delta CRL, which leaves the status unknown here.
TEST_F(X509Roads, ASampleAgreesWithOpenSSL)
{
    std::ifstream table(kData + "openssl.txt");
    ASSERT_TRUE(table.good());
    std::map<std::uint64_t, World> worlds;
    std::string line;
    int rows = 0, revoked = 0, deltaRevoked = 0;
    std::map<std::uint64_t, QELKeyDB *> wholes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string seed, index, verdict, message, delta;
        std::getline(fields, seed, '|');
        std::getline(fields, index, '|');
        std::getline(fields, verdict, '|');
        std::getline(fields, message, '|');
        std::getline(fields, delta);
        const std::uint64_t s = std::stoull(seed);
        auto at = worlds.find(s);
        if (at == worlds.end())
            at = worlds.emplace(s, x509gen::makeWorld(s)).first;
        const World &w = at->second;
        const std::size_t i = std::stoul(index);
        ASSERT_LT(i, w.certs.size()) << line;
        std::vector<Bytes> certs, crls;
        for (const auto &c : w.certs)
            certs.push_back(c.der);
        for (std::size_t c = 0; c < w.drawnCRLs; ++c)
            crls.push_back(w.crls[c].der);
        const Doors d = doors(certs[i], certs, crls, {certs[0]});
        SCOPED_TRACE(line + ": " + w.certs[i].label + ": " + d.str());
        if (verdict == "23") {
            ++revoked;
            for (const Door door : {fromToolkit(d.revocation), fromToolkit(d.check), fromToolkit(d.chain), fromSDK(d.list)})
                EXPECT_NE(door, Door::Good);
        }
        // (OpenSSL takes the first certificate of the issuer's name for a
        // leaf that names no key, and where that is another key of the CA
        // says 7: the signature fails. A self-issued certificate naming no
        // key, a CA's link from its older key, it takes for self-signed
        // without asking its signature, and says 18 of it verified alone;
        // RFC 5280 section 6.1 reads it as a link of the path.)
        if (fromToolkit(d.chain) == Door::Good) {
            const bool selfIssued = w.certs[i].subject == w.certs[i].issuer;
            EXPECT_TRUE(verdict == "ok" || verdict == "3" || verdict == "8" ||
                        ((verdict == "7" || (verdict == "18" && selfIssued)) && w.certs[i].noAKI));
        }
        if (verdict == "20") {
            EXPECT_EQ(fromToolkit(d.chain), Door::Other);
        }
        // A certificate whose signature algorithm was relabelled OpenSSL
        // refuses too (7 where the labels outside and inside differ: the
        // signature fails; 20 where they name another kind of key than its
        // issuer's: no issuer), where it does not stop before it at a CRL.
        if (w.certs[i].relabel != x509gen::Relabel::None) {
            EXPECT_NE(verdict, "ok");
        }
        // What OpenSSL finds revoked with the delta CRLs applied, the key
        // database (which applies them) marks.
        if (delta == "23") {
            auto held = wholes.find(s);
            if (held == wholes.end())
                held = wholes.emplace(s, wholeDB(w)).first;
            EXPECT_TRUE(statesOf(held->second, certs[i]).revoked) << "revoked with the deltas applied";
            ++deltaRevoked;
        }
        ++rows;
    }
    EXPECT_GT(rows, 100);
    EXPECT_GT(revoked, 10);
    EXPECT_GT(deltaRevoked, 0);
}

} // namespace
