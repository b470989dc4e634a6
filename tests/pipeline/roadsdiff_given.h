// What the differential test of roads gave a database, and what it must hold
// for it: the world a generator makes (pieces of key material, messages,
// owner trust, and what each signature it made was made over), and a model
// of the objects each step handed in. After a step the database holds every
// key, user ID, subkey and signature it held before (a signature where it
// stood, or moved to what it was made over) but what the step took out, and
// every one the step brought, but those it was right to refuse; and nothing
// that nobody gave it. A road that drops what it was given (a signature of a
// class, one that cannot count yet, a user ID) fails here, whatever the
// answers of what it kept say.
#ifndef QEL_TEST_ROADSDIFF_GIVEN_H
#define QEL_TEST_ROADSDIFF_GIVEN_H

#include "../keys/keys_fixture.h"

#include "qelKeyObjInternal.h"
#include "qelPacketHeaderInternal.h"

#include <gtest/gtest.h>

#include <compare>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace roadsdiff {

using Bytes = std::vector<std::uint8_t>;

// Where a packet stands in a key block: under the top key (its public body)
// itself, or under one of its user IDs (tag 13), attributes (17) or
// subkeys (14, the subkey's public body).
struct Place {
    Bytes key;
    int tag = 0;
    Bytes part;
    friend auto operator<=>(const Place &, const Place &) = default;
    friend bool operator==(const Place &, const Place &) = default;
};

// What the generator knows of a signature it made.
struct SigFacts {
    Place home;            // what it was made over
    std::uint8_t type = 0;
    Bytes signer;          // the public body of the key that made it
    bool damaged = false;  // it verifies with no key
    Bytes designates;      // a designation: the public body of the revoker it names
};

// A piece of key material that travels on its own, and what it is: the
// generator's shapes it carries (for the count of what a run reached), and
// the piece whose arrival before it makes it a shape of its own (a
// revocation after its revoker's designation, a renewal after the expiry it
// lifts); -1 for none.
struct Piece {
    std::string label;
    Bytes bytes;
    std::vector<int> shapes;
    int after = -1;
    int afterShape = -1;
    // A variant a step may take in place of the piece of this index (the
    // same signature placed otherwise); -1 for a piece of its own.
    int variantOf = -1;
};

struct Message {
    std::string label;
    Bytes bytes;
    Bytes signer; // the public body of the top key whose key or subkey signed it
};

// What a generator made of one seed.
struct World {
    // The user's own keys (their secrets with them): held from the start.
    Bytes own;
    std::vector<Piece> pieces;
    // Variants of pieces (made after the rest, so that a seed's pieces and
    // the steps' draws of them stay what they were).
    std::vector<Piece> variants;
    // Pieces only a second database beside the one held takes (made after
    // the rest, and never a step's: a seed's steps stay what they were),
    // each meaning something where the database held holds `namesake`: a
    // key made to its key ID with what it signed there. `about` is the key
    // the piece signed, whose block the second database copies where the
    // database held holds it. `there` is the other half of a piece split
    // between the two: what the database beside the second (a copy of the
    // one held) takes too.
    struct BesidePiece {
        Piece piece;
        Bytes namesake, about, there;
    };
    std::vector<BesidePiece> besideOnly;
    std::vector<Message> messages;
    // Owner trust by key packet (the raw public or secret packet as held):
    // 7 axiomatic, 6 full, 5 marginal.
    std::map<Bytes, int> ownerTrust;
    // Every signature over key material the generator made, by its body.
    std::map<Bytes, SigFacts> sigs;
    // The names of the generator's shapes, by number.
    std::vector<std::string> shapeNames;

    // Whether the key names the revoker in a designation that verifies.
    bool designates(const Bytes &key, const Bytes &revoker) const
    {
        for (const auto &[body, f] : sigs)
            if (!f.damaged && f.designates == revoker && f.home.key == key)
                return true;
        return false;
    }
};

// ---- packets --------------------------------------------------------------------------------

