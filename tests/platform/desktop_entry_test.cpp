/*
 * Tests installing the desktop entry, icon and autostart file into a temporary home, with
 * APPIMAGE, XDG and PATH overridden and stub commands logging their arguments. Written files are
 * compared with fixture files, and the stub log shows whether the scheme was registered. Cases
 * cover repeated and moved installs, empty and rejected paths, relative XDG directories, a failed
 * entry write, autostart on and off, and how quote_exec_path escapes Exec paths.
 */
#include "platform/linux/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/temp_dir.hpp"
#include "platform/linux/autostart.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

// A path with a space, backquotes, double quotes, $HOME, a percent sign and a backslash, so the
// written Exec line shows each escape quote_exec_path makes.
const std::string special_appimage = "/opt/Meu App/br`x` \"q\" $HOME 100% a\\b.AppImage";
// Icon content, compared back byte for byte with the installed icon file.
const std::vector<std::uint8_t> icon_bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};

// A missing fixture yields a message naming it, so the failing comparison shows which file is
// absent.
std::string fixture(const char* name) {
    auto text = read_file(fs::path(BRENLOW_TEST_FIXTURES) / "desktop" / name);
    return text ? *text : std::string("missing fixture ") + name;
}

// "<absent>" lets a test assert that a file, such as the command log, was never written.
std::string file_text(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : std::string("<absent>");
}

// A temporary home with XDG directories and stub commands on PATH that record their arguments.
class DesktopFiles : public ::testing::Test {
protected:
    // dir_ is declared before the ScopedEnv members, so it is constructed first and dir_.path() is
    // valid in these initializers.
    DesktopFiles()
        : home_env_("HOME", (dir_.path() / "home").string()),
          data_env_("XDG_DATA_HOME", (dir_.path() / "data").string()),
          config_env_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
          path_env_("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"),
          log_env_("STUB_LOG", (dir_.path() / "commands.log").string()),
          appimage_env_("APPIMAGE", special_appimage) {
        fs::create_directories(dir_.path() / "home");
        fs::create_directories(dir_.path() / "bin");
        for (const char* name : {"update-desktop-database", "xdg-mime"}) {
            const fs::path stub = dir_.path() / "bin" / name;
            // Each stub appends one line to STUB_LOG: its own name, then each argument in
            // brackets, e.g. "xdg-mime [default] [...]".
            std::ofstream(stub) << "#!/bin/sh\n"
                                   "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;"
                                   " printf '\\n'; } >> \"$STUB_LOG\"\n";
            ::chmod(stub.c_str(), 0755);
        }
    }
    fs::path entry() const { return dir_.path() / "data/applications/app.brenlow.Brenlow.desktop"; }
    fs::path icon() const { return dir_.path() / "data/icons/hicolor/256x256/apps/app.brenlow.Brenlow.png"; }
    fs::path autostart() const { return dir_.path() / "config/autostart/app.brenlow.Brenlow.desktop"; }
    std::string commands() const { return file_text(dir_.path() / "commands.log"); }
    // The exact log of one registering install: the database update on the applications directory,
    // then xdg-mime making this entry the default for x-scheme-handler/brenlow.
    std::string expected_commands() const {
        return "update-desktop-database [" + (dir_.path() / "data/applications").string() +
               "]\nxdg-mime [default] [app.brenlow.Brenlow.desktop] [x-scheme-handler/brenlow]\n";
    }

    test::TempDir dir_;
    test::ScopedEnv home_env_, data_env_, config_env_, path_env_, log_env_, appimage_env_;
};

TEST_F(DesktopFiles, InstallWritesEntryIconAutostartAndRegistersTheScheme) {
    fs::create_directories(autostart().parent_path());
    // A stale autostart file naming another place: install must rewrite an existing one with the
    // current path.
    std::ofstream(autostart()) << "[Desktop Entry]\nExec=/old/place --hidden\n";

    install_desktop_entry(icon_bytes);

    EXPECT_EQ(file_text(entry()), fixture("app_special.desktop"));
    EXPECT_EQ(file_text(icon()), std::string(icon_bytes.begin(), icon_bytes.end()));
    EXPECT_EQ(file_text(autostart()), fixture("autostart_special.desktop"));
    EXPECT_EQ(commands(), expected_commands());
}

TEST_F(DesktopFiles, SecondStartFromTheSamePlaceTouchesNothing) {
    install_desktop_entry(icon_bytes);
    // Removing the log and the icon makes any rewrite visible. A second install from the same path
    // must recreate neither.
    fs::remove(dir_.path() / "commands.log");
    fs::remove(icon());

    install_desktop_entry(icon_bytes);
    EXPECT_EQ(commands(), "<absent>");
    EXPECT_FALSE(fs::exists(icon()));
    EXPECT_FALSE(fs::exists(autostart()));  // never created by the installer
}

TEST_F(DesktopFiles, MovedAppImageRewritesTheEntry) {
    {
        // The first install runs from another path; leaving the scope brings back the special path
        // for the second install.
        test::ScopedEnv old_place("APPIMAGE", "/old/Brenlow.AppImage");
        install_desktop_entry(icon_bytes);
    }
    fs::remove(dir_.path() / "commands.log");
    install_desktop_entry(icon_bytes);
    EXPECT_EQ(file_text(entry()), fixture("app_special.desktop"));
    EXPECT_EQ(commands(), expected_commands());
}

