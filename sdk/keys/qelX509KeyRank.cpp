// The one ranking of a CA name's keys for what names its signer by key
// identifier.
#include "qelX509KeyRankInternal.h"

#include <algorithm>
#include <cstring>

#include "qelKeyObjInternal.h"

namespace {

// 2 named, 1 not known, 0 named as another.
int preferenceOf(int rule) { return rule == 1 ? 2 : rule < 0 ? 1 : 0; }

// An order of keys that does not depend on when they came: key ID, then
// the key packet itself.
bool before(QELKeyObject *a, QELKeyObject *b)
{
    if (const int c = std::memcmp(qelKeyObjKeyInfo(a)->keyID, qelKeyObjKeyInfo(b)->keyID, 8); c != 0)
        return c < 0;
    std::size_t aLength = 0, bLength = 0;
    const std::uint8_t *aPacket = qelKeyObjRawPacket(a, &aLength), *bPacket = qelKeyObjRawPacket(b, &bLength);
    if (aPacket == nullptr || bPacket == nullptr)
        return aPacket == nullptr && bPacket != nullptr;
    // The same key packet held twice (two databases searched) keeps the
    // order the databases were given in.
    return std::lexicographical_compare(aPacket, aPacket + aLength, bPacket, bPacket + bLength);
}

} // namespace

void QELX509KeyRanking::note(QELKeyObject *key, int rule)
{
    const int preference = preferenceOf(rule);
    const auto [at, fresh] = at_.try_emplace(key, ranked_.size());
    if (fresh)
        ranked_.emplace_back(preference, key);
    else
        ranked_[at->second].first = std::max(ranked_[at->second].first, preference);
}

std::vector<QELKeyObject *> QELX509KeyRanking::keys() const
{
    std::vector<std::pair<int, QELKeyObject *>> sorted = ranked_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : before(a.second, b.second);
    });
    std::vector<QELKeyObject *> out;
    for (const auto &[preference, key] : sorted)
        if (preference > 0)
            out.push_back(key);
    return out;
}