inline int tagOfPacket(const std::uint8_t *p) { return qel::packet::tagOf(p[0]); }

inline Bytes bodyOfPacket(const std::uint8_t *p, std::size_t n)
{
    const std::span<const std::uint8_t> b = qel::packet::packetBody(p, n);
    return b.data() != nullptr ? Bytes(b.begin(), b.end()) : Bytes{};
}

// The public body at the start of a secret key packet's body (RFC 4880
// 5.5.2: version, creation, [validity,] algorithm and the public numbers);
// the body itself where it cannot be cut.
inline Bytes publicBodyOf(const Bytes &body)
{
    if (body.empty())
        return body;
    std::size_t at = body[0] == 4 ? 6 : body[0] == 3 || body[0] == 2 ? 8 : 0;
    if (at == 0 || at > body.size())
        return body;
    const int algorithm = body[at - 1];
    const int numbers = algorithm >= 1 && algorithm <= 3 ? 2 : algorithm == 17 ? 4 : algorithm == 16 || algorithm == 20 ? 3 : 0;
    if (numbers == 0)
        return body;
    for (int i = 0; i < numbers; ++i) {
        if (at + 2 > body.size())
            return body;
        at += 2 + (std::size_t(body[at] << 8 | body[at + 1]) + 7) / 8;
    }
    return at <= body.size() ? Bytes(body.begin(), body.begin() + std::ptrdiff_t(at)) : body;
}

// A key packet's public body, whatever form it came in.
// A version 4 signature body's creation and signature expiration (0:
// none), as its hashed area states them.
struct SigTimes {
    std::uint64_t created = 0, expiration = 0;
};
inline SigTimes sigTimes(const Bytes &body)
{
    SigTimes t;
    if (body.size() < 6 || body[0] != 4)
        return t;
    const std::size_t end = std::min<std::size_t>(body.size(), 6 + ((std::size_t(body[4]) << 8) | body[5]));
    for (std::size_t at = 6; at < end;) {
        const std::size_t length = body[at]; // the generator's subpackets are short
        if (length == 0 || length >= 192 || at + 1 + length > end)
            break;
        const std::uint8_t type = body[at + 1] & 0x7F;
        std::uint64_t value = 0;
        for (std::size_t i = at + 2; i < at + 1 + length && i < at + 6; ++i)
            value = (value << 8) | body[i];
        if (type == 2 && length == 5)
            t.created = value;
        if (type == 3 && length == 5)
            t.expiration = value;
        at += 1 + length;
    }
    return t;
}

inline Bytes keyBodyOf(const std::uint8_t *p, std::size_t n)
{
    const int tag = tagOfPacket(p);
    Bytes body = bodyOfPacket(p, n);
    return tag == 5 || tag == 7 ? publicBodyOf(body) : body;
}

// ---- what a database holds -------------------------------------------------------------------

// A key (tag 6, standing at its own place), user ID or attribute (13, 17),
// subkey (14) standing under its key, or a signature (2) where it stands.
struct Obj {
    Place at;
    int tag = 0;
    Bytes body;
    friend auto operator<=>(const Obj &, const Obj &) = default;
    friend bool operator==(const Obj &, const Obj &) = default;
};
using Holding = std::set<Obj>;

inline std::string shortHex(const Bytes &b) { return keystest::hex(b.data(), std::min<std::size_t>(b.size(), 12)); }

inline std::string placeText(const Place &p)
{
    std::ostringstream out;
    out << "key " << shortHex(p.key);
    if (p.tag == 13)
        out << " user ID \"" << std::string(p.part.begin(), p.part.end()) << "\"";
    else if (p.tag == 17)
        out << " attribute " << shortHex(p.part);
    else if (p.tag == 14)
        out << " subkey " << shortHex(p.part);
    return out.str();
}

