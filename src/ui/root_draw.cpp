#include "ui/root_draw.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/lock_copy.hpp"
#include "platform/linux/desktop_state.hpp"
#include "ui/accessibility.hpp"
#include "ui/add_sheet.hpp"
#include "ui/add_sheet_rules.hpp"
#include "ui/edit_sheet.hpp"
#include "ui/fonts.hpp"
#include "ui/keyboard.hpp"
#include "ui/link_field.hpp"
#include "ui/recovery_kit_screen.hpp"
#include "ui/router.hpp"
#include "ui/secret_text.hpp"
#include "ui/sheet_container.hpp"
#include "ui/top_bar.hpp"
#include "ui/vault_edits.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

const char* const sheet_modal_id = "##code-sheet";
const char* const main_window_name = "##main";

// The sheet's content by kind; true while it stays open.
bool draw_sheet(App& app, SharedState& state, const Palette& palette, Sheet& sheet) {
  if (auto* add = std::get_if<AddSheet>(&sheet)) return draw_add_sheet(app, state, palette, *add);
  if (auto* edit = std::get_if<EditSheet>(&sheet)) return draw_edit_sheet_body(app, state, palette, *edit);
  return draw_delete_sheet(app, state, palette, std::get<DeleteSheet>(sheet));
}

// The sheet's title, which names its dialog: the add sheet's follows what it shows.
std::string sheet_name(const Sheet& sheet) {
  if (const auto* add = std::get_if<AddSheet>(&sheet)) return std::string(add_sheet_title(*add));
  if (std::holds_alternative<EditSheet>(sheet)) return "Editar código";
  return "Apagar este código?";
}

// The toast at the bottom centre, above everything (sheets and their backdrop included).
void draw_toast(const Palette& palette, const std::string& text, const ToastLook& look) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 content = icon_caption_size(text.c_str());
  const ImVec2 size(content.x + 28.0f, content.y + 16.0f);
  const ImVec2 min(std::floor((io.DisplaySize.x - size.x) * 0.5f), io.DisplaySize.y - 46.0f + look.slide - size.y);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* list = ImGui::GetForegroundDrawList();
  paint_shadow(list, ImRect(min, max), 18.0f, Shadow{.offset_y = 6.0f, .blur = 18.0f, .alpha = 90.0f}, look.opacity);
  const Color plate = palette.dark ? Color{38, 38, 43, 255} : Color{31, 31, 35, 255};
  ImVec4 fill = to_imvec4(plate);
  fill.w *= look.opacity;
  list->AddRectFilled(min, max, ImGui::ColorConvertFloat4ToU32(fill), 18.0f);
  icon_caption_label(list, ImVec2(min.x + 14.0f, min.y + 8.0f), text.c_str(), palette, look.opacity);
}

}  // namespace

Palette frame_palette(App& app, const WindowFrame& frame) {
  Theme theme;
  {
    auto state = app.shared->lock();
    theme = state->settings.theme;
  }
  std::uint8_t scheme = 0;
  if (theme == Theme::System) {
    start_dbus_thread_once();
    scheme = desktop_state().color_scheme.load();
  }
  return choose_frame_palette(theme_is_dark(theme, scheme, frame.system_dark), app.applied_dark, ImGui::GetStyle());
}

void handle_codes_shortcuts(App& app) {
  // Every test takes its press, also when its precondition fails, so that no widget sees it.
  const bool lock = take_shortcut('l');
  const bool settings = take_shortcut(',');
  const bool add = take_shortcut('n');
  const bool search = take_shortcut('f');
  if (lock) {
    auto state = app.shared->lock();
    lock_vault(app, *state);
  }
  if (settings) app.settings_open = !app.settings_open;
  // Two root modals close each other every frame in this toolkit: no add sheet over a confirmation that
  // is shown (one kept while the settings are closed is not).
  const bool sheet_open = app.sheet.has_value() || (app.settings_open && app.settings_confirm.pending());
  if (add && !sheet_open) app.sheet = Sheet(new_add_sheet());
  if (search && !app.sheet) {
    app.settings_open = false;
    app.focus_search = true;
  }
}

