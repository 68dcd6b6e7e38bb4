/*
 * Converts the user's preferences between Settings and settings.json text, and reads or writes
 * that file in the data directory. parse_settings reads members by their position in the name list
 * given to RecordReader, so the indices 0 to 4 used below must follow that list's order.
 * settings_to_json writes the members in the same order. load_settings falls back to defaults on
 * any read or parse failure, and save_settings writes through atomic_write and drops its result.
 */
#include "core/settings.hpp"

namespace brenlow {
namespace {

constexpr const char* kSettingsFile = "settings.json";

}  // namespace

std::optional<Theme> parse_theme(std::string_view text) noexcept {
    if (text == "System") return Theme::System;
    if (text == "Light") return Theme::Light;
    if (text == "Dark") return Theme::Dark;
    return std::nullopt;
}

std::string_view theme_name(Theme theme) noexcept {
    switch (theme) {
        case Theme::Light: return "Light";
        case Theme::Dark: return "Dark";
        case Theme::System: break;
    }
    // Both Theme::System and any value outside the three enumerators end up here.
    return "System";
}

Result<Settings, JsonError> parse_settings(std::string_view text) {
    auto value = parse_json(text, DuplicateMembers::Keep);
    if (!value) return fail(std::move(value.error()));
    auto record =
        RecordReader::open(*value, {"theme", "auto_lock_minutes", "close_to_tray", "auto_update", "tray_hint_shown"}, 0);
    if (!record) return fail(std::move(record.error()));

    Settings settings;
    // An absent member keeps the initialiser from Settings. For example, a text holding only
    // "theme" keeps auto_lock_minutes at 15.
    if (record->find(0) != nullptr) {
        auto name = record->text(0);
        if (!name) return fail(std::move(name.error()));
        auto theme = parse_theme(*name);
        if (!theme) return fail(JsonError{"\"theme\" is not System, Light or Dark"});
        settings.theme = *theme;
    }
    if (record->find(1) != nullptr) {
        // The range 0..UINT32_MAX makes the cast below lossless.
        auto minutes = record->integer(1, 0, UINT32_MAX);
        if (!minutes) return fail(std::move(minutes.error()));
        settings.auto_lock_minutes = static_cast<std::uint32_t>(*minutes);
    }
    // Switch i is record index 2 + i, so this array must follow the names list: close_to_tray is
    // 2, auto_update 3 and tray_hint_shown 4.
    bool* switches[] = {&settings.close_to_tray, &settings.auto_update, &settings.tray_hint_shown};
    for (std::size_t i = 0; i < 3; ++i) {
        if (record->find(2 + i) == nullptr) continue;
        auto on = record->boolean(2 + i);
        if (!on) return fail(std::move(on.error()));
        *switches[i] = *on;
    }
    return settings;
}

std::string settings_to_json(const Settings& settings) {
    JsonValue value = JsonValue::object();
    put_value_str_field(value, "theme", theme_name(settings.theme));
    put_value_int_field(value, "auto_lock_minutes", settings.auto_lock_minutes);
    value["close_to_tray"] = settings.close_to_tray;
    value["auto_update"] = settings.auto_update;
    value["tray_hint_shown"] = settings.tray_hint_shown;
    // Only ASCII names and plain values: the writer cannot fail here.
    auto text = write_json_pretty(value);
    // On a writer failure the result is an empty string.
    return text ? std::move(*text) : std::string();
}

Settings load_settings() { return load_settings(data_dir() / kSettingsFile); }

Settings load_settings(const std::filesystem::path& file) {
    auto text = read_file(file, kMaxSettingsFileBytes);
    if (!text) return Settings{};
    // An error in any one member gives the full defaults, not a mix of parsed and default values.
    return parse_settings(*text).value_or(Settings{});
}

void save_settings(const Settings& settings) { save_settings(settings, data_dir() / kSettingsFile); }

void save_settings(const Settings& settings, const std::filesystem::path& file, FileWriter& writer) {
    // A failed write is dropped on purpose: the change still holds for this run.
    (void)atomic_write(file, settings_to_json(settings), writer);
}

}  // namespace brenlow
