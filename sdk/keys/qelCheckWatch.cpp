// Failures of the machinery behind a yes-or-no question, noted for the
// calls that watch for them (qelCheckWatchInternal.h).
#include "qelCheckWatchInternal.h"

namespace {

thread_local QELCheckWatch *t_innermost = nullptr;

} // namespace

QELCheckWatch::QELCheckWatch() noexcept : outer_(t_innermost)
{
    t_innermost = this;
}

QELCheckWatch::~QELCheckWatch()
{
    t_innermost = outer_;
}

void qelCheckWatchNote(QELStatus status) noexcept
{
    if (status != QELError_OutOfMemory)
        return;
    for (QELCheckWatch *w = t_innermost; w != nullptr; w = w->outer_)
        if (w->failure_ == QELError_NoErr)
            w->failure_ = status;
}
