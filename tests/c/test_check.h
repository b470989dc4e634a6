/* Pass and fail counting for the C programs of the tests: a failed check
 * is printed on standard error, and the program's exit status comes from
 * g_failed. */
#ifndef QEL_TEST_CHECK_H
#define QEL_TEST_CHECK_H

#include <stdio.h>

#include "qelErrors.h"

static int g_passed;
static int g_failed;

static void check(int ok, const char *what)
{
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

static void checkStatus(QELStatus status, const char *what)
{
    if (status != QELError_NoErr)
        fprintf(stderr, "%s: status %d\n", what, (int)status);
    check(status == QELError_NoErr, what);
}

#endif
