#pragma once
// Test helpers for file-system tests: a temporary directory and a scoped environment variable.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brenlow::test {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brenlow-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A named pipe made at `path` for one scope. A reader that waits on it for a writer is let go (it then
// reads an empty file) after `patience`, so that a test of a reader that wrongly blocks fails by its
// result instead of hanging; a reader that never blocks is not disturbed.
class NamedPipe {
public:
    explicit NamedPipe(std::filesystem::path path, std::chrono::milliseconds patience = std::chrono::seconds(5))
        : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) std::abort();
        watchdog_ = std::thread([this, patience] {
            std::unique_lock lock(mutex_);
            if (stop_.wait_for(lock, patience, [this] { return stopping_; })) return;
            // Opening the writing end without blocking succeeds only while a reader waits.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
    }
    ~NamedPipe() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        watchdog_.join();
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace brenlow::test
