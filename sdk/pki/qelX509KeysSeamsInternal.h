// What the certificate toolkit lends the key import and export and the key
// database below it.
#pragma once

// Fills the key import and export's table and the key database's X.509
// table; SDK start-up calls it.
void qelX509KeysSeamsInstall();
