#pragma once
// Runs a piece of a test as another, unprivileged user. The tests run as root, which may write any
// folder and follow any link, so what an ordinary user is refused can only be seen from such a process:
// a fork that gives its groups up and sets its real, effective and saved ids before it does the work.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "core/files.hpp"

namespace brenlow::test {

// Calls `work` in a fork running as `uid`/`gid` (no supplementary groups) and returns the text it
// returned. Nothing when the fork could not be made or could not become that user (not root), or ended
// otherwise than by returning from `work`. The fork never returns into the test: whatever `work` does
// there stays in the fork, so it reports through its text, not through test assertions.
inline std::optional<std::string> run_as_user(uid_t uid, gid_t gid, const std::function<std::string()>& work) {
    auto pipe = make_pipe();
    if (!pipe) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        pipe->read.reset();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        const std::string text = work();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(pipe->write.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(3);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    pipe->write.reset();
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe->read.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace brenlow::test
