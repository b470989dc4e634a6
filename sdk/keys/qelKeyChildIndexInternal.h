// An index of the children of the nodes a read adds many children to: the
// children by their packets' contents, and where the next child of each kind
// links. A key flooded with tens of thousands of certifications or user IDs
// would otherwise cost a walk of its children for each one read, and a CA
// that holds thousands of CRLs two walks of them for each run that brings
// one more. A read (QELChildIndexScope) indexes a parent once it has many
// children and was walked three times; the index then stays with the
// database, kept in step by every change to the parent's children (or it
// forgets the parent), until the database closes or hands its nodes over.
// Outside a read it only answers: readers that share a database change
// nothing in it. Without it, or for a parent it does not hold, the callers
// walk the children as before.
#pragma once

#include "qelKeyObjInternal.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct QELKeyDB;
struct QELChildIndex;

// A read that may index parents runs for the life of the scope (the
// database's index is made at the first).
class QELChildIndexScope {
public:
    explicit QELChildIndexScope(QELKeyDB *db);
    ~QELChildIndexScope();
    QELChildIndexScope(const QELChildIndexScope &) = delete;
    QELChildIndexScope &operator=(const QELChildIndexScope &) = delete;

private:
    QELChildIndex *index_ = nullptr;
};

// The database's index goes (it closes, or hands its nodes to another).
void qelChildIndexFree(QELKeyDB *db);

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
