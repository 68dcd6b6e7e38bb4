#pragma once
// SIGCHLD ignored while the object lives, as a launcher can pass it on through exec: the kernel then
// reaps every child itself and waitpid answers ECHILD.
#include <signal.h>

namespace brenlow::test {

class IgnoredSigchld {
public:
    IgnoredSigchld() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGCHLD, &ignore, &previous_);
    }
    ~IgnoredSigchld() { ::sigaction(SIGCHLD, &previous_, nullptr); }
    IgnoredSigchld(const IgnoredSigchld&) = delete;
    IgnoredSigchld& operator=(const IgnoredSigchld&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace brenlow::test
