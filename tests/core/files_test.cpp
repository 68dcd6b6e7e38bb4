/*
 * Tests for the file helpers: temporary names, atomic replacement of a file, owner-only writes
 * through chosen links, bounded reads of state files, and choosing and checking the data
 * directory. Each test works in its own TempDir and builds what it needs with put_file and links.
 * Failure cases pass a FaultyWriter as the last argument, so every open, write, fsync, close and
 * rename goes to the real system call except the one step set to fail. After such a run,
 * `open_fds` being empty shows that every descriptor opened was also closed. ScopedEnv sets or
 * unsets one environment variable for the length of its scope.
 */
#include "core/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/faulty_writer.hpp"
#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using test::FaultyWriter;
using test::NamedPipe;
using test::ScopedEnv;
using test::TempDir;

// Gives a placeholder instead of dereferencing a failed read, so a comparison fails with a
// readable message rather than misbehaving.
std::string content_of(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : std::string("<unreadable>");
}

// Opens in the default output mode, which truncates an existing file; binary mode keeps the bytes
// exact, and the temporary stream is closed by the end of the statement.
void put_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Views the string's bytes without copying, so the span is valid only as long as `text` is;
// callers pass literals.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only the last extension becomes ".tmp", a name without one gets ".tmp" added, and a target that
// already ends in ".tmp" gets a second one, so the temporary name never equals the target.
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
    // The old content is longer than the new, so bytes written over the old file without
    // truncating it would leave a tail behind.
    put_file(target, "old content that is longer");
    ASSERT_TRUE(atomic_write(target, std::string_view("new")).has_value());
    EXPECT_EQ(content_of(target), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "vault.tmp"));

    // umask can only be read by setting it, so it is set to 0 and put straight back; with a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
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
    // The leftover is longer than "new", so the test fails unless the temporary file is truncated
    // or made afresh before it is filled.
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
        bool tmp_left;
    };
    // `tmp_left` is false only when the temporary file was never created; from the first write on
    // it stays behind after a failure. The partial-write row lets 5 bytes through before the
    // error.
    const Row rows[] = {
        {"temporary file cannot be created", Step::OpenTemp, ENOSPC, 0, false},
        {"disk full at the first byte", Step::Write, ENOSPC, 0, true},
        {"disk full after a partial write", Step::Write, ENOSPC, 5, true},
        {"flush fails", Step::Fsync, EIO, 0, true},
        {"close fails", Step::Close, EIO, 0, true},
        {"rename fails", Step::Rename, EXDEV, 0, true},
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
        // Passing the writer routes every system call of this write through FaultyWriter.
        auto result = atomic_write(target, std::string_view("new content"), writer);
        ASSERT_FALSE(result.has_value());
        // The injected errno must come back unchanged, in the generic category.
        EXPECT_EQ(result.error(), std::error_code(row.error, std::generic_category()));
        EXPECT_EQ(content_of(target), "old");
        EXPECT_EQ(fs::exists(dir.path() / "vault.tmp"), row.tmp_left);
        // A failed rename still leaves a complete temporary file holding every byte.
        if (row.step == Step::Rename) {
            EXPECT_EQ(content_of(dir.path() / "vault.tmp"), "new content");
        }
        // FaultyWriter forgets a descriptor as soon as close is called, even when it then reports
        // a failure, so the Close row can also end with an empty set.
        EXPECT_TRUE(writer.open_fds.empty()) << "a descriptor was left open";
    }
}

// Once the rename happened the file holds the new content: a failure to make the rename durable must not
// be reported as a failed write, or callers would keep an old state the file no longer has.
TEST(AtomicWrite, AFailedDirectoryFlushAfterTheRenameIsNoFailure) {
    using Step = FaultyWriter::Step;
    // Both steps come after the rename; FaultyWriter tells the directory's fsync from the file's
    // by the descriptor it remembered when the directory was opened.
    for (Step step : {Step::OpenDir, Step::FsyncDir}) {
        SCOPED_TRACE(step == Step::OpenDir ? "directory cannot be opened" : "directory flush fails");
        TempDir dir;
        const fs::path target = dir.path() / "vault.json";
        put_file(target, "old");
        FaultyWriter writer;
        writer.fail_at = step;
        writer.error = EIO;
        EXPECT_TRUE(atomic_write(target, std::string_view("new content"), writer).has_value());
        EXPECT_EQ(content_of(target), "new content");
        EXPECT_FALSE(fs::exists(dir.path() / "vault.tmp"));
        EXPECT_TRUE(writer.open_fds.empty());
    }
}

