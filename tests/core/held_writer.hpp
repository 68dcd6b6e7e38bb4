#pragma once
// A file writer for tests whose file writes wait until the test lets them go on: the change being written
// holds its thread (and the store's change mutex) for as long as the test needs.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/files.hpp"
#include "support/test_time.hpp"

namespace brenlow::test {

class HeldWriter final : public FileWriter {
public:
    int open(const char* path, int flags, unsigned mode) override { return system_file_writer().open(path, flags, mode); }
    long write(int fd, const void* data, std::size_t size) override {
        std::unique_lock lock(mutex_);
        writing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return system_file_writer().write(fd, data, size);
    }
    int fsync(int fd) override { return system_file_writer().fsync(fd); }
    int close(int fd) override { return system_file_writer().close(fd); }
    int rename(const char* from, const char* to) override { return system_file_writer().rename(from, to); }

    // Whether a write started within the (scaled) limit.
    bool wait_until_writing() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, scaled(std::chrono::seconds(10)), [&] { return writing_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool writing_ = false;
    bool released_ = false;
};

}  // namespace brenlow::test
