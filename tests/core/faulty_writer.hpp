#pragma once
// A file writer for tests: makes the real calls, failing a chosen step of atomic_write.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <set>

#include <fcntl.h>

#include "core/files.hpp"

namespace brenlow::test {

// Makes the real calls, failing the chosen step once with the chosen error.
class FaultyWriter final : public FileWriter {
public:
    enum class Step { None, OpenTemp, Write, Fsync, Close, Rename, OpenDir, FsyncDir };
    Step fail_at = Step::None;
    int error = EIO;
    std::size_t chunk = std::numeric_limits<std::size_t>::max();  // largest write accepted at once
    std::size_t fail_write_after = 0;                              // bytes accepted before a Write failure
    int interrupted_writes = 0;                                    // writes that fail with EINTR first
    int interrupted_fsyncs = 0;
    bool zero_write = false;
    std::set<int> open_fds;

    int open(const char* path, int flags, unsigned mode) override {
        const bool dir = (flags & O_DIRECTORY) != 0;
        if (fail_at == (dir ? Step::OpenDir : Step::OpenTemp)) return failing(-1);
        const int fd = system_file_writer().open(path, flags, mode);
        if (fd >= 0) {
            open_fds.insert(fd);
            if (dir) dir_fd_ = fd;
        }
        return fd;
    }
    long write(int fd, const void* data, std::size_t size) override {
        if (interrupted_writes > 0) {
            --interrupted_writes;
            return failing(-1, EINTR);
        }
        if (zero_write) return 0;
        if (fail_at == Step::Write) {
            if (written_ >= fail_write_after) return failing(-1);
            size = std::min(size, fail_write_after - written_);
        }
        const long n = system_file_writer().write(fd, data, std::min(size, chunk));
        if (n > 0) written_ += static_cast<std::size_t>(n);
        return n;
    }
    int fsync(int fd) override {
        if (interrupted_fsyncs > 0) {
            --interrupted_fsyncs;
            return failing(-1, EINTR);
        }
        if (fail_at == (fd == dir_fd_ ? Step::FsyncDir : Step::Fsync)) return failing(-1);
        return system_file_writer().fsync(fd);
    }
    int close(int fd) override {
        open_fds.erase(fd);
        // The number is free again: a later temporary file may get it.
        const bool dir = fd == dir_fd_;
        if (dir) dir_fd_ = -1;
        const int result = system_file_writer().close(fd);
        if (fail_at == Step::Close && !dir) return failing(-1);
        return result;
    }
    int rename(const char* from, const char* to) override {
        if (fail_at == Step::Rename) return failing(-1);
        return system_file_writer().rename(from, to);
    }

private:
    int failing(int result, int code = 0) {
        errno = code != 0 ? code : error;
        return result;
    }
    std::size_t written_ = 0;
    int dir_fd_ = -1;
};

}  // namespace brenlow::test