// A name planted where the temporary file goes never receives the bytes: the file is made afresh.
TEST(AtomicWrite, APlantedTemporaryNameCannotRedirectTheWrite) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& tmp, const fs::path& victim)> plant;
        bool victim_exists;
    };
    // Each row plants a name at the temporary path: a link to the victim, a dangling link to where
    // the victim was, or a hard link that shares the victim's content.
    const Row rows[] = {
        {"link to an existing file", [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp); },
         true},
        {"link to a file not yet there",
         [](const fs::path& tmp, const fs::path& victim) {
             fs::remove(victim);
             fs::create_symlink(victim, tmp);
         },
         false},
        {"second name of an existing file",
         [](const fs::path& tmp, const fs::path& victim) { fs::create_hard_link(victim, tmp); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path target = dir.path() / "vault.json";
        const fs::path victim = dir.path() / "instance.lock";
        put_file(victim, "12345 token");
        row.plant(dir.path() / "vault.tmp", victim);
        ASSERT_TRUE(atomic_write(target, std::string_view("the vault")).has_value());
        EXPECT_EQ(content_of(target), "the vault");
        EXPECT_FALSE(fs::is_symlink(target));
        // In the dangling-link row the victim must still be absent afterwards: following the link
        // would have created it.
        EXPECT_EQ(fs::exists(victim), row.victim_exists);
        if (row.victim_exists) {
            EXPECT_EQ(content_of(victim), "12345 token");
        }
        // symlink_status sees a link even when it dangles, so this shows the planted name itself
        // is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "vault.tmp")));
    }
}

// FaultyWriter returns 0 on every write without setting errno, so the io_error must be chosen by
// atomic_write; a loop that kept retrying after 0 bytes would never end.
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
    // With at most 3 bytes per call, 1000 bytes take at least 334 writes (333 of 3 and 1 of 1),
    // after two writes that fail with EINTR and must be retried. The first two fsync calls also
    // fail with EINTR, whichever descriptor they get.
    writer.chunk = 3;
    writer.interrupted_writes = 2;
    writer.interrupted_fsyncs = 2;
    const std::string text(1000, 'x');
    ASSERT_TRUE(atomic_write(target, text, writer).has_value());
    EXPECT_EQ(content_of(target), text);
    EXPECT_TRUE(writer.open_fds.empty());
}

TEST(AtomicWrite, DirectoryThatCannotBeFlushedIsNoError) {
    // The directory flush errors EINVAL and EROFS must not turn a finished write into a failure.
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
    // A directory that holds a file cannot be removed or opened as the temporary file, so the
    // write fails before the target is touched.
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
    // A file cannot be renamed onto a non-empty directory, so the write fails after the temporary
    // file is complete.
    auto result = atomic_write(target, std::string_view("new"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(content_of(target / "inside"), "x");
    // The temporary file is left with the full new content.
    EXPECT_EQ(content_of(dir.path() / "vault.tmp"), "new");
}

// The mask keeps the setuid, setgid and sticky bits, so any stray one fails a check against 0600;
// a failed stat is reported but still returns a mode.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Counts only the top level of the directory; tests use it to show that no temporary file is left
// next to the target.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PrivateFile, NewAndExistingFilesEndOwnerOnlyWithTheNewContent) {
    TempDir dir;
    // The new name holds spaces and non-ASCII characters.
    const fs::path fresh = dir.path() / "Kit de recuperação do Brenlow.html";
    ASSERT_TRUE(write_private_file(fresh, as_bytes("kit")).has_value());
    EXPECT_EQ(content_of(fresh), "kit");
    EXPECT_EQ(mode_of(fresh), 0600u);

    const fs::path existing = dir.path() / "old kit.html";
    put_file(existing, "an older, longer kit");
    // An existing file readable by others must also end as 0600, not only a newly made one.
    ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
    ASSERT_TRUE(write_private_file(existing, as_bytes("new kit")).has_value());
    EXPECT_EQ(content_of(existing), "new kit");
    EXPECT_EQ(mode_of(existing), 0600u);
    // Only the two targets remain.
    EXPECT_EQ(entries_in(dir.path()), 2u) << "no temporary file is left";
}

TEST(PrivateFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    using Step = FaultyWriter::Step;
    // Only the file steps are failed; the directory steps do not apply here.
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
        // The target is the only entry, so the temporary file was removed on every failure path.
        EXPECT_EQ(entries_in(dir.path()), 1u);
        EXPECT_TRUE(writer.open_fds.empty());
    }
    // A directory at the target is refused with its contents kept, and a missing parent folder is
    // a failure, not a folder made on the way.
    TempDir dir;
    const fs::path target = dir.path() / "kit.html";
    fs::create_directory(target);
    put_file(target / "inside", "x");
    EXPECT_FALSE(write_private_file(target, as_bytes("new")).has_value()) << "a folder at the target stays";
    EXPECT_EQ(content_of(target / "inside"), "x");
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_FALSE(write_private_file(dir.path() / "missing folder" / "kit.html", as_bytes("new")).has_value());
}

