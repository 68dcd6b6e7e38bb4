#include "ui/router.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "core/secret.hpp"
#include "core/settings.hpp"
#include "ui/busy_screen.hpp"
#include "ui/codes_list.hpp"
#include "ui/create_password_screen.hpp"
#include "ui/email_code_screen.hpp"
#include "ui/keyboard.hpp"
#include "ui/recovery_kit.hpp"
#include "ui/recovery_kit_screen.hpp"
#include "ui/settings_confirm.hpp"
#include "ui/settings_sheet.hpp"
#include "ui/sheet_container.hpp"
#include "ui/sign_in_screen.hpp"
#include "ui/status_strip.hpp"
#include "ui/top_bar.hpp"
#include "ui/unlock_screen.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

const char* const confirm_modal_id = "##settings-confirm";

// A full-window screen: a scroll area filling the main area, its content starting with the top space.
template <class Draw>
void full_window_screen(MainView view, const Palette& palette, const char* id, Draw&& draw) {
  const float top = screen_top_space(ImGui::GetContentRegionAvail().y, nominal_height(view).value_or(0.0f));
  ImGui::BeginChild(id, ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
  draw(top);
  floating_scroll_bar(palette);
  ImGui::EndChild();
}

// The settings view in place of the codes screen: header, scrolling body, the rewrite of settings.json
// and the confirmation modal.
void draw_settings_view(SharedState& state, App& app, const Palette& palette) {
  SettingsConfirm& confirm = app.settings_confirm;
  const ImVec2 origin = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(origin.x + 12.0f, origin.y + 12.0f));
  ImGui::BeginGroup();
  {
    ImGui::PushID("settings-header");
    draw_settings_header(palette, confirm, app.settings_open, escape_for(app, EscapeOwner::SettingsHeader));
    ImGui::PopID();
  }
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + origin.x, ImGui::GetItemRectMax().y + 8.0f));
  ImGui::BeginChild("##settings-body", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
  bool changed = false;
  draw_settings_sheet(palette, changed, state, app, confirm);
  floating_scroll_bar(palette);
  ImGui::EndChild();
  if (changed) save_settings(state.settings);
  // A code sheet opened over the settings is the modal on top: two root modals close each other every
  // frame in this toolkit, so the confirmation waits, kept as it is, until the sheet has closed.
  if (confirm.pending() && !app.sheet) {
    // 380 wide, narrower in a window too small for it with the modal's margins.
    const float width = std::min(380.0f, std::floor(ImGui::GetIO().DisplaySize.x - 56.0f));
    bool close = false;
    const std::string title = confirm_title(confirm, state);
    const bool dismissed = sheet_modal(confirm_modal_id, [&] { return title; }, palette, SheetLook{.content_width = width},
                                       app.escape_owner == EscapeOwner::Confirmation, [&] {
                                         draw_confirm_sheet(width, confirm, palette, close, state, app);
                                         return !close;
                                       });
    if (close || dismissed) confirm.reset();
  }
}

// The codes screen: the top bar, its line, the list area and the status strip.
void draw_codes_screen(SharedState& state, App& app, const Palette& palette) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float full_width = avail.x;
  const float bottom = area_min.y + avail.y;
  ImDrawList* list = window->DrawList;
  // The arrow keys belong to the list here: keyboard navigation does not move between these widgets by
  // direction (Tab still reaches each of them).
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
  ScopeExit pop_flag([] { ImGui::PopItemFlag(); });

  ImGui::SetCursorScreenPos(ImVec2(area_min.x + 16.0f, area_min.y + 12.0f));
  ImGui::PushID("top-bar");
  draw_top_bar(app, palette, state, full_width - 28.0f);
  ImGui::PopID();
  const float line_y = ImGui::GetItemRectMax().y + 10.0f + ImGui::GetStyle().ItemSpacing.y;
  // The painter centres a 1-pixel line on the pixel row below the given y itself.
  list->AddLine(ImVec2(area_min.x, line_y), ImVec2(area_min.x + full_width, line_y), to_imu32(palette.hairline), 1.0f);

  const ImRect strip(ImVec2(area_min.x, bottom - 34.0f), ImVec2(area_min.x + full_width, bottom));
  list->AddLine(strip.Min, ImVec2(strip.Max.x, strip.Min.y), to_imu32(palette.hairline), 1.0f);
  draw_status_strip(strip, state, app, palette);

  if (!state.vault) return;
  const ImRect area(ImVec2(area_min.x, line_y + 1.0f), ImVec2(area_min.x + full_width, strip.Min.y));
  ImGui::SetCursorScreenPos(area.Min);
  draw_list_area(state, app, palette, area);
}

}  // namespace

