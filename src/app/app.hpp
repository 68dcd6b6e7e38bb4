#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/command.hpp"
#include "app/desktop_glue.hpp"
#include "app/instance_guard.hpp"
#include "app/shared_state.hpp"
#include "app/vault_writer.hpp"
#include "app/window.hpp"
#include "core/import/import_session.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "platform/linux/clipboard.hpp"
#include "platform/linux/file_dialog.hpp"

// The application object: the window's form state, its handles on the shared state and the worker,
// and the per-frame logic. Its drawing lives with the screens (ui/root_draw).
namespace brenlow {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the codes screen keeps between frames: the entries in their order with their texts, and each
// entry's code for the current period (defined with the codes list).
struct CodesCache;

// The form state of the edit sheet.
struct EditSheet {
  std::string issuer;
  std::string label;
  std::string sites;
  std::optional<std::string> error;
  Uuid account_id{};
  std::optional<std::uint64_t> saving;  // the ticket of the rename being stored
};

// The delete confirmation of one entry.
struct DeleteSheet {
  Uuid account_id{};
  std::string name;
};

// The code sheet open over the codes screen.
using Sheet = std::variant<AddSheet, EditSheet, DeleteSheet>;

// The image-file dialog of the add sheet. It runs off the GUI thread; its answer belongs to the sheet
// that asked (known by its scan slot, which moves with the sheet) and is dropped once that sheet is gone.
struct ImageDialog {
  std::shared_ptr<FileDialogSlot> slot = std::make_shared<FileDialogSlot>();
  std::weak_ptr<QrScanSlot> asked_by;
  FileDialogOptions options;  // the program's; tests name a stand-in dialog
};

// The confirmation pending over the settings sheet: none, a new recovery kit, signing out, or deleting
// the account with the confirmation word typed so far (wiped when it goes).
struct SettingsConfirm {
  enum Kind : std::uint8_t { None, NewRecoveryKit, SignOut, DeleteAccount };
  Kind kind = None;
  std::string typed;

