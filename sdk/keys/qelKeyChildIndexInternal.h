// An index of the children of the nodes a read adds many children to: the
// children by their packets' contents, and where the next child of each kind
// links. A key flooded with tens of thousands of certifications or user IDs
// would otherwise cost a walk of its children for each one read. It lives
// while a read runs (QELChildIndexScope) and indexes a parent only once it
// has many children; without it, or for a parent it does not hold, the
// callers walk the children as before.
#pragma once

#include "qelKeyObjInternal.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct QELKeyDB;
struct QELChildIndex;

// Makes the database's index for the life of the scope; a scope inside
// another leaves the outer one's index in place.
class QELChildIndexScope {
public:
    explicit QELChildIndexScope(QELKeyDB *db);
    ~QELChildIndexScope();
    QELChildIndexScope(const QELChildIndexScope &) = delete;
    QELChildIndexScope &operator=(const QELChildIndexScope &) = delete;

private:
    QELKeyDB *db_;
    std::unique_ptr<QELChildIndex> index_;
};

// Whether the parent's children are indexed (then the calls below answer
// without a walk).
bool qelChildIndexHolds(QELKeyObject *parent);
// The first child (in the order of the children) whose packet equals the
// given one and whose flags hold all of `flags`; null when none does.
// Only for a parent the index holds.
QELKeyObject *qelChildIndexFind(QELKeyObject *parent, const std::uint8_t *packet, std::size_t length,
                                std::uint32_t flags);
// Links a node the index's way when it holds the parent (true), else
// leaves it to the caller (false).
bool qelChildIndexLink(QELKeyObject *node, QELKeyObject *parent);
// Links a child of a kept block (whose children stay in the order read)
// after `after`, or at the end when it is null, when the index holds the
// parent (true); else leaves it to the caller (false).
bool qelChildIndexLinkAfter(QELKeyObject *node, QELKeyObject *parent, QELKeyObject *after);
// Moves a child of a parent the index holds to the place a new child of its
// kind links (true), without a walk of the children; else leaves it to the
// caller (false).
bool qelChildIndexRelink(QELKeyObject *node, QELKeyObject *parent);
// Told by the callers' walks how many children a parent has: one with many
// is indexed from then on.
void qelChildIndexNoteChildren(QELKeyObject *parent, std::size_t children);
// The parent's children were relinked other than through the index: it
// forgets them (the next walk indexes them anew).
void qelChildIndexForget(QELKeyObject *parent);
