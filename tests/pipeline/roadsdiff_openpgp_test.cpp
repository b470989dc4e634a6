// The differential test of roads over OpenPGP key sets made from a seed
// (roadsdiff_fixture.h runs the steps and the comparison): keys with user
// IDs, subkeys (for encryption, for signing with and without their
// back-signature) and direct-key signatures; key expiries on user-ID
// self-signatures and on direct-key signatures, renewed, shortened and
// dropped by newer ones; revocations of keys (by themselves and by their
// designated revokers), of subkeys (also right after a copy of the key's
// packet, before or after the key's revocation, or right after the key
// packet of its block) and of user IDs and certifications;
// certifications and trust signatures (depth, amount, regular
// expression) with the owner trust a user gives; signatures that travel
// alone or after the wrong part of their key's block; damaged
// signatures; signatures made ahead of the clock; certifications whose
// issuer fingerprint names another key, or revoked by a revocation dated
// before them or made in the same second (a trust signature's now and then
// ahead of it in one block); subkeys revoked by designated revokers; version 3 keys
// sharing another key's ID, and (for a second database beside the one
// held) version 3 keys made with their secrets to the ID of the owner's key
// or of an introducer, certifying another key; the owner's word on an
// introducer (a certification or trust signature) and its revocation, both
// naming their issuer by key ID alone, split between a second database
// that holds a version 3 key of the owner's ID and the database held
// beside it, with that key's own revocation of the word; and a message by each key
// and signing subkey. The signatures are made here, with
// pre-made RSA keys (tests/support/qelTestRSAKeys.h).
#include "roadsdiff_fixture.h"

#include "qelTestRSAKeys.h"

#ifdef QEL_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/evp.h>
#endif

#include <array>
#include <memory>
#include <numeric>
#include <optional>

