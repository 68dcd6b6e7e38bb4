#pragma once

#include <span>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "ui/theme.hpp"

// The main window's router: which screen the window shows, where it sits, and the codes screen's frame
// (top bar, list area, status strip, or the settings view with its confirmation).
namespace brenlow {

// What the main area shows.
enum class MainView : std::uint8_t { RecoveryKit, Busy, SignIn, EmailCode, CreatePassword, Unlock, Codes };

// The recovery-kit screen while a fresh key waits, else the view of the screen.
[[nodiscard]] MainView main_view(const Screen& screen, bool recovery_key_pending);

// The nominal content height of a full-window screen, used for its vertical place (none for Codes).
[[nodiscard]] std::optional<float> nominal_height(MainView view);

// The form fields that leaving `previous` for `current` empties: the master-password fields once the
// create-password screen is left; the password and recovery-key fields (and password mode again) once
// the unlock screen became the codes screen.
struct FieldWipe {
  bool password = false;
  bool confirm = false;
  bool recovery = false;
  bool recovery_mode_off = false;
  friend bool operator==(const FieldWipe&, const FieldWipe&) = default;
};
[[nodiscard]] FieldWipe fields_to_empty(const std::optional<Screen>& previous, const Screen& current);

// Zero-fills and empties the fields `wipe` names.
void empty_fields(App& app, const FieldWipe& wipe);

// Draws the main area in the current window (its whole content region). The caller holds the shared
// state's lock for the call.
void draw_main_window(SharedState& state, App& app, const Palette& palette);

}  // namespace brenlow