inline std::string objText(const Obj &o)
{
    std::ostringstream out;
    switch (o.tag) {
    case 6: out << "key " << shortHex(o.body); break;
    case 13: out << "user ID \"" << std::string(o.body.begin(), o.body.end()) << "\" of " << placeText(o.at); break;
    case 17: out << "attribute of " << placeText(o.at); break;
    case 14: out << "subkey " << shortHex(o.body) << " of " << placeText(o.at); break;
    default:
        out << "signature of class 0x" << std::hex << int(o.body.size() > 1 ? o.body[1] : 0) << std::dec << " ("
            << shortHex(Bytes(o.body.begin() + std::min<std::ptrdiff_t>(6, std::ptrdiff_t(o.body.size())), o.body.end()))
            << ") under " << placeText(o.at);
        break;
    }
    return out.str();
}

// Every live object the database holds with a packet (trust packets aside),
// in its public form.
inline Holding holdingOf(QELKeyDB *db)
{
    Holding out;
    const auto packetOf = [](QELKeyObject *o, int &tag) -> Bytes {
        std::size_t n = 0;
        const std::uint8_t *p = qelKeyObjRawPacket(o, &n);
        if (p == nullptr || n == 0) {
            tag = -1;
            return {};
        }
        tag = tagOfPacket(p);
        return tag == 5 || tag == 6 || tag == 7 || tag == 14 ? keyBodyOf(p, n) : bodyOfPacket(p, n);
    };
    for (QELKeyObject *k = db->firstKey; k != nullptr; k = k->next) {
        if (!qelKeyObjIsLive(k) || qelKeyObjType(k) != QELObjectType_Key)
            continue;
        int tag = 0;
        const Bytes key = packetOf(k, tag);
        if (tag != 5 && tag != 6)
            continue;
        const Place onKey{key, 0, {}};
        out.insert({onKey, 6, key});
        for (QELKeyObject *c = k->firstChild; c != nullptr; c = c->next) {
            if (!qelKeyObjIsLive(c))
                continue;
            int ct = 0;
            const Bytes body = packetOf(c, ct);
            if (ct == 2) {
                out.insert({onKey, 2, body});
                continue;
            }
            if (ct == 7)
                ct = 14;
            if (ct != 13 && ct != 17 && ct != 14)
                continue;
            out.insert({onKey, ct, body});
            const Place under{key, ct, body};
            for (QELKeyObject *g = c->firstChild; g != nullptr; g = g->next) {
                int gt = 0;
                const Bytes sig = qelKeyObjIsLive(g) ? packetOf(g, gt) : Bytes{};
                if (gt == 2)
                    out.insert({under, 2, sig});
            }
        }
    }
    return out;
}

// The objects standing under a key (the key's own objects and its parts'),
// or under one of its parts, with it: what a removal of it takes.
inline std::vector<Obj> subtreeOf(const Holding &held, const Obj &o)
{
    std::vector<Obj> out{o};
    if (o.tag == 6) {
        for (const Obj &x : held)
            if (x.at.key == o.body && !(x == o))
                out.push_back(x);
    } else if (o.tag == 13 || o.tag == 17 || o.tag == 14) {
        const Place under{o.at.key, o.tag, o.body};
        for (const Obj &x : held)
            if (x.tag == 2 && x.at == under)
                out.push_back(x);
    }
    return out;
}

// ---- what a step hands in --------------------------------------------------------------------

// Key material a road reads as one ring: the bytes, the offset where what
// the step brings starts (before it, what is held read again), and whether
// a signature standing alone at its top is placed on a key held (a decode
// run into the database, an import with the database as its target, a set
// added to it: `holders`). One read before the key it was made over in the
// same ring counts for nothing (as in gpg); a decode run's armor blocks are
// rings of their own, each read after the one before.
struct Block {
    Bytes bytes;
    std::size_t from = 0;
    bool holders = false;
    bool decode = false;  // read by a decode run's key step (which warns of a signature it places nowhere)
};

