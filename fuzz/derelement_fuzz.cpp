// The DER element reader: the first octet picks the rules of one of its
// callers, the rest is read element after element. Every element must lie
// within the input where the cursor stood, the cursor must move by exactly
// its size (and not at all on a refusal), and an element the strict rules
// take must read the same under the lenient ones.
#include "qelDERElementInternal.h"
#include "qelFuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

using qel::DERRules;

// The decode job's streamed PKCS #7, as deep as it reads.
constexpr DERRules kStreamed{.maxLengthOctets = 8, .indefinite = qel::DERIndefinite::Open, .maxOpen = 64};
constexpr const DERRules *kRules[] = {&qel::kDERRulesLenient, &qel::kDERRulesShortLength, &qel::kDERRulesMinimal,
                                      &kStreamed};

bool same(const qel::DERElement &a, const qel::DERElement &b)
{
    return a.identifier == b.identifier && a.indefinite == b.indefinite && a.whole.data() == b.whole.data() &&
           a.whole.size() == b.whole.size() && a.contents.data() == b.contents.data() &&
           a.contents.size() == b.contents.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const DERRules &rules = *kRules[data[0] % std::size(kRules)];
    const std::uint8_t *begin = data + 1;
    const std::uint8_t *end = data + size;
    qel::ByteCursor in(begin, size - 1);
    for (;;) {
        const std::size_t before = in.offset();
        qel::DERElement element;
        if (!qel::readDERElement(in, rules, element)) {
            qelfuzz::check(in.offset() == before, "a refused element moved the cursor");
            break;
        }
        qelfuzz::check(element.whole.data() == begin + before, "the element does not start at the cursor");
        qelfuzz::check(!element.whole.empty() && in.offset() == before + element.whole.size(),
                       "the cursor did not move by the element's size");
        qelfuzz::check(element.whole.data() + element.whole.size() <= end, "the element runs past the input");
        qelfuzz::check(element.contents.data() >= element.whole.data() &&
                           element.contents.data() + element.contents.size() <=
                               element.whole.data() + element.whole.size(),
                       "the contents lie outside the element");
        qelfuzz::check(element.identifier == element.whole[0], "the identifier is not the first octet");
        if (!element.indefinite)
            qelfuzz::check(element.contents.data() + element.contents.size() ==
                               element.whole.data() + element.whole.size(),
                           "a definite element's contents do not end it");
        if (&rules == &qel::kDERRulesMinimal) {
            qel::ByteCursor again(element.whole.data(), element.whole.size());
            qel::DERElement lenient;
            qelfuzz::check(qel::readDERElement(again, qel::kDERRulesLenient, lenient) && same(lenient, element),
                           "the lenient rules read a strict element otherwise");
        }
    }
    return 0;
}