void app_draw(App& app, WindowFrame& frame, SteadyTime now) {
  ImGuiIO& io = ImGui::GetIO();
  begin_keyboard_frame();
  set_window_has_focus(frame.focused);

  // 1. User activity, for auto-lock.
  if (frame.had_input || io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) app.last_activity = now;

  // 2. Closing is decided by the frame logic, which also runs on frames that are not drawn.

  // 3. Palette.
  const Palette palette = frame_palette(app, frame);

  // 4. Shortcuts, on the codes screen only, matched by the keys' symbols.
  ShortcutFrame shortcuts(frame.key_presses);
  bool on_codes = false;
  {
    auto state = app.shared->lock();
    on_codes = state->screen.kind == Screen::Codes;
  }
  if (on_codes) handle_codes_shortcuts(app);

  // 5. The shared state stays locked for the main drawing.
  {
    auto state = app.shared->lock();
    // Vault edits whose writes ended take effect before anything is drawn.
    finish_vault_edits(app, *state);

    // 6. Screen change, against the screen of the previous frame.
    const std::optional<Screen> previous = app.last_screen;
    const bool screen_changed = !previous || !(*previous == state->screen);
    const bool kit_toggled = state->fresh_recovery_key.has_value() != app.kit.key_was_pending;
    if ((screen_changed || kit_toggled) && ImGui::GetActiveID() != 0) {
      // The widget in use on the last frame's view is not drawn in this one: it lets go now. The toolkit
      // would drop it only at the next frame, and until then this frame would take a field of the old
      // view for active: text typed in it would not start a search (it would be lost) while the arrow
      // keys and Enter still acted on the unfiltered list.
      ImGui::ClearActiveID();
    }
    // The settings are drawn only on the codes screen and never under the recovery-kit screen, which a
    // Ctrl+, there toggles them behind.
    const bool settings_shown_now =
        state->screen.kind == Screen::Codes && !state->fresh_recovery_key && app.settings_open;
    if (screen_changed || kit_toggled || settings_shown_now != app.settings_were_shown)
      reset_keyboard_focus(main_window_name);
    if (screen_changed) {
      empty_fields(app, fields_to_empty(previous, state->screen));
      app.focus_first_field = true;
      app.last_screen = state->screen;
      if (state->screen.kind != Screen::Codes) {
        app.sheet.reset();
        app.settings_open = false;
      }
    }
    kit_frame(app, *state, previous);

    // Which layer owns this frame's Escape, decided before anything is drawn.
    const bool codes_shown = state->screen.kind == Screen::Codes && !state->fresh_recovery_key;
    const bool sheet_shown = codes_shown && app.sheet.has_value();
    const bool settings_shown = codes_shown && app.settings_open;
    app.escape_owner = decide_escape_owner(sheet_shown, settings_shown && app.settings_confirm.pending(),
                                           app.popup_was_open || popup_menu_open(), settings_shown, codes_shown);
    app.selection_moved = false;

    // 7. Main area: a borderless window over the whole viewport, filled with `bg`.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(palette.bg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    const ImGuiWindowFlags main_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                        ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin(main_window_name, nullptr, main_flags);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    draw_main_window(*state, app, palette);
    ImGui::End();

    // 8. Code sheet.
    if (state->screen.kind == Screen::Codes && !state->fresh_recovery_key && app.sheet) {
      Sheet sheet = std::move(*app.sheet);
      app.sheet.reset();
      const SheetLook look{.content_width = 400.0f,
                           .shadow = {.offset_y = 16.0f, .blur = 48.0f, .alpha = palette.dark ? 160.0f : 50.0f}};
      const bool close = sheet_modal(sheet_modal_id, [&] { return sheet_name(sheet); }, palette, look,
                                     app.escape_owner == EscapeOwner::CodeSheet,
                                     [&] { return draw_sheet(app, *state, palette, sheet); });
      if (!close) {
        app.sheet = std::move(sheet);
      } else {
        app.sheet = std::move(app.next_sheet);
        app.next_sheet.reset();
      }
    }

    // 9. Toast.
    if (state->toast) {
      const ToastLook look = toast_look(seconds_since(state->toast->shown_at, now));
      if (look.expired) {
        state->toast.reset();
      } else {
        if (app.toast_announced != state->toast->shown_at) {
          app.toast_announced = state->toast->shown_at;
          a11y::announce(state->toast->text);
        }
        draw_toast(palette, state->toast->text, look);
        frame.request_repaint(std::chrono::milliseconds(0));
      }
    }
    app.popup_was_open = popup_menu_open();
    app.settings_were_shown = state->screen.kind == Screen::Codes && !state->fresh_recovery_key && app.settings_open;
  }  // 10. unlocked

  end_keyboard_frame();
  // The toolkit's copy of a field that is no longer edited may hold a password: wiped every frame.
  scrub_idle_text_state();
  forget_link_field_text_unless_drawn();

  // 11. The next repaint; sooner after input (its effects show on the next frame) and while a widget
  // animates or waits for a focus or a scroll.
  frame.request_repaint(frame.focused ? std::chrono::milliseconds(33) : std::chrono::milliseconds(1000));
  if (take_frame_request() || frame.had_input) frame.request_repaint(std::chrono::milliseconds(16));
}

}  // namespace brenlow
