/*
 * Tests loading and saving the settings file. Loading starts from the defaults and lays a JSON
 * object or a positional array over them, but any fault anywhere in the file, from a bad member to
 * trailing text, gives the full defaults instead of a partial result. Loading never writes the
 * file. Saving writes all five members as indented text and must leave the old file intact if it
 * fails.
 */
#include "core/settings.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

void put_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Returns default Settings with one lambda's changes applied, so a row names only what differs
// from the defaults.
Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

TEST(Settings, DefaultsWhenTheFileIsMissingAndNoFileIsCreated) {
    TempDir dir;
    // Points the data directory at an empty temporary one for this test only.
    ScopedEnv env("BRENLOW_DATA_DIR", dir.path().string());
    const Settings loaded = load_settings();
    EXPECT_EQ(loaded.theme, Theme::System);
    EXPECT_EQ(loaded.auto_lock_minutes, 15u);
    EXPECT_TRUE(loaded.close_to_tray);
    EXPECT_TRUE(loaded.auto_update);
    EXPECT_FALSE(loaded.tray_hint_shown);
    // Loading without a file must not create it or anything else in the directory.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Settings, FileContents) {
    const Settings defaults;
    struct Row {
        const char* name;
        std::string text;
        Settings expected;
    };
    // Aggregate fields run theme, minutes, close_to_tray, auto_update, tray_hint_shown, the same
    // positions the array form uses; an array may stop early, leaving later fields at their
    // defaults. From the lower-case theme on, one faulty part discards the whole file, so a valid
    // theme beside minutes of -1 still gives the defaults. Minutes must be a plain integer from 0
    // to 4294967295, and a leading byte-order mark counts as text before the value.
    const std::vector<Row> rows = {
        {"only the theme", R"({"theme":"Dark"})", with([](Settings& s) { s.theme = Theme::Dark; })},
        {"all five in another order with white space",
         " \n{\"tray_hint_shown\": true, \"auto_update\": false, \"close_to_tray\": false,\n"
         " \"auto_lock_minutes\": 0, \"theme\": \"Light\"}\n\t ",
         Settings{Theme::Light, 0, false, false, true}},
        {"extra member beside valid ones", R"({"theme":"Light","window":{"w":1,"w":2},"auto_lock_minutes":5})",
         with([](Settings& s) {
             s.theme = Theme::Light;
             s.auto_lock_minutes = 5;
         })},
        {"largest minutes", R"({"auto_lock_minutes":4294967295})",
         with([](Settings& s) { s.auto_lock_minutes = 4294967295u; })},
        {"array with two values", R"(["Dark",30])", with([](Settings& s) {
             s.theme = Theme::Dark;
             s.auto_lock_minutes = 30;
         })},
        {"array with all five", R"(["Light",1,false,false,true])", Settings{Theme::Light, 1, false, false, true}},
        {"empty array", "[]", defaults},
        {"empty object", "{}", defaults},
        {"theme in lower case", R"({"theme":"dark"})", defaults},
        {"valid theme but minutes -1", R"({"theme":"Dark","auto_lock_minutes":-1})", defaults},
        {"minutes above 32 bits", R"({"theme":"Dark","auto_lock_minutes":4294967296})", defaults},
        {"minutes as a fraction", R"({"theme":"Dark","auto_lock_minutes":15.0})", defaults},
        {"minutes quoted", R"({"auto_lock_minutes":"15"})", defaults},
        {"switch as a number", R"({"theme":"Dark","close_to_tray":1})", defaults},
        {"switch as null", R"({"theme":"Dark","auto_update":null})", defaults},
        {"theme named twice", R"({"theme":"Dark","theme":"Dark"})", defaults},
        {"array of six", R"(["Dark",15,true,true,false,1])", defaults},
        {"text after the value", R"({"theme":"Dark"} x)", defaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"theme\":\"Dark\"}", defaults},
        {"empty file", "", defaults},
        {"null", "null", defaults},
        {"a bare string", "\"Dark\"", defaults},
        {"truncated", R"({"theme":"Dark")", defaults},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        put_file(file, row.text);
        EXPECT_EQ(load_settings(file), row.expected);
        EXPECT_EQ(read_file(file).value(), row.text);  // loading never rewrites the file
    }
}

TEST(Settings, UnreadableFileGivesDefaults) {
    TempDir dir;
    fs::create_directory(dir.path() / "settings.json");
    EXPECT_EQ(load_settings(dir.path() / "settings.json"), Settings{});
}

// A settings file that is not what it seems gives the defaults at once and stays as it is.
TEST(Settings, ALinkAPipeOrAnOversizedFileGivesDefaults) {
    TempDir dir;
    const std::string dark = R"({"theme":"Dark"})";
    put_file(dir.path() / "real.json", dark);
    fs::create_symlink(dir.path() / "real.json", dir.path() / "link.json");
    test::NamedPipe pipe(dir.path() / "pipe.json");
    // Padding a valid file with kMaxSettingsFileBytes spaces pushes it over the limit; the spaces
    // alone would otherwise be accepted.
    put_file(dir.path() / "huge.json", dark + std::string(kMaxSettingsFileBytes, ' '));
    for (const char* name : {"link.json", "pipe.json", "huge.json"}) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(load_settings(dir.path() / name), Settings{});
        // The pipe has no writer, so opening it for reading could block; loading must refuse it
        // quickly.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.json"));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "pipe.json"));
    // The link's target itself is still read normally.
    EXPECT_EQ(load_settings(dir.path() / "real.json").theme, Theme::Dark);
}

TEST(Settings, SavedAsPrettyTextWithAllFiveMembers) {
    EXPECT_EQ(settings_to_json(Settings{}),
              "{\n"
              "  \"theme\": \"System\",\n"
              "  \"auto_lock_minutes\": 15,\n"
              "  \"close_to_tray\": true,\n"
              "  \"auto_update\": true,\n"
              "  \"tray_hint_shown\": false\n"
              "}");

    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    put_file(file, R"({"theme":"Dark","unknown":1})");
    Settings settings = load_settings(file);
    // The largest minute count must be written in full, and the unknown member from the loaded
    // file is not kept.
    settings.auto_lock_minutes = 4294967295u;
    save_settings(settings, file);
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              "{\n"
              "  \"theme\": \"Dark\",\n"
              "  \"auto_lock_minutes\": 4294967295,\n"
              "  \"close_to_tray\": true,\n"
              "  \"auto_update\": true,\n"
              "  \"tray_hint_shown\": false\n"
              "}");
    EXPECT_EQ(load_settings(file), settings);
}

TEST(Settings, FailedSaveIsDroppedAndKeepsTheOldFile) {
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    put_file(file, R"({"theme":"Light"})");
    // A non-empty directory named settings.tmp beside the file makes the save fail; the failure
    // must not escape save_settings.
    fs::create_directory(dir.path() / "settings.tmp");
    put_file(dir.path() / "settings.tmp" / "inside", "x");
    save_settings(with([](Settings& s) { s.theme = Theme::Dark; }), file);
    EXPECT_EQ(load_settings(file).theme, Theme::Light);
}

TEST(Settings, ThemeNames) {
    for (Theme theme : {Theme::System, Theme::Light, Theme::Dark}) {
        EXPECT_EQ(parse_theme(theme_name(theme)), theme);
    }
    EXPECT_EQ(parse_theme("system"), std::nullopt);
    // Names are case-sensitive, and surrounding spaces are not trimmed.
    EXPECT_EQ(parse_theme(" Dark"), std::nullopt);
}

}  // namespace
}  // namespace brenlow