// The person chose a name that is a link: the file it points to gets the kit, and the link keeps naming it.
TEST(PrivateFile, AChosenLinkWritesTheFileItPointsTo) {
    struct Row {
        const char* name;
        // Makes the chosen name in `dir` and returns the file the kit must land in.
        std::function<fs::path(const fs::path& dir)> make;
    };
    // The links are absolute, relative to the link's own folder, two in a chain, or pointing at a
    // file that does not exist yet.
    const std::vector<Row> rows = {
        {"absolute link to a file", [](const fs::path& d) {
             put_file(d / "Documents" / "kit.html", "old kit");
             fs::create_symlink(d / "Documents" / "kit.html", d / "chosen.html");
             return d / "Documents" / "kit.html";
         }},
        {"relative link, read from the link's folder", [](const fs::path& d) {
             put_file(d / "Documents" / "kit.html", "old kit");
             fs::create_symlink("../Documents/kit.html", d / "Desktop" / "chosen.html");
             return d / "Documents" / "kit.html";
         }},
        {"a link to a link", [](const fs::path& d) {
             put_file(d / "Documents" / "kit.html", "old kit");
             fs::create_symlink("kit.html", d / "Documents" / "latest.html");
             fs::create_symlink(d / "Documents" / "latest.html", d / "chosen.html");
             return d / "Documents" / "kit.html";
         }},
        {"a link to a file not made yet", [](const fs::path& d) {
             fs::create_symlink("Documents/new kit.html", d / "chosen.html");
             return d / "Documents" / "new kit.html";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::create_directories(dir.path() / "Documents");
        fs::create_directories(dir.path() / "Desktop");
        const fs::path real = row.make(dir.path());
        // The relative-link row puts its link in Desktop; every other row puts it at the top of
        // the directory.
        const fs::path chosen = fs::is_symlink(dir.path() / "chosen.html") ? dir.path() / "chosen.html"
                                                                            : dir.path() / "Desktop" / "chosen.html";
        ASSERT_TRUE(write_private_file(chosen, as_bytes("new kit")).has_value());
        // The kit lands in the resolved file, so the chosen name is not replaced by a regular
        // file.
        EXPECT_TRUE(fs::is_symlink(chosen)) << "the link stays a link";
        EXPECT_EQ(content_of(real), "new kit");
        EXPECT_EQ(mode_of(real), 0600u);
        std::ifstream through_link(chosen);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(through_link), {}), "new kit");
        // Any name starting with a dot in the real file's folder is taken for a leftover temporary
        // file.
        for (const auto& entry : fs::directory_iterator(real.parent_path()))
            EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary file was left: " << entry.path();
    }

    TempDir dir;
    // Two links that name each other form a loop: the write must fail with ELOOP, keep both links
    // and add no entry.
    fs::create_symlink(dir.path() / "b.html", dir.path() / "a.html");
    fs::create_symlink(dir.path() / "a.html", dir.path() / "b.html");
    EXPECT_EQ(write_private_file(dir.path() / "a.html", as_bytes("kit")).error(),
              std::make_error_code(std::errc::too_many_symbolic_link_levels));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "a.html") && fs::is_symlink(dir.path() / "b.html"));
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

