/*
 * Draws the onboarding screen where a new master password is typed twice and sent to the worker as
 * a CreateVault command. A strength meter appears under the first field while it holds text, and a
 * mismatch line appears under the confirmation while the two differ. The button is enabled only
 * when create_password_ready accepts the pair. Enter in either field never submits by itself: it
 * ends the toolkit's editing, and a one-frame flag hands the keyboard back on the next frame
 * (app.focus_first_field for the first field, a bool in the window's state storage for the
 * confirmation).
 */
#include "ui/create_password_screen.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <utility>

#include "ui/onboarding_layout.hpp"
#include "ui/onboarding_rules.hpp"
#include "ui/widgets.hpp"

namespace brenlow {
namespace {

// Danger and Accent return their own colours; Success leaves the switch and takes the return after
// it.
Color tone_color(const Palette& palette, StrengthTone tone) {
    switch (tone) {
        case StrengthTone::Danger:
            return palette.danger;
        case StrengthTone::Accent:
            return palette.accent;
        case StrengthTone::Success:
            break;
    }
    return palette.success;
}

// The strength meter: a 340 x 4 track in `surface_2` with the bar over it, then the label at the right.
void draw_strength_meter(const OnboardingColumn& column, const Palette& palette, std::string_view password) {
    const PasswordStrength strength = password_strength(password);
    // The drawn fill is animated towards strength.fill under this ID, so the bar glides rather
    // than jumping as characters are typed.
    const float shown = animate_value(ImGui::GetID("##strength"), strength.fill, 0.2f);
    centre_in_column(column, column.width);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, ImVec2(min.x + column.width, min.y + 4.0f), to_imu32(palette.surface_2), 2.0f);
    // With a shown fill of 0.5 and a 340-wide column, the coloured bar covers the left 170 pixels
    // of the track; at zero only the track is drawn.
    if (shown > 0.0f) {
        list->AddRectFilled(min, ImVec2(min.x + column.width * shown, min.y + 4.0f),
                            to_imu32(tone_color(palette, strength.tone)), 2.0f);
    }
    ImGui::Dummy(ImVec2(column.width, 4.0f));
    vertical_space(2.0f);
    // A row 340 x 18, the label at its right end, centred vertically.
    const ImVec2 row = ImGui::GetCursorScreenPos();
    ImFont* f = font(FontFamily::Proportional, 12.5f);
    // Without the font the label's size stays zero, so its accessible rectangle shrinks to a
    // zero-width box at the row's right end.
    const ImVec2 size = f != nullptr ? f->CalcTextSizeA(12.5f, FLT_MAX, 0.0f, strength.label.data(),
                                                        strength.label.data() + strength.label.size())
                                     : ImVec2(0, 0);
    if (f != nullptr) {
        list->AddText(f, 12.5f, ImVec2(row.x + column.width - size.x, row.y + (18.0f - size.y) * 0.5f),
                      to_imu32(palette.text_3), strength.label.data(), strength.label.data() + strength.label.size());
    }
    accessible_record(ImGui::GetID("##strength-label"), AccessibleRole::Label, strength.label, accessible_state::enabled,
                      ImRect(ImVec2(row.x + column.width - size.x, row.y), ImVec2(row.x + column.width, row.y + 18.0f)));
    ImGui::Dummy(ImVec2(column.width, 18.0f));
}

}  // namespace

void draw_create_password_screen(float top_space, const Palette& palette, App& app, SharedState& state) {
    const OnboardingColumn column = begin_onboarding_column(top_space);
    onboarding_title(column, palette, "Crie sua senha mestra",
                     "Ela cifra seu cofre neste computador. Ninguém, nem o Brenlow, consegue recuperá-la.");
    // Read and cleared in one step, so the first field takes the focus only on the frame after the
    // flag was set.
    const bool focus = std::exchange(app.focus_first_field, false);
    centre_in_column(column, column.width);
    // Enter here never submits: the confirmation comes first. Enter ends the toolkit's editing, so either
    // field takes the keyboard back on the next frame (a refused confirmation is corrected at once).
    const Response first = text_field(palette, "new-password", app.password_input, "Senha mestra (mín. 10 caracteres)",
                                      column.width, EditorOptions{.password = true, .focus_now = focus});
    // Enter in the first field does not move on to the confirmation; it only asks for the first
    // field's focus again on the next frame.
    if (first.submitted) app.focus_first_field = true;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID refocus_confirm = ImGui::GetID("refocus-confirm");
    // The confirmation's refocus request is read and cleared at once, so it lasts exactly one
    // frame; it gives way when the first field takes the focus in the same frame.
    const bool focus_confirm = !focus && storage->GetBool(refocus_confirm, false);
    storage->SetBool(refocus_confirm, false);
    vertical_space(8.0f);
    if (!app.password_input.empty()) draw_strength_meter(column, palette, app.password_input);
    vertical_space(6.0f);
    centre_in_column(column, column.width);
    const Response confirm = text_field(palette, "confirm-password", app.confirm_input, "Confirme a senha", column.width,
                                        EditorOptions{.password = true, .focus_now = focus_confirm});
    // Stored for the next frame, when the read above turns it into focus_now for the confirmation.
    if (confirm.submitted) storage->SetBool(refocus_confirm, true);
    const bool equal = app.confirm_input == app.password_input;
    if (!app.confirm_input.empty() && !equal) {
        vertical_space(4.0f);
        centred_text(column, "As senhas não conferem.", FontFamily::Proportional, 12.5f, palette.danger, true);
    }
    vertical_space(12.0f);
    const bool ready = create_password_ready(app.password_input, app.confirm_input);
    centre_in_column(column, column.width);
    const bool clicked = busy_primary_button(palette, state.busy, "Criar cofre", ready);
    // A click, or Enter in the confirmation as judged by enter_submits, sends the command with the
    // password copied into a SecretString.
    if (clicked || enter_submits(confirm.lost_focus, confirm.submitted, ready, state.busy)) {
        app.commands.send(Command::CreateVault{SecretString(app.password_input)});
        // The recovery-kit screen that follows starts with its switch off.
        app.kit_saved = false;
    }
    if (state.busy) {
        vertical_space(6.0f);
        centred_text(column, "Gerando as chaves do cofre…", FontFamily::Proportional, 12.5f, palette.text_3, true);
    }
    onboarding_message(column, state, palette.danger);
    end_onboarding_column();
}

}  // namespace brenlow
