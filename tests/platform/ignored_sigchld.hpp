#pragma once
// Signals ignored while the object lives, as a launcher can pass them on through exec. SIGCHLD ignored
// makes the kernel reap every child itself, and waitpid then answers ECHILD.
#include <signal.h>

namespace brenlow::test {

class IgnoredSignal {
public:
    explicit IgnoredSignal(int sig) : sig_(sig) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(sig_, &ignore, &previous_);
    }
    ~IgnoredSignal() { ::sigaction(sig_, &previous_, nullptr); }
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

private:
    int sig_;
    struct sigaction previous_ {};
};

class IgnoredSigchld : public IgnoredSignal {
public:
    IgnoredSigchld() : IgnoredSignal(SIGCHLD) {}
};

}  // namespace brenlow::test