// A link is followed only when it is the user's own, at every hop: anyone else's may have been put there to
// point the kit at one of the user's files, wherever it lies. (The tests run as root, which may write every
// folder; a folder the user cannot write is covered by the recovery kit's tests, which save as another user.)
TEST(PrivateFile, OnlyTheUsersOwnLinksAreFollowed) {
    // A user id other than the one running the tests, given to links and folders to make them
    // someone else's.
    constexpr uid_t stranger = 64123;
    struct Row {
        const char* name;
        mode_t folder_mode;
        bool link_is_strangers;
        bool folder_is_strangers;
        bool hop_is_strangers;  // a second link between the chosen one and the file
        bool followed;
    };
    // Across these rows the folder's mode and owner never change the outcome: the write follows
    // the chain only when both links belong to the user.
    const Row rows[] = {
        {"a stranger's link in a sticky, world-writable folder", 01777, true, false, false, false},
        {"the user's own link there", 01777, false, false, false, true},
        {"a stranger's link in the stranger's own shared folder", 01777, true, true, false, false},
        {"a stranger's link in a sticky folder others cannot write", 01755, true, false, false, false},
        {"a stranger's link in a world-writable folder without the sticky bit", 0777, true, false, false, false},
        {"a stranger's link in the user's ordinary folder", 0755, true, false, false, false},
        {"a stranger's link in the stranger's ordinary folder", 0755, true, true, false, false},
        {"the user's own link to the user's own link", 0755, false, false, false, true},
        {"the user's own link to a stranger's link", 0755, false, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path shared = dir.path() / "tmp";
        const fs::path target = dir.path() / "home" / ".bashrc";
        fs::create_directories(shared);
        fs::create_directories(target.parent_path());
        put_file(target, "the user's file");
        const fs::path link = shared / "kit.html";
        const fs::path hop = shared / "hop.html";
        // The chain is link → hop → target, so each row can hand either link to the stranger.
        fs::create_symlink(target, hop);
        fs::create_symlink(hop, link);
        // lchown changes the owner of the link itself, not of the file it names; without root it
        // fails with EPERM and the row is skipped.
        const auto give_to_stranger = [&](const fs::path& name) {
            if (::lchown(name.c_str(), stranger, stranger) == 0) return true;
            EXPECT_EQ(errno, EPERM);
            return false;
        };
        if ((row.link_is_strangers && !give_to_stranger(link)) || (row.hop_is_strangers && !give_to_stranger(hop))) {
            GTEST_SKIP() << "giving a link to another user needs root (CI runs the tests as root)";
        }
        if (row.folder_is_strangers) {
            ASSERT_EQ(::chown(shared.c_str(), stranger, stranger), 0);
        }
        // The mode is set after any chown, so the folder ends with exactly the row's mode.
        ASSERT_EQ(::chmod(shared.c_str(), row.folder_mode), 0);

        const auto written = write_private_file(link, as_bytes("the kit"));
        EXPECT_EQ(written.has_value(), row.followed);
        EXPECT_EQ(content_of(target), row.followed ? "the kit" : "the user's file");
        EXPECT_TRUE(fs::is_symlink(link) && fs::is_symlink(hop)) << "the links stay";
        // The link and the hop remain in the shared folder, and nothing else.
        EXPECT_EQ(entries_in(shared), 2u);
        EXPECT_EQ(entries_in(target.parent_path()), 1u) << "no temporary file is left";
        if (!row.followed) {
            // A refused chain is reported as permission denied.
            EXPECT_EQ(written.error(), std::make_error_code(std::errc::permission_denied));
        }
    }
}

TEST(ReadFile, ErrorsAreTheSystemsErrors) {
    TempDir dir;
    EXPECT_EQ(read_file(dir.path() / "missing").error(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(read_file(dir.path()).error(), std::make_error_code(std::errc::is_a_directory));
    // Content with a NUL byte in it comes back whole, all 3 bytes.
    put_file(dir.path() / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_file(dir.path() / "f").value(), std::string("a\0b", 3));
}

// State files are read only when they are what they seem: a regular file of a sane size, under its own name.
TEST(ReadFile, OnlyRegularFilesUnderTheirOwnNameAndWithinTheLimit) {
    TempDir dir;
    put_file(dir.path() / "real", "0123456789");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");
    NamedPipe pipe(dir.path() / "pipe");

    // The limit is inclusive: a 10-byte file passes a limit of 10 and fails a limit of 9 with
    // file_too_large.
    EXPECT_EQ(read_file(dir.path() / "real", 10).value(), "0123456789");
    EXPECT_EQ(read_file(dir.path() / "real", 9).error(), std::make_error_code(std::errc::file_too_large));
    // A link is refused with ELOOP rather than followed.
    EXPECT_EQ(read_file(dir.path() / "link").error(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
    // A character device is refused with invalid_argument even though a read from it would
    // succeed.
    EXPECT_EQ(read_file("/dev/zero", 1024).error(), std::make_error_code(std::errc::invalid_argument));

    // Opening a pipe that no one writes to would normally block until a writer comes; the time
    // bound shows the pipe is refused without waiting.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_file(dir.path() / "pipe").error(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the reader waited for a writer";
}

TEST(DataDir, ExplicitDirectoryIsUsedUnchanged) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    // The working directory is moved into the temporary directory so the relative data path is
    // created inside it, and is restored afterwards.
    fs::current_path(dir.path());
    {
        ScopedEnv env("BRENLOW_DATA_DIR", "state/here");
        // A relative BRENLOW_DATA_DIR is returned exactly as given, created, and gets no "brenlow"
        // folder added.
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
    // With BRENLOW_DATA_DIR unset the choice falls to XDG_DATA_HOME and HOME.
    ScopedEnv no_explicit("BRENLOW_DATA_DIR", std::nullopt);
    ScopedEnv home_env("HOME", home.string());
    struct Row {
        const char* name;
        std::optional<std::string> xdg;
        fs::path expected;
    };
    // Only an absolute XDG_DATA_HOME is used, with "brenlow" added; a relative, empty or unset one
    // falls back to HOME/.local/share/brenlow.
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
        // data_dir also creates the directory it returns.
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
    // A missing path is no problem for check_data_dir; the failure comes when the first file is
    // written.
    std::vector<Row> rows = {
        {"own directory", dir.path() / "own", std::nullopt},
        {"missing directory (surfaces at its first file)", dir.path() / "missing" / "x", std::nullopt},
        {"symbolic link to a directory", link, DataDirProblem::SymbolicLink},
    };
    // Only root can hand a directory to another user; elsewhere that row is left out.
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0755);
    // Handing the directory to uid 65534 works only as root; without it the row is not added.
    if (::chown(foreign.c_str(), 65534, 65534) == 0) rows.push_back({"another user's directory", foreign, DataDirProblem::OtherOwner});
    fs::create_directory(dir.path() / "own");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = check_data_dir(row.dir);
        // The check succeeds exactly when the row expects no problem; when it fails, the problem
        // found must be the expected one.
        EXPECT_EQ(checked.has_value(), !row.problem);
        if (!checked && row.problem) {
            EXPECT_EQ(checked.error(), *row.problem);
        }
    }
    // Neither the link's target nor the other user's directory was made private.
    {
        ScopedEnv env("BRENLOW_DATA_DIR", link.string());
        // data_dir still returns a refused path; what changes is that its mode is left alone, as
        // the stat checks below show.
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
    // The message text puts the path in the middle of a fixed sentence, one sentence for each
    // problem.
    EXPECT_EQ(data_dir_problem_text(link, DataDirProblem::SymbolicLink),
              "o diretório de dados " + link.string() + " é um link simbólico; use o diretório real");
    EXPECT_EQ(data_dir_problem_text(foreign, DataDirProblem::OtherOwner),
              "o diretório de dados " + foreign.string() + " pertence a outro usuário");
}

}  // namespace
}  // namespace brenlow