// A signature's places: where it stood, what it was made over (a read, or
// a later step, takes it there), and for a direct-key signature or key
// revocation standing under a part of a key, that key itself. One a key
// made over itself or its subkey that stands elsewhere in that key's block
// goes where it was made (as gpg's import places it): there alone.
inline std::set<Place> placesOf(const World &world, const Obj &sig, const Holding &held)
{
    std::set<Place> out;
    const auto f = world.sigs.find(sig.body);
    const std::uint8_t type = sig.body.size() > 1 ? sig.body[1] : 0;
    if (f != world.sigs.end() && !f->second.damaged && f->second.signer == f->second.home.key &&
        sig.at.key == f->second.home.key &&
        (type == 0x28 || ((type == 0x1F || type == 0x20) && f->second.home.tag == 0)) &&
        (f->second.home.tag == 0 || held.count(Obj{Place{f->second.home.key, 0, {}}, 14, f->second.home.part}) != 0))
        return {f->second.home};
    if (!sig.at.key.empty())
        out.insert(sig.at);
    if (f != world.sigs.end())
        out.insert(f->second.home);
    if (!sig.at.key.empty() && (type == 0x1F || type == 0x20))
        out.insert(Place{sig.at.key, 0, {}});
    return out;
}

// What the step brought, as the model reads it.
struct Expected {
    struct Given {
        Obj obj;             // where it stood (a signature alone: no key)
        std::set<Place> places;
        bool required = true;
        bool decodeLone = false;  // alone at the top of a decode run's block
        std::string why;          // why it may be refused
    };
    std::vector<Given> given;
    bool edit = false;            // an edit: what the SDK made is new
    Bytes own;                    // the key an edit signs with (its public body)
    std::vector<Obj> removed;     // what a removal took out
};

// The keys, subkeys and designations held (for where a signature standing
// alone can go).
struct HeldIndex {
    std::set<Bytes> keys;
    std::set<std::pair<Bytes, Bytes>> subkeys;
    std::set<Bytes> sigs;
    void add(const Obj &o)
    {
        if (o.tag == 6)
            keys.insert(o.body);
        if (o.tag == 14)
            subkeys.insert({o.at.key, o.body});
        if (o.tag == 2)
            sigs.insert(o.body);
    }
    bool designated(const World &w, const Bytes &key, const Bytes &revoker) const
    {
        for (const Bytes &s : sigs) {
            const auto f = w.sigs.find(s);
            if (f != w.sigs.end() && !f->second.damaged && f->second.home.key == key && f->second.designates == revoker)
                return true;
        }
        return false;
    }
};

// The objects of a block as they stand (from `from` on); `last` the place
// the block's first packets stand under when it continues another (the
// key and part read last before it).
inline std::vector<Obj> objectsOf(const Bytes &bytes, std::size_t from)
{
    std::vector<Obj> out;
    Place key, part;
    std::size_t at = 0;
    for (const auto &p : keystest::packetsOf(bytes)) {
        const std::size_t here = at;
        at += p.size();
        const int tag = tagOfPacket(p.data());
        Obj o;
        switch (tag) {
        case 5:
        case 6:
            key = Place{keyBodyOf(p.data(), p.size()), 0, {}};
            part = key;
            o = {key, 6, key.key};
            break;
        case 13:
        case 17:
        case 7:
        case 14: {
            const int t = tag == 7 ? 14 : tag;
            const Bytes body = t == 14 ? keyBodyOf(p.data(), p.size()) : bodyOfPacket(p.data(), p.size());
            if (key.key.empty())
                continue;
            o = {key, t, body};
            part = Place{key.key, t, body};
            break;
        }
        case 2: o = {part, 2, bodyOfPacket(p.data(), p.size())}; break;
        default: continue;
        }
        if (here >= from)
            out.push_back(o);
    }
    return out;
}

