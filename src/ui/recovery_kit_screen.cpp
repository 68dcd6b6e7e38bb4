#include "ui/recovery_kit_screen.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <utility>

#include "app/lock_copy.hpp"
#include "core/files.hpp"
#include "core/kit_mark.hpp"
#include "core/secret.hpp"
#include "platform/linux/opener.hpp"
#include "ui/onboarding_layout.hpp"
#include "ui/recovery_kit.hpp"
#include "ui/widgets.hpp"

namespace brenlow {
namespace {

constexpr const char* download_icon = "\xEE\x88\x8C";  // U+E20C

std::function<void(const std::filesystem::path&)>& kit_opener() {
    static std::function<void(const std::filesystem::path&)> opener;
    return opener;
}

void open_saved_kit(const std::filesystem::path& path) {
    if (kit_opener()) {
        kit_opener()(path);
        return;
    }
    // The kit is saved either way; a desktop without an opener only means it is not shown now.
    (void)open_with_desktop(path);
}

// The key box: `surface`, a `hairline` outline, rounded 10, margins 14, the lines of four groups in the
// monospace font at 16 in `text`, centred.
void draw_key_box(const OnboardingColumn& column, const Palette& palette, std::string_view grouped_key) {
    const std::vector<WipedString> lines = kit_key_lines(grouped_key);
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const float line = 16.0f;
    const float height = 28.0f + line * static_cast<float>(lines.size()) +
                         spacing * static_cast<float>(lines.empty() ? 0 : lines.size() - 1);
    centre_in_column(column, column.width);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImRect box(min, ImVec2(min.x + column.width, min.y + height));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(box.Min, box.Max, to_imu32(palette.surface), 10.0f);
    inner_border(list, box, palette.hairline, 10.0f);
    ImGui::SetCursorScreenPos(ImVec2(min.x, min.y + 14.0f));
    const OnboardingColumn inner{.left = column.left + 14.0f, .width = column.width - 28.0f};
    WipedString spoken;
    for (const WipedString& text : lines) {
        centred_text(inner, text, FontFamily::Mono, 16.0f, palette.text);
        if (!spoken.empty()) spoken += ' ';
        spoken += text;
    }
    accessible_record(ImGui::GetID("##key"), AccessibleRole::Label, spoken, accessible_state::enabled, box);
    ImGui::SetCursorScreenPos(min);
    ImGui::Dummy(box.GetSize());
}

// Writes the kit for the chosen path with the key pending now; a kit on disk takes the mark away.
void save_kit(const std::filesystem::path& path, SharedState& state, std::chrono::system_clock::time_point now) {
    std::string grouped = grouped_recovery_key(state.fresh_recovery_key->span());
    std::string page = recovery_kit_html(state.account_email.value_or(""), grouped, kit_date(now));
    const std::string_view toast = save_kit_file(path, page, open_saved_kit);
    if (toast == kit_saved_toast) remove_kit_mark(data_dir());
    post_toast(state, std::string(toast));
    wipe_string(page);
    wipe_string(grouped);
}

// Whether the account now unlocked left a kit unsaved: a lock in this run wiped its key, or an earlier run
// ended with one pending (its mark; said once a run, also when a lock said it already).
bool unsaved_kit_to_remind(App& app, const SharedState& state) {
    const bool wiped = std::exchange(app.kit.unsaved_key_wiped, false);
    const bool marked = !app.kit.mark_reminded && state.store_user_id && kit_mark_names(data_dir(), *state.store_user_id);
    if (wiped || marked) app.kit.mark_reminded = true;
    return wiped || marked;
}

}  // namespace

void set_kit_opener(std::function<void(const std::filesystem::path&)> opener) { kit_opener() = std::move(opener); }

void draw_kit_actions(const Palette& palette, std::string_view grouped_key, SharedState& state, App& app) {
    const std::string copy_label = std::string(icon::copy) + "  Copiar";
    if (secondary_button(palette, copy_label, 166.0f).clicked) {
        // Not the program's copied code: the key is meant to be pasted into a password manager later,
        // so nothing clears it (neither "Continuar", nor a lock, nor closing the window).
        if (copy_text_to_clipboard(grouped_key)) {
            post_toast(state, std::string(kit_copied_toast));
        } else {
            post_toast(state, std::string(kit_copy_failed_toast));
        }
    }
    ImGui::SameLine(0.0f, 8.0f);
    const std::string save_label = std::string(download_icon) + "  Salvar kit…";
    if (secondary_button(palette, save_label, 166.0f).clicked) {
        // A second click while the dialog is open does nothing.
        (void)start_file_dialog(app.kit.save_dialog, kit_save_request(), app.wake);
    }
}

void draw_kit_saved_checkbox(const Palette& palette, bool& kit_saved, bool enabled) {
    constexpr std::string_view label = "Guardei minha chave num lugar seguro";
    toggle_switch(palette, kit_saved, label, enabled);
    ImGui::SameLine(0.0f, 8.0f);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 1.0f);
    text_label(label, FontFamily::Proportional, 13.5f, palette.text_2);
}

