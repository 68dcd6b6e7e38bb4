#include "core/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::string content_of(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : std::string("<unreadable>");
}

void put_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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
        const int result = system_file_writer().close(fd);
        if (fail_at == Step::Close && fd != dir_fd_) return failing(-1);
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

TEST(TemporaryPath, ExtensionReplacedByTmp) {
    struct Row {
        const char* target;
        const char* tmp;
    };
    const Row rows[] = {
        {"/d/vault.json", "/d/vault.tmp"},
        {"/d/settings.json", "/d/settings.tmp"},
        {"/d/session.bin", "/d/session.tmp"},
        {"/d/instance.lock", "/d/instance.tmp"},
        {"/d/noextension", "/d/noextension.tmp"},
        {"/d/app.brenlow.Brenlow.desktop", "/d/app.brenlow.Brenlow.tmp"},
        {"relative.json", "relative.tmp"},
        {"/d/already.tmp", "/d/already.tmp.tmp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(temporary_path_for(row.target), fs::path(row.tmp));
    }
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.json";
    put_file(target, "old content that is longer");
    ASSERT_TRUE(atomic_write(target, std::string_view("new")).has_value());
    EXPECT_EQ(content_of(target), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "vault.tmp"));

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicWrite, ZeroBytesLeaveAnEmptyFile) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    put_file(target, "{}");
    ASSERT_TRUE(atomic_write(target, std::string_view()).has_value());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(AtomicWrite, ReusesALeftoverTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.json";
    put_file(dir.path() / "vault.tmp", "a much longer leftover from an earlier failed write");
    ASSERT_TRUE(atomic_write(target, std::string_view("new")).has_value());
    EXPECT_EQ(content_of(target), "new");
}

TEST(AtomicWrite, InjectedFailures) {
    using Step = FaultyWriter::Step;
    struct Row {
        const char* name;
        Step step;
        int error;
        std::size_t fail_write_after;
        bool target_changed;  // only a failure after the rename leaves the new content in place
        bool tmp_left;
    };
    const Row rows[] = {
        {"temporary file cannot be created", Step::OpenTemp, ENOSPC, 0, false, false},
        {"disk full at the first byte", Step::Write, ENOSPC, 0, false, true},
        {"disk full after a partial write", Step::Write, ENOSPC, 5, false, true},
        {"flush fails", Step::Fsync, EIO, 0, false, true},
        {"close fails", Step::Close, EIO, 0, false, true},
        {"rename fails", Step::Rename, EXDEV, 0, false, true},
        {"directory cannot be opened", Step::OpenDir, EIO, 0, true, false},
        {"directory flush fails", Step::FsyncDir, EIO, 0, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path target = dir.path() / "vault.json";
        put_file(target, "old");
        FaultyWriter writer;
        writer.fail_at = row.step;
        writer.error = row.error;
        writer.fail_write_after = row.fail_write_after;
        auto result = atomic_write(target, std::string_view("new content"), writer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::error_code(row.error, std::generic_category()));
        EXPECT_EQ(content_of(target), row.target_changed ? "new content" : "old");
        EXPECT_EQ(fs::exists(dir.path() / "vault.tmp"), row.tmp_left);
        if (row.step == Step::Rename) {
            EXPECT_EQ(content_of(dir.path() / "vault.tmp"), "new content");
        }
        EXPECT_TRUE(writer.open_fds.empty()) << "a descriptor was left open";
    }
}

TEST(AtomicWrite, WriteThatAcceptsNothingIsAnError) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.json";
    put_file(target, "old");
    FaultyWriter writer;
    writer.zero_write = true;
    auto result = atomic_write(target, std::string_view("new"), writer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::io_error));
    EXPECT_EQ(content_of(target), "old");
    EXPECT_TRUE(writer.open_fds.empty());
}

TEST(AtomicWrite, InterruptedAndPartialWritesStillWriteEverything) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.json";
    FaultyWriter writer;
    writer.chunk = 3;
    writer.interrupted_writes = 2;
    writer.interrupted_fsyncs = 2;
    const std::string text(1000, 'x');
    ASSERT_TRUE(atomic_write(target, text, writer).has_value());
    EXPECT_EQ(content_of(target), text);
    EXPECT_TRUE(writer.open_fds.empty());
}

TEST(AtomicWrite, DirectoryThatCannotBeFlushedIsNoError) {
    for (int error : {EINVAL, EROFS}) {
        SCOPED_TRACE(error);
        TempDir dir;
        FaultyWriter writer;
        writer.fail_at = FaultyWriter::Step::FsyncDir;
        writer.error = error;
        ASSERT_TRUE(atomic_write(dir.path() / "vault.json", std::string_view("x"), writer).has_value());
    }
}