// What the blocks a step reads bring, against what the database held
// before (`before`): a key, user ID or subkey is kept; a signature under a
// key is kept where it stood or where it was made, but a key revocation by
// another key than the key and its designated revokers (a stranger's); one
// standing alone at the top of a block joins what it was made over where a
// road places it (a decode run, an import) and that is held, and it
// verifies (a designated revoker's where the revoker and its designation
// are held); any other may be refused.
// A piece of the world all of which is held, holding a key that signed a
// message, and that message (the number picks among them); nulls where
// there is none.
inline std::pair<const Piece *, const Message *> heldSignerAndBlock(const World &world, const Holding &held,
                                                                    std::uint64_t number)
{
    std::vector<std::pair<const Piece *, const Message *>> found;
    for (const Message &m : world.messages)
        for (const Piece &p : world.pieces) {
            const std::vector<Obj> objects = objectsOf(p.bytes, 0);
            if (std::any_of(objects.begin(), objects.end(), [&](const Obj &o) { return o.tag == 6 && o.body == m.signer; }) &&
                std::all_of(objects.begin(), objects.end(), [&](const Obj &o) { return held.count(o) != 0; })) {
                found.push_back({&p, &m});
                break;
            }
        }
    return found.empty() ? std::pair<const Piece *, const Message *>{} : found[number % found.size()];
}

inline Expected expectedOf(const World &world, const Holding &before, const std::vector<Block> &blocks)
{
    Expected e;
    HeldIndex held;
    for (const Obj &o : before)
        held.add(o);
    for (const Block &b : blocks) {
        for (const Obj &o : objectsOf(b.bytes, b.from)) {
            Expected::Given g{o, {}, true, false, {}};
            if (o.tag != 2) {
                e.given.push_back(g);
                continue;
            }
            g.places = placesOf(world, o, {});
            const auto f = world.sigs.find(o.body);
            const std::uint8_t type = o.body.size() > 1 ? o.body[1] : 0;
            if (!o.at.key.empty()) {
                // A key revocation by a stranger to the key it stands under.
                if (type == 0x20 && f != world.sigs.end() && f->second.signer != o.at.key &&
                    !world.designates(o.at.key, f->second.signer)) {
                    g.required = false;
                    g.why = "a key revocation by a stranger to the key it stands under";
                }
                e.given.push_back(g);
                continue;
            }
            // Alone at the top of the block.
            g.decodeLone = b.decode;
            g.required = false;
            const HeldIndex &from = held;
            if (f == world.sigs.end())
                g.why = "alone, made over nothing the generator knows";
            else if (!b.holders)
                g.why = "alone, on a road that places nothing";
            else if (f->second.damaged)
                g.why = "alone and damaged";
            else if (from.keys.count(f->second.home.key) == 0)
                g.why = "alone, its key not held";
            else if (f->second.home.tag == 14 && from.subkeys.count({f->second.home.key, f->second.home.part}) == 0)
                g.why = "alone, its subkey not held";
            else if (f->second.home.tag == 13 || f->second.home.tag == 17)
                g.why = "alone, made over a user ID";
            else if (f->second.signer != f->second.home.key && f->second.type != 0x20)
                g.why = "alone, by another key than the one it was made over";
            else if (f->second.signer != f->second.home.key &&
                     (from.keys.count(f->second.signer) == 0 || !from.designated(world, f->second.home.key, f->second.signer)))
                g.why = "alone, by a revoker not held or not designated";
            else
                g.required = true;
            if (g.required)
                g.places = {f->second.home};
            e.given.push_back(g);
        }
        if (b.decode)
            for (const Obj &o : objectsOf(b.bytes, b.from))
                held.add(o); // a later block of the run finds them held
    }
    return e;
}

// The signatures standing alone in a decode run's blocks that a step holds
// nowhere (each of which the run must warn of), and those it holds all the
// same (which a run may warn of: that copy joined nothing, another did or
// one was held before).
struct Unplaced {
    std::size_t lost = 0, heldAnyway = 0;
};

