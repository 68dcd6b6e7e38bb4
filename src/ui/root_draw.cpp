#include "ui/root_draw.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/lock_copy.hpp"
#include "platform/linux/desktop_state.hpp"
#include "ui/busy_screen.hpp"
#include "ui/fonts.hpp"
#include "ui/sheet_container.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

const char* const sheet_modal_id = "##code-sheet";

// A Ctrl press of `key` this frame; the press is consumed so that no widget acts on it.
bool take_shortcut(int key) {
  ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl || !ImGui::IsKeyPressed(key, false)) return false;
  io.KeysDownDuration[key] = 1.0f;
  return true;
}

// The title of a sheet in the semibold family at 17 in `text`.
void sheet_title(const Palette& palette, const char* title) {
  ScopedFont f(FontFamily::Semibold, 17.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(palette.text));
  ImGui::TextUnformatted(title);
  ImGui::PopStyleColor();
}

// The code sheets. The delete confirmation shows its title and warning; its button row, the edit
// sheet's fields and the add sheet arrive with the sheets issue: until then each sheet offers only a
// button that closes it.
bool draw_sheet(const Palette& palette, const Sheet& sheet) {
  if (const auto* del = std::get_if<DeleteSheet>(&sheet)) {
    sheet_title(palette, "Apagar este código?");
    ImGui::Dummy(ImVec2(0.0f, 6.0f - ImGui::GetStyle().ItemSpacing.y));
    {
      ScopedFont f(FontFamily::Proportional, 13.5f);
      ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(palette.text_2));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400.0f);
      const std::string warning = "\u201c" + del->name +
                                  "\u201d sai do cofre em todos os seus dispositivos. Antes, desative o 2FA no site ou "
                                  "tenha outro jeito de entrar.";
      ImGui::TextUnformatted(warning.c_str());
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(0.0f, 16.0f - ImGui::GetStyle().ItemSpacing.y));
  } else {
    sheet_title(palette, std::holds_alternative<AddSheet>(sheet) ? "Adicionar código" : "Editar código");
  }
  return !secondary_button(palette, "Fechar", 400.0f);
}

// The toast at the bottom centre, above everything (sheets and their backdrop included).
void draw_toast(const Palette& palette, const std::string& text, const ToastLook& look) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 content = icon_caption_size(text.c_str());
  const ImVec2 size(content.x + 28.0f, content.y + 16.0f);
  const ImVec2 min(std::floor((io.DisplaySize.x - size.x) * 0.5f), io.DisplaySize.y - 46.0f + look.slide - size.y);
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* list = ImGui::GetForegroundDrawList();
  // The toolkit draws no blurred shadows: a few widening translucent plates offset by 6 stand in for
  // the shadow of blur 18.
  for (int i = 3; i >= 1; --i) {
    const float grow = 6.0f * static_cast<float>(i) / 3.0f;
    const float alpha = (90.0f / 255.0f) * look.opacity / 4.0f;
    list->AddRectFilled(ImVec2(min.x - grow, min.y + 6.0f - grow), ImVec2(max.x + grow, max.y + 6.0f + grow),
                        ImGui::ColorConvertFloat4ToU32(ImVec4(0, 0, 0, alpha)), 18.0f + grow);
  }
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
  if (take_shortcut(key_index_l)) {
    auto state = app.shared->lock();
    lock_vault(app, *state);
  }
  if (take_shortcut(key_index_comma)) app.settings_open = !app.settings_open;
  const bool sheet_open = app.sheet.has_value();
  if (take_shortcut(key_index_n) && !sheet_open) app.sheet = Sheet(AddSheet{});
  if (take_shortcut(key_index_f) && !sheet_open) {
    app.settings_open = false;
    app.focus_search = true;
  }
}

void app_draw(App& app, WindowFrame& frame, SteadyTime now) {
  ImGuiIO& io = ImGui::GetIO();

  // 1. User activity, for auto-lock.
  if (frame.had_input || io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) app.last_activity = now;

  // 2. Closing.
  if (frame.close_requested && !app.quitting) {
    bool close_to_tray = false;
    {
      auto state = app.shared->lock();
      close_to_tray = state->settings.close_to_tray;
    }
    bool hide = false;
    const bool tray_available = app.tray_available->load();
    if (close_to_tray && tray_available) {
      start_dbus_thread_once();
      hide = close_hides_window(close_to_tray, tray_available, desktop_state().tray_watcher.load(),
                                wayland_display_set());
    }
    if (hide) {
      frame.cancel_close = true;
      frame.hide = true;
    } else {
      clear_clipboard_if_ours(*app.pending_copy);
    }
  }

  // 3. Palette.
  const Palette palette = frame_palette(app, frame);

  // 4. Shortcuts, on the codes screen only.
  bool on_codes = false;
  {
    auto state = app.shared->lock();
    on_codes = state->screen.kind == Screen::Codes;
  }
  if (on_codes) handle_codes_shortcuts(app);

  // 5. The shared state stays locked for the main drawing.
  {
    auto state = app.shared->lock();

    // 6. Screen change.
    if (!app.last_screen || !(*app.last_screen == state->screen)) {
      app.focus_first_field = true;
      app.last_screen = state->screen;
      if (state->screen.kind != Screen::Codes) {
        app.sheet.reset();
        app.settings_open = false;
      }
    }

    // 7. Main area: a borderless window over the whole viewport, filled with `bg`.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(palette.bg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    const ImGuiWindowFlags main_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##main", nullptr, main_flags);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    // The router and the screens arrive with the onboarding issue; until then the main area shows
    // the Busy screen whatever the Screen is.
    draw_busy_screen(screen_top_space(ImGui::GetContentRegionAvail().y, 60.0f), palette);
    ImGui::End();

    // 8. Code sheet.
    if (state->screen.kind == Screen::Codes && !state->fresh_recovery_key && app.sheet) {
      Sheet sheet = std::move(*app.sheet);
      app.sheet.reset();
      const bool close = sheet_modal(sheet_modal_id, palette, 400.0f, [&] { return draw_sheet(palette, sheet); });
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
        draw_toast(palette, state->toast->text, look);
        frame.request_repaint(std::chrono::milliseconds(0));
      }
    }
  }  // 10. unlocked

  // 11. The next repaint.
  frame.request_repaint(frame.focused ? std::chrono::milliseconds(33) : std::chrono::milliseconds(1000));
}

}  // namespace brenlow
