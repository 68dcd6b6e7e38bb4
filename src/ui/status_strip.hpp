#pragma once

#include <string>
#include <variant>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "core/result.hpp"
#include "ui/theme.hpp"

// The status strip at the bottom of the codes screen, and the common end of every vault edit made from
// the window.
namespace brenlow {

// An edit succeeded; `text` is its toast (none when empty).
struct EditSucceeded {
  std::string text;
};
// Nothing happened that the user needs to hear about (no vault open).
struct NothingToReport {};

// The outcome of a vault edit as `apply_edit_result` reports it.
using EditOutcome = std::variant<EditSucceeded, NothingToReport, EditError>;

// The outcome of an edit's result: success with `success_text`, or its error.
template <class T>
[[nodiscard]] EditOutcome edit_outcome(const Result<T, EditError>& result, std::string success_text) {
  if (!result) return result.error();
  return EditSucceeded{std::move(success_text)};
}

// The toast of an edit error ("Verifique os campos informados." and so on).
[[nodiscard]] const char* edit_error_text(EditError error);

// The sync status after a successful local edit that left `pending` rows unpushed.
[[nodiscard]] SyncStatus status_after_edit(SyncStatus status, std::uint64_t pending);

// Reports a vault edit: an error posts its toast and nothing else; nothing-to-report does nothing; a
// success recounts the unpushed rows of the opened store, adjusts the sync status and its count, sends
// SyncSoon and posts the success text when it has one. The caller holds the shared state's lock.
void apply_edit_result(App& app, SharedState& state, const EditOutcome& outcome);

// What the strip's left part shows.
struct StatusLine {
  const char* icon = nullptr;
  std::string text;
  enum class Tone { Text3, Text2, Accent, Danger } tone = Tone::Text3;
};
[[nodiscard]] StatusLine status_line(SyncStatus status, std::uint64_t pending);

// What the strip's right part offers or shows.
struct StatusAction {
  enum class Kind { None, Retry, SignInAgain, Count } kind = Kind::None;
  std::string text;  // the link's label or the count ("1 código", "3 códigos")
};
[[nodiscard]] StatusAction status_action(SyncStatus status, const Vault* vault);

// Draws the strip in `rect` (screen coordinates; its top line is drawn by the caller).
void draw_status_strip(const ImRect& rect, SharedState& state, App& app, const Palette& palette);

}  // namespace brenlow
