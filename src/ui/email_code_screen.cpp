#include "ui/email_code_screen.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>
#include <utility>

#include "core/secret.hpp"
#include "ui/code_field.hpp"
#include "ui/onboarding_layout.hpp"
#include "ui/onboarding_rules.hpp"
#include "ui/widgets.hpp"

namespace brenlow {
namespace {

constexpr float row_height = 52.0f;
constexpr float box_width = 50.0f;
constexpr float box_step = 58.0f;
constexpr const char* code_field_id = "email-code";

void submit_code(App& app, std::string code) { app.commands.send(Command::VerifyCode{std::move(code)}); }

// Empties the field. An active field lets go (the toolkit would otherwise put its own copy back) and
// takes the focus again on the next frame.
void empty_code_field(App& app, ImGuiID field) {
    if (ImGui::GetActiveID() == field) {
        ImGui::ClearActiveID();
        app.focus_first_field = true;
    }
    wipe_string(app.code_input);
    app.code_input.clear();
}

// The six boxes painted over the field: the digits typed so far, the active box outlined in `accent`
// with a blinking caret while the field has the focus.
void draw_code_boxes(const ImVec2 row, const Palette& palette, std::string_view code, bool focused) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const std::size_t n = code.size();
    const std::size_t active = std::min<std::size_t>(n, 5);
    const float t = static_cast<float>(ImGui::GetTime());
    // The caret blinks only while the window has the keyboard focus.
    const bool caret_on = window_has_focus() && 2.0f * t - std::floor(2.0f * t) < 0.5f;
    for (std::size_t j = 0; j < 6; ++j) {
        const ImVec2 min(row.x + box_step * static_cast<float>(j), row.y);
        const ImVec2 max(min.x + box_width, min.y + row_height);
        list->AddRectFilled(min, max, to_imu32(palette.surface), 8.0f);
        // Like the caret, the outline says where typing goes: not while another window has the keys.
        const bool marked = focused && window_has_focus() && j == active;
        inner_border(list, ImRect(min, max), marked ? palette.accent : palette.hairline, 8.0f, marked ? 1.5f : 1.0f);
        const ImVec2 centre((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
        if (j < n) {
            if (ImFont* f = font(FontFamily::Mono, 24.0f)) {
                const char* digit = code.data() + j;
                const ImVec2 size = f->CalcTextSizeA(24.0f, FLT_MAX, 0.0f, digit, digit + 1);
                list->AddText(f, 24.0f, ImVec2(std::floor(centre.x - size.x * 0.5f), std::floor(centre.y - size.y * 0.5f)),
                              to_imu32(palette.text), digit, digit + 1);
            }
        } else if (marked && n < 6 && caret_on) {
            list->AddLine(ImVec2(centre.x, centre.y - 10.0f), ImVec2(centre.x, centre.y + 10.0f), to_imu32(palette.accent),
                          1.5f);
        }
    }
}

// "Reenviar código" · "Usar outro e-mail", centred.
void draw_code_screen_links(const OnboardingColumn& column, const Palette& palette, SharedState& state, App& app,
                            const std::string& email, ImGuiID field) {
    constexpr std::string_view resend = "Reenviar código";
    constexpr std::string_view other = "Usar outro e-mail";
    constexpr std::string_view dot = "·";
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    ImFont* link_font = font(FontFamily::Proportional, 13.0f);
    ImFont* dot_font = font(FontFamily::Proportional, 12.5f);
    const auto width = [](ImFont* f, float size, std::string_view text) {
        return f != nullptr ? f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x : 0.0f;
    };
    centre_in_column(column, width(link_font, 13.0f, resend) + gap + width(dot_font, 12.5f, dot) + gap +
                                 width(link_font, 13.0f, other));
    if (link_button(palette.text_2, palette.text_3, resend).clicked && !state.busy) {
        // "Código reenviado." comes from the worker once the backend accepted the new code.
        app.commands.send(Command::SendCode{email});
    }
    ImGui::SameLine(0.0f, gap);
    text_label(dot, FontFamily::Proportional, 12.5f, palette.text_3);
    ImGui::SameLine(0.0f, gap);
    if (link_button(palette.text_2, palette.text_3, other).clicked) {
        empty_code_field(app, field);
        app.commands.send(Command::BackToSignIn{});
    }
}

}  // namespace

void draw_email_code_screen(float top_space, const Palette& palette, const std::string& email, App& app,
                            SharedState& state) {
    const OnboardingColumn column = begin_onboarding_column(top_space);
    onboarding_title(column, palette, "Confira seu e-mail", "Digite o código enviado para " + email + ".");

    // The code row: an invisible field that takes the keys, with the six boxes painted over it. The
    // boxes take the pointer themselves, before the field can: the field would put its caret by its
    // invisible text, or select some of it, and the next digit would land there. A click on the boxes
    // gives the field the keyboard; a press that ends elsewhere leaves it where it was.
    centre_in_column(column, column.width);
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const ImRect row_rect(row, ImVec2(row.x + column.width, row.y + row_height));
    const bool field_active = ImGui::GetActiveID() == ImGui::GetID((std::string("##") + code_field_id).c_str());
    const ImGuiID boxes_id = ImGui::GetID("code-boxes");
    const Interaction boxes = interact(boxes_id, row_rect.GetSize(), true, 0, Reach::PointerOnly);
    if (boxes.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    // What the press on the boxes took the keyboard from: 0 no press, 1 nothing, 2 the field.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID press_key = ImHashStr("press", 0, boxes_id);
    const int press = storage->GetInt(press_key, 0);
    storage->SetInt(press_key, boxes.held ? (press != 0 ? press : field_active ? 2 : 1) : 0);
    const bool give_back = !boxes.held && press == 2;
    const bool focus = std::exchange(app.focus_first_field, false) || boxes.clicked || give_back;
    // The boxes show no selection, so the field never holds one: taking the keyboard puts its caret
    // after the last digit.
    bool caret_to_end = focus;
    std::string before = app.code_input;
    CodeFieldFrame frame{.buffer = &app.code_input, .busy = state.busy};
    Response field;
    {
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + (row_height - 14.5f) * 0.5f));
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ImVec4(0, 0, 0, 0));
        ScopeExit pop([] { ImGui::PopStyleColor(2); });
        field = text_editor(palette, code_field_id, app.code_input, "", column.width,
                            EditorOptions{.focus_now = focus,
                                          .caret_to_end = &caret_to_end,
                                          .accessible_name = "Código de 6 dígitos",
                                          .secret = true,
                                          .edit_callback = code_field_callback,
                                          .edit_callback_data = &frame});
    }
    if (!field.has_focus) filter_inactive_code(app.code_input);
    draw_code_boxes(row, palette, app.code_input, field.has_focus || (boxes.held && boxes.hovered));
    ImGui::SetCursorScreenPos(row);
    ImGui::Dummy(row_rect.GetSize());

