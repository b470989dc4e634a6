// Where the key layer keeps the certificate toolkit's table.
#include "qelX509ServicesInternal.h"

#include "qelLayerSeamsInternal.h"

namespace {
QELSeamSlot<QELX509Services> g_services;
} // namespace

void qelX509ServicesInstall(const QELX509Services *services) { g_services.install(services); }
const QELX509Services &qelX509Services() { return g_services.get(); }
