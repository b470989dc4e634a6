// Failures of the machinery behind a yes-or-no question. Many of the key
// database's questions (is this key bound, revoked, may this subkey sign)
// check the signatures they read as they go and answer from the states the
// checks leave; a check whose verify could not run (memory ran out) leaves
// its signature unchecked, and the question then answers as though the
// signature said nothing. A call that answers from such questions (a
// verdict, a propagation) watches while it asks them and fails with what
// the watch saw instead of answering.
#pragma once

#include "qelErrors.h"

// Watches the calling thread from construction to destruction; watches
// nest, and a failure noted reaches every watch open on the thread.
class QELCheckWatch {
public:
    QELCheckWatch() noexcept;
    ~QELCheckWatch();
    QELCheckWatch(const QELCheckWatch &) = delete;
    QELCheckWatch &operator=(const QELCheckWatch &) = delete;
    // The first failure noted since the watch began; 0 when none.
    [[nodiscard]] QELStatus failure() const noexcept { return failure_; }

private:
    friend void qelCheckWatchNote(QELStatus status) noexcept;
    QELCheckWatch *outer_;
    QELStatus failure_ = QELError_NoErr;
};

// Notes a failure of the machinery (QELError_OutOfMemory) with the watches
// open on the calling thread; other statuses and a thread no watch is open
// on note nothing.
void qelCheckWatchNote(QELStatus status) noexcept;
