#pragma once
// Whether another process of the same user, one without the privilege to trace any process, can read
// the memory of a process (which it cannot when that process is not dumpable). The tests run as root:
// the probe is a fork that gives up CAP_SYS_PTRACE before it reads.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace brenlow::test {

// Reads a byte at the start of the process's first mapping from such a fork; false also when the fork
// could not give the privilege up.
inline bool memory_readable_by_same_user(pid_t pid) {
    std::uintptr_t address = 0;
    std::ifstream("/proc/" + std::to_string(pid) + "/maps") >> std::hex >> address;  // the first mapping
    const pid_t probe = ::fork();
    if (probe == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
        caps[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
        char byte = 0;
        iovec local{&byte, 1};
        iovec remote{reinterpret_cast<void*>(address), 1};
        ::_exit(::process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    if (probe < 0 || ::waitpid(probe, &status, 0) != probe) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brenlow::test