  SettingsConfirm() = default;
  SettingsConfirm(Kind k) : kind(k) {}  // NOLINT(google-explicit-constructor): a confirmation reads as its kind
  SettingsConfirm(const SettingsConfirm&) = default;
  SettingsConfirm& operator=(const SettingsConfirm&) = default;
  ~SettingsConfirm() { wipe_string(typed); }
  // Back to none, the typed text wiped.
  void reset() {
    wipe_string(typed);
    typed.clear();
    kind = None;
  }
  [[nodiscard]] bool pending() const { return kind != None; }
};

// Which layer acts on an Escape press of this frame; decided once at the frame's start, so that one
// press never closes two layers.
enum class EscapeOwner : std::uint8_t { None, CodeSheet, Confirmation, Popup, SettingsHeader, TopBar };

// The recovery-kit screen's state besides its switch `kit_saved`.
struct KitForm {
  // The save dialog, which runs on a thread of its own; the frame takes its answer.
  std::shared_ptr<FileDialogSlot> save_dialog = std::make_shared<FileDialogSlot>();
  // A recovery key was pending on the previous frame (a new one resets the switch).
  bool key_was_pending = false;
  // A lock wiped a key that was never confirmed as saved: said after the next unlock.
  bool unsaved_key_wiped = false;
  // The mark of a kit left unsaved by an earlier run was reported in this run.
  bool mark_reminded = false;
};

// How a vault edit of the window ended: success, or its error.
struct EditEnd {
  std::optional<EditError> error;
};

// Starts the thread `brenlow-worker` with the shared state, the channel's receiving end, the repaint
// request and a sending end; false when the thread could not be started.
using WorkerStarter = std::function<bool(SharedStateHandle, CommandReceiver, WakeUi, CommandSender)>;

// The GUI application object, owned by the GUI thread.
struct App {
  std::string email_input;
  std::string code_input;
  std::string password_input;
  std::string confirm_input;
  std::string recovery_input;
  std::string search_query;
  std::optional<Sheet> sheet;
  std::optional<Sheet> next_sheet;
  std::optional<Screen> last_screen;
  std::optional<std::pair<Uuid, SteadyTime>> last_copy;
  bool recovery_mode = false;
  bool kit_saved = false;
  std::optional<Uuid> selected;
  bool settings_open = false;
  bool focus_search = false;
  bool focus_first_field = true;
  SteadyTime last_activity{};
  SharedStateHandle shared;
  CommandSender commands;
  WakeUi wake;
  std::shared_ptr<PendingCopySlot> pending_copy;
  // A tray host shows the program's icon now (it registered there); kept by the tray thread.
  TrayFlag tray_available = std::make_shared<std::atomic<bool>>(false);
  bool quitting = false;
  std::optional<bool> applied_dark;
  // The pending settings confirmation; none on every frame the settings sheet is not drawn.
  SettingsConfirm settings_confirm;
  KitForm kit;
  // The layer that owns this frame's Escape press.
  EscapeOwner escape_owner = EscapeOwner::None;
  // A pop-up menu was open when the last frame ended (the toolkit closes it on Escape before the next
  // frame's drawing starts, so the press still belongs to it).
  bool popup_was_open = false;
  // The settings sheet was shown on the last frame.
  bool settings_were_shown = false;
  // The search field, once active, puts its caret at the end with nothing selected.
  bool search_caret_to_end = false;
  // The selection moved by the keyboard in this frame: the selected row scrolls into view.
  bool selection_moved = false;
  // The codes screen's entries and codes, kept while the vault does not change.
  std::shared_ptr<CodesCache> codes_cache;
  // The posting instant of the toast last announced to screen readers.
  std::optional<SteadyTime> toast_announced;
  // The add sheet's open-image dialog.
  ImageDialog image_dialog;
  // The single-instance server; stopped when the App goes.
  std::shared_ptr<InstanceServer> instance_server;
  // The wall clock the codes and their countdowns are read from, in seconds since the Unix epoch; empty:
  // the system clock. Benchmarks step it with the frame time to run hours of the window in minutes.
  std::function<double()> unix_clock;
  // Seals and stores the vault edits made in the window off the GUI thread.
  std::shared_ptr<VaultWriter> vault_writer;
  // The edits handed to the writer and not ended yet, by ticket, with the toast of their success.
  std::map<std::uint64_t, std::string> edits_in_flight;
  // The edits that ended, as this frame reported them (a sheet that waits for one reads it here).
  std::map<std::uint64_t, EditEnd> edits_ended;
};

// What start-up hands to build_app.
struct AppStart {
  bool hidden = false;
  // Either a listener whose server build_app starts, or a server started earlier with its relay.
  std::optional<InstanceListener> listener;
  std::shared_ptr<InstanceServer> server;
  std::shared_ptr<InstanceRequestRelay> relay;
  std::optional<std::string> deep_link;
  WorkerStarter start_worker;  // empty: no worker thread (tests)
  std::optional<TrayLaunch> tray;  // none: no tray thread (tests)
};

// Builds the App: loads the settings, creates SharedState and the command channel, starts the worker
// and sends OpenVault, starts the instance server when a listener is given, sends AuthCallback for a
// deep link, and starts the tray thread when `tray` is given and an indicator library opens
// (`tray_available` then tells whether a tray host shows its icon). Fatal ("thread do trabalhador") when the worker thread
// cannot start.
[[nodiscard]] App build_app(AppStart start, WakeUi wake);

// The per-frame logic, also on frames that are not drawn: request flags, closing, auto-lock, the
// one-second heartbeat.
void app_frame_logic(App& app, WindowFrame& frame, SteadyTime now);

// Whether closing the window could hide it to the tray: an icon shown by a tray host, then (the
// desktop-state monitor started) a tray host not known to be missing, and no Wayland.
[[nodiscard]] bool window_can_hide_to_tray(const App& app);

// A close request while not quitting: hides the window to the tray when close_hides_window says so
// (cancelling the close), else clears the clipboard code and lets the close proceed.
void decide_close(App& app, WindowFrame& frame);

// The exit hook: stops the instance server, then clears the clipboard code.
void app_on_exit(App& app);

// A tray menu item was chosen (on the tray thread): "open" raises the show request, "lock" the lock
// request, "quit" the quit request; any other id changes nothing. Asks for a repaint in every case.
void on_tray_menu_event(const SharedStateHandle& shared, const WakeUi& wake, std::string_view id);

// An event of the tray icon itself.
struct TrayIconEvent {
  enum class Button { Left, Middle, Right };
  Button button = Button::Left;
  bool released = false;  // reported on release of the button
};

// Only a left click reported on release raises the show request and asks for a repaint.
void on_tray_icon_event(const SharedStateHandle& shared, const WakeUi& wake, const TrayIconEvent& event);

// Auto-lock decision for a non-zero setting: the screensaver locks at once; otherwise the desktop's
// idle time when it reports one, else the time since the window's last input.
[[nodiscard]] bool auto_lock_due(std::uint32_t auto_lock_minutes, std::uint8_t screensaver_active,
                                 std::uint64_t idle_ms, std::chrono::steady_clock::duration since_last_activity);

// Whether the auto-lock check runs on this screen: always on the codes screen, and on the sign-in and
// e-mail-code screens while the vault's key is held (an expired session sends an open vault there), so an
// unattended computer still asks for the master password.
[[nodiscard]] bool auto_lock_watches(Screen::Kind screen, bool vault_key_held);

// Close decision: hide instead of closing only with the setting on, the tray's icon shown by a tray host,
// the tray host not found missing and no Wayland display.
[[nodiscard]] bool close_hides_window(bool close_to_tray, bool tray_available, std::uint8_t tray_watcher,
                                      bool wayland_display_set);

// WAYLAND_DISPLAY is set (to any value, empty included).
[[nodiscard]] bool wayland_display_set();

// How a toast looks t seconds after it was posted.
struct ToastLook {
  bool expired = false;
  float opacity = 0.0f;
  float slide = 0.0f;  // how far below its rest position
};
[[nodiscard]] ToastLook toast_look(float t);

// Seconds elapsed since `since`, as the toast animation reads them.
[[nodiscard]] float seconds_since(SteadyTime since, SteadyTime now);

}  // namespace brenlow
