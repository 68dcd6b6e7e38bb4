/*
 * Lays out the onboarding screens in a fixed-width column whose window-local left edge
 * begin_onboarding_column records. Every helper that follows positions its items from that column.
 * centred_text wraps and centres each line by hand on the draw list, then registers the whole
 * block as one ImGui item. animate_value keeps its own state in ImGui's state storage under the
 * caller's id.
 */
#include "ui/onboarding_layout.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>
#include <string>

#include "ui/widgets.hpp"

namespace brenlow {

OnboardingColumn begin_onboarding_column(float top_space) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top_space);
    centre_next(onboarding_column_width);
    // The left edge is read after centre_next has moved the cursor, and BeginGroup makes the
    // column's contents one item that end_onboarding_column closes.
    OnboardingColumn column{.left = ImGui::GetCursorPosX()};
    ImGui::BeginGroup();
    return column;
}

void end_onboarding_column() {
    ImGui::EndGroup();
    vertical_space(24.0f);
    // A zero-size item at the spaced cursor makes ImGui count the space after the column as window
    // content.
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

void centre_in_column(const OnboardingColumn& column, float width) {
    // Clamped at zero, so an item wider than the column starts at its left edge instead of
    // spilling left. With width 340 and a 48-wide item, the offset is 146.
    ImGui::SetCursorPosX(column.left + std::max(0.0f, (column.width - width) * 0.5f));
}

void centred_text(const OnboardingColumn& column, std::string_view text, FontFamily family, float size, Color color,
                  bool accessible) {
    ImFont* f = font(family, size);
    if (f == nullptr || text.empty()) {
        // An empty text still reserves a line of `size`, which keeps an empty subtitle's space;
        // without a font, nothing is reserved.
        ImGui::Dummy(ImVec2(0.0f, f != nullptr ? size : 0.0f));
        return;
    }
    const float scale = size / f->FontSize;
    const float line_height = f->FontSize * scale;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The column's window-local left edge is converted to screen space, taking the horizontal
    // scroll into account.
    const ImVec2 top(window->Pos.x - window->Scroll.x + column.left, ImGui::GetCursorScreenPos().y);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 colour = to_imu32(color);
    const char* s = text.data();
    const char* end = text.data() + text.size();
    float y = top.y;
    while (s < end) {
        const char* line_end = f->CalcWordWrapPositionA(scale, s, end, column.width);
        if (line_end == s) line_end = s + 1;  // a word wider than the column still advances
        // A newline inside the wrapped span ends the line early, so line breaks in the text are
        // kept.
        const char* newline = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(line_end - s)));
        if (newline != nullptr) line_end = newline;
        const float width = f->CalcTextSizeA(size, FLT_MAX, 0.0f, s, line_end).x;
        // Each line is centred on its own measured width and floored to a whole pixel.
        list->AddText(f, size, ImVec2(std::floor(top.x + (column.width - width) * 0.5f), y), colour, s, line_end);
        y += line_height;
        s = line_end;
        // The newline is consumed here so it never starts the next line.
        if (s < end && *s == '\n') ++s;
        while (s < end && *s == ' ') ++s;  // a wrapped line does not begin with a blank
    }
    const ImRect rect(top, ImVec2(top.x + column.width, y));
    ImGui::SetCursorPosX(column.left);
    ImGui::ItemSize(rect.GetSize());
    // The block is added with id 0, so it takes layout space but cannot be hovered or clicked.
    ImGui::ItemAdd(rect, 0);
    if (accessible) {
        accessible_record(ImGui::GetID(text.data(), end), AccessibleRole::Label, text, accessible_state::enabled, rect);
    }
}

void onboarding_title(const OnboardingColumn& column, const Palette& palette, std::string_view title,
                      std::string_view subtitle) {
    centre_in_column(column, 48.0f);
    brand_badge(palette);
    vertical_space(14.0f);
    centred_text(column, title, FontFamily::Semibold, 22.0f, palette.text);
    // The heading record uses the rectangle of the title text just drawn.
    accessible_record(ImGui::GetID("##title"), AccessibleRole::Heading, title, accessible_state::enabled,
                      GImGui->LastItemData.Rect);
    vertical_space(2.0f);
    centred_text(column, subtitle, FontFamily::Proportional, 13.5f, palette.text_2, true);
    vertical_space(20.0f);
}

void onboarding_message(const OnboardingColumn& column, const SharedState& state, Color color) {
    if (!state.message) return;
    vertical_space(6.0f);
    const std::string text = std::string(state.offline ? icon::cloud_slash : icon::warning_circle) + "  " + *state.message;
    centred_text(column, text, FontFamily::Proportional, 13.0f, color);
    accessible_record(ImGui::GetID("##message"), AccessibleRole::Label, *state.message, accessible_state::enabled,
                      GImGui->LastItemData.Rect);
}

float animate_value(ImGuiID id, float target, float seconds) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Three floats (start value, target, start time) are stored under keys hashed from the
    // caller's id.
    const ImGuiID from_key = ImHashStr("from", 0, id);
    const ImGuiID to_key = ImHashStr("to", 0, id);
    const ImGuiID start_key = ImHashStr("start", 0, id);
    const float now = static_cast<float>(ImGui::GetTime());
    float from = storage->GetFloat(from_key, target);
    float to = storage->GetFloat(to_key, target);
    // On the first call, start = now - seconds and from = to = target, so the value is already the
    // target.
    float start = storage->GetFloat(start_key, now - seconds);
    const auto value_at = [&](float t) {
        // A duration of zero or less jumps straight to the target.
        const float k = seconds > 0.0f ? std::clamp((t - start) / seconds, 0.0f, 1.0f) : 1.0f;
        return from + (to - from) * k;
    };
    // A new target restarts the move from the current value. For example, going 0 to 100 over 0.2
    // s, at 0.1 s the value is 50; a new target of 0 then runs from 50 to 0 over the next 0.2 s.
    if (to != target) {
        from = value_at(now);
        to = target;
        start = now;
    }
    storage->SetFloat(from_key, from);
    storage->SetFloat(to_key, to);
    storage->SetFloat(start_key, start);
    const float value = value_at(now);
    // Frames keep being requested until the value reaches the target, so the motion does not stall
    // while the app is otherwise idle.
    if (value != target) request_frame_soon();
    return value;
}

}  // namespace brenlow