namespace {

using namespace roadsdiff;

#ifdef QEL_HAVE_OPENSSL

void put16(Bytes &b, std::size_t v)
{
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

void put32(Bytes &b, std::uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes fromHex(const char *hex)
{
    Bytes out;
    for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// RFC 4880 3.2: a big-endian magnitude with its bit count.
Bytes mpi(const Bytes &value)
{
    std::size_t i = 0;
    while (i < value.size() && value[i] == 0)
        ++i;
    unsigned bits = 0;
    if (i < value.size()) {
        bits = unsigned(value.size() - i - 1) * 8;
        for (unsigned v = value[i]; v != 0; v >>= 1)
            ++bits;
    }
    Bytes out;
    put16(out, bits);
    out.insert(out.end(), value.begin() + std::ptrdiff_t(i), value.end());
    return out;
}

// A new-format packet.
Bytes packet(int tag, const Bytes &body)
{
    Bytes out{std::uint8_t(0xC0 | tag)};
    const std::size_t n = body.size();
    if (n < 192) {
        out.push_back(std::uint8_t(n));
    } else if (n < 8384) {
        out.push_back(std::uint8_t(((n - 192) >> 8) + 192));
        out.push_back(std::uint8_t((n - 192) & 0xFF));
    } else {
        out.push_back(0xFF);
        put32(out, std::uint32_t(n));
    }
    return out + body;
}

Bytes subpacket(int type, const Bytes &data)
{
    Bytes out{std::uint8_t(data.size() + 1), std::uint8_t(type)};
    return out + data;
}

Bytes digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

using BNPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BNPtr bn(const Bytes &b) { return BNPtr(BN_bin2bn(b.data(), int(b.size()), nullptr), BN_free); }

Bytes bnBytes(const BIGNUM *v)
{
    Bytes out(std::size_t(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    return out;
}

// A version 4 RSA key (or subkey) made at `created` from a key of the pool;
// or a version 3 one made to a chosen key ID (versionThree).
struct Key {
    Bytes n, d, p, q, u;
    std::uint32_t created = 0;
    Bytes body, secretBody;
    Bytes fpr, kid;

    Key() = default;

    Key(const qeltest::TestRSAKey &material, std::uint32_t when) : created(when)
    {
        n = fromHex(material.n);
        d = fromHex(material.d);
        p = fromHex(material.p);
        q = fromHex(material.q);
        BN_CTX *ctx = BN_CTX_new();
        BNPtr inverse(BN_mod_inverse(nullptr, bn(p).get(), bn(q).get(), ctx), BN_free);
        u = bnBytes(inverse.get());
        BN_CTX_free(ctx);
        body = Bytes{4};
        put32(body, created);
        body.push_back(1);
        body = body + mpi(n) + mpi({1, 0, 1});
        Bytes secret = mpi(d) + mpi(p) + mpi(q) + mpi(u);
        unsigned sum = 0;
        for (std::uint8_t b : secret)
            sum += b;
        secretBody = body + Bytes{0} + secret;
        put16(secretBody, sum & 0xFFFF);
        fpr = digest(EVP_sha1(), material_());
        kid.assign(fpr.end() - 8, fpr.end());
    }
    // The key as a signature hashes it (RFC 4880 5.2.4).
    Bytes material_() const
    {
        Bytes out{0x99};
        put16(out, body.size());
        return out + body;
    }

    // A version 3 RSA key of 1024 bits, its secret with it, whose key ID
    // (the low 64 bits of its modulus, RFC 4880 12.2) is the odd `id`:
    // anyone can make one to another key's ID. p is a prime drawn at random,
    // q a prime of the class id * p^-1 mod 2^64, so that p * q ends in the
    // ID; both drawn from `rng`, so that a seed makes the same key any day.
    static Key versionThree(const Bytes &id, std::uint32_t when, std::mt19937_64 &rng)
    {
        BN_CTX *ctx = BN_CTX_new();
        BNPtr e = bn({1, 0, 1}), m(BN_new(), BN_free), one(BN_new(), BN_free);
        BN_one(one.get());
        BN_lshift(m.get(), one.get(), 64);
        const auto prime = [&](const BIGNUM *cls) {
            Bytes draw(64);
            for (std::uint8_t &b : draw)
                b = std::uint8_t(rng());
            draw[0] |= 0xC0;
            BNPtr c = bn(draw), low(BN_new(), BN_free), step(BN_new(), BN_free), minus(BN_new(), BN_free);
            if (cls != nullptr) {
                BN_nnmod(low.get(), c.get(), m.get(), ctx);
                BN_sub(c.get(), c.get(), low.get());
                BN_add(c.get(), c.get(), cls);
                BN_copy(step.get(), m.get());
            } else {
                BN_set_bit(c.get(), 0);
                BN_set_word(step.get(), 2);
            }
            for (;; BN_add(c.get(), c.get(), step.get())) {
                BN_sub(minus.get(), c.get(), one.get());
                if (BN_mod_word(minus.get(), 65537) != 0 && BN_check_prime(c.get(), ctx, nullptr) == 1)
                    return c;
            }
        };
        BNPtr p = prime(nullptr), inverse(BN_new(), BN_free), cls(BN_new(), BN_free);
        BN_mod_inverse(inverse.get(), p.get(), m.get(), ctx);
        BN_mod_mul(cls.get(), bn(id).get(), inverse.get(), m.get(), ctx);
        BNPtr q = prime(cls.get()), n(BN_new(), BN_free), phi(BN_new(), BN_free), p1(BN_new(), BN_free),
              q1(BN_new(), BN_free);
        BN_mul(n.get(), p.get(), q.get(), ctx);
        BN_sub(p1.get(), p.get(), one.get());
        BN_sub(q1.get(), q.get(), one.get());
        BN_mul(phi.get(), p1.get(), q1.get(), ctx);
        BNPtr d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx), BN_free);
        BN_CTX_free(ctx);
        Key k;
        k.created = when;
        k.n = bnBytes(n.get());
        k.d = bnBytes(d.get());
        k.p = bnBytes(p.get());
        k.q = bnBytes(q.get());
        k.body = Bytes{3};
        put32(k.body, when);
        put16(k.body, 0);
        k.body.push_back(1);
        k.body = k.body + mpi(k.n) + mpi({1, 0, 1});
        k.fpr = digest(EVP_md5(), k.n + Bytes{1, 0, 1});
        k.kid.assign(k.n.end() - 8, k.n.end());
        return k;
    }

    // PKCS #1 v1.5 with SHA-256 over the digest.
    Bytes sign(const Bytes &hash) const
    {
        static const Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        Bytes em(n.size(), 0xFF);
        em[0] = 0;
        em[1] = 1;
        const std::size_t t = info.size() + hash.size();
        em[em.size() - t - 1] = 0;
        std::copy(info.begin(), info.end(), em.end() - std::ptrdiff_t(t));
        std::copy(hash.begin(), hash.end(), em.end() - std::ptrdiff_t(hash.size()));
        BN_CTX *ctx = BN_CTX_new();
        BNPtr s(BN_new(), BN_free);
        BN_mod_exp(s.get(), bn(em).get(), bn(d).get(), bn(n).get(), ctx);
        BN_CTX_free(ctx);
        return bnBytes(s.get());
    }
};

Bytes uidMaterial(const std::string &uid)
{
    Bytes out{0xB4};
    put32(out, std::uint32_t(uid.size()));
    return out + Bytes(uid.begin(), uid.end());
}

// What a signature carries besides its creation time and issuer.
struct SigOptions {
    std::uint32_t created = 0;
    std::vector<Bytes> hashed;
    bool namesFingerprint = true; // else the issuer's key ID alone
    bool damaged = false;         // one bit of the signature flipped
    const Key *named = nullptr;   // the key its issuer fingerprint names, when not its signer
};

// A version 4 signature body by `signer` over `signed` (key material as it
// is hashed, or a document).
Bytes signature(const Key &signer, const Bytes &signedData, std::uint8_t type, const SigOptions &o)
{
    Bytes created;
    put32(created, o.created);
    Bytes area = subpacket(2, created);
    if (o.namesFingerprint || o.named != nullptr)
        area = area + subpacket(33, Bytes{4} + (o.named != nullptr ? o.named->fpr : signer.fpr));
    for (const Bytes &h : o.hashed)
        area = area + h;
    Bytes head{4, type, 1, 8};
    put16(head, area.size());
    head = head + area;
    Bytes trailer{4, 0xFF};
    put32(trailer, std::uint32_t(head.size()));
    const Bytes hash = digest(EVP_sha256(), signedData + head + trailer);
    Bytes sig = signer.sign(hash);
    if (o.damaged)
        sig[sig.size() / 2] ^= 0x10;
    const Bytes unhashed = subpacket(16, signer.kid);
    Bytes body = head;
    put16(body, unhashed.size());
    return body + unhashed + Bytes{hash[0], hash[1]} + mpi(sig);
}

Bytes expiryOf(int type, std::uint32_t seconds)
{
    Bytes v;
    put32(v, seconds);
    return subpacket(type, v);
}

// ---- the world ---------------------------------------------------------------------------------

constexpr std::uint32_t kDay = 86400;

// The shapes a world's pieces carry (the fixed seeds reach every one).
enum Shape {
    KeyBlock, DesignatingBlock, NewerSelfSig, DirectWithKey, DirectAlone, DirectAfterBlock, SelfRevocation,
    DesignatedRevocation, RevocationAlone, RevocationAfterBlock, SubkeyRevocationWithSubkey, SubkeyRevocationAlone,
    SubkeyRevocationAfterBlock, UserIDWithdrawn, Certification, TrustSignature, TrustSignatureRegex,
    ExpiredCertification, CertificationRevoked, NewerBinding, AheadSelfSig, AheadRevocation, AheadWithdrawal,
    AheadCertification, NamesAnotherFingerprint, RevocationBeforeCertification, DesignatedSubkeyRevocation,
    Version3Stranger, Damaged, LateDesignation, RevocationWithoutDesignation, RevocationAfterDesignation,
    DesignationAfterRevocation, SigExpirationPassed, SigExpirationAhead, IntroducerExpirySet,
    IntroducerExpiryLifted, CertificationRevokedSameSecond, WithdrawnSameSecond, SubkeyRevokedSameSecond,
    TrustSignatureRevokedAhead, SubkeyRevocationAfterKeyPacket, SubkeyRevocationThenKeyRevocation,
    SubkeyRevocationAfterKeyRevocation, SubkeyRevocationFirstInBlock, OwnerWordBesideItsRevocation,
    OwnerRevocationBesideItsWord,
    ShapeCount
};
const char *const kShapeNames[] = {
    "a key block", "a key block naming a designated revoker", "a newer self-signature",
    "a direct-key signature with its key", "a direct-key signature alone", "a direct-key signature after its block",
    "a key revocation by the key", "a key revocation by its designated revoker", "a key revocation alone",
    "a designated revocation after its key's block (and its designation)",
    "a subkey revocation with its subkey", "a subkey revocation alone", "a subkey revocation after its block",
    "a user ID withdrawn", "a certification", "a trust signature", "a trust signature with a regular expression",
    "a certification that expired", "a certification revoked later", "a newer subkey binding",
    "a self-signature ahead of the clock", "a key revocation ahead of the clock",
    "a withdrawal ahead of the clock", "a certification ahead of the clock",
    "a certification naming another key's fingerprint", "a revocation dated before its certification",
    "a subkey revocation by a designated revoker", "a version 3 key sharing a key ID", "a damaged signature",
    "a designation in a copy of its own", "a designated revocation in a copy without the designation",
    "a designated revocation after its designation", "a designation after the revocation it makes count",
    "a self-signature past its signature expiration", "a self-signature within its signature expiration",
    "an introducer's expiry set", "an introducer's expiry lifted after it was set",
    "a certification revoked in the same second", "a user ID withdrawn in the same second as its self-signature",
    "a subkey revoked in the same second as its binding",
    "a trust signature revoked in the same second, the revocation ahead of it",
    "a subkey revocation right after a copy of its key's packet",
    "a subkey revocation right after a copy of its key's packet, the key's revocation after it",
    "a subkey revocation after a copy of its key's packet and the key's revocation",
    "a subkey revocation right after the key packet of its key's block",
    "beside a second database holding a look-alike of the owner's key, the owner's word on an introducer there "
    "and its revocation beside it, both by key ID alone",
    "beside a second database holding a look-alike of the owner's key, the owner's revocation of its word on an "
    "introducer there and the word beside it, both by key ID alone"};
static_assert(std::size(kShapeNames) == ShapeCount);

struct SubKey {
    std::unique_ptr<Key> key;
    Bytes binding;
    bool signs = false;
};

struct Person {
    int index = 0;
    std::unique_ptr<Key> key;
    std::vector<std::string> uids;
    std::vector<Bytes> selfSigs;  // per user ID; empty: none
    std::vector<Bytes> certs;     // by others, on the first user ID
    std::vector<Bytes> direct;    // direct-key signatures in the block
    std::vector<SubKey> subkeys;
    bool own = false;
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed), side_(seed * 2654435761u + 97) {}

    World make()
    {
        World w;
        w.shapeNames.assign(std::begin(kShapeNames), std::end(kShapeNames));
        // Each seed's keys were made on a day of 2020, so that a seed
        // replays the same bytes any day; an expiry lies 10 to 200 days
        // after that (long passed), or twenty years after.
        t0_ = 1577836800u + std::uint32_t(rng_() % 365) * kDay;
        std::vector<int> pool(std::size(qeltest::kTestRSAKeys));
        for (std::size_t i = 0; i < pool.size(); ++i)
            pool[i] = int(i);
        std::shuffle(pool.begin(), pool.end(), rng_);
        next_ = pool;
        const int count = 5 + int(rng_() % 4);
        for (int i = 0; i < count; ++i)
            people_.push_back(makePerson(i));
        people_[0].own = true;
        // Designated revokers, named by direct-key signatures of the block.
        for (Person &p : people_)
            if (chance(15)) {
                const Person &r = people_[pick(people_.size())];
                if (&r != &p) {
                    revokers_[p.index] = r.index;
                    p.direct.push_back(designation(p, r, t0_ + 50, false));
                }
            }
        // A web to begin with: the owner and others certify some keys in
        // their blocks.
        for (std::size_t i = 1; i < people_.size(); ++i)
            for (std::size_t c = 0; c < i; ++c)
                if (chance(c == 0 ? 50 : 20)) {
                    Person &p = people_[i];
                    p.certs.push_back(sig(*people_[c].key, uidPlace(p, 0), 0x10,
                                          {t0_ + 150 + std::uint32_t(c), {}, chance(80), chance(4)}));
                }
        for (Person &p : people_)
            add(w, "block of " + name(p), block(p, false),
                {revokers_.count(p.index) != 0 ? DesignatingBlock : KeyBlock});
        w.own = block(people_[0], true);
        w.ownerTrust[packet(5, people_[0].key->secretBody)] = 7;
        for (std::size_t i = 1; i < people_.size(); ++i)
            if (const int level = int(rng_() % 5); level >= 2) {
                w.ownerTrust[packet(6, people_[i].key->body)] = level <= 3 ? 5 : 6;
                introducers_.push_back(int(i));
            }
        for (int u = 0, n = 14 + int(rng_() % 10); u < n; ++u)
            update(w);
        for (Person &p : people_) {
            w.messages.push_back({"message of " + name(p), message(*p.key), p.key->body});
            for (std::size_t s = 0; s < p.subkeys.size(); ++s)
                if (p.subkeys[s].signs)
                    w.messages.push_back({"message of " + name(p) + "'s subkey " + std::to_string(s),
                                          message(*p.subkeys[s].key), p.key->body});
        }
        strangers(w);
        keyIDOnlyRevocations(w);
        w.sigs = std::move(facts_);
        return w;
    }

private:
    bool chance(int percent) { return int(rng_() % 100) < percent; }
    std::size_t pick(std::size_t n) { return std::size_t(rng_() % n); }
    std::uint32_t when() { return t0_ + 300 + std::uint32_t(rng_() % 100000); }
    // A key expiry (seconds after creation): long passed, or far ahead.
    std::uint32_t expiry() { return chance(50) ? (10 + std::uint32_t(rng_() % 190)) * kDay : 7300 * kDay; }
    std::string name(const Person &p) { return "K" + std::to_string(p.index); }

    std::unique_ptr<Key> newKey(std::uint32_t created)
    {
        const int i = next_.back();
        next_.pop_back();
        return std::make_unique<Key>(qeltest::kTestRSAKeys[i], created);
    }

    // Where a signature is made over.
    static Place keyPlace(const Person &p) { return {p.key->body, 0, {}}; }
    static Place uidPlace(const Person &p, std::size_t u) { return {p.key->body, 13, Bytes(p.uids[u].begin(), p.uids[u].end())}; }
    static Place subPlace(const Person &p, std::size_t s) { return {p.key->body, 14, p.subkeys[s].key->body}; }

    // The material a signature over the place hashes.
    Bytes material(const Place &at) const
    {
        const Person &p = owner(at);
        Bytes out = p.key->material_();
        if (at.tag == 13)
            out = out + uidMaterial(std::string(at.part.begin(), at.part.end()));
        if (at.tag == 14)
            for (const SubKey &s : p.subkeys)
                if (s.key->body == at.part)
                    out = out + s.key->material_();
        return out;
    }
    const Person &owner(const Place &at) const
    {
        if (building_ != nullptr && building_->key->body == at.key)
            return *building_;
        for (const Person &p : people_)
            if (p.key->body == at.key)
                return p;
        return people_.front();
    }

    // A signature by `signer` over the place, its facts kept for the model.
    Bytes sig(const Key &signer, const Place &at, std::uint8_t type, const SigOptions &o, const Bytes &designates = {})
    {
        const Bytes body = signature(signer, material(at), type, o);
        facts_[body] = SigFacts{at, type, signer.body, o.damaged, designates};
        return body;
    }

    // A direct-key signature of p naming r as its revoker.
    Bytes designation(const Person &p, const Person &r, std::uint32_t created, bool damaged)
    {
        Bytes data{0x80, 1};
        data = data + r.key->fpr;
        return sig(*p.key, keyPlace(p), 0x1F, {created, {subpacket(12, data)}, true, damaged}, r.key->body);
    }

    int add(World &w, const std::string &label, const Bytes &bytes, std::vector<int> shapes, int after = -1,
            int afterShape = -1)
    {
        w.pieces.push_back({label, bytes, std::move(shapes), after, afterShape});
        return int(w.pieces.size()) - 1;
    }

    Person makePerson(int index)
    {
        Person p;
        building_ = &p;
        p.index = index;
        p.key = newKey(t0_ + std::uint32_t(index) * 60);
        const std::string n = "K" + std::to_string(index);
        p.uids.push_back(n + " <k" + std::to_string(index) + "@example.org>");
        if (chance(35))
            p.uids.push_back(n + " Other <k" + std::to_string(index) + "@example.net>");
        for (std::size_t u = 0; u < p.uids.size(); ++u) {
            if (chance(6)) {
                p.selfSigs.emplace_back(); // a user ID its key never signed
                continue;
            }
            std::vector<Bytes> hashed{subpacket(27, {0x03})};
            if (chance(35))
                hashed.push_back(expiryOf(9, expiry()));
            if (u == 1 && chance(50))
                hashed.push_back(subpacket(25, {1}));
            // One draw after another, in the order the seeds were first drawn
            // in (the order of a call's arguments is the compiler's: a seed
            // must make the same world in every build).
            const bool namesFingerprint = chance(80), damaged = chance(6);
            const std::uint8_t type = chance(80) ? 0x13 : 0x10;
            p.selfSigs.push_back(sig(*p.key, uidPlace(p, u), type, {t0_ + 100, hashed, namesFingerprint, damaged}));
        }
        if (chance(25)) {
            std::vector<Bytes> hashed;
            if (chance(60))
                hashed.push_back(expiryOf(9, expiry()));
            p.direct.push_back(sig(*p.key, keyPlace(p), 0x1F, {t0_ + 90, hashed, true, chance(6)}));
        }
        for (int s = 0, count = int(rng_() % 3); s < count; ++s) {
            SubKey sub;
            sub.key = newKey(t0_ + 200 + std::uint32_t(s));
            sub.signs = chance(45);
            p.subkeys.push_back(std::move(sub));
            const bool damaged = chance(5), namesFingerprint = chance(80), consents = chance(85);
            const std::uint32_t expires = chance(30) ? expiry() : 0;
            p.subkeys.back().binding = binding(p, std::size_t(s), t0_ + 210, expires, consents, namesFingerprint, damaged);
        }
        building_ = nullptr;
        return p;
    }

    // A binding of p's subkey s: its flags, its consent (a back-signature,
    // embedded) where it signs and `consents`, and a key expiry (0: none).
    Bytes binding(const Person &p, std::size_t s, std::uint32_t created, std::uint32_t keyExpiry, bool consents,
                  bool namesFingerprint, bool damaged)
    {
        const SubKey &sub = p.subkeys[s];
        std::vector<Bytes> hashed{subpacket(27, {std::uint8_t(sub.signs ? 0x02 : 0x0C)})};
        if (sub.signs && consents)
            hashed.push_back(subpacket(32, signature(*sub.key, p.key->material_() + sub.key->material_(), 0x19,
                                                     {created, {}, true, false})));
        if (keyExpiry != 0)
            hashed.push_back(expiryOf(9, keyExpiry));
        return sig(*p.key, subPlace(p, s), 0x18, {created, hashed, namesFingerprint, damaged});
    }

    Bytes keyPacket(const Person &p, bool secret) const
    {
        return secret ? packet(5, p.key->secretBody) : packet(6, p.key->body);
    }

    Bytes uidPacket(const std::string &uid) const { return packet(13, Bytes(uid.begin(), uid.end())); }

    Bytes block(const Person &p, bool secret) const
    {
        Bytes out = keyPacket(p, secret);
        for (const Bytes &d : p.direct)
            out = out + packet(2, d);
        for (std::size_t u = 0; u < p.uids.size(); ++u) {
            out = out + uidPacket(p.uids[u]);
            if (!p.selfSigs[u].empty())
                out = out + packet(2, p.selfSigs[u]);
            if (u == 0)
                for (const Bytes &c : p.certs)
                    out = out + packet(2, c);
        }
        for (const SubKey &s : p.subkeys)
            out = out + packet(14, s.key->body) + packet(2, s.binding);
        return out;
    }

    // The key an update is about: an introducer (a key the user gives
    // owner trust) as often as not where `introducer`; the user's own key
    // now and then (a change to it reaches every key's trust, so that a
    // step touching it is brought up to date over every key).
    Person &about(bool introducer)
    {
        if (introducer && !introducers_.empty() && chance(60))
            return people_[std::size_t(introducers_[pick(introducers_.size())])];
        if (chance(8))
            return people_[0];
        return people_[1 + pick(people_.size() - 1)];
    }

    // One signature (or a pair) that may arrive after the keys: the piece
    // it travels in (its key's packet and what it is on, or alone, or
    // appended to its key's whole block after the wrong part).
    void update(World &w)
    {
        const std::uint32_t kind = std::uint32_t(rng_() % 20);
        Person &p = about(kind == 0 || kind == 1 || kind == 16);
        const std::size_t u = pick(p.uids.size());
        const Place onKey = keyPlace(p), onUID = uidPlace(p, u);
        const bool damaged = chance(8);
        const std::string tail = damaged ? " (damaged)" : "";
        std::vector<int> marks;
        if (damaged)
            marks.push_back(Damaged);
        const auto with = [&](std::initializer_list<int> more) {
            std::vector<int> out = marks;
            out.insert(out.end(), more);
            return out;
        };
        SigOptions o{when(), {}, chance(80), damaged};
        const Bytes keyP = keyPacket(p, false), uidP = uidPacket(p.uids[u]);
        switch (kind) {
        case 0: { // a newer self-signature: renewed, shortened or without expiry
            o.hashed = {subpacket(27, {0x03})};
            if (chance(70))
                o.hashed.push_back(expiryOf(9, expiry()));
            const Bytes s = sig(*p.key, onUID, 0x13, o);
            add(w, "newer self-signature on " + name(p) + tail, keyP + uidP + packet(2, s), with({NewerSelfSig}));
            break;
        }
        case 1: { // a newer direct-key signature
            if (chance(70))
                o.hashed.push_back(expiryOf(9, expiry()));
            const Bytes s = packet(2, sig(*p.key, onKey, 0x1F, o));
            if (chance(50))
                add(w, "direct-key signature of " + name(p) + tail, keyP + s, with({DirectWithKey}));
            else if (chance(50))
                add(w, "direct-key signature of " + name(p) + " alone" + tail, s, with({DirectAlone}));
            else
                add(w, "block of " + name(p) + " then its direct-key signature" + tail, block(p, false) + s,
                    with({DirectAfterBlock}));
            break;
        }
        case 2: { // a key revocation, by the key or its designated revoker
            const auto r = revokers_.find(p.index);
            const bool byRevoker = r != revokers_.end() && chance(50);
            const Key &signer = byRevoker ? *people_[std::size_t(r->second)].key : *p.key;
            o.hashed.push_back(subpacket(29, {0}));
            const Bytes s = packet(2, sig(signer, onKey, 0x20, o));
            const std::string what = std::string(byRevoker ? "designated " : "") + "revocation of " + name(p) + tail;
            const int by = byRevoker ? DesignatedRevocation : SelfRevocation;
            if (byRevoker && chance(35))
                add(w, "block of " + name(p) + " then its " + what, block(p, false) + s,
                    with({by, RevocationAfterBlock}));
            else if (chance(50))
                add(w, what, keyP + s, with({by}));
            else
                add(w, what + " alone", s, with({by, RevocationAlone}));
            break;
        }
        case 3: { // a subkey revocation: with its subkey, alone, or after the block
            if (p.subkeys.empty())
                return update(w);
            const std::size_t s = pick(p.subkeys.size());
            o.hashed.push_back(subpacket(29, {0}));
            const Bytes r = packet(2, sig(*p.key, subPlace(p, s), 0x28, o));
            const std::string what = "revocation of " + name(p) + "'s subkey " + std::to_string(s) + tail;
            int piece = 0;
            switch (rng_() % 3) {
            case 0: piece = add(w, what, keyP + packet(14, p.subkeys[s].key->body) + r, with({SubkeyRevocationWithSubkey})); break;
            case 1: piece = add(w, what + " alone", r, with({SubkeyRevocationAlone})); break;
            default: piece = add(w, "block of " + name(p) + " then " + what, block(p, false) + r, with({SubkeyRevocationAfterBlock})); break;
            }
            // The same revocation away from its subkey, right after a copy
            // of its key's packet (with the key's revocation after it or
            // before it) or right after the key packet of its key's block:
            // it joins the subkey it was made over, as gpg reads it. (The
            // variants draw nothing: a step takes one in place of the piece
            // now and then.)
            const Bytes keyRevocation = packet(2, sig(*p.key, onKey, 0x20, {o.created, {subpacket(29, {0})}, true, false}));
            const Bytes whole = block(p, false);
            const struct {
                const char *how;
                Bytes bytes;
                int shape;
            } kPlaces[] = {
                {" right after its key's packet", keyP + r, SubkeyRevocationAfterKeyPacket},
                {" right after its key's packet, then the key's revocation", keyP + r + keyRevocation,
                 SubkeyRevocationThenKeyRevocation},
                {" after its key's packet and the key's revocation", keyP + keyRevocation + r,
                 SubkeyRevocationAfterKeyRevocation},
                {" right after the key packet of its key's block",
                 keyP + r + Bytes(whole.begin() + std::ptrdiff_t(keyP.size()), whole.end()), SubkeyRevocationFirstInBlock},
            };
            for (const auto &place : kPlaces)
                w.variants.push_back({what + place.how, place.bytes, with({place.shape}), -1, -1, piece});
            break;
        }
        case 4: { // the key withdraws a user ID
            const Bytes s = sig(*p.key, onUID, 0x30, o);
            add(w, name(p) + " withdraws user ID " + std::to_string(u) + tail, keyP + uidP + packet(2, s),
                with({UserIDWithdrawn}));
            break;
        }
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: { // a certification by another key (the owner's as often as not), perhaps a trust signature
            const Person &c = people_[chance(40) ? 0 : pick(people_.size())];
            if (&c == &p)
                return update(w);
            o.created = t0_ + 250 + std::uint32_t(rng_() % 50);
            std::string what = "certification of " + name(p) + " by " + name(c);
            std::vector<int> shapes = with({Certification});
            // Trust signatures mostly by the owner and the keys it trusts,
            // so that they chain.
            const bool trusted = c.index == 0 || std::find(introducers_.begin(), introducers_.end(), c.index) != introducers_.end();
            if (chance(trusted ? 25 : 8)) {
                o.hashed.push_back(subpacket(5, {std::uint8_t(1 + rng_() % 2), std::uint8_t(chance(50) ? 120 : 60)}));
                what = "trust signature on " + name(p) + " by " + name(c);
                shapes.push_back(TrustSignature);
                if (chance(30)) {
                    const std::string expression = chance(50) ? "<[^>]+[@.]example\\.org>$" : "<[^>]+[@.]example\\.com>$";
                    Bytes data(expression.begin(), expression.end());
                    data.push_back(0);
                    o.hashed.push_back(subpacket(6, data));
                    what += " with a regular expression";
                    shapes.push_back(TrustSignatureRegex);
                }
            }
            if (chance(10)) {
                o.hashed.push_back(expiryOf(3, 5 * kDay));
                what += " that expired";
                shapes.push_back(ExpiredCertification);
            }
            const Bytes s = sig(*c.key, onUID, std::uint8_t(0x10 + rng_() % 4), o);
            const int certified = add(w, what + tail, keyP + uidP + packet(2, s), shapes);
            // Its revocation by the certifier, later or in the same second.
            const int r = int(rng_() % 100);
            if (r < 35) {
                const bool same = r < 12;
                const SigOptions then{o.created + (same ? 0 : 1000), {}, true, false};
                const Bytes revocation = sig(*c.key, onUID, 0x30, then);
                add(w, std::string("revocation ") + (same ? "in the same second " : "") + "of the " + what,
                    keyP + uidP + packet(2, revocation), {same ? CertificationRevokedSameSecond : CertificationRevoked},
                    certified, -1);
            }
            // A trust signature's revocation made in the same second, now
            // and then (drawn apart) ahead of it in one block: read first,
            // it still wins the tie.
            if (r >= 12 && std::find(shapes.begin(), shapes.end(), TrustSignature) != shapes.end() &&
                side_() % 100 < 50) {
                const Bytes revocation = sig(*c.key, onUID, 0x30, {o.created, {}, true, false});
                add(w, "revocation in the same second ahead of the " + what,
                    keyP + uidP + packet(2, revocation) + packet(2, s), {TrustSignatureRevokedAhead});
            }
            break;
        }
        case 10: { // a newer binding of a subkey: its expiry renewed, shortened or dropped
            if (p.subkeys.empty())
                return update(w);
            const std::size_t s = pick(p.subkeys.size());
            const Bytes b = binding(p, s, o.created, chance(60) ? expiry() : 0, true, o.namesFingerprint, damaged);
            add(w, "newer binding of " + name(p) + "'s subkey " + std::to_string(s) + tail,
                keyP + packet(14, p.subkeys[s].key->body) + packet(2, b), with({NewerBinding}));
            break;
        }
        case 11: { // a designation in a copy of its own, and a revocation by that revoker in another
            if (revokers_.count(p.index) != 0)
                return update(w);
            const std::size_t ri = pick(people_.size());
            if (people_[ri].index == p.index)
                return update(w);
            const Person &r = people_[ri];
            revokers_[p.index] = r.index;
            const Bytes d = designation(p, r, o.created, false);
            p.direct.push_back(d);
            const int designated = add(w, "designation of " + name(r) + " as revoker of " + name(p),
                                       keyP + packet(2, d), {LateDesignation});
            SigOptions later{o.created + 500 + std::uint32_t(rng_() % 1000), {subpacket(29, {0})}, chance(80), damaged};
            const bool subkey = !p.subkeys.empty() && chance(30);
            const std::size_t sk = subkey ? pick(p.subkeys.size()) : 0;
            const Bytes revocation = subkey ? sig(*r.key, subPlace(p, sk), 0x28, later) : sig(*r.key, onKey, 0x20, later);
            const std::string what = (subkey ? "revocation of " + name(p) + "'s subkey " + std::to_string(sk)
                                             : "revocation of " + name(p)) +
                                     " by its revoker " + name(r) + tail;
            const Bytes copy = subkey ? keyP + packet(14, p.subkeys[sk].key->body) : keyP;
            const int revoked = add(w, what + " without the designation", copy + packet(2, revocation),
                                    with({RevocationWithoutDesignation, subkey ? DesignatedSubkeyRevocation : DesignatedRevocation}),
                                    designated, RevocationAfterDesignation);
            w.pieces[std::size_t(designated)].after = revoked;
            w.pieces[std::size_t(designated)].afterShape = DesignationAfterRevocation;
            if (chance(40))
                add(w, what + " alone", packet(2, revocation), with({RevocationAlone}), designated,
                    RevocationAfterDesignation);
            break;
        }
        case 12: { // a signature made ahead of the clock: it counts from its time on, not before
            // (a fixed time in 2038, so that a seed replays the same bytes any day)
            o.created = 2145916800u + std::uint32_t(rng_() % (100 * kDay));
            const std::string ahead = " made ahead of the clock" + tail;
            switch (rng_() % 4) {
            case 0: { // a newer self-signature whose expiry has passed
                o.hashed = {subpacket(27, {0x03}), expiryOf(9, (10 + std::uint32_t(rng_() % 190)) * kDay)};
                add(w, "newer self-signature on " + name(p) + ahead, keyP + uidP + packet(2, sig(*p.key, onUID, 0x13, o)),
                    with({AheadSelfSig}));
                break;
            }
            case 1: // a key revocation
                add(w, "revocation of " + name(p) + ahead, keyP + packet(2, sig(*p.key, onKey, 0x20, o)),
                    with({AheadRevocation}));
                break;
            case 2: // the key withdraws a user ID
                add(w, name(p) + " withdraws user ID " + std::to_string(u) + ahead,
                    keyP + uidP + packet(2, sig(*p.key, onUID, 0x30, o)), with({AheadWithdrawal}));
                break;
            default: { // a certification by another key
                const Person &c = people_[chance(50) ? 0 : pick(people_.size())];
                if (&c == &p)
                    return update(w);
                add(w, "certification of " + name(p) + " by " + name(c) + ahead,
                    keyP + uidP + packet(2, sig(*c.key, onUID, 0x10, o)), with({AheadCertification}));
                break;
            }
            }
            break;
        }
        case 13: { // signatures that name or revoke the wrong thing
            const Person &c = people_[chance(50) ? 0 : pick(people_.size())];
            const Person &other = people_[pick(people_.size())];
            if (&c == &p || &other == &c)
                return update(w);
            switch (rng_() % 3) {
            case 0: { // a certification whose issuer fingerprint names another key than its signer
                o.named = other.key.get();
                o.created = t0_ + 250 + std::uint32_t(rng_() % 50);
                add(w, "certification of " + name(p) + " by " + name(c) + " naming " + name(other) + "'s fingerprint" + tail,
                    keyP + uidP + packet(2, sig(*c.key, onUID, 0x10, o)), with({NamesAnotherFingerprint}));
                break;
            }
            case 1: { // a certification, and its revocation dated before it (which revokes nothing)
                o.created = t0_ + 2000 + std::uint32_t(rng_() % 50);
                const Bytes cert = sig(*c.key, onUID, 0x10, o);
                const Bytes early = sig(*c.key, onUID, 0x30, {o.created - 1000, {}, true, false});
                add(w, "certification of " + name(p) + " by " + name(c) + tail, keyP + uidP + packet(2, cert),
                    with({Certification}));
                add(w, "revocation dated before the certification of " + name(p) + " by " + name(c),
                    keyP + uidP + packet(2, early), {RevocationBeforeCertification});
                break;
            }
            default: { // a subkey revoked by the key's designated revoker
                const auto r = revokers_.find(p.index);
                if (r == revokers_.end() || p.subkeys.empty())
                    return update(w);
                const std::size_t sk = pick(p.subkeys.size());
                o.hashed.push_back(subpacket(29, {0}));
                const Bytes s = packet(2, sig(*people_[std::size_t(r->second)].key, subPlace(p, sk), 0x28, o));
                const std::string what = "designated revocation of " + name(p) + "'s subkey " + std::to_string(sk) + tail;
                if (chance(50))
                    add(w, what, keyP + packet(14, p.subkeys[sk].key->body) + s, with({DesignatedSubkeyRevocation}));
                else
                    add(w, "block of " + name(p) + " then " + what, block(p, false) + s,
                        with({DesignatedSubkeyRevocation, SubkeyRevocationAfterBlock}));
                break;
            }
            }
            break;
        }
        case 14: { // a newer self-signature with a signature expiration, passed or far ahead
            const bool passed = chance(55);
            o.hashed = {subpacket(27, {0x03}), expiryOf(9, 3650 * kDay),
                        expiryOf(3, passed ? 20 * kDay : 14600 * kDay)};
            const std::string what = std::string("newer self-signature on ") + name(p) + " whose signature " +
                                     (passed ? "expired" : "expires far ahead");
            const int shape = passed ? SigExpirationPassed : SigExpirationAhead;
            if (chance(25) && !p.subkeys.empty()) {
                // On a subkey's binding instead.
                const std::size_t s = pick(p.subkeys.size());
                o.hashed = {subpacket(27, {std::uint8_t(p.subkeys[s].signs ? 0x02 : 0x0C)}),
                            expiryOf(3, passed ? 20 * kDay : 14600 * kDay)};
                if (p.subkeys[s].signs)
                    o.hashed.push_back(subpacket(32, signature(*p.subkeys[s].key,
                                                               p.key->material_() + p.subkeys[s].key->material_(),
                                                               0x19, {o.created, {}, true, false})));
                add(w, "newer binding of " + name(p) + "'s subkey " + std::to_string(s) + " whose signature " +
                           (passed ? "expired" : "expires far ahead") + tail,
                    keyP + packet(14, p.subkeys[s].key->body) + packet(2, sig(*p.key, subPlace(p, s), 0x18, o)),
                    with({shape, NewerBinding}));
                break;
            }
            add(w, what + tail, keyP + uidP + packet(2, sig(*p.key, onUID, 0x13, o)), with({shape, NewerSelfSig}));
            break;
        }
        case 15: { // a user ID withdrawn, or a subkey revoked, in the same second as its newest self-signature
            o.damaged = false;
            if (!p.subkeys.empty() && chance(40)) {
                const std::size_t s = pick(p.subkeys.size());
                const Bytes b = binding(p, s, o.created, 0, true, true, false);
                const Bytes r = sig(*p.key, subPlace(p, s), 0x28, {o.created, {subpacket(29, {0})}, true, false});
                const Bytes sub = keyP + packet(14, p.subkeys[s].key->body);
                if (chance(50)) {
                    add(w, "newer binding of " + name(p) + "'s subkey " + std::to_string(s) + " and its revocation in the same second",
                        sub + packet(2, b) + packet(2, r), {SubkeyRevokedSameSecond, NewerBinding});
                } else {
                    const int bound = add(w, "newer binding of " + name(p) + "'s subkey " + std::to_string(s), sub + packet(2, b),
                                          {NewerBinding});
                    add(w, "revocation of " + name(p) + "'s subkey " + std::to_string(s) + " in the same second as its binding",
                        sub + packet(2, r), {}, bound, SubkeyRevokedSameSecond);
                }
                break;
            }
            o.hashed = {subpacket(27, {0x03})};
            const Bytes s = sig(*p.key, onUID, 0x13, o);
            const Bytes r = sig(*p.key, onUID, 0x30, {o.created, {}, true, false});
            if (chance(50)) {
                add(w, "newer self-signature on " + name(p) + " and its withdrawal in the same second",
                    keyP + uidP + packet(2, s) + packet(2, r), {WithdrawnSameSecond, NewerSelfSig});
            } else {
                const int signed_ = add(w, "newer self-signature on " + name(p), keyP + uidP + packet(2, s), {NewerSelfSig});
                add(w, name(p) + " withdraws user ID " + std::to_string(u) + " in the same second as its self-signature",
                    keyP + uidP + packet(2, r), {UserIDWithdrawn}, signed_, WithdrawnSameSecond);
            }
            break;
        }
        case 16: { // an introducer's expiry set (passed), then lifted by a newer self-signature without one
            o.damaged = false;
            o.hashed = {subpacket(27, {0x03}), expiryOf(9, (10 + std::uint32_t(rng_() % 190)) * kDay)};
            const Bytes set = sig(*p.key, onUID, 0x13, o);
            SigOptions lifted{o.created + 100 + std::uint32_t(rng_() % 1000), {subpacket(27, {0x03})}, chance(80), false};
            if (chance(40))
                lifted.hashed.push_back(expiryOf(9, 7300 * kDay));
            const Bytes lift = sig(*p.key, onUID, 0x13, lifted);
            const int first = add(w, "newer self-signature on " + name(p) + " whose expiry passed",
                                  keyP + uidP + packet(2, set), {IntroducerExpirySet, NewerSelfSig});
            add(w, "renewal of " + name(p), keyP + uidP + packet(2, lift), {NewerSelfSig}, first, IntroducerExpiryLifted);
            break;
        }
        default: { // a version 3 key sharing the key's ID
            // Only where that ID is odd: a version 3 key's ID is the low 64
            // bits of its RSA modulus, which is odd; a packet ending in an
            // even ID is refused as a key, of no key ID, and shares none
            // (SubkeySignerTakenOut holds that case).
            const std::uint8_t *id = p.key->kid.data();
            if ((id[7] & 1) == 0 || kind < 19)
                return kind < 19 ? update(w) : void();
            Bytes modulus(128);
            for (std::size_t i = 0; i < 120; ++i)
                modulus[i] = std::uint8_t(rng_());
            modulus[0] |= 0x80;
            std::copy(id, id + 8, modulus.end() - 8);
            Bytes body{3};
            put32(body, t0_);
            put16(body, 0);
            body.push_back(1);
            body = body + mpi(modulus) + mpi({1, 0, 1});
            add(w, "a version 3 key with " + name(p) + "'s ID", packet(6, body) + uidPacket("stranger <stranger@example.org>"),
                {Version3Stranger});
            break;
        }
        }
    }

    // Version 3 keys made with their secrets to the key IDs of the owner's
    // key and of introducers (where odd: an RSA modulus is), each certifying
    // another key, now and then with a trust signature: for a second
    // database beside a database that holds the key of that ID, where what
    // the stranger made counts as the stranger alone. At most two a world
    // (each costs a prime search), drawn apart after the rest, so that a
    // seed's world stays what it was.
    void strangers(World &w)
    {
        std::vector<const Person *> namesakes;
        for (const Person &p : people_)
            if ((p.index == 0 || std::find(introducers_.begin(), introducers_.end(), p.index) != introducers_.end()) &&
                (p.key->kid[7] & 1) != 0)
                namesakes.push_back(&p);
        std::shuffle(namesakes.begin(), namesakes.end(), side_);
        if (namesakes.size() > 2)
            namesakes.resize(2);
        for (const Person *p : namesakes) {
            const Person &t = people_[1 + std::size_t(side_() % (people_.size() - 1))];
            if (&t == p)
                continue;
            const Key stranger = Key::versionThree(p->key->kid, t0_ + 10, side_);
            if (p->index == 0)
                ownerLookAlike_ = stranger;
            SigOptions o{t0_ + 260 + std::uint32_t(side_() % 50), {}, false, false};
            std::string what = "certification";
            if (side_() % 100 < 30) {
                o.hashed.push_back(subpacket(5, {1, 120}));
                what = "trust signature";
            }
            const Bytes cert = sig(stranger, uidPlace(t, 0), std::uint8_t(0x10 + side_() % 4), o);
            w.besideOnly.push_back({{"a version 3 key made with its secret to " + name(*p) + "'s ID, its " + what +
                                         " on " + name(t),
                                     packet(6, stranger.body) + uidPacket("stranger <stranger@example.org>") +
                                         keyPacket(t, false) + uidPacket(t.uids[0]) + packet(2, cert),
                                     {}},
                                    p->key->body,
                                    t.key->body,
                                    {}});
        }
    }

    // Where the owner's key has a look-alike S (drawn apart, after the
    // strangers: a seed's world keeps what it was): the owner's word on a
    // user ID of an introducer I (a certification, or a trust signature)
    // and its revocation made a day later, each naming its issuer by key ID
    // alone, split between a second database that holds S and I's user ID
    // and a copy of the database held beside it; now and then S's own
    // revocation of the word (made with its secret) on either side. What
    // the second database holds by the owner's ID is recorded there under
    // S, yet counts as the owner's key beside the database that holds it:
    // the word split from its revocation is withdrawn as in one database
    // of both, and S's revocation withdraws nothing of the owner's.
    void keyIDOnlyRevocations(World &w)
    {
        if (!ownerLookAlike_ || introducers_.empty())
            return;
        const Key &stranger = *ownerLookAlike_;
        const Person &owner = people_[0];
        const Person &i = people_[std::size_t(introducers_[side_() % introducers_.size()])];
        const std::size_t u = side_() % i.uids.size();
        const Place onUID = uidPlace(i, u);
        SigOptions o{t0_ + 320 + std::uint32_t(side_() % 50), {}, false, false};
        std::string what = "certification";
        if (side_() % 100 < 40) {
            o.hashed.push_back(subpacket(5, {1, 120}));
            what = "trust signature";
        }
        const Bytes word = sig(*owner.key, onUID, std::uint8_t(0x10 + side_() % 4), o);
        const SigOptions later{o.created + kDay, {}, false, false};
        const Bytes revocation = sig(*owner.key, onUID, 0x30, later);
        const Bytes strangersRevocation = sig(stranger, onUID, 0x30, later);
        what = name(owner) + "'s " + what + " on " + name(i) + "'s user ID " + std::to_string(u) + " by key ID alone";
        const Bytes onI = keyPacket(i, false) + uidPacket(i.uids[u]);
        // In the second database I's user ID as I bound it, beside S.
        const Bytes here = packet(6, stranger.body) + uidPacket("stranger <stranger@example.org>") + onI +
                           (i.selfSigs[u].empty() ? Bytes{} : packet(2, i.selfSigs[u]));
        for (const bool wordHere : {true, false}) {
            Bytes d = here + packet(2, wordHere ? word : revocation);
            Bytes g = onI + packet(2, wordHere ? revocation : word);
            std::string label = "a version 3 key made with its secret to " + name(owner) + "'s ID, " +
                                (wordHere ? "the " + what + ", its revocation in the other"
                                          : "the revocation of the " + what + ", the word in the other");
            switch (side_() % 3) {
            case 1:
                d = d + packet(2, strangersRevocation);
                label += "; its own revocation of the word";
                break;
            case 2:
                g = g + packet(2, strangersRevocation);
                label += "; its own revocation of the word in the other";
                break;
            default:
                break;
            }
            w.besideOnly.push_back({{label, d, {wordHere ? OwnerWordBesideItsRevocation : OwnerRevocationBesideItsWord}},
                                    owner.key->body,
                                    i.key->body,
                                    g});
        }
    }

    // A one-pass signed binary message by the key or subkey.
    Bytes message(const Key &signer)
    {
        const std::string text = "Signed by a key of the world.\n";
        const Bytes data(text.begin(), text.end());
        SigOptions o{t0_ + 400, {}, chance(70), false};
        Bytes literal{'b', 3, 'm', 's', 'g'};
        put32(literal, t0_ + 400);
        Bytes onePass{3, 0x00, 8, 1};
        onePass = onePass + signer.kid + Bytes{1};
        return packet(4, onePass) + packet(11, literal + data) + packet(2, signature(signer, data, 0x00, o));
    }

    std::mt19937_64 rng_;
    // Draws of shapes added later, apart from rng_, so that a seed's world
    // keeps what it was.
    std::mt19937_64 side_;
    std::uint32_t t0_ = 0;
    std::vector<int> next_;
    std::vector<Person> people_;
    std::map<int, int> revokers_;
    std::vector<int> introducers_;
    // The version 3 key made with its secret to the owner's key ID, where
    // one was made.
    std::optional<Key> ownerLookAlike_;
    std::map<Bytes, SigFacts> facts_;
    // The person being made (not yet among the people).
    const Person *building_ = nullptr;
};

#endif

class RoadsDiffOpenPGP : public RoadsDiffTest {};

#ifdef QEL_HAVE_OPENSSL
// The seeds CI runs: together they reach every step kind, every shape the
// generator makes and every refusal the model allows (the test fails where
// a change to the generator or the steps loses one): the first 150, and
// nineteen more that reach what the first 150 reach but rarely (among
// them: a designated revocation
// right after its key's block; a trust signature on a user ID its key never
// bound, committed and opened again; two whose second database holds the
// introducers the owner's key certified, beside a database holding that key
// and a key they certified; a trust signature held in a ring ahead of a
// version 3 key made to its signer's ID, opened again; two whose trust
// signature's same-second revocation is read first, ahead of it in one
// block or a step before it; one whose subkey revocation alone follows a
// copy of its key's packet and the key's revocation, the subkey held from
// an earlier step; one whose second database holds a version 3 key made
// to the ID of the owner's key held beside it, and a key the owner
// certified, propagated beside it; one whose second database holds a copy
// of an introducer restricted by a regular expression, and of a key outside
// it that the introducer's copy in the database held made a trust
// signature on; one whose second database holds a version 3 key, with its
// secret, made to the ID of the owner's key held in the database beside it,
// which certifies a key the owner certified, checked and propagated beside
// it; one whose owner revoked its certification on an introducer's first
// user ID and certified its second, the introducer's copy held beside a
// version 3 key made to the owner's ID).
const std::vector<std::uint64_t> kCISeeds = [] {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= 150; ++seed)
        seeds.push_back(seed);
    for (const std::uint64_t seed : {174ull, 199ull, 250ull, 292ull, 363ull, 12958547360226756161ull,
                                     5226950658176344870ull, 3762668038963914715ull, 13584664431187353303ull,
                                     11761297173932035829ull, 1603745477056811583ull, 3016743403917780087ull,
                                     17054678731933605286ull, 8617010062029109196ull,
                                     10170330563444340994ull, 17434864427397753609ull,
                                     3398391438163644034ull, 14494269843070119372ull,
                                     9156249781591498003ull})
        seeds.push_back(seed);
    return seeds;
}();
constexpr int kCISteps = 12;
#endif

// Fixed seeds in CI (QEL_TEST_SEED replays one, with QEL_TEST_STEPS where
// the run that found it took more steps; QEL_TEST_LONG=K adds K fresh
// seeds, each printed); each a world and a run of steps over every road.
TEST_F(RoadsDiffOpenPGP, EveryStepOnEveryRoadHoldsWhatItWasGivenAndAnswersAsAFreshOpen)
{
#ifndef QEL_HAVE_OPENSSL
    GTEST_SKIP() << "no OpenSSL to sign the generated keys with";
#else
    if (portableRun())
        GTEST_SKIP() << "no kernel code of its own: run once";
    const int steps = qeltest::testSteps(kCISteps);
    // QEL_TEST_KEEP_GOING=1 runs every seed past a failure (to see every
    // seed that fails, each failure naming its seed); otherwise the test
    // stops at its first failing seed.
    const char *keep = std::getenv("QEL_TEST_KEEP_GOING");
    const bool keepGoing = keep != nullptr && *keep != 0 && *keep != '0';
    for (const std::uint64_t seed : qeltest::testSeeds(kCISeeds)) {
        Generator generator(seed);
        const World world = generator.make();
        runSeed(seed, world, steps);
        if (HasFailure() && !keepGoing)
            break;
    }
    std::printf("trust brought up to date after a step: %d from the keys it named, %d over every key; "
                "%d edits made with the user's own key\n",
                fromTheKeys_, overEveryKey_, editsMade_);
    // What the seeds reached; a replay of one seed, or a shorter run, need
    // not reach everything.
    if (std::getenv("QEL_TEST_SEED") != nullptr || steps < kCISteps || HasFailure())
        return;
    std::vector<std::string> wanted;
    for (const char *step : kStepNames)
        wanted.push_back(std::string("step: ") + step);
    for (const char *shape : kShapeNames)
        wanted.push_back(std::string("shape: ") + shape);
    for (const char *api : {"checked", "propagated", "checked and propagated"}) {
        for (const char *state : {"stale", "settled"})
            wanted.push_back(std::string("a second database ") + state + ", " + api);
        wanted.push_back(std::string("a second database holding a key made to the ID of a key beside it, with what "
                                     "it signed, ") +
                         api);
    }
    for (const char *more :
         {"shape: a certification revoked at once by an edit", "a check after the comparison",
          "a check of every signature after the comparison", "a removal right after a reopen",
          "steps one after another", "a failing run on a settled database",
          "a failing run on a database with keys waiting",
          "a failing run on a writable database with edits not committed",
          "a user ID whose newest self-certification lapsed", "refused may be: alone, its key not held",
          "the clock moved to 2039 and back", "the clock moved to 2044 and back",
          "refused may be: alone, on a road that places nothing", "refused may be: alone and damaged",
          "refused may be: alone, by a revoker not held or not designated",
          "refused may be: a key revocation by a stranger to the key it stands under",
          "a second database beside that holds introducers certified by its own key",
          "a decode run bringing the key of a message's signer",
          "a decode run bringing the key of a message's signer, valid enough once held",
          "a decode run bringing a key block after a first verdict",
          "a key revocation alone ahead of its key's block"})
        wanted.push_back(more);
    for (const std::string &w : wanted)
        EXPECT_EQ(reached_.count(w), 1u) << "the seeds no longer reach: " << w;
    // Most steps that grow the database held are brought up to date from
    // the keys they named (not those after it was opened anew).
    EXPECT_GT(fromTheKeys_, overEveryKey_);
#endif
}

} // namespace