// Real file-system failures that also stop root, who ignores read-only modes.
TEST(AtomicWrite, DirectoryWhereTheTemporaryFileGoes) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.json";
    put_file(target, "old");
    fs::create_directory(dir.path() / "vault.tmp");
    put_file(dir.path() / "vault.tmp" / "inside", "x");
    auto result = atomic_write(target, std::string_view("new"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(content_of(target), "old");
}

TEST(AtomicWrite, NonEmptyDirectoryAtTheTargetLeavesTheTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.json";
    fs::create_directory(target);
    put_file(target / "inside", "x");
    auto result = atomic_write(target, std::string_view("new"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(content_of(target / "inside"), "x");
    EXPECT_EQ(content_of(dir.path() / "vault.tmp"), "new");
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PrivateFile, NewAndExistingFilesEndOwnerOnlyWithTheNewContent) {
    TempDir dir;
    const fs::path fresh = dir.path() / "Kit de recuperação do Brenlow.html";
    ASSERT_TRUE(write_private_file(fresh, as_bytes("kit")).has_value());
    EXPECT_EQ(content_of(fresh), "kit");
    EXPECT_EQ(mode_of(fresh), 0600u);

    const fs::path existing = dir.path() / "old kit.html";
    put_file(existing, "an older, longer kit");
    ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
    ASSERT_TRUE(write_private_file(existing, as_bytes("new kit")).has_value());
    EXPECT_EQ(content_of(existing), "new kit");
    EXPECT_EQ(mode_of(existing), 0600u);
    EXPECT_EQ(entries_in(dir.path()), 2u) << "no temporary file is left";
}

TEST(PrivateFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    using Step = FaultyWriter::Step;
    for (Step step : {Step::OpenTemp, Step::Write, Step::Fsync, Step::Close, Step::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        TempDir dir;
        const fs::path target = dir.path() / "kit.html";
        put_file(target, "old");
        FaultyWriter writer;
        writer.fail_at = step;
        writer.error = ENOSPC;
        auto result = write_private_file(target, as_bytes("new"), writer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), std::error_code(ENOSPC, std::generic_category()));
        EXPECT_EQ(content_of(target), "old");
        EXPECT_EQ(entries_in(dir.path()), 1u);
        EXPECT_TRUE(writer.open_fds.empty());
    }
    TempDir dir;
    const fs::path target = dir.path() / "kit.html";
    fs::create_directory(target);
    put_file(target / "inside", "x");
    EXPECT_FALSE(write_private_file(target, as_bytes("new")).has_value()) << "a folder at the target stays";
    EXPECT_EQ(content_of(target / "inside"), "x");
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_FALSE(write_private_file(dir.path() / "missing folder" / "kit.html", as_bytes("new")).has_value());
}

TEST(ReadFile, ErrorsAreTheSystemsErrors) {
    TempDir dir;
    EXPECT_EQ(read_file(dir.path() / "missing").error(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(read_file(dir.path()).error(), std::make_error_code(std::errc::is_a_directory));
    put_file(dir.path() / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_file(dir.path() / "f").value(), std::string("a\0b", 3));
}

TEST(DataDir, ExplicitDirectoryIsUsedUnchanged) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        ScopedEnv env("BRENLOW_DATA_DIR", "state/here");
        EXPECT_EQ(data_dir(), fs::path("state/here"));
        EXPECT_TRUE(fs::is_directory(dir.path() / "state/here"));
        EXPECT_FALSE(fs::exists(dir.path() / "state/here/brenlow"));
    }
    fs::current_path(previous);
}

TEST(DataDir, XdgDataHomeMustBeAbsolute) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path xdg = dir.path() / "xdg";
    ScopedEnv no_explicit("BRENLOW_DATA_DIR", std::nullopt);
    ScopedEnv home_env("HOME", home.string());
    struct Row {
        const char* name;
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Row rows[] = {
        {"absolute", xdg.string(), xdg / "brenlow"},
        {"relative", "relative/xdg", home / ".local/share/brenlow"},
        {"empty", "", home / ".local/share/brenlow"},
        {"unset", std::nullopt, home / ".local/share/brenlow"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv xdg_env("XDG_DATA_HOME", row.xdg);
        EXPECT_EQ(data_dir(), row.expected);
        EXPECT_TRUE(fs::is_directory(row.expected));
    }
}

TEST(DataDir, ModeOfTheDirectoryBecomes0700) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    ScopedEnv env("BRENLOW_DATA_DIR", data.string());
    EXPECT_EQ(data_dir(), data);
    struct stat info{};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(DataDir, ALinkOrAnotherUsersDirectoryIsRefusedAndLeftAsItIs) {
    TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directory(real);
    ::chmod(real.c_str(), 0755);
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(real, link);
    struct Row {
        const char* name;
        fs::path dir;
        std::optional<DataDirProblem> problem;
    };
    std::vector<Row> rows = {
        {"own directory", dir.path() / "own", std::nullopt},
        {"missing directory (surfaces at its first file)", dir.path() / "missing" / "x", std::nullopt},
        {"symbolic link to a directory", link, DataDirProblem::SymbolicLink},
    };
    // Only root can hand a directory to another user; elsewhere that row is left out.
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0755);
    if (::chown(foreign.c_str(), 65534, 65534) == 0) rows.push_back({"another user's directory", foreign, DataDirProblem::OtherOwner});
    fs::create_directory(dir.path() / "own");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = check_data_dir(row.dir);
        EXPECT_EQ(checked.has_value(), !row.problem);
        if (!checked && row.problem) {
            EXPECT_EQ(checked.error(), *row.problem);
        }
    }
    // Neither the link's target nor the other user's directory was made private.
    {
        ScopedEnv env("BRENLOW_DATA_DIR", link.string());
        EXPECT_EQ(data_dir(), link);
    }
    {
        ScopedEnv env("BRENLOW_DATA_DIR", foreign.string());
        EXPECT_EQ(data_dir(), foreign);
    }
    struct stat info{};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(foreign.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(data_dir_problem_text(link, DataDirProblem::SymbolicLink),
              "o diretório de dados " + link.string() + " é um link simbólico; use o diretório real");
    EXPECT_EQ(data_dir_problem_text(foreign, DataDirProblem::OtherOwner),
              "o diretório de dados " + foreign.string() + " pertence a outro usuário");
}

}  // namespace
}  // namespace brenlow