TEST_F(DesktopFiles, EmptyAppImagePathIsWrittenAsTwoQuotes) {
    test::ScopedEnv empty("APPIMAGE", "");
    install_desktop_entry(icon_bytes);
    EXPECT_EQ(file_text(entry()), fixture("app_empty_path.desktop"));
}

TEST_F(DesktopFiles, NothingHappensWithoutAppImageOrForAPathWithAControlCharacter) {
    // An unset APPIMAGE, and one whose newline could add an Exec line, both make install write
    // nothing, not even the data directory.
    for (std::optional<std::string> appimage : {std::optional<std::string>(), std::optional<std::string>("/opt/a\nExec=evil")}) {
        test::ScopedEnv env("APPIMAGE", appimage);
        install_desktop_entry(icon_bytes);
        EXPECT_FALSE(fs::exists(dir_.path() / "data"));
        EXPECT_EQ(commands(), "<absent>");
    }
}

TEST_F(DesktopFiles, RelativeXdgDirectoriesAreIgnored) {
    // Relative XDG values are ignored in favour of $HOME/.local/share and $HOME/.config, and
    // set_autostart follows the same rule.
    test::ScopedEnv data("XDG_DATA_HOME", "relative/data");
    test::ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
    install_desktop_entry(icon_bytes);
    EXPECT_EQ(file_text(dir_.path() / "home/.local/share/applications/app.brenlow.Brenlow.desktop"),
              fixture("app_special.desktop"));
    ASSERT_TRUE(set_autostart(true));
    EXPECT_EQ(file_text(dir_.path() / "home/.config/autostart/app.brenlow.Brenlow.desktop"),
              fixture("autostart_special.desktop"));
}

TEST_F(DesktopFiles, FailedEntryWriteLeavesAutostartAndCommandsAlone) {
    // A non-empty directory at the entry path makes the entry write fail. Install then stops
    // before touching autostart or running the commands.
    fs::create_directories(entry() / "occupied");  // a non-empty directory where the entry would go
    fs::create_directories(autostart().parent_path());
    std::ofstream(autostart()) << "old\n";
    install_desktop_entry(icon_bytes);
    EXPECT_EQ(file_text(autostart()), "old\n");
    EXPECT_EQ(commands(), "<absent>");
}

TEST_F(DesktopFiles, AutostartIsWrittenAndRemoved) {
    EXPECT_FALSE(autostart_enabled());
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(file_text(autostart()), fixture("autostart_special.desktop"));
    EXPECT_TRUE(set_autostart(false));
    // Disabling again still returns true: a missing autostart file counts as already removed.
    EXPECT_TRUE(set_autostart(false));
    EXPECT_FALSE(autostart_enabled());
}

TEST_F(DesktopFiles, AutostartPathWithAControlCharacterWritesNothing) {
    test::ScopedEnv env("APPIMAGE", "/opt/a\tb");
    EXPECT_FALSE(set_autostart(true));
    EXPECT_FALSE(fs::exists(autostart()));
}

// With APPIMAGE unset, the Exec line names the target of /proc/self/exe, quoted and followed by
// --hidden.
TEST_F(DesktopFiles, AutostartWithoutAppImageNamesTheRunningExecutable) {
    test::ScopedEnv env("APPIMAGE", std::nullopt);
    ASSERT_TRUE(set_autostart(true));
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(file_text(autostart()).find("Exec=\"" + exe + "\" --hidden\n"), std::string::npos);
}

TEST(QuoteExecPath, QuotesForTheExecLineAndEscapesTheString) {
    struct Row {
        const char* name;
        std::string path;
        std::string quoted;
    };
    // In the written text, a double quote becomes two backslashes and the quote, and one backslash
    // becomes four. $ and ` are escaped like the quote, and % becomes %%. Valid UTF-8 stays as it
    // is, and an invalid byte becomes the UTF-8 replacement character.
    const std::vector<Row> rows = {
        {"plain", "/opt/app", "\"/opt/app\""},
        {"space", "/opt/Meu App/app", "\"/opt/Meu App/app\""},
        {"quote", "/a\"b", "\"/a\\\\\"b\""},
        {"backslash", "/a\\b", "\"/a\\\\\\\\b\""},
        {"dollar and backquote", "/a$b`c", "\"/a\\\\$b\\\\`c\""},
        {"percent", "/100%/x", "\"/100%%/x\""},
        {"utf-8 kept", "/opt/Área", "\"/opt/Área\""},
        {"invalid utf-8", std::string("/a\xff"), "\"/a\xef\xbf\xbd\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto quoted = quote_exec_path(row.path);
        ASSERT_TRUE(quoted.has_value());
        EXPECT_EQ(*quoted, row.quoted);
    }
    // Line feed, carriage return, DEL and U+0085 (bytes C2 85) are refused rather than escaped.
    for (const char* bad : {"/a\nb", "/a\rb", "/a\x7f", "/a\xc2\x85"}) {
        EXPECT_FALSE(quote_exec_path(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace brenlow