void draw_recovery_kit_screen(float top_space, const Palette& palette, std::string_view grouped_key, SharedState& state,
                              App& app) {
    const OnboardingColumn column = begin_onboarding_column(top_space);
    onboarding_title(column, palette, "Guarde seu kit de recuperação",
                     "Se esquecer a senha mestra, só esta chave abre o seu cofre. Guarde fora deste computador.");
    draw_key_box(column, palette, grouped_key);
    vertical_space(10.0f);
    centre_in_column(column, column.width);
    draw_kit_actions(palette, grouped_key, state, app);
    vertical_space(14.0f);

    ImFont* f = font(FontFamily::Proportional, 13.5f);
    const float label_width =
        f != nullptr ? f->CalcTextSizeA(13.5f, FLT_MAX, 0.0f, "Guardei minha chave num lugar seguro").x : 0.0f;
    // While the save dialog is open the key must stay: the path it answers is written with it.
    const bool saving = app.kit.save_dialog->running();
    centre_in_column(column, 36.0f + 8.0f + label_width);
    draw_kit_saved_checkbox(palette, app.kit_saved, !saving);
    vertical_space(14.0f);

    centre_in_column(column, column.width);
    if (primary_button(palette.accent_fill, palette.on_accent, "Continuar", column.width, app.kit_saved && !saving)
            .clicked) {
        state.fresh_recovery_key.reset();  // Key32 zero-fills itself
        app.kit_saved = false;
        app.kit.key_was_pending = false;
        remove_kit_mark(data_dir());
    }
    end_onboarding_column();
}

void kit_frame(App& app, SharedState& state, const std::optional<Screen>& previous,
               std::chrono::system_clock::time_point now) {
    const bool pending = state.fresh_recovery_key.has_value();
    if (pending != app.kit.key_was_pending) {
        app.kit_saved = false;
        app.kit.key_was_pending = pending;
    }
    if (std::optional<FileDialogResult> answer = app.kit.save_dialog->take()) {
        if (!pending) {
            // The key went (a lock) while the dialog was open: there is nothing to write any more.
            if (!std::holds_alternative<FileDialogCancelled>(*answer)) post_toast(state, std::string(kit_not_saved_toast));
        } else if (const auto* chosen = std::get_if<FileChosen>(&*answer)) {
            save_kit(chosen->path, state, now);
        } else if (std::string_view toast = kit_dialog_failure_toast(*answer); !toast.empty()) {
            post_toast(state, std::string(toast));
        }
    }
    if (previous && previous->kind == Screen::Unlock && state.screen.kind == Screen::Codes &&
        unsaved_kit_to_remind(app, state)) {
        post_toast(state, std::string(kit_not_saved_toast));
    }
}

}  // namespace brenlow