// What the database holds of the keys of the places (for a failure's
// message).
inline std::string keyText(const Holding &held, const std::set<Place> &places)
{
    std::set<Bytes> keys;
    for (const Place &p : places)
        keys.insert(p.key);
    std::ostringstream out;
    for (const Bytes &k : keys) {
        out << "\n  the database holds of key " << shortHex(k) << ":";
        for (const Obj &o : held)
            if (o.at.key == k)
                out << "\n    " << objText(o);
    }
    return out.str();
}

// The database after a step against the model: what it held before (less
// what was taken out) and what the step brought.
inline Unplaced expectHeld(const World &world, const Holding &before, const Expected &e, const Holding &after,
                           const std::string &step)
{
    std::map<Bytes, std::set<Place>> sigsAfter;
    for (const Obj &o : after)
        if (o.tag == 2)
            sigsAfter[o.body].insert(o.at);
    const auto heldAt = [&](const Obj &o, const std::set<Place> &places) {
        if (o.tag != 2)
            return after.count(o) != 0;
        const auto at = sigsAfter.find(o.body);
        if (at == sigsAfter.end())
            return false;
        for (const Place &p : places)
            if (at->second.count(p) != 0)
                return true;
        return false;
    };
    const std::set<Obj> removed(e.removed.begin(), e.removed.end());
    // What it held stays (an edit may write its own key's self-signatures anew).
    for (const Obj &o : before) {
        if (removed.count(o) != 0)
            continue;
        if (heldAt(o, placesOf(world, o, after)))
            continue;
        // An edit of the user's own key writes its self-certifications anew
        // (a user ID made primary: the one that said so replaced).
        const std::uint8_t type = o.tag == 2 && o.body.size() > 1 ? o.body[1] : 0;
        if (e.edit && o.at.key == e.own && (o.at.tag == 13 || o.at.tag == 17) && type >= 0x10 && type <= 0x13)
            continue;
        ADD_FAILURE() << step << " lost what the database held: " << objText(o);
    }
    // What it brought is held, but what it was right to refuse.
    Unplaced unplaced;
    std::map<Bytes, std::set<Place>> allowed;
    for (const Obj &o : before)
        if (o.tag == 2)
            allowed[o.body].merge(placesOf(world, o, after));
    // Where each signature stood as it was read: a copy read before what it
    // was made over (a subkey revocation ahead of its subkey) may stay
    // there, kept as it came, where another copy joined its home.
    std::set<Obj> stood;
    for (const Expected::Given &given : e.given) {
        if (given.obj.tag == 2 && !given.obj.at.key.empty())
            stood.insert(given.obj);
        // Where a signature standing in its key's block goes is known once
        // the step is done (the subkey it was made over held, or not).
        Expected::Given g = given;
        if (g.obj.tag == 2 && !g.obj.at.key.empty())
            g.places = placesOf(world, g.obj, after);
        if (g.obj.tag == 2)
            allowed[g.obj.body].insert(g.places.begin(), g.places.end());
        const bool held = heldAt(g.obj, g.places);
        if (g.required && !held)
            ADD_FAILURE() << step << " dropped what it was given: " << objText(g.obj) << keyText(after, g.places);
        if (!held && g.decodeLone)
            ++unplaced.lost;
        if (held && g.decodeLone)
            ++unplaced.heldAnyway;
    }
    // Nothing nobody gave.
    std::set<Obj> given;
    for (const Expected::Given &g : e.given)
        if (g.obj.tag != 2)
            given.insert(g.obj);
    for (const Obj &o : after) {
        if (before.count(o) != 0 || given.count(o) != 0)
            continue;
        if (o.tag == 2) {
            const auto at = allowed.find(o.body);
            if (at != allowed.end() && at->second.count(o.at) != 0)
                continue;
            if (at != allowed.end() && stood.count(o) != 0 && heldAt(o, at->second))
                continue;
        }
        if (e.edit)
            continue;
        ADD_FAILURE() << step << " holds what nobody gave it: " << objText(o);
    }
    return unplaced;
}

} // namespace roadsdiff

#endif
