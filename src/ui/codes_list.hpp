#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The list area of the codes screen.
namespace brenlow {

// Draws the list area in `area` (screen coordinates): the codes list with its keyboard handling, the
// empty state or the no-match hint, and carries out the row actions. The caller holds the shared
// state's lock and has checked that a vault is present.
void draw_list_area(SharedState& state, App& app, const Palette& palette, const ImRect& area);

}  // namespace brenlow
