#include "ui/vault_edits.hpp"

#include <utility>

#include "core/vault.hpp"
#include "ui/status_strip.hpp"
#include "ui/widgets.hpp"

namespace brenlow {

namespace {

// Applies and reports the edits whose writes ended, adding to this frame's ends.
void take_ended_edits(App& app, SharedState& state) {
  if (!app.vault_writer) return;
  for (VaultWriteDone& done : app.vault_writer->take_done()) {
    const auto text = app.edits_in_flight.find(done.ticket);
    std::string success_text = text != app.edits_in_flight.end() ? std::move(text->second) : std::string();
    if (text != app.edits_in_flight.end()) app.edits_in_flight.erase(text);
    // A wiped store (sign-out, the account deleted) refused the edit or took it before its file went: the
    // account's data is gone from this computer, and so is any word about its edits.
    if (done.store && done.store->closed()) continue;
    if (!done.result) {
      app.edits_ended[done.ticket] = EditEnd{done.result.error()};
      apply_edit_result(app, state, done.result.error());
      continue;
    }
    Vault* vault = state.vault.get();
    if (vault != nullptr && vault->store == done.store && vault->vault_key) {
      for (SealedEvent& sealed : *done.result) apply_vault_event(*vault, std::move(sealed.event));
    }
    app.edits_ended[done.ticket] = EditEnd{};
    apply_edit_result(app, state, EditSucceeded{std::move(success_text)});
  }
  // Frames keep coming while a write runs, so its end is taken soon after the writer's wake-up.
  if (!app.edits_in_flight.empty()) request_frame_soon();
}

}  // namespace

std::optional<std::uint64_t> start_vault_edit(App& app, SharedState& state, std::vector<EventData> events,
                                              std::string success_text) {
  if (!state.vault) return std::nullopt;
  Vault& vault = *state.vault;
  if (!vault.vault_key) {
    apply_edit_result(app, state, EditError::Locked);
    return std::nullopt;
  }
  if (!vault.store) {
    apply_edit_result(app, state, EditError::Storage);
    return std::nullopt;
  }
  if (!app.vault_writer) app.vault_writer = std::make_shared<VaultWriter>(app.wake);
  const std::uint64_t ticket =
      app.vault_writer->submit(VaultWrite{vault.store, vault.vault_key->clone(), vault.user_id, std::move(events)});
  app.edits_in_flight.emplace(ticket, std::move(success_text));
  take_ended_edits(app, state);
  return ticket;
}

std::optional<std::uint64_t> start_vault_edit(App& app, SharedState& state, Result<EventData, EditError> event,
                                              std::string success_text) {
  if (!state.vault) return std::nullopt;
  if (!event) {
    apply_edit_result(app, state, event.error());
    return std::nullopt;
  }
  std::vector<EventData> events;
  events.push_back(std::move(*event));
  return start_vault_edit(app, state, std::move(events), std::move(success_text));
}

void finish_vault_edits(App& app, SharedState& state) {
  app.edits_ended.clear();
  take_ended_edits(app, state);
}

std::optional<EditEnd> edit_end(const App& app, std::uint64_t ticket) {
  const auto found = app.edits_ended.find(ticket);
  if (found == app.edits_ended.end()) return std::nullopt;
  return found->second;
}

}  // namespace brenlow
