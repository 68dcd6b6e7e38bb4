/*
 * Draws the sign-in screen: a title, an e-mail field, a send button and a hint, inside the
 * onboarding column. The button is enabled only while the address passes `email_looks_valid`. A
 * click or an accepted Enter sends SendCode with the typed address. Any error message from the
 * shared state is shown below the button.
 */
#include "ui/sign_in_screen.hpp"

#include <imgui.h>

#include <utility>

#include "ui/onboarding_layout.hpp"
#include "ui/onboarding_rules.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

void draw_sign_in_screen(float top_space, const Palette& palette, App& app, SharedState& state) {
    const OnboardingColumn column = begin_onboarding_column(top_space);
    onboarding_title(column, palette, "Entrar no Brenlow", "Seus códigos 2FA, cifrados de ponta a ponta.");
    // Reads and clears the flag in one step, so the field asks for focus in this frame only.
    const bool focus = std::exchange(app.focus_first_field, false);
    centre_in_column(column, column.width);
    const Response field = text_field(palette, "sign-in-email", app.email_input, "voce@exemplo.com", column.width,
                                      EditorOptions{.focus_now = focus});
    vertical_space(10.0f);
    const bool valid = email_looks_valid(app.email_input);
    centre_in_column(column, column.width);
    const bool clicked = busy_primary_button(palette, state.busy, "Enviar código", valid);
    // A click and Enter take the same path, so either one sends a single SendCode per frame.
    if (clicked || enter_submits(field.lost_focus, field.submitted, valid, state.busy)) {
        app.commands.send(Command::SendCode{app.email_input});
    }
    // Enter ends the toolkit's editing; the field takes the keyboard back on the next frame, so that a
    // refused entry can be corrected at once.
    if (field.submitted) app.focus_first_field = true;
    onboarding_message(column, state, palette.danger);
    vertical_space(14.0f);
    centred_text(column, "Enviaremos um código de 6 dígitos para o seu e-mail. Sem senha de conta para lembrar.",
                 FontFamily::Proportional, 12.5f, palette.text_3);
    end_onboarding_column();
}

}  // namespace brenlow
