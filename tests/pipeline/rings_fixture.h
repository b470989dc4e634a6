// Shared by the pipeline suites that use the committed rings of
// tests/keys/data/make_rings.sh: the key IDs GnuPG gave the keys they name
// (they change whenever the rings are made again), and the verdicts on a
// message that both signing keys signed.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace ringkeys {

// plain@example.org's RSA primary key (it signs) and its RSA encryption
// subkey.
inline const std::string kRSA = "8687246962043304";
inline const std::string kRSASubkey = "89866BB297E0BDCE";
// main@example.org's DSA primary key (it signs), its ElGamal encryption
// subkey and its expired RSA signing subkey.
inline const std::string kDSA = "C0207181B20D8981";
inline const std::string kElGamalSubkey = "7AFB7397E3F28438";
inline const std::string kExpiredSubkey = "99A40EE38CA0888E";

// Both signing keys' verdict lines ("good ID", "bad ID"), sorted: the
// suites sort what they get, the order of signatures being no concern.
inline std::vector<std::string> bothSigners(const std::string &verdict)
{
    std::vector<std::string> lines{verdict + " " + kDSA, verdict + " " + kRSA};
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace ringkeys
