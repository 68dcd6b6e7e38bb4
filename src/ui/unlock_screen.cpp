/*
 * Draws the unlock form for either the master password or the recovery key, chosen by
 * app.recovery_mode, and sends the matching unlock command when the button is clicked or Enter
 * submits a ready entry. Each form edits its own App string, so switching keeps what was typed in
 * the other. A link under the message swaps the forms, clears the shown message and offline flag,
 * and asks the new field to take the keyboard.
 */
#include "ui/unlock_screen.hpp"

#include <imgui.h>

#include <utility>

#include "ui/onboarding_layout.hpp"
#include "ui/onboarding_rules.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

void draw_unlock_screen(float top_space, const Palette& palette, App& app, SharedState& state) {
    const OnboardingColumn column = begin_onboarding_column(top_space);
    onboarding_title(column, palette, "Brenlow bloqueado", state.account_email.value_or(""));
    // std::exchange consumes the one-shot request, so the field is focused on this frame only and
    // not again on the next.
    const bool focus = std::exchange(app.focus_first_field, false);
    const bool recovery = app.recovery_mode;
    std::string& input = recovery ? app.recovery_input : app.password_input;
    centre_in_column(column, column.width);
    // The two forms have fields of their own, so that each keeps its state in the toolkit.
    const Response field =
        recovery ? text_field(palette, "unlock-recovery-key", input, "XXXX-XXXX-XXXX-…", column.width,
                              EditorOptions{.focus_now = focus, .secret = true})
                 : text_field(palette, "unlock-password", input, "Senha mestra", column.width,
                              EditorOptions{.password = true, .focus_now = focus});
    // A recovery key must pass recovery_key_ready; a password only needs to be non-empty.
    const bool ready = recovery ? recovery_key_ready(input) : !input.empty();
    vertical_space(10.0f);
    centre_in_column(column, column.width);
    const bool clicked =
        busy_primary_button(palette, state.busy, recovery ? "Desbloquear com a chave" : "Desbloquear", ready);
    if (clicked || enter_submits(field.lost_focus, field.submitted, ready, state.busy)) {
        if (recovery) {
            app.commands.send(Command::UnlockWithRecoveryKey{SecretString(input)});
        } else {
            app.commands.send(Command::UnlockWithPassword{SecretString(input)});
        }
    }
    // Enter ends the toolkit's editing; the field takes the keyboard back on the next frame, so that a
    // refused entry can be corrected at once.
    if (field.submitted) app.focus_first_field = true;
    onboarding_message(column, state, palette.danger);
    vertical_space(14.0f);
    const std::string_view link =
        recovery ? std::string_view("Usar a senha mestra") : std::string_view("Esqueci a senha: usar a chave de recuperação");
    ImFont* f = font(FontFamily::Proportional, 13.0f);
    // Measured at 13 px, the size link_button draws with, so the centred link lines up with its
    // drawn text.
    centre_in_column(column, f != nullptr ? f->CalcTextSizeA(13.0f, FLT_MAX, 0.0f, link.data(), link.data() + link.size()).x
                                          : 0.0f);
    if (link_button(palette.text_2, palette.text_3, link).clicked) {
        app.recovery_mode = !app.recovery_mode;
        app.focus_first_field = true;
        // The old form's error would otherwise stay under the new form.
        state.message.reset();
        state.offline = false;
    }
    end_onboarding_column();
}

}  // namespace brenlow