MainView main_view(const Screen& screen, bool recovery_key_pending) {
  if (recovery_key_pending) return MainView::RecoveryKit;
  switch (screen.kind) {
    case Screen::Busy:
      return MainView::Busy;
    case Screen::SignIn:
      return MainView::SignIn;
    case Screen::EmailCode:
      return MainView::EmailCode;
    case Screen::CreatePassword:
      return MainView::CreatePassword;
    case Screen::Unlock:
      return MainView::Unlock;
    case Screen::Codes:
      break;
  }
  return MainView::Codes;
}

std::optional<float> nominal_height(MainView view) {
  switch (view) {
    case MainView::RecoveryKit:
      return 480.0f;
    case MainView::Busy:
      return 60.0f;
    case MainView::SignIn:
      return 300.0f;
    case MainView::EmailCode:
      return 320.0f;
    case MainView::CreatePassword:
      return 420.0f;
    case MainView::Unlock:
      return 320.0f;
    case MainView::Codes:
      break;
  }
  return std::nullopt;
}

FieldWipe fields_to_empty(const std::optional<Screen>& previous, const Screen& current) {
  FieldWipe wipe;
  if (!previous) return wipe;
  if (previous->kind == Screen::CreatePassword && current.kind != Screen::CreatePassword) {
    wipe.password = true;
    wipe.confirm = true;
  }
  if (previous->kind == Screen::Unlock && current.kind == Screen::Codes) {
    wipe.password = true;
    wipe.recovery = true;
    wipe.recovery_mode_off = true;
  }
  return wipe;
}

void empty_fields(App& app, const FieldWipe& wipe) {
  const auto empty = [](std::string& field) {
    wipe_string(field);
    field.clear();
  };
  if (wipe.password) empty(app.password_input);
  if (wipe.confirm) empty(app.confirm_input);
  if (wipe.recovery) empty(app.recovery_input);
  if (wipe.recovery_mode_off) app.recovery_mode = false;
}

void draw_main_window(SharedState& state, App& app, const Palette& palette) {
  const MainView view = main_view(state.screen, state.fresh_recovery_key.has_value());
  const bool settings_drawn = view == MainView::Codes && app.settings_open;
  // A confirmation left open comes back with its typed text when the settings open again (after Ctrl+,
  // or a lock too). Once the account is signed out it goes: it was asked for an account that is gone, and
  // a deletion armed with its word must not come back for whoever signs in next.
  if (state.screen.kind == Screen::SignIn) app.settings_confirm.reset();
  // The codes list's names and last codes do not outlive the list (a sign-out, a deletion).
  if (view != MainView::Codes) app.codes_cache.reset();
  switch (view) {
    case MainView::RecoveryKit: {
      std::string grouped = grouped_recovery_key(state.fresh_recovery_key->span());
      full_window_screen(view, palette, "##recovery-kit", [&](float top) {
        draw_recovery_kit_screen(top, palette, grouped, state, app);
      });
      wipe_string(grouped);
      break;
    }
    case MainView::Busy:
      full_window_screen(view, palette, "##busy", [&](float top) { draw_busy_screen(top, palette); });
      break;
    case MainView::SignIn:
      full_window_screen(view, palette, "##sign-in", [&](float top) { draw_sign_in_screen(top, palette, app, state); });
      break;
    case MainView::EmailCode: {
      const std::string email = state.screen.email;
      full_window_screen(view, palette, "##email-code",
                         [&](float top) { draw_email_code_screen(top, palette, email, app, state); });
      break;
    }
    case MainView::CreatePassword:
      full_window_screen(view, palette, "##create-password",
                         [&](float top) { draw_create_password_screen(top, palette, app, state); });
      break;
    case MainView::Unlock:
      full_window_screen(view, palette, "##unlock", [&](float top) { draw_unlock_screen(top, palette, app, state); });
      break;
    case MainView::Codes:
      if (settings_drawn) {
        draw_settings_view(state, app, palette);
      } else {
        draw_codes_screen(state, app, palette);
      }
      break;
  }
}

}  // namespace brenlow