    // Enter ends the toolkit's editing (with a complete code or not); the field takes the focus again.
    if (field.submitted || (frame.submitted && !field.has_focus)) app.focus_first_field = true;
    if (frame.submitted) {
        // Taken out inside the field's own copy.
        submit_code(app, std::move(*frame.submitted));
    } else if (before != app.code_input &&
               code_submits(code_complete(app.code_input), state.busy, true, field.has_focus, false)) {
        // A text set from outside (an assistive technology) that completes the code.
        std::string code = app.code_input;
        empty_code_field(app, field.id);
        submit_code(app, std::move(code));
    }
    wipe_string(before);

    vertical_space(12.0f);
    const bool complete = code_complete(app.code_input);
    centre_in_column(column, column.width);
    if (busy_primary_button(palette, state.busy, state.resign_in ? "Entrar novamente" : "Entrar", complete)) {
        std::string code = app.code_input;
        empty_code_field(app, field.id);
        submit_code(app, std::move(code));
    }
    onboarding_message(column, state, palette.danger);
    vertical_space(14.0f);
    draw_code_screen_links(column, palette, state, app, email, field.id);
    vertical_space(8.0f);
    centred_text(column, "Também dá para clicar no link do e-mail neste computador.", FontFamily::Proportional, 12.5f,
                 palette.text_3);
    end_onboarding_column();
}

}  // namespace brenlow
