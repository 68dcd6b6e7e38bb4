#pragma once
// Starting another program so that it inherits nothing of this process but what it is handed: its three
// standard streams and any descriptors given to it, every signal at its default action and none blocked.
// Every program this process starts goes through here.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.hpp"

namespace brenlow {

// What one of the started program's standard streams (descriptor 0, 1 or 2) is.
struct ChildStream {
    enum class Kind {
        Inherit,     // this process's own descriptor of that number
        Null,        // /dev/null (read-only for 0, write-only for 1 and 2)
        Descriptor,  // `fd`, a descriptor of this process (it stays open here)
    };
    Kind kind = Kind::Inherit;
    int fd = -1;

    [[nodiscard]] static ChildStream inherit() { return {}; }
    [[nodiscard]] static ChildStream null() { return {Kind::Null, -1}; }
    [[nodiscard]] static ChildStream descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

// How to start a program.
struct SpawnRequest {
    std::vector<std::string> argv{};  // argv[0] names the program; passed as is, no shell reads any of it
    bool search_path = false;         // look argv[0] up on PATH as execvp does (a name with a '/' is used as given)
    ChildStream in{};                 // descriptor 0
    ChildStream out{};                // descriptor 1
    ChildStream err{};                // descriptor 2
    std::vector<int> extra_fds{};     // descriptors of this process (they stay open here) that the program
                                      // gets as 3, 4, ... in this order
};

// Starts the program with this process's environment. It gets descriptors 0, 1 and 2 as asked and the
// extra descriptors at 3, 4, ...; every other descriptor is closed in it, whether close-on-exec or not.
// Every signal starts at its default action and none is blocked, whatever this process or the calling
// thread ignores or blocks. Returns the child's pid, which the caller must reap (waitpid, or a Child).
// Fails with the errno of the start: EINVAL for an empty argv, EBADF for a negative descriptor, ENOENT
// or EACCES for a program that cannot be found or run, and whatever else posix_spawn reports.
[[nodiscard]] Result<pid_t, int> spawn_process(const SpawnRequest& request);

}  // namespace brenlow
