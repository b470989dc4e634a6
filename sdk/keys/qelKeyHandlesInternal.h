// Handles that outlive their database: key objects live in their database's
// object pool and the root set dies with the database, and neither holds the
// record. The registry here knows where every open database's objects and
// every key set live, so that a handle is checked without being read: one
// whose memory went with its database answers QELError_NoKeyDB instead of
// being a use after free.
#pragma once

#include "qelErrors.h"

#include <cstddef>

struct QELKeyDB;
struct QELKeyObject;
struct QELKeySet;

// The database's object pool reports its chunks to the registry from now on.
void qelKeyHandlesWatchDB(QELKeyDB *db);
// A key set's record, once made and before it is freed.
// False when the registry has no memory for it: the set must not be handed out.
[[nodiscard]] bool qelKeyHandlesAddSet(const QELKeySet *set);
void qelKeyHandlesRetireSet(const QELKeySet *set);

// QELError_NoErr for a key object of an open database; QELError_NoKeyDB when
// its database has been released; QELError_BadParams for anything else.
QELStatus qelKeyObjCheckHandle(const QELKeyObject *object);
// The same for a key set (the root set included).
QELStatus qelKeySetCheckHandle(const QELKeySet *set);
