#pragma once
// The common frame of the onboarding screens: a 340-point column centred in the window, every item
// centred in it, wrapped texts with their lines centred.
#include <imgui.h>

#include <string_view>

#include "app/shared_state.hpp"
#include "ui/fonts.hpp"
#include "ui/theme.hpp"

namespace brenlow {

inline constexpr float onboarding_column_width = 340.0f;

// The column of one screen, in window-local coordinates.
struct OnboardingColumn {
    float left = 0.0f;
    float width = onboarding_column_width;
};

// Adds the screen's top space and starts the column centred in the available width.
[[nodiscard]] OnboardingColumn begin_onboarding_column(float top_space);
// Ends the column and adds the 24 points of space after it.
void end_onboarding_column();

// Puts the cursor so that an item `width` wide is centred in the column.
void centre_in_column(const OnboardingColumn& column, float width);

// A label wrapped at the column's width, each line centred; an accessible label when `accessible`.
void centred_text(const OnboardingColumn& column, std::string_view text, FontFamily family, float size, Color color,
                  bool accessible = false);

// The title block, centred: the logo tile, 14, the title (semibold 22, `text`), 2, the subtitle (13.5,
// `text_2`, wrapped; its space is kept when empty), 20.
void onboarding_title(const OnboardingColumn& column, const Palette& palette, std::string_view title,
                      std::string_view subtitle);

// The worker's message line, centred: nothing when there is none; else 6 of space and the warning-circle
// (offline: cloud-slash) icon, two spaces and the message at 13 in `color`.
void onboarding_message(const OnboardingColumn& column, const SharedState& state, Color color);

// A value animated under `id` that moves linearly from where it stands to a new target in `seconds`
// (whatever the distance); the first value is the target itself. Asks for frames while it moves.
[[nodiscard]] float animate_value(ImGuiID id, float target, float seconds);

}  // namespace brenlow
