#include "platform/linux/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/files.hpp"

extern char** environ;

namespace brenlow {
namespace {

// An initialised posix_spawn object, destroyed when it goes.
template <class T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() : error_(init(&object_)) {}
    ~SpawnObject() {
        if (error_ == 0) destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    [[nodiscard]] int init_error() const { return error_; }
    [[nodiscard]] T* get() { return &object_; }

private:
    T object_;
    int error_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// One descriptor of this process that the child gets under another number.
struct Placement {
    int target;
    int source;
};

// Ignored signals stay ignored across exec, and the mask is inherited: the child starts with no signal
// blocked and every one at its default action. The default set is filled bit by bit because sigfillset
// leaves out, and sigaddset refuses, the two signals the C library keeps for itself (32 and 33); glibc's
// posix_spawn sets exactly those to SIG_IGN in the child unless the default set names them.
int reset_signals(SpawnAttributes& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t every;
    std::memset(&every, 0xff, sizeof every);
    if (const int error = posix_spawnattr_setsigmask(attributes.get(), &none)) return error;
    if (const int error = posix_spawnattr_setsigdefault(attributes.get(), &every)) return error;
    return posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Result<pid_t, int> spawn_process(const SpawnRequest& request) {
    if (request.argv.empty()) return fail(EINVAL);
    const ChildStream* streams[3] = {&request.in, &request.out, &request.err};
    // The child keeps 0 .. handed-1 and nothing above.
    const int handed = 3 + static_cast<int>(request.extra_fds.size());

    std::vector<Placement> placements;
    for (int target = 0; target < 3; ++target) {
        if (streams[target]->kind == ChildStream::Kind::Descriptor) placements.push_back({target, streams[target]->fd});
    }
    for (std::size_t i = 0; i < request.extra_fds.size(); ++i) {
        placements.push_back({3 + static_cast<int>(i), request.extra_fds[i]});
    }
    // The child places the descriptors one after another, so a source numbered like a target could be
    // overwritten before its own turn: such a source is handed over as a copy above every target.
    std::vector<UniqueFd> copies;
    for (Placement& placement : placements) {
        if (placement.source < 0) return fail(EBADF);
        if (placement.source >= handed) continue;
        UniqueFd copy(::fcntl(placement.source, F_DUPFD_CLOEXEC, handed));
        if (!copy) return fail(errno);
        placement.source = copy.get();
        copies.push_back(std::move(copy));
    }

    FileActions actions;
    if (actions.init_error() != 0) return fail(actions.init_error());
    for (const Placement& placement : placements) {
        if (const int error = posix_spawn_file_actions_adddup2(actions.get(), placement.source, placement.target)) {
            return fail(error);
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (streams[target]->kind != ChildStream::Kind::Null) continue;
        const int flags = target == 0 ? O_RDONLY : O_WRONLY;
        if (const int error = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0)) {
            return fail(error);
        }
    }
    // Not only our own descriptors: libraries open theirs without close-on-exec (libcurl's sockets, for one).
    if (const int error = posix_spawn_file_actions_addclosefrom_np(actions.get(), handed)) return fail(error);

    SpawnAttributes attributes;
    if (attributes.init_error() != 0) return fail(attributes.init_error());
    if (const int error = reset_signals(attributes)) return fail(error);

    std::vector<char*> argv;
    argv.reserve(request.argv.size() + 1);
    for (const std::string& argument : request.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = request.search_path
                          ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ)
                          : ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0) return fail(error);
    return pid;
}

}  // namespace brenlow
